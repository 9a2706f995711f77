/*
 * Installs the components shipped beside the program into the data directory. The bundle directory
 * is found first, its bundle.json is parsed and checked, and then each item that is not already in
 * place is installed. An item is copied into a staging directory next to its target, with size and
 * SHA-256 checked file by file, and moved into place by rename, so the target does not hold a
 * half-copied item. A failing item does not stop the others; their errors are joined at the end.
 */
#include "doctor/bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <initializer_list>

#include <boost/describe/class.hpp>

#include "asrmodels/catalog.h"
#include "asrmodels/validate.h"
#include "base/environment.h"
#include "base/file.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/owned_fd.h"
#include "base/path.h"
#include "base/strings.h"
#include "config/paths.h"
#include "doctor/check.h"
#include "platform/json/record.h"

namespace tavik::doctor {

// The member names listed here are also the JSON keys, and CheckKeys repeats them by hand. A
// member added here must be added there too, or manifests that carry it are refused as having an
// unknown field.
BOOST_DESCRIBE_STRUCT(BundleFile, (), (path, size, sha256, exec))
BOOST_DESCRIBE_STRUCT(BundleItem, (), (id, kind, rel, target, model, files))
BOOST_DESCRIBE_STRUCT(BundleManifest, (), (schema, tavik_version, goos, goarch, items))

inline json::FieldTable JsonFields(const BundleFile*) { return {{"exec", {.omit_empty = true}}}; }
inline json::FieldTable JsonFields(const BundleItem*) { return {{"model", {.omit_empty = true}}}; }

namespace {

// The record decoder ignores keys it does not know; a manifest must not
// carry any, so every object is checked against its record's keys first.
std::optional<Error> UnknownKey(const json::Value& v, std::initializer_list<std::string_view> keys) {
  const json::Object* o = v.if_object();
  if (!o) return std::nullopt;  // the decoder reports the type
  for (const json::Member& m : *o) {
    bool known = false;
    for (std::string_view k : keys) known = known || m.key == k;
    if (!known) return Error("json: unknown field " + Quote(m.key));
  }
  return std::nullopt;
}

// Walks root, items and files in that order and returns the first unknown key. Where a level is
// absent or has the wrong type it stops quietly, because type errors are left to the decode that
// follows in ParseBundleManifest.
std::optional<Error> CheckKeys(const json::Value& root) {
  if (auto e = UnknownKey(root, {"schema", "tavik_version", "goos", "goarch", "items"})) return e;
  const json::Object* o = root.if_object();
  if (!o) return std::nullopt;
  const json::Value* items = o->Find("items");
  const json::Array* list = items ? items->if_array() : nullptr;
  if (!list) return std::nullopt;
  for (const json::Value& item : *list) {
    if (auto e = UnknownKey(item, {"id", "kind", "rel", "target", "model", "files"})) return e;
    const json::Object* io = item.if_object();
    const json::Value* files = io ? io->Find("files") : nullptr;
    const json::Array* flist = files ? files->if_array() : nullptr;
    if (!flist) continue;
    for (const json::Value& f : *flist) {
      if (auto e = UnknownKey(f, {"path", "size", "sha256", "exec"})) return e;
    }
  }
  return std::nullopt;
}

// Callers pass at least one error. A single error is returned unchanged; several become one error
// with a message per line that keeps the originals as its causes.
Error JoinErrors(std::vector<Error> errs) {
  if (errs.size() == 1) return errs.front();
  std::string msg;
  for (const Error& e : errs) {
    if (!msg.empty()) msg += "\n";
    msg += e.message();
  }
  return Error(std::move(msg), std::move(errs));
}

// Uses lstat, so a symbolic link to a directory counts as not a directory. installBundleItem
// relies on that: rename replaces such a link itself and leaves what it points to alone.
bool IsDirNoFollow(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Removes the staging directory on every way out.
class StagingDir {
 public:
  explicit StagingDir(std::string path) : path_(std::move(path)) {}
  // Once a "dir" item is in place the staging path has been renamed away and nothing is left to
  // delete here. After a failed copy or a single-file install this clears the staged remains.
  // Copying is disabled because two owners would delete the same path.
  ~StagingDir() { (void)RemoveAll(path_); }
  StagingDir(const StagingDir&) = delete;
  StagingDir& operator=(const StagingDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

Result<void> Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Fail(Error(Sprintf("rename %s %s: %s", from, to, std::strerror(errno)),
                      std::error_code(errno, std::generic_category())));
  }
  return {};
}

// Puts `staged` at `target`. What was at the target moves to `aside`
// first and comes back when the final rename fails. A plain file at the
// target is replaced by the rename itself, so it is never lost on the way.
Result<void> SwapIn(const std::string& staged, const std::string& target, const std::string& aside,
                    bool move_aside) {
  struct stat st {};
  bool had_previous = false;
  if (move_aside) {
    // Anything at the target is moved, whatever its type, because rename cannot put a directory
    // over a non-empty one or over a plain file. ENOENT just means a first install, with nothing
    // to bring back later.
    if (::lstat(target.c_str(), &st) == 0) {
      if (Result<void> r = Rename(target, aside); !r) return r;
      had_previous = true;
    } else if (errno != ENOENT) {
      return Fail(Error::FromErrno("lstat", target, errno));
    }
  }
  if (Result<void> r = Rename(staged, target); !r) {
    if (had_previous) (void)Rename(aside, target);  // best effort: the error below is what matters
    return r;
  }
  return {};
}

}  // namespace

// Turns the text into a manifest whose paths and kinds the installer can use without checking them
// again. The order is syntax, unknown keys, decoding, schema, then each item, and the first
// problem ends the parse.
Result<BundleManifest> ParseBundleManifest(std::string_view data) {
  Result<json::Value> v = json::Parse(data);
  if (!v) return Fail(Errorf("随包清单 bundle.json 解析失败: %w", v.error()));
  if (auto e = CheckKeys(*v)) return Fail(Errorf("随包清单 bundle.json 解析失败: %w", *e));
  BundleManifest m;
  if (Result<void> r = json::Decode(*v, m); !r) {
    return Fail(Errorf("随包清单 bundle.json 解析失败: %w", r.error()));
  }
  if (m.schema != kBundleSchema) {
    return Fail(Errorf("随包清单 schema %d 不受支持（仅 %d）", m.schema, kBundleSchema));
  }
  if (m.items.empty()) return Fail(Errorf("随包清单没有任何条目"));
  for (const BundleItem& it : m.items) {
    // A target of "." would swap out the data directory itself, so it is refused. A rel of "." is
    // allowed and means the item's files lie directly in the bundle directory.
    if (!internal::safeRelPath(it.rel) || !internal::safeRelPath(it.target) || it.target == ".") {
      return Fail(Errorf("随包清单条目 %s 路径不安全（%q/%q）", it.id, it.rel, it.target));
    }
    if (it.kind != "dir" && it.kind != "file") {
      return Fail(Errorf("随包清单条目 %s kind %q 非法", it.id, it.kind));
    }
    // installBundleItem moves files.front() for a "file" item, so a second file would be staged
    // and then dropped, and an empty list would leave nothing to move.
    if (it.kind == "file" && it.files.size() != 1) {
      return Fail(Errorf("随包清单条目 %s 是单文件条目，必须恰好一个文件", it.id));
    }
    if (it.files.empty()) return Fail(Errorf("随包清单条目 %s 没有文件", it.id));
    for (const BundleFile& f : it.files) {
      if (!internal::safeRelPath(f.path)) {
        return Fail(Errorf("随包清单条目 %s 文件路径不安全（%q）", it.id, f.path));
      }
    }
  }
  return m;
}

Result<std::string> MarshalBundleManifest(const BundleManifest& m) {
  return json::Marshal(m, {.indent = true, .escape_html = true});
}

// Returns an empty string when there is no bundle, which InstallBundledAssets treats as nothing to
// do. A non-blank TAVIK_BUNDLED_DIR is final: if it holds no bundle.json, the place beside the
// executable is not tried.
std::string BundledAssetsDir() {
  Environment env = Environment::Process();
  if (auto v = env.Lookup("TAVIK_BUNDLED_DIR")) {
    std::string dir(strings::TrimSpace(*v));
    if (!dir.empty()) return internal::isBundleDir(dir) ? dir : std::string();
  }
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  // readlink does not add a terminating zero, so the string is built from the returned length. For
  // an executable at /opt/t/bin/tavik, the candidate below resolves to /opt/t/Resources/bundled.
  const std::string exe(buf, static_cast<size_t>(n));
  const std::string candidate = path::Join({path::Dir(exe), "..", "Resources", "bundled"});
  return internal::isBundleDir(candidate) ? candidate : std::string();
}

Result<void> InstallBundledAssets(const Context& ctx, const Logf& logf) {
  const std::string dir = BundledAssetsDir();
  if (dir.empty()) return {};
  return InstallBundledFrom(ctx, dir, logf);
}

Result<void> InstallBundledFrom(const Context& ctx, const std::string& bundle_dir, const Logf& logf) {
  return InstallBundledFrom(ctx, bundle_dir, logf, DefaultCatalogs().multimodal);
}

// Safe to repeat: items that are already in place are skipped, so a later run handles just those
// that are absent or failed before. An unreadable or invalid manifest fails before anything is
// installed.
Result<void> InstallBundledFrom(const Context& ctx, const std::string& bundle_dir, const Logf& logf,
                                const ModelCatalog& multimodal) {
  const Logf& log = logf ? logf : Discard();
  Result<std::string> data = ReadFile(path::Join(bundle_dir, "bundle.json"));
  if (!data) return Fail(Errorf("读取随包清单: %w", data.error()));
  Result<BundleManifest> m = ParseBundleManifest(*data);
  if (!m) return Fail(m.error());

  const std::string data_dir = config::DefaultDataDir();
  const auto start = std::chrono::steady_clock::now();
  std::vector<Error> errs;
  int installed = 0;
  for (const BundleItem& item : m->items) {
    // Cancellation ends the whole run here, unlike an item's own error, which is recorded before
    // the loop goes on. Items installed so far stay in place.
    if (auto e = ctx.Err()) return Fail(*e);
    Result<bool> ready = internal::bundleItemReady(data_dir, item, multimodal);
    if (!ready) {
      errs.push_back(Errorf("检查 %s: %w", item.id, ready.error()));
      continue;
    }
    if (*ready) continue;
    if (Result<void> r = internal::installBundleItem(ctx, bundle_dir, data_dir, item); !r) {
      errs.push_back(Errorf("安装 %s: %w", item.id, r.error()));
      continue;
    }
    log("随包组件已就位：%s → %s", {item.id, item.target});
    ++installed;
  }
  if (installed > 0) {
    const std::string took = internal::elapsedText(std::chrono::steady_clock::now() - start);
    log("随包组件落位完成：%d 项，耗时 %s", {installed, took});
  }
  if (!errs.empty()) return Fail(JoinErrors(std::move(errs)));
  return {};
}

namespace internal {

// Accepts only relative paths already in their cleaned form, so "a//b", "a/./b" and "a/../b" fail
// because cleaning changes them. "../x" survives cleaning and needs the last test, while a name
// such as "..x" is still accepted.
bool safeRelPath(std::string_view p) {
  if (p.empty() || p.find('\\') != std::string_view::npos || p.find('\0') != std::string_view::npos) return false;
  if (p.front() == '/') return false;
  if (path::Clean(p) != p) return false;
  return p != ".." && !p.starts_with("../");
}

bool isBundleDir(const std::string& dir) {
  struct stat st {};
  return ::stat(path::Join(dir, "bundle.json").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Returns the base name of the first match in manifest order, or an empty string if there is none.
// "lib/libonnxruntime.so" yields "libonnxruntime.so"; names ending in .h are passed over so a
// header is not taken for the library.
std::string bundleOrtLibName(const std::vector<BundleFile>& files) {
  for (const BundleFile& f : files) {
    const std::string base = path::Base(f.path);
    if (base == "onnxruntime.dll" || (base.starts_with("libonnxruntime") && !base.ends_with(".h"))) return base;
  }
  return {};
}

// False means the item should be installed; an error means its model is unknown, and the caller
// then records it without installing. The three known ids have their own tests, and other items
// are judged by kind.
Result<bool> bundleItemReady(const std::string& data_dir, const BundleItem& item, const ModelCatalog& multimodal) {
  const std::string target = path::Join(data_dir, item.target);
  if (item.id == "onnxruntime") {
    const std::string lib = bundleOrtLibName(item.files);
    // The marker's content is not read: an older managed copy is left for
    // the online upgrade, which knows the version it wants.
    return !lib.empty() && ExistsNotDir(path::Join(target, lib)) && ExistsNotDir(path::Join(target, "VERSION"));
  }
  if (item.id == "multimodal_model") {
    // An empty model stands for the default here, whereas the asr_model branch looks the name up
    // as given.
    const std::string id = item.model.empty() ? std::string(kDefaultMultimodalModel) : item.model;
    if (!multimodal.known || !multimodal.known(id)) return Fail(Errorf("未知模型 %q", item.model));
    return multimodal.validate && multimodal.validate(target, id).has_value();
  }
  if (item.id == "asr_model") {
    std::optional<asrmodels::Model> model = asrmodels::Lookup(item.model);
    if (!model) return Fail(Errorf("未知模型 %q", item.model));
    return asrmodels::Validate(target, *model).has_value();
  }
  // Asks only for non-empty files at the expected places. Sizes and hashes from the manifest are
  // compared during the copy, not here, so a differing file already at the target counts as ready.
  if (item.kind == "file") return nonemptyFile(target);
  for (const BundleFile& f : item.files) {
    if (!nonemptyFile(path::Join(target, f.path))) return false;
  }
  return true;
}

Result<void> installBundleItem(const Context& ctx, const std::string& bundle_dir, const std::string& data_dir,
                               const BundleItem& item) {
  const std::string target = path::Join(data_dir, item.target);
  const std::string parent = path::Dir(target);
  if (Result<void> r = MakeDirs(parent); !r) return r;
  // The staging directory becomes the target of a "dir" item, so it gets
  // the mode of the other tool and model directories.
  std::string staging_path;
  for (int attempt = 0;; ++attempt) {
    // Staging sits in the target's own parent because rename(2) cannot cross file systems. A name
    // that is already taken leads to a new random one, up to eleven tries; other mkdir errors fail
    // at once.
    staging_path = path::Join(parent, "." + path::Base(target) + ".bundle-" + RandomHex(8));
    if (::mkdir(staging_path.c_str(), 0755) == 0) break;
    if (errno != EEXIST || attempt >= 10) return Fail(Error::FromErrno("mkdir", staging_path, errno));
  }
  StagingDir staging(staging_path);

  const std::string src_root = path::Join(bundle_dir, item.rel);
  for (const BundleFile& f : item.files) {
    if (auto e = ctx.Err()) return Fail(*e);
    Result<void> r = copyVerified(path::Join(src_root, f.path), path::Join(staging.path(), f.path), f.path, f.size,
                                  f.sha256, f.exec);
    if (!r) return r;
  }

  // For a "dir" item the old content moves into the staging directory, which then becomes the
  // target, so it ends up at target/.previous and is deleted there. For a "file" item it stays in
  // staging and goes away with it.
  const std::string previous = path::Join(staging.path(), ".previous");
  if (item.kind == "file") {
    // rename(2) replaces a file in one step; only a directory in the way
    // has to move aside first.
    return SwapIn(path::Join(staging.path(), item.files.front().path), target, previous, IsDirNoFollow(target));
  }
  if (Result<void> r = SwapIn(staging.path(), target, previous, true); !r) return r;
  (void)RemoveAll(path::Join(target, ".previous"));  // the new content is in; a leftover is harmless
  return {};
}

// Copies one file while hashing the bytes it reads, so the digest covers exactly what was written.
// On failure a partial dst may remain; the caller's staging directory takes it away. Messages name
// the manifest path, not the full source path.
Result<void> copyVerified(const std::string& src, const std::string& dst, std::string_view manifest_path,
                          int64_t size, std::string_view sha256, bool exec) {
  struct stat st {};
  if (::lstat(src.c_str(), &st) != 0) {
    return Fail(Errorf("读取 %s: %w", manifest_path, Error::FromErrno("lstat", src, errno)));
  }
  // lstat does not follow links, so a symbolic link in the bundle is refused here too. The size
  // comparison below turns away a truncated file before any copying.
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("%s 不是常规文件", manifest_path));
  if (st.st_size != size) {
    return Fail(Errorf("%s 大小 %d 与清单 %d 不符（安装物损坏？）", manifest_path, int64_t(st.st_size), size));
  }
  if (Result<void> r = MakeDirs(path::Dir(dst)); !r) return r;
  // O_NOFOLLOW: a link swapped in after the check above is not followed.
  OwnedFd in(::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.valid()) return Fail(Error::FromErrno("open", src, errno));
  OwnedFd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, exec ? 0755 : 0644));
  if (!out.valid()) {
    const int err = errno;
    return Fail(Error::FromErrno("open", dst, err));
  }

