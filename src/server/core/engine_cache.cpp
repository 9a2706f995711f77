#include "server/core/engine_cache.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stop_token>
#include <utility>
#include <vector>

namespace tavik::server {
namespace {

std::string JoinNUL(std::initializer_list<std::string_view> items) {
  std::string out;
  bool first = true;
  for (std::string_view item : items) {
    if (!first) out += '\0';
    out += item;
    first = false;
  }
  return out;
}

std::string EmbedSignature(const config::Config& cfg) {  // embedSignature
  return JoinNUL({cfg.EmbedBackend, cfg.EmbedModel, cfg.EmbedBaseURL, cfg.EmbedAPIKey, cfg.EmbedOnnxLib,
                  cfg.EmbedCacheDir});
}

std::string ClipSignature(const config::Config& cfg) {  // clipSignature
  return JoinNUL({cfg.ClipBackend, cfg.ClipModel, cfg.ClipCacheDir});
}

std::string MMSignature(const config::Config& cfg) {  // mmSignature
  return JoinNUL({cfg.MultimodalBackend, cfg.MultimodalModel, cfg.MultimodalModelDir,
                  std::to_string(cfg.MultimodalDim)});
}

// Exactly: any other spelling leaves the text and CLIP slots in charge.
bool MultimodalServesAll(const config::Config& cfg) { return cfg.MultimodalBackend == "gemma"; }

}  // namespace

namespace internal {

// The custody of retired engines. An engine enters it when it leaves its
// slot (Retire) and is closed and destroyed once it is due (kRetireDelay
// after that) and its last user has let go (Released), on the closer thread.
// Engines that were never retired are destroyed by Released directly.
//
// Shared by the cache and the deleters of every engine it built, so a user
// that lets go after the cache is gone still finds it; once Stop has run,
// a released engine is closed on the releasing thread.
class EngineCloser {
 public:
  explicit EngineCloser(Clock& clock) : clock_(clock) {}

  void Retire(const void* key, embedding::Closer* closer) {
    std::lock_guard lock(mu_);
    retired_[key] = {clock_.SteadyNow() + kRetireDelay, closer, {}};
    ChangedLocked();
  }

  void Released(const void* key, std::function<void()> destroy) {
    std::unique_lock lock(mu_);
    auto it = retired_.find(key);
    if (it == retired_.end()) {
      lock.unlock();
      destroy();
      return;
    }
    it->second.destroy = std::move(destroy);
    if (stopped_) {
      RetiredEngine e = std::move(it->second);
      retired_.erase(it);
      lock.unlock();
      Finish(e);
      return;
    }
    ChangedLocked();
  }

  void Run(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      if (CloseDue(lock)) continue;
      const uint64_t seen = generation_;
      auto changed = [&] { return generation_ != seen; };
      if (auto next = NextDueLocked()) {
        // Looked at again at least every kPoll while an engine waits, so a
        // clock that jumps (a test's) is noticed without a wake-up.
        const std::chrono::steady_clock::duration left = *next - clock_.SteadyNow();
        cv_.wait_for(lock, stop, std::min(left, kPoll), changed);
      } else {
        cv_.wait(lock, stop, changed);
      }
    }
  }

  void Sweep() {
    std::unique_lock lock(mu_);
    CloseDue(lock);
    cv_.wait(lock, [&] { return closing_ == 0; });
  }

  // After the closer thread has ended: what is let go is closed now, the
  // rest when it is.
  void Stop() {
    std::unique_lock lock(mu_);
    stopped_ = true;
    std::vector<RetiredEngine> now;
    for (auto it = retired_.begin(); it != retired_.end();) {
      if (it->second.destroy) {
        now.push_back(std::move(it->second));
        it = retired_.erase(it);
      } else {
        ++it;
      }
    }
    lock.unlock();
    for (RetiredEngine& e : now) Finish(e);
  }

 private:
  struct RetiredEngine {
    std::chrono::steady_clock::time_point due;
    embedding::Closer* closer = nullptr;
    std::function<void()> destroy;  // set once the last user let go
  };

  static void Finish(RetiredEngine& e) {
    (void)e.closer->Close();  // the engine's own business now
    e.destroy();
  }

  void ChangedLocked() {
    ++generation_;
    cv_.notify_all();
  }

  // Closes, outside the lock, the engines that are due and let go; false
  // when there were none. REQUIRES: `lock` holds mu_.
  bool CloseDue(std::unique_lock<std::mutex>& lock) {
    const auto now = clock_.SteadyNow();
    std::vector<RetiredEngine> due;
    for (auto it = retired_.begin(); it != retired_.end();) {
      if (it->second.destroy && it->second.due <= now) {
        due.push_back(std::move(it->second));
        it = retired_.erase(it);
      } else {
        ++it;
      }
    }
    if (due.empty()) return false;
    closing_ += static_cast<int>(due.size());
    lock.unlock();
    for (RetiredEngine& e : due) Finish(e);
    lock.lock();
    closing_ -= static_cast<int>(due.size());
    ChangedLocked();
    return true;
  }

