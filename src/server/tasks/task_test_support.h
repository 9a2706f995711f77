// Helpers for the task runner's tests: a clock that moves only on cue, an
// executor that blocks or finishes on cue, a log that records, and a runner
// wired to all three with a real "history.db".
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <date/tz.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/simulated_clock.h"
#include "config/settings.h"
#include "history/store.h"
#include "server/tasks/task_runner.h"
#include "tests/support/line_log.h"
#include "tests/support/programs.h"

namespace tavik::server::testing {

using namespace std::chrono_literals;

// Polls `done` until it holds or `limit` passes; true when it held.
inline bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The instant a wall clock in `zone` shows the given local date and time.
inline Clock::WallTime LocalAt(const date::time_zone* zone, int y, unsigned mo, unsigned d, int h, int mi,
                                    int s = 0) {
  const date::local_seconds local =
      date::local_days{date::year{y} / mo / d} + std::chrono::hours(h) + std::chrono::minutes(mi) +
      std::chrono::seconds(s);
  return zone->to_sys(local, date::choose::earliest);
}

// Runs every task it is given: records the start (the task as it started
// and the runner clock's time then), calls `on_start`, then blocks while the
// task's folder is held, and ends with `result` (done when it is unset).
class ScriptedExecutor {
 public:
  struct Start {
    Task task;
    Clock::WallTime at;
  };

  TaskExecutor Func(const Clock& clock) {
    return [this, &clock](const TaskExecution& run) -> Result<void> {
      std::function<void(const TaskExecution&)> hook;
      {
        std::lock_guard lock(mu_);
        starts_.push_back({run.task, clock.Now()});
        hook = on_start;
      }
      cv_.notify_all();
      if (hook) hook(run);
      // Close cancels the context on its own thread; wake the wait below.
      std::stop_callback on_cancel(run.ctx.token(), [this] {
        { std::lock_guard lock(mu_); }
        cv_.notify_all();
      });
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !held_.contains(run.task.Folder) || (cancellable_ && run.ctx.Cancelled()); });
      ++finished_;
      cv_.notify_all();
      if (auto it = fail_.find(run.task.Folder); it != fail_.end()) return Fail(Error(it->second));
      if (cancellable_ && run.ctx.Cancelled()) return Fail(ErrCanceled);
      return {};
    };
  }

  // Runs of tasks of this folder block until Release.
  void Hold(const std::string& folder) {
    std::lock_guard lock(mu_);
    held_.insert(folder);
  }
  void Release(const std::string& folder) {
    {
      std::lock_guard lock(mu_);
      held_.erase(folder);
    }
    cv_.notify_all();
  }
  // Held runs also end, failed, when the runner's context is cancelled.
  void SetCancellable(bool on) {
    std::lock_guard lock(mu_);
    cancellable_ = on;
  }
  void ReleaseAll() {
    {
      std::lock_guard lock(mu_);
      held_.clear();
    }
    cv_.notify_all();
  }
  // Runs of tasks of this folder end failed with `message`.
  void FailFolder(const std::string& folder, std::string message) {
    std::lock_guard lock(mu_);
    fail_[folder] = std::move(message);
  }

  std::vector<Start> Starts() const {
    std::lock_guard lock(mu_);
    return starts_;
  }
  std::vector<std::string> StartedIDs() const {
    std::vector<std::string> ids;
    for (const Start& s : Starts()) ids.push_back(s.task.ID);
    return ids;
  }
  bool WaitStarted(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return starts_.size() >= n; });
  }
  bool WaitFinished(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return finished_ >= n; });
  }

  std::function<void(const TaskExecution&)> on_start;  // set before the first run

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Start> starts_;
  std::set<std::string> held_;
  std::map<std::string, std::string> fail_;  // folder -> error text
  bool cancellable_ = false;
  size_t finished_ = 0;
};

struct RigOptions {
  std::string window{};  // DescribeIdleWindow
  bool limit_index = false;
  const char* zone = "Asia/Shanghai";
  // The clock's start in local time: 2024-05-01 14:00:00 unless given.
  int y = 2024;
  unsigned mo = 5, d = 1;
  int h = 14, mi = 0, s = 0;
  bool history = true;  // a real "history.db" in a temporary directory
  // Fills the history before the runner numbers its first task.
  std::function<void(history::Store& store)> seed{};
};

