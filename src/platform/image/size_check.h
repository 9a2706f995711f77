// Private to the codecs: the one check of a declared picture size, made
// after a decoder has read its header and before it takes pixel memory.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "platform/image/codec.h"

namespace tavik::image::internal {

// ErrEmpty for a 0 (or negative) side, ErrTooLarge when the product, taken
// in 64 bits, exceeds opts.max_pixels (when that is set).
[[nodiscard]] Result<void> CheckDeclaredSize(int64_t width, int64_t height,
                                             const DecodeOptions& opts);

}  // namespace tavik::image::internal
