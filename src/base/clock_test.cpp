#include "base/clock.h"

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavik {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Only a guard against a hang; nothing here waits for it to pass.
constexpr auto kHang = std::chrono::seconds(20);

Clock::WallTime Utc(int y, unsigned mo, unsigned d, int h, int mi) {
  return Clock::WallTime(date::sys_days{date::year{y} / mo / d} + std::chrono::hours(h) + std::chrono::minutes(mi));
}

Clock::LocalTime Local(int y, unsigned mo, unsigned d, int h, int mi) {
  return Clock::LocalTime(date::local_days{date::year{y} / mo / d} + std::chrono::hours(h) +
                          std::chrono::minutes(mi));
}

TEST(LocalZoneTest, FollowsTZWhenItNamesAZone) {
  const date::time_zone* system = nullptr;
  try {
    system = date::current_zone();
  } catch (const std::exception&) {
    system = date::locate_zone("Etc/UTC");
  }
  struct Case {
    std::optional<std::string> tz;
    const date::time_zone* want;
  };
  const Case cases[] = {
      {"Europe/Berlin", date::locate_zone("Europe/Berlin")},
      {":Asia/Shanghai", date::locate_zone("Asia/Shanghai")},
      {"CST-8", system},  // a POSIX rule, not a zone name
      {"No/Such_Zone", system},
      {"", system},
      {std::nullopt, system},
  };
  for (const Case& c : cases) {
    Environment env;
    if (c.tz) env.Set("TZ", *c.tz);
    EXPECT_EQ(LocalZone(env), c.want) << c.tz.value_or("(unset)");
  }
}

// Berlin goes from 02:00 CET to 03:00 CEST on 2024-03-31 and back from
// 03:00 CEST to 02:00 CET on 2024-10-27.
TEST(ClockTest, LocalReadingsAcrossChangesOfTheClocks) {
  Environment env;
  env.Set("TZ", "Europe/Berlin");
  const SimulatedClock berlin(Utc(2024, 1, 1, 0, 0), LocalZone(env));
  const SimulatedClock utc(Utc(2024, 1, 1, 0, 0));
  struct Case {
    const Clock* clock;
    Clock::WallTime instant;
    Clock::LocalTime reading;
  };
  const Case to_local[] = {
      {&berlin, Utc(2024, 3, 31, 0, 59), Local(2024, 3, 31, 1, 59)},
      {&berlin, Utc(2024, 3, 31, 1, 0), Local(2024, 3, 31, 3, 0)},
      {&berlin, Utc(2024, 10, 27, 0, 30), Local(2024, 10, 27, 2, 30)},
      {&berlin, Utc(2024, 10, 27, 1, 30), Local(2024, 10, 27, 2, 30)},
      {&berlin, Utc(2024, 10, 27, 2, 0), Local(2024, 10, 27, 3, 0)},
      {&utc, Utc(2024, 3, 31, 1, 0), Local(2024, 3, 31, 1, 0)},
  };
  for (const Case& c : to_local) {
    EXPECT_EQ(c.clock->ToLocal(c.instant), c.reading) << date::format("%F %R UTC", c.instant);
  }
  const Case to_sys[] = {
      {&berlin, Utc(2024, 3, 31, 0, 59), Local(2024, 3, 31, 1, 59)},
      {&berlin, Utc(2024, 3, 31, 1, 0), Local(2024, 3, 31, 2, 30)},   // skipped: the change itself
      {&berlin, Utc(2024, 10, 27, 0, 30), Local(2024, 10, 27, 2, 30)},  // repeated: the earlier
      {&berlin, Utc(2024, 10, 27, 2, 0), Local(2024, 10, 27, 3, 0)},
      {&utc, Utc(2024, 10, 27, 2, 30), Local(2024, 10, 27, 2, 30)},
  };
  for (const Case& c : to_sys) {
    EXPECT_EQ(c.clock->ToSys(c.reading), c.instant) << date::format("%F %R", c.reading);
  }
}

TEST(SimulatedClockTest, TimeMovesOnlyWhenTold) {
  const Clock::WallTime start = Utc(2024, 5, 1, 12, 0);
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
  SimulatedClock clock(Utc(2024, 5, 1, 12, 0));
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
    SimulatedClock clock(Utc(2024, 5, 1, 12, 0));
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
  const Clock::WallTime start = Utc(2024, 5, 1, 12, 0);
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
  SimulatedClock clock(Utc(2024, 5, 1, 12, 0));
  clock.Advance(1min);
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock lock(mu);
  for (auto due : {Clock::SteadyTime{}, Clock::SteadyTime{} + 1min}) clock.WaitUntil(cv, lock, due);
  EXPECT_EQ(clock.MaxWaiters(), 0u);
}

TEST(SystemClockTest, IsOneClockThatReadsTheRealTime) {
  Clock& clock = SystemClock();
  EXPECT_EQ(&clock, &SystemClock());
  const auto before = std::chrono::system_clock::now();
  const auto steady_before = std::chrono::steady_clock::now();
  EXPECT_GE(clock.Now(), before);
  EXPECT_GE(clock.SteadyNow(), steady_before);
  EXPECT_EQ(clock.Zone(), LocalZone(Environment::Process()));
}

}  // namespace
}  // namespace tavik
