#include "embedding/call_guard.h"

namespace tavik::embedding {

Result<CallGuard::Pass> CallGuard::Enter() const {
  // Counted first, checked after: Close sets its bit before it reads the
  // count, so either this pass is seen by Close or this call sees the bit.
  const uint64_t before = state_.fetch_add(1);
  if ((before & kClosing) != 0) {
    Leave();
    return Fail(ErrEngineClosed);
  }
  return Pass(this);
}

void CallGuard::Leave() const {
  const uint64_t after = state_.fetch_sub(1) - 1;
  if (after == kClosing) state_.notify_all();
}

void CallGuard::Close(const std::function<void()>& release) {
  std::lock_guard lock(close_mu_);
  if (released_) return;
  uint64_t now = state_.fetch_or(kClosing) | kClosing;
  while (now != kClosing) {
    state_.wait(now);
    now = state_.load();
  }
  if (release) release();
  released_ = true;
}

}  // namespace tavik::embedding
