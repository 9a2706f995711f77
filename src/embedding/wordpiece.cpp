#include "embedding/wordpiece.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <utility>

#include <boost/unordered/unordered_flat_map.hpp>

#include "base/string_map.h"
#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/utf8.h"
#include "platform/json/parse.h"

namespace tavik::embedding {
namespace internal {

using PieceMap = boost::unordered_flat_map<std::string, int64_t, StringHash, StringEq>;

struct WordPieceVocab {
  PieceMap pieces;         // every vocabulary entry, as it stands
  PieceMap continuations;  // the entries that begin "##", without it
  // For each byte length n up to the longest key of each map, the greatest
  // key length <= n (0 for none). Candidates are tried only at lengths that
  // occur, never past the longest piece, which keeps a long word linear.
  std::vector<uint32_t> piece_lengths;
  std::vector<uint32_t> continuation_lengths;
  bool lower = true;
  int max_len = 512;
  int64_t unk_id = -1;
  int64_t cls_id = -1;
  int64_t sep_id = -1;
  int64_t pad_id = 0;

  // A text already present keeps its first id.
  void Add(std::string text, int64_t id) {
    if (text.starts_with("##")) {
      std::string rest = text.substr(2);
      continuations.emplace(std::move(rest), id);
    }
    pieces.emplace(std::move(text), id);
  }
  // REQUIRES: every key is in; before the first lookup.
  void IndexLengths() {
    piece_lengths = LengthIndex(pieces);
    continuation_lengths = LengthIndex(continuations);
  }
  static std::vector<uint32_t> LengthIndex(const PieceMap& map) {
    std::vector<uint32_t> index;
    for (const auto& [key, id] : map) {
      if (index.size() <= key.size()) index.resize(key.size() + 1, 0);
      index[key.size()] = static_cast<uint32_t>(key.size());
    }
    for (size_t n = 1; n < index.size(); ++n) index[n] = std::max(index[n], index[n - 1]);
    return index;
  }
  std::optional<int64_t> Find(std::string_view text) const {
    auto it = pieces.find(text);
    if (it == pieces.end()) return std::nullopt;
    return it->second;
  }
};

}  // namespace internal

namespace {

using internal::WordPieceVocab;

constexpr std::string_view kUnk = "[UNK]";
constexpr std::string_view kMissingSpecial = "wordpiece: 词表缺少 [UNK]/[CLS]/[SEP]";

enum class CharClass : uint8_t {
  kDrop,   // NUL, U+FFFD and control characters other than tab, LF, CR
  kSpace,  // ends the current word
  kAlone,  // a CJK ideograph, punctuation or symbol: a word by itself
  kWord,   // part of the current word
};

constexpr std::array<CharClass, 128> MakeAsciiClasses() {
  std::array<CharClass, 128> t{};
  for (int c = 0; c < 128; ++c) {
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ') {
      t[c] = CharClass::kSpace;
    } else if (c < 0x20 || c == 0x7F) {
      t[c] = CharClass::kDrop;
    } else if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      t[c] = CharClass::kWord;
    } else {
      t[c] = CharClass::kAlone;
    }
  }
  return t;
}
constexpr std::array<CharClass, 128> kAsciiClasses = MakeAsciiClasses();

bool IsCJK(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2B73F) ||
         (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B820 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

CharClass Classify(char32_t c) {
  if (c < 0x80) return kAsciiClasses[c];
  // U+0080…U+009F are C1 controls; U+FFFD also stands for every invalid byte.
  if (c <= 0x9F || c == utf8::kRuneError) return CharClass::kDrop;
  if (IsCJK(c)) return CharClass::kAlone;
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE)) return CharClass::kSpace;
  if (internal::isPunct(c)) return CharClass::kAlone;
  return CharClass::kWord;
}

void AppendChar(std::string& word, char32_t c, bool lower) {
  if (c < 0x80) {
    char b = static_cast<char>(c);
    if (lower && b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    word.push_back(b);
    return;
  }
  // The simple one-to-one mapping: no accent stripping, no expansion.
  if (lower) c = static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
  utf8::AppendRune(word, c);
}

// Calls on_word(std::string_view) for each word of the basic pass, lower-
// cased when `lower`, until it returns false.
template <typename OnWord>
void ForEachWord(std::string_view text, bool lower, OnWord&& on_word) {
  std::string word;
  size_t i = 0;
  while (i < text.size()) {
    char32_t c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
    } else {
      utf8::Decoded d = utf8::DecodeRune(text, i);
      c = d.rune;
      i += d.width;
    }
    switch (Classify(c)) {
      case CharClass::kDrop:
        break;
      case CharClass::kSpace:
        if (!word.empty()) {
          if (!on_word(std::string_view(word))) return;
          word.clear();
        }
        break;
      case CharClass::kAlone:
        if (!word.empty()) {
          if (!on_word(std::string_view(word))) return;
          word.clear();
        }
        AppendChar(word, c, lower);
        if (!on_word(std::string_view(word))) return;
        word.clear();
        break;
      case CharClass::kWord:
        AppendChar(word, c, lower);
        break;
    }
  }
  if (!word.empty()) on_word(std::string_view(word));
}

