// RFC 3339 text of a point in time, whole seconds, as Go's time.RFC3339
// writes it: "2024-05-01T10:03:04+08:00", and "Z" for a zero offset.
//
//   FormatRFC3339(t, 8h)        // a known offset from UTC
//   FormatRFC3339Local(t)       // the process's local zone (TZ, else /etc/localtime)
//
// Fractions of a second are dropped (floor), never rounded, so a time and
// its text sort alike. An offset that is not a whole number of minutes is
// written to the minute, as Go does. Thread-safe.
#pragma once

#include <chrono>
#include <string>

namespace tavik {

[[nodiscard]] std::string FormatRFC3339(std::chrono::system_clock::time_point t, std::chrono::seconds utc_offset);
[[nodiscard]] std::string FormatRFC3339Local(std::chrono::system_clock::time_point t);

}  // namespace tavik
