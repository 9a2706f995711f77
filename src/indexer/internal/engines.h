// How New builds the engines the caller does not lend: one function per
// engine, so that tests can hand in engines that count their closing and
// fail on cue, and the engine components join as they arrive.
#pragma once

#include <functional>
#include <memory>

#include "asr/backend.h"
#include "base/error.h"
#include "embedding/engine.h"
#include "indexer/indexer.h"

namespace tavik::config {
struct Config;
}

namespace tavik::indexer::internal {

template <typename T>
using Builder = std::function<Result<std::shared_ptr<T>>(const config::Config&)>;

// A builder gives a null engine and no error for an engine the settings
// switch off, and an error for one they ask for but that cannot be built.
struct EngineBuilders {
  Builder<asr::Backend> asr;                       // asr::FromConfig
  Builder<embedding::MultimodalEmbedder> multimodal;  // called only for "gemma"
  Builder<embedding::Embedder> text;               // embedding::FromConfig
  Builder<embedding::VisualEmbedder> clip;
  PrepareASRFn prepare_asr;                        // what the lazy speech engine runs first
};

[[nodiscard]] EngineBuilders DefaultBuilders();

}  // namespace tavik::indexer::internal