bool IsContinuationByte(char b) { return (static_cast<unsigned char>(b) & 0xC0) == 0x80; }

// A piece as a byte range of its word; begin == end stands for [UNK].
struct Piece {
  size_t begin;
  size_t end;
  int64_t id;
};

// Greedy longest match from the word's start. Appends the pieces of `word`
// (valid UTF-8, not empty) to `out`, or one [UNK] in their place when some
// start has no candidate in the vocabulary. Keeps `out` at most `cap` long,
// but still reads the whole word: a failure anywhere makes it one [UNK].
void SplitWord(const WordPieceVocab& v, std::string_view word, size_t cap,
               std::vector<Piece>& out) {
  const size_t mark = out.size();
  size_t start = 0;
  while (start < word.size()) {
    const bool first = start == 0;
    const internal::PieceMap& map = first ? v.pieces : v.continuations;
    const std::vector<uint32_t>& lengths = first ? v.piece_lengths : v.continuation_lengths;
    const size_t rest = word.size() - start;
    size_t n = lengths.empty() ? 0 : lengths[std::min(rest, lengths.size() - 1)];
    const int64_t* id = nullptr;
    size_t end = start;
    while (n > 0) {
      end = start + n;
      // Candidates are whole characters.
      if (end == word.size() || !IsContinuationByte(word[end])) {
        auto it = map.find(word.substr(start, n));
        if (it != map.end()) {
          id = &it->second;
          break;
        }
      }
      n = lengths[n - 1];
    }
    if (id == nullptr) {
      out.resize(mark);
      if (out.size() < cap) out.push_back({0, 0, v.unk_id});
      return;
    }
    if (out.size() < cap) out.push_back({start, end, *id});
    start = end;
  }
}

std::string PieceText(std::string_view word, const Piece& p) {
  if (p.begin == p.end) return std::string(kUnk);
  std::string s = p.begin == 0 ? "" : "##";
  s.append(word.substr(p.begin, p.end - p.begin));
  return s;
}

}  // namespace

namespace internal {

bool isPunct(char32_t c) {
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_P_MASK | U_GC_S_MASK)) != 0;
}

std::vector<std::string> wordpiece(const BertWordPiece& tkz, std::string_view word) {
  std::vector<std::string> out;
  if (word.empty()) return out;
  std::vector<Piece> pieces;
  SplitWord(*tkz.vocab_, word, std::numeric_limits<size_t>::max(), pieces);
  for (const Piece& p : pieces) out.push_back(PieceText(word, p));
  return out;
}

std::vector<std::string> tokenize(const BertWordPiece& tkz, std::string_view text) {
  std::vector<std::string> out;
  std::vector<Piece> pieces;
  ForEachWord(text, tkz.vocab_->lower, [&](std::string_view word) {
    pieces.clear();
    SplitWord(*tkz.vocab_, word, std::numeric_limits<size_t>::max(), pieces);
    for (const Piece& p : pieces) out.push_back(PieceText(word, p));
    return true;
  });
  return out;
}

}  // namespace internal

Encoding BertWordPiece::Encode(std::string_view text) const {
  const WordPieceVocab& v = *vocab_;
  Encoding e;
  if (v.max_len <= 0) return e;
  const size_t n = static_cast<size_t>(v.max_len);
  const size_t cap = n >= 2 ? n - 2 : 0;

  std::vector<Piece> pieces;
  if (cap > 0) {
    // Once `cap` pieces exist the rest of the text cannot change what is kept.
    ForEachWord(text, v.lower, [&](std::string_view word) {
      SplitWord(v, word, cap, pieces);
      return pieces.size() < cap;
    });
  }

  e.ids.reserve(n);
  e.ids.push_back(v.cls_id);
  for (const Piece& p : pieces) e.ids.push_back(p.id);
  e.ids.push_back(v.sep_id);
  if (e.ids.size() > n) e.ids.resize(n);
  e.attention_mask.assign(e.ids.size(), 1);
  e.attention_mask.resize(n, 0);
  e.ids.resize(n, v.pad_id);
  e.token_types.assign(n, 0);
  return e;
}

int BertWordPiece::MaxLen() const { return vocab_->max_len; }

namespace {

// Fails unless the three special ids were found; fixes the padding id.
std::optional<Error> Finish(WordPieceVocab& v) {
  if (v.unk_id < 0 || v.cls_id < 0 || v.sep_id < 0) return Error(std::string(kMissingSpecial));
  v.pad_id = v.Find("[PAD]").value_or(0);
  v.IndexLengths();
  return std::nullopt;
}

std::string MemberPath(std::string_view parent, std::string_view key) {
  return std::string(parent) + "." + std::string(key);
}

// The member `key` of `obj` when present and not null; an error when it is
// of another kind than `want`.
Result<const json::Value*> Field(const json::Value& obj, std::string_view parent,
                                  std::string_view key, json::Value::Kind want) {
  const json::Value* v = obj.Find(key);
  if (v == nullptr || v->is_null()) return nullptr;
  if (v->kind() != want) {
    return Fail(Sprintf("%s 应为 %s", MemberPath(parent, key), json::Value::KindName(want)));
  }
  return v;
}

}  // namespace