// A runner on a manual clock, with its own settings, a recording log, a
// scripted executor and a history store. Members are declared so that the
// runner goes first.
class Rig {
 public:
  explicit Rig(const RigOptions& o = {})
      : zone(date::locate_zone(o.zone)),
        clock(std::make_shared<SimulatedClock>(LocalAt(zone, o.y, o.mo, o.d, o.h, o.mi, o.s), zone)) {
    settings.Update([&](config::Config& cfg) {
      cfg.DescribeIdleWindow = o.window;
      cfg.DescribeIdleLimitIndex = o.limit_index;
    });
    if (o.history) {
      auto opened = history::Store::Open(dir.Join("history.db"));
      if (!opened) throw std::runtime_error(opened.error().message());
      hist = std::move(*opened);
      if (o.seed) o.seed(*hist);
    }
    runner = NewTaskRunner(settings, logs.Sink(), nullptr, clock.get());
    runner->SetExecutorForTesting(exec.Func(*clock));
    if (hist) runner->SetHistoryStore(hist.get());
  }
  ~Rig() {
    exec.ReleaseAll();
    runner.reset();
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  void SetWindow(std::string window, bool notify = true) {
    settings.Update([&](config::Config& cfg) { cfg.DescribeIdleWindow = std::move(window); });
    if (notify) runner->NotifyConfigChanged();
  }
  void SetLocal(int y, unsigned mo, unsigned d, int h, int mi, int s = 0) {
    clock->Set(LocalAt(zone, y, mo, d, h, mi, s));
  }

  static Task DescribeTask(std::string folder, std::string video_id, std::string target = "x.mp4",
                           bool force = false, bool manual = false) {
    Task t;
    t.Kind = std::string(kKindDescribe);
    t.Folder = std::move(folder);
    t.VideoID = std::move(video_id);
    t.Target = std::move(target);
    t.Force = force;
    t.Manual = manual;
    t.State = std::string(kStateQueued);
    return t;
  }

  std::string State(const std::string& id) const {
    auto v = runner->ViewForTesting(id);
    return v ? v->state : "(gone)";
  }
  bool WaitState(const std::string& id, std::string_view state) const {
    return Eventually([&] { return State(id) == state; });
  }
  bool Parked(const std::string& id) const {
    auto ids = runner->IdleWaitingForTesting();
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  }
  bool WaitParked(const std::string& id) const {
    return Eventually([&] { return Parked(id); });
  }
  // Submits a describe task and waits until the worker parks it.
  std::string SubmitParked(std::string folder, std::string video_id) {
    const TaskSnapshot s = runner->Submit(DescribeTask(std::move(folder), std::move(video_id)));
    EXPECT_EQ(s.State, kStateQueued);
    EXPECT_TRUE(WaitParked(s.ID)) << s.ID;
    return s.ID;
  }
  std::vector<std::string> HistoryIDs() const {
    std::vector<std::string> ids;
    auto records = hist->List({});
    if (!records) throw std::runtime_error(records.error().message());
    for (const history::Record& r : *records) ids.push_back(r.ID);
    return ids;
  }

  const date::time_zone* const zone;
  const std::shared_ptr<SimulatedClock> clock;
  LiveSettings settings;
  testsupport::LineLog logs;
  ScriptedExecutor exec;
  testsupport::TempDir dir;
  std::unique_ptr<history::Store> hist;
  std::unique_ptr<TaskRunner> runner;
};

// Occupies the worker with a task of folder "/busy" until the rig goes or
// the test releases it. Returns its id.
inline std::string OccupyWorker(Rig& rig, bool cancellable = false) {
  rig.exec.SetCancellable(cancellable);
  rig.exec.Hold("/busy");
  // Counted before submitting: the worker may start the task at once.
  const size_t started = rig.exec.Starts().size();
  const TaskSnapshot busy = rig.runner->SubmitFolder("/busy", false);
  EXPECT_TRUE(rig.exec.WaitStarted(started + 1));
  return busy.ID;
}

}  // namespace tavik::server::testing
