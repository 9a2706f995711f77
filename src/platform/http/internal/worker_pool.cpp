/*
 * Runs queued tasks on threads started on demand. Submit queues a task and either wakes an idle
 * thread or starts one; Loop takes tasks in order, and a thread idle too long moves its own handle
 * to ended_, where the reaper joins it. One mutex guards this state and is released while tasks
 * run.
 */
#include "platform/http/internal/worker_pool.h"

#include <algorithm>

namespace tavik::http::internal {

WorkerPool::WorkerPool(size_t max_threads, size_t kept_threads, Duration linger)
    : max_threads_(std::max<size_t>(max_threads, 1)), kept_threads_(kept_threads), linger_(linger) {}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::Submit(std::move_only_function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (!stopping_) {
      queue_.push_back(std::move(task));
      // idle_ still counts threads notified but not yet awake, so it is weighed against the whole
      // queue: with 3 idle, a fourth queued task starts a thread.
      if (queue_.size() > idle_ && threads_.size() < max_threads_) {
        threads_.emplace_back([this] { Loop(); });
      } else {
        wake_.notify_one();
      }
      return;
    }
  }
  task();
}

void WorkerPool::Loop() {
  std::unique_lock lock(mu_);
  auto ready = [this] { return stopping_ || !queue_.empty(); };
  while (true) {
    ++idle_;
    bool woken = true;
    if (threads_.size() > kept_threads_) {
      woken = wake_.wait_for(lock, linger_, ready);
    } else {
      wake_.wait(lock, ready);
    }
    --idle_;
    if (!woken) {
      // Idle for the whole linger: one too many, unless others left first.
      if (threads_.size() > kept_threads_) return RetireLocked();
      continue;
    }
    if (queue_.empty()) return;  // stopping, nothing left
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // release what the task holds before sleeping
    lock.lock();
  }
}

void WorkerPool::RetireLocked() {
  auto me = std::find_if(threads_.begin(), threads_.end(),
                         [](const std::jthread& t) { return t.get_id() == std::this_thread::get_id(); });
  // A thread cannot join itself, so the handle is moved out before the erase. It is sure to be
  // found: Stop empties threads_ only after setting stopping_, and then the wait does not time
  // out.
  ended_.push_back(std::move(*me));
  threads_.erase(me);
  if (!reaper_.joinable()) reaper_ = std::jthread([this] { Reap(); });
  reap_.notify_one();
  retired_.notify_all();
}

void WorkerPool::Reap() {
  std::unique_lock lock(mu_);
  while (true) {
    reap_.wait(lock, [this] { return stopping_ || !ended_.empty(); });
    std::vector<std::jthread> ended;
    ended.swap(ended_);
    lock.unlock();
    ended.clear();  // joins: each has left Loop, so this waits only for its exit
    lock.lock();
    if (stopping_ && ended_.empty()) return;
  }
}

void WorkerPool::Stop() {
  std::vector<std::jthread> threads;
  std::vector<std::jthread> ended;
  std::jthread reaper;
  {
    // Handles are taken under the lock but joined without it, since Loop and Reap need mu_ to
    // finish.
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
    ended.swap(ended_);
    reaper = std::move(reaper_);
  }
  wake_.notify_all();
  reap_.notify_all();
  threads.clear();  // joins
  ended.clear();
  if (reaper.joinable()) reaper.join();
}

bool WorkerPool::WaitForThreadsForTesting(size_t n, Duration bound) {
  std::unique_lock lock(mu_);
  return retired_.wait_for(lock, bound, [&] { return threads_.size() <= n; });
}

}  // namespace tavik::http::internal
