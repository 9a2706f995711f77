// UTF-8 decoding, validation, repair and truncation on character boundaries.
// Decoding follows Go's unicode/utf8: overlong forms, surrogates and values
// above U+10FFFF are invalid and decode as U+FFFD with width 1.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavik::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct Decoded {
  char32_t rune;
  size_t width;  // 0 only at the end of input
};

// Decodes the rune starting at s[pos]. Invalid input gives {kRuneError, 1}.
Decoded DecodeRune(std::string_view s, size_t pos = 0);
// Appends the UTF-8 encoding of r (U+FFFD for invalid values).
void AppendRune(std::string& out, char32_t r);

bool Valid(std::string_view s);
// Each invalid byte becomes U+FFFD (as Go's JSON encoder repairs text).
std::string Repair(std::string_view s);
// Number of runes, invalid bytes counting one each.
size_t RuneCount(std::string_view s);

// The longest prefix of at most max_bytes bytes that does not split a
// character.
std::string_view TruncateBytes(std::string_view s, size_t max_bytes);
// Terminal columns of the text: East Asian Width Wide and Fullwidth
// characters count two, every other character (invalid bytes included) one.
size_t DisplayWidth(std::string_view s);

// The first max_runes characters.
std::string_view TruncateRunes(std::string_view s, size_t max_runes);

}  // namespace tavik::utf8
