/*
 * Keeps armed timers in a map ordered by due time and id, with a second map from id to due time so
 * that Cancel can build the key. Schedule, Cancel and Stop change both maps together under the
 * mutex. Loop waits for the earliest entry, takes it out of both maps and runs it unlocked.
 */
#include "watcher/internal/timer_queue.h"

namespace tavik::watcher::internal {

TimerQueue::TimerQueue(Clock& clock) : clock_(clock), thread_([this] { Loop(); }) {}

TimerQueue::~TimerQueue() { Stop(); }

TimerQueue::Id TimerQueue::Schedule(Time due, Callback fn) {
  std::lock_guard lock(mu_);
  if (stopped_) return 0;
  Id id = next_id_++;
  // Only a new earliest timer shortens the wait in Loop; a later one is found when its turn comes.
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
    wake_.notify_one();
  }
  if (thread_.joinable()) thread_.join();
}

size_t TimerQueue::ArmedForTesting() const {
  std::lock_guard lock(mu_);
  return armed_.size();
}

void TimerQueue::Loop() {
  std::unique_lock lock(mu_);
  while (!stopped_) {
    if (armed_.empty()) {
      wake_.wait(lock, [&] { return stopped_ || !armed_.empty(); });
      continue;
    }
    auto first = armed_.begin();
    const Time due = first->first.first;
    if (clock_.SteadyNow() < due) {
      // Woken early by a sooner timer, a stop, or a simulated clock moved
      // short of `due`: look again.
      clock_.WaitUntil(wake_, lock, due);
      continue;
    }
    Id id = first->first.second;
    Callback fn = std::move(first->second);
    // Out of both maps before the lock is released, so a Cancel during the callback returns false.
    armed_.erase(first);
    due_.erase(id);
    lock.unlock();
    fn(id);
    fn = nullptr;  // what the callback holds goes outside the lock too
    lock.lock();
  }
}

}  // namespace tavik::watcher::internal
