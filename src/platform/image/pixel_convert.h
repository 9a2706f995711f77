// Private to the codecs: conversions between straight and premultiplied
// alpha, with the rounding of Go's image/color (via 16-bit components), so
// decoded pixels match what the system's other tools compute.
#pragma once

#include <cstdint>

namespace tavik::image::internal {

// Straight 8-bit colour to premultiplied.
inline uint8_t Premultiply8(uint8_t c, uint8_t a) {
  uint32_t c16 = (uint32_t{c} * 0x101 * a) / 0xff;
  return static_cast<uint8_t>(c16 >> 8);
}

// Straight 16-bit colour to premultiplied 8-bit.
inline uint8_t Premultiply16(uint16_t c, uint16_t a) {
  uint32_t c16 = (uint32_t{c} * a) / 0xffff;
  return static_cast<uint8_t>(c16 >> 8);
}

// Premultiplied 8-bit colour back to straight.
inline uint8_t Unpremultiply8(uint8_t c, uint8_t a) {
  if (a == 0) return 0;
  if (a == 0xff) return c;
  uint32_t c16 = (uint32_t{c} * 0x101 * 0xffff) / (uint32_t{a} * 0x101);
  return static_cast<uint8_t>(c16 >> 8);
}

// Premultiplies a row of straight RGBA in place.
inline void PremultiplyRow(uint8_t* p, int width) {
  for (int x = 0; x < width; ++x, p += 4) {
    uint8_t a = p[3];
    if (a == 0xff) continue;
    p[0] = Premultiply8(p[0], a);
    p[1] = Premultiply8(p[1], a);
    p[2] = Premultiply8(p[2], a);
  }
}

}  // namespace tavik::image::internal
