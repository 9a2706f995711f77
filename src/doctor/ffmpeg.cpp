/*
 * Turns a platform name into prebuilt ffmpeg and ffprobe binaries on disk. ffmpegPlanFor decides
 * between one zip with two wanted members and two gzip downloads; runFFmpegPlan carries the plan
 * out over the network, and FetchFFmpegWithCache does the same with local files supplied by a
 * callback. Single binaries from either route end in WriteBinary, which enforces the size cap and
 * removes a failed file. FixFFmpeg wraps the network route for the running platform: plan, staging
 * directory, presence check, swap, then a run of the installed ffmpeg, and that order keeps an
 * existing install untouched until the new files have arrived.
 */
#include "doctor/ffmpeg.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/file.h"
#include "base/format.h"
#include "base/host.h"
#include "base/owned_fd.h"
#include "base/path.h"
#include "base/temp_dir.h"
#include "config/paths.h"
#include "doctor/internal/download.h"
#include "doctor/internal/unpack.h"
#include "media/media.h"
#include "platform/archive/archive.h"
#include "platform/process/process.h"

namespace tavik::doctor {
namespace {

// Ends up in the error for a platform without a plan, so the user still learns how to install by
// hand.
constexpr std::string_view kInstallHint = "macOS: brew install ffmpeg；Debian/Ubuntu: apt install ffmpeg";
constexpr std::string_view kWindowsZip = "ffmpeg-master-latest-win64-gpl.zip";

// Has to agree with the names ffmpegPlanFor puts into the plan, because FixFFmpeg finds the staged
// files and starts the self test by this suffix.
std::string ExeSuffix(std::string_view goos) { return goos == "windows" ? ".exe" : ""; }

// Reads from a file descriptor it owns.
archive::ReadFunc FileReader(int fd, const std::string& shown) {
  // Shared ownership lets copies of the returned reader use the same descriptor, which lives until
  // the last copy is gone.
  auto owned = std::make_shared<OwnedFd>(fd);
  return [owned, shown](std::span<char> buf) -> Result<size_t> {
    while (true) {
      ssize_t n = ::read(owned->get(), buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      // A read interrupted by a signal is tried again; other errors end the stream. A result of 0
      // is passed on as the end of the input.
      if (errno != EINTR) return Fail(Error::FromErrno("read", shown, errno));
    }
  };
}

// `in` decompressed, once its first bytes showed it is gzip: what that
// first read gave is handed back in `first`.
Result<archive::ReadFunc> OpenGzip(archive::ReadFunc in, std::string& first) {
  archive::ReadFunc gz = archive::GunzipStream(std::move(in));
  first.resize(64 * 1024);
  // Reading here, and not first in WriteBinary, makes input that is not gzip fail before the
  // destination is created or truncated. The bytes obtained cannot be read again, so callers must
  // write `first` before they go on with the returned reader.
  auto n = gz(first);
  if (!n) return Fail(Errorf("打开 gzip: %w", n.error()));
  // Shrunk to what was really read. It becomes empty for a gzip of nothing, which is no error
  // here; FixFFmpeg rejects the resulting empty file later.
  first.resize(*n);
  return gz;
}

// Writes `first` and then what `read` yields to `dest`, mode 0755, at most
// `cap` bytes. A binary cut at the cap would be reported as installed and
// then fail to run, or run truncated: past the cap is an error, and the file
// goes.
Result<void> WriteBinary(const std::string& dest, std::string_view first, const archive::ReadFunc& read,
                         int64_t cap) {
  if (auto r = MakeDirs(path::Dir(dest), 0755); !r) return r;
  OwnedFd fd(::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755));
  if (!fd.valid()) return Fail(Errorf("写出 %s: %w", dest, Error::FromErrno("open", dest, errno)));
  // Holds the first failure, so that the clean-up below runs in one place for read, cap, write and
  // close errors alike.
  std::optional<Error> failed;
  int64_t total = 0;
  auto put = [&](std::string_view data) -> bool {
    // Counted before writing, so the chunk that crosses the cap is not written at all. With a cap
    // of 1000, a total of 1000 passes and 1001 fails.
    total += static_cast<int64_t>(data.size());
    if (total > cap) {
      failed = Errorf("写入 %s: 解压后超过 %d 字节上限", dest, cap);
      return false;
    }
    if (auto w = WriteAll(fd.get(), data, dest); !w) {
      failed = Errorf("写入 %s: %w", dest, w.error());
      return false;
    }
    return true;
  };
  // For an uncompressed download `first` is empty, and the content then comes from the loop alone.
  if (put(first)) {
    std::vector<char> buf(256 * 1024);
    while (true) {
      auto n = read(buf);
      if (!n) {
        failed = Errorf("写入 %s: %w", dest, n.error());
        break;
      }
      // Zero bytes mean a normal end; when put refuses, it has already stored the reason in
      // `failed`.
      if (*n == 0 || !put(std::string_view(buf.data(), *n))) break;
    }
  }
  // A delayed write error may show up at close, so its result counts too, but it does not replace
  // an earlier and more telling error.
  if (fd.Close() != 0 && !failed) failed = Errorf("写入 %s: %w", dest, Error::FromErrno("close", dest, errno));
  // A file that stood at `dest` before is lost as well, since opening had already truncated it.
  // Callers who want to keep the old one must write elsewhere first, as FixFFmpeg does.
  if (failed) {
    ::unlink(dest.c_str());
    return Fail(*failed);
  }
  return {};
}

}  // namespace

std::string FFmpegToolsDir() { return path::Join(toolsDir(), "ffmpeg"); }

Result<void> FixFFmpeg(const Fetcher& fetcher, const Logf& logf, const Context& ctx) {
  if (process::LookPath("ffmpeg")) return {};
  if (std::string bin = media::ToolsBin("ffmpeg"); !bin.empty() && process::IsExecutableFile(bin)) return {};
  // Planned before a directory is made, so an unsupported platform leaves nothing behind on disk.
  Result<internal::FFmpegPlan> plan = internal::ffmpegPlanFor(fetcher.sources(), HostOS(), HostArch());
  if (!plan) return Fail(plan.error());
  Log(logf, "==> 安装 ffmpeg/ffprobe（%s/%s，自动下载，无需命令行）", {HostOS(), HostArch()});

  const std::string tools = toolsDir();
  if (auto r = MakeDirs(tools, 0755); !r) return r;
  // Removed on every way out; after publishing it finds nothing.
  Result<TempDir> staging = TempDir::Make(tools, ".ffmpeg-");
  if (!staging) return Fail(staging.error());
  if (auto r = internal::runFFmpegPlan(fetcher, *plan, staging->path(), logf, ctx); !r) return r;
  const std::string exe = ExeSuffix(HostOS());
  // Checked in staging, before publishDir touches the current install. Empty files count as
  // missing, and ffprobe is covered here because the self test below does not run it.
  for (std::string_view tool : {"ffmpeg", "ffprobe"}) {
    if (!nonemptyFile(path::Join({staging->path(), "bin", std::string(tool) + exe}))) {
      return Fail(Errorf("安装包缺少 %s（来源布局可能已变化，请反馈）", tool));
    }
  }
  const std::string dir = FFmpegToolsDir();
  if (auto r = MakeDirs(path::Dir(dir), 0755); !r) return r;
  if (auto r = internal::publishDir(staging->path(), dir); !r) return r;

  // Started from its final path, after the swap. A binary for the wrong platform or one that exits
  // with an error is noticed only here; the captured output is limited to 64 KiB.
  process::Outcome test = process::Run({.program = path::Join({dir, "bin", "ffmpeg" + exe}),
                                        .args = {"-version"},
                                        .output = process::Output::kCombined,
                                        .max_output = 64 * 1024},
                                       ctx);
  if (test.error) return Fail(Errorf("安装后自检失败（ffmpeg 无法运行）: %w", *test.error));
  Log(logf, "==> ffmpeg/ffprobe 安装完成：%s", {path::Join(dir, "bin")});
  return {};
}

Result<void> FixFFmpeg(const Logf& logf, const Context& ctx) { return FixFFmpeg(ProcessFetcher(), logf, ctx); }

Result<void> FetchFFmpegTo(const Fetcher& fetcher, const std::string& dir, std::string_view goos,
                           std::string_view goarch, const Logf& logf, const Context& ctx) {
  // The platform comes from the caller and not from the host, so files for another system can be
  // fetched; nothing fetched is run here.
  Result<internal::FFmpegPlan> plan = internal::ffmpegPlanFor(fetcher.sources(), goos, goarch);
  if (!plan) return Fail(plan.error());
  return internal::runFFmpegPlan(fetcher, *plan, dir, logf, ctx);
}

Result<void> FetchFFmpegTo(const std::string& dir, std::string_view goos, std::string_view goarch,
                           const Logf& logf, const Context& ctx) {
  return FetchFFmpegTo(ProcessFetcher(), dir, goos, goarch, logf, ctx);
}

Result<void> FetchFFmpegWithCache(const ReleaseSources& sources, const std::string& dir, std::string_view goos,
                                  std::string_view goarch, const DownloadCache& cache, const Logf& logf,
                                  const Context& ctx) {
  Result<internal::FFmpegPlan> plan = internal::ffmpegPlanFor(sources, goos, goarch);
  if (!plan) return Fail(plan.error());
  if (!plan->zip_url.empty()) {
    std::string name = path::Base(plan->zip_url);
    // Drops a query from the file name: "a.zip?x=1" becomes "a.zip". Without a '?', find gives
    // npos and substr keeps the whole name. The cache still receives the full address.
    name = name.substr(0, name.find('?'));
    Result<std::string> local = cache(plan->zip_url, name);
    if (!local) return Fail(local.error());
    const std::vector<std::string>& members = plan->zip_members;
    // The comparison is exact, on names below the zip's top directory. The reference to the plan's
    // list is valid because the plan outlives the extraction.
    auto keep = [&members](std::string_view rel) {
      return std::find(members.begin(), members.end(), rel) != members.end();
    };
    return internal::extractZipFile(*local, dir, keep, logf);
  }
  for (const internal::FFmpegDownload& d : plan->downloads) {
    // The cache callback receives no context, so a cancellation takes effect between two files.
    if (auto err = ctx.Err()) return Fail(*err);
    Result<std::string> local = cache(d.url, path::Base(d.url));
    if (!local) return Fail(local.error());
    if (auto r = ExtractGzFile(*local, path::Join(dir, d.dest)); !r) return r;
    Log(logf, "  ✓ %s", {d.dest});
  }
  return {};
}

Result<void> FetchFFmpegWithCache(const std::string& dir, std::string_view goos, std::string_view goarch,
                                  const DownloadCache& cache, const Logf& logf, const Context& ctx) {
  return FetchFFmpegWithCache(ProcessFetcher().sources(), dir, goos, goarch, cache, logf, ctx);
}

Result<void> ExtractGzFile(const std::string& src, const std::string& dest) {
  return internal::extractGzFile(src, dest, kMaxBinarySize);
}

namespace internal {

Result<FFmpegPlan> ffmpegPlanFor(const ReleaseSources& sources, std::string_view goos, std::string_view goarch) {
  FFmpegPlan plan;
  // The zip is for exactly this pair. "x64", accepted as another name for amd64 below, is not
  // accepted for Windows and ends in the error.
  if (goos == "windows" && goarch == "amd64") {
    plan.zip_url = sources.ffmpeg_windows + "/" + std::string(kWindowsZip);
    plan.zip_members = {path::Join("bin", "ffmpeg.exe"), path::Join("bin", "ffprobe.exe")};
    return plan;
  }
  // Stays empty for an architecture without a static build, which the test below turns into the
  // error.
  std::string_view arch;
  if (goarch == "amd64" || goarch == "x64") arch = "x64";
  if (goarch == "arm64") arch = "arm64";
  if ((goos != "darwin" && goos != "linux") || arch.empty()) {
    return Fail(Errorf("暂不支持在 %s/%s 上自动安装 ffmpeg（%s）", goos, goarch, kInstallHint));
  }
  // For linux on amd64 the first address is <ffmpeg_static>/b6.1.1/ffmpeg-linux-x64.gz with the
  // destination bin/ffmpeg; ffprobe follows in second place.
  for (std::string_view tool : {"ffmpeg", "ffprobe"}) {
    plan.downloads.push_back(
        {.url = Sprintf("%s/%s/%s-%s-%s.gz", sources.ffmpeg_static, kFFmpegStaticTag, tool, goos, arch),
         .dest = path::Join("bin", tool)});
  }
  return plan;
}

Result<void> runFFmpegPlan(const Fetcher& fetcher, const FFmpegPlan& plan, const std::string& dir,
                           const Logf& logf, const Context& ctx) {
  // A non-empty zip_url is what selects the zip route; the downloads list is then not looked at.
  if (!plan.zip_url.empty()) {
    const std::vector<std::string>& members = plan.zip_members;
    auto keep = [&members](std::string_view rel) {
      return std::find(members.begin(), members.end(), rel) != members.end();
    };
    return downloadExtractZip(fetcher, plan.zip_url, dir, keep, logf, ctx);
  }
  for (const FFmpegDownload& d : plan.downloads) {
    // Stops between two binaries when cancelled; a file already written stays, and cleaning up
    // `dir` is the caller's part.
    if (auto err = ctx.Err()) return Fail(*err);
    if (auto r = downloadBinary(fetcher, d.url, path::Join(dir, d.dest), logf, ctx); !r) return r;
    Log(logf, "  ✓ %s", {d.dest});
  }
  return {};
}

Result<void> downloadBinary(const Fetcher& fetcher, const std::string& url, const std::string& dest,
                            const Logf& logf, const Context& ctx, int64_t cap) {
  auto body = httpGet(fetcher, url, logf, ctx);
  if (!body) return Fail(body.error());
  // The reader keeps just this raw pointer, so `body` must stay alive until WriteBinary has
  // returned.
  Body* b = body->get();
  archive::ReadFunc read = [b](std::span<char> buf) { return b->Read(buf); };
  std::string first;
  // The address decides, not the content: a gzip file served under another name is written as it
  // comes. extractGzFile, by contrast, always decompresses.
  if (url.ends_with(".gz")) {
    auto gz = OpenGzip(std::move(read), first);
    if (!gz) return Fail(gz.error());
    read = std::move(*gz);
  }
  return WriteBinary(dest, first, read, cap);
}

Result<void> extractGzFile(const std::string& src, const std::string& dest, int64_t cap) {
  int fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  // Passed on without a prefix, so a caller can still recognise a missing file with IsNotExist.
  if (fd < 0) return Fail(Error::FromErrno("open", src, errno));
  std::string first;
  // FileReader takes over the descriptor, so the returns below need no close of their own.
  auto gz = OpenGzip(FileReader(fd, src), first);
  if (!gz) return Fail(gz.error());
  return WriteBinary(dest, first, *gz, cap);
}

}  // namespace internal
}  // namespace tavik::doctor
