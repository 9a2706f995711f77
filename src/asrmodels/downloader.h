// Model archives are fetched by the program's checked downloader; the
// installer keeps its own rules for it (https redirects only, ten requests,
// 8 GiB, an exclusive 0600 file).
#pragma once

#include "platform/http/downloader.h"

namespace tavik::asrmodels::internal {

using Downloader = http::Downloader;
using DownloaderOptions = http::DownloaderOptions;

// The rules and texts of a model-archive download.
const http::DownloadPolicy& ArchivePolicy();

}  // namespace tavik::asrmodels::internal
