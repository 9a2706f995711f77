/*
 * Gathers the programs and models shipped with a bundle into one staging folder and writes a
 * manifest of their files beside them. BundleAssetPlans turns a set of fetch functions into plans,
 * and AssembleBundledWith runs each plan, lists what landed on disk with sizes and hashes, and
 * writes bundle.json last. The fetch functions are passed in, so the assembly does not depend on
 * where files come from. RealBundleFetchers supplies the ones that try this machine's own data
 * folder first and then download, with FetchBundleCache keeping downloads for later runs.
 */
#include "app/package_bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <cctype>

#include "app/build_info.h"
#include "app/package/copy_tree.h"
#include "asrmodels/catalog.h"
#include "base/duration.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/host.h"
#include "base/owned_fd.h"
#include "doctor/speech.h"
#include "multimodal/model_catalog.h"
#include "platform/http/client.h"

namespace tavik::app {
namespace fs = std::filesystem;

namespace {

// The first failure of several steps, e.g. a copy and the close after it.
std::optional<Error> firstErr(std::initializer_list<std::optional<Error>> errs) {
  for (const auto& e : errs)
    if (e) return e;
  return std::nullopt;
}

// One client shared by the downloads here, built on first use and never destroyed, so it stays
// usable while the process exits.
const http::Client& defaultClient() {
  // No time-out of its own and no extra headers: a stalled download waits
  // for the caller's context.
  static const http::Client* c = new http::Client(http::ClientOptions{.user_agent = ""});
  return *c;
}

Result<void> mkdirAll(const std::string& dir) {
  // dirOf gives an empty string for a bare file name; there is nothing to make then, and
  // create_directories would report an error for it.
  if (dir.empty()) return {};
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Fail(Error("mkdir " + dir + ": " + ec.message(), ec));
  return {};
}

std::string dirOf(const std::string& p) { return fs::path(p).parent_path().string(); }

// Appends everything below `dir` to `out`, each folder before its contents. Names are sorted
// within each folder, so the manifest's order does not depend on the order the file system
// returns: a, a/x, a/y, b.
Result<void> walkInto(const fs::path& root, const fs::path& dir, std::vector<fs::path>& out) {
  std::error_code ec;
  std::vector<fs::path> names;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return Fail(Error("open " + dir.string() + ": " + ec.message(), ec));
  for (; it != end; it.increment(ec)) {
    if (ec) return Fail(Error("read " + dir.string() + ": " + ec.message(), ec));
    names.push_back(it->path());
  }
  std::sort(names.begin(), names.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  for (const auto& p : names) {
    out.push_back(p);
    // The entry's own type, without following links: a link to a folder is listed but not entered,
    // which also keeps a link cycle from recursing for ever. BundleItemFromStage then refuses it.
    auto st = fs::symlink_status(p, ec);
    if (ec) return Fail(Error("lstat " + p.string() + ": " + ec.message(), ec));
    if (st.type() == fs::file_type::directory) {
      if (auto r = walkInto(root, p, out); !r) return r;
    }
  }
  return {};
}

}  // namespace

// Units are powers of 1024 and anything under 1048576 bytes is shown in KB, so 5242880 gives
// "5.0MB" and 1610612736 gives "1.50GB".
std::string HumanBytes(int64_t n) {
  if (n >= 1073741824) return Sprintf("%.2fGB", static_cast<double>(n) / 1073741824.0);
  if (n < 1048576) return Sprintf("%.0fKB", static_cast<double>(n) / 1024.0);
  return Sprintf("%.1fMB", static_cast<double>(n) / 1048576.0);
}

// The last segment of the URL's path, without query or fragment: a path ending in
// /a/b.tar.bz2?x=1#y gives b.tar.bz2. Slashes at the end are dropped first, so /a/b/ gives b.
std::string BundleCacheName(std::string_view url) {
  std::string_view rest = url;
  if (auto h = rest.find('#'); h != std::string_view::npos) rest = rest.substr(0, h);
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  std::string_view path = rest;
  if (auto s = rest.find("://"); s != std::string_view::npos) {
    std::string_view after = rest.substr(s + 3);
    auto slash = after.find('/');
    path = slash == std::string_view::npos ? std::string_view() : after.substr(slash);
  }
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::string_view base = path;
  if (auto s = base.rfind('/'); s != std::string_view::npos && base.size() > 1) base = base.substr(s + 1);
  // With no path, or one of slashes alone, there is no segment to use. The name is then 16 digits
  // of the hash of the whole URL, query included, so URLs that differ just in their query still
  // get separate names.
  if (base.empty() || base == "." || base == "/") return Sha256Hex(url).substr(0, 16);
  return std::string(base);
}

// Reads in pieces of 64 KB, so a model file of any size needs no more memory than the buffer. A
// read broken off by a signal is tried again rather than reported.
Result<std::string> FileSHA256(const std::string& path) {
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(Error::FromErrno("open", path, errno));
  Sha256 h;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      return Fail(Error::FromErrno("read", path, e));
    }
    if (n == 0) break;
    h.Update(buf, static_cast<size_t>(n));
  }
  return h.FinalHex();
}

