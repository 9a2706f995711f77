// Paths below the user's home directory, shared by the MCP entry and skill
// installers.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavik::server {

inline constexpr std::string_view kNoHomeDir = "无法确定用户主目录";

// The pattern trimmed and cleaned; a leading "~" (alone, or before "/")
// becomes `home`. Such a pattern with no known home fails with
// "无法确定用户主目录" rather than landing relative to the working
// directory.
// resolveUserHomePath
[[nodiscard]] Result<std::string> ResolveUserHomePath(std::string_view pattern, std::string_view home);

}  // namespace tavik::server
