// CallGuard: the one rule between an engine's calls and its Close. Each call
// holds a pass while it runs; Close refuses new passes, waits for the passes
// out, and only then releases what the calls use. The engine cache closes a
// replaced engine 60 s after the swap, when searches and indexing tasks may
// still be running on it; with the guard they finish first, and a call that
// arrives later fails instead of touching freed sessions.
//
//   Result<Vector> Engine::EmbedQuery(std::string_view q, const Context& ctx) const {
//     Result<CallGuard::Pass> pass = guard_.Enter();
//     if (!pass) return Fail(Errorf("embedding: %w", pass.error()));
//     ...                                   // session_ stays valid until return
//   }
//   Result<void> Engine::Close() { guard_.Close([&] { session_.reset(); }); return {}; }
//
// Enter never blocks: a call entered while another one holds a pass (an
// engine method calling another) fails once closing has begun, it does not
// wait. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>

#include "base/error.h"

namespace tavik::embedding {

// Every call on an engine once its Close has begun.
inline const Error ErrEngineClosed = Error::Sentinel("引擎已关闭");

class CallGuard {
 public:
  // One running call. Move-only; the call ends when the pass goes.
  class Pass {
   public:
    Pass(Pass&& other) noexcept : guard_(std::exchange(other.guard_, nullptr)) {}
    Pass& operator=(Pass&&) = delete;
    Pass(const Pass&) = delete;
    ~Pass() {
      if (guard_ != nullptr) guard_->Leave();
    }

   private:
    friend class CallGuard;
    explicit Pass(const CallGuard* guard) : guard_(guard) {}
    const CallGuard* guard_;
  };

  CallGuard() = default;
  CallGuard(const CallGuard&) = delete;
  CallGuard& operator=(const CallGuard&) = delete;

  // A pass for one call, or ErrEngineClosed once Close has begun.
  [[nodiscard]] Result<Pass> Enter() const;

  // Refuses every later Enter, waits until every pass is gone, then runs
  // `release` (once over all Close calls). Every Close returns only after
  // that release has run; later and concurrent calls run theirs not at all.
  // REQUIRES: the calling thread holds no pass of this guard.
  void Close(const std::function<void()>& release = {});

  // True once Close has begun.
  bool closing() const { return (state_.load() & kClosing) != 0; }

 private:
  static constexpr uint64_t kClosing = uint64_t{1} << 63;

  void Leave() const;

  // The number of passes out, with kClosing set once Close has begun.
  mutable std::atomic<uint64_t> state_{0};
  std::mutex close_mu_;  // serialises Close; guards released_
  bool released_ = false;
};

}  // namespace tavik::embedding
