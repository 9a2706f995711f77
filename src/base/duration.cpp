/*
 * Converts durations to and from text and rounds them, all in int64 nanoseconds. Formatting fills
 * a small buffer from its end towards its start, smallest unit first, so no length is needed
 * beforehand. Parsing sums number and unit pairs in uint64 and applies the sign last, with 2^63 as
 * the bound throughout because the lowest int64 has that magnitude.
 */
#include "base/duration.h"

#include <cstdint>
#include <limits>

#include "base/format.h"

namespace tavik {

namespace {

// Writes v/10^prec with trailing zeros of the fraction dropped, right to left
// into buf ending at w; returns the new start. Mirrors Go's fmtFrac/fmtInt.
size_t FmtFrac(char* buf, size_t w, uint64_t v, int prec, uint64_t* rest) {
  // Turns true at the first nonzero digit from the right. With v 1100 and prec 3, two zeros are
  // dropped, then 1 and the dot are written and rest becomes 1, which reads 1.1. An all-zero
  // fraction writes no dot.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  *rest = v;
  return w;
}

size_t FmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
  } else {
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  }
  return w;
}

}  // namespace

std::string FormatDuration(Duration d) {
  char buf[32];
  size_t w = sizeof buf;
  const int64_t n = d.count();
  // Adding one before negating keeps the lowest int64 in range; its magnitude, 2^63, fits only the
  // unsigned type.
  uint64_t u = n < 0 ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  const bool neg = n < 0;
  if (u < 1000000000ULL) {
    int prec = 0;
    --w;
    buf[w] = 's';
    // Leaves w on the slot for the unit's prefix, which the branches below fill.
    --w;
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // "µ" is two bytes; the 's' already sits at the end.
      buf[w] = '\xb5';
      --w;
      buf[w] = '\xc2';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    w = FmtFrac(buf, w, u, prec, &u);
    w = FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FmtFrac(buf, w, u, 9, &u);
    // u now holds whole seconds. Larger units appear only when nonzero, but smaller ones are then
    // kept: 900 seconds give 15m0s.
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Result<Duration> ParseDuration(std::string_view orig) {
  auto invalid = [&] { return Fail("time: invalid duration " + Quote(orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, with or without a sign.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Tested before multiplying, so the product cannot wrap unnoticed. The flag stays set while
      // the remaining digits are consumed.
      if (v > (uint64_t{1} << 63) / 10) overflow = true;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > (uint64_t{1} << 63)) overflow = true;
      ++i;
    }
    if (overflow) return invalid();
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool fover = false;
      while (j < s.size() && s[j] >= '0' && s[j] <= '9') {
        if (!fover) {
          if (f > (kMax - 9) / 10) {
            fover = true;  // further digits cannot change the result
          } else {
            f = f * 10 + static_cast<uint64_t>(s[j] - '0');
            scale *= 10;
          }
        }
        ++j;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // Digits on one side of the dot are enough: 1.s and .5s pass, .s does not.
    if (!pre && !post) return invalid();
    // Unit.
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !(s[k] >= '0' && s[k] <= '9')) ++k;
    if (k == 0) return Fail("time: missing unit in duration " + Quote(orig));
    std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit = 0;
    if (u == "ns") unit = 1;
    else if (u == "us" || u == "\xc2\xb5s" || u == "\xce\xbcs") unit = 1000;
    else if (u == "ms") unit = 1000000;
    else if (u == "s") unit = 1000000000ULL;
    else if (u == "m") unit = 60ULL * 1000000000ULL;
    else if (u == "h") unit = 3600ULL * 1000000000ULL;
    else return Fail("time: unknown unit " + Quote(u) + " in duration " + Quote(orig));
    // Dividing the bound avoids an overflowing product. For h the limit is 2562047, so 3000000h is
    // refused here.
    if (v > (uint64_t{1} << 63) / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For 1.5h, f is 5 and scale is 10: 5 times 360000000000 adds 1800000000000 ns, half an
      // hour. Parts below a nanosecond are cut off.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > (uint64_t{1} << 63)) return invalid();
    }
    total += v;
    if (total > (uint64_t{1} << 63)) return invalid();
  }
  // total may be 2^63, one more than int64 holds, so one is taken off before the cast and given
  // back after negating.
  if (neg) return Duration(-static_cast<int64_t>(total - 1) - 1);
  if (total > kMax) return invalid();
  return Duration(static_cast<int64_t>(total));
}

Duration RoundDuration(Duration d, Duration m) {
  const int64_t dn = d.count(), mn = m.count();
  if (mn <= 0) return d;
  auto less_than_half = [](int64_t x, int64_t y) {
    // Doubled as unsigned, since twice a large int64 would overflow.
    return static_cast<uint64_t>(x) + static_cast<uint64_t>(x) < static_cast<uint64_t>(y);
  };
  int64_t r = dn % mn;
  if (dn < 0) {
    // The remainder has the sign of dn, so it is made positive. For -1500us and 1ms it is 500us,
    // not less than half, and the result is -2ms.
    r = -r;
    if (less_than_half(r, mn)) return Duration(dn + r);
    if (dn >= std::numeric_limits<int64_t>::min() + (mn - r)) return Duration(dn - (mn - r));
    return Duration(std::numeric_limits<int64_t>::min());
  }
  if (less_than_half(r, mn)) return Duration(dn - r);
  // Compares with the maximum less the step, because the sum itself could overflow.
  if (dn <= std::numeric_limits<int64_t>::max() - (mn - r)) return Duration(dn + (mn - r));
  return Duration(std::numeric_limits<int64_t>::max());
}

}  // namespace tavik
