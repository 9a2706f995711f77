// Image file formats: JPEG (libturbojpeg), PNG (libpng), WebP (libwebp,
// decoding only), and decoding by content.
//
//   auto img = image::Decode(bytes);                     // JPEG, PNG or WebP
//   auto jpg = image::EncodeJPEG(*img, {.quality = 85});
//
// Decoders return premultiplied RGBA (opaque formats with alpha 255);
// encoders take it. All functions are thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/image/image.h"

namespace tavik::image {

// The content is none of the formats this layer reads.
inline const Error ErrFormat = Error::Sentinel("image: unknown format");
// The header declares a width or height of 0.
inline const Error ErrEmpty = Error::Sentinel("image: 图像尺寸为零");
// The header declares more pixels than DecodeOptions allow.
inline const Error ErrTooLarge = Error::Sentinel("image: 图像过大");

// Pictures from outside (a query image) are refused by their declared size
// before any pixel memory is taken.
struct DecodeOptions {
  int64_t max_pixels = 0;  // width x height above this is ErrTooLarge; 0: no limit
  // A JPEG stream that libjpeg can only warn about (damaged, cut short)
  // fails instead of decoding with its missing part grey.
  bool strict = false;
};

// For pictures that come from outside (search by image): 64 million pixels
// at most (256 MB of RGBA), damaged JPEG streams refused.
inline constexpr DecodeOptions kUntrustedDecode{.max_pixels = 64'000'000, .strict = true};

enum class Format { kUnknown, kJPEG, kPNG, kWebP };

// The format by the leading bytes (signatures of JPEG, PNG and RIFF/WEBP).
Format Sniff(std::string_view data);

// Decodes JPEG, PNG or WebP by content; anything else is ErrFormat. Every
// decoder reads the size from its header first: 0 in either dimension is
// ErrEmpty, more than opts.max_pixels ErrTooLarge (the message gives the
// size).
[[nodiscard]] Result<Image> Decode(std::string_view data, const DecodeOptions& opts = {});

enum class Subsampling { k444, k422, k420, kGray };

struct JpegOptions {
  int quality = 75;  // 1 .. 100
  Subsampling subsampling = Subsampling::k420;
};

// Baseline JPEG of the colour channels; alpha is dropped, so a premultiplied
// translucent pixel keeps its darkened colour.
[[nodiscard]] Result<std::string> EncodeJPEG(const Image& img, const JpegOptions& opts = {});
[[nodiscard]] Result<Image> DecodeJPEG(std::string_view data, const DecodeOptions& opts = {});

// Non-interlaced 8-bit PNG at zlib's default level: RGB when every pixel is
// opaque, else RGBA with the alpha undone.
[[nodiscard]] Result<std::string> EncodePNG(const Image& img);
// Every PNG colour type and depth; 16-bit samples are reduced to 8 bits.
[[nodiscard]] Result<Image> DecodePNG(std::string_view data, const DecodeOptions& opts = {});

// Still WebP, lossy or lossless, with or without alpha (not animations).
[[nodiscard]] Result<Image> DecodeWebP(std::string_view data, const DecodeOptions& opts = {});

}  // namespace tavik::image
