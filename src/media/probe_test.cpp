/*
 * Checks Media::Probe, the JSON form of its result and the lookup of the two programs. Generated
 * media files show that the mapping agrees with ffprobe itself, while a fake ffprobe printing a
 * chosen reply takes it through missing, repeated and unusable values. The reply cases compare
 * result, raw text and failure together, because a failed probe can still fill the first two. The
 * lookup tests point HOME and PATH at scratch directories, so tools installed on the machine do
 * not decide the outcome.
 */
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/format.h"
#include "media/media.h"
#include "media/media_test_util.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/programs.h"

namespace tavik::media {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

// A file to generate and what Probe must report for it. The duration is not listed, because the
// test measures it on the generated file.
struct RealCase {
  const char* name;
  testsupport::VideoSpec spec;
  int width, height;
  const char* video_codec;
  const char* audio_codec;
  bool has_audio;
};

class ProbeRealFileTest : public testing::TestWithParam<RealCase> {};

TEST_P(ProbeRealFileTest, AgreesWithFFprobe) {
  const RealCase& c = GetParam();
  auto video = testsupport::TestVideo(c.spec);
  ASSERT_TRUE(video) << video.error().message();
  // ProbeResult compares its duration with exact equality, so the expected value is measured on
  // the file; the requested spec.seconds could differ from it by a fraction.
  auto seconds = testsupport::ProbeSeconds(*video);
  ASSERT_TRUE(seconds) << seconds.error().message();
  ProbeReply p = New().Probe(*video, {});
  ASSERT_FALSE(p.error) << p.error->message();
  EXPECT_EQ(p.result, (ProbeResult{*seconds, c.width, c.height, c.video_codec, c.audio_codec, c.has_audio}));
  EXPECT_THAT(p.raw, HasSubstr("\"streams\""));
}

INSTANTIATE_TEST_SUITE_P(
    Files, ProbeRealFileTest,
    testing::Values(RealCase{"WithSound", {.seconds = 2}, 320, 240, "h264", "aac", true},
                    RealCase{"Silent", {.seconds = 2, .audio = false}, 320, 240, "h264", "", false},
                    RealCase{"Wide", {.seconds = 1, .width = 2000, .height = 40, .audio = false},
                             2000, 40, "h264", "", false}),
    [](const auto& info) { return info.param.name; });

// The duration has to come from the format section here, as the fallback in Map looks at video
// streams only. Without a video stream the size and video codec keep their defaults.
TEST(ProbeTest, AudioOnlyFileHasNoPicture) {
  auto m4a = testsupport::AudioOnly({.seconds = 2});
  ASSERT_TRUE(m4a) << m4a.error().message();
  ProbeReply p = New().Probe(*m4a, {});
  ASSERT_FALSE(p.error) << p.error->message();
  // The bound sits a little under the requested 2 s, leaving room for the encoder to end slightly
  // short.
  EXPECT_GT(p.result.DurationSec, 1.9);
  EXPECT_EQ(p.result.Width, 0);
  EXPECT_EQ(p.result.Height, 0);
  EXPECT_EQ(p.result.VideoCodec, "");
  EXPECT_TRUE(p.result.HasAudio);
  EXPECT_EQ(p.result.AudioCodec, "aac");
}

// A failed run returns before raw is assigned and before anything is mapped, so both stay empty
// and only the error is set.
TEST(ProbeTest, MissingFileFailsWithoutReply) {
  testsupport::TempDir dir;
  std::string missing = dir.Join("none.mp4");
  ProbeReply p = New().Probe(missing, {});
  ASSERT_TRUE(p.error);
  EXPECT_EQ(p.error->message(), "ffprobe " + missing + ": exit status 1");
  EXPECT_EQ(p.raw, "");
  EXPECT_EQ(p.result, ProbeResult{});
}

TEST(ProbeTest, CommandLineUsesAbsolutePathAndFileProtocolOnly) {
  testsupport::TempDir dir;
  // The reply needs a duration above 0, or Probe would report an unknown duration and the check
  // below would stop the test.
  testsupport::FakeProgram ffprobe(dir, "ffprobe", {.stdout_text = R"({"format":{"duration":"1"}})"});
  Media m{.FFProbe = ffprobe.path()};
  // The file need not exist: Probe only makes the path absolute, and the fake program does not
  // open it. The name starts with a dash to show that it reaches ffprobe behind "--" as part of a
  // path, not as an option.
  ProbeReply p = m.Probe("sub/-weird.mp4", {});
  ASSERT_FALSE(p.error) << p.error->message();
  auto args = ffprobe.Args();
  ASSERT_TRUE(args);
  EXPECT_THAT(*args, ElementsAre("-v", "error", "-print_format", "json", "-show_format",
                                 "-show_streams", "-protocol_whitelist", "file", "--",
                                 std::filesystem::current_path().string() + "/sub/-weird.mp4"));
}

// One ffprobe reply and its outcome. `want` counts for failing cases too, because an unknown
// duration leaves the other fields filled in.
struct ReplyCase {
  const char* name;
  const char* reply;
  ProbeResult want;
  const char* error;  // the failure's beginning; nullptr: none
};

class ProbeReplyTest : public testing::TestWithParam<ReplyCase> {};

TEST_P(ProbeReplyTest, MapsTheReply) {
  const ReplyCase& c = GetParam();
  testsupport::TempDir dir;
  testsupport::FakeProgram ffprobe(dir, "ffprobe", {.stdout_text = c.reply});
  Media m{.FFProbe = ffprobe.path()};
  ProbeReply p = m.Probe("/v/a.mp4", {});
  EXPECT_EQ(p.result, c.want);
  // Holds for failures as well: raw is set before parsing, so even "oops" comes back unchanged.
  EXPECT_EQ(p.raw, c.reply);
  if (c.error == nullptr) {
    EXPECT_FALSE(p.error) << p.error->message();
  } else {
    ASSERT_TRUE(p.error);
    EXPECT_THAT(p.error->message(), StartsWith(c.error));
  }
}

// In the first fallback case the audio stream's "9" is passed over, the vp9 stream has no
// duration, and "7.25" ends the search before "8"; size and codec still come from vp9. In the
// overwriting case 1x1 gives way to 1920x1080 because the codec was still empty, and mjpeg then
// comes too late. "-2" is finite and not 0, so it is kept without trying the streams and fails
// only the final test for above 0. The limit itself, 10000000, is accepted; 10000000.5 becomes 0.
INSTANTIATE_TEST_SUITE_P(
    Replies, ProbeReplyTest,
    testing::Values(
        ReplyCase{"FormatDuration",
                  R"({"format":{"duration":"12.500000"},"streams":[{"codec_type":"video","codec_name":"h264","width":640,"height":360},{"codec_type":"audio","codec_name":"aac"}]})",
                  {12.5, 640, 360, "h264", "aac", true}, nullptr},
        ReplyCase{"DurationFromFirstVideoStreamThatHasOne",
                  R"({"format":{},"streams":[{"codec_type":"audio","duration":"9"},{"codec_type":"video","codec_name":"vp9","width":4,"height":2},{"codec_type":"video","duration":"7.25"},{"codec_type":"video","duration":"8"}]})",
                  {7.25, 4, 2, "vp9", "", true}, nullptr},
        ReplyCase{"UnparsableFormatDurationFallsBack",
                  R"({"format":{"duration":"N/A"},"streams":[{"codec_type":"video","codec_name":"h264","duration":"3"}]})",
                  {3, 0, 0, "h264", "", false}, nullptr},
        ReplyCase{"VideoStreamWithoutCodecIsOverwritten",
                  R"({"format":{"duration":"5"},"streams":[{"codec_type":"video","width":1,"height":1},{"codec_type":"video","codec_name":"h264","width":1920,"height":1080},{"codec_type":"video","codec_name":"mjpeg","width":300,"height":300}]})",
                  {5, 1920, 1080, "h264", "", false}, nullptr},
        ReplyCase{"FirstAudioStreamWinsEvenWithoutCodec",
                  R"({"format":{"duration":"5"},"streams":[{"codec_type":"audio"},{"codec_type":"audio","codec_name":"mp3"}]})",
                  {5, 0, 0, "", "", true}, nullptr},
        ReplyCase{"AudioOnlyWithoutDuration",
                  R"({"format":{},"streams":[{"codec_type":"audio","codec_name":"aac"}]})",
                  {0, 0, 0, "", "aac", true}, "ffprobe 未取得 /v/a.mp4 的时长"},
        ReplyCase{"NegativeDuration", R"({"format":{"duration":"-2"}})", {-2, 0, 0, "", "", false},
                  "ffprobe 未取得 /v/a.mp4 的时长"},
        // A duration that is not finite, or longer than any real video, is
        // no usable number: the fields stay finite and storable.
        ReplyCase{"InfiniteDuration",
                  R"({"format":{"duration":"inf"},"streams":[{"codec_type":"video","codec_name":"h264","duration":"INFINITY"}]})",
                  {0, 0, 0, "h264", "", false}, "ffprobe 未取得 /v/a.mp4 的时长"},
        ReplyCase{"NanDuration", R"({"format":{"duration":"nan"}})", {}, "ffprobe 未取得 /v/a.mp4 的时长"},
        ReplyCase{"AbsurdDuration", R"({"format":{"duration":"1e300"}})", {},
                  "ffprobe 未取得 /v/a.mp4 的时长"},
        ReplyCase{"JustOverTheLongestDuration", R"({"format":{"duration":"10000000.5"}})", {},
                  "ffprobe 未取得 /v/a.mp4 的时长"},
        ReplyCase{"LongestDuration", R"({"format":{"duration":"10000000"}})", {1e7, 0, 0, "", "", false},
                  nullptr},
        ReplyCase{"UnusableFormatDurationFallsBack",
                  R"({"format":{"duration":"-inf"},"streams":[{"codec_type":"video","codec_name":"h264","duration":"12"}]})",
                  {12, 0, 0, "h264", "", false}, nullptr},
        ReplyCase{"NotJson", "oops", {}, "解析 ffprobe 输出: "},
        ReplyCase{"WrongMemberType", R"({"format":{"duration":"1"},"streams":[{"width":"640"}]})", {},
                  "解析 ffprobe 输出: "}),
    [](const auto& info) { return info.param.name; });

struct JsonCase {
  const char* name;
  ProbeResult in;
  const char* want;
};

// Compares whole texts, so a renamed, reordered or newly added key fails here before it changes
// the stored format.
class ProbeJsonTest : public testing::TestWithParam<JsonCase> {};

TEST_P(ProbeJsonTest, KeysInStoredOrder) {
  auto text = ToJSON(GetParam().in);
  ASSERT_TRUE(text) << ErrorText(text);
  EXPECT_EQ(*text, GetParam().want);
}

// NoAudioCodec shows that has_audio can be true while the audio_codec key is left out; an empty
// video_codec is still written. 0.1 + 0.2 is not the double 0.3, so its shortest exact form needs
// all 17 digits.
INSTANTIATE_TEST_SUITE_P(
    Stored, ProbeJsonTest,
    testing::Values(
        JsonCase{"Full", {12.5, 640, 360, "h264", "aac", true},
                 R"({"duration_sec":12.5,"width":640,"height":360,"video_codec":"h264","audio_codec":"aac","has_audio":true})"},
        JsonCase{"NoAudioCodec", {10, 320, 240, "h264", "", true},
                 R"({"duration_sec":10,"width":320,"height":240,"video_codec":"h264","has_audio":true})"},
        JsonCase{"Empty", {}, R"({"duration_sec":0,"width":0,"height":0,"video_codec":"","has_audio":false})"},
        JsonCase{"ShortestNumber", {0.1 + 0.2, 1, 1, "h264", "", false},
                 R"({"duration_sec":0.30000000000000004,"width":1,"height":1,"video_codec":"h264","has_audio":false})"}),
    [](const auto& info) { return info.param.name; });

// The managed tools directory below a scratch home, and a search path that
// has only what a test puts there.
class ToolLookupTest : public testing::Test {
 protected:
  // Declared before the two environment members, whose initialisers read these paths. Destruction
  // runs in reverse, so the directories outlive the variables that point to them.
  testsupport::TempDir home_, path_dir_;
  ScopedEnv home_env_{"HOME", home_.path()};
  ScopedEnv path_env_{"PATH", path_dir_.path()};

