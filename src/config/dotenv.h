// The ".env" file: NAME=value lines that fill environment variables the real
// environment leaves unset or empty.
//
// Lines are split at line feeds, a trailing carriage return dropped, and each
// line trimmed. Empty lines and lines beginning with "#" are skipped, as are
// lines without "=" and lines whose name (trimmed text before the first "=")
// is empty. The value is the trimmed rest; one pair of matching enclosing
// double or single quotes is removed. Nothing else exists: no "export", no
// comments after a value, no expansion, no escapes, no continued lines.
#pragma once

#include <string>
#include <string_view>

#include "config/environment.h"

namespace tavik::config {

// The assignments of a ".env" text, in file order.
[[nodiscard]] EnvAssignments ParseDotEnv(std::string_view content);

// The assignments of the file at `path`; none when it is missing or
// unreadable.
[[nodiscard]] EnvAssignments ReadDotEnv(const std::string& path);

}  // namespace tavik::config
