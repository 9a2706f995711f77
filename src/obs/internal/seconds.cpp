/*
 * Two parsers turn request text into a duration, one for whole seconds and one for fractions. Text
 * that is empty, not positive or not consumed to its last byte gives the parser's default, and
 * larger values are cut to kMaxSeconds.
 */
#include "obs/internal/seconds.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace tavik::obs::internal {

namespace {
constexpr int64_t kMaxSeconds = 86400;
}  // namespace

std::chrono::seconds ProfileSeconds(std::string_view text) {
  constexpr std::chrono::seconds kDefault(30);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size() || v <= 0) return kDefault;
  return std::chrono::seconds(std::min(v, kMaxSeconds));
}

std::chrono::nanoseconds TraceSeconds(std::string_view text) {
  constexpr std::chrono::nanoseconds kDefault = std::chrono::seconds(1);
  // strtod skips leading white space, which Go refuses.
  if (text.empty() || text.front() == ' ' || text.front() == '\t' || text.front() == '\n') return kDefault;
  const std::string s(text);
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(s.c_str(), &end);
  // Written as !(v > 0) so that NaN is refused too; "inf" passes and is capped to 86400 below,
  // before the scaling to nanoseconds.
  if (end != s.c_str() + s.size() || errno == ERANGE || !(v > 0)) return kDefault;
  const double capped = std::min(v, static_cast<double>(kMaxSeconds));
  return std::chrono::nanoseconds(static_cast<int64_t>(capped * 1e9));
}

}  // namespace tavik::obs::internal
