/*
 * Checks the BPE tokenizer in three ways: against hand-traced cases, against a slow second
 * implementation, and against the reference library. A test fills a Spec, Write turns it into
 * tokenizer.json text, and Load puts that in a temporary directory and reads it back through
 * LoadBPETokenizer. Reference is built from the same Spec, so random fixtures can be compared id
 * by id without expected values written by hand. Fixtures from BaseSpec have a fixed id layout
 * that the hand-traced cases rely on. The Gemma tests use a real file instead and share one
 * tokenizer, loaded once for the suite.
 */
#include "multimodal/bpe_tokenizer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/utf8.h"
#include "platform/json/writer.h"
#include "tests/support/hf_tokenizers.h"
#include "tests/support/programs.h"

namespace tavik::multimodal {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testsupport::TempDir;

constexpr std::string_view kMarker = "\u2581";

// What a fixture tokenizer.json holds, written the way model hubs write it
// (so the reference library reads it too).
struct Spec {
  // A list, not a map, because a text may occur twice: RandomSpec can reach "abc" as a + bc and as
  // ab + c. Write then emits the key twice, and Reference lets the later id win, so the loader has
  // to do the same.
  std::vector<std::pair<std::string, int32_t>> vocab;
  // The position in this list is the rank, so the order of the entries is part of the fixture.
  std::vector<std::pair<std::string, std::string>> merges;
  bool merges_as_text = false;  // "a b" instead of ["a", "b"]
  // One text may appear with several ids, and one id may also belong to a vocabulary text; both
  // cases are tested.
  std::vector<std::pair<std::string, int32_t>> added;
  std::optional<std::string> unk_token = "<unk>";
  std::vector<std::string> single;  // special token texts; "$A" for the sequence
};

// The writer emits keys in call order and the nesting is kept by hand, so each Begin needs its End
// on every branch. The settings written here are constant; what varies between fixtures comes from
// the Spec.
std::string Write(const Spec& spec) {
  std::string out;
  json::Writer w(out, {.indent = true});
  w.BeginObject();
  w.Key("version").String("1.0");
  w.Key("truncation").Null().Key("padding").Null();
  w.Key("added_tokens").BeginArray();
  for (const auto& [content, id] : spec.added) {
    w.BeginObject().Key("id").Int(id).Key("content").String(content);
    w.Key("single_word").Bool(false).Key("lstrip").Bool(false).Key("rstrip").Bool(false);
    w.Key("normalized").Bool(false).Key("special").Bool(true).EndObject();
  }
  w.EndArray();
  // Tells the reference library to turn spaces into U+2581 as the tokenizer under test does;
  // without it the two would differ on any text with a space.
  w.Key("normalizer").BeginObject().Key("type").String("Replace");
  w.Key("pattern").BeginObject().Key("String").String(" ").EndObject();
  w.Key("content").String(kMarker).EndObject();
  w.Key("pre_tokenizer").Null();
  if (spec.single.empty()) {
    w.Key("post_processor").Null();
  } else {
    w.Key("post_processor").BeginObject().Key("type").String("TemplateProcessing");
    w.Key("single").BeginArray();
    for (const std::string& s : spec.single) {
      w.BeginObject();
      if (s == "$A") {
        w.Key("Sequence").BeginObject().Key("id").String("A").Key("type_id").Int(0).EndObject();
      } else {
        w.Key("SpecialToken").BeginObject().Key("id").String(s).Key("type_id").Int(0).EndObject();
      }
      w.EndObject();
    }
    w.EndArray();
    w.Key("pair").BeginArray().EndArray();
    w.Key("special_tokens").BeginObject();
    for (const std::string& s : spec.single) {
      if (s == "$A") continue;
      // Stays 0 when the template names a text that is not an added token, as the TemplateNotAdded
      // case does with "<x>". For a text listed twice the later id is written.
      int32_t id = 0;
      for (const auto& [c, i] : spec.added) {
        if (c == s) id = i;
      }
      w.Key(s).BeginObject().Key("id").String(s).Key("ids").BeginArray().Int(id).EndArray();
      w.Key("tokens").BeginArray().String(s).EndArray().EndObject();
    }
    w.EndObject().EndObject();
  }
  w.Key("decoder").Null();
  w.Key("model").BeginObject();
  w.Key("type").String("BPE").Key("dropout").Null();
  if (spec.unk_token) {
    w.Key("unk_token").String(*spec.unk_token);
  } else {
    w.Key("unk_token").Null();
  }
  w.Key("continuing_subword_prefix").Null().Key("end_of_word_suffix").Null();
  // These settings make the library follow the same rules: byte_fallback turns a character missing
  // from the vocabulary into byte tokens, and with ignore_merges off a word found whole in the
  // vocabulary still has to be built by merges.
  w.Key("fuse_unk").Bool(false).Key("byte_fallback").Bool(true).Key("ignore_merges").Bool(false);
  w.Key("vocab").BeginObject();
  for (const auto& [text, id] : spec.vocab) w.Key(text).Int(id);
  w.EndObject();
  w.Key("merges").BeginArray();
  for (const auto& [l, r] : spec.merges) {
    if (spec.merges_as_text) {
      // The text form is cut at its first space, so a left side holding a space would come back as
      // another pair. The caller has to leave merges_as_text off for such merges.
      w.String(l + " " + r);
    } else {
      w.BeginArray().String(l).String(r).EndArray();
    }
  }
  w.EndArray().EndObject();
  w.EndObject();
  return out;
}

// Uses EXPECT because the ASSERT macros need a function returning void. The error text is
// evaluated only when the expectation fails, so a loaded result is not asked for its error.
BPETokenizer Load(const TempDir& dir, const std::string& json, const std::string& name = "t.json") {
  const std::string path = dir.Join(name);
  EXPECT_TRUE(WriteFile(path, json).has_value());
  Result<BPETokenizer> tkz = LoadBPETokenizer(path);
  EXPECT_TRUE(tkz.has_value()) << tkz.error().message();
  return std::move(*tkz);
}

// Three specials, the 256 byte tokens, then `extra` texts.
Spec BaseSpec(const std::vector<std::string>& extra) {
  Spec s;
  s.added = {{"<pad>", 0}, {"<eos>", 1}, {"<bos>", 2}, {"<unk>", 3}};
  // The four specials are vocabulary entries too, which puts the byte tokens at ids 4 to 259: byte
  // b has id 4 + b, so 0x41 is 69. Tests write 4 + 0xD0 and the like directly, so adding a special
  // here would shift them all.
  for (const auto& [c, id] : s.added) s.vocab.emplace_back(c, id);
  for (int b = 0; b < 256; ++b) {
    s.vocab.emplace_back(internal::byteToken(static_cast<uint8_t>(b)), static_cast<int32_t>(4 + b));
  }
  // The size is read before the entry is added, so each id equals the entry's index and the first
  // extra text gets 260.
  for (const std::string& t : extra) s.vocab.emplace_back(t, static_cast<int32_t>(s.vocab.size()));
  return s;
}

// Returns the first entry of a text, whereas Reference keeps the last, so it suits fixtures whose
// vocabulary has no repeated text. The -100 after a miss matches no id used in these fixtures, so
// the comparison that follows fails as well.
int32_t IdOf(const Spec& s, std::string_view text) {
  for (const auto& [t, id] : s.vocab) {
    if (t == text) return id;
  }
  ADD_FAILURE() << "no " << text;
  return -100;
}

// The plain forms of splitting and merging, one pair per pass, as the
// oracle of the trie and the priority queue.
struct Reference {
  std::map<std::string, int32_t> vocab;
  std::map<std::pair<std::string, std::string>, int32_t> ranks;
  std::vector<std::pair<std::string, int32_t>> added;  // sorted longest first, then by id
  // The latest id of each added text, for lookups by text; splitting goes through the sorted list
  // and takes the smallest id instead.
  std::map<std::string, int32_t> ids;
  int32_t unk = 3;

