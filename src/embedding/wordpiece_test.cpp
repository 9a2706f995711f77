/*
 * Tests the tokenizer from vocabulary files to model input. Most tests write a vocab.txt or
 * tokenizer.json into a temporary directory, build a BertWordPiece with one of the two loaders,
 * and then look at piece texts through internal::tokenize and internal::wordpiece, or at ids, mask
 * and padding through Encode. Expected values are worked out by hand, except in the oracle test,
 * which runs the Hugging Face library on the same tokenizer.json and compares ids. A last test
 * pins the places where the two tokenizers part ways on purpose.
 */
#include "embedding/wordpiece.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "base/file.h"
#include "platform/json/writer.h"
#include "tests/support/hf_tokenizers.h"
#include "tests/support/programs.h"

namespace tavik::embedding {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testsupport::TempDir;

// Whatever follows these five entries starts at id 5, and the id numbers written in the tests that
// go through Load depend on it; an entry added here shifts them.
const std::vector<std::string> kSpecials = {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"};

std::string Lines(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

// A model directory with vocab.txt (the special pieces first, so [PAD] is 0,
// [UNK] 1, [CLS] 2, [SEP] 3) and optionally tokenizer_config.json.
BertWordPiece Load(const TempDir& dir, const std::vector<std::string>& pieces,
                   const std::string& config = "") {
  std::vector<std::string> lines = kSpecials;
  lines.insert(lines.end(), pieces.begin(), pieces.end());
  EXPECT_TRUE(WriteFile(dir.Join("vocab.txt"), Lines(lines)).has_value());
  if (!config.empty()) {
    EXPECT_TRUE(WriteFile(dir.Join("tokenizer_config.json"), config).has_value());
  }
  Result<BertWordPiece> tkz = NewBertWordPiece(dir.path());
  // EXPECT rather than ASSERT, because the ASSERT macros need a function that returns void. The
  // streamed error() is evaluated only when the check fails, so it is not called on a loaded
  // tokenizer.
  EXPECT_TRUE(tkz.has_value()) << tkz.error().message();
  // The loader has read the files into memory by now, so the tokenizer does not depend on `dir`
  // staying alive.
  return std::move(*tkz);
}

// A tokenizer.json as BERT models publish it, for our loader and for the
// reference library alike: ids in list order, accents kept, no word-length
// limit, [CLS] A [SEP].
std::string BertTokenizerJSON(const std::vector<std::string>& vocab, bool lowercase = true) {
  std::string out;
  json::Writer w(out, {.indent = true});
  w.BeginObject();
  // Our loader reads only normalizer.lowercase, the SpecialToken ids under post_processor.single,
  // model.type and model.vocab. The other members configure the reference library, so changing one
  // of them moves only that side of the comparison.
  w.Key("version").String("1.0");
  w.Key("normalizer").BeginObject();
  w.Key("type").String("BertNormalizer");
  w.Key("clean_text").Bool(true).Key("handle_chinese_chars").Bool(true);
  // Accent stripping has to be off explicitly: when the setting is absent the library lets it
  // follow `lowercase`, and "café" would lose its accent there but not here.
  w.Key("strip_accents").Bool(false).Key("lowercase").Bool(lowercase);
  w.EndObject();
  w.Key("pre_tokenizer").BeginObject().Key("type").String("BertPreTokenizer").EndObject();
  w.Key("post_processor").BeginObject();
  w.Key("type").String("TemplateProcessing");
  w.Key("single").BeginArray();
  w.BeginObject().Key("SpecialToken").BeginObject().Key("id").String("[CLS]").Key("type_id").Int(0);
  w.EndObject().EndObject();
  w.BeginObject().Key("Sequence").BeginObject().Key("id").String("A").Key("type_id").Int(0);
  w.EndObject().EndObject();
  w.BeginObject().Key("SpecialToken").BeginObject().Key("id").String("[SEP]").Key("type_id").Int(0);
  w.EndObject().EndObject();
  w.EndArray();
  w.Key("pair").BeginArray().EndArray();
  w.Key("special_tokens").BeginObject();
  // The library emits the ids listed here for the template, whereas our loader looks the names up
  // in the vocabulary, so both must give the same number. A name that is not in `vocab` is written
  // with id 0.
  for (const char* s : {"[CLS]", "[SEP]"}) {
    int64_t id = 0;
    for (size_t i = 0; i < vocab.size(); ++i) {
      if (vocab[i] == s) id = static_cast<int64_t>(i);
    }
    w.Key(s).BeginObject().Key("id").String(s);
    w.Key("ids").BeginArray().Int(id).EndArray();
    w.Key("tokens").BeginArray().String(s).EndArray().EndObject();
  }
  w.EndObject();
  w.EndObject();
  w.Key("model").BeginObject();
  w.Key("type").String("WordPiece");
  w.Key("unk_token").String("[UNK]");
  w.Key("continuing_subword_prefix").String("##");
  // The library turns a word longer than this into the unknown token, and our tokenizer has no
  // such limit. With a value below 3000 the long word of the oracle test would come out
  // differently on the two sides.
  w.Key("max_input_chars_per_word").Int(100000000);
  w.Key("vocab").BeginObject();
  // The id is the list position. A vocab.txt made from the same list yields the same ids only if
  // no entry repeats, since that loader skips repeated lines without counting them.
  for (size_t i = 0; i < vocab.size(); ++i) w.Key(vocab[i]).Int(static_cast<int64_t>(i));
  w.EndObject().EndObject();
  w.EndObject();
  return out;
}

// The braces select the iterator-range constructor, as a pointer to const char* does not convert
// to std::string; each C string becomes one element. Since each ends at its first NUL, a word with
// a NUL inside cannot be written this way.
std::vector<std::string> Words(std::initializer_list<const char*> words) {
  return {words.begin(), words.end()};
}

struct BasicCase {
  std::string name;
  std::string text;
  std::vector<std::string> words;
};

// The basic pass, seen through a vocabulary holding every expected word
// whole, so each word comes out as one piece.
TEST(WordPieceBasicTest, CutsCleansAndLowerCases) {
  // Some literals are split because a hex escape takes in every hex digit after it: "\x01b" would
  // be the single byte 0x1B. The NUL case passes an explicit length, as the string would otherwise
  // end after "a". In "b\xC3" "c" a lead byte lacks its continuation, and the "c" behind it must
  // survive.
  const std::vector<BasicCase> cases = {
      {"PunctuationAlone", "Hello, World!", Words({"hello", ",", "world", "!"})},
      {"IdeographsAlone", "你好", Words({"你", "好"})},
      {"DigitsThenIdeograph", "2024年", Words({"2024", "年"})},
      {"ChinesePunctuation", "你好，世界。", Words({"你", "好", "，", "世", "界", "。"})},
      {"LineFeedTabCarriageReturn", "a\nb\tc\rd", Words({"a", "b", "c", "d"})},
      {"LettersAndDigitsStay", "iPhone15", Words({"iphone15"})},
      {"OtherWhiteSpace", "a\u00A0b\u3000c\u2028d\u1680e", Words({"a", "b", "c", "d", "e"})},
      // Controls go before the white-space test: U+000B, U+000C and U+0085
      // are White_Space yet join their neighbours.
      {"VerticalTabDropped", "a\vb", Words({"ab"})},
      {"FormFeedDropped", "a\fb", Words({"ab"})},
      {"NextLineDropped", "a\u0085b", Words({"ab"})},
      {"OtherControlsDropped", "a\x01" "b\x1F" "c\x7F" "d\u009F" "e", Words({"abcde"})},
      {"NulAndReplacementDropped", std::string("a\0b", 3) + "\uFFFDc", Words({"abc"})},
      {"InvalidBytesDropped", "a\xFF" "b\xC3" "c", Words({"abc"})},
      {"FormatCharactersAreWordCharacters", "a\u200Bb co\u00ADop",
       Words({"a\u200Bb", "co\u00ADop"})},
      {"AccentsKept", "Café ÑANDÚ", Words({"café", "ñandú"})},
      // Simple mappings: İ becomes a plain i, a final capital sigma a
      // medial one.
      {"SimpleLowerCase", "İSTANBUL ΟΔΟΣ", Words({"istanbul", "οδοσ"})},
      {"FullWidthLetters", "ＡＢＣ", Words({"ａｂｃ"})},
      {"SymbolsAlone", "1+1=2 x^y a`b €5 ©2024",
       Words({"1", "+", "1", "=", "2", "x", "^", "y", "a", "`", "b", "€", "5", "©", "2024"})},
      {"EmojiAlone", "hi😀there", Words({"hi", "😀", "there"})},
      {"CircledLetterIsSymbolAndLowerCased", "Ⓐb", Words({"ⓐ", "b"})},
      {"IdeographRanges", "a\u3400b\uF900c\U00020000d\U0002B820e\U0002F800f",
       Words({"a", "\u3400", "b", "\uF900", "c", "\U00020000", "d", "\U0002B820", "e",
              "\U0002F800", "f"})},
      // Kana and ideographs past the last range are letters like any other.
      {"OutsideIdeographRanges", "あい\U0002CEB0x", Words({"あい\U0002CEB0x"})},
      {"OnlySpaceAndControls", " \t\v\x01 ", {}},
      {"Empty", "", {}},
  };
  TempDir dir;
  std::vector<std::string> vocab;
  // One vocabulary serves all cases. None of the words begins with "##", so there are no
  // continuations: a word matches whole or becomes [UNK], and a wrong cut cannot be hidden by a
  // split into smaller pieces. Words that occur in several cases keep their first id, which does
  // not matter here because only piece texts are compared.
  for (const BasicCase& c : cases) vocab.insert(vocab.end(), c.words.begin(), c.words.end());
  BertWordPiece tkz = Load(dir, vocab);
  for (const BasicCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internal::tokenize(tkz, c.text), c.words);
  }
}

TEST(WordPieceBasicTest, KeepsCaseWhenConfigSaysSo) {
  TempDir dir;
  // Only the cased forms are in the vocabulary, so lower-casing by mistake would show as [UNK].
  BertWordPiece tkz = Load(dir, {"Hello", "World", "ÉTÉ"}, R"({"do_lower_case": false})");
  EXPECT_THAT(internal::tokenize(tkz, "Hello World ÉTÉ"), ElementsAre("Hello", "World", "ÉTÉ"));
}

TEST(WordPieceIsPunctTest, PunctuationAndSymbolCategories) {
  // 33 to 126 are the printable ASCII characters without the space. Those that are not letters or
  // digits include symbols such as $, + and ^, which a test for the punctuation categories alone
  // would miss.
  for (char32_t c = 33; c < 127; ++c) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    EXPECT_EQ(internal::isPunct(c), !alnum) << static_cast<int>(c);
  }
  for (char32_t c : {U'，', U'。', U'「', U'€', U'©', U'±', U'😀', U'\u00B4', U'¿', U'–'}) {
    EXPECT_TRUE(internal::isPunct(c)) << static_cast<int>(c);
  }
  // The zero-width space and the soft hyphen are format characters, ٣ is a decimal digit and
  // U+0301 a combining mark. As none of them is punctuation or a symbol, they do not cut a word.
  for (char32_t c : {U' ', U'a', U'中', U'é', U'\u200B', U'\u00AD', U'٣', U'\u0301'}) {
    EXPECT_FALSE(internal::isPunct(c)) << static_cast<int>(c);
  }
}

TEST(WordPieceSplitTest, GreedyLongestMatch) {
  TempDir dir;
  // "##a" and "##ffabl" are decoys for "unaffable". After "un" the longest match is "aff", which
  // leaves "able"; taking "a" first would allow "ffabl" but strand the final "e".
  BertWordPiece tkz = Load(dir, {"un", "##aff", "##able", "##a", "##ffabl", "a", "ab", "abc",
                                 "##c", "ñan", "##dú", "x", "##x", "##xx", "##xxx"});
  struct Case {
    std::string word;
    std::vector<std::string> pieces;
  };
  // Lengths in the matcher are bytes: "ñan" is four of them and "dú" three, so "ñandú" checks that
  // cuts fall between whole characters. For the seven x's the first piece can only be "x", as the
  // longer runs exist only as continuations; the other six make two times "xxx".
  for (const Case& c : std::vector<Case>{
           {"unaffable", {"un", "##aff", "##able"}},
           {"abc", {"abc"}},
           {"abcc", {"abc", "##c"}},
           {"ñandú", {"ñan", "##dú"}},
           {"xxxxxxx", {"x", "##xxx", "##xxx"}},
           // Pieces already found are dropped with the rest of the word.
           {"unaffablez", {"[UNK]"}},
           {"zabc", {"[UNK]"}},
           // A continuation needs a "##" entry: "a" alone does not serve.
           {"abca", {"abc", "##a"}},
           {"aba", {"ab", "##a"}},
           {"abb", {"[UNK]"}},
       }) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(internal::wordpiece(tkz, c.word), c.pieces);
  }
}

