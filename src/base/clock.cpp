/*
 * Converts between instants and local readings, finds the zone to do it in, and supplies the
 * process's real clock. The Clock members pass their own Zone() to the free functions, so a
 * simulated and a real clock convert by the same rules.
 */
#include "base/clock.h"

#include <algorithm>
#include <exception>
#include <string>

namespace tavik {

Clock::LocalTime ToLocal(const date::time_zone* zone, Clock::WallTime t) {
  if (zone == nullptr) return Clock::LocalTime(t.time_since_epoch());
  return zone->to_local(t);
}

Clock::WallTime ToSys(const date::time_zone* zone, Clock::LocalTime t) {
  if (zone == nullptr) return Clock::WallTime(t.time_since_epoch());
  // Without a choice to_sys throws for a skipped or repeated reading. In Berlin 02:30 on
  // 2024-10-27 occurs twice; this picks 00:30 UTC, not 01:30.
  return zone->to_sys(t, date::choose::earliest);
}

Clock::LocalTime Clock::ToLocal(WallTime t) const { return tavik::ToLocal(Zone(), t); }

Clock::WallTime Clock::ToSys(LocalTime t) const { return tavik::ToSys(Zone(), t); }

const date::time_zone* LocalZone(const Environment& env) {
  if (auto tz = env.Lookup("TZ"); tz && !tz->empty()) {
    std::string name(*tz);
    // locate_zone knows names without the colon only.
    if (name.front() == ':') name.erase(0, 1);
    try {
      return date::locate_zone(name);
    } catch (const std::exception&) {
      // A POSIX rule such as "CST-8" is no zone name; the system's follows.
    }
  }
  try {
    return date::current_zone();
  } catch (const std::exception&) {
  }
  try {
    return date::locate_zone("Etc/UTC");
  } catch (const std::exception&) {
    return nullptr;
  }
}

namespace {

class RealClock final : public Clock {
 public:
  WallTime Now() const override { return std::chrono::system_clock::now(); }
  SteadyTime SteadyNow() const override { return std::chrono::steady_clock::now(); }
  const date::time_zone* Zone() const override {
    // Looked up once: the program sets its environment only while starting.
    std::call_once(zone_once_, [this] { zone_ = LocalZone(Environment::Process()); });
    return zone_;
  }
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, SteadyTime deadline) override {
    // Whether it timed out or was notified is dropped, since callers must test their condition and
    // the time again anyway.
    cv.wait_until(lock, deadline);
  }

 private:
  mutable std::once_flag zone_once_;
  mutable const date::time_zone* zone_ = nullptr;
};

}  // namespace

Clock& SystemClock() {
  // Never destroyed: threads still running at exit may read it.
  static RealClock& clock = *new RealClock();
  return clock;
}

}  // namespace tavik
