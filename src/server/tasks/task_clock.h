// TaskClock: time as the task runner sees it: the wall clock and the zone
// in which the idle window is judged and task times are written, and the
// worker's one-shot timer. The system's by default; tests install a clock
// whose time moves only when they say.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <date/tz.h>

namespace tavik::server {

class TaskClock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  // A timer armed at some moment for some span; which deadline counts is
  // the clock's business.
  struct Timer {
    std::chrono::steady_clock::time_point steady_deadline{};
    TimePoint wall_deadline{};
  };

  virtual ~TaskClock() = default;

  [[nodiscard]] virtual TimePoint Now() const = 0;
  // The local zone; null when no zone is known, which counts as UTC.
  [[nodiscard]] virtual const date::time_zone* Zone() const = 0;

  [[nodiscard]] virtual Timer Arm(std::chrono::nanoseconds span) = 0;
  [[nodiscard]] virtual bool Fired(const Timer& timer) const = 0;
  // Blocks on `cv` (whose mutex `lock` holds) until a notification or about
  // the moment `timer` fires; may return early, so callers test again.
  virtual void Wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, const Timer& timer) = 0;
};

// The system clock, a steady timer, and the zone TZ names (when it names
// one), else the system's, else UTC.
[[nodiscard]] std::shared_ptr<TaskClock> SystemTaskClock();

}  // namespace tavik::server
