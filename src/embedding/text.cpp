/*
 * Cuts texts into chunks, runs the chunks through a caller's embedder in batches and puts the
 * vectors back under the texts they came from. EmbedInBatches leaves out texts that IsZeroSemantic
 * rejects, cuts the others with splitChunks and notes the owner of each chunk. Lengths count
 * decoded characters, while the cuts use byte offsets.
 */
#include "embedding/text.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <optional>

#include "base/strings.h"
#include "base/utf8.h"

namespace tavik::embedding {
namespace {

constexpr std::array<char32_t, 34> kFillerParticles = {
    U'嗯', U'啊', U'哦', U'呃', U'哈', U'嘿', U'呜', U'哇', U'哎', U'呀', U'唉', U'呦',
    U'唷', U'喂', U'诶', U'噢', U'喔', U'欸', U'嘻', U'嗷', U'哒', U'呗', U'咯', U'咧',
    U'吧', U'嘛', U'呢', U'哟', U'呵', U'嘞', U'啦', U'咦', U'唔', U'哼'};

bool IsFiller(char32_t c) {
  return std::find(kFillerParticles.begin(), kFillerParticles.end(), c) != kFillerParticles.end();
}

bool IsSentenceEnd(char32_t c) {
  switch (c) {
    case U'\n':
    case U'!':
    case U'.':
    case U'?':
    case U'。':
    case U'！':
    case U'？':
      return true;
    default:
      return false;
  }
}

}  // namespace

bool IsZeroSemantic(std::string_view text) {
  text = strings::TrimSpace(text);
  size_t kept = 0;
  bool all_filler = true;
  for (size_t i = 0; i < text.size();) {
    const utf8::Decoded d = utf8::DecodeRune(text, i);
    i += d.width;
    // A byte that is not UTF-8 decodes as U+FFFD, which is no letter.
    const UChar32 c = static_cast<UChar32>(d.rune);
    if (!u_isalpha(c) && !u_isdigit(c)) continue;
    ++kept;
    if (!IsFiller(d.rune)) all_filler = false;
  }
  // "好" keeps one character and "嗯嗯" only particles, so neither has meaning; "嗯好" and "42" pass.
  return kept < 2 || all_filler;
}

namespace internal {

std::vector<std::string> splitChunks(std::string_view text, size_t limit) {
  // Byte offset of each character, and one past the last.
  std::vector<size_t> at;
  std::vector<char32_t> runes;
  at.reserve(text.size() + 1);
  runes.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const utf8::Decoded d = utf8::DecodeRune(text, i);
    at.push_back(i);
    runes.push_back(d.rune);
    i += d.width;
  }
  const size_t n = runes.size();
  at.push_back(text.size());
  // Returning here for a limit of 0 also protects the division below and a loop that would never
  // advance.
  if (n <= limit || limit == 0) return {std::string(text)};

  std::vector<std::string> chunks;
  chunks.reserve(n / limit + 2);
  const size_t min_cut = limit / 2;
  for (size_t start = 0; start < n;) {
    size_t end = start + limit;
    if (end >= n) {
      end = n;
    } else {
      // Tests p from end - 1 down to start + min_cut: with limit 384, indexes 383 to 192 of the
      // window. A cut chunk therefore has at least 193 characters, and exactly 384 if no sentence
      // end is found.
      for (size_t p = end; p-- > start + min_cut;) {
        if (IsSentenceEnd(runes[p])) {
          end = p + 1;
          break;
        }
      }
    }
    chunks.emplace_back(text.substr(at[start], at[end] - at[start]));
    start = end;
  }
  return chunks;
}

Result<DocumentVectors> EmbedInBatches(std::span<const std::string> texts, size_t batch,
                                       const Context& ctx, const BatchEmbedder& embed) {
  // A step of 0 would keep the batch loop at the same chunk forever.
  if (batch == 0) batch = 1;
  DocumentVectors out(texts.size());
  std::vector<std::string> chunks;
  std::vector<size_t> owner;  // the text of each chunk
  for (size_t i = 0; i < texts.size(); ++i) {
    if (IsZeroSemantic(texts[i])) continue;
    for (std::string& c : splitChunks(texts[i], kChunkLimit)) {
      chunks.push_back(std::move(c));
      owner.push_back(i);
    }
  }
  for (size_t from = 0; from < chunks.size(); from += batch) {
    if (std::optional<Error> err = ctx.Err()) return Fail(*err);
    const size_t n = std::min(batch, chunks.size() - from);
    Result<std::vector<Vector>> vecs = embed(std::span(chunks).subspan(from, n));
    if (!vecs) return Fail(vecs.error());
    // The embedder must return one vector per chunk, in order. Chunks were queued in text order,
    // so a text split across batches still gets its vectors in sequence.
    for (size_t k = 0; k < n; ++k) out[owner[from + k]].push_back(std::move((*vecs)[k]));
  }
  return out;
}

}  // namespace internal
}  // namespace tavik::embedding
