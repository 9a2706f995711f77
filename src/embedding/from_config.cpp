/*
 * Builds the text engine that the configured backend names and passes on a constructor's error
 * unchanged.
 */
#include "embedding/from_config.h"

#include "base/format.h"
#include "config/settings.h"
#include "embedding/http_engine.h"
#include "embedding/local.h"

namespace tavik::embedding {

Result<std::unique_ptr<Embedder>> FromConfig(const config::Config& cfg) {
  const std::string& backend = cfg.EmbedBackend;
  // Off is a success holding a null pointer, so callers must test the pointer as well as the
  // result.
  if (backend.empty() || backend == "off") return std::unique_ptr<Embedder>();
  if (backend == "local") {
    Result<std::unique_ptr<Local>> e = NewLocal(cfg);
    if (!e) return Fail(e.error());
    return std::unique_ptr<Embedder>(std::move(*e));
  }
  if (backend == "http") {
    Result<std::unique_ptr<HTTP>> e = NewHTTP(cfg);
    if (!e) return Fail(e.error());
    return std::unique_ptr<Embedder>(std::move(*e));
  }
  // A misspelt backend fails here instead of silently turning embedding off.
  return Fail(Errorf("embedding: 未知后端 %q（可选 off/local/http）", backend));
}

}  // namespace tavik::embedding
