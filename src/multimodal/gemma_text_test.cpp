#include "multimodal/gemma_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavik::multimodal {
namespace {

using testing::ElementsAre;

TEST(GemmaTextTest, ModelNames) {
  EXPECT_EQ(ModelName("", 0), "embeddinggemma-2-256d");
  EXPECT_EQ(ModelName("", -5), "embeddinggemma-2-256d");
  EXPECT_EQ(ModelName("embeddinggemma-2", 768), "embeddinggemma-2-768d");
  EXPECT_EQ(ModelName("my-model", 128), "my-model-128d");
}

struct PromptCase {
  std::string got;
  std::string want;
};

TEST(GemmaTextTest, PromptFormsAreExact) {
  const PromptCase cases[] = {
      {FormatQuery("红色的车"), "task: search result | query: 红色的车"},
      {FormatQuery("  \t a dog running \n"), "task: search result | query: a dog running"},
      {FormatQuery(""), "task: search result | query: "},
      // Full-width and no-break spaces count as white space too.
      {FormatQuery("\u3000海边\u00a0"), "task: search result | query: 海边"},
      {FormatDoc(" 今天我们介绍新手机。 ", ""), "title: none | text: 今天我们介绍新手机。"},
      {FormatDoc("text", "  "), "title: none | text: text"},
      {FormatDoc("body", " 标题 "), "title: 标题 | text: body"},
      {FormatDoc("", ""), "title: none | text: "},
  };
  for (const PromptCase& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(GemmaTextTest, TruncationKeepsTheFirstValues) {
  EXPECT_TRUE(TruncateAndNormalize({}, 256).empty());
  EXPECT_THAT(TruncateAndNormalize({3, 4, 100}, 2), ElementsAre(0.6f, 0.8f));
  // Too short for the dimension, or no dimension: every value stays.
  EXPECT_THAT(TruncateAndNormalize({0, 3, 4}, 5), ElementsAre(0.0f, 0.6f, 0.8f));
  EXPECT_THAT(TruncateAndNormalize({0, 3, 4}, 0), ElementsAre(0.0f, 0.6f, 0.8f));
  EXPECT_THAT(TruncateAndNormalize({0, 3, 4}, -1), ElementsAre(0.0f, 0.6f, 0.8f));
  // The input is not changed.
  const std::vector<float> in = {3, 4};
  (void)TruncateAndNormalize(in, 1);
  EXPECT_THAT(in, ElementsAre(3.0f, 4.0f));
}

TEST(GemmaTextTest, NormIsAFloatAndItsReciprocalAFloatDivision) {
  // norm = float(√17); 1 / norm in float, then each value times it: 4 gives
  // 0.97014254, where dividing by the norm in double gives 0.9701425.
  std::vector<float> v = {1, 4};
  L2Normalize(v);
  EXPECT_THAT(v, ElementsAre(0.24253564f, 0.97014254f));

  // At or below 1e-12 nothing is scaled, zeros included.
  std::vector<float> tiny = {1e-13f, 0};
  L2Normalize(tiny);
  EXPECT_THAT(tiny, ElementsAre(1e-13f, 0.0f));
  std::vector<float> zeros = {0, 0, 0};
  L2Normalize(zeros);
  EXPECT_THAT(zeros, ElementsAre(0.0f, 0.0f, 0.0f));
}

}  // namespace
}  // namespace tavik::multimodal
