/*
 * Turns window text into start and end clock times, then answers membership and waiting-time
 * questions about a zoned instant. Parsing splits on the dash, then on the colon, then
 * range-checks each number, and the first failure ends it. Both queries rely on AllDay being
 * looked at before the hour and minute fields, which stay zero for an all-day window. The
 * waiting-time query starts by asking the membership query, so it searches for a start only from
 * outside the window.
 */
#include "config/time_window.h"

#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "config/internal/numbers.h"

namespace tavik::config {
namespace {

using std::chrono::minutes;
using Clock = std::chrono::system_clock;

struct ClockTime {
  int hour;
  int minute;
};

std::optional<int> ParseInRange(std::string_view s, int lo, int hi) {
  std::optional<int64_t> v = internal::ParseInteger(strings::TrimSpace(s));
  if (!v || *v < lo || *v > hi) return std::nullopt;
  return static_cast<int>(*v);
}

Result<ClockTime> ParseClockTime(std::string_view part) {
  std::vector<std::string> pieces = strings::Split(strings::TrimSpace(part), ":");
  if (pieces.size() != 2) return Fail("格式须为 HH:MM");
  std::optional<int> hour = ParseInRange(pieces[0], 0, 23);
  if (!hour) return Fail("小时须为 0~23");
  std::optional<int> minute = ParseInRange(pieces[1], 0, 59);
  if (!minute) return Fail("分钟须为 0~59");
  return ClockTime{*hour, *minute};
}

}  // namespace

Result<TimeWindow> ParseTimeWindow(std::string_view text) {
  std::string_view trimmed = strings::TrimSpace(text);
  TimeWindow w;
  if (trimmed.empty()) {
    w.AllDay = true;
    return w;
  }
  std::vector<std::string> parts = strings::Split(trimmed, "-");
  // A minus sign splits as well, so "-1:00-06:00" gives three parts and fails here, not at the
  // hour check.
  if (parts.size() != 2) {
    return Fail(Sprintf("时间窗口格式非法 %q，须为 \"HH:MM-HH:MM\"（如 00:00-06:00 或 22:00-07:00）", text));
  }
  Result<ClockTime> start = ParseClockTime(parts[0]);
  if (!start) return Fail(Errorf("时间窗口起始时间非法 %q: %w", parts[0], start.error()));
  Result<ClockTime> end = ParseClockTime(parts[1]);
  if (!end) return Fail(Errorf("时间窗口结束时间非法 %q: %w", parts[1], end.error()));

  w.Raw = std::string(trimmed);
  // Compared as numbers, so "8:0-08:00" is all-day too.
  if (start->hour == end->hour && start->minute == end->minute) {
    w.AllDay = true;
    return w;
  }
  w.StartHour = start->hour;
  w.StartMinute = start->minute;
  w.EndHour = end->hour;
  w.EndMinute = end->minute;
  return w;
}

bool TimeWindow::IsInWindow(const ZonedTime& t) const {
  if (AllDay) return true;
  date::local_time<Clock::duration> local = t.get_local_time();
  auto since_midnight = local - date::floor<date::days>(local);
  const int m = static_cast<int>(std::chrono::floor<minutes>(since_midnight).count());
  const int s = StartHour * 60 + StartMinute;
  const int e = EndHour * 60 + EndMinute;
  if (s < e) return s <= m && m < e;
  // 22:00-07:00 gives s = 1320 and e = 420: 23:30 (1410) passes the first test, 06:59 (419) the
  // second, and 12:00 (720) neither.
  return m >= s || m < e;
}

Clock::duration TimeWindow::DurationUntilWindow(const ZonedTime& t) const {
  if (IsInWindow(t)) return Clock::duration::zero();
  const date::time_zone* zone = t.get_time_zone();
  const Clock::time_point now = t.get_sys_time();
  const auto today = date::floor<date::days>(t.get_local_time());
  const minutes start_of_day{StartHour * 60 + StartMinute};
  // A start in a skipped hour maps to the instant the clock jumps past it
  // (both choices give that); a start in a repeated hour happens twice, and
  // the second one counts when t lies between them.
  const date::local_time<minutes> start_today = today + start_of_day;
  Clock::time_point next = zone->to_sys(start_today, date::choose::earliest);
  if (next <= now) next = zone->to_sys(start_today, date::choose::latest);
  // Today's start is over in both readings. Adding the day to the local date, not 24 hours to the
  // instant, keeps the clock time on days of 23 or 25 hours.
  if (next <= now) next = zone->to_sys(start_today + date::days{1}, date::choose::earliest);
  return std::max(next - now, Clock::duration::zero());
}

}  // namespace tavik::config
