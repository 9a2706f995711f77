// The one downloader every install, fetch and update of the program goes
// through: a GET whose redirects are followed by our own loop, every hop
// checked against the caller's policy, the body streamed into a file (or to
// a sink) through the policy's size limits, with throttled progress and
// cancellation and deadlines through the Context.
//
//   const http::DownloadPolicy kArchive = {
//       .redirect_schemes = {"https"},
//       .max_bytes = int64_t{8} << 30,
//       .texts = {.status = "模型压缩包下载: HTTP %d",
//                 .too_large = "模型压缩包超过 %d 字节上限"},
//   };
//   http::Downloader downloader;                      // {.ca_file = "ca.pem"} in tests
//   auto got = downloader.ToFile(url, staging + "/download", kArchive, on_bytes, ctx);
//   if (!got) return Fail(got.error());              // the policy's texts, or the cause
//
// One call, in this order:
//  1. The address must have a scheme of `schemes`, a host, and no user
//     information unless `allow_userinfo`; else `texts.invalid_url`, before
//     any request.
//  2. GET; a 301, 302, 303, 307 or 308 reply with a Location is a redirect.
//     Before following one: when `max_requests` requests were made already,
//     `texts.too_many_redirects`; else the target's scheme must be one of
//     `redirect_schemes` (`texts.redirect_scheme`) and the target must pass
//     the checks of step 1. Refusals read `Get "<target>": <text>` and wrap
//     ErrRedirectRefused. No connection outlives its hop.
//  3. The final reply's status must be 200 (`texts.status`, wrapping
//     ErrHTTPStatus); a declared length above `max_bytes` fails
//     (`texts.too_large`), as does one that differs from `expected_size`
//     (`texts.size_mismatch`, wrapping ErrShortBody), all before any file is
//     created.
//  4. The body is copied up to `max_bytes` plus one byte: more than
//     `max_bytes` fails (`texts.body_too_large`, or `texts.too_large` when
//     that is empty), wrapping ErrDownloadTooLarge; then a count that differs from
//     `expected_size`, or else from the declared length, fails
//     (`texts.short_transfer`, wrapping ErrShortBody).
//  5. Progress (bytes so far, declared length or 0) is reported at the first
//     piece of the body, then at most every `progress_interval`, and once more
//     at the end of a successful download. Everything runs on the calling
//     thread, callbacks included.
//
// Errors of the transport read as Go's client writes them: `Get "<url>":
// <cause>` (a password shown as "***"). Cancellation of the Context
// ends the transfer at once and is returned as the Context's own error
// (ErrCanceled or ErrDeadlineExceeded, unwrapped); the policy's `timeout`
// covers the whole redirect chain and fails as `Get "<url>": context deadline
// exceeded (Client.Timeout exceeded)`, wrapping ErrDeadlineExceeded. A
// failure inside a callback is returned as it is.
//
// Thread-safe: a Downloader holds only its options; every call makes its own
// connections.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "platform/http/client.h"