TEST(WordPieceEncodeTest, EmptyTextIsClsSepThenPadding) {
  TempDir dir;
  BertWordPiece tkz = Load(dir, {"a"});
  ASSERT_EQ(tkz.MaxLen(), 512);
  Encoding e = tkz.Encode("");
  // Zero-filled lists already hold the expected padding, as Load gives [PAD] id 0; only the [CLS]
  // and [SEP] positions need setting.
  std::vector<int64_t> ids(512, 0), mask(512, 0);
  ids[0] = 2, ids[1] = 3;
  mask[0] = mask[1] = 1;
  EXPECT_EQ(e.ids, ids);
  EXPECT_EQ(e.attention_mask, mask);
  EXPECT_EQ(e.token_types, std::vector<int64_t>(512, 0));
}

TEST(WordPieceEncodeTest, KeepsFirstMaxLenMinusTwoPieces) {
  TempDir dir;
  BertWordPiece tkz = Load(dir, {"w0", "w1", "w2"});  // ids 5, 6, 7
  std::string text;
  for (int i = 0; i < 600; ++i) text += "w" + std::to_string(i % 3) + " ";
  Encoding e = tkz.Encode(text);
  ASSERT_EQ(e.ids.size(), 512u);
  EXPECT_EQ(e.ids[0], 2);
  // Position i holds word i - 1, so the last piece kept, at 510, is word 509: 509 % 3 = 2, which
  // is "w2" with id 7. ASSERT ends the test at the first mismatch instead of reporting hundreds.
  for (size_t i = 1; i <= 510; ++i) ASSERT_EQ(e.ids[i], 5 + static_cast<int64_t>((i - 1) % 3)) << i;
  EXPECT_EQ(e.ids[511], 3);
  EXPECT_EQ(e.attention_mask, std::vector<int64_t>(512, 1));
}

