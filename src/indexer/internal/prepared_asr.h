// The local speech engine prepared on first use: the speech runtime and
// model are made ready (downloaded when missing) only when the first file
// is transcribed, not when an Indexer is built for a folder that may need
// no transcription at all.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "asr/backend.h"
#include "base/context.h"
#include "base/error.h"
#include "config/settings.h"
#include "indexer/indexer.h"
#include "indexer/internal/engines.h"

namespace tavik::indexer::internal {

// Not prepared → (first successful TranscribeContext) → backend cached, for
// the rest of its life. A failed preparation or build caches nothing, so
// the next call tries again. Thread-safe: preparation and the read of the
// cached backend are serialised; transcriptions themselves overlap.
class preparedASR final : public asr::Backend {
 public:
  preparedASR(const config::Config& cfg, PrepareASRFn prepare, Builder<asr::Backend> build)
      : cfg_(cfg), prepare_(std::move(prepare)), build_(std::move(build)) {}

  [[nodiscard]] Result<std::vector<asr::Segment>> Transcribe(const std::string& wav_path) const override {
    return TranscribeContext(wav_path, Context::Background());
  }
  [[nodiscard]] Result<std::vector<asr::Segment>> TranscribeContext(const std::string& wav_path,
                                                                    const Context& ctx) const override;

  bool PreparedForTesting() const {
    std::lock_guard lock(mu_);
    return backend_ != nullptr;
  }

 private:
  const config::Config cfg_;  // a private copy, taken when the Indexer was built
  const PrepareASRFn prepare_;
  const Builder<asr::Backend> build_;
  mutable std::mutex mu_;  // guards backend_, held through preparation
  mutable std::shared_ptr<asr::Backend> backend_;
};

}  // namespace tavik::indexer::internal
