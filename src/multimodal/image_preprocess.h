// The vision front end of the unified multimodal engine: a picture becomes a
// fixed-size table of 16 x 16 patches with their positions. The picture is
// first scaled (Catmull-Rom) to a size near a budget of 645120 pixels whose
// sides are multiples of 48, so that every 3 x 3 block of patches becomes
// one soft token of the vision tower.
//
//   Result<VisionFeatures> f = PreprocessGemmaImage(path);   // JPEG, PNG or WebP
//   if (!f) return Fail(f.error());                          // "multimodal: 解码图片 ..."
//   // f->Pixels [1, 2520, 768], f->Positions [1, 2520, 2], f->SoftTokens outputs expected
//
// Pure computation on the caller's thread; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/image/image.h"

namespace tavik::multimodal {

inline constexpr int64_t kPixelBudget = 645120;
inline constexpr int64_t kSideMultiple = 48;
inline constexpr int kPatchSide = 16;
inline constexpr int64_t kPatchValues = kPatchSide * kPatchSide * 3;  // 768
// The most patches the size rule can give: 645120 / 256.
inline constexpr int64_t kPatchRows = kPixelBudget / (kPatchSide * kPatchSide);
inline constexpr int64_t kPatchesPerSoftToken = 9;
inline constexpr int64_t kStripLongSide = 1488;

struct VisionFeatures {
  // kPatchRows x kPatchValues: patch p (row of patches by row, left to right)
  // at p * 768, its pixels row by row, each red, green, blue in 0..1; rows
  // past NumPatches are 0.
  std::vector<float> Pixels;
  // kPatchRows x 2: (patch column, patch row) of patch p at 2p; (-1, -1) for
  // the unused rows.
  std::vector<int64_t> Positions;
  int64_t NumPatches = 0;  // (width / 16) x (height / 16) of the scaled picture
  int64_t SoftTokens = 0;  // NumPatches / 9
};

// The scaled size of a width x height picture: s = √(645120 / (w·h)), each
// side ⌊side·s⌋ rounded down to a multiple of 48; a side that comes out 0
// (a strip more than about 280 times longer than wide) is 48 and the other
// 48·⌊long / short⌋, at most 1488; both 0 gives 48 x 48. Never more than
// 645120 pixels. REQUIRES: width and height at least 1.
[[nodiscard]] std::pair<int64_t, int64_t> gemmaTargetSize(int64_t width, int64_t height);

// The patch table of a decoded picture. Never fails; an empty picture gives
// an all-padding table with no patches, which the engine refuses.
[[nodiscard]] VisionFeatures PreprocessGemmaImageFrom(const image::Image& img);

// The picture in the file, decoded by its content, then
// PreprocessGemmaImageFrom. "multimodal: 读取图片 %s: %w" when the file
// cannot be read, "multimodal: 解码图片 %s: %w" for another format, damaged
// data, a declared size of 0 or more than 64 million pixels (refused from
// the header).
[[nodiscard]] Result<VisionFeatures> PreprocessGemmaImage(const std::string& path);

}  // namespace tavik::multimodal
