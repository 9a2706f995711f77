// The engine constructors the service uses outside tests.
#include "base/format.h"
#include "embedding/from_config.h"
#include "server/engine_cache.h"

namespace tavik::server {
namespace {

// The CLIP and multimodal components do not build their engines yet: with
// these settings nothing is built and the configured backend is refused
// with the components' own wording, so a search or a task sees the engine
// as failing rather than switched off.
Result<std::unique_ptr<embedding::VisualEmbedder>> clipFromConfig(const config::Config& cfg) {
  const std::string& backend = cfg.ClipBackend;
  if (backend.empty() || backend == "off") return std::unique_ptr<embedding::VisualEmbedder>();
  if (backend == "local") return Fail("clip: 本地画面匹配引擎暂不可用");
  return Fail(Errorf("clip: 未知后端 %q（可选 off/local）", backend));
}

Result<std::unique_ptr<embedding::MultimodalEmbedder>> multimodalFromConfig(const config::Config& cfg) {
  const std::string& backend = cfg.MultimodalBackend;
  if (backend.empty() || backend == "off") return std::unique_ptr<embedding::MultimodalEmbedder>();
  if (backend == "gemma") return Fail("multimodal: 统一多模态引擎暂不可用");
  return Fail(Errorf("multimodal: 未知后端 %q（可选 off/gemma）", backend));
}

}  // namespace

engineFactories DefaultEngineFactories() {
  return {.text = embedding::FromConfig, .clip = clipFromConfig, .multimodal = multimodalFromConfig};
}

}  // namespace tavik::server
