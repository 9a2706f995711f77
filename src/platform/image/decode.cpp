/*
 * Recognises a picture by its leading bytes and passes it to the matching decoder, or fails with
 * ErrFormat. CheckDeclaredSize holds the shared rule on dimensions, which the JPEG and PNG
 * decoders apply after the header and before allocating pixels.
 */
#include "base/format.h"
#include "platform/image/codec.h"
#include "platform/image/size_check.h"

namespace tavik::image {

namespace internal {

Result<void> CheckDeclaredSize(int64_t width, int64_t height, const DecodeOptions& opts) {
  if (width <= 0 || height <= 0) return Fail(Errorf("%w: %dx%d", ErrEmpty, width, height));
  // Both sides come from 32-bit header fields, so the product fits 64 bits.
  if (opts.max_pixels > 0 && width * height > opts.max_pixels) {
    return Fail(Errorf("%w: %dx%d 超过 %d 像素", ErrTooLarge, width, height, opts.max_pixels));
  }
  return {};
}

}  // namespace internal

Format Sniff(std::string_view data) {
  if (data.starts_with("\xff\xd8\xff")) return Format::kJPEG;
  if (data.starts_with("\x89PNG\r\n\x1a\n")) return Format::kPNG;
  if (data.size() >= 12 && data.starts_with("RIFF") && data.substr(8, 4) == "WEBP") {
    return Format::kWebP;
  }
  return Format::kUnknown;
}

Result<Image> Decode(std::string_view data, const DecodeOptions& opts) {
  switch (Sniff(data)) {
    case Format::kJPEG: return DecodeJPEG(data, opts);
    case Format::kPNG: return DecodePNG(data, opts);
    case Format::kWebP: return DecodeWebP(data, opts);
    case Format::kUnknown: break;
  }
  return Fail(ErrFormat);
}

}  // namespace tavik::image
