// BertWordPiece: the tokenizer of BERT-family ONNX models. A basic pass
// cleans the text and cuts it into words (at white space, around each CJK
// ideograph and each punctuation or symbol character), lower-cases them when
// the model wants it, then greedy longest-match WordPiece splits each word
// into vocabulary pieces with "##" continuations.
//
//   Result<BertWordPiece> tkz = NewBertWordPiece(model_dir);   // vocab.txt, 512
//   Encoding enc = tkz->Encode("你好, World");
//   // enc.ids: [CLS] 你 好 , world [SEP] [PAD]...; every list MaxLen() long
//
// These are contracts with trained models, down to the character: lower-
// casing is the simple one-to-one Unicode mapping with accents kept, a word
// that cannot be split is one "[UNK]", invisible format characters such as
// U+200B are word characters. A general-purpose library tokenizer differs on
// each of these.
//
// Cost is linear in the text: a candidate piece is never longer than the
// longest vocabulary piece, and Encode stops reading once the pieces it
// keeps are complete.
//
// Immutable after construction: thread-safe, one instance serves any number
// of threads at once. Copies share the vocabulary.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tavik::embedding {

// The three model inputs of one text, each BertWordPiece::MaxLen() long.
struct Encoding {
  std::vector<int64_t> ids;
  std::vector<int64_t> attention_mask;  // 1 for [CLS], the pieces and [SEP]; 0 for padding
  std::vector<int64_t> token_types;     // all 0
};

class BertWordPiece;

namespace internal {
struct WordPieceVocab;
std::vector<std::string> tokenize(const BertWordPiece& tkz, std::string_view text);
std::vector<std::string> wordpiece(const BertWordPiece& tkz, std::string_view word);
}  // namespace internal

class BertWordPiece {
 public:
  // [CLS], the first MaxLen() - 2 pieces of the text, [SEP], then the id of
  // "[PAD]" (0 when the vocabulary lacks it) up to MaxLen(). Never fails.
  // With MaxLen() below 2 no piece fits: the lists hold the first MaxLen()
  // of [CLS] and [SEP], and are empty for MaxLen() <= 0.
  [[nodiscard]] Encoding Encode(std::string_view text) const;
  int MaxLen() const;

 private:
  friend Result<BertWordPiece> NewBertWordPiece(const std::string& dir);
  friend Result<BertWordPiece> NewBertWordPieceFromTokenizerJSON(const std::string& path,
                                                                 int max_len);
  friend std::vector<std::string> internal::tokenize(const BertWordPiece&, std::string_view);
  friend std::vector<std::string> internal::wordpiece(const BertWordPiece&, std::string_view);

  explicit BertWordPiece(std::shared_ptr<const internal::WordPieceVocab> vocab)
      : vocab_(std::move(vocab)) {}
  std::shared_ptr<const internal::WordPieceVocab> vocab_;
};

// From the model directory's "vocab.txt" (one piece a line, ids in order of
// first appearance, blank and repeated lines skipped) and, when it can be
// read, "tokenizer_config.json", whose raw text switches lower-casing off
// with "do_lower_case": false. Lower-casing is on otherwise; MaxLen() is 512.
// Fails with "wordpiece: 读词表: %w" and
// "wordpiece: 词表缺少 [UNK]/[CLS]/[SEP]".
[[nodiscard]] Result<BertWordPiece> NewBertWordPiece(const std::string& dir);

// From a "tokenizer.json" of model type "WordPiece": its vocabulary, the
// normalizer's "lowercase", [UNK], and the special tokens of the
// post-processor's "single" template ([CLS] the first found in the
// vocabulary, [SEP] the last). `max_len` is taken as it is. Fails with
// "wordpiece: 读 tokenizer.json: %w", "wordpiece: 解析 tokenizer.json: %w",
// "wordpiece: 不支持的 tokenizer 类型 %q（仅支持 WordPiece）" and
// "wordpiece: 词表缺少 [UNK]/[CLS]/[SEP]".
[[nodiscard]] Result<BertWordPiece> NewBertWordPieceFromTokenizerJSON(const std::string& path,
                                                                      int max_len);

// The two passes of Encode, for this component's tests.
namespace internal {
// The pieces of the whole text, with "##" on continuations and "[UNK]" for
// words that cannot be split; no special tokens, no length limit.
std::vector<std::string> tokenize(const BertWordPiece& tkz, std::string_view text);
// The pieces of one word as the basic pass leaves it.
std::vector<std::string> wordpiece(const BertWordPiece& tkz, std::string_view word);
// Unicode general category P* or S*.
bool isPunct(char32_t c);
}  // namespace internal

}  // namespace tavik::embedding
