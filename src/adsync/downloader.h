// Fetching one creative file for a sync run: a platform's file link through
// the system's checked downloader, or a YouTube-only Google video through
// yt-dlp. Both write "<destination>.part" and move it into place only when
// it is complete, so a creative's final path never holds a partial file and
// an older file there stays until a download replaces it.
//
//   downloader d({.max_bytes = 512 << 20});
//   Result<Fetched> got = d.Download(ctx, source.URL, dir + "/clip.mp4", log_line);
//   if (got) store.UpdateAssetDownloaded(id, rel, got->sha256, got->bytes);
//
// Thread-safe: a downloader is shared by a run's download workers; each call
// has its own part file, hash and counter.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/hash.h"
#include "base/log_sink.h"
#include "platform/http/downloader.h"

namespace tavik::adsync {

struct Fetched {
  std::string sha256;  // 64 lowercase hex digits of the content
  int64_t bytes = 0;
};

// The size text of the download log lines: "1023B", "1.0KB", "1.0MB", "1.00GB".
std::string humanBytes(int64_t n);

// A name that is safe as a file name, never empty: control characters
// dropped, / \ : * ? " < > | as "_", white space then dots trimmed at both
// ends, at most 80 characters.
std::string SanitizeFilename(std::string_view name);
// The first step of SanitizeFilename alone: control characters dropped and
// / \ : * ? " < > | as "_", nothing trimmed or cut.
std::string sanitizeChars(std::string_view name);

// Counts the bytes on their way into the part file and the hash, and emits
// "  下载中 …" at most every 200 ms while bytes arrive. One download only.
class countWriter {
 public:
  // `clock` outlives the writer.
  countWriter(std::function<Result<void>(std::string_view)> w, LogSink logf, int64_t total,
              const Clock& clock = SystemClock());

  [[nodiscard]] Result<void> Write(std::string_view bytes);
  int64_t wrote() const { return wrote_; }

 private:
  std::function<Result<void>(std::string_view)> w_;
  LogSink logf_;
  int64_t total_;
  int64_t wrote_ = 0;
  const Clock& clock_;
  Clock::SteadyTime last_;
};

struct DownloaderOptions {
  int64_t max_bytes = int64_t{4} << 30;
  Duration header_timeout = std::chrono::seconds(30);
  http::DownloaderOptions http = {};  // proxies from the environment; CA file for tests
};

class downloader {
 public:
  explicit downloader(DownloaderOptions options = {});

  // GETs `url` (http or https, redirects followed) into `dest`. Fails with
  // "下载返回 %d" for a status other than 200, "文件 %d 字节超过单文件上限 %d"
  // for a declared length above the limit (before any directory is made),
  // "文件超过单文件上限 %d 字节" once more arrived, "下载不完整: %d/%d 字节"
  // for a body shorter than declared; other failures as they come.
  [[nodiscard]] Result<Fetched> Download(const Context& ctx, const std::string& url, const std::string& dest,
                                         const LogSink& logf) const;

  int64_t max_bytes() const { return options_.max_bytes; }

 private:
  DownloaderOptions options_;
  http::Downloader http_;
};

struct YtdlpConfig {
  std::string path;  // program path or name; empty: "yt-dlp" on the search path

  // Runs yt-dlp for the video page `url` into `dest` (as mp4).
  [[nodiscard]] Result<Fetched> DownloadViaYtdlp(const Context& ctx, const std::string& url,
                                                 const std::string& dest, const LogSink& logf) const;
};

}  // namespace tavik::adsync
