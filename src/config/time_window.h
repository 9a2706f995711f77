// A daily clock window such as 22:00-07:00, during which automatic background
// tasks may run.
//
//   Result<TimeWindow> w = ParseTimeWindow("22:00-07:00");
//   ZonedTime now(date::current_zone(), std::chrono::system_clock::now());
//   if (!w->IsInWindow(now)) sleep_for(w->DurationUntilWindow(now));
//
// The window holds its start minute and not its end minute; a start later
// than the end wraps past midnight. A time is judged by the clock of its own
// time zone, to the minute. An immutable value; thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <date/tz.h>

#include "base/error.h"

namespace tavik::config {

using ZonedTime = date::zoned_time<std::chrono::system_clock::duration>;

struct TimeWindow {
  std::string Raw;  // the text as parsed, trimmed
  int StartHour = 0;
  int StartMinute = 0;
  int EndHour = 0;
  int EndMinute = 0;
  bool AllDay = false;  // empty text or equal ends; the four numbers do not count

  [[nodiscard]] bool IsInWindow(const ZonedTime& t) const;
  // Zero inside the window; else the time until its next start. The start is
  // found by calendar, so it keeps its clock time across a daylight-saving
  // change. A start that falls into a skipped hour is the moment the clock
  // jumps past it; one that occurs twice opens the window at both.
  [[nodiscard]] std::chrono::system_clock::duration DurationUntilWindow(const ZonedTime& t) const;

  bool operator==(const TimeWindow&) const = default;
};

// "HH:MM-HH:MM" with blanks allowed around each number; an empty or blank
// text is an all-day window. Failures say which end is wrong and why
// ("时间窗口起始时间非法 \"24:00\": 小时须为 0~23").
[[nodiscard]] Result<TimeWindow> ParseTimeWindow(std::string_view text);

}  // namespace tavik::config
