/*
 * Lower-cases UTF-8 text, byte by byte when it is pure ASCII and otherwise by decoding, mapping
 * and re-encoding one rune at a time.
 */
#include "config/text_case.h"

#include <unicode/uchar.h>

#include <algorithm>

#include "base/strings.h"
#include "base/utf8.h"

namespace tavik::config {

std::string ToLower(std::string_view s) {
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return strings::AsciiLower(s);
  }
  std::string out;
  // Only a first guess, since a mapped rune can differ in encoded length.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    utf8::Decoded d = utf8::DecodeRune(s, i);
    i += d.width;
    utf8::AppendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(d.rune))));
  }
  return out;
}

}  // namespace tavik::config