  explicit Reference(const Spec& s) {
    for (const auto& [t, id] : s.vocab) vocab[t] = id;
    // Assigning by key makes a repeated pair keep its last position: in (b,c), (a,b), (b,c) the
    // pair (b,c) ends with rank 2, below (a,b) with rank 1.
    for (size_t i = 0; i < s.merges.size(); ++i) ranks[s.merges[i]] = static_cast<int32_t>(i);
    added = s.added;
    for (const auto& [t, id] : s.added) ids[t] = id;
    // Longest first makes the first prefix match the longest one, so "abc" is tried before "ab".
    // The id breaks ties, so "dup" with ids 305 and 310 splits as 305.
    std::stable_sort(added.begin(), added.end(), [](const auto& a, const auto& b) {
      return a.first.size() != b.first.size() ? a.first.size() > b.first.size() : a.second < b.second;
    });
    auto find = [&](const std::string& t) -> std::optional<int32_t> {
      auto it = ids.find(t);
      return it == ids.end() ? std::nullopt : std::optional(it->second);
    };
    // The named unknown token counts only if it is an added token; then "<unk>" is tried among the
    // added tokens, and last the fixed id 3. Where RandomSpec lists "<unk>" with 3 and later with
    // -1, the lookup gives -1.
    unk = find(s.unk_token.value_or("")).value_or(find("<unk>").value_or(3));
  }

  // Each pass looks up every adjacent pair and merges the one of smallest
  // rank, the leftmost among equal ranks.
  std::vector<int32_t> Bpe(std::string_view piece) const {
    std::vector<std::string> sym;
    bool unknown = false;
    for (size_t i = 0; i < piece.size();) {
      utf8::Decoded d = utf8::DecodeRune(piece, i);
      i += d.width;
      std::string ch;
      // The decoded rune is encoded again rather than copied from the input. An invalid byte such
      // as FF therefore becomes U+FFFD, and its three bytes EF BF BD go to the byte tokens.
      utf8::AppendRune(ch, d.rune);
      if (vocab.contains(ch)) {
        sym.push_back(ch);
        continue;
      }
      for (char b : ch) {
        std::string bt = internal::byteToken(static_cast<uint8_t>(b));
        if (vocab.contains(bt)) {
          sym.push_back(bt);
        } else {
          // The byte leaves no symbol, so its neighbours become adjacent and may merge. The flag
          // has an effect only when the unknown id is negative.
          unknown = true;
        }
      }
    }
    for (;;) {
      // -1 means no mergeable pair was found, which ends the outer loop. The strict comparison
      // below keeps the first of equal ranks: in "aaa" the pair (a,a) matches at 0 and at 1, 0
      // stays, and the result is aa, a.
      int32_t best = -1;
      size_t at = 0;
      for (size_t i = 0; i + 1 < sym.size(); ++i) {
        auto it = ranks.find({sym[i], sym[i + 1]});
        if (it != ranks.end() && (best < 0 || it->second < best)) {
          best = it->second;
          at = i;
        }
      }
      if (best < 0) break;
      // The joined text becomes a symbol even when the vocabulary lacks it, since a later merge
      // may still use it as one side. Only what is left after the last pass is looked up and can
      // turn into the unknown id.
      sym[at] += sym[at + 1];
      sym.erase(sym.begin() + static_cast<std::ptrdiff_t>(at) + 1);
    }
    std::vector<int32_t> out;
    for (const std::string& t : sym) {
      if (auto it = vocab.find(t); it != vocab.end()) {
        out.push_back(it->second);
      } else if (auto a = ids.find(t); a != ids.end()) {
        out.push_back(a->second);
      } else {
        unknown = true;
        out.push_back(unk);
      }
    }
    // With no usable unknown id the whole piece is given up, including the ids of its known
    // symbols. Added tokens around the piece are not affected, as they never pass through here.
    if (unknown && unk < 0) out.clear();
    return out;
  }

