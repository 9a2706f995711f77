// EngineCache: the text, CLIP and unified multimodal engines that searches
// and indexing tasks share, each built once from the settings and kept
// until the settings that shape it change.
//
//   EngineCache engines;                       // the engines of the settings' components
//   engines.Prime(cfg);                        // text and CLIP built now, multimodal on first use
//   auto text = engines.Embedder(snapshot);    // the cached engine, or null when switched off
//   if (!text) ...                             // the build's error, kept until a setting changes
//
// Each slot remembers the outcome of one build (an engine, an error, or
// neither when the engine is switched off) and the signature of the settings
// it was built from: the engine's settings joined with NUL characters. A
// request whose signature differs, or that finds a slot holding neither
// engine nor error, rebuilds the slot; a failed build is returned unchanged
// to every request with the same settings. Signatures hold the embedding
// service's API key: they never leave the cache.
//
// With MultimodalBackend exactly "gemma", Embedder and Clipper hand out the
// multimodal engine instead (the same object, shared), and the text and
// CLIP slots keep what they hold for when the backend changes back.
//
// A replaced engine is retired: it stays usable by everyone who fetched it,
// and is closed on the cache's closer thread once it has been out of the
// cache for kRetireDelay and its last user has let it go, whichever comes
// later. An indexing task that fetched an engine runs for hours, and an
// engine fails every call after Close, so closing at a fixed 60 s would
// strip the task's later videos of their vectors. Engines without Close
// (the remote text engine) are only dropped. Engines still cached when the
// cache is destroyed are destroyed with their last user, not closed.
//
// Thread-safe. One lock guards the three slots and is held across a build,
// model loading included, so a slow build makes every caller wait. Engines
// are used outside the lock, from any thread at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/error.h"
#include "config/settings.h"
#include "embedding/engine.h"

namespace tavik::server {

inline constexpr std::chrono::seconds kRetireDelay{60};

// The constructors of the three engines: no engine and no error when the
// settings switch the engine off.
struct EngineFactories {
  std::function<Result<std::unique_ptr<embedding::Embedder>>(const config::Config&)> text;
  std::function<Result<std::unique_ptr<embedding::VisualEmbedder>>(const config::Config&)> clip;
  std::function<Result<std::unique_ptr<embedding::MultimodalEmbedder>>(const config::Config&)> multimodal;
};

// FromConfig of the text-embedding, CLIP and multimodal components.
[[nodiscard]] EngineFactories DefaultEngineFactories();

namespace internal {
class EngineCloser;
}

class EngineCache {  // engineCache
 public:
  EngineCache();
  // Counting fakes and a clock the test moves (it outlives the cache); the
  // closer thread waits by the real clock for what `clock` says is left.
  [[nodiscard]] static std::unique_ptr<EngineCache> ForTesting(EngineFactories factories, Clock& clock);
  EngineCache(const EngineCache&) = delete;
  EngineCache& operator=(const EngineCache&) = delete;
  // Joins the closer thread; retired engines already let go are closed at
  // once, the others when their last user lets go.
  ~EngineCache();

  // Fills the text and CLIP slots from `cfg` as Embedder and Clipper would
  // with a multimodal backend other than "gemma".
  void Prime(const config::Config& cfg);

  [[nodiscard]] Result<std::shared_ptr<embedding::MultimodalEmbedder>> Multimodal(const config::Config& cfg);
  [[nodiscard]] Result<std::shared_ptr<embedding::Embedder>> Embedder(const config::Config& cfg);
  [[nodiscard]] Result<std::shared_ptr<embedding::VisualEmbedder>> Clipper(const config::Config& cfg);

  // Closes, on the calling thread, the retired engines that are due and let
  // go, and waits for the closes the closer thread has begun.
  void SweepForTesting();

 private:
  template <typename E>
  struct Slot {
    std::shared_ptr<E> engine;
    std::optional<Error> err;
    std::string sig;
  };

  EngineCache(EngineFactories factories, Clock& clock);

  // The slot's outcome, rebuilt first when `sig` differs or the slot holds
  // neither engine nor error. REQUIRES: mu_ held.
  template <typename E, typename Build>
  Result<std::shared_ptr<E>> Lookup(Slot<E>& s, std::string sig, const Build& build);
  // Hands the closer an engine that leaves its slot. REQUIRES: mu_ held.
  template <typename E>
  void RetireBackend(std::shared_ptr<E> engine);  // retireBackend
  // The engine in the closer's custody: its last release tells the closer.
  template <typename E>
  std::shared_ptr<E> Adopt(std::unique_ptr<E> engine);

  const EngineFactories factories_;
  const std::shared_ptr<internal::EngineCloser> closer_;  // shared with the engines' deleters

  std::mutex mu_;  // guards the slots; held across builds
  Slot<embedding::Embedder> text_;
  Slot<embedding::VisualEmbedder> clip_;
  Slot<embedding::MultimodalEmbedder> mm_;

  std::jthread closing_;  // last: joined before the rest goes
};

}  // namespace tavik::server
