// Small text helpers with Go's strings semantics where the names match.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavik::strings {

// Trims Unicode White_Space at both ends (Go's strings.TrimSpace).
std::string_view TrimSpace(std::string_view s);
// ASCII-only case mapping, for keys and identifiers (never for user text).
std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);
bool EqualFoldAscii(std::string_view a, std::string_view b);
// Go's strings.Split: n+1 pieces for n separators; "" gives {""}.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// Go's strings.Fields: split around runs of white space, no empty pieces.
std::vector<std::string> Fields(std::string_view s);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

}  // namespace tavik::strings
