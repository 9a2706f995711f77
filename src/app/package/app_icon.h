// The application icon: the brand mark on a dark rounded square, rendered
// to a 1024x1024 PNG with `rsvg-convert`, scaled with Catmull-Rom, and put
// together as a macOS ".icns" with `iconutil`.
//
//   auto rendered = renderAppIconPNG(work + "/icon-base.png");
//   if (rendered && *rendered) buildICNS(work + "/icon-base.png", res + "/tavik.icns");
//
// Every step degrades instead of failing a build: without the converter the
// built-in 512x512 image stands in, without `iconutil` there is no ".icns".
// Temporary files (the ".svg" beside the output, the ".iconset" folder) go on
// every way out. Thread-compatible.
#pragma once

#include <string>

#include "base/error.h"

namespace tavik::package {

// The icon drawing: a 32x32 SVG holding the rounded square and the mark
// (coloured #d7d7d9) placed 4.8 units in and scaled 1.244 times. Fails with
// "品牌 SVG 格式异常" when the mark's text is not an svg element.
[[nodiscard]] Result<std::string> appIconSVG();

// Whether a PNG was written; an error only when the converter is present
// and a step of the rendering failed.
[[nodiscard]] Result<bool> renderAppIconPNG(const std::string& output);

// Whether the ".icns" was made: false without error when `iconutil` is
// missing.
[[nodiscard]] Result<bool> buildICNS(const std::string& source_png, const std::string& output);

// Writes a size x size PNG of the whole source, stretched to the square.
[[nodiscard]] Result<void> scalePNG(const std::string& source, const std::string& output, int size);

namespace internal {
// appIconSVG over a given mark text.
[[nodiscard]] Result<std::string> AppIconSVGFrom(std::string_view mark);
}  // namespace internal

}  // namespace tavik::package
