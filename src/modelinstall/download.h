// The download rules of the model installers: https or http addresses
// without user information; at most ten requests per chain; a new 0600 file;
// the size limit checked on the declared length before the file exists and
// on the body (copied to the limit plus one byte); the length checked
// against the declared one; progress every 200 ms and at the end; 15 s to
// connect, 30 s for the reply headers, 45 minutes in all.
//
//   auto r = downloader.ToFile(url, dest, PolicyFor(DownloadKind::kFile, limits), on_bytes, ctx);
#pragma once

#include "modelinstall/limits.h"
#include "platform/http/downloader.h"

namespace tavik::modelinstall {

// The two sets of texts and redirect rules.
enum class DownloadKind {
  // The text and CLIP installers' archives: redirects to https only.
  // "下载地址无效", "下载重定向必须使用 HTTPS", "下载重定向次数过多",
  // "模型压缩包下载: HTTP %d", "模型压缩包超过 %d 字节上限",
  // "模型压缩包下载不完整: %d/%d".
  kArchive,
  // The multimodal installer's files: redirects to https or http.
  // "下载地址无效: %s", "下载重定向协议不合法", "下载重定向次数过多",
  // "模型文件下载: HTTP %d", "模型文件超过 %d 字节上限",
  // "模型文件下载不完整: %d/%d".
  kFile,
};

[[nodiscard]] http::DownloadPolicy PolicyFor(DownloadKind kind, const Limits& limits = {});

// The process's downloader for model files: the system's certificates and
// the environment's proxies.
[[nodiscard]] const http::Downloader& DefaultDownloader();

}  // namespace tavik::modelinstall