  // Splitting in its plain form: the first token in sorted order that is a
  // prefix, else text up to the nearest occurrence of any token.
  std::vector<int32_t> EncodeNoTemplate(std::string_view raw) const {
    // The replacement comes before the split, so an added token made of two U+2581 also matches
    // two plain spaces.
    std::string text;
    for (char c : raw) {
      if (c == ' ') {
        text += kMarker;
      } else {
        text += c;
      }
    }
    std::vector<int32_t> out;
    std::string_view rest = text;
    while (!rest.empty()) {
      bool matched = false;
      for (const auto& [content, id] : added) {
        if (!content.empty() && rest.starts_with(content)) {
          out.push_back(id);
          rest.remove_prefix(content.size());
          matched = true;
          break;
        }
      }
      if (matched) continue;
      size_t cut = rest.size();
      for (const auto& [content, id] : added) {
        // An absent token gives npos, which is larger than any size and leaves the cut alone. The
        // cut is above zero here because no token starts at the front, so each round of the loop
        // consumes some text.
        if (!content.empty()) cut = std::min(cut, rest.find(content));
      }
      std::vector<int32_t> ids_of_piece = Bpe(rest.substr(0, cut));
      out.insert(out.end(), ids_of_piece.begin(), ids_of_piece.end());
      rest.remove_prefix(cut);
    }
    return out;
  }
};

// A random vocabulary over a few characters (some covered only by byte
// tokens, some bytes missing), random merges (some making texts outside the
// vocabulary, one pair listed twice) and random added tokens. Dense
// fixtures merge only among a, b and c, so that chains of merges, and
// queued pairs gone stale, are common.
Spec RandomSpec(std::mt19937& rng, bool dense) {
  // Draws from the caller's generator in a fixed order, so one more draw anywhere changes this
  // fixture and every later one. Ids from 10 upward keep clear of the three specials.
  Spec s;
  s.added = {{"<eos>", 1}, {"<bos>", 2}, {"<unk>", 3}};
  int32_t next_id = 10;
  const std::vector<std::string> chars =
      dense ? std::vector<std::string>{"a", "b", "c"}
            : std::vector<std::string>{"a", "b", "c", "d", "中", "\u2581", "x"};
  // The texts merges are drawn from. It also receives merged texts left out of the vocabulary, so
  // chains can run through symbols that have no id of their own.
  std::vector<std::string> symbols;
  for (const std::string& c : chars) {
    if (!dense && rng() % 5 == 0) continue;  // left to byte fallback
    s.vocab.emplace_back(c, next_id++);
    symbols.push_back(c);
  }
  for (int b = 0; b < 256; ++b) {
    if (rng() % 8 == 0) continue;  // a missing byte token: the byte is dropped
    const std::string t = internal::byteToken(static_cast<uint8_t>(b));
    s.vocab.emplace_back(t, next_id++);
    // The bytes of 中 (E4 B8 AD) and ж (D0 B6) may merge too.
    if (!dense && (b == 0xE4 || b == 0xB8 || b == 0xAD || b == 0xD0 || b == 0xB6)) {
      symbols.push_back(t);
    }
  }
  const int merges = (dense ? 20 : 10) + static_cast<int>(rng() % 40);
  for (int i = 0; i < merges; ++i) {
    const std::string l = symbols[rng() % symbols.size()];
    const std::string r = symbols[rng() % symbols.size()];
    s.merges.emplace_back(l, r);
    // About one merged text in six stays out of the vocabulary, which leads to the unknown id if
    // no later merge takes it up. A text made before gets a second entry with a higher id.
    if (rng() % 6 != 0) s.vocab.emplace_back(l + r, next_id++);
    symbols.push_back(l + r);
  }
  // Repeats a pair at the end, which moves its rank to last: with 25 merges, a pair first listed
  // at 0 now ranks 25. Pushing an element of the vector itself is allowed even when the vector has
  // to grow.
  s.merges.push_back(s.merges[rng() % s.merges.size()]);
  // Chosen to overlap: "ab" starts "abc", both can also arise from merges, and the two-marker
  // token matches a pair of spaces. The empty text has to be ignored, since it would match
  // everywhere without consuming anything.
  const std::vector<std::string> added = {"ab", "abc", "<t>", "\u2581\u2581", "c中", ""};
  for (const std::string& t : added) {
    if (rng() % 3 == 0) s.added.emplace_back(t, next_id++);
  }
  if (rng() % 4 == 0) s.added.emplace_back("<unk>", -1);  // a negative unknown id drops pieces
  return s;
}

// The length counts parts, not bytes, and may be zero. Listing the space twice gives it two
// chances in thirteen; in the dense list it has one in seven, which keeps pieces long enough for
// chains of merges.
std::string RandomText(std::mt19937& rng, size_t max_len, bool dense) {
  static const std::vector<std::string> kParts = {"a", "b", "c", "d", "中", " ", " ", "x",
                                                  "ж", "<t>", "\xFF", "é", "\u2581"};
  static const std::vector<std::string> kDenseParts = {"a", "b", "c", "a", "b", "c", " "};
  const std::vector<std::string>& parts = dense ? kDenseParts : kParts;
  std::string t;
  const size_t n = rng() % (max_len + 1);
  for (size_t i = 0; i < n; ++i) t += parts[rng() % parts.size()];
  return t;
}

TEST(BPEMergeTest, PriorityQueueMatchesQuadraticLoop) {
  // A fixed seed, with plain remainders instead of library distributions, gives the same fixtures
  // on every platform, so a failing fixture number can be run again.
  std::mt19937 rng(20240611);
  TempDir dir;
  for (int fixture = 0; fixture < 100; ++fixture) {
    SCOPED_TRACE("fixture " + std::to_string(fixture));
    // Two fixtures in three are dense; the sparse ones cover byte fallback and multi-byte
    // characters.
    const bool dense = fixture % 3 != 0;
    Spec spec = RandomSpec(rng, dense);
    spec.merges_as_text = fixture % 2 == 1 &&
                          std::none_of(spec.merges.begin(), spec.merges.end(), [](const auto& m) {
                            return m.first.find(' ') != std::string::npos;
                          });
    BPETokenizer tkz = Load(dir, Write(spec), "f" + std::to_string(fixture) + ".json");
    const Reference ref(spec);
    for (int i = 0; i < 150; ++i) {
      // The last five texts of a fixture may reach 300 parts, the others 40. The reference rescans
      // every pair after each merge, so long texts are kept few.
      const std::string text = RandomText(rng, i < 145 ? 40 : 300, dense);
      SCOPED_TRACE(text);
      ASSERT_EQ(tkz.EncodeNoTemplate(text), ref.EncodeNoTemplate(text));
    }
  }
}

TEST(BPEMergeTest, LowestRankFirstLeftmostAmongEquals) {
  TempDir dir;
  Spec s = BaseSpec({"a", "b", "c", "aa", "ab", "bc", "aaa", "aaaa", "\u2581", "a\u2581", "a\u2581b",
                     "d", "e", "cd", "cde", "acd", "ac"});
  // Ranks run from 0 for (b,c) to 9 for (a,cd). No merge makes "aaa" although the vocabulary holds
  // it, so the piece "aaa" shows that being in the vocabulary joins nothing. "ac" and "acd" have
  // ids too, so a wrong merge of "acde" shows up as one of them and not as the unknown id.
  s.merges = {{"b", "c"}, {"a", "a"}, {"a", "b"}, {"aa", "aa"}, {"a", "\u2581"}, {"a\u2581", "b"},
              {"c", "d"}, {"a", "c"}, {"cd", "e"}, {"a", "cd"}};
  BPETokenizer tkz = Load(dir, Write(s));
  struct Case {
    std::string piece;
    std::vector<std::string> symbols;
  };
  for (const Case& c : std::vector<Case>{
           {"abc", {"a", "bc"}},           // (b,c) outranks (a,b)
           {"aaa", {"aa", "a"}},           // leftmost of equal pairs
           {"aaaa", {"aaaa"}},             // (a,a) twice, then (aa,aa)
           {"aaaaa", {"aaaa", "a"}},
           {"a\u2581b", {"a\u2581b"}},   // merged across the space marker
           // (a,c) was queued before c merged with d; the pair it stood for
           // is gone, so it must not merge a with cd ahead of (cd,e).
           {"acde", {"a", "cde"}},
       }) {
    SCOPED_TRACE(c.piece);
    std::vector<int32_t> want;
    for (const std::string& t : c.symbols) want.push_back(IdOf(s, t));
    EXPECT_EQ(internal::bpe(tkz, c.piece), want);
  }
  // A space is one more character to merge: no split at it.
  EXPECT_EQ(tkz.EncodeNoTemplate("a b"), std::vector<int32_t>{IdOf(s, "a\u2581b")});
}

TEST(BPEMergeTest, BothMergeFormsAndRepeatedPairs) {
  TempDir dir;
  Spec s = BaseSpec({"a", "b", "c", "ab", "bc", "b c", "abc"});
  s.merges = {{"a", "b"}, {"b", "c"}, {"ab", "c"}};
  for (bool as_text : {false, true}) {
    // Both forms have to load to the same ranks: (a,b) at 0 comes before (b,c) at 1, then (ab,c)
    // completes "abc".
    s.merges_as_text = as_text;
    EXPECT_EQ(internal::bpe(Load(dir, Write(s)), "abc"), std::vector<int32_t>{IdOf(s, "abc")}) << as_text;
  }
  // Listed again last, (b,c) now ranks below (a,b).
  s.merges = {{"b", "c"}, {"a", "b"}, {"b", "c"}};
  s.merges_as_text = false;
  EXPECT_THAT(internal::bpe(Load(dir, Write(s)), "abc"), ElementsAre(IdOf(s, "ab"), IdOf(s, "c")));
  // One text is cut at its first space only: the pair ("b", " c").
  const std::string json = R"({"model": {"type": "BPE",
      "vocab": {"b": 0, " ": 1, "c": 2, " c": 3, "b c": 4}, "merges": [[" ", "c"], "b  c"]}})";
  BPETokenizer one = Load(dir, json);
  // Calls bpe directly because EncodeNoTemplate would turn the space into U+2581, which this
  // vocabulary lacks. The rank 0 merge joins the space and c, then b and " c" make "b c", id 4; a
  // cut at the second space would leave b unmerged.
  EXPECT_THAT(internal::bpe(one, "b c"), ElementsAre(4));
}

