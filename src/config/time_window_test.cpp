/*
 * Checks window parsing, its exact failure texts, and the membership and waiting-time answers for
 * chosen instants. Most tests loop over a table of cases and put the input or case name in a
 * scoped trace, so a failure shows which row broke. The time tests parse a window, build a zoned
 * time and ask both queries about it. They look zones up by name, so the time zone database must
 * be available at run time.
 */
#include "config/time_window.h"

#include <gtest/gtest.h>

namespace tavik::config {
namespace {

using namespace std::chrono_literals;
using date::April;
using date::June;
using date::March;
using date::October;
using std::chrono::system_clock;

// The tail of the wrong-shape message, which is the same for each such input; only the quoted text
// before it varies.
constexpr std::string_view kFormatTail = "，须为 \"HH:MM-HH:MM\"（如 00:00-06:00 或 22:00-07:00）";

TEST(TimeWindowTest, Parses) {
  struct Case {
    std::string_view in;
    std::string raw;
    int sh, sm, eh, em;
    bool all_day;
  };
  // The rows fix how lenient the number parsing is: single digits, leading zeros ("023:059" is
  // 23:59), a plus sign and blanks around a number are accepted. Raw loses only the outer blanks,
  // so inner ones remain in "8 : 30-9:00".
  const Case cases[] = {
      {"", "", 0, 0, 0, 0, true},
      {" \t ", "", 0, 0, 0, 0, true},
      {"08:00-08:00", "08:00-08:00", 0, 0, 0, 0, true},
      {"8:0-08:00", "8:0-08:00", 0, 0, 0, 0, true},
      {"22:00-07:00", "22:00-07:00", 22, 0, 7, 0, false},
      {" 9:5-10:0 ", "9:5-10:0", 9, 5, 10, 0, false},
      {"8 : 30-9:00", "8 : 30-9:00", 8, 30, 9, 0, false},
      {" 22:00 - 07:00 ", "22:00 - 07:00", 22, 0, 7, 0, false},
      {"+8:00-09:00", "+8:00-09:00", 8, 0, 9, 0, false},
      {"00:00-23:59", "00:00-23:59", 0, 0, 23, 59, false},
      {"023:059-0:1", "023:059-0:1", 23, 59, 0, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<TimeWindow> w = ParseTimeWindow(c.in);
    ASSERT_TRUE(w.has_value()) << w.error().message();
    TimeWindow want{c.raw, c.sh, c.sm, c.eh, c.em, c.all_day};
    // For an all-day window only the flag and Raw are compared, because the four numbers carry no
    // meaning there. Other rows compare the whole struct, so a field added to TimeWindow is
    // covered by its defaulted equality.
    if (c.all_day) {
      EXPECT_TRUE(w->AllDay);
      EXPECT_EQ(w->Raw, c.raw);
    } else {
      EXPECT_EQ(*w, want);
    }
  }
}

TEST(TimeWindowTest, RefusesWithMessage) {
  struct Case {
    std::string_view in;
    std::string want;
  };
  // The quoted text shows which stage refused. A wrong count of dashes quotes the whole input
  // untrimmed, as in " 08:00 ", while a bad end quotes just its own part with inner blanks kept,
  // as in " 9:0x". The input "08:00- " is trimmed before the split, so its second part is quoted
  // as empty.
  const Case cases[] = {
      {"24:00-06:00", "时间窗口起始时间非法 \"24:00\": 小时须为 0~23"},
      {"-1:00-06:00", "时间窗口格式非法 \"-1:00-06:00\"" + std::string(kFormatTail)},
      {"08:60-09:00", "时间窗口起始时间非法 \"08:60\": 分钟须为 0~59"},
      {"08:xx-09:00", "时间窗口起始时间非法 \"08:xx\": 分钟须为 0~59"},
      {"0800-0900", "时间窗口起始时间非法 \"0800\": 格式须为 HH:MM"},
      {"8:00:00-9:00", "时间窗口起始时间非法 \"8:00:00\": 格式须为 HH:MM"},
      {"a:00-9:00", "时间窗口起始时间非法 \"a:00\": 小时须为 0~23"},
      {":30-9:00", "时间窗口起始时间非法 \":30\": 小时须为 0~23"},
      {"08:00-09:60", "时间窗口结束时间非法 \"09:60\": 分钟须为 0~59"},
      {"08:00-24:00", "时间窗口结束时间非法 \"24:00\": 小时须为 0~23"},
      {"08:00- ", "时间窗口结束时间非法 \"\": 格式须为 HH:MM"},
      {"08:00 - 9:0x", "时间窗口结束时间非法 \" 9:0x\": 分钟须为 0~59"},
      {"08:00--1:00", "时间窗口格式非法 \"08:00--1:00\"" + std::string(kFormatTail)},
      {" 08:00 ", "时间窗口格式非法 \" 08:00 \"" + std::string(kFormatTail)},
      {"08:00-09:00-10:00", "时间窗口格式非法 \"08:00-09:00-10:00\"" + std::string(kFormatTail)},
      {"08:00～09:00", "时间窗口格式非法 \"08:00～09:00\"" + std::string(kFormatTail)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<TimeWindow> w = ParseTimeWindow(c.in);
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().message(), c.want);
  }
}

// The inner error must survive as a cause of its own, not just as text inside the outer message,
// so callers can still reach the plain reason.
TEST(TimeWindowTest, FailureWrapsTheClockTimeMessage) {
  Result<TimeWindow> w = ParseTimeWindow("08:00-09:75");
  ASSERT_FALSE(w.has_value());
  ASSERT_EQ(w.error().causes().size(), 1u);
  EXPECT_EQ(w.error().causes()[0].message(), "分钟须为 0~59");
}

// Builds from a local time without a choice of reading, which the date library answers with an
// exception when that time is skipped or repeated. Use it only for local times that occur exactly
// once.
ZonedTime At(const char* zone, date::local_seconds local) {
  return ZonedTime(date::locate_zone(zone), local);
}

// Asia/Shanghai keeps UTC+8 all year, so these are plain clock questions.
TEST(TimeWindowTest, ClockQuestionsWithinOneDay) {
  using date::local_days;
  const auto day = local_days{date::year{2024} / June / 1};
  struct Case {
    std::string_view window;
    date::local_seconds at;
    bool in;
    system_clock::duration until;
  };
  // The rows sit on the edges: 22:00 is inside and 07:00 is already outside, with 15 hours to go
  // until 22:00. Seconds count in the wait, so 21:59:59 is one second away. When today's start has
  // passed, the next day's is used: 09:00 to 08:00 is 23 hours.
  const Case cases[] = {
      {"", day + 3h, true, 0s},
      {"08:00-08:00", day + 13h, true, 0s},
      {"22:00-07:00", day + 23h + 30min, true, 0s},
      {"22:00-07:00", day + 6h + 59min + 59s, true, 0s},
      {"22:00-07:00", day + 22h, true, 0s},
      {"22:00-07:00", day + 7h, false, 15h},
      {"22:00-07:00", day + 12h, false, 10h},
      {"22:00-07:00", day + 21h + 59min + 59s, false, 1s},
      {"00:00-06:00", day + 6h, false, 18h},
      {"00:00-06:00", day, true, 0s},
      {"00:00-06:00", day + 5h + 59min + 59s, true, 0s},
      {"00:00-06:00", day + 23h + 59min + 30s, false, 30s},
      {"08:00-09:00", day + 7h + 59min + 30s, false, 30s},
      {"08:00-09:00", day + 9h, false, 23h},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.window) + " at " + date::format("%T", c.at));
    Result<TimeWindow> w = ParseTimeWindow(c.window);
    ASSERT_TRUE(w.has_value());
    ZonedTime t = At("Asia/Shanghai", c.at);
    EXPECT_EQ(w->IsInWindow(t), c.in);
    EXPECT_EQ(w->DurationUntilWindow(t), c.until);
  }
}

// Instants in UTC; the expected durations are counted on the zone's clock
// (Europe/Berlin: 2024-03-31 02:00 CET -> 03:00 CEST at 01:00Z, 2024-10-27
// 03:00 CEST -> 02:00 CET at 01:00Z; America/New_York: 2024-03-10 02:00 EST
// -> 03:00 EDT at 07:00Z).
TEST(TimeWindowTest, AcrossDaylightSavingChanges) {
  using date::sys_days;
  // The instant is kept in UTC because a local time in the repeated hour would name two moments.
  struct Case {
    const char* name;
    const char* zone;
    std::string_view window;
    date::sys_seconds at;
    bool in;
    system_clock::duration until;
  };
  // In the first spring row 11:00Z is 12:00 in Berlin, and 08:00 the next morning is 06:00Z, so 19
  // hours pass instead of 20. In the second-pass row 01:15Z is the later 02:15; the first 02:30
  // was at 00:30Z, so the search moves to the second one at 01:30Z, 15 minutes ahead.
  const Case cases[] = {
      {"spring: a day of 23 hours", "Europe/Berlin", "08:00-09:00",
       sys_days{date::year{2024} / March / 30} + 11h, false, 19h},
      {"autumn: a day of 25 hours", "Europe/Berlin", "08:00-09:00",
       sys_days{date::year{2024} / October / 26} + 10h, false, 21h},
      {"start in the skipped hour opens when the clock jumps", "Europe/Berlin", "02:30-04:00",
       sys_days{date::year{2024} / March / 31} + 0h, false, 1h},
      {"just after the jump is inside", "Europe/Berlin", "02:30-04:00",
       sys_days{date::year{2024} / March / 31} + 1h, true, 0s},
      {"repeated hour: first occurrence", "Europe/Berlin", "02:30-04:00",
       sys_days{date::year{2024} / October / 27} + 0h, false, 30min},
      {"repeated hour: second pass opens at the second 02:30", "Europe/Berlin", "02:30-04:00",
       sys_days{date::year{2024} / October / 27} + 1h + 15min, false, 15min},
      {"repeated hour: inside on the first pass", "Europe/Berlin", "02:30-04:00",
       sys_days{date::year{2024} / October / 27} + 0h + 45min, true, 0s},
      {"new york: next 03:00 is 22 hours away", "America/New_York", "03:00-04:00",
       sys_days{date::year{2024} / March / 9} + 9h, false, 22h},
      {"new york: window over midnight before the change", "America/New_York", "22:00-07:00",
       sys_days{date::year{2024} / March / 10} + 12h, false, 14h},
      {"new york: after the window's end on the change day", "America/New_York", "01:00-02:30",
       sys_days{date::year{2024} / March / 10} + 7h, false, 22h},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<TimeWindow> w = ParseTimeWindow(c.window);
    ASSERT_TRUE(w.has_value());
    ZonedTime t(date::locate_zone(c.zone), c.at);
    EXPECT_EQ(w->IsInWindow(t), c.in);
    EXPECT_EQ(w->DurationUntilWindow(t), c.until);
  }
}

// One window and one instant give different answers in three zones, so the result has to come from
// the zone carried by the argument and not from the machine's own.
TEST(TimeWindowTest, EachTimeByItsOwnZone) {
  Result<TimeWindow> w = ParseTimeWindow("22:00-07:00");
  ASSERT_TRUE(w.has_value());
  const date::sys_seconds instant = date::sys_days{date::year{2024} / June / 1} + 15h;
  ZonedTime shanghai(date::locate_zone("Asia/Shanghai"), instant);   // 23:00
  ZonedTime new_york(date::locate_zone("America/New_York"), instant);  // 11:00 EDT
  ZonedTime utc(date::locate_zone("Etc/UTC"), instant);               // 15:00
  EXPECT_TRUE(w->IsInWindow(shanghai));
  EXPECT_FALSE(w->IsInWindow(new_york));
  EXPECT_EQ(w->DurationUntilWindow(new_york), 11h);
  EXPECT_EQ(w->DurationUntilWindow(utc), 7h);
}

// Membership floors to the minute: 08:59:59.999 is still minute 539, below the end at 540. The
// wait is not floored, so from 07:59:59.5 it is exactly 500 ms.
TEST(TimeWindowTest, SecondsAndFractionsAreIgnoredForMembership) {
  Result<TimeWindow> w = ParseTimeWindow("08:00-09:00");
  ASSERT_TRUE(w.has_value());
  const auto day = date::local_days{date::year{2024} / April / 2};
  ZonedTime last(date::locate_zone("Asia/Shanghai"), day + 8h + 59min + 59s + 999ms);
  EXPECT_TRUE(w->IsInWindow(last));
  ZonedTime before(date::locate_zone("Asia/Shanghai"), day + 7h + 59min + 59s + 500ms);
  EXPECT_FALSE(w->IsInWindow(before));
  EXPECT_EQ(w->DurationUntilWindow(before), 500ms);
}

}  // namespace
}  // namespace tavik::config
