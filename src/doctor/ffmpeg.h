// ffmpeg provisioning: when ffmpeg is neither on the search path nor in the
// data directory's tools, prebuilt ffmpeg and ffprobe for the running
// platform are fetched into a staging directory, swapped into
// <data>/tools/ffmpeg/bin, and the installed ffmpeg must then run.
//
//   if (auto r = doctor::FixFFmpeg(logf, ctx); !r) logf("⚠️ ffmpeg 自动安装失败: %v", {r.error()});
//
// The swap replaces the old directory before the self test and restores
// nothing: an install whose ffmpeg does not run leaves the new one in place.
// No lock is taken; callers serialise installs into one data directory.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "doctor/download.h"

namespace tavik::doctor {

// The release of the static builds for macOS and Linux.
inline constexpr std::string_view kFFmpegStaticTag = "b6.1.1";
// A single downloaded or unpacked binary is never larger than this.
inline constexpr int64_t kMaxBinarySize = int64_t{1} << 30;

// <data>/tools/ffmpeg.
[[nodiscard]] std::string FFmpegToolsDir();

// Installs for the running platform unless "ffmpeg" is on the search path
// or an executable regular file at <data>/tools/ffmpeg/bin/ffmpeg (ffprobe
// alone missing starts nothing). Errors: the plan's, the downloads', "安装包
// 缺少 %s（来源布局可能已变化，请反馈）" when ffmpeg or ffprobe did not arrive,
// "安装后自检失败（ffmpeg 无法运行）: %w" when `ffmpeg -version` fails.
[[nodiscard]] Result<void> FixFFmpeg(const Fetcher& fetcher, const Logf& logf, const Context& ctx);
[[nodiscard]] Result<void> FixFFmpeg(const Logf& logf, const Context& ctx);

// The plan of any platform straight into `dir` (which then holds
// "bin/ffmpeg" and "bin/ffprobe", with ".exe" for Windows); no staging, no
// checks, no self test.
[[nodiscard]] Result<void> FetchFFmpegTo(const Fetcher& fetcher, const std::string& dir, std::string_view goos,
                                         std::string_view goarch, const Logf& logf, const Context& ctx);
[[nodiscard]] Result<void> FetchFFmpegTo(const std::string& dir, std::string_view goos, std::string_view goarch,
                                         const Logf& logf, const Context& ctx);

// Gives the local path of a download, by its address and file name
// (packaging keeps its own cache).
using DownloadCache = std::function<Result<std::string>(const std::string& url, const std::string& name)>;

// FetchFFmpegTo with every file obtained through `cache`.
[[nodiscard]] Result<void> FetchFFmpegWithCache(const ReleaseSources& sources, const std::string& dir,
                                                std::string_view goos, std::string_view goarch,
                                                const DownloadCache& cache, const Logf& logf, const Context& ctx);
[[nodiscard]] Result<void> FetchFFmpegWithCache(const std::string& dir, std::string_view goos,
                                                std::string_view goarch, const DownloadCache& cache,
                                                const Logf& logf, const Context& ctx);

// Decompresses the gzip file `src` into `dest` (created or truncated, mode
// 0755, parent made as needed), whatever `src` is named. Errors: opening
// `src` unchanged, "打开 gzip: %w" for a file that is not gzip, "写出 %s: %w",
// "写入 %s: %w", and "写入 %s: 解压后超过 %d 字节上限" past kMaxBinarySize,
// which removes the cut-off `dest`.
[[nodiscard]] Result<void> ExtractGzFile(const std::string& src, const std::string& dest);

namespace internal {

struct FFmpegDownload {
  std::string url;
  std::string dest;  // relative to the target directory
};

// Exactly one of the zip source and the direct downloads is used.
struct FFmpegPlan {
  std::string zip_url;                   // the Windows build
  std::vector<std::string> zip_members;  // names below the zip's top directory
  std::vector<FFmpegDownload> downloads;  // in order
};

// Windows on amd64: the Windows build's zip with its bin/ffmpeg.exe and
// bin/ffprobe.exe; darwin or linux on amd64 (also given as "x64") or arm64:
// the gzip-compressed ffmpeg and ffprobe of the static builds. Anything
// else: "暂不支持在 %s/%s 上自动安装 ffmpeg（%s）" (the names as given and the
// install hint).
[[nodiscard]] Result<FFmpegPlan> ffmpegPlanFor(const ReleaseSources& sources, std::string_view goos,
                                               std::string_view goarch);

[[nodiscard]] Result<void> runFFmpegPlan(const Fetcher& fetcher, const FFmpegPlan& plan, const std::string& dir,
                                         const Logf& logf, const Context& ctx);

// One binary to `dest`, decompressed on the way when `url` ends ".gz", at
// most `cap` bytes (more fails and removes `dest`); written in place.
[[nodiscard]] Result<void> downloadBinary(const Fetcher& fetcher, const std::string& url, const std::string& dest,
                                          const Logf& logf, const Context& ctx, int64_t cap = kMaxBinarySize);

// ExtractGzFile with a cap of the caller's.
[[nodiscard]] Result<void> extractGzFile(const std::string& src, const std::string& dest, int64_t cap);

}  // namespace internal
}  // namespace tavik::doctor
