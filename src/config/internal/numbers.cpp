#include "config/internal/numbers.h"

#include <algorithm>
#include <charconv>
#include <system_error>

namespace tavik::config::internal {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

size_t SkipDigits(std::string_view s, size_t i) {
  while (i < s.size() && IsDigit(s[i])) ++i;
  return i;
}

// from_chars takes "-" but not "+"; a "+" followed by another sign stays
// invalid because from_chars then sees the second sign.
std::string_view DropPlus(std::string_view s) {
  if (s.size() > 1 && s[0] == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  return s;
}

// Whether a text that passed the grammar check of ParseNumber denotes a
// magnitude below 1: an out-of-range result then is an underflow, not an
// overflow.
bool BelowOne(std::string_view s) {
  size_t i = (!s.empty() && s[0] == '-') ? 1 : 0;
  const size_t int_begin = i;
  i = SkipDigits(s, i);
  // The decimal exponent of the first non-zero digit ("120" 2, "0.05" -2).
  int64_t lead = -1;
  size_t first = s.find_first_not_of('0', int_begin);
  if (first < i) {
    lead = static_cast<int64_t>(i - first) - 1;
  } else if (i < s.size() && s[i] == '.') {
    size_t frac_end = SkipDigits(s, i + 1);
    size_t nonzero = s.find_first_not_of('0', i + 1);
    if (nonzero < frac_end) lead = -static_cast<int64_t>(nonzero - i);
  }
  size_t e = s.find_first_of("eE", i);
  if (e != std::string_view::npos) {
    size_t j = e + 1;
    bool negative = j < s.size() && s[j] == '-';
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    int64_t exp = 0;
    for (; j < s.size(); ++j) exp = std::min<int64_t>(exp * 10 + (s[j] - '0'), int64_t{1} << 40);
    lead += negative ? -exp : exp;
  }
  return lead < 0;
}

}  // namespace

std::optional<int64_t> ParseInteger(std::string_view s) {
  s = DropPlus(s);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> ParseNumber(std::string_view s) {
  s = DropPlus(s);
  // Check the grammar first: from_chars would also take "inf", "nan" and a
  // prefix of "1e".
  size_t i = (!s.empty() && s[0] == '-') ? 1 : 0;
  size_t int_end = SkipDigits(s, i);
  bool digits = int_end > i;
  i = int_end;
  if (i < s.size() && s[i] == '.') {
    size_t frac_end = SkipDigits(s, i + 1);
    digits = digits || frac_end > i + 1;
    i = frac_end;
  }
  if (!digits) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    size_t exp_end = SkipDigits(s, j);
    if (exp_end == j) return std::nullopt;
    i = exp_end;
  }
  if (i != s.size()) return std::nullopt;
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Too small for a double rounds to zero, as a decimal reading would.
  if (ec == std::errc::result_out_of_range && BelowOne(s)) return s[0] == '-' ? -0.0 : 0.0;
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace tavik::config::internal
