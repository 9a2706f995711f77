// SimulatedClock: a Clock for tests whose time moves only when the test
// says so.
//
//   SimulatedClock clock(start, date::locate_zone("Europe/Berlin"));
//   TaskRunner runner(settings, log, nullptr, &clock);
//   clock.Advance(10s);                        // wakes the waits it ends
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "base/clock.h"

namespace tavik {

// A clock whose time moves only when told (Advance, Set); both readings
// start where the constructor puts them and move together. Every timer armed
// is recorded, and a wait its deadline reaches is woken. Thread-safe.
class SimulatedClock final : public Clock {
 public:
  explicit SimulatedClock(WallTime start = {}, const date::time_zone* zone = nullptr) : wall_(start), zone_(zone) {}
  SimulatedClock(const SimulatedClock&) = delete;
  SimulatedClock& operator=(const SimulatedClock&) = delete;

  WallTime Now() const override;
  SteadyTime SteadyNow() const override;
  const date::time_zone* Zone() const override { return zone_; }
  SteadyTime Arm(std::chrono::nanoseconds span) override;
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, SteadyTime deadline) override;

  // Moves both readings forward by `d`.
  void Advance(std::chrono::nanoseconds d);
  // Puts the wall clock at `t`. The steady clock moves forward by as much
  // when that is later, and stands when it is earlier: it never runs back.
  void Set(WallTime t);

  // The spans of the timers armed so far, oldest first.
  [[nodiscard]] std::vector<std::chrono::nanoseconds> Armed() const;
  // Waits (in real time, up to `limit`) until `n` timers in all have been
  // armed; false when they were not.
  [[nodiscard]] bool AwaitArmed(size_t n, std::chrono::nanoseconds limit) const;
  // Waits (in real time, up to `limit`) until some wait is blocked for the
  // steady deadline `deadline`; false when none was.
  [[nodiscard]] bool AwaitWaiter(SteadyTime deadline, std::chrono::nanoseconds limit) const;
  // The most waits blocked at one time so far.
  [[nodiscard]] size_t MaxWaiters() const;

 private:
  struct Waiter {
    std::condition_variable* cv;
    std::mutex* mu;
    SteadyTime deadline;
  };
  void MoveLocked(std::chrono::nanoseconds d);
  void WakeAll(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mu_;  // guards what follows
  mutable std::condition_variable changed_;  // a timer armed or a wait begun
  WallTime wall_;
  SteadyTime steady_{};
  std::vector<std::chrono::nanoseconds> armed_;
  std::vector<Waiter*> waiters_;
  size_t max_waiters_ = 0;
  const date::time_zone* const zone_;
};

}  // namespace tavik
