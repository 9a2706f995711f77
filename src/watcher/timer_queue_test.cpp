/*
 * Checks the timer queue's order, cancelling, use of its clock and shutdown. Callbacks run on the
 * queue's thread, so they report through promises, atomics or a vector under a mutex. The waits of
 * several seconds are upper bounds that end as soon as the promise is set.
 */
#include "watcher/internal/timer_queue.h"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/simulated_clock.h"

namespace tavik::watcher::internal {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

TEST(TimerQueueTest, RunsInOrderOfDueTimeThenOfScheduling) {
  TimerQueue q;
  std::mutex mu;
  std::vector<int> order;
  std::promise<void> done;
  // One base time for all four, so timers 3 and 4 tie exactly at 60 ms and only the order of
  // scheduling can separate them.
  auto now = Steady::now();
  auto add = [&](int tag, std::chrono::milliseconds at) {
    q.Schedule(now + at, [&, tag](TimerQueue::Id) {
      std::lock_guard lock(mu);
      order.push_back(tag);
      if (order.size() == 4) done.set_value();
    });
  };
  add(3, 60ms);
  add(1, 20ms);
  add(2, 40ms);
  add(4, 60ms);
  ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  // The promise is set while the last callback still holds mu, so this also waits for that
  // callback to let go.
  std::lock_guard lock(mu);
  EXPECT_THAT(order, ::testing::ElementsAre(1, 2, 3, 4));
}

TEST(TimerQueueTest, CancelledTimerNeverRunsAndCancelSaysWhetherItStoppedIt) {
  TimerQueue q;
  std::atomic<int> ran{0};
  std::promise<TimerQueue::Id> fired;
  auto now = Steady::now();
  TimerQueue::Id cancelled = q.Schedule(now + 30ms, [&](TimerQueue::Id) { ++ran; });
  TimerQueue::Id kept = q.Schedule(now + 60ms, [&](TimerQueue::Id self) { fired.set_value(self); });
  EXPECT_NE(cancelled, 0u);
  EXPECT_TRUE(q.Cancel(cancelled));
  EXPECT_FALSE(q.Cancel(cancelled));
  auto f = fired.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), kept);  // a callback learns its own id
  // A timer leaves the queue before its callback starts, so this is false even if the callback has
  // not yet returned.
  EXPECT_FALSE(q.Cancel(kept));
  // The kept timer was due 30 ms after the cancelled one, so by now the cancelled one would have
  // run.
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(q.ArmedForTesting(), 0u);
}

TEST(TimerQueueTest, SoonerTimerScheduledLaterStillRunsFirst) {
  TimerQueue q;
  std::promise<void> soon;
  std::atomic<bool> late_ran{false};
  // Due long after the 2 s wait below, so the test passes only if the second Schedule wakes the
  // thread from its wait for this one.
  q.Schedule(Steady::now() + 10s, [&](TimerQueue::Id) { late_ran = true; });
  q.Schedule(Steady::now() + 10ms, [&](TimerQueue::Id) { soon.set_value(); });
  EXPECT_EQ(soon.get_future().wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(late_ran);
}

// Timers are due by the queue's clock: on a simulated one they run when it
// is moved to them, however little real time has passed.
TEST(TimerQueueTest, RunsATimerWhenItsClockReachesIt) {
  SimulatedClock clock;
  TimerQueue q(clock);
  const TimerQueue::Time soon = clock.Arm(10s), later = clock.Arm(20s);
  std::promise<void> first, second;
  q.Schedule(later, [&](TimerQueue::Id) { second.set_value(); });
  q.Schedule(soon, [&](TimerQueue::Id) { first.set_value(); });
  // It waits on the clock for the sooner one, having run neither.
  ASSERT_TRUE(clock.AwaitWaiter(soon, 5s));
  clock.Advance(10s);
  ASSERT_EQ(first.get_future().wait_for(5s), std::future_status::ready);
  ASSERT_TRUE(clock.AwaitWaiter(later, 5s));
  auto last = second.get_future();
  // The clock has moved 10 s of the 20, so the second timer must still be waiting.
  EXPECT_EQ(last.wait_for(0s), std::future_status::timeout);
  clock.Advance(10s);
  EXPECT_EQ(last.wait_for(5s), std::future_status::ready);
}

TEST(TimerQueueTest, CallbackMayScheduleAndCancel) {
  TimerQueue q;
  std::promise<void> second;
  TimerQueue::Id victim = q.Schedule(Steady::now() + 1s, [](TimerQueue::Id) {});
  // Cancel and Schedule both lock the queue's mutex, which is not recursive, so this relies on
  // callbacks running without it.
  q.Schedule(Steady::now(), [&](TimerQueue::Id) {
    EXPECT_TRUE(q.Cancel(victim));
    q.Schedule(Steady::now() + 5ms, [&](TimerQueue::Id) { second.set_value(); });
  });
  EXPECT_EQ(second.get_future().wait_for(5s), std::future_status::ready);
}

TEST(TimerQueueConcurrencyTest, StopWaitsForTheRunningCallbackAndNothingRunsAfter) {
  TimerQueue q;
  std::promise<void> entered;
  std::atomic<bool> finished{false};
  std::atomic<int> after{0};
  q.Schedule(Steady::now(), [&](TimerQueue::Id) {
    entered.set_value();
    // Keeps the callback running while the main thread calls Stop, which then has to wait for it.
    std::this_thread::sleep_for(100ms);
    // Scheduling from a callback while Stop runs arms nothing.
    EXPECT_EQ(q.Schedule(Steady::now(), [&](TimerQueue::Id) { ++after; }), 0u);
    finished = true;
  });
  // Due 0 to 99 ms from now, these queue up behind the sleeping callback, and Stop has to drop
  // them.
  for (int i = 0; i < 100; ++i) q.Schedule(Steady::now() + std::chrono::milliseconds(i), [&](TimerQueue::Id) { ++after; });
  ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);
  q.Stop();
  EXPECT_TRUE(finished);
  EXPECT_EQ(q.Schedule(Steady::now(), [&](TimerQueue::Id) { ++after; }), 0u);
  // Longer than the latest due time of 99 ms, so a timer that survived Stop would show up in the
  // count.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(after, 0);
  q.Stop();
}

TEST(TimerQueueConcurrencyTest, EveryTimerRunsOnceOrIsCancelled) {
  TimerQueue q;
  std::atomic<int> ran{0}, cancelled{0};
  constexpr int kThreads = 4, kPerThread = 500, kTotal = kThreads * kPerThread;
  {
    // The threads join at the end of this block, so everything is scheduled before the wait below
    // begins.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kPerThread; ++i) {
          TimerQueue::Id id =
              q.Schedule(Steady::now() + std::chrono::microseconds(i % 50), [&](TimerQueue::Id) { ++ran; });
          // The timer is due within 49 microseconds and may win the race, so only a Cancel that
          // returns true is counted.
          if (i % 2 == 0 && q.Cancel(id)) ++cancelled;
        }
      });
    }
  }
  auto deadline = Steady::now() + 5s;
  while (ran + cancelled < kTotal && Steady::now() < deadline) std::this_thread::sleep_for(5ms);
  q.Stop();
  EXPECT_EQ(ran + cancelled, kTotal);
  // The odd i are not cancelled: 4 threads times 250 gives at least 1000 runs out of 2000.
  EXPECT_GE(ran, kTotal / 2);
}

}  // namespace
}  // namespace tavik::watcher::internal
