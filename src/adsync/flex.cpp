/*
 * Reads loosely typed JSON values and text as integers, floats, strings and micro-unit amounts,
 * giving 0 or an empty string for input it can't read instead of an error. The flex readers test
 * the kind of the value in turn and pass text on to the parse functions. The money conversions
 * build on flexFloat64 and round at the end, while parseDecimalMicros works on the digits
 * themselves and never passes through a double.
 */
#include "adsync/flex.h"

#include <sys/random.h>

#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/format.h"
#include "base/hash.h"
#include "base/strconv.h"
#include "base/strings.h"

namespace tavik::adsync {
namespace {

// A double holds 2^63 exactly but not the largest int64_t, so the upper checks use >= against this
// value.
constexpr double kInt64Limit = 9223372036854775808.0;  // 2^63

// A double truncated towards zero; 0 when it does not fit.
int64_t Truncate(double d) {
  // Checked first because casting an out-of-range double is undefined. -2^63 itself fits, hence
  // the strict lower bound.
  if (!std::isfinite(d) || d >= kInt64Limit || d < -kInt64Limit) return 0;
  return static_cast<int64_t>(d);
}

// Rounded half away from zero, saturating at the 64-bit range.
int64_t RoundSaturating(double d) {
  // NaN fails both comparisons below and would otherwise reach llround.
  if (std::isnan(d)) return 0;
  if (d >= kInt64Limit) return std::numeric_limits<int64_t>::max();
  if (d <= -kInt64Limit) return std::numeric_limits<int64_t>::min();
  return std::llround(d);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Number text that is a plain integer ("-12"), not "1.0" or "1e3".
bool IntegerText(std::string_view s) {
  if (!s.empty() && s.front() == '-') s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

double NumberValue(const json::Value& v) {
  if (const json::RawNumber* r = v.if_raw_number()) return strconv::ParseFloat64(r->text).value_or(0);
  return v.ToDouble().value_or(0);
}

}  // namespace

int64_t parseInt64(std::string_view s) {
  s = strings::TrimSpace(s);
  size_t end = 0;
  if (end < s.size() && (s[end] == '-' || s[end] == '+')) ++end;
  const size_t digits_from = end;
  while (end < s.size() && IsDigit(s[end])) ++end;
  if (end == digits_from) return 0;
  std::string_view number = s.substr(0, end);
  if (number.front() == '+') number.remove_prefix(1);
  return strconv::Atoi(number).value_or(0);
}

double parseFloat64(std::string_view s) {
  Result<double> d = strconv::ParseFloat64(strings::TrimSpace(s));
  return d ? *d : 0;
}

int64_t parseDecimalMicros(std::string_view s) {
  s = strings::TrimSpace(s);
  if (s.empty()) return 0;
  bool negative = false;
  if (s.front() == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  std::string_view whole = s;
  std::string fraction;
  if (size_t dot = s.find('.'); dot != std::string_view::npos) {
    whole = s.substr(0, dot);
    fraction.assign(s.substr(dot + 1));
  }
  // Padding before the cut gives exactly six digits, so joining them to the whole part multiplies
  // by a million: "12.5" becomes "12" + "500000". A stray character, as in "1e3", stays in the
  // digits and makes Atoi fail.
  fraction += "000000";
  fraction.resize(6);
  std::string digits(whole);
  digits += fraction;
  Result<int64_t> n = strconv::Atoi(digits);
  if (!n) return 0;
  return negative ? -*n : *n;
}

int64_t flexInt64(const json::Value* v) {
  if (!v) return 0;
  if (const json::RawNumber* r = v->if_raw_number()) {
    // Integer text skips the double, which has 53 bits of precision and would alter long ids such
    // as 1234567890123456789.
    if (IntegerText(r->text)) return strconv::Atoi(r->text).value_or(0);
    return Truncate(NumberValue(*v));
  }
  if (const int64_t* i = v->if_int()) return *i;
  if (v->if_uint()) return 0;  // beyond the signed range
  if (const double* d = v->if_double()) return Truncate(*d);
  if (const std::string* s = v->if_string()) return parseInt64(*s);
  if (const bool* b = v->if_bool()) return *b ? 1 : 0;
  return 0;
}

double flexFloat64(const json::Value* v) {
  if (!v) return 0;
  // Booleans are not numbers here, so true reads as 0, unlike in flexInt64.
  if (v->is_number()) return NumberValue(*v);
  if (const std::string* s = v->if_string()) return parseFloat64(*s);
  return 0;
}

std::string flexString(const json::Value* v) {
  if (!v) return "";
  if (const std::string* s = v->if_string()) return *s;
  if (const json::RawNumber* r = v->if_raw_number()) return r->text;
  if (const int64_t* i = v->if_int()) return std::to_string(*i);
  if (const uint64_t* u = v->if_uint()) return std::to_string(*u);
  if (const double* d = v->if_double()) {
    if (!std::isfinite(*d)) return "";
    if (*d == std::trunc(*d)) return fmt::format("{:.0f}", *d);
    // The bounds lie outside the decimal exponents a double can have, so 1e-7 prints as 0.0000001
    // and never with an exponent.
    return FormatFloatShortest(*d, -400, 400);
  }
  return "";
}

int64_t yuanToMicros(const json::Value* v) { return RoundSaturating(flexFloat64(v) * 1e6); }
int64_t fenToMicros(const json::Value* v) { return RoundSaturating(flexFloat64(v) * 1e4); }

std::string randomNonce() {
  unsigned char b[8];
  // A short read counts as failure too, since part of b would be uninitialised.
  if (getrandom(b, sizeof b, 0) == static_cast<ssize_t>(sizeof b)) return HexEncode(b, sizeof b);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return fmt::format("{:x}", static_cast<uint64_t>(ns));
}

}  // namespace tavik::adsync
