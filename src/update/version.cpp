/*
 * Parses release versions into lists of integers and orders them, recognises the words that switch
 * the update address off, and derives a numeric bundle version from arbitrary version text.
 * ComparableVersion and CompareVersions both rest on ParseVersion, so text it rejects has no
 * order. BundleBuildVersion goes its own way: it tries the stricter DottedInts, then a run of
 * hexadecimal digits, then the clock.
 */
#include "update/version.h"

#include <algorithm>
#include <chrono>

#include "base/strconv.h"
#include "base/strings.h"

namespace tavik::update {

namespace {

std::string_view StripOne(std::string_view s, char c) {
  if (!s.empty() && s.front() == c) s.remove_prefix(1);
  return s;
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::optional<std::vector<int64_t>> ParseVersion(std::string_view text) {
  std::string_view s = StripOne(strings::TrimSpace(text), 'v');
  if (s.empty()) return std::nullopt;
  std::vector<int64_t> parts;
  for (const std::string& part : strings::Split(s, ".")) {
    // Atoi takes an optional sign and digits only, so "", "x" and "3-beta"
    // fail here; "+3" and "-0" pass and are then judged by their value.
    Result<int64_t> n = strconv::Atoi(part);
    if (!n || *n < 0) return std::nullopt;
    parts.push_back(*n);
  }
  return parts;
}

bool ComparableVersion(std::string_view text) { return ParseVersion(text).has_value(); }

int CompareVersions(std::string_view a, std::string_view b) {
  std::optional<std::vector<int64_t>> va = ParseVersion(a);
  std::optional<std::vector<int64_t>> vb = ParseVersion(b);
  // 0 here means "no order", the same value as for equal versions; a caller that must tell the two
  // apart asks ComparableVersion first.
  if (!va || !vb) return 0;
  size_t n = std::max(va->size(), vb->size());
  for (size_t i = 0; i < n; ++i) {
    int64_t x = i < va->size() ? (*va)[i] : 0;
    int64_t y = i < vb->size() ? (*vb)[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

bool IsDisabledURL(std::string_view text) {
  std::string s = strings::AsciiLower(strings::TrimSpace(text));
  return s == "off" || s == "none" || s == "disabled";
}

namespace internal {

bool DottedInts(std::string_view text) {
  std::vector<std::string> parts = strings::Split(text, ".");
  if (parts.size() > 3) return false;
  return std::all_of(parts.begin(), parts.end(), [](const std::string& p) {
    return !p.empty() && std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; });
  });
}

}  // namespace internal

std::string BundleBuildVersion(std::string_view version) {
  // The order matters: "vV3" becomes "3", while "Vv3" keeps its "v" and is no dotted number.
  std::string_view stripped = StripOne(StripOne(version, 'v'), 'V');
  if (internal::DottedInts(stripped)) return std::string(stripped);
  size_t i = 0;
  while (i < version.size()) {
    if (!IsHexDigit(version[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < version.size() && IsHexDigit(version[end])) ++end;
    if (end - i >= 6) {
      uint64_t n = 0;
      // Eight digits are at most 32 bits, so n cannot overflow.
      for (char c : version.substr(i, std::min<size_t>(end - i, 8))) {
        // Setting bit 0x20 lower-cases a letter: 'B' becomes 'b', which gives 11.
        int d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        n = n * 16 + static_cast<uint64_t>(d);
      }
      return "1.0." + std::to_string(n);
    }
    // A run that is too short is skipped whole, so its tail is not tried as a run of its own.
    i = end;
  }
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return "1.0." + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

}  // namespace tavik::update
