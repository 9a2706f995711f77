/*
 * Tests audio extraction in two ways: with the real ffmpeg on generated videos, whose WAV output
 * is parsed by hand, and with a fake program that records its arguments. The failure tests pin the
 * exact error texts and check that the cause can still be recognised through the wrapping.
 */
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "media/media.h"
#include "media/media_test_util.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/programs.h"

namespace tavik::media {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

// The umask can only be read by setting it, so it is zero for a moment and then put back. The mask
// belongs to the whole process: a file created by another thread in between would get wider
// permissions.
mode_t CurrentUmask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

// Each byte goes through uint8_t so that one above 0x7f is not sign-extended, and the top byte is
// widened to uint32_t before its shift so that it cannot overflow int. The bytes 80 3e 00 00 give
// 0x3e80, which is 16000.
uint32_t Le32(std::string_view s, size_t at) {
  return static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8 |
         static_cast<uint8_t>(s[at + 2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24;
}
uint16_t Le16(std::string_view s, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8);
}

// The RIFF layout read by hand: the "fmt " fields and the "data" size, the
// chunks between them (ffmpeg writes a LIST chunk) skipped.
struct Wav {
  uint16_t format = 0, channels = 0, block_align = 0, bits = 0;
  uint32_t rate = 0, byte_rate = 0, data_bytes = 0;
};

// Fields of a chunk that is not found stay zero, so the caller's expectations fail on them.
Wav ReadWav(std::string_view f) {
  Wav w;
  EXPECT_EQ(f.substr(0, 4), "RIFF");
  EXPECT_EQ(f.substr(8, 4), "WAVE");
  // Chunks start after the 12 bytes of "RIFF", the size and "WAVE"; the condition makes sure a
  // whole 8-byte chunk header is left to read.
  for (size_t at = 12; at + 8 <= f.size();) {
    std::string_view id = f.substr(at, 4);
    uint32_t size = Le32(f, at + 4);
    if (id == "fmt ") {
      w.format = Le16(f, at + 8);
      w.channels = Le16(f, at + 10);
      w.rate = Le32(f, at + 12);
      w.byte_rate = Le32(f, at + 16);
      w.block_align = Le16(f, at + 20);
      w.bits = Le16(f, at + 22);
    } else if (id == "data") {
      w.data_bytes = size;
      break;
    }
    // Chunk bodies are padded to an even length that the size field does not count: size 26
    // advances by 34, size 27 by 36.
    at += 8 + size + (size & 1);
  }
  return w;
}

TEST(ExtractAudioTest, StereoInputBecomesSixteenKilohertzMonoPcm) {
  auto video = testsupport::TestVideo({.seconds = 3, .sample_rate = 44100, .channels = 2});
  ASSERT_TRUE(video) << video.error().message();
  // Confirms that the source really is 44100 Hz stereo, since otherwise the test would not prove
  // any conversion.
  auto channels = testsupport::FFprobe(*video, "stream=sample_rate,channels", "a:0");
  ASSERT_TRUE(channels);
  ASSERT_EQ((*channels)["sample_rate"], "44100");
  ASSERT_EQ((*channels)["channels"], "2");

  testsupport::TempDir dir;
  // Neither a nor a/b exists yet, so the extraction has to make both.
  std::string out = dir.Join("a/b/audio.wav");
  ASSERT_TRUE(New().ExtractAudio(*video, out, {}));
  struct stat st {};
  ASSERT_EQ(::stat(dir.Join("a/b").c_str(), &st), 0);
  // The requested mode is cut by the umask: 022 leaves 0755, 077 leaves 0700.
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~CurrentUmask());

  auto data = ReadFile(out);
  ASSERT_TRUE(data);
  Wav w = ReadWav(*data);
  EXPECT_EQ(w.format, 1);  // PCM
  EXPECT_EQ(w.channels, 1);
  EXPECT_EQ(w.rate, 16000u);
  // 16000 samples of one channel at 2 bytes each.
  EXPECT_EQ(w.byte_rate, 32000u);
  EXPECT_EQ(w.block_align, 2);
  EXPECT_EQ(w.bits, 16);
  // 3 s at 32000 bytes a second, give or take the encoder's padding.
  EXPECT_NEAR(static_cast<double>(w.data_bytes), 96000, 32000 * 0.1);
}

TEST(ExtractAudioTest, ReplacesAnExistingFile) {
  auto video = testsupport::TestVideo({.seconds = 1});
  ASSERT_TRUE(video) << video.error().message();
  testsupport::TempDir dir;
  std::string out = dir.Join("audio.wav");
  // One second of output is about 32000 bytes, so a file that was overwritten without being
  // truncated would still have 500000.
  ASSERT_TRUE(WriteFile(out, std::string(500000, 'x')));
  ASSERT_TRUE(New().ExtractAudio(*video, out, {}));
  auto data = ReadFile(out);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->substr(0, 4), "RIFF");
  EXPECT_LT(data->size(), 500000u);
}

