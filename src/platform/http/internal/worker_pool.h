// Threads for requests being served: one per task up to a bound, kept for reuse once
// idle, so that a slow task never holds up another. Tasks beyond the bound
// wait in order. Threads beyond the usual count end once idle for a while,
// so that a burst of slow requests leaves no crowd of threads behind.
// Thread-safe; Stop joins every thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/duration.h"

namespace tavik::http::internal {

class WorkerPool {
 public:
  // Up to `max_threads`; idle ones beyond `kept_threads` end after `linger`.
  WorkerPool(size_t max_threads, size_t kept_threads, Duration linger);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `task` on a pool thread. After Stop the task runs on the caller.
  void Submit(std::move_only_function<void()> task);
  // Runs what is queued, then joins every thread. Idempotent; not from a task.
  void Stop();

  // Waits up to `bound` until no more than `n` threads are left; true if so.
  bool WaitForThreadsForTesting(size_t n, Duration bound);

 private:
  void Loop();
  // With mu_ held: the calling thread leaves threads_ for ended_.
  void RetireLocked();
  // Joins ended threads as they end, so that their stacks go with them.
  void Reap();

  const size_t max_threads_;
  const size_t kept_threads_;
  const Duration linger_;
  std::mutex mu_;  // guards everything below
  std::condition_variable wake_;
  std::condition_variable retired_;  // a thread left threads_
  std::condition_variable reap_;     // ended_ has a thread, or stopping_
  std::deque<std::move_only_function<void()>> queue_;
  size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;
  // Threads that have ended their loop, for reaper_ to join: a thread that
  // has ended keeps its stack mapped until it is joined.
  std::vector<std::jthread> ended_;
  // Started with the first thread to retire, so that a pool that never
  // grows past its kept count has no reaper.
  std::jthread reaper_;
};

}  // namespace tavik::http::internal
