/*
 * Fills the policy that Session::Download passes to the downloader, starting from the archive
 * rules and overwriting what differs for single files, so a field the second step leaves alone,
 * such as the size limit or the text for too many redirects, holds for both kinds.
 */
#include "modelinstall/download.h"

namespace tavik::modelinstall {

using namespace std::chrono_literals;

http::DownloadPolicy PolicyFor(DownloadKind kind, const Limits& limits) {
  http::DownloadPolicy p = {
      .schemes = {"https", "http"},
      .redirect_schemes = {"https"},
      .max_requests = 10,
      .max_bytes = limits.max_download,
      .connect_timeout = 15s,
      .header_timeout = 30s,
      .timeout = 45min,
      .progress_interval = 200ms,
      .target = http::TargetMode::kCreateNew,
      .file_mode = 0600,
      .texts = {.invalid_url = "下载地址无效",
                .too_many_redirects = "下载重定向次数过多",
                .redirect_scheme = "下载重定向必须使用 HTTPS",
                .status = "模型压缩包下载: HTTP %d",
                .too_large = "模型压缩包超过 %d 字节上限",
                .short_transfer = "模型压缩包下载不完整: %d/%d"},
  };
  if (kind == DownloadKind::kFile) {
    p.redirect_schemes = {"https", "http"};
    p.texts.invalid_url = "下载地址无效: %s";
    p.texts.redirect_scheme = "下载重定向协议不合法";
    p.texts.status = "模型文件下载: HTTP %d";
    p.texts.too_large = "模型文件超过 %d 字节上限";
    p.texts.short_transfer = "模型文件下载不完整: %d/%d";
  }
  return p;
}

const http::Downloader& DefaultDownloader() {
  // Built on the first call and shared from then on; a Plan with a downloader of its own goes
  // round it.
  static const http::Downloader downloader;
  return downloader;
}

}  // namespace tavik::modelinstall