TEST(BPEByteFallbackTest, UnknownCharactersBecomeByteTokens) {
  TempDir dir;
  Spec s = BaseSpec({"a"});
  BPETokenizer tkz = Load(dir, Write(s));
  // ж is D0 B6, 😀 F0 9F 98 80; an invalid byte counts as U+FFFD (EF BF BD).
  EXPECT_THAT(tkz.EncodeNoTemplate("aж😀\xFF"),
              ElementsAre(IdOf(s, "a"), 4 + 0xD0, 4 + 0xB6, 4 + 0xF0, 4 + 0x9F, 4 + 0x98,
                          4 + 0x80, 4 + 0xEF, 4 + 0xBF, 4 + 0xBD));
  // The invalid byte is left out of the round trip, because it would come back as U+FFFD and not
  // as the byte FF.
  EXPECT_EQ(tkz.Decode(tkz.EncodeNoTemplate("aж😀")), "aж😀");
}

TEST(BPEByteFallbackTest, MissingByteTokensAndUnknownSymbols) {
  TempDir dir;
  Spec s;
  s.vocab = {{"a", 10}, {"<0xD0>", 11}, {"b", 12}};
  s.merges = {{"a", "b"}};  // "ab" is not in the vocabulary
  s.added = {{"<unk>", 3}};
  BPETokenizer tkz = Load(dir, Write(s));
  // B6 has no token: dropped, and the piece still counts.
  EXPECT_THAT(tkz.EncodeNoTemplate("aж"), ElementsAre(10, 11));
  // The merge applies although its result has no id, so the answer is one unknown id and not the
  // ids 10 and 12 of a and b.
  EXPECT_THAT(tkz.EncodeNoTemplate("ab"), ElementsAre(3));
  // A negative unknown id drops every piece with an unknown part.
  s.added = {{"<unk>", -1}, {"<s>", 5}};
  BPETokenizer neg = Load(dir, Write(s));
  EXPECT_EQ(neg.UnkID(), -1);
  // Four pieces lie around three <s> tokens. The second has a byte without a token and the third
  // merges to a text without an id, so both vanish, while the three 5s and the outer 10s remain.
  EXPECT_THAT(neg.EncodeNoTemplate("a<s>aж<s>ab<s>a"), ElementsAre(10, 5, 5, 5, 10));
}

