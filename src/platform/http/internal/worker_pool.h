// Threads for requests being served: one per task up to a bound, kept for reuse once
// idle, so that a slow task never holds up another. Tasks beyond the bound
// wait in order. Thread-safe; Stop joins every thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tavik::http::internal {

class WorkerPool {
 public:
  explicit WorkerPool(size_t max_threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `task` on a pool thread. After Stop the task runs on the caller.
  void Submit(std::move_only_function<void()> task);
  // Runs what is queued, then joins every thread. Idempotent; not from a task.
  void Stop();

 private:
  void Loop();

  const size_t max_threads_;
  std::mutex mu_;  // guards everything below
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> queue_;
  size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;
};

}  // namespace tavik::http::internal
