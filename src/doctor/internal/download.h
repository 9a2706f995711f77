// The downloads of the doctor component, on the one checked downloader.
// Internal to the component.
//
//   auto body = httpGet(fetcher, url, logf, ctx);       // the reply passed its checks
//   if (!body) return Fail(body.error());               // "下载 <url>: HTTP 404", ...
//   while (true) { auto n = (*body)->Read(buf); ... }   // 0 at the end
//
// A body is read as a stream while the transfer runs on a thread of its
// own, a few MiB ahead of the reader, so a tar archive is unpacked as it
// arrives without a copy on disk. Dropping the body stops the transfer and
// waits for that thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/temp_dir.h"
#include "doctor/download.h"

namespace tavik::doctor::internal {

// Counts the bytes of a download and logs one line each time another
// 32 MiB is crossed: "  … 已下载 %dMB / %dMB" (so far, declared total, both
// in whole MiB), or "  … 已下载 %dMB" when the total is not known. At most
// one line per count, so a read that crosses two steps logs once.
class progressReader {
 public:
  progressReader(int64_t total, Logf logf) : total_(total), logf_(std::move(logf)) {}

  // `n` more bytes arrived.
  void Add(int64_t n);
  int64_t n() const { return n_; }

 private:
  int64_t n_ = 0;
  int64_t total_;
  int64_t lastMB_ = 0;  // the last 32 MiB step logged
  Logf logf_;           // may be empty
};

// A reply body being received. One thread at a time.
class Body {
 public:
  virtual ~Body() = default;
  // Up to buf.size() bytes; 0 at the end. A transfer that fails part way
  // fails the read that meets it, with the transfer's error (the Context's
  // own error when it ended).
  [[nodiscard]] virtual Result<size_t> Read(std::span<char> buf) = 0;
  // The declared length; 0 or less when none was declared.
  virtual int64_t total() const = 0;
};

// GET `url`; returns once the final reply is there and has status 200.
// Failures: "下载 %s: HTTP %d" (address, status) for any other status,
// "下载 %s: %w" for everything before the reply (refused addresses and
// redirects, connection, the Context).
[[nodiscard]] Result<std::unique_ptr<Body>> httpGet(const Fetcher& fetcher, const std::string& url,
                                                    const Logf& logf, const Context& ctx);

// Downloads `url` to `dest`, replacing it only once the whole body is in a
// temporary sibling ".asr-download-*" (removed on failure). The parent
// directory is made (0755) as needed. `logf` may be empty.
[[nodiscard]] Result<void> downloadFile(const Fetcher& fetcher, const std::string& url, const std::string& dest,
                                        const Logf& logf, const Context& ctx);

// Downloads a release archive and unpacks it into `dir`, choosing by the
// exact ending of `url` as ExtractArchiveFile does. Tar streams are
// unpacked as they arrive; zip goes through downloadExtractZip.
[[nodiscard]] Result<void> downloadExtract(const Fetcher& fetcher, const std::string& url, const std::string& dir,
                                           const MemberFilter& filter, const Logf& logf, const Context& ctx);

// A zip download: spooled to "tavik-zip-*.zip" in the system's temporary
// directory ("保存压缩包: %w" when that fails), unpacked with extractZipFile,
// and the spool file removed in every case.
[[nodiscard]] Result<void> downloadExtractZip(const Fetcher& fetcher, const std::string& url,
                                              const std::string& dir, const MemberFilter& filter,
                                              const Logf& logf, const Context& ctx);

// Copies `body` into a new file `prefix` + random + `suffix` in the system's
// temporary directory, closed, and removed when the result goes; a failed
// copy (`copy_error`, a format with one %w, wraps that failure) leaves none.
[[nodiscard]] Result<TempFile> spoolToTemp(Body& body, std::string_view prefix, std::string_view suffix,
                                           std::string_view copy_error);

}  // namespace tavik::doctor::internal