// Byte tokens are found by their exact text, so parsing has to accept just the spelling byteToken
// produces. A lower-case "<0xe4>" or a text with one character too many stays ordinary text.
TEST(BPEByteTokenTest, UpperCaseHexOnly) {
  EXPECT_EQ(internal::byteToken(0x0A), "<0x0A>");
  EXPECT_EQ(internal::byteToken(0xFF), "<0xFF>");
  EXPECT_EQ(internal::byteToken(0x00), "<0x00>");
  struct Case {
    std::string text;
    std::optional<uint8_t> byte;
  };
  for (const Case& c : std::vector<Case>{{"<0x0A>", 0x0A},
                                         {"<0xE4>", 0xE4},
                                         {"<0xe4>", std::nullopt},
                                         {"<0XE4>", std::nullopt},
                                         {"<0xG4>", std::nullopt},
                                         {"<0xE4", std::nullopt},
                                         {"<0xE4>>", std::nullopt},
                                         {"<0x4>", std::nullopt},
                                         {"a", std::nullopt}}) {
    EXPECT_EQ(internal::parseByteToken(c.text), c.byte) << c.text;
  }
}

TEST(BPEAddedTokenTest, SplitLongestFirstAnywhere) {
  TempDir dir;
  Spec s = BaseSpec({"a", "b"});
  s.added.emplace_back("<t>", 300);
  s.added.emplace_back("<t>x", 301);
  s.added.emplace_back("", 302);     // takes no part
  s.added.emplace_back("dup", 305);  // listed twice: the split takes the
  s.added.emplace_back("dup", 310);  // smaller id, the lookup the later one
  BPETokenizer tkz = Load(dir, Write(s));
  using Seg = internal::addedSeg;
  // At the first "<" both "<t>" and "<t>x" match and the longer wins; at the second, "<t>" is
  // followed by a and matches alone. The closing "<t" is only the start of a token and stays text.
  EXPECT_THAT(internal::splitAdded(tkz, "a<t>xb<t>a<bos>dup<t"),
              ElementsAre(Seg{"a", -1}, Seg{"<t>x", 301}, Seg{"b", -1}, Seg{"<t>", 300},
                          Seg{"a", -1}, Seg{"<bos>", 2}, Seg{"dup", 305}, Seg{"<t", -1}));
  // Neighbouring tokens leave no empty text segment between them.
  EXPECT_THAT(internal::splitAdded(tkz, "<t><t>"), ElementsAre(Seg{"<t>", 300}, Seg{"<t>", 300}));
  EXPECT_TRUE(internal::splitAdded(tkz, "").empty());
  EXPECT_EQ(internal::lookupAdded(tkz, "dup"), 310);
  EXPECT_EQ(tkz.TokenID("dup"), 310);
  EXPECT_EQ(tkz.TokenID("a"), IdOf(s, "a"));
  EXPECT_EQ(tkz.TokenID("<0x41>"), 4 + 0x41);
  EXPECT_EQ(tkz.TokenID("zzz"), std::nullopt);
  // Added tokens in user text are taken as they are.
  EXPECT_THAT(tkz.EncodeNoTemplate("<bos>a"), ElementsAre(2, IdOf(s, "a")));
}

