/*
 * Turns a still WebP picture into a premultiplied RGBA image, checking the size its header
 * declares before taking pixel memory and reporting each failure as an error result.
 */
#include <webp/decode.h>

#include <new>

#include "base/format.h"
#include "platform/image/codec.h"
#include "platform/image/pixel_convert.h"
#include "platform/image/size_check.h"

namespace tavik::image {

Result<Image> DecodeWebP(std::string_view data, const DecodeOptions& opts) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  WebPBitstreamFeatures features;
  VP8StatusCode status = WebPGetFeatures(bytes, data.size(), &features);
  if (status != VP8_STATUS_OK) return Fail(Sprintf("webp: 无效的数据 (状态 %d)", int{status}));
  if (features.has_animation) return Fail("webp: 不支持动画");
  if (auto ok = internal::CheckDeclaredSize(features.width, features.height, opts); !ok) {
    return Fail(ok.error());
  }
  Image img;
  try {
    img = Image(features.width, features.height);
  } catch (const std::bad_alloc&) {
    return Fail(Sprintf("webp: 图像过大 (%dx%d)", features.width, features.height));
  }
  // The decoder writes straight into the image's own rows, so the buffer size and stride must
  // describe that same image.
  if (!WebPDecodeRGBAInto(bytes, data.size(), img.pixels().data(), img.pixels().size(),
                          static_cast<int>(img.stride()))) {
    return Fail("webp: 解码失败");
  }
  // WebP gives colours not multiplied by alpha; without an alpha channel every alpha is 255 and
  // multiplying would change nothing.
  if (features.has_alpha) {
    for (int y = 0; y < img.height(); ++y) internal::PremultiplyRow(img.Row(y), img.width());
  }
  return img;
}

}  // namespace tavik::image