TEST(WordPieceEncodeTest, UnknownWordIsOneUnkId) {
  TempDir dir;
  // "abz" matches "a" and "##b" before "z" finds no piece; both are taken back and id 1 stands for
  // the word. The pieces of the words around it, 5 and 6, must remain.
  BertWordPiece tkz = Load(dir, {"a", "##b"});
  Encoding e = tkz.Encode("ab abz ab");
  EXPECT_THAT(std::vector<int64_t>(e.ids.begin(), e.ids.begin() + 8),
              ElementsAre(2, 5, 6, 1, 5, 6, 3, 0));
}

TEST(WordPieceEncodeTest, PaddingIdZeroWithoutPadPiece) {
  TempDir dir;
  // Here "x" has id 0, the same as the fallback padding id. In the expected ids 2, 0, 3, 0, 0 the
  // first 0 is the text and the others are padding, and only the attention mask tells them apart.
  ASSERT_TRUE(WriteFile(dir.Join("vocab.txt"), "x\n[UNK]\n[CLS]\n[SEP]\n").has_value());
  Result<BertWordPiece> tkz = NewBertWordPiece(dir.path());
  ASSERT_TRUE(tkz.has_value()) << tkz.error().message();
  Encoding e = tkz->Encode("x");
  EXPECT_THAT(std::vector<int64_t>(e.ids.begin(), e.ids.begin() + 5), ElementsAre(2, 0, 3, 0, 0));
  EXPECT_THAT(std::vector<int64_t>(e.attention_mask.begin(), e.attention_mask.begin() + 5),
              ElementsAre(1, 1, 1, 0, 0));
}

