#include "base/simulated_clock.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavik {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Only a guard against a hang; nothing here waits for it to pass.
constexpr auto kHang = std::chrono::seconds(20);

Clock::WallTime Moment(int y, unsigned mo, unsigned d, int h, int mi) {
  return Clock::WallTime(date::sys_days{date::year{y} / mo / d} + std::chrono::hours(h) + std::chrono::minutes(mi));
}

TEST(SimulatedClockTest, TimeMovesOnlyWhenTold) {
  const Clock::WallTime start = Moment(2024, 5, 1, 12, 0);
  struct Step {
    enum { kAdvance, kSet } op;
    std::chrono::nanoseconds by;  // Advance: the span; Set: the new wall time's offset from start
    std::chrono::nanoseconds wall;
    std::chrono::nanoseconds steady;
  };
  const Step steps[] = {
      {Step::kAdvance, 0s, 0s, 0s},
      {Step::kAdvance, 90s, 90s, 90s},
      {Step::kSet, 1h, 1h, 1h},
      {Step::kSet, 30min, 30min, 1h},  // the wall clock runs back; the steady one stands
      {Step::kSet, 45min, 45min, 1h + 15min},
      {Step::kAdvance, 1ms, 45min + 1ms, 1h + 15min + 1ms},
  };
  SimulatedClock clock(start);
  EXPECT_EQ(clock.Now(), start);
  EXPECT_EQ(clock.SteadyNow(), Clock::SteadyTime{});
  for (const Step& s : steps) {
    if (s.op == Step::kAdvance) {
      clock.Advance(s.by);
    } else {
      clock.Set(start + std::chrono::duration_cast<Clock::WallTime::duration>(s.by));
    }
    EXPECT_EQ(clock.Now() - start, s.wall) << s.by.count();
    EXPECT_EQ(clock.SteadyNow() - Clock::SteadyTime{}, s.steady) << s.by.count();
  }
}

TEST(SimulatedClockTest, RecordsEveryTimerArmed) {
  SimulatedClock clock(Moment(2024, 5, 1, 12, 0));
  EXPECT_EQ(clock.Arm(30s), Clock::SteadyTime{} + 30s);
  clock.Advance(5s);
  EXPECT_EQ(clock.Arm(30s), Clock::SteadyTime{} + 35s);
  EXPECT_EQ(clock.Arm(0s), Clock::SteadyTime{} + 5s);
  EXPECT_THAT(clock.Armed(), ElementsAre(30s, 30s, 0s));
  EXPECT_TRUE(clock.AwaitArmed(3, kHang));
}

// A sleeper in the usual loop wakes only once the clock has been advanced
// to its deadline, however the advances fall.
TEST(SimulatedClockTest, AdvanceWakesASleeperAtItsDeadline) {
  struct Case {
    std::string name;
    std::vector<std::chrono::nanoseconds> before;  // advances that leave it asleep
    std::chrono::nanoseconds last;                 // the one that reaches the deadline
  };
  const Case cases[] = {
      {"at once", {}, 10s},
      {"past it", {}, 1h},
      {"in steps", {1s, 3s, 5s}, 1s},
      {"by a nothing first", {0s}, 10s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedClock clock(Moment(2024, 5, 1, 12, 0));
    std::mutex mu;
    std::condition_variable cv;
    std::atomic<bool> woke = false;
    const Clock::SteadyTime due = Clock::SteadyTime{} + 10s;
    std::jthread sleeper([&] {
      std::unique_lock lock(mu);
      while (clock.SteadyNow() < due) clock.WaitUntil(cv, lock, due);
      woke = true;
    });
    auto elapsed = std::chrono::nanoseconds::zero();
    for (std::chrono::nanoseconds d : c.before) {
      // Asleep again before each advance: a sleeper that had not gone back
      // to sleep would not be waiting for the same deadline.
      ASSERT_TRUE(clock.AwaitWaiter(due, kHang));
      clock.Advance(d);
      elapsed += d;
      EXPECT_FALSE(woke) << elapsed.count();
    }
    ASSERT_TRUE(clock.AwaitWaiter(due, kHang));
    clock.Advance(c.last);
    sleeper.join();
    EXPECT_TRUE(woke);
    EXPECT_EQ(clock.MaxWaiters(), 1u);
  }
}

TEST(SimulatedClockTest, SetWakesASleeperWhenItMovesTheClockForward) {
  const Clock::WallTime start = Moment(2024, 5, 1, 12, 0);
  SimulatedClock clock(start);
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> woke = false;
  const Clock::SteadyTime due = clock.Arm(10min);
  std::jthread sleeper([&] {
    std::unique_lock lock(mu);
    while (clock.SteadyNow() < due) clock.WaitUntil(cv, lock, due);
    woke = true;
  });
  ASSERT_TRUE(clock.AwaitWaiter(due, kHang));
  clock.Set(start - 1h);
  ASSERT_TRUE(clock.AwaitWaiter(due, kHang));
  EXPECT_FALSE(woke);
  clock.Set(start - 1h + 10min);
  sleeper.join();
  EXPECT_TRUE(woke);
}

// A deadline already reached does not block at all.
TEST(SimulatedClockTest, WaitForAPastDeadlineReturnsAtOnce) {
  SimulatedClock clock(Moment(2024, 5, 1, 12, 0));
  clock.Advance(1min);
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock lock(mu);
  for (auto due : {Clock::SteadyTime{}, Clock::SteadyTime{} + 1min}) clock.WaitUntil(cv, lock, due);
  EXPECT_EQ(clock.MaxWaiters(), 0u);
}

}  // namespace
}  // namespace tavik