Result<BertWordPiece> NewBertWordPiece(const std::string& dir) {
  Result<std::string> text = ReadFile(path::Join(dir, "vocab.txt"));
  if (!text) return Fail(Errorf("wordpiece: 读词表: %w", text.error()));

  WordPieceVocab v;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || v.pieces.contains(line)) continue;
    v.Add(std::string(line), static_cast<int64_t>(v.pieces.size()));
  }
  v.lower = true;
  v.max_len = 512;
  v.unk_id = v.Find("[UNK]").value_or(-1);
  v.cls_id = v.Find("[CLS]").value_or(-1);
  v.sep_id = v.Find("[SEP]").value_or(-1);
  if (std::optional<Error> err = Finish(v)) return Fail(*err);

  // Read as text, not parsed: only this switch matters, and a config the JSON
  // parser would refuse still says it.
  if (Result<std::string> config = ReadFile(path::Join(dir, "tokenizer_config.json"))) {
    if (config->find(R"("do_lower_case": false)") != std::string::npos) {
      v.lower = false;
    } else if (config->find(R"("do_lower_case": true)") != std::string::npos) {
      v.lower = true;
    }
  }
  return BertWordPiece(std::make_shared<const WordPieceVocab>(std::move(v)));
}

Result<BertWordPiece> NewBertWordPieceFromTokenizerJSON(const std::string& path, int max_len) {
  using Kind = json::Value::Kind;
  Result<std::string> text = ReadFile(path);
  if (!text) return Fail(Errorf("wordpiece: 读 tokenizer.json: %w", text.error()));
  auto parse_error = [](const Error& cause) {
    return Fail(Errorf("wordpiece: 解析 tokenizer.json: %w", cause));
  };
  Result<json::Value> doc = json::Parse(*text);
  if (!doc) return parse_error(doc.error());
  if (!doc->is_object()) return parse_error(Error("tokenizer.json 应为 object"));

  Result<const json::Value*> model = Field(*doc, "", "model", Kind::kObject);
  if (!model) return parse_error(model.error());
  std::string_view type;
  const json::Object* vocab = nullptr;
  if (*model != nullptr) {
    Result<const json::Value*> t = Field(**model, ".model", "type", Kind::kString);
    if (!t) return parse_error(t.error());
    if (*t != nullptr) type = (*t)->AsString();
    Result<const json::Value*> vo = Field(**model, ".model", "vocab", Kind::kObject);
    if (!vo) return parse_error(vo.error());
    if (*vo != nullptr) vocab = (*vo)->if_object();
  }

  WordPieceVocab v;
  if (vocab != nullptr) {
    for (const json::Member& m : *vocab) {
      std::optional<int64_t> id = m.value.ToInt64();
      if (!id) return parse_error(Error(Sprintf(".model.vocab[%q] 应为整数", m.key)));
      v.Add(m.key, *id);
    }
  }

  v.lower = false;
  Result<const json::Value*> normalizer = Field(*doc, "", "normalizer", Kind::kObject);
  if (!normalizer) return parse_error(normalizer.error());
  if (*normalizer != nullptr) {
    Result<const json::Value*> lc = Field(**normalizer, ".normalizer", "lowercase", Kind::kBool);
    if (!lc) return parse_error(lc.error());
    if (*lc != nullptr) v.lower = *(*lc)->if_bool();
  }

  std::vector<std::string_view> specials;
  Result<const json::Value*> post = Field(*doc, "", "post_processor", Kind::kObject);
  if (!post) return parse_error(post.error());
  if (*post != nullptr) {
    Result<const json::Value*> single = Field(**post, ".post_processor", "single", Kind::kArray);
    if (!single) return parse_error(single.error());
    if (*single != nullptr) {
      for (const json::Value& el : *(*single)->if_array()) {
        if (!el.is_object()) return parse_error(Error(".post_processor.single 的元素应为 object"));
        Result<const json::Value*> st =
            Field(el, ".post_processor.single[]", "SpecialToken", Kind::kObject);
        if (!st) return parse_error(st.error());
        if (*st == nullptr) continue;
        Result<const json::Value*> id =
            Field(**st, ".post_processor.single[].SpecialToken", "id", Kind::kString);
        if (!id) return parse_error(id.error());
        specials.push_back(*id != nullptr ? (*id)->AsString() : std::string_view());
      }
    }
  }

  if (type != "WordPiece" || v.pieces.empty()) {
    return Fail(Errorf("wordpiece: 不支持的 tokenizer 类型 %q（仅支持 WordPiece）", type));
  }
  v.max_len = max_len;
  v.unk_id = v.Find(kUnk).value_or(-1);
  for (std::string_view special : specials) {
    std::optional<int64_t> id = v.Find(special);
    if (!id) continue;
    if (v.cls_id < 0) v.cls_id = *id;
    v.sep_id = *id;
  }
  if (std::optional<Error> err = Finish(v)) return Fail(*err);
  return BertWordPiece(std::make_shared<const WordPieceVocab>(std::move(v)));
}

}  // namespace tavik::embedding
