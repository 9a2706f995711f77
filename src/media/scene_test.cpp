/*
 * Tests shot detection at three levels: the parser on literal texts, SceneDetect on generated
 * videos with known cuts, and its command line and failure text with a fake ffmpeg. Only the
 * generated videos need a real ffmpeg, and their times are compared with a tolerance.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "media/media.h"
#include "media/media_test_util.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/programs.h"

namespace tavik::media {
namespace {

using testing::ElementsAre;
using testing::StartsWith;

struct ParseCase {
  const char* name;
  std::string text;
  std::vector<double> want;
};

class ParseSceneTimesTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseSceneTimesTest, ReadsPtsTimes) {
  EXPECT_EQ(ParseSceneTimes(GetParam().text), GetParam().want);
}

// A minus sign or a space after the label means no number, and "pts:512" lacks the label
// altogether. The last case compares values, not spellings: 3, 1.5, 3.0, 2, 01.50, 3 sort to 1.5,
// 1.5, 2, 3, 3, 3 and leave 1.5, 2, 3.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseSceneTimesTest,
    testing::Values(
        ParseCase{"DropsRepeatsZeroAndNegative",
                  "pts_time:4.5\npts_time:12\npts_time:4.5\npts_time:0\npts_time:-1.2\n", {4.5, 12}},
        ParseCase{"NothingMatches", "frame=  10 fps=0.0 q=-0.0 size=N/A\n", {}},
        ParseCase{"Empty", "", {}},
        ParseCase{"SortsAscending", "pts_time:9 pts_time:3.25 pts_time:6", {3.25, 6, 9}},
        ParseCase{"DotWithoutDigitsEndsTheNumber", "pts_time:12. pts_time:7.x", {7, 12}},
        ParseCase{"SecondDotEndsTheNumber", "pts_time:1.5.5", {1.5}},
        ParseCase{"SpaceBeforeDigitsIsNoMatch", "pts_time: 3 pts_time:", {}},
        ParseCase{"InsideLongerWords", "[Parsed_showinfo_1 @ 0x1] n:0 pts:512 pts_time:2.04 duration:1",
                  {2.04}},
        ParseCase{"LeadingZeros", "pts_time:0002.500", {2.5}},
        ParseCase{"RepeatsApartAndSpelledDifferently",
                  "pts_time:3 pts_time:1.5 pts_time:3.0 pts_time:2 pts_time:01.50 pts_time:3", {1.5, 2, 3}}),
    [](const auto& info) { return info.param.name; });

TEST(SceneDetectTest, FindsColourCutsWithinOneFrame) {
  // Cuts at 2 s and 5 s; at 25 frames a second one frame is 0.04 s.
  auto video = testsupport::ColourCutVideo({{"red", 2}, {"blue", 3}, {"0x20C020", 2.5}});
  ASSERT_TRUE(video) << video.error().message();
  // Threshold 0 asks for the default of 0.3.
  auto times = New().SceneDetect(*video, 0, {});
  ASSERT_TRUE(times) << ErrorText(times);
  ASSERT_EQ(times->size(), 2u);
  EXPECT_NEAR((*times)[0], 2.0, 0.04);
  EXPECT_NEAR((*times)[1], 5.0, 0.04);
}

// Finding no cut is a success with an empty list, not an error.
TEST(SceneDetectTest, SteadyPictureHasNoCuts) {
  auto video = testsupport::ColourCutVideo({{"red", 2}});
  ASSERT_TRUE(video) << video.error().message();
  auto times = New().SceneDetect(*video, 0.3, {});
  ASSERT_TRUE(times) << ErrorText(times);
  EXPECT_TRUE(times->empty());
}

struct ThresholdCase {
  double threshold;
  const char* filter;
};

// 0 and -1 both turn into 0.3, while positive values must appear in the filter in their short
// decimal form.
TEST(SceneDetectTest, CommandLineCarriesTheThreshold) {
  for (const ThresholdCase& c : {ThresholdCase{0, "select='gt(scene,0.3)',showinfo"},
                                 ThresholdCase{-1, "select='gt(scene,0.3)',showinfo"},
                                 ThresholdCase{0.45, "select='gt(scene,0.45)',showinfo"},
                                 ThresholdCase{0.25, "select='gt(scene,0.25)',showinfo"}}) {
    SCOPED_TRACE(c.threshold);
    testsupport::TempDir dir;
    // The time is printed on standard error alone, so the test fails if only standard output is
    // captured.
    testsupport::FakeProgram ffmpeg(dir, "ffmpeg", {.stderr_text = "x pts_time:1.5 y\n"});
    Media m{.FFmpeg = ffmpeg.path()};
    auto times = m.SceneDetect("/v/in.mp4", c.threshold, {});
    ASSERT_TRUE(times) << ErrorText(times);
    EXPECT_EQ(*times, std::vector<double>{1.5});  // read from standard error too
    auto args = ffmpeg.Args();
    ASSERT_TRUE(args);
    EXPECT_THAT(*args, ElementsAre("-v", "info", "-protocol_whitelist", "file", "-i", "/v/in.mp4",
                                   "-an", "-vf", c.filter, "-f", "null", "-"));
  }
}

// The fake writes to both streams and exits with 2; the message must hold the action with its
// input, the process failure, and then both lines.
TEST(SceneDetectTest, FailureCarriesTheWholeOutput) {
  testsupport::TempDir dir;
  testsupport::FakeProgram ffmpeg(dir, "ffmpeg", {.stdout_text = "line one\n", .stderr_text = "line two\n", .exit_code = 2});
  Media m{.FFmpeg = ffmpeg.path()};
  EXPECT_EQ(ErrorText(m.SceneDetect("/v/in.mp4", 0, {})),
            "镜头检测失败 /v/in.mp4（ffmpeg 输出附后）: exit status 2\nline one\nline two\n");
}

}  // namespace
}  // namespace tavik::media
