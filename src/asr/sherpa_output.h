// Reading the output of "sherpa-onnx-vad-with-offline-asr": one line per
// recognised speech piece, "<start> -- <end>: <text>" with the times in
// seconds, among banners and log lines that are skipped.
//
//   std::vector<Segment> segs = ParseOutput(outcome.stdout_text);
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "asr/backend.h"

namespace tavik::asr {

// Lines of this many bytes or more end the reading.
inline constexpr size_t kMaxOutputLine = 64 * 1024;

// The segments of the matching lines, in output order. A line matches
//   ^\s*([0-9]+(?:\.[0-9]+)?)\s*--\s*([0-9]+(?:\.[0-9]+)?)\s*:\s?(.*)$
// with \s one of space, tab, CR, LF and FF: plain decimal numbers (no sign,
// no exponent). Lines that do not match, and matches whose text is empty
// once trimmed, give nothing. A line of kMaxOutputLine bytes or more ends
// the reading; the segments before it are the result. Never fails.
[[nodiscard]] std::vector<Segment> ParseOutput(std::string_view text);

}  // namespace tavik::asr