TEST(ExtractAudioTest, VideoWithoutSoundIsExactlyErrNoAudio) {
  auto video = testsupport::TestVideo({.seconds = 1, .audio = false});
  ASSERT_TRUE(video) << video.error().message();
  testsupport::TempDir dir;
  auto r = New().ExtractAudio(*video, dir.Join("audio.wav"), {});
  ASSERT_FALSE(r);
  // SameAs together with the exact message shows that no action text was wrapped around the error.
  EXPECT_TRUE(r.error().SameAs(ErrNoAudio)) << r.error().message();
  EXPECT_EQ(r.error().message(), "媒体文件不包含音频流");
}

TEST(ExtractAudioTest, FailureCarriesTheWholeOutput) {
  testsupport::TempDir dir;
  std::string missing = dir.Join("missing.mp4");
  auto r = New().ExtractAudio(missing, dir.Join("audio.wav"), {});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(),
              StartsWith("抽取音频失败 " + missing + "（ffmpeg 输出附后）: exit status 1\n"));
  EXPECT_THAT(r.error().message(), HasSubstr(missing + ": No such file or directory"));
}

TEST(ExtractAudioTest, ProgramThatCannotStartHasEmptyOutput) {
  testsupport::TempDir dir;
  // The path has no program behind it, so there is no output and the message ends right after the
  // newline that would precede it.
  Media m{.FFmpeg = "/nonexistent/ffmpeg"};
  auto r = m.ExtractAudio("/in.mp4", dir.Join("audio.wav"), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "抽取音频失败 /in.mp4（ffmpeg 输出附后）: exec: \"/nonexistent/ffmpeg\": stat "
            "/nonexistent/ffmpeg: no such file or directory\n");
  // The cause stays reachable through the added text.
  EXPECT_TRUE(IsNotExist(r.error()));
}

TEST(ExtractAudioTest, CommandLineAsFixed) {
  testsupport::TempDir dir;
  testsupport::FakeProgram ffmpeg(dir, "ffmpeg");
  Media m{.FFmpeg = ffmpeg.path()};
  // The fake succeeds without writing a file, so success here rests on the exit status alone.
  ASSERT_TRUE(m.ExtractAudio("/v/in.mp4", dir.Join("x/audio.wav"), {}));
  auto args = ffmpeg.Args();
  ASSERT_TRUE(args);
  EXPECT_THAT(*args, ElementsAre("-v", "error", "-y", "-protocol_whitelist", "file", "-i",
                                 "/v/in.mp4", "-vn", "-ac", "1", "-ar", "16000", "-acodec",
                                 "pcm_s16le", "--", dir.Join("x/audio.wav")));
}

TEST(ExtractAudioTest, RefusesRelativeOutput) {
  // The path is refused before any directory is made or program started.
  EXPECT_EQ(ErrorText(New().ExtractAudio("/in.mp4", "audio.wav", {})),
            "输出路径必须为绝对路径: \"audio.wav\"");
}

}  // namespace
}  // namespace tavik::media