TEST(WordPieceEncodeTest, LengthsBelowTwoKeepWhatFits) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.Join("tokenizer.json"), BertTokenizerJSON({"[PAD]", "[UNK]", "[CLS]", "[SEP]", "a"})).has_value());
  struct Case {
    int max_len;
    std::vector<int64_t> ids;
  };
  // The vocab.txt loader fixes the length at 512, so these lengths need the tokenizer.json loader.
  // At 3 there is room for one piece, and only the first of the three "a" (id 4) is kept; at 1 the
  // [SEP] is cut off too.
  for (const Case& c : std::vector<Case>{{2, {2, 3}}, {1, {2}}, {0, {}}, {-5, {}}, {3, {2, 4, 3}}}) {
    SCOPED_TRACE(c.max_len);
    Result<BertWordPiece> tkz = NewBertWordPieceFromTokenizerJSON(dir.Join("tokenizer.json"), c.max_len);
    ASSERT_TRUE(tkz.has_value()) << tkz.error().message();
    Encoding e = tkz->Encode("a a a");
    EXPECT_EQ(e.ids, c.ids);
    EXPECT_EQ(e.attention_mask, std::vector<int64_t>(c.ids.size(), 1));
    EXPECT_EQ(e.token_types, std::vector<int64_t>(c.ids.size(), 0));
  }
}

