// The fixtures themselves: each makes what its name promises, as ffprobe
// sees it, so a broken generator fails here rather than in a distant test.
#include "tests/support/media_fixtures.h"

#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "tests/support/programs.h"

namespace tavik::testsupport {
namespace {

// A failed probe marks the test failed but does not stop it. The -1 handed back then lies outside
// the tolerance of the durations expected below, so no comparison can pass by accident.
double Seconds(const std::string& path) {
  auto s = ProbeSeconds(path);
  EXPECT_TRUE(s) << s.error().message();
  return s.value_or(-1);
}

// The size, length, rate and channel count differ from VideoSpec's defaults (320x240, 4 s, 48000
// Hz, mono), so a generator that ignored one of these fields would fail here.
TEST(MediaFixturesTest, TestVideoHasTheRequestedStreams) {
  auto video = TestVideo({.seconds = 2, .width = 2000, .height = 40, .sample_rate = 44100, .channels = 2});
  ASSERT_TRUE(video) << video.error().message();
  auto v = FFprobe(*video, "stream=codec_name,width,height", "v:0");
  auto a = FFprobe(*video, "stream=codec_name,sample_rate,channels", "a:0");
  ASSERT_TRUE(v && a);
  EXPECT_EQ((*v)["codec_name"], "h264");
  EXPECT_EQ((*v)["width"], "2000");
  EXPECT_EQ((*v)["height"], "40");
  EXPECT_EQ((*a)["codec_name"], "aac");
  EXPECT_EQ((*a)["sample_rate"], "44100");
  EXPECT_EQ((*a)["channels"], "2");
  // AAC packs sound in frames of 1024 samples, about 23 ms at 44100 Hz, so the file need not end
  // exactly at 2 s.
  EXPECT_NEAR(Seconds(*video), 2, 0.1);

  auto silent = TestVideo({.seconds = 1, .audio = false});
  ASSERT_TRUE(silent);
  // "a" picks every sound stream. The probe itself has to succeed first, so that an empty map
  // means no such stream and not a failed ffprobe.
  auto none = FFprobe(*silent, "stream=codec_type", "a");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// At 25 fps the 2.5 s come to 62.5 frames, which no file can hold: 62 frames last 2.48 s and 63
// last 2.52 s. The tolerance of 0.05 admits both.
TEST(MediaFixturesTest, ColourCutVideoLastsTheSumOfItsSegments) {
  auto video = ColourCutVideo({{"red", 1}, {"blue", 1.5}});
  ASSERT_TRUE(video) << video.error().message();
  EXPECT_NEAR(Seconds(*video), 2.5, 0.05);
}

TEST(MediaFixturesTest, AudioFilesHaveNoPicture) {
  auto m4a = AudioOnly({.seconds = 1.5, .sample_rate = 44100, .channels = 2});
  ASSERT_TRUE(m4a) << m4a.error().message();
  auto video = FFprobe(*m4a, "stream=codec_type", "v");
  ASSERT_TRUE(video);
  EXPECT_TRUE(video->empty());
  EXPECT_NEAR(Seconds(*m4a), 1.5, 0.1);

  auto wav = ToneWav({.seconds = 1, .sample_rate = 16000, .channels = 1});
  ASSERT_TRUE(wav) << wav.error().message();
  // No stream is selected, so the whole file is probed. PCM has no codec frames to round the
  // length up, which allows a tighter tolerance than for the .m4a: 0.01 s is 160 samples at 16000
  // Hz.
  auto a = FFprobe(*wav, "stream=codec_name,sample_rate,channels");
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["codec_name"], "pcm_s16le");
  EXPECT_EQ((*a)["sample_rate"], "16000");
  EXPECT_EQ((*a)["channels"], "1");
  EXPECT_NEAR(Seconds(*wav), 1, 0.01);
}

// How long the voice takes is not known beforehand, so the WAV is measured and serves as the
// expected length of the video. The lower bound of 0.8 s keeps an almost empty WAV from passing as
// speech.
TEST(MediaFixturesTest, SpeechVideoCarriesTheSpokenWords) {
  auto wav = SpeechWav("hello from the test suite");
  ASSERT_TRUE(wav) << wav.error().message();
  double spoken = Seconds(*wav);
  EXPECT_GT(spoken, 0.8);
  auto video = SpeechVideo("hello from the test suite");
  ASSERT_TRUE(video) << video.error().message();
  auto a = FFprobe(*video, "stream=codec_name", "a:0");
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["codec_name"], "aac");
  EXPECT_NEAR(Seconds(*video), spoken, 0.15);
}

TEST(MediaFixturesTest, FilesAreMadeOnceAndShared) {
  auto first = FFmpegFixture(".png", {"-f", "lavfi", "-i", "color=c=red:size=8x8", "-frames:v", "1"});
  ASSERT_TRUE(first) << first.error().message();
  struct stat before {};
  ASSERT_EQ(::stat(first->c_str(), &before), 0);
  // The path depends only on the command, so equal paths alone would not show that the file was
  // reused. An unchanged inode rules out a new file renamed over the old one, and the modification
  // time guards against rewriting in place.
  auto again = FFmpegFixture(".png", {"-f", "lavfi", "-i", "color=c=red:size=8x8", "-frames:v", "1"});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  struct stat after {};
  ASSERT_EQ(::stat(again->c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST(MediaFixturesTest, GeneratorFailureIsReportedNotCached) {
  auto r = FFmpegFixture(".mp4", {"-f", "lavfi", "-i", "no_such_source=1"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("ffmpeg"), std::string::npos);
}

TEST(ProgramsTest, MissingProgramNamesItself) {
  auto r = RequireProgram("tavik-no-such-tool");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("tavik-no-such-tool"), std::string::npos);
}

TEST(ProgramsTest, FakeProgramRecordsArgumentsAndPlaysItsPart) {
  TempDir dir;
  FakeProgram fake(dir, "tool", {.stdout_text = "out", .stderr_text = "err", .exit_code = 3});
  // The arguments hold a space, nothing at all, and a newline, which a record split on blanks or
  // lines would garble. Both outputs go to files in the scratch directory, away from the test's
  // own output.
  std::string cmd = fake.path() + " 'a b' '' 'new\nline' > " + dir.Join("o") + " 2> " + dir.Join("e");
  int status = std::system(cmd.c_str());
  EXPECT_EQ(WEXITSTATUS(status), 3);
  auto args = fake.Args();
  ASSERT_TRUE(args) << args.error().message();
  EXPECT_EQ(*args, (std::vector<std::string>{"a b", "", "new\nline"}));
}

}  // namespace
}  // namespace tavik::testsupport
