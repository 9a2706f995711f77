// HTTP dates ("Mon, 02 Jan 2006 15:04:05 GMT"), whole seconds.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tavik::http {

using SysSeconds = std::chrono::sys_seconds;

// IMF-fixdate in UTC.
std::string FormatHTTPDate(SysSeconds t);
// Accepts IMF-fixdate, the obsolete RFC 850 form and asctime's form.
std::optional<SysSeconds> ParseHTTPDate(std::string_view s);

}  // namespace tavik::http
