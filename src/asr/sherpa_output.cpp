#include "asr/sherpa_output.h"

#include <limits>
#include <optional>
#include <string>

#include "asr/line_reader.h"
#include "base/strconv.h"
#include "base/strings.h"

namespace tavik::asr {
namespace {

// The pattern's \s (RE2's Perl class): no vertical tab.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

void SkipSpaces(std::string_view& s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
}

// [0-9]+(?:\.[0-9]+)? at the front of `s`. The classes of digits, ".",
// white space and "-" are disjoint, so the greedy match is the only one the
// rest of the pattern can follow and no backtracking is needed.
std::optional<std::string_view> TakeNumber(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && IsDigit(s[n])) ++n;
  if (n == 0) return std::nullopt;
  if (n + 1 < s.size() && s[n] == '.' && IsDigit(s[n + 1])) {
    n += 2;
    while (n < s.size() && IsDigit(s[n])) ++n;
  }
  std::string_view num = s.substr(0, n);
  s.remove_prefix(n);
  return num;
}

// Digits with an optional fraction always parse; the only failure is a
// value beyond the double range, which reads as infinity.
double Seconds(std::string_view digits) {
  return strconv::ParseFloat64(digits).value_or(std::numeric_limits<double>::infinity());
}

std::optional<Segment> MatchLine(std::string_view s) {
  SkipSpaces(s);
  std::optional<std::string_view> start = TakeNumber(s);
  if (!start) return std::nullopt;
  SkipSpaces(s);
  if (!s.starts_with("--")) return std::nullopt;
  s.remove_prefix(2);
  SkipSpaces(s);
  std::optional<std::string_view> end = TakeNumber(s);
  if (!end) return std::nullopt;
  SkipSpaces(s);
  if (!s.starts_with(':')) return std::nullopt;
  s.remove_prefix(1);
  // `\s?(.*)$`: the rest of the line, trimmed below anyway. "." does not
  // match a line feed, and the line reader leaves none.
  std::string_view text = strings::TrimSpace(s);
  if (text.empty()) return std::nullopt;
  return Segment{.Start = Seconds(*start), .End = Seconds(*end), .Text = std::string(text)};
}

}  // namespace

std::vector<Segment> ParseOutput(std::string_view text) {
  std::vector<Segment> out;
  internal::LineReader lines(text, kMaxOutputLine);
  while (std::optional<std::string_view> line = lines.Next()) {
    if (std::optional<Segment> seg = MatchLine(*line)) out.push_back(std::move(*seg));
  }
  return out;
}

}  // namespace tavik::asr
