// Clock: the one place time comes from where a test must be able to hold it
// still: the wall clock, a steady clock for timers and waits, and the zone in
// which local dates and times are read.
//
//   Clock& clock = SystemClock();                    // the process's own
//   Clock::SteadyTime due = clock.Arm(30s);          // a timer armed now
//   while (!ready && clock.SteadyNow() < due) clock.WaitUntil(cv, lock, due);
//   date::local_days today = date::floor<date::days>(clock.ToLocal(clock.Now()));
//
// Tests hand in a SimulatedClock (base/simulated_clock.h) instead.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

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

}  // namespace tavik
