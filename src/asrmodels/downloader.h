// The HTTPS client model downloads go through: one GET at a time, redirects
// followed by our own loop so every hop is checked (https only, at most ten
// requests), the body streamed to the caller. Built on libcurl; it stands in
// for the shared HTTP client until that offers these controls.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace tavik::asrmodels::internal {

struct DownloaderOptions {
  // Trusted certificates in PEM; empty: the system's.
  std::string ca_file;
  std::chrono::milliseconds request_timeout = std::chrono::minutes(45);
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(15);
  std::chrono::milliseconds header_timeout = std::chrono::seconds(30);
};

struct ResponseHead {
  int status = 0;
  std::optional<int64_t> content_length;  // nothing when not announced
};

// Thread-safe: each Get uses its own connection state.
class Downloader {
 public:
  explicit Downloader(DownloaderOptions options = {});

  // Requests `url`, follows redirects, then calls `on_head` once for the final
  // response and `on_body` for each piece of its body, both on the calling
  // thread. A failure returned by either ends the transfer and is returned as
  // it is. Address and redirect failures and transport failures read as
  // `Get "<url>": <reason>`. Cancellation and the deadline of `ctx` end the
  // transfer with the context's error.
  [[nodiscard]] Result<void> Get(const std::string& url, const Context& ctx,
                                 const std::function<Result<void>(const ResponseHead&)>& on_head,
                                 const std::function<Result<void>(std::string_view)>& on_body) const;

 private:
  DownloaderOptions options_;
};

// "下载地址无效" unless `url` is http or https with a host and no user info.
[[nodiscard]] Result<void> CheckDownloadURL(const std::string& url);

}  // namespace tavik::asrmodels::internal
