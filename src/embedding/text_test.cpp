/*
 * Checks the two rules applied to texts before embedding: where a long text is cut, and which
 * texts count as having no meaning. Table rows drive parameterised tests, one through splitChunks
 * with kChunkLimit, the other through IsZeroSemantic. Repeat and TextWith build inputs with
 * sentence ends at known positions, and RuneLengths measures the chunks in characters, so a row
 * can be checked by arithmetic on positions.
 */
#include "embedding/text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "base/utf8.h"

namespace tavik::embedding {
namespace {

using internal::splitChunks;

// `n` counts copies of `piece`, not characters: the four characters of MixedWidths taken 200 times
// make 800, hence 384 + 384 + 32.
std::string Repeat(std::string_view piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// `n` characters of `fill`, with `mark` put at the given positions.
std::string TextWith(size_t n, std::string_view fill, std::vector<std::pair<size_t, std::string>> marks) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    std::string_view c = fill;
    for (const auto& [at, mark] : marks) {
      // A mark replaces the fill at its 0-based position, so the text stays `n` characters long
      // when the fill and the marks are single characters. Marks at or past `n` have no effect; of
      // two at one position the later in the list wins.
      if (at == i) c = mark;
    }
    out += c;
  }
  return out;
}

std::vector<size_t> RuneLengths(const std::vector<std::string>& chunks) {
  std::vector<size_t> out;
  for (const std::string& c : chunks) out.push_back(utf8::RuneCount(c));
  return out;
}

struct ChunkCase {
  std::string name;
  std::string text;
  std::vector<size_t> want;  // characters per chunk
  friend void PrintTo(const ChunkCase& c, std::ostream* os) { *os << c.name; }
};

class SplitChunksTest : public testing::TestWithParam<ChunkCase> {};

TEST_P(SplitChunksTest, CutsAtTheLastSentenceEndOfTheWindowAndCoversTheText) {
  const ChunkCase& c = GetParam();
  std::vector<std::string> chunks = splitChunks(c.text, kChunkLimit);
  EXPECT_EQ(RuneLengths(chunks), c.want);
  // Lengths alone would not show text that is lost, repeated or out of order; the joined chunks
  // must equal the input byte for byte.
  EXPECT_EQ(strings::Join(chunks, ""), c.text);
  for (const std::string& chunk : chunks) EXPECT_TRUE(utf8::Valid(chunk) || !utf8::Valid(c.text));
}

// An end at 0-based position 200 closes a chunk of 201. In EveryKindOfEnd the second window is 201
// to 584 and its end at 500 gives 300 characters; the 299 left fit the limit and stay whole
// despite the line feed at 700. Names become test names, so they must be unique.
INSTANTIATE_TEST_SUITE_P(
    Windows, SplitChunksTest,
    testing::Values(
        ChunkCase{"Empty", "", {0}},
        ChunkCase{"Exactly384", Repeat("字", 384), {384}},
        ChunkCase{"385WithoutSentenceEnd", Repeat("字", 385), {384, 1}},
        // The cut lies just after the sentence end.
        ChunkCase{"385EndAt200", TextWith(385, "字", {{200, "。"}}), {201, 184}},
        // 192 characters after the start is the first place a cut may go.
        ChunkCase{"EndAt192IsACut", TextWith(385, "a", {{192, "."}}), {193, 192}},
        ChunkCase{"EndAt191IsNot", TextWith(385, "a", {{191, "."}}), {384, 1}},
        ChunkCase{"LastCharacterOfTheWindow", TextWith(1000, "字", {{383, "."}}), {384, 384, 232}},
        ChunkCase{"OnlyEndTooEarly", TextWith(500, "字", {{100, "！"}}), {384, 116}},
        ChunkCase{"TheLastOfSeveral", TextWith(400, "x", {{250, "?"}, {300, "\n"}, {390, "!"}}),
                  {301, 99}},
        ChunkCase{"EveryKindOfEnd", TextWith(800, "字", {{200, "？"}, {500, "!"}, {700, "\n"}}),
                  {201, 300, 299}},
        // Windows count from where the previous chunk ended.
        ChunkCase{"SecondWindowFromTheCut", TextWith(900, "字", {{300, "。"}, {500, "。"}}),
                  {301, 200, 384, 15}},
        ChunkCase{"MixedWidths", Repeat("a字😀é", 200), {384, 384, 32}},
        // A byte that is not UTF-8 is one character and stays as it is.
        ChunkCase{"InvalidBytes", Repeat("\xff", 400), {384, 16}},
        ChunkCase{"LongChinese",
                  Repeat(TextWith(150, "中", {{149, "。"}}), 6),  // 900, an end every 150
                  {300, 300, 300}}),
    [](const testing::TestParamInfo<ChunkCase>& info) { return info.param.name; });

TEST(SplitChunksTest, NoChunkSplitsACharacter) {
  // Four-byte characters with a three-byte full stop now and then.
  std::string text;
  // Stops stand at 0, 97, 194, 291 and so on, so the first window cuts after 291 and its 292
  // characters mix both byte widths.
  for (int i = 0; i < 2000; ++i) text += i % 97 == 0 ? "。" : "😀";
  for (const std::string& chunk : splitChunks(text, kChunkLimit)) {
    EXPECT_TRUE(utf8::Valid(chunk));
    EXPECT_LE(utf8::RuneCount(chunk), kChunkLimit);
  }
}

struct MeaningCase {
  std::string text;
  bool zero;
  friend void PrintTo(const MeaningCase& c, std::ostream* os) { *os << c.text; }
};

class IsZeroSemanticTest : public testing::TestWithParam<MeaningCase> {};

TEST_P(IsZeroSemanticTest, NeedsTwoLettersOrDigitsNotAllFillers) {
  EXPECT_EQ(IsZeroSemantic(GetParam().text), GetParam().zero) << GetParam().text;
}

// 嗯嗯 has its two letters and still counts as meaningless, while the one non-filler in 嗯a is
// enough. é! shows that a two-byte letter counts once.
INSTANTIATE_TEST_SUITE_P(
    Texts, IsZeroSemanticTest,
    testing::Values(MeaningCase{"", true}, MeaningCase{" \t\n", true},
                    MeaningCase{"  嗯嗯  ", true}, MeaningCase{"嗯啊哦", true},
                    MeaningCase{"好", true}, MeaningCase{"a", true}, MeaningCase{"!!!", true},
                    MeaningCase{"😀😀😀", true}, MeaningCase{"哈哈，哈！", true},
                    MeaningCase{"\u3000嗯\u3000", true},
                    MeaningCase{"12", false}, MeaningCase{"嗯，好的", false},
                    MeaningCase{"ab", false}, MeaningCase{"嗯a", false},
                    // Full-width digits are decimal digits; letter numbers are not.
                    MeaningCase{"１２", false}, MeaningCase{"ⅫⅫ", true},
                    MeaningCase{"é!", true}, MeaningCase{"éa", false},
                    MeaningCase{"\xff\xfe", true}));

}  // namespace
}  // namespace tavik::embedding