  std::optional<std::chrono::steady_clock::time_point> NextDueLocked() const {
    std::optional<std::chrono::steady_clock::time_point> next;
    for (const auto& [key, e] : retired_) {
      if (e.destroy && (!next || e.due < *next)) next = e.due;
    }
    return next;
  }

  static constexpr std::chrono::steady_clock::duration kPoll = std::chrono::seconds(1);

  Clock& clock_;

  std::mutex mu_;  // guards what follows; never held while an engine closes
  std::condition_variable_any cv_;
  std::map<const void*, RetiredEngine> retired_;  // by the engine's address
  uint64_t generation_ = 0;  // raised by every change the closer thread waits for
  int closing_ = 0;          // engines taken out and being closed
  bool stopped_ = false;
};

}  // namespace internal

EngineCache::EngineCache() : EngineCache(DefaultEngineFactories(), SystemClock()) {}

EngineCache::EngineCache(EngineFactories factories, Clock& clock)
    : factories_(std::move(factories)),
      closer_(std::make_shared<internal::EngineCloser>(clock)),
      closing_([closer = closer_.get()](std::stop_token stop) { closer->Run(std::move(stop)); }) {}

std::unique_ptr<EngineCache> EngineCache::ForTesting(EngineFactories factories, Clock& clock) {
  return std::unique_ptr<EngineCache>(new EngineCache(std::move(factories), clock));
}

EngineCache::~EngineCache() {
  closing_.request_stop();
  closing_.join();
  // Still cached: destroyed with their last user, not closed.
  text_ = {};
  clip_ = {};
  mm_ = {};
  closer_->Stop();
}

void EngineCache::SweepForTesting() { closer_->Sweep(); }

template <typename E>
std::shared_ptr<E> EngineCache::Adopt(std::unique_ptr<E> engine) {
  return std::shared_ptr<E>(engine.release(), [closer = closer_](E* e) {
    closer->Released(static_cast<const void*>(e), [e] { delete e; });
  });
}

template <typename E>
void EngineCache::RetireBackend(std::shared_ptr<E> engine) {
  if (!engine) return;
  // Registered before the slot lets go, so its release finds it retired.
  if (auto* closer = dynamic_cast<embedding::Closer*>(engine.get())) {
    closer_->Retire(static_cast<const void*>(engine.get()), closer);
  }
}

template <typename E, typename Build>
Result<std::shared_ptr<E>> EngineCache::Lookup(Slot<E>& s, std::string sig, const Build& build) {
  if (sig != s.sig || (!s.engine && !s.err)) {
    RetireBackend(std::move(s.engine));
    s.engine = nullptr;
    s.err.reset();
    auto built = build();
    if (!built) {
      s.err = built.error();
    } else if (*built) {
      s.engine = Adopt(std::move(*built));
    }
    s.sig = std::move(sig);
  }
  if (s.err) return Fail(*s.err);
  return s.engine;
}

void EngineCache::Prime(const config::Config& cfg) {
  std::lock_guard lock(mu_);
  (void)Lookup(text_, EmbedSignature(cfg), [&] { return factories_.text(cfg); });
  (void)Lookup(clip_, ClipSignature(cfg), [&] { return factories_.clip(cfg); });
}

Result<std::shared_ptr<embedding::MultimodalEmbedder>> EngineCache::Multimodal(const config::Config& cfg) {
  std::lock_guard lock(mu_);
  return Lookup(mm_, MMSignature(cfg), [&] { return factories_.multimodal(cfg); });
}

Result<std::shared_ptr<embedding::Embedder>> EngineCache::Embedder(const config::Config& cfg) {
  if (MultimodalServesAll(cfg)) {
    auto mm = Multimodal(cfg);
    if (!mm) return Fail(mm.error());
    return std::shared_ptr<embedding::Embedder>(std::move(*mm));  // one owner, both views
  }
  std::lock_guard lock(mu_);
  return Lookup(text_, EmbedSignature(cfg), [&] { return factories_.text(cfg); });
}

Result<std::shared_ptr<embedding::VisualEmbedder>> EngineCache::Clipper(const config::Config& cfg) {
  if (MultimodalServesAll(cfg)) {
    auto mm = Multimodal(cfg);
    if (!mm) return Fail(mm.error());
    return std::shared_ptr<embedding::VisualEmbedder>(std::move(*mm));
  }
  std::lock_guard lock(mu_);
  return Lookup(clip_, ClipSignature(cfg), [&] { return factories_.clip(cfg); });
}

}  // namespace tavik::server
