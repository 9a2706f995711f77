/*
 * Turns a picture file into a padded patch table: read, decode, choose a size, resample if the
 * size differs, then copy the pixels out patch by patch as floats. The target size comes first
 * because it fixes the patch grid and so both counts. Read and decode errors return early with the
 * path in the message.
 */
#include "multimodal/image_preprocess.h"

#include <algorithm>
#include <cmath>

#include "base/file.h"
#include "base/format.h"
#include "platform/image/codec.h"
#include "platform/image/resample.h"

namespace tavik::multimodal {

std::pair<int64_t, int64_t> gemmaTargetSize(int64_t width, int64_t height) {
  const double s = std::sqrt(static_cast<double>(kPixelBudget) /
                             (static_cast<double>(width) * static_cast<double>(height)));
  const auto side = [&](int64_t v) {
    // The cast drops the fraction before the rounding to 48. For 1920 x 1080, s is about 0.5578:
    // 1920 gives 1070, then 1056, and 1080 gives 602, then 576.
    return static_cast<int64_t>(static_cast<double>(v) * s) / kSideMultiple * kSideMultiple;
  };
  const int64_t tw = side(width);
  const int64_t th = side(height);
  if (tw == 0 && th == 0) return {kSideMultiple, kSideMultiple};
  if (tw == 0) return {kSideMultiple, std::min(kSideMultiple * (height / width), kStripLongSide)};
  if (th == 0) return {std::min(kSideMultiple * (width / height), kStripLongSide), kSideMultiple};
  return {tw, th};
}

VisionFeatures PreprocessGemmaImageFrom(const image::Image& img) {
  VisionFeatures f;
  f.Pixels.assign(static_cast<size_t>(kPatchRows * kPatchValues), 0.0f);
  f.Positions.assign(static_cast<size_t>(kPatchRows * 2), -1);
  if (img.empty()) return f;
  const auto [tw, th] = gemmaTargetSize(img.width(), img.height());
  // The size rule keeps both sides within 645120 pixels, far inside int.
  const image::Image scaled =
      tw == img.width() && th == img.height()
          ? image::Image()
          : image::ResizeCatmullRom(img, static_cast<int>(tw), static_cast<int>(th));
  // When the size already matches, scaled stays empty and pic refers to the caller's image without
  // a copy.
  const image::Image& pic = scaled.empty() ? img : scaled;

  const int cols = static_cast<int>(tw) / kPatchSide;
  const int rows = static_cast<int>(th) / kPatchSide;
  float* out = f.Pixels.data();
  for (int pr = 0; pr < rows; ++pr) {
    for (int pc = 0; pc < cols; ++pc, out += kPatchValues) {
      const auto p = static_cast<size_t>(pr * cols + pc);
      f.Positions[2 * p] = pc;
      f.Positions[2 * p + 1] = pr;
      float* v = out;
      for (int y = 0; y < kPatchSide; ++y) {
        const uint8_t* px = pic.Row(pr * kPatchSide + y) + static_cast<size_t>(pc) * kPatchSide * 4;
        // px moves four bytes a pixel but v takes three values, so the fourth byte is dropped.
        for (int x = 0; x < kPatchSide; ++x, px += 4) {
          *v++ = static_cast<float>(px[0]) / 255.0f;
          *v++ = static_cast<float>(px[1]) / 255.0f;
          *v++ = static_cast<float>(px[2]) / 255.0f;
        }
      }
    }
  }
  f.NumPatches = static_cast<int64_t>(rows) * cols;
  // The division is exact: sides that are multiples of 48 make rows and cols multiples of 3. 1056
  // x 576 gives 66 x 36 = 2376 patches, so 264 soft tokens.
  f.SoftTokens = f.NumPatches / kPatchesPerSoftToken;
  return f;
}

Result<VisionFeatures> PreprocessGemmaImage(const std::string& path) {
  Result<std::string> data = ReadFile(path);
  if (!data) return Fail(Errorf("multimodal: 读取图片 %s: %w", path, data.error()));
  Result<image::Image> img = image::Decode(*data, image::kUntrustedDecode);
  if (!img) return Fail(Errorf("multimodal: 解码图片 %s: %w", path, img.error()));
  return PreprocessGemmaImageFrom(*img);
}

}  // namespace tavik::multimodal
