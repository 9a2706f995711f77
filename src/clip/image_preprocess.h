// CLIP's image front end: a picture file becomes the vision tower's input.
// The shorter side is scaled to S with the Catmull-Rom resampler, the centre
// S x S square is kept, and its pixels become three planes of normalised
// floats, red then green then blue, rows top to bottom (a [1, 3, S, S]
// tensor).
//
//   Result<image::Image> img = decodeImage(path);   // JPEG, PNG or WebP by content
//   if (!img) return Fail(img.error());             // "clip: 解码图片 <path>: ..."
//   std::vector<float> input = preprocess(*img, 224, kCLIPMean, kCLIPStd);
//
// Pictures are premultiplied 8-bit RGBA (platform/image), so transparent
// areas count as black. Pure functions on the caller's thread; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/image/image.h"

namespace tavik::clip {

// The published CLIP normalisation (red, green, blue), as the default
// model's configuration carries it.
inline constexpr std::array<double, 3> kCLIPMean = {0.48145466, 0.4578275, 0.40821073};
inline constexpr std::array<double, 3> kCLIPStd = {0.26862954, 0.26130258, 0.27577711};

// The picture in the file, decoded by its content. "clip: 读取图片 %s: %w"
// when the file cannot be read; "clip: 解码图片 %s: %w" for any other format,
// damaged data, a declared size of 0 or more than 64 million pixels (refused
// from the header, before pixel memory is taken).
[[nodiscard]] Result<image::Image> decodeImage(const std::string& path);

// The scaled size: S x ⌊H·S/W⌋ when W < H, else ⌊W·S/H⌋ x S, in 64 bits
// (a thin strip gives a side far beyond what could be held).
// REQUIRES: width, height and s at least 1.
struct ScaledSize {
  int64_t width = 0;
  int64_t height = 0;
};
[[nodiscard]] ScaledSize shorterSideSize(int64_t width, int64_t height, int s);

// The whole picture with its shorter side scaled to `s`: a copy when that is
// its size already, else Catmull-Rom resampled. An empty image when `img` is
// empty, s < 1 or the result would not fit an Image; preprocess does not
// build it.
[[nodiscard]] image::Image resizeShorter(const image::Image& img, int s);

// The centre s x s square, its corner ⌊(W − s)/2⌋, ⌊(H − s)/2⌋; `img` itself
// when it is s x s. REQUIRES: both sides at least s.
[[nodiscard]] image::Image centerCrop(const image::Image& img, int s);

// 3·s·s values: (v / 255 − mean[c]) / std[c] in single precision for each
// channel value v, at c·s·s + y·s + x. REQUIRES: img is s x s.
[[nodiscard]] std::vector<float> toNCHW(const image::Image& img, int s,
                                        const std::array<double, 3>& mean,
                                        const std::array<double, 3>& std);

// A copy of the pixels as a working image of the same size (decoded
// pictures already are premultiplied RGBA with their origin at 0, 0).
[[nodiscard]] image::Image toRGBA(const image::Image& img);

// toNCHW(centerCrop(resizeShorter(img, s), s)), computed without the parts
// the crop drops: only the centre square is resampled, so its cost and
// memory do not depend on how long the longer side becomes. An empty `img`
// (or s < 1) gives the values of an all-black square.
[[nodiscard]] std::vector<float> preprocess(const image::Image& img, int s,
                                            const std::array<double, 3>& mean,
                                            const std::array<double, 3>& std);

}  // namespace tavik::clip