// Copies one file, making the folders above `dst` and replacing what it held. The mode given to
// open counts only when `dst` is new: a file already there keeps its permission bits, whatever
// `exec` says.
Result<void> CopyFileLocal(const std::string& src, const std::string& dst, bool exec) {
  if (auto r = mkdirAll(dirOf(dst)); !r) return r;
  OwnedFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return Fail(Error::FromErrno("open", src, errno));
  OwnedFd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, exec ? 0755 : 0644));
  if (!out.valid()) {
    int e = errno;
    return Fail(Error::FromErrno("open", dst, e));
  }
  // Hole-preserving: the multimodal model's files are hundreds of
  // megabytes, and a sparse local copy stays sparse in the bundle.
  std::optional<Error> copy_err;
  if (auto r = package::copyFileContents(in.get(), out.get(), src, dst); !r) copy_err = r.error();
  std::optional<Error> close_err;
  // Some file systems report a failed write only at close, so the result is checked here. When the
  // copy failed too, firstErr reports the copy's error, being the earlier cause.
  if (out.Close() != 0) close_err = Error::FromErrno("close", dst, errno);
  in.reset();
  if (auto e = firstErr({copy_err, close_err})) return Fail(*e);
  return {};
}

// Fills item.files from what is really on disk under staging/item.rel, dropping any list the item
// came with. Folders themselves are not recorded, so an empty one leaves no trace in the manifest.
Result<doctor::BundleItem> BundleItemFromStage(const std::string& staging, doctor::BundleItem item) {
  const fs::path root = fs::path(staging) / item.rel;
  std::error_code ec;
  auto top = fs::symlink_status(root, ec);
  // A missing path can come back as the type not_found with no error code, so both are tested; the
  // second case is given the usual "no such file" error.
  if (ec || top.type() == fs::file_type::not_found)
    return Fail(Error("lstat " + root.string() + ": " + (ec ? ec.message() : "no such file or directory"),
                      ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory)));
  std::vector<fs::path> entries;
  if (top.type() == fs::file_type::directory) {
    if (auto r = walkInto(root, root, entries); !r) return Fail(r.error());
  } else {
    entries.push_back(root);
  }
  item.files.clear();
  for (const auto& p : entries) {
    auto st = fs::symlink_status(p, ec);
    if (ec) return Fail(Error("lstat " + p.string() + ": " + ec.message(), ec));
    if (st.type() == fs::file_type::directory) continue;
    // Refused rather than skipped or followed: one link, socket or other special file fails the
    // whole item, so every entry in the manifest is a regular file found at that very place.
    if (st.type() != fs::file_type::regular) return Fail(Errorf("不允许符号链接/特殊文件: %s", p.string()));
    auto sum = FileSHA256(p.string());
    if (!sum) return Fail(sum.error());
    doctor::BundleFile f;
    f.path = p.lexically_relative(root).generic_string();
    // When the root is itself a file, its path relative to itself is ".", which names nothing, so
    // the file's own name is used. A file inside a folder keeps its relative path, such as
    // bin/ffmpeg.
    if (f.path.empty() || f.path == ".") f.path = p.filename().string();
    f.size = static_cast<int64_t>(fs::file_size(p, ec));
    if (ec) return Fail(Error("stat " + p.string() + ": " + ec.message(), ec));
    f.sha256 = *sum;
    // Any one of the three execute bits is enough: 0755 and 0700 give true, 0644 gives false.
    f.exec = (st.permissions() & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec)) !=
             fs::perms::none;
    item.files.push_back(std::move(f));
  }
  return item;
}

