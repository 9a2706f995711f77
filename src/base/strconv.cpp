/*
 * Turns text into integers and floats, with failures that wrap ErrSyntax or ErrRange and quote the
 * whole input. Atoi collects digits by hand; both float entry points share one template that
 * strips the sign, settles the special names and leaves the digits to from_chars. As from_chars
 * reports overflow and underflow with the same code, the magnitude helpers then decide between a
 * signed zero and a range error.
 */
#include "base/strconv.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "base/format.h"

namespace tavik::strconv {

namespace {

Error NumError(std::string_view fn, std::string_view s, const Error& cause) {
  return Errorf("strconv.%s: parsing %q: %w", fn, s, cause);
}

// Folds a alone, so b must be given in lower case.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// The decimal order of magnitude of a decimal mantissa with exponent, enough
// to tell an underflow (<= 0) from an overflow once from_chars reported one.
int64_t DecimalMagnitude(std::string_view body) {
  size_t i = 0;
  int64_t int_digits = 0;
  bool seen_nonzero = false;
  for (; i < body.size() && body[i] >= '0' && body[i] <= '9'; ++i) {
    if (body[i] != '0') seen_nonzero = true;
    if (seen_nonzero) ++int_digits;
  }
  int64_t mag = int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    int64_t leading_zeros = 0;
    for (; i < body.size() && body[i] >= '0' && body[i] <= '9'; ++i) {
      if (!seen_nonzero && body[i] == '0') ++leading_zeros;
      if (body[i] != '0') seen_nonzero = true;
    }
    // Without integer digits the zeros after the point count down: 0.001e5 has two of them, so the
    // result is -2 + 5 = 3.
    if (int_digits == 0) mag = -leading_zeros;
  }
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) neg = body[i++] == '-';
    int64_t e = 0;
    for (; i < body.size(); ++i) {
      // Capped at 2^40, so that an exponent of any length cannot overflow the 64-bit sum.
      e = std::min<int64_t>(e * 10 + (body[i] - '0'), int64_t{1} << 40);
    }
    mag += neg ? -e : e;
  }
  return mag;
}

// The binary exponent's sign of a hexadecimal mantissa "h.hhhp±d", for the
// same purpose.
int64_t HexMagnitude(std::string_view body) {
  size_t p = body.find_first_of("pP");
  int64_t mag = 0;
  // A hexadecimal digit before the point is worth four binary places, so 1.8p-2000 gives 4 - 2000
  // = -1996, an underflow.
  for (size_t i = 0; i < p && body[i] != '.'; ++i) mag += 4;
  size_t i = p + 1;
  bool neg = false;
  if (i < body.size() && (body[i] == '+' || body[i] == '-')) neg = body[i++] == '-';
  int64_t e = 0;
  for (; i < body.size(); ++i) e = std::min<int64_t>(e * 10 + (body[i] - '0'), int64_t{1} << 40);
  return mag + (neg ? -e : e);
}

template <typename F>
Result<F> ParseFloat(std::string_view s, std::string_view fn) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  // Go spells the specials itself: no sign on "nan", no "nan(...)".
  if (EqualFoldAscii(body, "inf") || EqualFoldAscii(body, "infinity")) {
    return neg ? -std::numeric_limits<F>::infinity() : std::numeric_limits<F>::infinity();
  }
  // Equal sizes mean that no sign was stripped, which is what turns away a signed nan.
  if (body.size() == s.size() && EqualFoldAscii(body, "nan")) {
    return std::numeric_limits<F>::quiet_NaN();
  }
  bool hex = body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X');
  if (hex) {
    body.remove_prefix(2);
    if (body.find_first_of("pP") == std::string_view::npos) {
      return Fail(NumError(fn, s, ErrSyntax));
    }
  }
  // from_chars would take a minus sign or a special name by itself; this test of the first
  // character rejects input such as +-1 and nan(x).
  if (body.empty() || !((body[0] >= '0' && body[0] <= '9') || body[0] == '.' ||
                        (hex && std::isxdigit(static_cast<unsigned char>(body[0]))))) {
    return Fail(NumError(fn, s, ErrSyntax));
  }
  F v{};
  const char* end = body.data() + body.size();
  auto [ptr, ec] = std::from_chars(body.data(), end, v,
                                   hex ? std::chars_format::hex : std::chars_format::general);
  // Tested before the range, so a number with trailing text is a syntax error even if it is also
  // too large, as in 1e39x.
  if (ptr != end || ec == std::errc::invalid_argument) return Fail(NumError(fn, s, ErrSyntax));
  if (ec == std::errc::result_out_of_range) {
    int64_t mag = hex ? HexMagnitude(body) : DecimalMagnitude(body);
    if (mag <= 0) return neg ? -F{0} : F{0};
    return Fail(NumError(fn, s, ErrRange));
  }
  return neg ? -v : v;
}

}  // namespace

Result<int64_t> Atoi(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return Fail(NumError("Atoi", s, ErrSyntax));
  // Accumulate the magnitude unsigned so that the most negative value fits.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t mag = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return Fail(NumError("Atoi", s, ErrSyntax));
    // Like Go, an overflow is reported where it happens, before later bytes.
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Holds exactly when mag * 10 + d would pass 2^63. With mag at 922337203685477580 a last digit
    // 8 is let through and 9 fails.
    if (mag > (kLimit - d) / 10) return Fail(NumError("Atoi", s, ErrRange));
    mag = mag * 10 + d;
  }
  if (!neg && mag == kLimit) return Fail(NumError("Atoi", s, ErrRange));
  // The magnitude 2^63 has no positive int64_t, so its negative is returned directly instead of by
  // negation.
  if (neg) return mag == kLimit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
  return static_cast<int64_t>(mag);
}

Result<float> ParseFloat32(std::string_view s) { return ParseFloat<float>(s, "ParseFloat"); }

Result<double> ParseFloat64(std::string_view s) { return ParseFloat<double>(s, "ParseFloat"); }

}  // namespace tavik::strconv
