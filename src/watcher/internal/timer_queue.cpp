#include "watcher/internal/timer_queue.h"

namespace tavik::watcher::internal {

TimerQueue::TimerQueue() : thread_([this](std::stop_token stop) { Loop(stop); }) {}

TimerQueue::~TimerQueue() { Stop(); }

TimerQueue::Id TimerQueue::Schedule(Clock::time_point due, Callback fn) {
  std::lock_guard lock(mu_);
  if (stopped_) return 0;
  Id id = next_id_++;
  bool first = armed_.empty() || due < armed_.begin()->first.first;
  armed_.emplace(std::make_pair(due, id), std::move(fn));
  due_.emplace(id, due);
  if (first) wake_.notify_one();
  return id;
}

bool TimerQueue::Cancel(Id id) {
  std::lock_guard lock(mu_);
  auto it = due_.find(id);
  if (it == due_.end()) return false;
  armed_.erase({it->second, id});
  due_.erase(it);
  return true;
}

void TimerQueue::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    armed_.clear();
    due_.clear();
  }
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

size_t TimerQueue::ArmedForTesting() const {
  std::lock_guard lock(mu_);
  return armed_.size();
}

void TimerQueue::Loop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (armed_.empty()) {
      wake_.wait(lock, stop, [&] { return !armed_.empty(); });
      continue;
    }
    auto first = armed_.begin();
    Clock::time_point due = first->first.first;
    if (Clock::now() < due) {
      // Woken early by a sooner timer, a cancel or a stop: look again.
      wake_.wait_until(lock, stop, due, [&] { return armed_.empty() || armed_.begin()->first.first < due; });
      continue;
    }
    Id id = first->first.second;
    Callback fn = std::move(first->second);
    armed_.erase(first);
    due_.erase(id);
    lock.unlock();
    fn(id);
    fn = nullptr;  // what the callback holds goes outside the lock too
    lock.lock();
  }
}

}  // namespace tavik::watcher::internal