namespace tavik::http {

// More than `max_bytes` arrived (the declared-length check fails with the
// same text but wraps this too).
inline const Error ErrDownloadTooLarge = Error::Sentinel("download: body over limit");
// The body's length differs from the declared or expected length.
inline const Error ErrShortBody = Error::Sentinel("download: incomplete body");
// The address fails the checks of step 1.
inline const Error ErrBadDownloadURL = Error::Sentinel("download: invalid address");

// The caller's own texts. Each is a Go format and receives the operands
// listed, in order, as many as it has verbs ("下载地址无效" takes none,
// "下载地址无效: %s" the address).
struct DownloadTexts {
  std::string invalid_url = "下载地址无效";                // (address)
  std::string too_many_redirects = "下载重定向次数过多";    // ()
  std::string redirect_scheme = "下载重定向必须使用 HTTPS";  // (target address)
  std::string status = "HTTP %d";                          // (status)
  std::string too_large = "下载内容超过 %d 字节上限";         // (max_bytes)
  std::string body_too_large = {};                         // (max_bytes); empty: too_large
  std::string size_mismatch = "响应大小 %d 与预期不符（应为 %d）";  // (declared, expected_size)
  std::string short_transfer = "下载不完整: %d/%d";          // (received, expected)
};

// What becomes of the target file of ToFile.
enum class TargetMode {
  // Created exclusively (O_EXCL, never through a symbolic link) with
  // `file_mode` once the reply passed its checks; anything already at the
  // name fails the download and is left alone.
  kCreateNew,
  // Written to a new temporary sibling (`temp_prefix` and a random suffix),
  // flushed to disk, then renamed over the target, which stays as it was on
  // failure.
  kReplace,
};

// Everything that differs between the callers, passed with each call.
struct DownloadPolicy {
  std::vector<std::string> schemes = {"https", "http"};  // of the first address
  std::vector<std::string> redirect_schemes = {"https"};
  bool allow_userinfo = false;
  int max_requests = 10;      // of a chain, the first included; 0: no limit
  int64_t max_bytes = 0;      // 0: no limit
  int64_t expected_size = 0;  // 0: none expected
  Duration connect_timeout = std::chrono::seconds(15);  // TLS handshake included
  Duration header_timeout = std::chrono::seconds(30);   // from the request's sending to its reply
  Duration timeout = Duration::zero();                  // the whole chain; zero for none
  Duration progress_interval = std::chrono::milliseconds(200);  // zero: every piece
  TargetMode target = TargetMode::kCreateNew;
  mode_t file_mode = 0600;
  std::string temp_prefix = ".download-";  // kReplace
  // Sent as the Accept header of every request of the chain; empty sends
  // none of ours. A value holding a control character fails the call.
  std::string accept = {};
  DownloadTexts texts = {};
};

struct DownloaderOptions {
  // A PEM bundle to trust instead of the system's; certificates are always
  // verified.
  std::string ca_file = {};
  std::optional<ProxyConfig> proxy = {};  // nothing: from the environment, read once
  std::string user_agent = "tavik";
};

// The final reply, before its body.
struct DownloadHead {
  int status = 0;
  std::optional<int64_t> content_length;  // nothing when none was declared
  std::string url;                        // after redirects
};

struct Downloaded {
  int64_t bytes = 0;
  int64_t declared = 0;  // the declared length, 0 when none
  std::string url;       // after redirects
};

// Bytes so far and the declared length (0 when none was declared).
using ByteProgress = std::function<void(int64_t done, int64_t total)>;
// One piece of a body; a failure stops the transfer and is returned.
using ChunkSink = std::function<Result<void>(std::string_view chunk)>;

class Downloader {
 public:
  explicit Downloader(DownloaderOptions options = {});

  // Downloads `url` into `path` (see TargetMode). A failed download removes
  // the file it created and nothing else.
  [[nodiscard]] Result<Downloaded> ToFile(const std::string& url, const std::string& path,
                                          const DownloadPolicy& policy, const ByteProgress& progress,
                                          const Context& ctx) const;

  // The same checks with the body going to `sink`; `on_head`, when set, is
  // called once the reply passed the checks of step 3 and before any of its
  // body. The target fields of the policy are not used.
  [[nodiscard]] Result<Downloaded> Fetch(const std::string& url, const DownloadPolicy& policy,
                                         const std::function<Result<void>(const DownloadHead&)>& on_head,
                                         const ChunkSink& sink, const ByteProgress& progress,
                                         const Context& ctx) const;

 private:
  // Fetch without the report at the end.
  [[nodiscard]] Result<Downloaded> Transfer(const std::string& url, const DownloadPolicy& policy,
                                            const std::function<Result<void>(const DownloadHead&)>& on_head,
                                            const ChunkSink& sink, const ByteProgress& progress,
                                            const Context& ctx) const;

  DownloaderOptions options_;
  ProxyConfig proxy_;
};

// Step 1 on its own: the policy's invalid-address text (wrapping
// ErrBadDownloadURL) unless `url` passes.
[[nodiscard]] Result<void> CheckDownloadURL(std::string_view url, const DownloadPolicy& policy);

}  // namespace tavik::http
