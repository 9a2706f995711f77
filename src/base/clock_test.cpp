/*
 * Tests which zone LocalZone picks, how readings convert around the two yearly clock changes, and
 * that SystemClock follows the real time. Conversions run on SimulatedClock with fixed zones, so
 * their results do not depend on the machine's own zone. The zone tests compare pointers, as the
 * zone database hands out one object per zone.
 */
#include "base/clock.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/simulated_clock.h"

namespace tavik {
namespace {

using namespace std::chrono_literals;

Clock::WallTime Utc(int y, unsigned mo, unsigned d, int h, int mi) {
  return Clock::WallTime(date::sys_days{date::year{y} / mo / d} + std::chrono::hours(h) + std::chrono::minutes(mi));
}

Clock::LocalTime Local(int y, unsigned mo, unsigned d, int h, int mi) {
  return Clock::LocalTime(date::local_days{date::year{y} / mo / d} + std::chrono::hours(h) +
                          std::chrono::minutes(mi));
}

TEST(LocalZoneTest, FollowsTZWhenItNamesAZone) {
  // What LocalZone should fall back to on this machine, worked out by the same steps: the system's
  // zone, else Etc/UTC.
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
    // An empty TZ and an unset one are separate cases, so nothing is set for nullopt.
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
  // One minute separates the first two instants, yet the readings jump from 01:59 to 03:00. In
  // October two instants an hour apart, 00:30 and 01:30 UTC, both read 02:30.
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
  // Not simply the table above reversed: 02:30 in October can give back only one of its two
  // instants, and the skipped 02:30 in March gives 01:00 UTC, the moment of the change.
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

TEST(SystemClockTest, IsOneClockThatReadsTheRealTime) {
  Clock& clock = SystemClock();
  EXPECT_EQ(&clock, &SystemClock());
  // Both are read before the clock is, so its answers can be equal or later but not earlier.
  const auto before = std::chrono::system_clock::now();
  const auto steady_before = std::chrono::steady_clock::now();
  EXPECT_GE(clock.Now(), before);
  EXPECT_GE(clock.SteadyNow(), steady_before);
  EXPECT_EQ(clock.Zone(), LocalZone(Environment::Process()));
}

}  // namespace
}  // namespace tavik
