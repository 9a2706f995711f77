/*
 * Small conversions between instants, date text, JSON members and image file extensions. Both JSON
 * readers look their member up through one helper that passes a null object on as null, so lookups
 * can be chained and a gap ends as an empty result. Only the timestamp parser reports bad input.
 */
#include "adsync/internal/platform_helpers.h"

#include <ctime>

#include <fmt/format.h>

#include "base/strings.h"

namespace tavik::adsync::internal {

std::string LocalDay(SysTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // Fills this call's own tm, where localtime would share one static buffer between threads. The
  // day follows the process time zone.
  localtime_r(&secs, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::optional<SysTime> ParseRFC3339(std::string_view s) {
  auto digits = [&](size_t at, size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, sec;
  // The length test precedes the direct indexing; 20 is the 19 characters through the seconds plus
  // at least one for the zone. Past this check all six numbers are set.
  if (!digits(0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' || !digits(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't') || !digits(11, 2, h) || s[13] != ':' || !digits(14, 2, mi) || s[16] != ':' ||
      !digits(17, 2, sec)) {
    return std::nullopt;
  }
  size_t at = 19;
  if (at < s.size() && s[at] == '.') {
    ++at;
    const size_t from = at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    if (at == from) return std::nullopt;
  }
  int offset = 0;
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    int oh, om;
    if (!digits(at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' || !digits(at + 4, 2, om)) return std::nullopt;
    // +08:00 gives 28800, which is subtracted at the end, so 08:00:00+08:00 becomes 00:00:00 UTC.
    offset = (oh * 60 + om) * 60 * (s[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;
  using namespace std::chrono;
  // Outside the range a nanosecond clock can hold: Go's zero time (year 1)
  // reads as our zero, far futures as the latest instant.
  if (y < 1700) return SysTime{};
  if (y > 2200) return SysTime::max();
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Second 60 is allowed for a leap second and rolls into the next minute. A fraction is checked
  // but dropped.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  return SysTime(sys_days(ymd).time_since_epoch() + hours(h) + minutes(mi) + seconds(sec) - seconds(offset));
}

const json::Value* Member(const json::Value* v, std::string_view key) {
  if (!v) return nullptr;
  return v->Find(key);
}

std::string Text(const json::Value* v, std::string_view key) {
  const json::Value* m = Member(v, key);
  if (!m || !m->is_string()) return "";
  return *m->if_string();
}

const json::Array& Elements(const json::Value* v, std::string_view key) {
  // Returned by reference, so the fallback must outlive the call. A found array belongs to v and
  // lives no longer than it.
  static const json::Array kEmpty;
  const json::Value* m = Member(v, key);
  if (!m || !m->is_array()) return kEmpty;
  return *m->if_array();
}

std::string imageExt(std::string_view link) {
  const std::string lower = strings::AsciiLower(link);
  for (std::string_view ext : {".png", ".jpg", ".jpeg", ".webp", ".gif"}) {
    size_t at = lower.find(ext);
    if (at == std::string::npos) continue;
    size_t end = at + ext.size();
    if (end == lower.size() || lower[end] == '?') {
      return ext == ".jpeg" ? "jpg" : std::string(ext.substr(1));
    }
  }
  return "jpg";
}

}  // namespace tavik::adsync::internal
