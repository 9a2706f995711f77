/*
 * Walks UTF-8 text one rune at a time, with DecodeRune as the shared decoder under validation,
 * repair, counting, truncation and width. Before the end of input it reports a width of at least
 * 1, even for invalid bytes, and the loops here rely on that to advance and end. The truncating
 * functions return views into their argument, so its bytes must outlive the result.
 */
#include "base/utf8.h"

#include <unicode/uchar.h>

namespace tavik::utf8 {

Decoded DecodeRune(std::string_view s, size_t pos) {
  if (pos >= s.size()) return {kRuneError, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  const size_t n = s.size() - pos;
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1};
  // The bound is tested before the byte is read, so a sequence cut off by the end of s is invalid
  // and nothing past the view is touched.
  auto cont = [&](size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  // C0 and C1 could start only overlong forms of values below 0x80. Leaving them out of the range
  // means the result needs no check, unlike in the longer forms.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return {kRuneError, 1};
    return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (p[1] & 0x3F)), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return {kRuneError, 1};
    char32_t r = ((b0 & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    // The lead byte alone does not rule these out: ED A0 80 yields 0xD800, a surrogate. Width 1
    // makes the caller resume at the next byte instead of skipping all three.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1};
    return {r, 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {kRuneError, 1};
    char32_t r = ((b0 & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    if (r < 0x10000 || r > kMaxRune) return {kRuneError, 1};
    return {r, 4};
  }
  return {kRuneError, 1};
}

void AppendRune(std::string& out, char32_t r) {
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

namespace {
// A genuine U+FFFD in the input is valid; only a decoding failure is not.
bool IsInvalid(std::string_view s, size_t pos, const Decoded& d) {
  // A real U+FFFD is the three bytes EF BF BD and decodes with width 3, so width 1 marks a
  // failure.
  return d.rune == kRuneError && d.width == 1 && static_cast<unsigned char>(s[pos]) >= 0x80;
}
}  // namespace

bool Valid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Decoded d = DecodeRune(s, i);
    if (IsInvalid(s, i, d)) return false;
    i += d.width;
  }
  return true;
}

std::string Repair(std::string_view s) {
  std::string out;
  // Exact for valid text; every replaced byte grows to three, so the string may still have to
  // reallocate.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out.push_back(s[i++]);
      continue;
    }
    Decoded d = DecodeRune(s, i);
    if (IsInvalid(s, i, d)) {
      AppendRune(out, kRuneError);
    } else {
      out.append(s.substr(i, d.width));
    }
    i += d.width;
  }
  return out;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += DecodeRune(s, i).width;
  return n;
}

std::string_view TruncateBytes(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    size_t w = DecodeRune(s, i).width;
    // With "ab中文" and a limit of 4, the third character would end at byte 5, so the result stays
    // at 2 bytes.
    if (i + w > max_bytes) break;
    i += w;
    end = i;
  }
  return s.substr(0, end);
}

std::string_view TruncateRunes(std::string_view s, size_t max_runes) {
  size_t i = 0;
  for (size_t n = 0; n < max_runes && i < s.size(); ++n) i += DecodeRune(s, i).width;
  return s.substr(0, i);
}

size_t DisplayWidth(std::string_view s) {
  size_t cols = 0;
  for (size_t i = 0; i < s.size();) {
    Decoded d = DecodeRune(s, i);
    i += d.width;
    int eaw = u_getIntPropertyValue(static_cast<UChar32>(d.rune), UCHAR_EAST_ASIAN_WIDTH);
    cols += (eaw == U_EA_WIDE || eaw == U_EA_FULLWIDTH) ? 2 : 1;
  }
  return cols;
}

}  // namespace tavik::utf8