  // Spells out the managed location on its own instead of asking ToolsBin, so a change of that
  // directory shows up as a failing test.
  std::string Managed(const std::string& name) { return home_.Join(".tavik/tools/ffmpeg/bin/" + name); }
  // Writes an executable stub, creating its parent directories. A failed ASSERT leaves only this
  // helper, not the calling test.
  void Install(const std::string& file) {
    ASSERT_TRUE(MakeDirs(std::filesystem::path(file).parent_path().string()));
    ASSERT_TRUE(WriteFile(file, "#!/bin/sh\n", 0755));
  }
};

// ResolveBin answers "" when nothing is found, but FFmpegBin falls back to the bare name, which
// gives the message something to show. Both programs are missing and ffmpeg is the one reported.
TEST_F(ToolLookupTest, NothingFoundLeavesTheBareName) {
  EXPECT_EQ(ToolsBin("ffmpeg"), "");
  EXPECT_EQ(ResolveBin("ffmpeg"), "");
  Media m = New();
  EXPECT_EQ(m.FFmpegBin(), "ffmpeg");
  EXPECT_EQ(ErrorText(m.Available()),
            "找不到 ffmpeg（Windows 可在配置面板一键安装；macOS: brew install ffmpeg；Debian/Ubuntu: apt install ffmpeg）");
}

// With a copy in both places the search path wins, and the answer is the bare name, not the full
// path of the file found.
TEST_F(ToolLookupTest, SearchPathWinsAndKeepsTheName) {
  Install(path_dir_.Join("ffmpeg"));
  Install(Managed("ffmpeg"));
  EXPECT_EQ(ResolveBin("ffmpeg"), "ffmpeg");
  EXPECT_EQ(New().FFmpegBin(), "ffmpeg");
}

TEST_F(ToolLookupTest, ManagedCopyIsUsedWhenThePathHasNone) {
  Install(Managed("ffmpeg"));
  // Existence is enough for ToolsBin, even without the execute bit.
  ASSERT_TRUE(WriteFile(Managed("ffprobe"), "", 0644));
  EXPECT_EQ(ToolsBin("ffmpeg"), Managed("ffmpeg"));
  EXPECT_EQ(ResolveBin("ffprobe"), Managed("ffprobe"));
  Media m = New();
  EXPECT_EQ(m.FFmpegBin(), Managed("ffmpeg"));
  // ffmpeg resolves; ffprobe is found but cannot be run.
  EXPECT_EQ(ErrorText(m.Available()),
            "找不到 " + Managed("ffprobe") +
                "（Windows 可在配置面板一键安装；macOS: brew install ffmpeg；Debian/Ubuntu: apt install ffmpeg）");
  // The execute bit is the only thing that changes. The same Media then succeeds, because names
  // are looked up afresh at each call.
  std::filesystem::permissions(Managed("ffprobe"), std::filesystem::perms::owner_exec,
                               std::filesystem::perm_options::add);
  EXPECT_TRUE(m.Available()) << ErrorText(m.Available());
}

// A path is handed back as configured even though no such file exists; it is Available that checks
// it and names it in the failure.
TEST_F(ToolLookupTest, ConfiguredProgramIsTakenUntested) {
  Media m{.FFmpeg = "/opt/custom/ffmpeg", .FFProbe = "ffprobe"};
  EXPECT_EQ(m.FFmpegBin(), "/opt/custom/ffmpeg");
  EXPECT_EQ(m.ProbeBin(), "ffprobe");
  EXPECT_THAT(ErrorText(m.Available()), StartsWith("找不到 /opt/custom/ffmpeg（"));
}

}  // namespace
}  // namespace tavik::media
