// A fixed-width bitmap font for short labels (time stamps on shot grids).
#pragma once

#include <array>
#include <cstdint>

namespace tavik::image {

// Glyph images are `width` columns by `height` rows; a glyph's top row lies
// `ascent` rows above the baseline, and the pen moves `advance` columns per
// character. Immutable; safe to share.
struct Font {
  int advance;
  int width;
  int height;
  int ascent;
  int descent;
  char32_t first;  // the glyph table covers first .. first + glyphs.size() - 1
  // One byte per row, bit 7 the leftmost column.
  const std::array<std::array<uint8_t, 13>, 95>* glyphs;

  // Nullptr for characters the font has no glyph for.
  const std::array<uint8_t, 13>* Glyph(char32_t c) const {
    if (c < first || c - first >= glyphs->size()) return nullptr;
    return &(*glyphs)[c - first];
  }
};

// The misc-fixed 7x13 face, printable ASCII: advance 7, glyph images 6 wide,
// 13-pixel lines of ascent 11 and descent 2.
const Font& Fixed7x13();

}  // namespace tavik::image