// A megabyte-long word must cost linear time: candidates never exceed the
// longest vocabulary piece, and Encode stops once its pieces are complete,
// yet the whole word is still read, since a failure at its very end makes
// it one [UNK].
TEST(WordPieceEncodeTest, MegabyteWordIsLinearAndExact) {
  TempDir dir;
  // The two 40-byte entries raise the longest key without ever matching. Continuations thus have
  // lengths 2 and 40 only, so each start inside the word costs at most two lookups, not one for
  // each length from 40 down.
  BertWordPiece tkz = Load(dir, {"ab", "##cd", "##ef", "##gh", "##ij", "##ab",
                                 "##" + std::string(40, 'z'), std::string(40, 'y')});
  std::string word;
  for (int i = 0; i < 100000; ++i) word += "abcdefghij";
  ASSERT_EQ(word.size(), 1000000u);
  // Ids follow the list given to Load, from 5 on. "ab" has two: 5 at the start of the word and 10,
  // as "##ab", each time the ten letters begin again.
  const int64_t ab = 5, cd = 6, ef = 7, gh = 8, ij = 9, cab = 10;
  std::vector<int64_t> cycle = {cab, cd, ef, gh, ij};

  Encoding e = tkz.Encode(word);
  ASSERT_EQ(e.ids.size(), 512u);
  EXPECT_EQ(e.ids[0], 2);
  EXPECT_EQ(e.ids[1], ab);
  // Position 1 is the word-initial "ab", which stands where `cycle` has its entry 0. So position 2
  // is cycle[1], "##cd", and position 6 is cycle[0], the first "##ab".
  for (size_t i = 2; i <= 510; ++i) ASSERT_EQ(e.ids[i], cycle[(i - 1) % 5]) << i;
  EXPECT_EQ(e.ids[511], 3);

  // The 510 pieces that fit are found long before the "q". Stopping there would return them, but
  // no piece covers "q", so they must be dropped for a single [UNK].
  Encoding unknown = tkz.Encode(word + "q");
  EXPECT_THAT(std::vector<int64_t>(unknown.ids.begin(), unknown.ids.begin() + 4),
              ElementsAre(2, 1, 3, 0));
  // Without the cap of Encode all pieces come back: 1,000,000 bytes at two bytes a piece.
  EXPECT_EQ(internal::tokenize(tkz, word).size(), 500000u);
}

TEST(WordPieceLoadTest, VocabLinesGetIdsInOrderOfFirstAppearance) {
  TempDir dir;
  // The fourth line repeats the first; blank lines, CR LF endings and a
  // leading empty line take no id.
  ASSERT_TRUE(WriteFile(dir.Join("vocab.txt"),
                        "\n[UNK]\r\n[CLS]\n\n[SEP]\r\r\n[UNK]\nfoo\n##bar\nbaz")
                  .has_value());
  Result<BertWordPiece> tkz = NewBertWordPiece(dir.path());
  ASSERT_TRUE(tkz.has_value()) << tkz.error().message();
  Encoding e = tkz->Encode("foobar baz qux");
  // The ids are [UNK] 0, [CLS] 1, [SEP] 2, foo 3, ##bar 4 and baz 5, the last read from a line
  // without a line feed. The first 0 expected is "qux" as [UNK]; the one after [SEP] is padding.
  EXPECT_THAT(std::vector<int64_t>(e.ids.begin(), e.ids.begin() + 7), ElementsAre(1, 3, 4, 5, 0, 2, 0));
}

TEST(WordPieceLoadTest, LowerCaseSwitchFromConfigText) {
  struct Case {
    std::string name;
    std::string config;  // empty: no file
    bool lower;
  };
  for (const Case& c : std::vector<Case>{
           {"NoConfig", "", true},
           {"False", R"({"do_lower_case": false, "x": 1})", false},
           {"True", R"({"do_lower_case": true})", true},
           // Only the exact text counts, parsed or not.
           {"NoSpace", R"({"do_lower_case":false})", true},
           {"NotJSON", R"(garbage "do_lower_case": false garbage)", false},
           {"FalseWinsOverTrue", R"({"do_lower_case": true, "a": {"do_lower_case": false}})", false},
       }) {
    SCOPED_TRACE(c.name);
    // A directory for each case, so that a case without a config finds no file left by another
    // one, whatever its place in the list.
    TempDir dir;
    // Both spellings are pieces, so the result shows directly which way the switch went, instead
    // of [UNK] for one of them.
    BertWordPiece tkz = Load(dir, {"abc", "ABC"}, c.config);
    EXPECT_EQ(internal::tokenize(tkz, "ABC"), std::vector<std::string>{c.lower ? "abc" : "ABC"});
  }
}

