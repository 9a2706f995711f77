// The text engine the settings ask for.
//
//   Result<std::unique_ptr<Embedder>> e = embedding::FromConfig(cfg);
//   if (!e) return Fail(e.error());          // configured, but cannot be built
//   if (*e == nullptr) ...                   // switched off: skip the stage
#pragma once

#include <memory>

#include "base/error.h"
#include "embedding/engine.h"

namespace tavik::config {
struct Config;
}

namespace tavik::embedding {

// By EmbedBackend, compared exactly: "" or "off" gives no engine (null) and
// no error; "local" NewLocal's engine, "http" NewHTTP's, their failures
// unchanged; anything else fails with "embedding: 未知后端 %q（可选
// off/local/http）". Both engines are also Closers and SemanticMiners.
[[nodiscard]] Result<std::unique_ptr<Embedder>> FromConfig(const config::Config& cfg);

}  // namespace tavik::embedding
