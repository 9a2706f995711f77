// Clock: the one place time comes from where a test must be able to hold it
// still: the wall clock, a steady clock for timers and waits, and the zone in
// which local dates and times are read.
//
//   Clock& clock = SystemClock();                    // the process's own
//   Clock::SteadyTime due = clock.Arm(30s);          // a timer armed now
//   while (!ready && clock.SteadyNow() < due) clock.WaitUntil(cv, lock, due);
//   date::local_days today = date::floor<date::days>(clock.ToLocal(clock.Now()));
//
//   SimulatedClock sim(start, date::locate_zone("Europe/Berlin"));
//   sim.Advance(10s);                                // wakes the waits it ends
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include <date/tz.h>

#include "base/environment.h"

namespace tavik {

class Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using SteadyTime = std::chrono::steady_clock::time_point;
  using LocalTime = date::local_time<std::chrono::system_clock::duration>;

  virtual ~Clock() = default;

  [[nodiscard]] virtual WallTime Now() const = 0;
  [[nodiscard]] virtual SteadyTime SteadyNow() const = 0;
  // The local zone; null when no zone is known, which counts as UTC.
  [[nodiscard]] virtual const date::time_zone* Zone() const = 0;

  // The steady moment `span` from now: a timer armed now.
  [[nodiscard]] virtual SteadyTime Arm(std::chrono::nanoseconds span) {
    return SteadyNow() + std::chrono::duration_cast<SteadyTime::duration>(span);
  }
  // Blocks on `cv` (whose mutex `lock` holds) until a notification or about
  // `deadline`; may return early, so callers test again.
  virtual void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, SteadyTime deadline) = 0;

  // The wall clock's reading in Zone() at `t`.
  [[nodiscard]] LocalTime ToLocal(WallTime t) const;
  // The instant Zone()'s wall clock shows `t`; see ToSys below.
  [[nodiscard]] WallTime ToSys(LocalTime t) const;
};

// The local reading of `t` in `zone`; a null zone is UTC.
[[nodiscard]] Clock::LocalTime ToLocal(const date::time_zone* zone, Clock::WallTime t);
// The instant `zone`'s wall clock shows `t`. A reading that a change of the
// clocks skipped or repeated counts at its earlier instant. A null zone is UTC.
[[nodiscard]] Clock::WallTime ToSys(const date::time_zone* zone, Clock::LocalTime t);

// The zone the process's local times use: the one TZ names (a leading ':'
// allowed) when the zone database has it, else the system's, else UTC; null
// only when not even UTC is found.
[[nodiscard]] const date::time_zone* LocalZone(const Environment& env);

// The process's real clock: the system and steady clocks, and the zone
// LocalZone gives for the process environment when the zone is first asked
// for. Thread-safe.
[[nodiscard]] Clock& SystemClock();

// A clock whose time moves only when told (Advance, Set); both readings
// start where the constructor puts them and move together. Every timer armed
// is recorded, and a wait its deadline reaches is woken. Thread-safe.
class SimulatedClock final : public Clock {
 public:
  explicit SimulatedClock(WallTime start, const date::time_zone* zone = nullptr) : wall_(start), zone_(zone) {}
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
