// Image file formats: JPEG (libturbojpeg), PNG (libpng), WebP (libwebp,
// decoding only), and decoding by content.
//
//   auto img = image::Decode(bytes);                     // JPEG, PNG or WebP
//   auto jpg = image::EncodeJPEG(*img, {.quality = 85});
//
// Decoders return premultiplied RGBA (opaque formats with alpha 255);
// encoders take it. All functions are thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/image/image.h"

namespace tavik::image {

// The content is none of the formats this layer reads.
inline const Error ErrFormat = Error::Sentinel("image: unknown format");

enum class Format { kUnknown, kJPEG, kPNG, kWebP };

// The format by the leading bytes (signatures of JPEG, PNG and RIFF/WEBP).
Format Sniff(std::string_view data);

// Decodes JPEG, PNG or WebP by content; anything else is ErrFormat.
[[nodiscard]] Result<Image> Decode(std::string_view data);

enum class Subsampling { k444, k422, k420, kGray };

struct JpegOptions {
  int quality = 75;  // 1 .. 100
  Subsampling subsampling = Subsampling::k420;
};

// Baseline JPEG of the colour channels; alpha is dropped, so a premultiplied
// translucent pixel keeps its darkened colour.
[[nodiscard]] Result<std::string> EncodeJPEG(const Image& img, const JpegOptions& opts = {});
[[nodiscard]] Result<Image> DecodeJPEG(std::string_view data);

// Non-interlaced 8-bit PNG at zlib's default level: RGB when every pixel is
// opaque, else RGBA with the alpha undone.
[[nodiscard]] Result<std::string> EncodePNG(const Image& img);
// Every PNG colour type and depth; 16-bit samples are reduced to 8 bits.
[[nodiscard]] Result<Image> DecodePNG(std::string_view data);

// Still WebP, lossy or lossless, with or without alpha (not animations).
[[nodiscard]] Result<Image> DecodeWebP(std::string_view data);

}  // namespace tavik::image
