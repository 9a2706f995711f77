/*
 * Tests the two decoding steps apart from each other: CtcGreedy on small made-up score tables and
 * TokensToText on a short token list. The cases concentrate on the edges: repeated ids, ties, NaN,
 * too few scores and ids outside the list.
 */
#include "asr/ctc_decode.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace tavik::asr {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Scores of `vocab` classes per frame, each frame's best id scoring 1.
std::vector<float> OneHot(const std::vector<int64_t>& best, int64_t vocab) {
  // All other classes score -1, so the chosen id wins its frame without a tie. Each id in `best`
  // must be below `vocab`.
  std::vector<float> scores(best.size() * static_cast<size_t>(vocab), -1.0f);
  for (size_t t = 0; t < best.size(); ++t) {
    scores[t * static_cast<size_t>(vocab) + static_cast<size_t>(best[t])] = 1.0f;
  }
  return scores;
}

TEST(CtcGreedyTest, CollapsesRunsAndDropsBlanks) {
  struct Case {
    std::vector<int64_t> best;
    std::vector<int64_t> want;
  };
  // In the first case the blank between the fives splits them into two, while the neighbouring
  // fives and sevens each collapse to one.
  for (const Case& c : std::vector<Case>{
           {{0, 5, 5, 0, 5, 7, 7}, {5, 5, 7}},
           {{3, 3, 3}, {3}},
           {{3, 4, 3}, {3, 4, 3}},
           {{0, 0}, {}},
           {{}, {}},
       }) {
    SCOPED_TRACE(testing::PrintToString(c.best));
    const std::vector<float> scores = OneHot(c.best, 8);
    EXPECT_EQ(CtcGreedy(scores, static_cast<int64_t>(c.best.size()), 8), c.want);
  }
}

TEST(CtcGreedyTest, TiesGoToLowestIdAndNaNNeverWins) {
  struct Case {
    std::string name;
    std::vector<float> frame;
    std::vector<int64_t> want;
  };
  // In TieWithBlank id 0 wins the tie and nothing is emitted. In NaNFirst no score compares
  // greater than the NaN at index 0, so the best stays at the blank.
  for (const Case& c : std::vector<Case>{
           {"Tie", {0.1f, 0.9f, 0.9f, 0.2f}, {1}},
           {"TieWithBlank", {0.9f, 0.1f, 0.9f, 0.9f}, {}},
           {"NaNLater", {0.1f, kNaN, 0.5f, 0.2f}, {2}},
           {"NaNAfterBest", {0.1f, 0.7f, kNaN, 0.2f}, {1}},
           {"NaNFirst", {kNaN, 0.3f, 0.9f, 0.2f}, {}},
           {"Infinity", {0.1f, 0.2f, std::numeric_limits<float>::infinity(), 0.f}, {2}},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CtcGreedy(c.frame, 1, 4), c.want);
  }
}

TEST(CtcGreedyTest, ReadsOnlyWholeFrames) {
  const std::vector<float> scores = OneHot({2, 3}, 4);
  // Claims three frames over two frames' scores.
  EXPECT_EQ(CtcGreedy(std::span<const float>(scores).first(7), 3, 4), (std::vector<int64_t>{2}));
  // Eight scores hold two frames of four, so the claimed third frame is not read.
  EXPECT_EQ(CtcGreedy(scores, 3, 4), (std::vector<int64_t>{2, 3}));
  // A vocabulary of zero returns early, before it could be used as a divisor.
  EXPECT_TRUE(CtcGreedy(scores, 2, 0).empty());
}

TEST(TokensToTextTest, AssemblesWords) {
  // Ids are positions in this list, 0 to 14, so 15 in the cases below is the first one outside it.
  const TokenList toks = {"<blk>", "<s>", "</s>", "<unk>", "<|zh|>", "<|NEUTRAL|>",
                          "\u2581hello", "\u2581world", "你", "好", "<|", "\u2581\u2581two",
                          "<|>", "\u3000", "s"};
  struct Case {
    std::string name;
    std::vector<int64_t> ids;
    std::string want;
  };
  // "<|" alone is kept as text because it does not end in "|>", while "<|>" (12) is skipped. In
  // InnerSpacesKept two markers in one token become two blanks, as trimming touches the ends
  // alone.
  for (const Case& c : std::vector<Case>{
           {"TagsThenWords", {4, 5, 6, 7}, "hello world"},
           {"Chinese", {8, 9}, "你好"},
           {"SpecialTokensSkipped", {1, 6, 3, 2, 12, 7}, "hello world"},
           {"WordPieceJoins", {6, 14}, "hellos"},
           {"NotATag", {10, 8}, "<|你"},
           {"InnerSpacesKept", {6, 11}, "hello  two"},
           {"UnicodeSpaceTrimmed", {13, 8, 13}, "你"},
           {"IdsOutsideListIgnored", {-1, 15, 1000, 8}, "你"},
           {"Nothing", {}, ""},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TokensToText(c.ids, toks), c.want);
  }
}

}  // namespace
}  // namespace tavik::asr
