#include "platform/image/codec.h"

namespace tavik::image {

Format Sniff(std::string_view data) {
  if (data.starts_with("\xff\xd8\xff")) return Format::kJPEG;
  if (data.starts_with("\x89PNG\r\n\x1a\n")) return Format::kPNG;
  if (data.size() >= 12 && data.starts_with("RIFF") && data.substr(8, 4) == "WEBP") {
    return Format::kWebP;
  }
  return Format::kUnknown;
}

Result<Image> Decode(std::string_view data) {
  switch (Sniff(data)) {
    case Format::kJPEG: return DecodeJPEG(data);
    case Format::kPNG: return DecodePNG(data);
    case Format::kWebP: return DecodeWebP(data);
    case Format::kUnknown: break;
  }
  return Fail(ErrFormat);
}

}  // namespace tavik::image
