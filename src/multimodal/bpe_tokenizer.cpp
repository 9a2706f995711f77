/*
 * Loads a BPE tokenizer.json and converts between text and token ids. Loading checks the document
 * into Contents, numbers the texts as symbols, and fills a BPEModel that encoding and decoding
 * then just read. Encoding replaces spaces by a marker, cuts out added tokens with a trie, turns
 * the text between them into symbols, merges these by rank and maps the survivors to ids. Decoding
 * looks up each id's text and joins runs of byte tokens back into characters. The lookup tables
 * are built after the vocabulary and merges are numbered, because they are indexed by symbol or
 * hold symbol numbers.
 */
#include "multimodal/bpe_tokenizer.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <limits>
#include <queue>

#include <boost/unordered/unordered_flat_map.hpp>

#include "base/string_map.h"
#include "base/file.h"
#include "base/format.h"
#include "base/utf8.h"
#include "platform/json/parse.h"

namespace tavik::multimodal {
namespace internal {

// The hash and equality accept a string_view, so lookups need no temporary string.
template <typename V>
using StringMap = boost::unordered_flat_map<std::string, V, StringHash, StringEq>;

// Means "no symbol" in the lookup tables and "merged away" inside MergeSymbols, so no real symbol
// may have this number.
constexpr uint32_t kNoSymbol = std::numeric_limits<uint32_t>::max();
// Lies outside the 32-bit range, so it can't be mistaken for an id from the document, not even a
// negative one.
constexpr int64_t kNoId = std::numeric_limits<int64_t>::min();
constexpr std::string_view kSpaceMarker = "\u2581";

struct AddedToken {
  std::string content;
  int32_t id;
};

// The added tokens as a byte trie, for the longest one starting at a given
// place in one walk. Node 0 is the root.
class AddedTrie {
 public:
  // A content already present keeps the id it has.
  void Insert(std::string_view content, int32_t id) {
    uint32_t node = 0;
    for (char ch : content) {
      const auto b = static_cast<unsigned char>(ch);
      // The root's children sit in an array, since LongestAt starts there for each place it is
      // asked about; deeper edges share one hash map. Child number 0 can stand for "none" because
      // the root is nobody's child.
      uint32_t child = node == 0 ? root_[b] : Child(node, b);
      if (child == 0) {
        // A node's number is its index in terminal_, so the number must be taken before the push.
        child = static_cast<uint32_t>(terminal_.size());
        terminal_.push_back(kNoId);
        if (node == 0) {
          root_[b] = child;
        } else {
          edges_.emplace(Key(node, b), child);
        }
      }
      node = child;
    }
    // The first id stays, which makes the order of insertion matter. An empty content ends at the
    // root and is ignored.
    if (node != 0 && terminal_[node] == kNoId) terminal_[node] = id;
  }

  // The byte length and id of the longest token that starts at text[pos];
  // length 0 when none does.
  std::pair<size_t, int32_t> LongestAt(std::string_view text, size_t pos) const {
    // REQUIRES: pos < text.size(), since the first byte is read without a check.
    uint32_t node = root_[static_cast<unsigned char>(text[pos])];
    size_t best = 0;
    int32_t best_id = 0;
    for (size_t i = pos + 1; node != 0; ++i) {
      // The walk goes on after a match, because a longer token may follow. With "<a" and "<a>" in
      // the trie, the text "<a>b" records length 2, then 3, and stops at "b".
      if (terminal_[node] != kNoId) {
        best = i - pos;
        best_id = static_cast<int32_t>(terminal_[node]);
      }
      if (i == text.size()) break;
      node = Child(node, static_cast<unsigned char>(text[i]));
    }
    return {best, best_id};
  }

 private:
  // The low 8 bits hold the byte and the rest the node, so two edges never share a key.
  static uint64_t Key(uint32_t node, unsigned char b) { return (uint64_t{node} << 8) | b; }
  uint32_t Child(uint32_t node, unsigned char b) const {
    auto it = edges_.find(Key(node, b));
    return it == edges_.end() ? 0 : it->second;
  }