TEST(WordPieceLoadTest, RefusesMissingFilesAndSpecials) {
  TempDir dir;
  Result<BertWordPiece> none = NewBertWordPiece(dir.path());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(),
            "wordpiece: 读词表: open " + dir.Join("vocab.txt") + ": no such file or directory");
  // The loader wraps the cause in its own message; the cause must still be recognisable as a
  // missing file.
  EXPECT_TRUE(IsNotExist(none.error()));

  // With a space inside the brackets this is an ordinary piece, so the lookup of "[SEP]" finds
  // nothing.
  ASSERT_TRUE(WriteFile(dir.Join("vocab.txt"), "[UNK]\n[CLS]\n[SEP ]\n").has_value());
  Result<BertWordPiece> no_sep = NewBertWordPiece(dir.path());
  ASSERT_FALSE(no_sep.has_value());
  EXPECT_EQ(no_sep.error().message(), "wordpiece: 词表缺少 [UNK]/[CLS]/[SEP]");
}

TEST(WordPieceLoadTest, TokenizerJSONSpecialsFromSingleTemplate) {
  TempDir dir;
  // Ids come from the JSON values and need not start at 0 or be contiguous. "X" and "x" differ so
  // that a change of case would show in the ids.
  const std::string vocab = R"({"[UNK]": 7, "[CLS]": 8, "[SEP]": 9, "<s>": 10, "x": 11, "X": 12})";
  struct Case {
    std::string name;
    std::string single;
    int64_t cls, sep;
  };
  for (const Case& c : std::vector<Case>{
           {"ClsSequenceSep",
            R"([{"SpecialToken": {"id": "[CLS]"}}, {"Sequence": {"id": "A"}}, {"SpecialToken": {"id": "[SEP]"}}])",
            8, 9},
           // The last special token found closes the text.
           {"OnlyCls", R"([{"SpecialToken": {"id": "[CLS]"}}, {"Sequence": {"id": "A"}}])", 8, 8},
           {"UnknownSkipped",
            R"([{"SpecialToken": {"id": "<none>"}}, {"SpecialToken": {"id": "<s>"}}, {"Sequence": {"id": "A"}}, {"SpecialToken": {"id": "[SEP]"}}, {"SpecialToken": {"id": "<gone>"}}])",
            10, 9},
       }) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Join(c.name + ".json");
    ASSERT_TRUE(WriteFile(path, R"({"model": {"type": "WordPiece", "vocab": )" + vocab +
                                    R"(}, "post_processor": {"single": )" + c.single + "}}")
                    .has_value());
    Result<BertWordPiece> tkz = NewBertWordPieceFromTokenizerJSON(path, 6);
    ASSERT_TRUE(tkz.has_value()) << tkz.error().message();
    EXPECT_EQ(tkz->MaxLen(), 6);
    // No normalizer: case is kept. No [PAD]: padding is 0.
    EXPECT_EQ(tkz->Encode("X x").ids, (std::vector<int64_t>{c.cls, 12, 11, c.sep, 0, 0}));
  }
}

TEST(WordPieceLoadTest, TokenizerJSONRefusals) {
  TempDir dir;
  const std::string ok_vocab = R"({"[UNK]": 0, "[CLS]": 1, "[SEP]": 2})";
  const std::string ok_single =
      R"("post_processor": {"single": [{"SpecialToken": {"id": "[CLS]"}}, {"SpecialToken": {"id": "[SEP]"}}]})";
  struct Case {
    std::string name;
    std::string text;
    std::string message;
  };
  // The order of the loader's checks decides the message. Members of the wrong kind are reported
  // first, as parse errors; then the model type and an empty vocabulary, which share one message,
  // so EmptyVocab names the very type that is supported; the special ids come last. NoSingle fails
  // there because "cls" and "sep" members are not read.
  for (const Case& c : std::vector<Case>{
           {"NotJSON", "{", "wordpiece: 解析 tokenizer.json: "},
           {"BPE", R"({"model": {"type": "BPE", "vocab": )" + ok_vocab + "}, " + ok_single + "}",
            R"(wordpiece: 不支持的 tokenizer 类型 "BPE"（仅支持 WordPiece）)"},
           {"EmptyVocab", R"({"model": {"type": "WordPiece", "vocab": {}}, )" + ok_single + "}",
            R"(wordpiece: 不支持的 tokenizer 类型 "WordPiece"（仅支持 WordPiece）)"},
           {"NoModel", "{" + ok_single + "}",
            R"(wordpiece: 不支持的 tokenizer 类型 ""（仅支持 WordPiece）)"},
           {"NoSingle",
            R"({"model": {"type": "WordPiece", "vocab": )" + ok_vocab +
                R"(}, "post_processor": {"type": "BertProcessing", "cls": ["[CLS]", 1], "sep": ["[SEP]", 2]}})",
            "wordpiece: 词表缺少 [UNK]/[CLS]/[SEP]"},
           {"NoUnk",
            R"({"model": {"type": "WordPiece", "vocab": {"[CLS]": 1, "[SEP]": 2}}, )" + ok_single + "}",
            "wordpiece: 词表缺少 [UNK]/[CLS]/[SEP]"},
           {"VocabNotIntegers",
            R"({"model": {"type": "WordPiece", "vocab": {"[UNK]": "0"}}, )" + ok_single + "}",
            "wordpiece: 解析 tokenizer.json: "},
           {"LowercaseNotBool",
            R"({"normalizer": {"lowercase": 1}, "model": {"type": "WordPiece", "vocab": )" + ok_vocab + "}, " +
                ok_single + "}",
            "wordpiece: 解析 tokenizer.json: "},
       }) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Join(c.name + ".json");
    ASSERT_TRUE(WriteFile(path, c.text).has_value());
    Result<BertWordPiece> tkz = NewBertWordPieceFromTokenizerJSON(path, 8);
    ASSERT_FALSE(tkz.has_value());
    // An expected message that ends in ": " is only a prefix: the cause that follows it is left
    // unchecked. The others must match in full.
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(tkz.error().message().starts_with(c.message)) << tkz.error().message();
    } else {
      EXPECT_EQ(tkz.error().message(), c.message);
    }
  }
  Result<BertWordPiece> missing = NewBertWordPieceFromTokenizerJSON(dir.Join("none.json"), 8);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "wordpiece: 读 tokenizer.json: open " + dir.Join("none.json") + ": no such file or directory");
}