// Returns `cache_path` once it holds the file. The download goes to a ".part" file beside it and
// is renamed only after the status, the close and the size have passed, so a broken transfer never
// appears under the final name.
Result<std::string> FetchBundleCache(const Context& ctx, const std::string& url, const std::string& cache_path,
                                     int64_t declared_size, const BundlePrintf& printf) {
  const std::string name = fs::path(cache_path).filename().string();
  struct stat st{};
  // A declared size of 0 or less means it is not known, and then any regular file at this path is
  // a hit. With a declared size, a cached file of another length is downloaded again.
  if (::stat(cache_path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      (declared_size <= 0 || declared_size == static_cast<int64_t>(st.st_size))) {
    doctor::Log(printf, "  ↺ 缓存命中 %s（%s）", {name, HumanBytes(st.st_size)});
    return cache_path;
  }
  if (auto r = mkdirAll(dirOf(cache_path)); !r) return Fail(r.error());
  doctor::Log(printf, "  ↓ %s", {name});
  const auto start = std::chrono::steady_clock::now();

  const std::string part = cache_path + ".part";
  OwnedFd fd;
  std::optional<Error> open_err;
  Sha256 hash;
  int64_t received = 0;
  // Opens the part file at the first need, so a request that fails before any data leaves none
  // behind. O_TRUNC drops the remains of an earlier run, and a second call does nothing while the
  // file is open.
  auto openPart = [&]() -> bool {
    if (fd.valid()) return true;
    fd.reset(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid()) open_err = Error::FromErrno("open", part, errno);
    return fd.valid();
  };
  auto sink = [&](std::string_view chunk) -> Result<void> {
    if (!openPart()) return Fail(*open_err);
    // A write may take less than it was given: if 60 of 100 bytes go out, the next round starts at
    // offset 60. The hash and the count are updated only after the whole chunk is written.
    for (size_t off = 0; off < chunk.size();) {
      ssize_t w = ::write(fd.get(), chunk.data() + off, chunk.size() - off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return Fail(Error::FromErrno("write", part, errno));
      off += static_cast<size_t>(w);
    }
    hash.Update(chunk);
    received += static_cast<int64_t>(chunk.size());
    return {};
  };
  auto resp = defaultClient().DoStream({.method = "GET", .url = url}, sink, ctx);
  auto discard = [&] {
    fd.reset();
    ::unlink(part.c_str());
  };
  // Looked at before the response, so a part file that could not be opened is reported as that,
  // not as whatever the client makes of the sink's failure.
  if (open_err) {
    discard();
    return Fail(*open_err);
  }
  if (!resp) {
    discard();
    return Fail(resp.error());
  }
  // The sink does not see the status, so the body of an error page may already be in the part
  // file; it is removed here. No status but 200 is taken, not even another success code.
  if (resp->status != 200) {
    discard();
    return Fail(Errorf("HTTP %d", resp->status));
  }
  // An empty body may never have reached the sink. The file is then made here, so that there is
  // something to close and rename.
  if (!openPart()) return Fail(*open_err);
  std::optional<Error> close_err;
  if (fd.Close() != 0) close_err = Error::FromErrno("close", part, errno);
  if (close_err) {
    ::unlink(part.c_str());
    return Fail(*close_err);
  }
  // Catches a transfer cut short without an error: 90 bytes received of 100 declared removes the
  // part file and fails.
  if (declared_size > 0 && declared_size != received) {
    ::unlink(part.c_str());
    return Fail(Errorf("尺寸 %d 与声明 %d 不符", received, declared_size));
  }
  // Both names are in the same folder, so the rename stays on one file system and replaces an
  // older cached file in a single step.
  if (::rename(part.c_str(), cache_path.c_str()) != 0) return Fail(Error::FromErrno("rename", part, errno));
  auto elapsed = std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  doctor::Log(printf, "    ✓ %s（%s，%s，sha256 %s…）",
              {name, HumanBytes(received), FormatDuration(elapsed), hash.FinalHex().substr(0, 12)});
  return cache_path;
}

// Builds the plans without fetching anything; the work starts when `prepare` is called. Their
// order is the order of the items in the manifest. The closures hold copies of the fetchers, so
// the plans do not depend on `f` staying alive.
Result<std::vector<BundleAssetPlan>> BundleAssetPlans(std::string_view goos, std::string_view goarch,
                                                      const BundleFetchers& f) {
  auto sherpa_asset = doctor::SherpaAssetName(goos, goarch);
  if (!sherpa_asset) return Fail(sherpa_asset.error());
  std::string sherpa = *sherpa_asset;
  // The suffix is 8 characters long, so x.tar.bz2 becomes x. That name serves as both the staging
  // folder and the folder under tools/, and RealBundleFetchers cuts it the same way to find a
  // local install.
  if (sherpa.ends_with(".tar.bz2")) sherpa.resize(sherpa.size() - 8);
  auto asr = asrmodels::Lookup(kBundleASRModel);
  if (!asr) return Fail(Errorf("内置目录缺少默认语音转写模型 %q", kBundleASRModel));
  auto mm = multimodal::Lookup(kBundleMultimodalModel);
  if (!mm) return Fail(Errorf("内置目录缺少默认多模态模型 %q", kBundleMultimodalModel));

  const std::string vad_url = doctor::SileroVADURL(doctor::ReleaseSources{});
  auto dirPlan = [](std::string id, std::string rel, std::string target, std::string model,
                    std::function<Result<void>(const Context&, const std::string&)> fetcher) {
    BundleAssetPlan p;
    p.item = {.id = id, .kind = "dir", .rel = rel, .target = std::move(target), .model = std::move(model), .files = {}};
    // The fetcher writes to the same `rel` that is stored in the item, which is where
    // BundleItemFromStage looks afterwards. Changing one without the other makes the listing fail
    // or miss the files.
    p.prepare = [rel, fetcher](const std::string& staging) {
      return fetcher(Context::Background(), (fs::path(staging) / rel).string());
    };
    return p;
  };
  std::vector<BundleAssetPlan> plans;
  plans.push_back(dirPlan("ffmpeg", "ffmpeg", "tools/ffmpeg", "", f.ffmpeg));
  plans.push_back(dirPlan("sherpa", sherpa, "tools/" + sherpa, "", f.sherpa));
  plans.push_back(dirPlan("onnxruntime", "onnxruntime", "tools/onnxruntime", "", f.ort));
  plans.push_back(dirPlan("asr_model", "asr", "models/asr/" + asr->id, asr->id, f.asr));

  BundleAssetPlan vad;
  // Although the kind is "file", `rel` names a staging folder holding that one file, so the
  // manifest lists it as silero_vad.onnx; `target` is the full path of the file.
  vad.item = {.id = "vad", .kind = "file", .rel = "vad", .target = "models/silero_vad.onnx", .model = "", .files = {}};
  vad.prepare = [fetch = f.fetch, vad_url](const std::string& staging) -> Result<void> {
    auto got = fetch(Context::Background(), vad_url, "silero_vad.onnx", 0);
    if (!got) return Fail(got.error());
    return CopyFileLocal(*got, (fs::path(staging) / "vad" / "silero_vad.onnx").string(), false);
  };
  plans.push_back(std::move(vad));

  BundleAssetPlan multi;
  multi.item = {.id = "multimodal_model",
                .kind = "dir",
                .rel = "multimodal",
                .target = "models/multimodal/" + mm->id,
                .model = mm->id,
                .files = {}};
  // Tries each file's sources in turn and stops at the first that works. All sources share one
  // name, so a file cached from any of them serves later runs. The "gemma/" prefix also tells the
  // real fetcher to look in the local model folder.
  multi.prepare = [fetch = f.fetch, files = mm->files](const std::string& staging) -> Result<void> {
    for (const auto& file : files) {
      std::optional<Error> last;
      std::string got;
      for (const auto& src : file.sources) {
        auto r = fetch(Context::Background(), src, "gemma/" + file.name, file.size);
        if (r) {
          got = *r;
          last.reset();
          break;
        }
        last = r.error();
      }
      // An empty `got` marks that no source worked. The last source's error is reported, or a
      // message of its own when the file has no sources and `last` was never set.
      if (got.empty()) return Fail(Errorf("下载 %s: %w", file.name, last ? *last : Error("没有下载来源")));
      if (auto r = CopyFileLocal(got, (fs::path(staging) / "multimodal" / file.name).string(), false); !r)
        return r;
    }
    return {};
  };
  plans.push_back(std::move(multi));
  return plans;
}

// Returns the staging folder, work/bundled. Nothing here clears it first, and whatever lies under
// an item's folder is listed, so `work` should be fresh. A failure at any step returns at once and
// leaves what was staged so far for the caller to remove.
Result<std::string> AssembleBundledWith(std::string_view goos, std::string_view goarch, const std::string& work,
                                        const BundlePrintf& printf, const BundleFetchers& f) {
  auto plans = BundleAssetPlans(goos, goarch, f);
  if (!plans) return Fail(plans.error());
  const std::string staging = (fs::path(work) / "bundled").string();
  if (auto r = mkdirAll(staging); !r) return Fail(r.error());

  doctor::BundleManifest m;
  m.schema = doctor::kBundleSchema;
  m.tavik_version = Version();
  m.goos = std::string(goos);
  m.goarch = std::string(goarch);
  for (const auto& plan : *plans) {
    doctor::Log(printf, "==> 随包资产：%s（%s）", {plan.item.id, plan.item.target});
    if (auto r = plan.prepare(staging); !r) return Fail(Errorf("装配 %s: %w", plan.item.id, r.error()));
    // Must follow `prepare`, since sizes and hashes are taken from the staged files and not from
    // what a fetcher claims.
    auto item = BundleItemFromStage(staging, plan.item);
    if (!item) return Fail(Errorf("清单化 %s: %w", plan.item.id, item.error()));
    m.items.push_back(std::move(*item));
  }
  auto text = doctor::MarshalBundleManifest(m);
  if (!text) return Fail(text.error());
  const std::string path = (fs::path(staging) / "bundle.json").string();
  {
    OwnedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid()) return Fail(Error::FromErrno("open", path, errno));
    std::optional<Error> werr;
    for (size_t off = 0; off < text->size();) {
      ssize_t w = ::write(fd.get(), text->data() + off, text->size() - off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        werr = Error::FromErrno("write", path, errno);
        break;
      }
      off += static_cast<size_t>(w);
    }
    std::optional<Error> cerr;
    // Closed even after a failed write, and both results are kept, so firstErr can name the write
    // as the cause.
    if (fd.Close() != 0) cerr = Error::FromErrno("close", path, errno);
    if (auto e = firstErr({werr, cerr})) return Fail(*e);
  }
  size_t files = 0;
  int64_t total = 0;
  for (const auto& it : m.items) {
    files += it.files.size();
    for (const auto& bf : it.files) total += bf.size;
  }
  doctor::Log(printf, "==> 随包资产装配完成：%d 项 %d 个文件（%s）",
              {static_cast<int64_t>(m.items.size()), static_cast<int64_t>(files), HumanBytes(total)});
  return staging;
}

}  // namespace tavik::app

