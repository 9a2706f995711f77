// The text-embedding checks: the doctor's rows, the readiness test of the
// text-embedding model manager, and the reachability probe of a remote
// embedding service.
//
//   for (const doctor::Status& row : doctor::CheckEmbedding(cfg, catalog)) print(row);
//
// None of these fails: every problem becomes a row, an error value or a
// detail text. Only the probe touches the network.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "doctor/status.h"

namespace tavik::config {
struct Config;
}

namespace tavik::doctor {

// The model used when the settings name none.
inline constexpr std::string_view kDefaultEmbedModel = "fast-bge-small-zh-v1.5";

// What these checks need of the text-embedding model catalogue.
struct EmbedCatalog {
  // The root of the model directories when the settings name none.
  std::function<std::string()> default_cache_dir;
  // Whether the catalogue offers a model of this id.
  std::function<bool(std::string_view id)> known;
  // Whether the directory holds a complete model (the cause when not).
  std::function<Result<void>(const std::string& model_dir)> validate;
};

// By EmbedBackend: "" or "off" one OK row "语义搜索"; "http" the probe of the
// service as row "语义搜索服务"; "local" a row for the ONNX Runtime library
// (OK when it exists) and an always-OK row for the model telling whether it
// is installed; anything else one row that is not OK.
[[nodiscard]] std::vector<Status> CheckEmbedding(const config::Config& cfg, const EmbedCatalog& catalog);

// The configured model's directory (EmbedCacheDir or the default root,
// joined with EmbedModel or the default id) passes the catalogue's check.
[[nodiscard]] bool EmbedModelInstalled(const config::Config& cfg, const EmbedCatalog& catalog);

// Nothing for "", "off" and "http"; for "local" the missing library ("缺少 AI
// 推理库 onnxruntime（%s）：下载模型时自动安装，或运行 tavik doctor --fix"), an
// unknown model ("未知的语义搜索模型 %q") or an incomplete model directory
// ("模型尚未就绪（%s）: %w"); "语义搜索: 未知后端 %q（可选 off/local/http）" for
// any other backend.
[[nodiscard]] Result<void> EmbedReady(const config::Config& cfg, const EmbedCatalog& catalog);

namespace internal {

inline constexpr Duration kProbeTimeout = std::chrono::seconds(3);

// GET <base>/models (trailing "/" of the base removed) within `timeout` for
// the whole exchange, redirects included, not tied to any caller's
// cancellation. The key goes out as "Authorization: Bearer <key>" only when
// set, and only to the configured origin (scheme, host and port): a
// redirect elsewhere is followed without it. (true, base) for a 200; else
// (false, why): "未配置 TAVIK_EMBED_BASE_URL", "无法连接: <cause>", or "HTTP %d
// （服务可达但模型列表接口异常，部分服务可忽略）". The body is never kept.
[[nodiscard]] std::pair<bool, std::string> probeHTTP(std::string_view base_url, std::string_view api_key,
                                                     Duration timeout = kProbeTimeout);

}  // namespace internal
}  // namespace tavik::doctor
