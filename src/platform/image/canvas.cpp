/*
 * Writes pixels straight into the image's rows, four bytes each. Fill, Draw and DrawText first
 * intersect their target with clip_, so their loops need no bounds checks.
 */
#include "platform/image/canvas.h"

#include <cstring>

namespace tavik::image {

void Canvas::Fill(Rect r, Rgba c) {
  Rect d = r.Intersect(clip_);
  if (d.empty()) return;
  for (int y = d.y0; y < d.y1; ++y) {
    uint8_t* p = img_->Row(y) + static_cast<size_t>(d.x0) * 4;
    for (int x = d.x0; x < d.x1; ++x, p += 4) {
      p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = c.a;
    }
  }
}

void Canvas::Draw(const Image& src, int x, int y) {
  Rect d = Rect{x, y, x + src.width(), y + src.height()}.Intersect(clip_);
  if (d.empty()) return;
  size_t bytes = static_cast<size_t>(d.width()) * 4;
  for (int row = d.y0; row < d.y1; ++row) {
    // Maps the clipped corner back into the source: with x = -1 and d.x0 = 0, copying starts at
    // source column 1.
    const uint8_t* from = src.Row(row - y) + static_cast<size_t>(d.x0 - x) * 4;
    std::memcpy(img_->Row(row) + static_cast<size_t>(d.x0) * 4, from, bytes);
  }
}

int Canvas::DrawText(const Font& font, int x, int baseline, std::string_view text, Rgba c) {
  int top = baseline - font.ascent;
  for (unsigned char ch : text) {
    if (const auto* glyph = font.Glyph(ch)) {
      Rect d = Rect{x, top, x + font.width, top + font.height}.Intersect(clip_);
      for (int y = d.y0; y < d.y1; ++y) {
        uint8_t bits = (*glyph)[static_cast<size_t>(y - top)];
        for (int px = d.x0; px < d.x1; ++px) {
          // The top bit is the leftmost column: px - x = 2 tests 0x20.
          if (bits & (0x80 >> (px - x))) img_->Set(px, y, c);
        }
      }
    }
    x += font.advance;
  }
  return x;
}

}  // namespace tavik::image