// Thousands of added tokens, as real tokenizers have: the trie must equal a
// plain scan over the sorted list.
TEST(BPEAddedTokenTest, ThousandsOfTokens) {
  TempDir dir;
  Spec s = BaseSpec({"a", "<", ">", "u", "n", "s", "e", "d", "\u2581"});
  for (int i = 0; i < 2000; ++i) s.added.emplace_back("<unused" + std::to_string(i) + ">", 1000 + i);
  // Runs of 2 to 31 markers, with ids 8002 to 8031, each a prefix of the next. A run of 35 spaces
  // between other characters must therefore split into 31 and 4.
  for (int i = 2; i <= 31; ++i) {
    std::string t;
    for (int k = 0; k < i; ++k) t += kMarker;
    s.added.emplace_back(t, 8000 + i);
  }
  BPETokenizer tkz = Load(dir, Write(s));
  const Reference ref(s);
  std::mt19937 rng(7);
  std::string text;
  for (int i = 0; i < 150; ++i) {
    switch (rng() % 5) {
      // Numbers from 2000 to 2499 are not added tokens, so the search follows a long shared
      // prefix, fails near the end and has to treat the text as ordinary. The bare "<unused" below
      // breaks off earlier for the same purpose.
      case 0: text += "<unused" + std::to_string(rng() % 2500) + ">"; break;
      case 1: text += std::string(rng() % 40, ' '); break;
      case 2: text += "<unused"; break;
      default: text += "a"; break;
    }
  }
  EXPECT_EQ(tkz.EncodeNoTemplate(text), ref.EncodeNoTemplate(text));
}

TEST(BPEEncodeTest, BeginAndEndAroundCappedIds) {
  TempDir dir;
  Spec s = BaseSpec({"a"});
  BPETokenizer tkz = Load(dir, Write(s));
  EXPECT_THAT(tkz.Encode(""), ElementsAre(2, 1));
  std::string text;
  // Alternating with an added token gives exactly one id per step, 5000 in all, so the cap of 4096
  // leaves room for 4094 of them between the begin and end ids.
  for (int i = 0; i < 5000; ++i) text += i % 2 == 0 ? "a" : "<pad>";
  std::vector<int32_t> bare = tkz.EncodeNoTemplate(text);
  ASSERT_EQ(bare.size(), 5000u);
  std::vector<int32_t> ids = tkz.Encode(text);
  ASSERT_EQ(ids.size(), 4096u);
  EXPECT_EQ(ids.front(), 2);
  EXPECT_EQ(ids.back(), 1);
  EXPECT_TRUE(std::equal(ids.begin() + 1, ids.end() - 1, bare.begin()));
}

TEST(BPELoadTest, SpecialIds) {
  TempDir dir;
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, int32_t>> added;
    std::optional<std::string> unk_token;
    std::vector<std::string> single;
    int32_t unk, bos, eos;
  };
  // These ids differ from the defaults 3, 2, 1, which are also the ids BaseSpec's vocabulary gives
  // the same texts. An id taken from the vocabulary instead of the added tokens would therefore
  // show.
  const std::vector<std::pair<std::string, int32_t>> named = {
      {"<unk>", 30}, {"<bos>", 31}, {"<eos>", 32}, {"<s>", 40}, {"</s>", 41}, {"[UNK]", 42}};
  for (const Case& c : std::vector<Case>{
           {"Defaults", {}, std::nullopt, {}, 3, 2, 1},
           {"ByName", named, std::nullopt, {}, 30, 31, 32},
           {"UnkToken", named, "[UNK]", {}, 42, 31, 32},
           {"UnkTokenNotAdded", named, "[NONE]", {}, 30, 31, 32},
           {"Template", named, std::nullopt, {"<s>", "$A", "</s>"}, 30, 40, 41},
           // Two entries are not enough to change anything.
           {"ShortTemplate", named, std::nullopt, {"<s>", "$A"}, 30, 31, 32},
           {"TemplateNotAdded", named, std::nullopt, {"<x>", "$A", "$A", "</x>"}, 30, 31, 32},
           {"TemplateEndsWithSequence", named, std::nullopt, {"<s>", "$A", "$A"}, 30, 40, 32},
       }) {
    SCOPED_TRACE(c.name);
    Spec s = BaseSpec({"a"});
    // Replaces the added tokens only; the vocabulary keeps its entries for the specials, so the
    // Defaults case runs with no added tokens at all.
    s.added = c.added;
    s.unk_token = c.unk_token;
    s.single = c.single;
    BPETokenizer tkz = Load(dir, Write(s), c.name + ".json");
    EXPECT_EQ(tkz.UnkID(), c.unk);
    EXPECT_EQ(tkz.BosID(), c.bos);
    EXPECT_EQ(tkz.EosID(), c.eos);
    // The ids must also be the ones Encode puts around the text, not just what the getters report.
    EXPECT_THAT(tkz.Encode("a"), ElementsAre(c.bos, IdOf(s, "a"), c.eos));
  }
}

