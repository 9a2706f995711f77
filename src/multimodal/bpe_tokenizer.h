// BPETokenizer: the tokenizer of the unified multimodal model, read from
// the model's "tokenizer.json" (model type BPE). Spaces become U+2581, the
// file's added tokens (such as "<bos>" and the media markers) are cut out of
// the text and map straight to their ids, and each piece between them is
// merged as one word: characters are the first symbols, a character missing
// from the vocabulary falls back to one byte token per UTF-8 byte ("<0xE4>"),
// and adjacent pairs merge by rank, lowest first, leftmost among equals.
//
//   Result<BPETokenizer> tkz = LoadBPETokenizer(dir + "/tokenizer.json");
//   std::vector<int32_t> ids = tkz->Encode("一段 text");   // <bos> … <eos>
//   std::vector<int32_t> run = tkz->EncodeNoTemplate("<|image>");
//   std::string back = tkz->Decode(ids);
//
// Cost: merging a piece of n symbols takes O(n log n) (a priority queue over
// the adjacent pairs, with the same result as merging the lowest-ranked pair
// one at a time); added tokens are found with a trie, so thousands of them
// cost no more than a few.
//
// Immutable after loading: thread-safe, one instance is shared by all
// callers without a lock. Copies share the tables.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tavik::multimodal {

class BPETokenizer;

namespace internal {
struct BPEModel;
struct addedSeg;
std::vector<addedSeg> splitAdded(const BPETokenizer& tkz, std::string_view text);
std::vector<int32_t> bpe(const BPETokenizer& tkz, std::string_view piece);
std::optional<int32_t> lookupAdded(const BPETokenizer& tkz, std::string_view text);
}  // namespace internal

class BPETokenizer {
 public:
  // The longest id list Encode returns.
  static constexpr int kMaxLen = 4096;

  // The begin id, the first kMaxLen - 2 ids of EncodeNoTemplate, the end id.
  [[nodiscard]] std::vector<int32_t> Encode(std::string_view text) const;
  // The bare ids, with no begin or end id and no length cap. Never fails:
  // unknown characters become byte tokens, are dropped, or take the unknown
  // id.
  [[nodiscard]] std::vector<int32_t> EncodeNoTemplate(std::string_view text) const;
  // The text of `ids`: begin and end ids and unknown ids are skipped, U+2581
  // becomes a space, and runs of byte tokens become their bytes when those
  // are valid UTF-8 (a broken run is dropped whole).
  [[nodiscard]] std::string Decode(std::span<const int32_t> ids) const;
  // The added token's id when `text` is one, else the vocabulary id.
  [[nodiscard]] std::optional<int32_t> TokenID(std::string_view text) const;

  int32_t UnkID() const;
  int32_t BosID() const;
  int32_t EosID() const;

 private:
  friend Result<BPETokenizer> LoadBPETokenizer(const std::string& path);
  friend std::vector<internal::addedSeg> internal::splitAdded(const BPETokenizer&, std::string_view);
  friend std::vector<int32_t> internal::bpe(const BPETokenizer&, std::string_view);
  friend std::optional<int32_t> internal::lookupAdded(const BPETokenizer&, std::string_view);
  explicit BPETokenizer(std::shared_ptr<const internal::BPEModel> model)
      : model_(std::move(model)) {}
  std::shared_ptr<const internal::BPEModel> model_;
};

// Reads and checks the file. Fails with "multimodal: 读取分词器 %s: %w",
// "multimodal: 解析 tokenizer.json: %w", "multimodal: 分词器算法 %q 不支持（仅
// BPE）", "multimodal: tokenizer.json 词表为空" and
// "multimodal: merges[%d] 格式无法解析", the first that applies.
[[nodiscard]] Result<BPETokenizer> LoadBPETokenizer(const std::string& path);

// The steps of EncodeNoTemplate and Decode, for this component's tests.
namespace internal {

// A piece of text after splitting: an added token with its id, or ordinary
// text (id -1) to be merged.
struct addedSeg {
  std::string text;
  int32_t id;
  bool operator==(const addedSeg&) const = default;
};

// Cuts `text` at the added tokens, the longest one where several start at
// the same place and the leftmost place first.
std::vector<addedSeg> splitAdded(const BPETokenizer& tkz, std::string_view text);
// The ids of one text piece, merged as one word.
std::vector<int32_t> bpe(const BPETokenizer& tkz, std::string_view piece);
// "<0x0A>" for 0x0A: upper-case hexadecimal digits.
std::string byteToken(uint8_t b);
// The byte of a byte token; nothing for any other text.
std::optional<uint8_t> parseByteToken(std::string_view text);
// The id of an added token's text (the latest entry of that text).
std::optional<int32_t> lookupAdded(const BPETokenizer& tkz, std::string_view text);

}  // namespace internal
}  // namespace tavik::multimodal
