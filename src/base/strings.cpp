/*
 * Trims, splits, joins and replaces UTF-8 text held as bytes. White space is found by decoding
 * runes, forward from the front and, through TrailingSpaceWidth, backward from the end; the case
 * mapping changes ASCII letters and leaves other bytes alone. TrimSpace returns a view into its
 * argument, so that text must outlive the result, while the functions that build strings return
 * copies.
 */
#include "base/strings.h"

#include <unicode/uchar.h>

#include "base/utf8.h"

namespace tavik::strings {

namespace {
bool IsSpace(char32_t r) {
  // Tab to carriage return also covers line feed, vertical tab and form feed; ICU is asked only
  // from 0x80 up.
  if (r < 0x80) return r == ' ' || (r >= '\t' && r <= '\r');
  return u_hasBinaryProperty(static_cast<UChar32>(r), UCHAR_WHITE_SPACE);
}

// Width of the white-space rune ending at `end`, or 0.
size_t TrailingSpaceWidth(std::string_view s, size_t end) {
  for (size_t w = 1; w <= 4 && w <= end; ++w) {
    const auto b = static_cast<unsigned char>(s[end - w]);
    if ((b & 0xC0) == 0x80) continue;  // continuation byte: look further back
    utf8::Decoded d = utf8::DecodeRune(s, end - w);
    // Gives up on bytes that do not form one whole rune up to end: a space followed by a stray
    // 0x80 decodes to width 1 while w is 2.
    if (d.width != w || (d.rune == utf8::kRuneError && b >= 0x80)) return 0;
    return IsSpace(d.rune) ? w : 0;
  }
  return 0;
}
}  // namespace

std::string_view TrimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    utf8::Decoded d = utf8::DecodeRune(s, b);
    if (!IsSpace(d.rune)) break;
    b += d.width;
  }
  size_t e = s.size();
  while (e > b) {
    size_t w = TrailingSpaceWidth(s, e);
    if (w == 0) break;
    e -= w;
  }
  return s.substr(b, e - b);
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && AsciiLower(a) == AsciiLower(b);
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator cuts between runes, and empty text then gives no pieces at all.
  if (sep.empty()) {
    for (size_t i = 0; i < s.size();) {
      size_t w = utf8::DecodeRune(s, i).width;
      out.emplace_back(s.substr(i, w));
      i += w;
    }
    return out;
  }
  size_t i = 0;
  for (;;) {
    size_t j = s.find(sep, i);
    if (j == std::string_view::npos) {
      out.emplace_back(s.substr(i));
      return out;
    }
    out.emplace_back(s.substr(i, j - i));
    i = j + sep.size();
  }
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  // start is npos between fields and otherwise the offset where the current field began.
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    utf8::Decoded d = utf8::DecodeRune(s, i);
    if (IsSpace(d.rune)) {
      if (start != std::string_view::npos) out.emplace_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += d.width;
  }
  if (start != std::string_view::npos) out.emplace_back(s.substr(start));
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // An empty from would be found at i again and again without moving i, and the loop would not
  // end.
  if (from.empty()) return std::string(s);
  std::string out;
  size_t i = 0;
  for (;;) {
    size_t j = s.find(from, i);
    if (j == std::string_view::npos) break;
    out.append(s.substr(i, j - i)).append(to);
    i = j + from.size();
  }
  out.append(s.substr(i));
  return out;
}

}  // namespace tavik::strings
