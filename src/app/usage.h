// The usage text printed for a missing or unknown command: 35 lines, every
// command but traydebug, descriptions aligned by terminal columns (a wide
// character counts two).
#pragma once

#include <string>
#include <string_view>

namespace tavik::app {

inline constexpr size_t kUsageDescColumn = 34;      // descriptions of commands
inline constexpr size_t kUsageFlagDescColumn = 27;  // descriptions of the index flags

std::string UsageText(std::string_view version);

}  // namespace tavik::app
