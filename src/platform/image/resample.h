// Scaling with the Catmull-Rom kernel (cubic convolution, a = -0.5, support
// 2): separable, each output pixel centred on source position
// (i + 0.5) * scale - 0.5 per axis, the support widened by the scale when
// shrinking so every source pixel contributes, weights normalised to sum 1.
// Works on premultiplied RGBA, so transparent pixels do not bleed colour.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/image/image.h"

namespace tavik::image {

// The whole of `src` scaled to width x height (an empty image when either is
// below 1 or `src` is empty). The same size gives an exact copy.
// Thread-safe.
[[nodiscard]] Image ResizeCatmullRom(const Image& src, int width, int height);

// A part of a scaled picture: columns x .. x+width-1, rows y .. y+height-1.
// The origin is 64-bit because the whole scaled picture may be far larger
// than could be held (a thin strip scaled until its short side fills a
// square).
struct Window {
  int64_t x = 0, y = 0;
  int width = 0, height = 0;
};

// Exactly the pixels `win` of ResizeCatmullRom(src, width, height) would
// hold, computed without the rest: only the window's taps and the source rows
// they read. An empty image when `src` is empty or the window is empty or
// not inside width x height. Thread-safe.
[[nodiscard]] Image ResizeCatmullRomWindow(const Image& src, int64_t width, int64_t height,
                                           const Window& win);

namespace internal {

// The instruction sets the inner loops are compiled for; ResizeCatmullRom
// picks the widest the processor has. For benchmarks and tests.
enum class Isa { kDefault, kAvx2, kAvx512 };
std::vector<Isa> SupportedIsas();
const char* IsaName(Isa isa);
// REQUIRES: isa is one of SupportedIsas().
Image ResizeCatmullRomWith(Isa isa, const Image& src, int width, int height);
Image ResizeCatmullRomWindowWith(Isa isa, const Image& src, int64_t width, int64_t height,
                                 const Window& win);

}  // namespace internal

}  // namespace tavik::image
