// The brand mark and the built-in application icon.
//
//   std::string_view svg = brand::MarkSVG();      // 18x18, fill "currentColor"
//   std::string_view png = brand::AppIconPNG();   // 512x512, the mark on the dark rounded square
//
// Both are compiled into the executable. Immutable; thread-safe.
#pragma once

#include <string_view>

namespace tavik::brand {

// An 18x18 drawing (view box 0 0 18 18, root fill "none") of one even-odd
// path filled with "currentColor": a cat's head with two pointed ears and a
// play triangle cut out of its face.
std::string_view MarkSVG();

// The application icon as a 512x512 PNG, rendered once from the mark
// with the same drawing the packaging renders at 1024x1024.
std::string_view AppIconPNG();

}  // namespace tavik::brand