  std::array<uint32_t, 256> root_{};  // the root's children, 0 for none
  boost::unordered_flat_map<uint64_t, uint32_t> edges_;
  std::vector<int64_t> terminal_{kNoId};  // the token id ending at each node
};

// The rank is the entry's index in the merges list; a lower one is applied earlier.
struct Merge {
  uint32_t rank;
  uint32_t result;  // the symbol of the two texts joined
};

// Merging works on numbered symbols: every vocabulary text and every text
// a merge names or makes gets a number at loading, so the loop compares and
// looks up integers, never texts.
struct BPEModel {
  StringMap<int32_t> vocab;
  std::vector<AddedToken> added;  // longest content first, then smaller id
  StringMap<int32_t> ids;         // added text → id, the latest entry winning
  int32_t unk_id = 3;
  int32_t bos_id = 2;
  int32_t eos_id = 1;

  AddedTrie added_trie;
  boost::unordered_flat_map<uint64_t, Merge> merges;  // (left << 32 | right) → merge
  std::vector<int64_t> symbol_ids;                     // vocabulary id, else added id, else kNoId
  std::vector<uint32_t> bmp_symbols;                   // per character below U+10000
  boost::unordered_flat_map<char32_t, uint32_t> astral_symbols;
  std::array<uint32_t, 256> byte_symbols{};            // the byte tokens, kNoSymbol when missing
  boost::unordered_flat_map<int32_t, std::string> texts;  // id → text, for Decode

