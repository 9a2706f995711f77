// The engine constructors the service uses outside tests.
#include "clip/local.h"
#include "embedding/from_config.h"
#include "multimodal/gemma_engine.h"
#include "server/core/engine_cache.h"

namespace tavik::server {

EngineFactories DefaultEngineFactories() {
  return {.text = embedding::FromConfig, .clip = clip::FromConfig, .multimodal = multimodal::FromConfig};
}

}  // namespace tavik::server
