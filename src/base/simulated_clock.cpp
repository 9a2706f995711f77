/*
 * Keeps a wall and a steady reading under mu_ and wakes sleepers when they are moved. WaitUntil
 * lists its caller in waiters_ and blocks on the caller's own condition variable; Advance and Set
 * change the readings and then notify the listed waits through WakeAll. A sleeper holds its own
 * mutex before it takes mu_, so WakeAll must let go of mu_ before it takes a sleeper's mutex, or
 * the two could deadlock.
 */
#include "base/simulated_clock.h"

#include <algorithm>

namespace tavik {

Clock::WallTime SimulatedClock::Now() const {
  std::lock_guard lock(mu_);
  return wall_;
}

Clock::SteadyTime SimulatedClock::SteadyNow() const {
  std::lock_guard lock(mu_);
  return steady_;
}

Clock::SteadyTime SimulatedClock::Arm(std::chrono::nanoseconds span) {
  std::lock_guard lock(mu_);
  armed_.push_back(span);
  changed_.notify_all();
  return steady_ + std::chrono::duration_cast<SteadyTime::duration>(span);
}

void SimulatedClock::WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                               SteadyTime deadline) {
  Waiter w{&cv, lock.mutex(), deadline};
  {
    std::lock_guard g(mu_);
    if (steady_ >= deadline) return;
    waiters_.push_back(&w);
    max_waiters_ = std::max(max_waiters_, waiters_.size());
    changed_.notify_all();
  }
  // Blocks once, without a loop: WakeAll also notifies waits whose deadline is still ahead, so the
  // caller has to test the time again.
  cv.wait(lock);
  std::lock_guard g(mu_);
  std::erase(waiters_, &w);
}

void SimulatedClock::MoveLocked(std::chrono::nanoseconds d) {
  wall_ += std::chrono::duration_cast<WallTime::duration>(d);
  steady_ += std::chrono::duration_cast<SteadyTime::duration>(d);
}

void SimulatedClock::WakeAll(std::unique_lock<std::mutex>& lock) {
  // Copied by value, since the listed Waiter objects live on the sleepers' stacks and the list may
  // change once mu_ is released.
  std::vector<Waiter> woken;
  for (const Waiter* w : waiters_) woken.push_back(*w);
  lock.unlock();
  // Taking the waiter's own mutex first: it is then inside its wait, so the
  // notification cannot fall between its test and its wait.
  for (Waiter& w : woken) {
    std::lock_guard g(*w.mu);
    w.cv->notify_all();
  }
}

void SimulatedClock::Advance(std::chrono::nanoseconds d) {
  std::unique_lock lock(mu_);
  MoveLocked(d);
  WakeAll(lock);
}

void SimulatedClock::Set(WallTime t) {
  std::unique_lock lock(mu_);
  const auto forward = std::max(t - wall_, WallTime::duration::zero());
  MoveLocked(forward);
  // Needed for a step back: from 13:00 to 12:30 forward is zero, and this line alone moves the
  // wall clock.
  wall_ = t;
  WakeAll(lock);
}

std::vector<std::chrono::nanoseconds> SimulatedClock::Armed() const {
  std::lock_guard lock(mu_);
  return armed_;
}

bool SimulatedClock::AwaitArmed(size_t n, std::chrono::nanoseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return armed_.size() >= n; });
}

bool SimulatedClock::AwaitWaiter(SteadyTime deadline, std::chrono::nanoseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] {
    return std::any_of(waiters_.begin(), waiters_.end(), [&](const Waiter* w) { return w->deadline == deadline; });
  });
}

size_t SimulatedClock::MaxWaiters() const {
  std::lock_guard lock(mu_);
  return max_waiters_;
}

}  // namespace tavik