  uint32_t CharSymbol(char32_t c) const {
    // Indexes without a bounds check, so the table must have all 65536 entries, as loading gives
    // it.
    if (c < 0x10000) return bmp_symbols[c];
    auto it = astral_symbols.find(c);
    return it == astral_symbols.end() ? kNoSymbol : it->second;
  }
  const Merge* FindMerge(uint32_t left, uint32_t right) const {
    auto it = merges.find((uint64_t{left} << 32) | right);
    return it == merges.end() ? nullptr : &it->second;
  }
};

namespace {

// Merges adjacent symbols in place until no adjacent pair has a rank,
// always the lowest rank first and the leftmost among equal ranks. Each
// pair is queued when it forms; a queued pair is stale when either symbol
// has changed since, which its position and rank reveal (a position's text
// only ever grows, and a rank names one pair), so it is skipped on popping.
// REQUIRES: sym.size() < 2^32.
void MergeSymbols(const BPEModel& m, std::vector<uint32_t>& sym) {
  const size_t n = sym.size();
  if (n < 2) return;
  constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
  // Neighbours are linked by position, so a merge relinks two entries instead of shifting the
  // vector. Position n means no right neighbour, kNone no left one.
  std::vector<uint32_t> prev(n), next(n);
  std::vector<uint64_t> queued;
  for (size_t i = 0; i < n; ++i) {
    prev[i] = i == 0 ? kNone : static_cast<uint32_t>(i - 1);
    next[i] = static_cast<uint32_t>(i + 1);
    if (i + 1 < n) {
      if (const Merge* mg = m.FindMerge(sym[i], sym[i + 1])) {
        // With the rank in the high half and the position in the low half, plain integer order is
        // the merge order: rank 2 at position 9 comes before rank 3 at position 0.
        queued.push_back((uint64_t{mg->rank} << 32) | i);
      }
    }
  }
  std::priority_queue<uint64_t, std::vector<uint64_t>, std::greater<>> queue(
      std::greater<>(), std::move(queued));
  while (!queue.empty()) {
    const uint64_t top = queue.top();
    queue.pop();
    const auto rank = static_cast<uint32_t>(top >> 32);
    const auto pos = static_cast<uint32_t>(top);
    if (sym[pos] == kNoSymbol) continue;  // merged into its left neighbour
    const uint32_t right = next[pos];
    if (right >= n) continue;
    const Merge* mg = m.FindMerge(sym[pos], sym[right]);
    // Catches pairs whose right side has changed. In "a b c", if "b c" merges first, the queued
    // pair of a and b now finds a next to "bc", which has no merge or one of another rank.
    if (mg == nullptr || mg->rank != rank) continue;
    sym[pos] = mg->result;
    sym[right] = kNoSymbol;
    // Takes the right position out of the chain. Its own links are left stale, which does no harm:
    // its symbol is now kNoSymbol, and no live position points to it.
    next[pos] = next[right];
    if (next[pos] < n) prev[next[pos]] = pos;
    // The new symbol can pair with both neighbours, and neither pair was queued before. Leaving
    // out one side would miss merges that depend on this one.
    if (prev[pos] != kNone) {
      if (const Merge* l = m.FindMerge(sym[prev[pos]], sym[pos])) {
        queue.push((uint64_t{l->rank} << 32) | prev[pos]);
      }
    }
    if (next[pos] < n) {
      if (const Merge* r = m.FindMerge(sym[pos], sym[next[pos]])) {
        queue.push((uint64_t{r->rank} << 32) | pos);
      }
    }
  }
  // The survivors stand at their leftmost positions, so removing the marks leaves them in text
  // order.
  std::erase(sym, kNoSymbol);
}

// Appends the ids of one text piece to `out`.
void MergePiece(const BPEModel& m, std::string_view piece, std::vector<int32_t>& out) {
  std::vector<uint32_t> sym;
  sym.reserve(piece.size());
  bool unknown = false;
  for (size_t i = 0; i < piece.size();) {
    // ASCII bytes are characters of their own and skip the decoder.
    char32_t c = static_cast<unsigned char>(piece[i]);
    size_t width = 1;
    if (c >= 0x80) {
      // An invalid byte is the character U+FFFD.
      const utf8::Decoded d = utf8::DecodeRune(piece, i);
      c = d.rune;
      width = d.width;
    }
    i += width;
    if (uint32_t s = m.CharSymbol(c); s != kNoSymbol) {
      sym.push_back(s);
      continue;
    }
    // A character the vocabulary lacks is spelled as the byte tokens of its UTF-8 form: é becomes
    // <0xC3> and <0xA9>. These symbols then take part in merging like the others.
    std::string bytes;
    utf8::AppendRune(bytes, c);
    for (char b : bytes) {
      const uint32_t s = m.byte_symbols[static_cast<unsigned char>(b)];
      if (s == kNoSymbol) {
        unknown = true;
      } else {
        sym.push_back(s);
      }
    }
  }
  MergeSymbols(m, sym);
  // `out` may already hold ids of earlier pieces; the mark lets a piece be withdrawn without
  // touching them.
  const size_t mark = out.size();
  for (uint32_t s : sym) {
    const int64_t id = m.symbol_ids[s];
    // Happens for a text that merges name or produce but that is neither in the vocabulary nor an
    // added token.
    if (id == kNoId) {
      unknown = true;
      out.push_back(m.unk_id);
    } else {
      out.push_back(static_cast<int32_t>(id));
    }
  }
  // With a negative unknown id there is nothing to stand in for the gap, so the whole piece is
  // dropped rather than a part of it.
  if (unknown && m.unk_id < 0) out.resize(mark);
}

std::string WithSpaceMarkers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Just U+0020 is replaced, one marker per space; tabs and line breaks stay. The marker takes
    // three bytes, so "a b" grows from 3 to 5.
    if (c == ' ') {
      out.append(kSpaceMarker);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Calls on_added(token, id) for each added token and on_text(piece) for the text
// between them, in order: at each place the longest token starting there,
// else the text runs on to the next place where one starts.
template <typename OnAdded, typename OnText>
void SplitAtAdded(const BPEModel& m, std::string_view text, OnAdded&& on_added, OnText&& on_text) {
  size_t start = 0;
  for (size_t pos = 0; pos < text.size();) {
    const auto [len, id] = m.added_trie.LongestAt(text, pos);
    if (len == 0) {
      // `start` stays behind, so the text run grows by this byte. With the token <b>, "x<b>y"
      // yields the text "x", the token, then the text "y".
      ++pos;
      continue;
    }
    if (start < pos) on_text(text.substr(start, pos - start));
    on_added(text.substr(pos, len), id);
    pos += len;
    start = pos;
  }
  if (start < text.size()) on_text(text.substr(start));
}

}  // namespace

std::vector<addedSeg> splitAdded(const BPETokenizer& tkz, std::string_view text) {
  std::vector<addedSeg> out;
  // Text pieces carry the id −1. The text is split as given, so a caller who wants what
  // EncodeNoTemplate sees must put in the space markers first.
  SplitAtAdded(
      *tkz.model_, text,
      [&](std::string_view token, int32_t id) { out.push_back({std::string(token), id}); },
      [&](std::string_view piece) { out.push_back({std::string(piece), -1}); });
  return out;
}

std::vector<int32_t> bpe(const BPETokenizer& tkz, std::string_view piece) {
  std::vector<int32_t> out;
  // Takes the piece as it stands: added tokens are not looked for and spaces are not marked.
  MergePiece(*tkz.model_, piece, out);
  return out;
}

std::string byteToken(uint8_t b) {
  constexpr char kHex[] = "0123456789ABCDEF";
  // Two uppercase digits, the one spelling parseByteToken accepts: 10 gives "<0x0A>".
  return std::string{'<', '0', 'x', kHex[b >> 4], kHex[b & 15], '>'};
}

std::optional<uint8_t> parseByteToken(std::string_view text) {
  // Accepts exactly the form byteToken writes; "<0x0a>" has a lowercase digit and counts as
  // ordinary text.
  if (text.size() != 6 || !text.starts_with("<0x") || text[5] != '>') return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  const int hi = digit(text[3]);
  const int lo = digit(text[4]);
  if (hi < 0 || lo < 0) return std::nullopt;
  return static_cast<uint8_t>(hi * 16 + lo);
}

std::optional<int32_t> lookupAdded(const BPETokenizer& tkz, std::string_view text) {
  const auto& ids = tkz.model_->ids;
  auto it = ids.find(text);
  if (it == ids.end()) return std::nullopt;
  return it->second;
}

}  // namespace internal

std::vector<int32_t> BPETokenizer::EncodeNoTemplate(std::string_view text) const {
  const internal::BPEModel& m = *model_;
  std::vector<int32_t> out;
  // Marking comes before splitting, so added tokens are matched against marked text: one spelled
  // with U+2581 matches a space of the input.
  const std::string marked = internal::WithSpaceMarkers(text);
  internal::SplitAtAdded(
      m, marked, [&](std::string_view, int32_t id) { out.push_back(id); },
      [&](std::string_view piece) { internal::MergePiece(m, piece, out); });
  return out;
}

std::vector<int32_t> BPETokenizer::Encode(std::string_view text) const {
  std::vector<int32_t> bare = EncodeNoTemplate(text);
  // Two places are kept for the begin and end ids, so the result never exceeds kMaxLen. What
  // doesn't fit is cut from the end of the text, and the end id is still added.
  const size_t keep = std::min(bare.size(), static_cast<size_t>(kMaxLen - 2));
  std::vector<int32_t> out;
  out.reserve(keep + 2);
  out.push_back(model_->bos_id);
  out.insert(out.end(), bare.begin(), bare.begin() + static_cast<std::ptrdiff_t>(keep));
  out.push_back(model_->eos_id);
  return out;
}

std::string BPETokenizer::Decode(std::span<const int32_t> ids) const {
  const internal::BPEModel& m = *model_;
  std::string out;
  std::string pending;  // bytes of consecutive byte tokens
  auto flush = [&] {
    // Checked for the run as a whole, since a character may be spread over several tokens: E4, BD
    // and A0 are valid together but not singly. An invalid run is dropped entirely.
    if (utf8::Valid(pending)) out += pending;
    pending.clear();
  };
  for (int32_t id : ids) {
    // Neither these ids nor those without a text flush the pending bytes, so a run of byte tokens
    // continues across them.
    if (id == m.bos_id || id == m.eos_id) continue;
    auto it = m.texts.find(id);
    if (it == m.texts.end()) continue;
    if (std::optional<uint8_t> b = internal::parseByteToken(it->second)) {
      pending.push_back(static_cast<char>(*b));
      continue;
    }
    flush();
    std::string_view t = it->second;
    for (size_t pos = 0; pos < t.size();) {
      if (t.substr(pos).starts_with(internal::kSpaceMarker)) {
        out.push_back(' ');
        pos += internal::kSpaceMarker.size();
      } else {
        out.push_back(t[pos++]);
      }
    }
  }
  // The ids may end in a run of byte tokens, which no later token would flush.
  flush();
  return out;
}

std::optional<int32_t> BPETokenizer::TokenID(std::string_view text) const {
  // An added token wins over a vocabulary entry of the same text. The text is looked up literally,
  // without space markers.
  if (std::optional<int32_t> id = internal::lookupAdded(*this, text)) return id;
  auto it = model_->vocab.find(text);
  if (it == model_->vocab.end()) return std::nullopt;
  return it->second;
}

namespace {

using json::Value;
using Kind = json::Value::Kind;

// The member `key` of `obj` when present and not null; an error naming it
// when it is of another kind than `want`.
Result<const Value*> Field(const Value& obj, std::string_view path, std::string_view key,
                           Kind want) {
  const Value* v = obj.Find(key);
  // Success with a null pointer means absent or null, so callers test the Result first and the
  // pointer second.
  if (v == nullptr || v->is_null()) return nullptr;
  if (v->kind() != want) {
    return Fail(Sprintf("%s.%s 应为 %s", path, key, json::Value::KindName(want)));
  }
  return v;
}

Result<int32_t> Int32(const Value& v, const std::string& path) {
  std::optional<int64_t> i = v.ToInt64();
  if (!i || *i < std::numeric_limits<int32_t>::min() || *i > std::numeric_limits<int32_t>::max()) {
    return Fail(Sprintf("%s 应为 32 位整数", path));
  }
  return static_cast<int32_t>(*i);
}

// A merges entry as (left, right): a list of two texts whose first is not
// empty, or one text cut at its first space.
std::optional<std::pair<std::string_view, std::string_view>> MergePair(const Value& entry) {
  if (const json::Array* list = entry.if_array()) {
    if (list->size() != 2 || !(*list)[0].is_string() || !(*list)[1].is_string() ||
        (*list)[0].AsString().empty()) {
      return std::nullopt;  // and a list is no single text either
    }
    return std::pair{(*list)[0].AsString(), (*list)[1].AsString()};
  }
  if (const std::string* text = entry.if_string()) {
    // "ab c" gives "ab" and "c"; any further space stays in the right part. The returned views
    // point into the entry.
    const size_t space = text->find(' ');
    if (space == std::string::npos) return std::nullopt;
    return std::pair{std::string_view(*text).substr(0, space),
                     std::string_view(*text).substr(space + 1)};
  }
  return std::nullopt;
}

// What loading reads from the document, checked for kind; texts point into
// the document.
struct Contents {
  std::vector<internal::AddedToken> added;
  size_t single_size = 0;
  std::optional<std::string_view> first_special, last_special;
  std::string_view type;
  std::optional<std::string_view> unk_token;
  std::vector<std::pair<std::string_view, int32_t>> vocab;
  const json::Array* merges = nullptr;
};

Result<Contents> ReadContents(const Value& doc) {
  if (!doc.is_object()) return Fail(Error("tokenizer.json 应为 object"));
  Contents c;
  Result<const Value*> added = Field(doc, "", "added_tokens", Kind::kArray);
  if (!added) return Fail(added.error());
  if (*added != nullptr) {
    for (const Value& t : *(*added)->if_array()) {
      if (!t.is_object()) return Fail(Error(".added_tokens 的元素应为 object"));
      Result<const Value*> content = Field(t, ".added_tokens[]", "content", Kind::kString);
      if (!content) return Fail(content.error());
      // A missing or null id counts as 0, a missing content as the empty text; neither is an
      // error.
      int32_t id = 0;
      if (const Value* v = t.Find("id"); v != nullptr && !v->is_null()) {
        Result<int32_t> i = Int32(*v, ".added_tokens[].id");
        if (!i) return Fail(i.error());
        id = *i;
      }
      c.added.push_back({*content != nullptr ? *(*content)->if_string() : std::string(), id});
    }
  }

  Result<const Value*> post = Field(doc, "", "post_processor", Kind::kObject);
  if (!post) return Fail(post.error());
  if (*post != nullptr) {
    Result<const Value*> single = Field(**post, ".post_processor", "single", Kind::kArray);
    if (!single) return Fail(single.error());
    if (*single != nullptr) {
      const json::Array& list = *(*single)->if_array();
      c.single_size = list.size();
      for (size_t i = 0; i < list.size(); ++i) {
        if (!list[i].is_object()) return Fail(Error(".post_processor.single 的元素应为 object"));
        Result<const Value*> st =
            Field(list[i], ".post_processor.single[]", "SpecialToken", Kind::kObject);
        if (!st) return Fail(st.error());
        // Entries of other kinds are passed over but keep their place, so first_special and
        // last_special are set just when the very first or last entry is a special token.
        if (*st == nullptr) continue;
        Result<const Value*> id =
            Field(**st, ".post_processor.single[].SpecialToken", "id", Kind::kString);
        if (!id) return Fail(id.error());
        const std::string_view text = *id != nullptr ? (*id)->AsString() : std::string_view();
        if (i == 0) c.first_special = text;
        if (i + 1 == list.size()) c.last_special = text;
      }
    }
  }

  Result<const Value*> model = Field(doc, "", "model", Kind::kObject);
  if (!model) return Fail(model.error());
  if (*model != nullptr) {
    const Value& mo = **model;
    Result<const Value*> type = Field(mo, ".model", "type", Kind::kString);
    if (!type) return Fail(type.error());
    if (*type != nullptr) c.type = (*type)->AsString();
    Result<const Value*> unk = Field(mo, ".model", "unk_token", Kind::kString);
    if (!unk) return Fail(unk.error());
    if (*unk != nullptr) c.unk_token = (*unk)->AsString();
    Result<const Value*> vocab = Field(mo, ".model", "vocab", Kind::kObject);
    if (!vocab) return Fail(vocab.error());
    if (*vocab != nullptr) {
      c.vocab.reserve((*vocab)->if_object()->size());
      for (const json::Member& entry : *(*vocab)->if_object()) {
        Result<int32_t> id = Int32(entry.value, Sprintf(".model.vocab[%q]", entry.key));
        if (!id) return Fail(id.error());
        c.vocab.emplace_back(entry.key, *id);
      }
    }
    Result<const Value*> merges = Field(mo, ".model", "merges", Kind::kArray);
    if (!merges) return Fail(merges.error());
    if (*merges != nullptr) c.merges = (*merges)->if_array();
  }
  return c;
}

// Numbers texts as symbols, each text once.
class SymbolTable {
 public:
  uint32_t Intern(std::string_view text) {
    auto it = index_.find(text);
    if (it != index_.end()) return it->second;
    // Numbers run from 0 without gaps, which lets symbol_ids be a plain vector indexed by symbol.
    const auto sym = static_cast<uint32_t>(index_.size());
    index_.emplace(std::string(text), sym);
    return sym;
  }
  std::optional<uint32_t> Find(std::string_view text) const {
    auto it = index_.find(text);
    if (it == index_.end()) return std::nullopt;
    return it->second;
  }
  size_t size() const { return index_.size(); }
  const internal::StringMap<uint32_t>& entries() const { return index_; }

