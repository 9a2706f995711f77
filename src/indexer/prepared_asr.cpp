/*
 * Builds the speech-to-text backend on first use and shares it between transcriptions; a failed
 * prepare or build stores nothing, so the next call tries again.
 */
#include "indexer/internal/prepared_asr.h"

namespace tavik::indexer::internal {

Result<std::vector<asr::Segment>> preparedASR::TranscribeContext(const std::string& wav_path,
                                                                 const Context& ctx) const {
  std::shared_ptr<asr::Backend> backend;
  {
    std::lock_guard lock(mu_);
    if (!backend_) {
      if (prepare_) {
        if (auto r = prepare_(cfg_, ctx); !r) return Fail(r.error());
      }
      auto built = build_(cfg_);
      if (!built) return Fail(built.error());
      if (*built == nullptr) return Fail("asr: 未配置语音转写引擎");
      backend_ = std::move(*built);
    }
    // The copied pointer keeps the backend alive once the lock is released, so transcriptions
    // don't wait for each other here.
    backend = backend_;
  }
  return asr::TranscribeContext(*backend, wav_path, ctx);
}

}  // namespace tavik::indexer::internal
