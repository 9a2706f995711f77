// Turning the model's per-frame scores into text: greedy CTC decoding and
// assembly of the emitted tokens.
//
//   std::vector<int64_t> ids = CtcGreedy(logits, frames, meta.vocab_size);
//   std::string text = TokensToText(ids, toks);
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "asr/tokens.h"

namespace tavik::asr {

// `scores` holds frames·vocab values, frame-major. Per frame the best id is
// the first index of the largest score (ties to the lowest id; a NaN never
// wins over an earlier score). An id is emitted when it is not the blank (0)
// and differs from the previous frame's best. Frames beyond what `scores`
// holds are not read.
[[nodiscard]] std::vector<int64_t> CtcGreedy(std::span<const float> scores, int64_t frames,
                                             int64_t vocab);

// Tags and markers that are not words: "<unk>", "<s>", "</s>", "<|...|>".
[[nodiscard]] bool IsSpecialToken(std::string_view token);

// The texts of the ids joined, "▁" read as a space, special tokens and ids
// outside the list skipped, Unicode white space trimmed at both ends.
[[nodiscard]] std::string TokensToText(std::span<const int64_t> ids, const TokenList& toks);

}  // namespace tavik::asr
