/*
 * Turns an instant into RFC 3339 text by adding the offset and splitting the sum into a civil date
 * and a time of day. The local variant only finds the offset with localtime_r and leaves the
 * formatting to the general one.
 */
#include "base/time_format.h"

#include <cstdio>
#include <ctime>

namespace tavik {

std::string FormatRFC3339(std::chrono::system_clock::time_point t, std::chrono::seconds utc_offset) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  // The civil date of the shifted instant is the local date.
  const auto days = std::chrono::floor<std::chrono::days>(secs + utc_offset);
  const std::chrono::year_month_day ymd{days};
  // Since days is floored, this lies within 0 to 86399 seconds even before 1970: -1 s falls on day
  // -1 at 23:59:59.
  const std::chrono::hh_mm_ss clock{secs + utc_offset - days};
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                        static_cast<int>(clock.seconds().count()));
  std::string out(buf, static_cast<size_t>(n));
  if (utc_offset == std::chrono::seconds(0)) {
    out.push_back('Z');
    return out;
  }
  const long minutes = static_cast<long>(utc_offset.count() / 60);
  // The sign is written separately, so the split works on the magnitude: -210 minutes gives 210 /
  // 60 = 3 and 210 % 60 = 30, hence "-03:30".
  const long a = minutes < 0 ? -minutes : minutes;
  n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", minutes < 0 ? '-' : '+', a / 60, a % 60);
  out.append(buf, static_cast<size_t>(n));
  return out;
}

std::string FormatRFC3339Local(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&tt, &tm);
  return FormatRFC3339(t, std::chrono::seconds(tm.tm_gmtoff));
}

}  // namespace tavik