TEST(BPELoadTest, Refusals) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string json;
    std::string message;  // a prefix when it ends with ": "
  };
  // The cases also fix the order of the checks: EmptyVocab has a bad merge as well, yet the empty
  // vocabulary is reported. 4294967296 is 2^32, one past the largest 32-bit value, and has to be
  // refused rather than wrapped to 0. Merge positions count from 0, so the 7 after two good
  // entries is merges[2].
  for (const Case& c : std::vector<Case>{
           {"NotJSON", "{\"model\": ", "multimodal: 解析 tokenizer.json: "},
           {"VocabNotInt", R"({"model": {"type": "BPE", "vocab": {"a": "1"}}})", "multimodal: 解析 tokenizer.json: "},
           {"VocabTooBig", R"({"model": {"type": "BPE", "vocab": {"a": 4294967296}}})", "multimodal: 解析 tokenizer.json: "},
           {"AddedNotList", R"({"added_tokens": {}, "model": {"type": "BPE", "vocab": {"a": 1}}})", "multimodal: 解析 tokenizer.json: "},
           {"Unigram", R"({"model": {"type": "Unigram", "vocab": {"a": 1}}})",
            R"(multimodal: 分词器算法 "Unigram" 不支持（仅 BPE）)"},
           {"NoModel", R"({})", R"(multimodal: 分词器算法 "" 不支持（仅 BPE）)"},
           {"EmptyVocab", R"({"model": {"type": "BPE", "vocab": {}, "merges": [1]}})", "multimodal: tokenizer.json 词表为空"},
           {"NoVocab", R"({"model": {"type": "BPE"}})", "multimodal: tokenizer.json 词表为空"},
           {"ListWithEmptyFirst", R"({"model": {"type": "BPE", "vocab": {"a": 1}, "merges": [["a", "b"], ["", "a"]]}})",
            "multimodal: merges[1] 格式无法解析"},
           {"TextWithoutSpace", R"({"model": {"type": "BPE", "vocab": {"a": 1}, "merges": ["a b", "ab"]}})",
            "multimodal: merges[1] 格式无法解析"},
           {"ThreeTexts", R"({"model": {"type": "BPE", "vocab": {"a": 1}, "merges": [["a", "b", "c"]]}})",
            "multimodal: merges[0] 格式无法解析"},
           {"Number", R"({"model": {"type": "BPE", "vocab": {"a": 1}, "merges": ["a b", "c d", 7]}})",
            "multimodal: merges[2] 格式无法解析"},
       }) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Join(c.name + ".json");
    ASSERT_TRUE(WriteFile(path, c.json).has_value());
    Result<BPETokenizer> tkz = LoadBPETokenizer(path);
    ASSERT_FALSE(tkz.has_value());
    // Where the parser's own message follows, only the prefix is compared, so a change in the
    // parser's wording does not break the test.
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(tkz.error().message().starts_with(c.message)) << tkz.error().message();
    } else {
      EXPECT_EQ(tkz.error().message(), c.message);
    }
  }
  const std::string missing = dir.Join("none.json");
  Result<BPETokenizer> none = LoadBPETokenizer(missing);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(),
            "multimodal: 读取分词器 " + missing + ": open " + missing + ": no such file or directory");
  // The added context must not hide the cause: callers can still tell a missing file from a
  // damaged one.
  EXPECT_TRUE(IsNotExist(none.error()));
}

TEST(BPEDecodeTest, TextsBytesAndSkips) {
  TempDir dir;
  Spec s = BaseSpec({"\u2581hello", "\u2581world", "x"});
  s.vocab.emplace_back("shadowed", 300);
  s.added.emplace_back("<img>", 300);  // an added text wins over the vocabulary's for one id
  BPETokenizer tkz = Load(dir, Write(s));
  const int32_t hello = IdOf(s, "\u2581hello"), world = IdOf(s, "\u2581world"), x = IdOf(s, "x");
  // The byte token id under BaseSpec's layout, so b(0xE4) is 232.
  auto b = [](int byte) { return 4 + byte; };
  struct Case {
    std::string name;
    std::vector<int32_t> ids;
    std::string text;
  };
  // Byte tokens are collected until another token or the end of the list, then checked as one run.
  // E4 BD A0 is a complete character and is kept; E4 BD without its third byte disappears, and so
  // does an incomplete run at the very end.
  for (const Case& c : std::vector<Case>{
           {"Markers", {2, hello, world, 1}, " hello world"},
           {"UnknownIdsSkipped", {x, 99999, -7, x}, "xx"},
           {"ByteRun", {x, b(0xE4), b(0xBD), b(0xA0), x}, "x你x"},
           // A truncated sequence is dropped, the token after it kept.
           {"BrokenRunDropped", {b(0xE4), b(0xBD), x}, "x"},
           {"BrokenRunAtEnd", {x, b(0xF0), b(0x9F)}, "x"},
           {"TwoRuns", {b(0x41), hello, b(0xC3), b(0xA9)}, "A helloé"},
           {"AddedWins", {300}, "<img>"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tkz.Decode(c.ids), c.text);
  }
}

// A fixture where every merge makes a vocabulary text, as trained
// tokenizers are: ours and the reference library must agree on every text.
TEST(BPEOracleTest, MatchesReferenceLibraryOnFixture) {
  TempDir dir;
  Spec s = BaseSpec({"a", "b", "c", "中", "文", "\u2581"});
  std::mt19937 rng(99);
  // The two byte tokens are the bytes of ж, so merges across byte fallback are compared as well.
  std::vector<std::string> symbols = {"a", "b", "c", "中", "文", "\u2581", "<0xD0>", "<0xB6>"};
  for (int i = 0; i < 60; ++i) {
    const std::string l = symbols[rng() % symbols.size()];
    const std::string r = symbols[rng() % symbols.size()];
    // A repeated pair would make its rank depend on which entry counts, so each pair is listed
    // once.
    if (std::find(s.merges.begin(), s.merges.end(), std::pair{l, r}) != s.merges.end()) continue;
    s.merges.emplace_back(l, r);
    // Different pairs can make the same text, which must keep one id. Since every merged text and
    // every byte has an entry, the unknown id does not arise, and its handling is not compared
    // here.
    if (std::none_of(s.vocab.begin(), s.vocab.end(), [&](const auto& v) { return v.first == l + r; })) {
      s.vocab.emplace_back(l + r, static_cast<int32_t>(s.vocab.size()));
    }
    symbols.push_back(l + r);
  }
  // Neither token holds a space or a marker, so it makes no difference whether matching happens
  // before or after spaces are replaced. They share "<start" and part at the next character.
  s.added.emplace_back("<start>", static_cast<int32_t>(s.vocab.size()));
  s.added.emplace_back("<start_of_turn>", static_cast<int32_t>(s.vocab.size() + 1));
  const std::string path = dir.Join("tokenizer.json");
  ASSERT_TRUE(WriteFile(path, Write(s)).has_value());
  std::vector<std::string> texts = {"", "abc cba", "中文 abc", "ж中ж", "a<start>b<start_of_turn>c",
                                    "<start_of_turn><start>", "😀 emoji"};
  for (int i = 0; i < 40; ++i) {
    std::string t;
    const size_t n = 1 + rng() % 200;
    for (size_t k = 0; k < n; ++k) {
      static const std::vector<std::string> kParts = {"a", "b", "c", "中", "文", " ", "ж", "<start>"};
      t += kParts[rng() % kParts.size()];
    }
    texts.push_back(t);
  }
  Result<std::vector<std::vector<int64_t>>> want = testsupport::HFEncode(path, texts, false);
  ASSERT_TRUE(want.has_value()) << want.error().message();
  Result<BPETokenizer> tkz = LoadBPETokenizer(path);
  ASSERT_TRUE(tkz.has_value()) << tkz.error().message();
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    std::vector<int32_t> got = tkz->EncodeNoTemplate(texts[i]);
    // Widened to 64 bits because the library's ids come back in that type.
    EXPECT_THAT(std::vector<int64_t>(got.begin(), got.end()), ElementsAreArray((*want)[i]));
  }
}

