/*
 * Hands literal text to ParseOutput and compares the segments it returns with ones written out by
 * hand. A table of single lines walks through the line pattern, with an empty `want` meaning that
 * the line must give nothing. The remaining tests use text of several lines: a program log with
 * segments among its messages, output without a match, and lines just under and at the byte limit.
 */
#include "asr/sherpa_output.h"

#include <gtest/gtest.h>

#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace tavik::asr {
namespace {

struct LineCase {
  const char* name;
  std::string line;
  std::vector<Segment> want;
};

// GoogleTest finds this by argument-dependent look-up, so a failing case is shown by its name.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class ParseOutputLineTest : public testing::TestWithParam<LineCase> {};

TEST_P(ParseOutputLineTest, ReadsOneLine) {
  EXPECT_EQ(ParseOutput(GetParam().line), GetParam().want);
}

std::vector<Segment> One(double start, double end, std::string text) {
  return {Segment{.Start = start, .End = end, .Text = std::move(text)}};
}

// In the rejected cases the scan stops at the first byte out of place: "1.2.3" yields the number
// 1.2 and leaves ".3" where "--" must follow, and "1 --- 2" leaves a dash where the second number
// must begin. The 400 nines exceed the double range, which ends near 1.8e308, so that time reads
// as infinity and the segment is kept.
INSTANTIATE_TEST_SUITE_P(
    Lines, ParseOutputLineTest,
    testing::Values(
        LineCase{"usual", "0.000 -- 2.350: 今天天气不错", One(0, 2.35, "今天天气不错")},
        LineCase{"padded", "   1.5   --   3.25 :  hello world   ", One(1.5, 3.25, "hello world")},
        LineCase{"no blanks", "12--13:x", One(12, 13, "x")},
        LineCase{"tabs and form feeds", "\t1.25\t--\f2.5\t:\tword\t", One(1.25, 2.5, "word")},
        LineCase{"crlf", "4.0 -- 5.0: line\r\n", One(4, 5, "line")},
        LineCase{"colon in text", "1 -- 2: a: b -- c", One(1, 2, "a: b -- c")},
        LineCase{"unicode blanks trimmed", "1 -- 2: \u3000你好\u3000", One(1, 2, "你好")},
        LineCase{"huge number", std::string(400, '9') + " -- 1: x",
                 One(std::numeric_limits<double>::infinity(), 1, "x")},
        LineCase{"nothing after colon", "1.0 -- 2.0:", {}},
        LineCase{"only blanks after colon", "1.0 -- 2.0:   \t", {}},
        LineCase{"minus sign", "-1.0 -- 2.0: x", {}},
        LineCase{"plus sign", "+1.0 -- 2.0: x", {}},
        LineCase{"exponent", "1e3 -- 2.0: x", {}},
        LineCase{"exponent at end", "1.0 -- 2e1: x", {}},
        LineCase{"bare dot", "1. -- 2: x", {}},
        LineCase{"leading dot", ".5 -- 2: x", {}},
        LineCase{"two dots", "1.2.3 -- 4: x", {}},
        LineCase{"three dashes", "1 --- 2: x", {}},
        LineCase{"one dash", "1 - 2: x", {}},
        LineCase{"no colon", "1 -- 2 x", {}},
        LineCase{"vertical tab is not a pattern blank", "\v1 -- 2: x", {}},
        LineCase{"banner", "Started! Please speak", {}},
        LineCase{"empty", "", {}}),
    [](const testing::TestParamInfo<LineCase>& info) {
      std::string n = info.param.name;
      // Test names may not contain blanks, so "no blanks" becomes "no_blanks"; two case names must
      // not become equal this way. The cast is needed because isalnum is undefined for negative
      // char values.
      for (char& c : n) {
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return n;
    });

TEST(ParseOutputTest, KeepsMatchingLinesInOrderAmongLogs) {
  // The first line contains " -- " but starts with "/", so it fails at the leading number. The
  // 6.000 line has valid times but only blanks as text, which drops it.
  const std::string out =
      "/project/sherpa-onnx/csrc/parse-options.cc:Read:375 sherpa-onnx-vad-with-offline-asr "
      "--num-threads=2 --silero-vad-model=/d/silero_vad.onnx -- /v/a.wav\n"
      "\n"
      "OfflineRecognizerConfig(feat_config=FeatureExtractorConfig(sampling_rate=16000, "
      "feature_dim=80))\n"
      "Started\n"
      "Recognizer created!\n"
      "0.290 -- 2.930: 大家好\n"
      "3.100 -- 5.620: 欢迎来到本期节目\n"
      "6.000 -- 6.500:  \n"
      "7.250 -- 9.875: the end\n"
      "num threads: 2\n"
      "Elapsed seconds: 1.234 s\n"
      "Real time factor (RTF): 1.234 / 10.000 = 0.123\n";
  EXPECT_EQ(ParseOutput(out), (std::vector<Segment>{{0.29, 2.93, "大家好"},
                                                    {3.1, 5.62, "欢迎来到本期节目"},
                                                    {7.25, 9.875, "the end"}}));
}

TEST(ParseOutputTest, NoMatchingLineIsAnEmptyResult) {
  EXPECT_TRUE(ParseOutput("").empty());
  EXPECT_TRUE(ParseOutput("Started\nno speech found\n").empty());
}

// The line limit counts every byte before the line feed, a carriage return
// included; lines under it are read whole.
TEST(ParseOutputTest, LineOf64KiBEndsTheReading) {
  // The head is 8 bytes long, so `bytes` must be at least 8 or the subtraction wraps around.
  auto line_of = [](size_t bytes) {
    std::string head = "1 -- 2: ";
    return head + std::string(bytes - head.size(), 'a');
  };
  const std::string longest = line_of(kMaxOutputLine - 1);
  const std::string after = "3 -- 4: after\n";

  std::vector<Segment> read = ParseOutput("0 -- 1: before\n" + longest + "\n" + after);
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[1].Text.size(), kMaxOutputLine - 1 - 8);
  EXPECT_EQ(read[2].Text, "after");

  // Both reach 65536 bytes before the line feed, the second through its carriage return. The line
  // after them would match but is not read.
  for (const std::string& too_long : {line_of(kMaxOutputLine) + "\n", longest + "\r\n"}) {
    EXPECT_EQ(ParseOutput("0 -- 1: before\n" + too_long + after), One(0, 1, "before"));
  }
  // A last line without a line feed obeys the same limit.
  EXPECT_EQ(ParseOutput("0 -- 1: before\n" + longest).size(), 2u);
  EXPECT_EQ(ParseOutput("0 -- 1: before\n" + line_of(kMaxOutputLine)), One(0, 1, "before"));
}

}  // namespace
}  // namespace tavik::asr