  Sha256 hash;
  int64_t copied = 0;
  std::optional<Error> copy_err;
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      // A read interrupted by a signal has transferred nothing, so it is simply tried again.
      if (errno == EINTR) continue;
      copy_err = Error::FromErrno("read", src, errno);
      break;
    }
    if (n == 0) break;
    hash.Update(buf.data(), static_cast<size_t>(n));
    if (Result<void> w = WriteAll(out.get(), std::string_view(buf.data(), static_cast<size_t>(n)), dst); !w) {
      copy_err = w.error();
      break;
    }
    copied += n;
  }
  in.reset();
  std::optional<Error> close_err;
  // The file is closed before the verdict because some file systems report a failed write only at
  // close. Size and hash are compared only when both copy and close succeeded, so an I/O error is
  // not hidden behind a mismatch message.
  if (out.Close() != 0) close_err = Error::FromErrno("close", dst, errno);

  if (!copy_err && !close_err && copied != size) {
    // The size matched before the copy, so a different count means the file changed while it was
    // being read.
    copy_err = Errorf("%s 读取不完整（%d/%d）", manifest_path, copied, size);
  }
  if (!copy_err && !close_err && hash.FinalHex() != sha256) {
    copy_err = Errorf("%s 校验和不匹配（安装物损坏？）", manifest_path);
  }
  std::vector<Error> errs;
  if (copy_err) errs.push_back(*copy_err);
  if (close_err) errs.push_back(*close_err);
  if (!errs.empty()) return Fail(JoinErrors(std::move(errs)));
  return {};
}

// Rounds to whole milliseconds so that the log line does not carry the clock's finer digits.
std::string elapsedText(Duration d) {
  return FormatDuration(RoundDuration(d, std::chrono::milliseconds(1)));
}

}  // namespace internal
}  // namespace tavik::doctor
