// Content types: by file extension, and by sniffing a body's first bytes.
#pragma once

#include <string_view>

namespace tavik::http {

// The type for an extension such as ".mp4" (case ignored), "" when unknown.
std::string_view ContentTypeByExtension(std::string_view ext);

// A type for the first bytes of a body (at most 512 are looked at):
// HTML, XML, PDF, the common image, audio and video signatures, gzip, zip,
// "text/plain; charset=utf-8" for text, else "application/octet-stream".
std::string_view DetectContentType(std::string_view data);

}  // namespace tavik::http