// The oracle's vocabulary: specials, single letters and digits with their
// continuations (so most words split), some whole words and pieces, Chinese
// characters and punctuation.
std::vector<std::string> OracleVocab() {
  std::vector<std::string> v = kSpecials;
  // Repeats are dropped because an id is a list position. "##s", for one, comes from the letter
  // loop and again from the list of pieces; a second copy would shift the later ids of the
  // vocab.txt loader against those in tokenizer.json.
  auto add = [&v](const std::string& piece) {
    if (std::find(v.begin(), v.end(), piece) == v.end()) v.push_back(piece);
  };
  // With each letter and digit present both at a word's start and as a continuation, a lower-case
  // ASCII word can be split to its end, so [UNK] arises only from other characters.
  for (char c = 'a'; c <= 'z'; ++c) {
    add(std::string(1, c));
    add("##" + std::string(1, c));
  }
  for (char c = '0'; c <= '9'; ++c) {
    add(std::string(1, c));
    add("##" + std::string(1, c));
  }
  for (const char* s : {"the", "quick", "brown", "fox", "jump", "##s", "##ed", "##ing", "over",
                        "lazy", "dog", "hello", "world", "un", "##aff", "##able", "café", "caf",
                        "##é", "é", "naï", "##ve", "über", "straße", "2024", "iphone", "##15"}) {
    add(s);
  }
  for (const char* s : {"你", "好", "世", "界", "中", "文", "年", "日", "本", "語", "，", "。", "！",
                        "？", "、", "「", "」", "（", "）", "《", "》", "：", "；"}) {
    add(s);
  }
  for (char c = 33; c < 127; ++c) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) add(std::string(1, c));
  }
  return v;
}

