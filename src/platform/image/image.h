// In-memory pictures: 8-bit RGBA with premultiplied alpha, rows top to
// bottom, no padding between rows. Every decoder of this layer produces this
// form and every encoder and drawing operation takes it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tavik::image {

// A colour with premultiplied alpha: r, g and b never exceed a.
struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 0;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

inline constexpr Rgba kBlack{0, 0, 0, 255};
inline constexpr Rgba kWhite{255, 255, 255, 255};

// Half-open: columns x0 .. x1-1, rows y0 .. y1-1.
struct Rect {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;

  int width() const { return x1 - x0; }
  int height() const { return y1 - y0; }
  bool empty() const { return x1 <= x0 || y1 <= y0; }
  Rect Intersect(const Rect& o) const {
    return {std::max(x0, o.x0), std::max(y0, o.y0), std::min(x1, o.x1), std::min(y1, o.y1)};
  }
  friend bool operator==(const Rect&, const Rect&) = default;
};

// Owns its pixels; a value type (copies copy the pixels). Thread-compatible.
class Image {
 public:
  Image() = default;
  // All pixels transparent black (0, 0, 0, 0). Sizes below 1 give an empty
  // image.
  Image(int width, int height)
      : width_(std::max(width, 0)), height_(std::max(height, 0)),
        pix_(static_cast<size_t>(width_) * static_cast<size_t>(height_) * 4) {
    if (width_ == 0 || height_ == 0) width_ = height_ = 0;
  }

  int width() const { return width_; }
  int height() const { return height_; }
  bool empty() const { return pix_.empty(); }
  Rect bounds() const { return {0, 0, width_, height_}; }
  size_t stride() const { return static_cast<size_t>(width_) * 4; }

  uint8_t* Row(int y) { return pix_.data() + static_cast<size_t>(y) * stride(); }
  const uint8_t* Row(int y) const { return pix_.data() + static_cast<size_t>(y) * stride(); }
  std::span<uint8_t> pixels() { return pix_; }
  std::span<const uint8_t> pixels() const { return pix_; }

  // REQUIRES: (x, y) inside bounds().
  Rgba At(int x, int y) const {
    const uint8_t* p = Row(y) + static_cast<size_t>(x) * 4;
    return {p[0], p[1], p[2], p[3]};
  }
  void Set(int x, int y, Rgba c) {
    uint8_t* p = Row(y) + static_cast<size_t>(x) * 4;
    p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = c.a;
  }

 private:
  int width_ = 0;
  int height_ = 0;
  std::vector<uint8_t> pix_;
};

}  // namespace tavik::image
