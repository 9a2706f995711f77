/*
 * Turns whole-second UTC times into HTTP date text and back, through the C calendar functions.
 */
#include "platform/http/http_date.h"

#include <cstdio>
#include <ctime>

namespace tavik::http {

namespace {
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
}  // namespace

std::string FormatHTTPDate(SysSeconds t) {
  std::time_t tt = static_cast<std::time_t>(t.time_since_epoch().count());
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[40];
  // Names by hand: strftime's %a and %b follow the locale.
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

std::optional<SysSeconds> ParseHTTPDate(std::string_view s) {
  const std::string text(s);
  for (const char* layout : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                             "%a %b %e %H:%M:%S %Y"}) {
    // Fresh for each layout, since a failed strptime may already have filled some fields.
    std::tm tm{};
    const char* end = strptime(text.c_str(), layout, &tm);
    // Text left over after the layout rules it out, so a date followed by a space is not accepted.
    if (end == nullptr || *end != '\0') continue;
    // timegm reads the fields as UTC, where mktime would apply the local time zone.
    return SysSeconds(std::chrono::seconds(timegm(&tm)));
  }
  return std::nullopt;
}

}  // namespace tavik::http
