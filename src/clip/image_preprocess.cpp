/*
 * Takes a picture from file bytes to normalised float planes: decode, scale the shorter side, keep
 * the centre square, lay the channels out one after another. preprocess runs the steps after
 * decoding, but asks the resampler for the centre window alone when scaling is needed.
 * resizeShorter followed by centerCrop is the long way to the same pixels and builds the whole
 * scaled picture.
 */
#include "clip/image_preprocess.h"

#include <algorithm>
#include <limits>

#include "base/file.h"
#include "base/format.h"
#include "platform/image/codec.h"
#include "platform/image/resample.h"

namespace tavik::clip {

Result<image::Image> decodeImage(const std::string& path) {
  Result<std::string> data = ReadFile(path);
  if (!data) return Fail(Errorf("clip: 读取图片 %s: %w", path, data.error()));
  Result<image::Image> img = image::Decode(*data, image::kUntrustedDecode);
  if (!img) return Fail(Errorf("clip: 解码图片 %s: %w", path, img.error()));
  return img;
}

ScaledSize shorterSideSize(int64_t width, int64_t height, int s) {
  // Multiplying before the integer division keeps the precision: 301 x 1003 at s = 224 gives 1003
  // * 224 / 301 = 746. A square picture takes the second return and becomes s x s.
  if (width < height) return {s, height * s / width};
  return {width * s / height, s};
}

image::Image toRGBA(const image::Image& img) { return img; }

image::Image resizeShorter(const image::Image& img, int s) {
  if (img.empty() || s < 1) return image::Image();
  const ScaledSize size = shorterSideSize(img.width(), img.height(), s);
  if (size.width == img.width() && size.height == img.height()) return toRGBA(img);
  constexpr int64_t kMaxSide = std::numeric_limits<int>::max();
  // Has to come before the casts to int: a 1 x 60,000,000 strip at s = 224 would be 13,440,000,000
  // high.
  if (size.width > kMaxSide || size.height > kMaxSide) return image::Image();
  return image::ResizeCatmullRom(img, static_cast<int>(size.width), static_cast<int>(size.height));
}

image::Image centerCrop(const image::Image& img, int s) {
  if (img.width() == s && img.height() == s) return img;
  const int x0 = (img.width() - s) / 2;
  // An odd surplus drops one more row or column at the far side: 397 - 224 = 173 gives a corner at
  // 86 and leaves 87 columns beyond the square.
  const int y0 = (img.height() - s) / 2;
  image::Image out(s, s);
  for (int y = 0; y < s; ++y) {
    const uint8_t* from = img.Row(y0 + y) + static_cast<size_t>(x0) * 4;
    std::copy(from, from + static_cast<size_t>(s) * 4, out.Row(y));
  }
  return out;
}

std::vector<float> toNCHW(const image::Image& img, int s, const std::array<double, 3>& mean,
                          const std::array<double, 3>& std) {
  const size_t plane = static_cast<size_t>(s) * static_cast<size_t>(s);
  std::vector<float> out(3 * plane);
  const float m[3] = {static_cast<float>(mean[0]), static_cast<float>(mean[1]),
                      static_cast<float>(mean[2])};
  const float d[3] = {static_cast<float>(std[0]), static_cast<float>(std[1]),
                      static_cast<float>(std[2])};
  for (int y = 0; y < s; ++y) {
    const uint8_t* p = img.Row(y);
    const size_t row = static_cast<size_t>(y) * static_cast<size_t>(s);
    // Each channel fills its own plane, so c sits outside the x loop and dst runs over adjacent
    // floats. Alpha, the fourth byte of a pixel, is not read.
    for (int c = 0; c < 3; ++c) {
      float* dst = out.data() + c * plane + row;
      for (int x = 0; x < s; ++x) {
        dst[x] = (static_cast<float>(p[static_cast<size_t>(x) * 4 + c]) / 255.0f - m[c]) / d[c];
      }
    }
  }
  return out;
}

std::vector<float> preprocess(const image::Image& img, int s, const std::array<double, 3>& mean,
                              const std::array<double, 3>& std) {
  if (s < 1) s = 1;
  // Must precede shorterSideSize, which divides by a side of the picture.
  if (img.empty()) return toNCHW(image::Image(s, s), s, mean, std);
  const ScaledSize size = shorterSideSize(img.width(), img.height(), s);
  // The crop's corner in the scaled picture; both sides are at least s.
  const image::Window centre{(size.width - s) / 2, (size.height - s) / 2, s, s};
  // Nothing to scale, as with 448 x 224 at s = 224: cropping alone keeps the pixel values exactly
  // as decoded.
  if (size.width == img.width() && size.height == img.height()) {
    return toNCHW(centerCrop(img, s), s, mean, std);
  }
  return toNCHW(image::ResizeCatmullRomWindow(img, size.width, size.height, centre), s, mean, std);
}

}  // namespace tavik::clip
