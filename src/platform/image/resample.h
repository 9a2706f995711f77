// Scaling with the Catmull-Rom kernel (cubic convolution, a = -0.5, support
// 2): separable, each output pixel centred on source position
// (i + 0.5) * scale - 0.5 per axis, the support widened by the scale when
// shrinking so every source pixel contributes, weights normalised to sum 1.
// Works on premultiplied RGBA, so transparent pixels do not bleed colour.
#pragma once

#include <vector>

#include "platform/image/image.h"

namespace tavik::image {

// The whole of `src` scaled to width x height (an empty image when either is
// below 1 or `src` is empty). The same size gives an exact copy.
// Thread-safe.
[[nodiscard]] Image ResizeCatmullRom(const Image& src, int width, int height);

namespace internal {

// The instruction sets the inner loops are compiled for; ResizeCatmullRom
// picks the widest the processor has. For benchmarks and tests.
enum class Isa { kDefault, kAvx2, kAvx512 };
std::vector<Isa> SupportedIsas();
const char* IsaName(Isa isa);
// REQUIRES: isa is one of SupportedIsas().
Image ResizeCatmullRomWith(Isa isa, const Image& src, int width, int height);

}  // namespace internal

}  // namespace tavik::image
