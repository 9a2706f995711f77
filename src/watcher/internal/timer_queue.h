// One-shot timers on one thread of their own, due by a Clock's steady time.
//
//   TimerQueue timers(clock);   // SystemClock() when none is given
//   TimerQueue::Id id = timers.Schedule(clock.Arm(5s), [](TimerQueue::Id) { ... });
//   timers.Cancel(id);   // true: it will not run
//   timers.Stop();       // nothing runs once this returns
//
// Callbacks run one at a time on the queue's thread, in order of due time
// (ties in order of scheduling), without the queue's lock held, so a callback
// may schedule and cancel timers itself. A callback that is already running
// when Cancel is called goes on; Cancel says so by returning false.
//
// Thread-safe. REQUIRES: Stop (and the destructor) not called from a
// callback.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/clock.h"

namespace tavik::watcher::internal {

class TimerQueue {
 public:
  using Time = Clock::SteadyTime;
  using Id = uint64_t;  // never 0
  using Callback = std::function<void(Id self)>;

  // `clock` outlives the queue.
  explicit TimerQueue(Clock& clock = SystemClock());
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // Arms a timer; 0 (and nothing armed) after Stop.
  Id Schedule(Time due, Callback fn);
  // True when the timer was armed and now never runs.
  bool Cancel(Id id);
  // Drops every armed timer, waits for a running callback to return and
  // ends the thread. Safe to call more than once.
  void Stop();

  size_t ArmedForTesting() const;

 private:
  void Loop();

  Clock& clock_;
  mutable std::mutex mu_;
  // Guarded by mu_.
  bool stopped_ = false;
  Id next_id_ = 1;
  std::map<std::pair<Time, Id>, Callback> armed_;
  std::unordered_map<Id, Time> due_;
  std::condition_variable wake_;  // a sooner timer armed, or stopped

  std::jthread thread_;  // last: joined before the state it reads goes
};

}  // namespace tavik::watcher::internal
