// The bounded queue between the watcher and its one reader.
//
//   while (auto a = w->Actions().Pop(stop)) Dispatch(*a);   // until `stop`
//
// Senders never wait: TryPush refuses when the queue is full. The queue is
// never closed; a reader leaves on its stop token. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

namespace tavik::watcher {

struct Action {
  std::string Kind;  // "index", "remove", "index_dir", "remove_dir" or "rescan"
  std::string Path;  // canonical absolute path the action is about

  bool operator==(const Action&) const = default;
};

class ActionQueue {
 public:
  explicit ActionQueue(size_t capacity) : capacity_(capacity) {}
  ActionQueue(const ActionQueue&) = delete;
  ActionQueue& operator=(const ActionQueue&) = delete;

  // False, and nothing queued, when the queue is full.
  [[nodiscard]] bool TryPush(Action a);
  // The oldest action; waits for one until `stop` is requested (then empty).
  [[nodiscard]] std::optional<Action> Pop(std::stop_token stop);
  // The oldest action; waits for one until `deadline` (then empty).
  [[nodiscard]] std::optional<Action> PopUntil(std::chrono::steady_clock::time_point deadline);
  [[nodiscard]] std::optional<Action> TryPop();

  size_t Size() const;
  size_t Capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::deque<Action> items_;  // guarded by mu_
  std::condition_variable_any ready_;
};

}  // namespace tavik::watcher
