/*
 * Decodes per-frame scores to token ids, then joins the tokens' texts.
 */
#include "asr/ctc_decode.h"

#include <algorithm>

#include "base/strings.h"

namespace tavik::asr {

namespace {
constexpr std::string_view kWordMarker = "\u2581";
}  // namespace

std::vector<int64_t> CtcGreedy(std::span<const float> scores, int64_t frames, int64_t vocab) {
  std::vector<int64_t> out;
  if (vocab <= 0 || frames <= 0) return out;
  const auto v = static_cast<size_t>(vocab);
  // Division rounds down, so a partial last frame is dropped: 7 scores with a vocabulary of 4 give
  // one frame.
  const size_t t_max = std::min(static_cast<size_t>(frames), scores.size() / v);
  int64_t prev = -1;
  for (size_t t = 0; t < t_max; ++t) {
    const float* row = scores.data() + t * v;
    size_t best = 0;
    for (size_t k = 1; k < v; ++k) {
      // Strictly greater keeps the lowest id on a tie, and any comparison with NaN is false.
      if (row[k] > row[best]) best = k;
    }
    const auto id = static_cast<int64_t>(best);
    if (id != 0 && id != prev) out.push_back(id);
    // Updated on blanks too, so 5, 0, 5 emits 5 twice while 5, 5 emits it once.
    prev = id;
  }
  return out;
}

bool IsSpecialToken(std::string_view token) {
  if (token == "<unk>" || token == "<s>" || token == "</s>") return true;
  // "<|>" also matches, its one bar serving both ends.
  return token.size() >= 2 && token.starts_with("<|") && token.ends_with("|>");
}

std::string TokensToText(std::span<const int64_t> ids, const TokenList& toks) {
  std::string text;
  for (int64_t id : ids) {
    if (id < 0 || static_cast<uint64_t>(id) >= toks.size()) continue;
    const std::string& tok = toks[static_cast<size_t>(id)];
    if (IsSpecialToken(tok)) continue;
    text += strings::ReplaceAll(tok, kWordMarker, " ");
  }
  return std::string(strings::TrimSpace(text));
}

}  // namespace tavik::asr
