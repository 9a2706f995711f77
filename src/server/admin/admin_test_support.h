// Helpers shared by the admin objects' tests.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "server/core/live_settings.h"
#include "server/tasks/task_runner.h"

namespace tavik::server::testing {

// `s` as a JSON string, for the temporary paths the tests make, which hold
// nothing to escape.
inline std::string Quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// A well-formed video id (64 lowercase hexadecimal digits) made from `n`.
inline std::string HexVideoID(int n) { return Sprintf("%064x", n); }

// A task runner whose tasks stay where they were put: a task of a folder
// named ".../fail" fails at once with "scripted failure", every other one
// runs until the runner closes. The worker runs one task at a time, so once
// a task has started, those before it have ended and been recorded.
class HeldRunner {
 public:
  explicit HeldRunner(LiveSettings& settings) : runner_(NewTaskRunner(settings, [](std::string_view) {})) {
    runner_->SetExecutorForTesting([this](const TaskExecution& run) -> Result<void> {
      {
        std::lock_guard lock(mu_);
        started_.push_back(run.task.Folder);
      }
      cv_.notify_all();
      if (run.task.Folder.ends_with("/fail")) return Fail(Error("scripted failure"));
      // Registered before the lock is taken: a context cancelled already
      // runs the callback here and now.
      std::stop_callback wake(run.ctx.token(), [this] {
        { std::lock_guard held(mu_); }
        cv_.notify_all();
      });
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return run.ctx.Cancelled(); });
      return {};
    });
  }
  ~HeldRunner() { runner_->Close(); }
  HeldRunner(const HeldRunner&) = delete;
  HeldRunner& operator=(const HeldRunner&) = delete;

  TaskRunner& operator*() { return *runner_; }
  TaskRunner* operator->() { return runner_.get(); }

  // Waits until a task of `folder` has started.
  void WaitStarted(const std::string& folder) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] {
      for (const std::string& f : started_) {
        if (f == folder) return true;
      }
      return false;
    });
  }

 private:
  std::mutex mu_;  // guards started_
  std::condition_variable cv_;
  std::vector<std::string> started_;
  std::unique_ptr<TaskRunner> runner_;  // last: closed before the rest goes
};

}  // namespace tavik::server::testing