// Added tokens are matched after spaces became U+2581. The library matches
// those marked "normalized": false in the raw text instead, where "x y" does
// not hold "x\u2581y", and gives x, \u2581, y.
TEST(BPEOracleTest, AddedTokensMatchAfterSpaceMarkers) {
  TempDir dir;
  Spec s = BaseSpec({"x", "y", "\u2581"});
  s.added.emplace_back("x\u2581y", 400);
  BPETokenizer tkz = Load(dir, Write(s));
  EXPECT_THAT(tkz.EncodeNoTemplate("x y"), ElementsAre(400));
  EXPECT_THAT(tkz.EncodeNoTemplate("x\u2581y"), ElementsAre(400));
}

// The real Gemma 3 tokenizer.json (262k pieces, 515k merges, 6415 added
// tokens), fetched by scripts/setup.
class BPEGemmaTest : public testing::Test {
 protected:
  // Loading is done once for the suite because the file is large. A missing file or a failed load
  // leaves the pointer null, and SetUp turns that into a failure with a message for each test.
  static void SetUpTestSuite() {
    if (!std::filesystem::exists(kPath)) return;
    Result<BPETokenizer> t = LoadBPETokenizer(kPath);
    if (t) tkz_ = new BPETokenizer(std::move(*t));
  }
  static void TearDownTestSuite() {
    delete tkz_;
    // Reset so that a repeated run of the suite in the same process does not find a dangling
    // pointer if its load fails.
    tkz_ = nullptr;
  }
  // A fatal failure here keeps the test body from running, so the tests can use the tokenizer
  // without checking the pointer.
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(kPath)) << kPath << " is missing: run scripts/setup";
    ASSERT_NE(tkz_, nullptr) << "loading " << kPath << " failed";
  }
  static constexpr const char* kPath = TAVIK_GEMMA3_TOKENIZER;
  static inline BPETokenizer* tkz_ = nullptr;
};

TEST_F(BPEGemmaTest, MatchesReferenceLibrary) {
  std::string long_text;
  for (int i = 0; i < 40; ++i) {
    long_text += "第" + std::to_string(i) + "段：The model reads 中文和 English mixed text, ";
  }
  // Besides plain prose these cover leading and trailing spaces, runs of blanks and line breaks,
  // added tokens inside text, and near misses such as "<bo s>" and "<bos " that must stay ordinary
  // text.
  const std::vector<std::string> texts = {
      "",
      "Hello world",
      " leading and trailing ",
      "你好，世界！",
      "The quick brown fox jumps over the lazy dog.",
      "我们在2024年发布了iPhone 15。价格是$999.",
      "Café naïve façade Ångström",
      "emoji 🎉👍🏽 and 🇨🇳",
      "rare \U0010FFFD and \U000E0041 fall back to bytes",
      "<start_of_turn>user\nhi<end_of_turn>\n<start_of_turn>model\n",
      "<b>bold</b> <table><tr><td>x</td></tr></table>",
      "tab\tand\nnew\n\n\nlines\t\t",
      "<unused17> <image_soft_token> [multimodal] <mask>",
      "<bo s> <bos <eo",
      "def f():\n    return  1\n\n   x   y    z",
      long_text,
  };
  Result<std::vector<std::vector<int64_t>>> want = testsupport::HFEncode(kPath, texts, false);
  ASSERT_TRUE(want.has_value()) << want.error().message();
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i].substr(0, 80));
    std::vector<int32_t> got = tkz_->EncodeNoTemplate(texts[i]);
    EXPECT_THAT(std::vector<int64_t>(got.begin(), got.end()), ElementsAreArray((*want)[i]));
    // The round trip holds because no text contains U+2581, which would come back as a space, or a
    // complete begin, end or unknown token, which Decode skips.
    EXPECT_EQ(tkz_->Decode(got), texts[i]);
  }
}

TEST_F(BPEGemmaTest, EncodeAddsBeginAndEnd) {
  // The file's template adds only <bos>; Encode closes with <eos> as well,
  // where the library would not.
  EXPECT_EQ(tkz_->BosID(), 2);
  EXPECT_EQ(tkz_->EosID(), 1);
  std::vector<int32_t> bare = tkz_->EncodeNoTemplate("Hello");
  std::vector<int32_t> ids = tkz_->Encode("Hello");
  // The text is far below the cap, so the two lengths differ by exactly the begin and end ids.
  ASSERT_EQ(ids.size(), bare.size() + 2);
  EXPECT_EQ(ids.front(), 2);
  EXPECT_EQ(ids.back(), 1);
}

}  // namespace
}  // namespace tavik::multimodal
