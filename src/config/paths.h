// Where the program keeps its data, and the one written form of every path it
// stores or compares.
//
//   std::string data = DefaultDataDir();           // "/home/u/.tavik"
//   std::string key = ResolvePath("videos/../x");  // "/home/u/x", links resolved
//
// Both are pure functions of the file system and the environment; neither
// creates anything, and neither fails. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "config/environment.h"

namespace tavik::config {

// The home directory joined with ".tavik"; when HOME is unset or empty,
// TMPDIR (or "/tmp" when that is unset or empty) joined with ".tavik".
[[nodiscard]] std::string DefaultDataDir();
[[nodiscard]] std::string DefaultDataDir(const Environment& env);

// The canonical form of `path`: absolute, cleaned, every symbolic link of its
// longest existing ancestor resolved, and the missing rest appended as given
// (never case-folded). So a file has the same canonical path before and after
// it is created. Falls back to the plain absolute path when nothing resolves,
// and to `path` itself when it cannot be made absolute.
[[nodiscard]] std::string ResolvePath(std::string_view path);

}  // namespace tavik::config