 private:
  internal::StringMap<uint32_t> index_;
};

}  // namespace

Result<BPETokenizer> LoadBPETokenizer(const std::string& path) {
  Result<std::string> data = ReadFile(path);
  if (!data) return Fail(Errorf("multimodal: 读取分词器 %s: %w", path, data.error()));
  // The document must live as long as `c`, whose texts and merges list point into it.
  Result<Value> doc = json::Parse(*data);
  Result<Contents> c = doc ? ReadContents(*doc) : Result<Contents>(Fail(doc.error()));
  if (!c) return Fail(Errorf("multimodal: 解析 tokenizer.json: %w", c.error()));
  // A file without a model type is refused here too, since its type is empty.
  if (c->type != "BPE") return Fail(Errorf("multimodal: 分词器算法 %q 不支持（仅 BPE）", c->type));
  if (c->vocab.empty()) return Fail(Error("multimodal: tokenizer.json 词表为空"));

  auto m = std::make_shared<internal::BPEModel>();
  SymbolTable symbols;
  m->vocab.reserve(c->vocab.size());
  for (const auto& [text, id] : c->vocab) {
    m->vocab.emplace(std::string(text), id);
    symbols.Intern(text);
  }
  if (c->merges != nullptr) {
    std::string joined;
    m->merges.reserve(c->merges->size());
    for (size_t i = 0; i < c->merges->size(); ++i) {
      std::optional<std::pair<std::string_view, std::string_view>> pair = MergePair((*c->merges)[i]);
      if (!pair) return Fail(Errorf("multimodal: merges[%d] 格式无法解析", i));
      joined.assign(pair->first).append(pair->second);
      // The order in which the two texts get their numbers is unspecified, which doesn't matter: a
      // number is just an identity, and the rank comes from i.
      const uint64_t key = (uint64_t{symbols.Intern(pair->first)} << 32) | symbols.Intern(pair->second);
      // A pair listed twice keeps its later rank.
      m->merges.insert_or_assign(key, internal::Merge{static_cast<uint32_t>(i), symbols.Intern(joined)});
    }
  }

  m->added = std::move(c->added);
  // Must run in document order, before the sort. A text listed with id 5 and then 9 is looked up
  // as 9, whereas the sorted insertion below makes splitting yield 5.
  for (const internal::AddedToken& t : m->added) m->ids.insert_or_assign(t.content, t.id);
  // Once sorted by size, equal texts stand in order of id, so the trie gets the smallest id first
  // and keeps it.
  std::stable_sort(m->added.begin(), m->added.end(),
                   [](const internal::AddedToken& a, const internal::AddedToken& b) {
                     if (a.content.size() != b.content.size()) return a.content.size() > b.content.size();
                     return a.id < b.id;
                   });
  // In that order, so a text listed twice splits as its first entry there.
  for (const internal::AddedToken& t : m->added) {
    if (!t.content.empty()) m->added_trie.Insert(t.content, t.id);
  }

  auto added_id = [&](std::string_view text) -> std::optional<int32_t> {
    auto it = m->ids.find(text);
    if (it == m->ids.end()) return std::nullopt;
    return it->second;
  };
  // Tries the model's own unknown token, then "<unk>", then the number 3. Both names are looked up
  // among the added tokens, not in the vocabulary.
  if (std::optional<int32_t> id = added_id(c->unk_token.value_or(""))) {
    m->unk_id = *id;
  } else {
    m->unk_id = added_id("<unk>").value_or(3);
  }
  m->bos_id = added_id("<bos>").value_or(2);
  m->eos_id = added_id("<eos>").value_or(1);
  // With three or more entries, such as <bos>, A, <eos>, the template's outer tokens replace the
  // ids chosen above, provided they are added tokens; an unknown name leaves the earlier id.
  if (c->single_size > 2) {
    if (c->first_special) m->bos_id = added_id(*c->first_special).value_or(m->bos_id);
    if (c->last_special) m->eos_id = added_id(*c->last_special).value_or(m->eos_id);
  }

  // Needs all texts numbered, those of the merges included, since the vector is sized once.
  m->symbol_ids.assign(symbols.size(), internal::kNoId);
  for (const auto& [text, sym] : symbols.entries()) {
    if (auto it = m->vocab.find(text); it != m->vocab.end()) {
      m->symbol_ids[sym] = it->second;
    } else if (std::optional<int32_t> id = added_id(text)) {
      m->symbol_ids[sym] = *id;
    }
  }
  m->bmp_symbols.assign(0x10000, internal::kNoSymbol);
  for (const auto& [text, id] : m->vocab) {
    const utf8::Decoded d = utf8::DecodeRune(text);
    // Keeps entries that are one whole character. A lone invalid byte also decodes to U+FFFD, but
    // with width 1, whereas the real character takes three bytes.
    if (d.width != text.size() || (d.rune == utf8::kRuneError && d.width == 1)) continue;
    const uint32_t sym = *symbols.Find(text);
    if (d.rune < 0x10000) {
      m->bmp_symbols[d.rune] = sym;
    } else {
      m->astral_symbols.emplace(d.rune, sym);
    }
  }
  m->byte_symbols.fill(internal::kNoSymbol);
  for (int b = 0; b < 256; ++b) {
    const std::string token = internal::byteToken(static_cast<uint8_t>(b));
    // Byte tokens count just when the vocabulary has them; one listed merely as an added token is
    // not used for spelling out characters.
    if (m->vocab.contains(token)) m->byte_symbols[b] = *symbols.Find(token);
  }
  // Added tokens are written second, so where an id appears in both, Decode prints the added text.
  for (const auto& [text, id] : m->vocab) m->texts.insert_or_assign(id, text);
  for (const auto& [text, id] : m->ids) m->texts.insert_or_assign(id, text);

  return BPETokenizer(std::move(m));
}

int32_t BPETokenizer::UnkID() const { return model_->unk_id; }
int32_t BPETokenizer::BosID() const { return model_->bos_id; }
int32_t BPETokenizer::EosID() const { return model_->eos_id; }

}  // namespace tavik::multimodal
