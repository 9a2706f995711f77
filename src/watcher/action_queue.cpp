/*
 * Moves actions in arrival order from senders that do not wait for room to a reader, through a
 * deque under one mutex; the pops differ only in how long they wait.
 */
#include "watcher/action_queue.h"

#include <utility>

namespace tavik::watcher {

bool ActionQueue::TryPush(Action a) {
  {
    std::lock_guard lock(mu_);
    if (items_.size() >= capacity_) return false;
    items_.push_back(std::move(a));
  }
  ready_.notify_one();
  return true;
}

std::optional<Action> ActionQueue::Pop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  // Queued items win over a stop request: the wait returns the predicate's value, so a reader
  // still drains what is left before Pop gives nothing.
  if (!ready_.wait(lock, stop, [&] { return !items_.empty(); })) return std::nullopt;
  Action a = std::move(items_.front());
  items_.pop_front();
  return a;
}

std::optional<Action> ActionQueue::PopUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  if (!ready_.wait_until(lock, deadline, [&] { return !items_.empty(); })) return std::nullopt;
  Action a = std::move(items_.front());
  items_.pop_front();
  return a;
}

std::optional<Action> ActionQueue::TryPop() {
  std::lock_guard lock(mu_);
  if (items_.empty()) return std::nullopt;
  Action a = std::move(items_.front());
  items_.pop_front();
  return a;
}

size_t ActionQueue::Size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

}  // namespace tavik::watcher