// ---- the real fetchers ----

#include "asrmodels/install.h"
#include "asrmodels/validate.h"
#include "config/settings.h"
#include "config/paths.h"
#include "doctor/ffmpeg.h"
#include "doctor/onnxruntime.h"

namespace tavik::app {
namespace {

// Follows links, so a link to a regular file counts. A file of zero length is treated as missing,
// which sends the caller to the download.
bool nonEmptyRegular(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// A folder passes even when empty, so a caller that offers one has to check its contents itself,
// as the speech model's fetcher does with Validate.
bool usableLocal(const std::string& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && st.st_size > 0);
}

}  // namespace

BundleFetchers RealBundleFetchers(std::string_view goos_v, std::string_view goarch_v, const std::string& cache,
                                  const BundlePrintf& printf) {
  // Copied into strings because the closures below outlive this call and perhaps the text behind
  // the views.
  const std::string goos(goos_v), goarch(goarch_v);
  const bool host = goos == HostOS() && goarch == HostArch();
  if (!host) doctor::Log(printf, "==> 目标平台 %s/%s 与宿主不同：ffmpeg/sherpa/ORT 走在线取材，模型类仍复用本机 ~/.tavik", {goos, goarch});
  const std::string data = config::DefaultDataDir();
  const std::string exe = goos == "windows" ? ".exe" : "";
  const std::string vad_name = BundleCacheName(doctor::SileroVADURL(doctor::ReleaseSources{}));

  // True means the files are in place; false means "go on and download", not failure. A copy that
  // breaks off is therefore only logged, and what it had already written stays in the destination.
  auto reuseLocal = [printf](const std::string& label, const std::vector<std::string>& paths,
                             const std::function<Result<void>()>& copy) {
    for (const auto& p : paths)
      if (!usableLocal(p)) return false;
    doctor::Log(printf, "  ↺ 复用本机 ~/.tavik 资产：%s", {label});
    if (auto r = copy(); !r) {
      doctor::Log(printf, "  ⚠️ 本机资产拷贝失败，回落在线下载: %v", {r.error().message()});
      return false;
    }
    return true;
  };
  // For assets that hold programs or libraries of one platform. On a build for another target it
  // returns false before anything is logged or copied; models work on any platform and use
  // reuseLocal directly.
  auto reuseLocalOnHost = [host, reuseLocal](const std::string& label, const std::vector<std::string>& paths,
                                             const std::function<Result<void>()>& copy) {
    return host && reuseLocal(label, paths, copy);
  };

  BundleFetchers f;
  // The path returned may be the user's own file in the data folder, so callers copy or unpack
  // from it and must never move or delete it.
  f.fetch = [data, cache, vad_name, printf](const Context& ctx, const std::string& url, const std::string& name,
                                            int64_t declared) -> Result<std::string> {
    std::string local;
    if (name.starts_with("gemma/")) {
      local = (fs::path(data) / "models/multimodal" / kBundleMultimodalModel / fs::path(name).filename()).string();
    } else if (name == vad_name) {
      local = (fs::path(data) / "models/silero_vad.onnx").string();
    }
    if (!local.empty() && nonEmptyRegular(local) &&
        (declared <= 0 || static_cast<int64_t>(fs::file_size(local)) == declared)) {
      doctor::Log(printf, "  ↺ 复用本机资产 %s", {name});
      return local;
    }
    // With no cache folder the name itself is the path, relative to the working directory:
    // "gemma/x" is then downloaded to a gemma folder there.
    const std::string path = cache.empty() ? name : (fs::path(cache) / name).string();
    return FetchBundleCache(ctx, url, path, declared, printf);
  };
  auto fetch = f.fetch;
  f.ffmpeg = [=](const Context& ctx, const std::string& dest) -> Result<void> {
    const std::string bin = data + "/tools/ffmpeg/bin/";
    const std::vector<std::string> tools{"ffmpeg" + exe, "ffprobe" + exe};
    // Both programs must be present and not empty; with just one of them the pair is fetched
    // instead.
    if (reuseLocalOnHost("ffmpeg", {bin + tools[0], bin + tools[1]}, [&]() -> Result<void> {
          for (const auto& t : tools)
            if (auto r = CopyFileLocal(bin + t, dest + "/bin/" + t, true); !r) return r;
          return {};
        }))
      return {};
    if (cache.empty()) return doctor::FetchFFmpegTo(dest, goos, goarch, printf, ctx);
    return doctor::FetchFFmpegWithCache(
        dest, goos, goarch,
        [&](const std::string& url, const std::string& name) { return fetch(ctx, url, name, 0); }, printf, ctx);
  };
  f.sherpa = [=](const Context& ctx, const std::string& dest) -> Result<void> {
    auto asset = doctor::SherpaAssetName(goos, goarch);
    if (!asset) return Fail(asset.error());
    std::string folder = *asset;
    if (folder.ends_with(".tar.bz2")) folder.resize(folder.size() - 8);
    folder = data + "/tools/" + folder;
    std::vector<std::string> kept;
    // Either program is enough to show an install. Only those found are passed on, because
    // reuseLocal turns down the whole set if one path is missing. The copy then takes the entire
    // folder, not just these programs.
    for (std::string c : {folder + "/bin/sherpa-onnx-vad-with-offline-asr" + exe, folder + "/bin/sherpa-onnx" + exe})
      if (nonEmptyRegular(c)) kept.push_back(c);
    if (!kept.empty() &&
        reuseLocalOnHost("sherpa-onnx 运行时", kept, [&] { return package::copyTree(folder, dest); }))
      return {};
    if (cache.empty()) return doctor::FetchSherpaTo(dest, goos, goarch, printf, ctx);
    auto url = doctor::SherpaURL(doctor::ProcessFetcher(), goos, goarch);
    if (!url) return Fail(url.error());
    auto archive = fetch(ctx, *url, *asset, 0);
    if (!archive) return Fail(archive.error());
    return doctor::ExtractSherpaArchive(*archive, dest, printf);
  };
  f.ort = [=](const Context& ctx, const std::string& dest) -> Result<void> {
    const std::string dir = data + "/tools/onnxruntime";
    const std::string lib = fs::path(doctor::OrtLibPath(config::Config{})).filename().string();
    std::ifstream vin(dir + "/VERSION");
    std::string ver((std::istreambuf_iterator<char>(vin)), {});
    while (!ver.empty() && std::isspace(static_cast<unsigned char>(ver.back()))) ver.pop_back();
    while (!ver.empty() && std::isspace(static_cast<unsigned char>(ver.front()))) ver.erase(0, 1);
    // A missing VERSION leaves the stream bad and `ver` empty, which leads straight to the
    // download. The trimming above lets "1.30.0" with a newline match, while any other version is
    // left alone and fetched anew.
    if (vin.good() || !ver.empty()) {
      if (ver == "1.30.0" &&
          reuseLocalOnHost("onnxruntime", {dir + "/" + lib, dir + "/VERSION"}, [&]() -> Result<void> {
            if (auto r = CopyFileLocal(dir + "/" + lib, dest + "/" + lib, true); !r) return r;
            return CopyFileLocal(dir + "/VERSION", dest + "/VERSION", false);
          }))
        return {};
    }
    if (cache.empty()) return doctor::FetchOnnxRuntimeTo(dest, goos, goarch, printf, ctx);
    auto name = doctor::OrtAssetFor(goos, goarch);
    if (!name) return Fail(name.error());
    auto url = doctor::OrtURL(goos, goarch);
    if (!url) return Fail(url.error());
    auto archive = fetch(ctx, *url, *name, 0);
    if (!archive) return Fail(archive.error());
    return doctor::ExtractOnnxRuntimeArchive(*archive, dest, goos, printf);
  };
  f.asr = [=](const Context& ctx, const std::string& dest) -> Result<void> {
    auto m = asrmodels::Lookup(kBundleASRModel);
    if (!m) return Fail(Errorf("内置目录缺少默认语音转写模型 %q", kBundleASRModel));
    const std::string local = asrmodels::Dir(data, m->id);
    // Validate comes first because reuseLocal would accept any folder, even a half-installed one.
    // No host check is made, since the model does not depend on the target.
    if (asrmodels::Validate(local, *m) &&
        reuseLocal("语音转写模型 sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2025-09-09", {local},
                   [&] { return package::copyTree(local, dest); }))
      return {};
    // The catalog's size goes along, so a cached archive of a different length is fetched again
    // before it is unpacked.
    auto archive = fetch(ctx, m->url, BundleCacheName(m->url), m->size);
    if (!archive) return Fail(archive.error());
    return asrmodels::InstallFromArchive(*archive, dest, *m, ctx);
  };
  return f;
}

// The fetchers live just for this call, which is enough: the plans that use them are run and
// dropped inside AssembleBundledWith.
Result<std::string> AssembleBundled(std::string_view goos, std::string_view goarch, const std::string& cache,
                                    const std::string& work, const BundlePrintf& printf) {
  return AssembleBundledWith(goos, goarch, work, printf, RealBundleFetchers(goos, goarch, cache, printf));
}

}  // namespace tavik::app
