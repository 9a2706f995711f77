#include "server/tasks/task_clock.h"

#include <exception>
#include <string>

#include "base/environment.h"

namespace tavik::server {

namespace {

// The zone the logger's local times use: TZ when it names a zone of the
// database (a leading ':' allowed), else /etc/localtime.
const date::time_zone* LocalZone() {
  const Environment env = Environment::Process();
  if (auto tz = env.Lookup("TZ"); tz && !tz->empty()) {
    std::string name(*tz);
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

class SystemClock final : public TaskClock {
 public:
  SystemClock() : zone_(LocalZone()) {}

  TimePoint Now() const override { return std::chrono::system_clock::now(); }
  const date::time_zone* Zone() const override { return zone_; }

  Timer Arm(std::chrono::nanoseconds span) override {
    return Timer{.steady_deadline = std::chrono::steady_clock::now() + span};
  }
  bool Fired(const Timer& timer) const override { return std::chrono::steady_clock::now() >= timer.steady_deadline; }
  void Wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, const Timer& timer) override {
    cv.wait_until(lock, timer.steady_deadline);
  }

 private:
  const date::time_zone* const zone_;
};

}  // namespace

std::shared_ptr<TaskClock> SystemTaskClock() { return std::make_shared<SystemClock>(); }

}  // namespace tavik::server
