// Clipped drawing onto an Image.
//
//   Canvas cell(grid, Rect{x, y, x + w, y + h});   // writes stay in the cell
//   cell.Draw(frame, x, y);
//   cell.Fill(box, Rgba{0, 0, 0, 160});
//   cell.DrawText(Fixed7x13(), pen_x, baseline, "00:01:05", kWhite);
//
// Every operation replaces pixels (no blending) and writes only inside the
// clip rectangle, which is always within the image: geometry that reaches
// past it is cut, never wrapped or written out of bounds.
#pragma once

#include <string_view>

#include "platform/image/font.h"
#include "platform/image/image.h"

namespace tavik::image {

// Borrows the image, which must outlive the canvas. Thread-compatible.
class Canvas {
 public:
  explicit Canvas(Image& img) : img_(&img), clip_(img.bounds()) {}
  Canvas(Image& img, Rect clip) : img_(&img), clip_(clip.Intersect(img.bounds())) {}

  const Rect& clip() const { return clip_; }
  // A canvas on the same image whose clip is also limited to `r`.
  Canvas Clipped(Rect r) const { return Canvas(*img_, clip_.Intersect(r)); }

  void Fill(Rect r, Rgba c);
  // Copies `src` with its top-left pixel at (x, y).
  void Draw(const Image& src, int x, int y);
  // Sets the pixels of each glyph in `c`, the pen starting at column x on the
  // baseline row; bytes the font has no glyph for only advance the pen.
  // Returns the pen's column after the text.
  int DrawText(const Font& font, int x, int baseline, std::string_view text, Rgba c);

 private:
  Image* img_;
  Rect clip_;
};

}  // namespace tavik::image
