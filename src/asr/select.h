// The choice of speech engine: the settings decide between a remote
// OpenAI-compatible service, the in-process SenseVoice engine and the
// sherpa-onnx command-line programs, falling back from the in-process engine
// to the programs when it cannot be built.
//
//   Result<std::shared_ptr<Backend>> engine = FromConfig(cfg);   // for the indexer
//   if (Result<void> ok = CheckConfig(cfg); !ok) show(ok.error()); // readiness only
//
// ASRBackend: "local" (also empty) or "openai", compared exactly.
// ASREngine, for "local": "auto" (also empty), "inproc" or "sherpa-cli", in
// any letter case.
//
// Nothing is kept here: every call decides afresh from the settings it is
// given. In-process engines come from the shared registry (local.h), so a
// CheckConfig that built one leaves it there for the next FromConfig.
// Thread-safe.
#pragma once

#include <memory>

#include "asr/backend.h"
#include "asr/local.h"
#include "base/error.h"

namespace tavik::config {
struct Config;
}

namespace tavik::asr {

// The engine to use. With "auto", an in-process engine that cannot be built
// is logged at info level ("asr: 进程内引擎不可用，回退 sherpa-onnx CLI",
// attribute "reason") and the result is that of the command-line engine.
// Failures: "asr: 未知引擎 %q（可选 local/openai）", "asr: 未知 TAVIK_ASR_ENGINE %q
// （可选 auto/inproc/sherpa-cli）", "asr: 进程内引擎不可用: %w" (engine "inproc"),
// and those of the OpenAI and command-line engines.
[[nodiscard]] Result<std::shared_ptr<Backend>> FromConfig(const config::Config& cfg);

// Whether FromConfig would succeed, without its log line.
[[nodiscard]] Result<void> CheckConfig(const config::Config& cfg);

namespace internal {

// The body of both: `quiet` suppresses the fallback's log line, and
// in-process engines come from `registry`.
[[nodiscard]] Result<std::shared_ptr<Backend>> fromConfig(const config::Config& cfg, bool quiet,
                                                          LocalRegistry& registry);

// The in-process engine's configuration. Legacy SenseVoice directory (no
// ASRLocalModel): its model.int8.onnx and tokens.txt, ITN on. Catalogue
// model: it must be an offline SenseVoice model with both files ("模型 %s
// 不是 SenseVoice，进程内引擎不支持") whose directory passes asrmodels::Validate;
// ITN is on unless its extra arguments hold "--sense-voice-use-itn=false".
// Both: the voice-activity model where the command-line engine expects it,
// ONNX Runtime from EmbedOnnxLib, 0 threads (the engine's default).
[[nodiscard]] Result<LocalOptions> localOptionsFromConfig(const config::Config& cfg);

}  // namespace internal
}  // namespace tavik::asr