// Our tokenizer against the Hugging Face library on the same tokenizer.json,
// on texts where the two are meant to agree.
TEST(WordPieceOracleTest, MatchesReferenceLibrary) {
  TempDir dir;
  const std::string path = dir.Join("tokenizer.json");
  ASSERT_TRUE(WriteFile(path, BertTokenizerJSON(OracleVocab())).has_value());
  std::string long_word;
  // A step of 7 runs through all 26 letters before it repeats (a, h, o, v, c, …), and no longer
  // piece matches along the way. The word therefore gives 3000 pieces: too many for 512, few
  // enough for 8192.
  for (int i = 0; i < 3000; ++i) long_word += static_cast<char>('a' + (i * 7) % 26);
  // The long word with "ж" at its end has no piece for that last letter, so it must be one [UNK]
  // in both tokenizers, also in the one whose list is full well before it.
  const std::vector<std::string> texts = {
      "",
      "The quick brown fox jumped over the lazy dog.",
      "Hello, World! hello... world?!",
      "你好，世界！中文「日本語」（2024年）",
      "我们在2024年发布了iPhone15，价格是$999。",
      "Café naïve über STRASSE straße ÜBER",
      "unaffable unaffableness jumping jumps",
      "tab\tnew\nline\rreturn  double  space\u00A0nbsp\u3000ideographic",
      "a\vb c\fd e\u0085f g\x01h i\x7Fj",  // controls join their neighbours in both
      std::string("nul\0here", 8) + " repl\uFFFDaced",
      "mixed中文and英文words混合",
      "ЖЖЖ ßßß ok",  // no pieces cover these: one [UNK] per word
      long_word,
      "x" + long_word + "ж",
      "(a)[b]{c}<d>|e|~f~^g^`h`@i#j$k%l&m*n+o=p\\q/r:s;t'u\"v,w.x?y!z",
  };
  Result<std::vector<std::vector<int64_t>>> want = testsupport::HFEncode(path, texts, true);
  ASSERT_TRUE(want.has_value()) << want.error().message();

  // At 8192 none of these texts is cut, so this tokenizer is compared with the library's complete
  // output; the one from vocab.txt, at 512, also exercises the cut.
  Result<BertWordPiece> from_json = NewBertWordPieceFromTokenizerJSON(path, 8192);
  ASSERT_TRUE(from_json.has_value()) << from_json.error().message();
  ASSERT_TRUE(WriteFile(dir.Join("vocab.txt"), Lines(OracleVocab())).has_value());
  Result<BertWordPiece> from_dir = NewBertWordPiece(dir.path());
  ASSERT_TRUE(from_dir.has_value()) << from_dir.error().message();

  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i].substr(0, 80));
    for (const BertWordPiece* tkz : {&*from_json, &*from_dir}) {
      // The library does not cut; ours keeps the first MaxLen() - 2 pieces.
      std::vector<int64_t> kept = (*want)[i];
      const size_t max_len = static_cast<size_t>(tkz->MaxLen());
      if (kept.size() > max_len) {
        // The library's list starts with [CLS] and ends with [SEP]. For the long word it has 3002
        // ids: the first 511, [CLS] and 510 pieces, are kept and the final [SEP] is put back,
        // which makes 512.
        kept.resize(max_len - 1);
        kept.push_back((*want)[i].back());
      }
      Encoding e = tkz->Encode(texts[i]);
      // `n` is the number of leading ones in the mask, that is, the part before the padding, which
      // the library's lists do not have.
      size_t n = 0;
      while (n < e.attention_mask.size() && e.attention_mask[n] == 1) ++n;
      EXPECT_THAT(std::vector<int64_t>(e.ids.begin(), e.ids.begin() + n), ElementsAreArray(kept));
    }
  }
}

// Where the reference library's BERT pipeline differs by design, ours keeps
// to what the models were trained with. Each case says what the library does.
TEST(WordPieceOracleTest, DeliberateDifferences) {
  TempDir dir;
  std::vector<std::string> vocab = OracleVocab();
  // These pieces make the differences visible as pieces rather than [UNK]. With U+0307 present, a
  // full lower-casing of İ would add a second piece after "i"; the ideograph has no "##" form, so
  // failing to set it apart would turn its word into [UNK].
  for (const char* s : {"😀", "€", "©", "ⓐ", "\u0307", "##\u0307", "\U0002B820"}) {
    vocab.push_back(s);
  }
  ASSERT_TRUE(WriteFile(dir.Join("vocab.txt"), Lines(vocab)).has_value());
  Result<BertWordPiece> tkz = NewBertWordPiece(dir.path());
  ASSERT_TRUE(tkz.has_value()) << tkz.error().message();
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> pieces;
  };
  for (const Case& c : std::vector<Case>{
           // The library splits only at punctuation and ASCII symbols, so it
           // keeps "hi😀there", "5€", "©x" and "ⓐb" whole.
           {"NonAsciiSymbolsSplit", "hi😀there 5€ ©x Ⓐb",
            {"h", "##i", "😀", "the", "##r", "##e", "5", "€", "©", "x", "ⓐ", "b"}},
           // The library deletes format characters (Cf); here they are
           // ordinary word characters, and no piece covers them.
           {"FormatCharactersKept", "a\u200Bb soft\u00ADhyphen", {"[UNK]", "[UNK]"}},
           // The library lower-cases with the full mapping, which turns İ
           // into i and a combining dot above.
           {"SimpleLowerCase", "İ", {"i"}},
           // The library starts its last ideograph range at U+2B920.
           {"IdeographRangeFromU2B820", "a\U0002B820b", {"a", "\U0002B820", "b"}},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internal::tokenize(*tkz, c.text), c.pieces);
  }
}

}  // namespace
}  // namespace tavik::embedding
