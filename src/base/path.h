// Lexical path handling with Go's path/filepath semantics (slash-separated).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavik::path {

// Shortest equivalent path by purely lexical processing: repeated slashes,
// "." elements and ".." elements with a preceding element removed; ".." at
// the root dropped; "" becomes ".".
std::string Clean(std::string_view p);
// Non-empty parts joined with "/" and cleaned; "" when all are empty.
std::string Join(std::initializer_list<std::string_view> parts);
inline std::string Join(std::string_view a, std::string_view b) { return Join({a, b}); }
// Everything but the last element, cleaned ("." when there is no slash).
std::string Dir(std::string_view p);
// The last element; trailing slashes ignored; "/" for the root, "." for "".
std::string Base(std::string_view p);
// The extension of the last element including the dot ("" when none).
std::string Ext(std::string_view p);
bool IsAbs(std::string_view p);
// Absolute and cleaned, relative to the working directory.
[[nodiscard]] Result<std::string> Abs(std::string_view p);
// True when `p` is `root` or lies below it, both taken as cleaned absolute
// paths (a lexical test: it does not resolve links).
bool IsWithin(std::string_view root, std::string_view p);

}  // namespace tavik::path
