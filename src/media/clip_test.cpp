/*
 * Tests still extraction and clip cutting, the latter both to a path and to an open descriptor.
 * Runs of the real ffmpeg are checked by probing what they wrote, while fake programs pin the
 * command line, the error texts and cancellation. The expected messages are compared in full in
 * most cases, so a change of wording or number format shows up here.
 */
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/format.h"
#include "base/owned_fd.h"
#include "media/media.h"
#include "media/media_test_util.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/programs.h"

namespace tavik::media {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

// Follows the program's name in the error for an ffmpeg that cannot be found.
constexpr const char* kInstallHint =
    "（Windows 可在配置面板一键安装；macOS: brew install ffmpeg；Debian/Ubuntu: apt install ffmpeg）";

TEST(ExtractFrameAtTest, WritesOneScaledStill) {
  auto video = testsupport::TestVideo({.seconds = 3, .width = 640, .height = 360, .audio = false});
  ASSERT_TRUE(video) << video.error().message();
  testsupport::TempDir dir;
  // The nested directories do not exist yet; the call has to make them.
  std::string out = dir.Join("sources/abc_anchors/shot_1.jpg");
  ASSERT_TRUE(New().ExtractFrameAt(*video, out, 1.5, {}));
  auto probe = testsupport::FFprobe(out, "stream=codec_name,width,height");
  ASSERT_TRUE(probe) << probe.error().message();
  EXPECT_EQ((*probe)["codec_name"], "mjpeg");
  EXPECT_EQ((*probe)["width"], "320");
  // The width is fixed at 320 and the height follows the aspect ratio: 360 * 320 / 640 = 180.
  EXPECT_EQ((*probe)["height"], "180");
}

// Seeking to 30 s in a 1 s video is no error, so success does not prove that a still exists. Both
// a missing and an empty file are accepted.
TEST(ExtractFrameAtTest, PastTheEndSucceedsWithoutAStill) {
  auto video = testsupport::TestVideo({.seconds = 1, .audio = false});
  ASSERT_TRUE(video) << video.error().message();
  testsupport::TempDir dir;
  std::string out = dir.Join("late.jpg");
  EXPECT_TRUE(New().ExtractFrameAt(*video, out, 30, {}));
  EXPECT_FALSE(std::filesystem::exists(out) && std::filesystem::file_size(out) > 0);
}

TEST(ExtractFrameAtTest, CommandLineAsFixed) {
  testsupport::TempDir dir;
  testsupport::FakeProgram ffmpeg(dir, "ffmpeg");
  Media m{.FFmpeg = ffmpeg.path()};
  ASSERT_TRUE(m.ExtractFrameAt("/v/in.mp4", dir.Join("a.jpg"), 12.25, {}));
  auto args = ffmpeg.Args();
  ASSERT_TRUE(args);
  // The -ss stands before -i, which makes ffmpeg seek in the input rather than decode and discard
  // everything up to that time.
  EXPECT_THAT(*args, ElementsAre("-v", "error", "-y", "-ss", "12.25", "-protocol_whitelist", "file",
                                 "-i", "/v/in.mp4", "-frames:v", "1", "-vf", "scale=320:-2",
                                 "-q:v", "3", "--", dir.Join("a.jpg")));
}

TEST(ExtractFrameAtTest, FailuresNameInputAndTime) {
  testsupport::TempDir dir;
  testsupport::FakeProgram ffmpeg(dir, "ffmpeg", {.stderr_text = "bad\n", .exit_code = 1});
  Media m{.FFmpeg = ffmpeg.path()};
  // The message shows the time with three decimals, 12.250, although the command line gets the
  // plain 12.25.
  EXPECT_EQ(ErrorText(m.ExtractFrameAt("/v/in.mp4", dir.Join("a.jpg"), 12.25, {})),
            "抽帧失败 /v/in.mp4@12.250s（ffmpeg 输出附后）: exit status 1\nbad\n");
  // A regular file stands where a directory is needed, so the call fails before ffmpeg runs. Only
  // the prefix is compared, because the system's own text follows it.
  ASSERT_TRUE(WriteFile(dir.Join("file"), ""));
  EXPECT_THAT(ErrorText(m.ExtractFrameAt("/v/in.mp4", dir.Join("file/a.jpg"), 1, {})),
              StartsWith("创建锚点目录: "));
}

TEST(ClipTest, CutsASelfContainedMp4) {
  auto video = testsupport::TestVideo({.seconds = 6});
  ASSERT_TRUE(video) << video.error().message();
  testsupport::TempDir dir;
  std::string out = dir.Join("clip-1.mp4");
  // An existing file must be replaced without a prompt, which is what -y is for.
  ASSERT_TRUE(WriteFile(out, "old"));
  auto r = New().Clip(*video, out, 1, 2.5, {});
  ASSERT_TRUE(r) << ErrorText(r);
  auto seconds = testsupport::ProbeSeconds(out);
  ASSERT_TRUE(seconds) << seconds.error().message();
  EXPECT_NEAR(*seconds, 2.5, 0.1);
  auto v = testsupport::FFprobe(out, "stream=codec_name,pix_fmt", "v:0");
  auto a = testsupport::FFprobe(out, "stream=codec_name,bit_rate", "a:0");
  ASSERT_TRUE(v && a);
  EXPECT_EQ((*v)["codec_name"], "h264");
  EXPECT_EQ((*v)["pix_fmt"], "yuv420p");
  EXPECT_EQ((*a)["codec_name"], "aac");
  // Faststart: the index comes before the media data.
  auto data = ReadFile(out);
  ASSERT_TRUE(data);
  size_t moov = data->find("moov"), mdat = data->find("mdat");
  ASSERT_NE(moov, std::string::npos);
  ASSERT_NE(mdat, std::string::npos);
  // With the index in front, a player can start before it has the whole file.
  EXPECT_LT(moov, mdat);
}

TEST(ClipTest, CommandLineAsFixed) {
  struct SpanCase {
    double start, length;
    const char* ss;
    const char* t;
  };
  // The tiny length guards the number format: it must reach ffmpeg as 0.0000001, not in exponent
  // form such as 1e-07.
  for (const SpanCase& c : {SpanCase{10, 2.5, "10", "2.5"}, SpanCase{0, 0.0000001, "0", "0.0000001"},
                            SpanCase{3600.125, 30, "3600.125", "30"}}) {
    SCOPED_TRACE(c.ss);
    testsupport::TempDir dir;
    testsupport::FakeProgram ffmpeg(dir, "ffmpeg");
    Media m{.FFmpeg = ffmpeg.path()};
    ASSERT_TRUE(m.Clip("/v/in.mp4", dir.Join("c.mp4"), c.start, c.length, {}));
    auto args = ffmpeg.Args();
    ASSERT_TRUE(args);
    EXPECT_THAT(*args, ElementsAre("-v", "error", "-y", "-ss", c.ss, "-protocol_whitelist", "file",
                                   "-i", "/v/in.mp4", "-t", c.t, "-c:v", "libx264", "-preset",
                                   "veryfast", "-crf", "23", "-pix_fmt", "yuv420p", "-c:a", "aac",
                                   "-b:a", "128k", "-movflags", "+faststart", "-f", "mp4", "--",
                                   dir.Join("c.mp4")));
  }
}

// Into an open file: ffmpeg gets it as its descriptor 3 and writes through
// /proc/self/fd/3, so the file is written wherever its name went meanwhile.
TEST(ClipTest, CutsIntoAnOpenFileWhateverItsPathNamesNow) {
  auto video = testsupport::TestVideo({.seconds = 6});
  ASSERT_TRUE(video) << video.error().message();
  testsupport::TempDir dir;
  ASSERT_TRUE(WriteFile(dir.Join("opened.part"), "old contents, longer than nothing"));
  // With O_CLOEXEC the descriptor does not survive exec by itself, so the cut works only if Clip
  // hands it on explicitly.
  OwnedFd fd(::open(dir.Join("opened.part").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  // The open file moves away and another one takes its old name. Opening the output by that name
  // would overwrite the second file, which is checked below.
  ASSERT_EQ(::rename(dir.Join("opened.part").c_str(), dir.Join("moved.part").c_str()), 0);
  ASSERT_TRUE(WriteFile(dir.Join("opened.part"), "somebody else's"));
  auto r = New().Clip(*video, fd.get(), 1, 2.5, {});
  ASSERT_TRUE(r) << ErrorText(r);
  EXPECT_EQ(testsupport::ReadAll(dir.Join("opened.part")), "somebody else's");
  auto seconds = testsupport::ProbeSeconds(dir.Join("moved.part"));
  ASSERT_TRUE(seconds) << seconds.error().message();
  EXPECT_NEAR(*seconds, 2.5, 0.1);
  // Faststart read the file back through the same descriptor.
  const std::string data = testsupport::ReadAll(dir.Join("moved.part"));
  // An MP4 box starts with a 4-byte size and then its type, so "ftyp" at offset 4 shows that the
  // cut begins at the start of the file and the old contents are gone.
  EXPECT_EQ(data.substr(4, 4), "ftyp");
  EXPECT_LT(data.find("moov"), data.find("mdat"));

  testsupport::FakeProgram ffmpeg(dir, "ffmpeg");
  Media m{.FFmpeg = ffmpeg.path()};
  // The caller's descriptor is still open after the first cut, and whatever its number is here,
  // the child sees it as 3.
  ASSERT_TRUE(m.Clip("/v/in.mp4", fd.get(), 10, 2.5, {}));
  auto args = ffmpeg.Args();
  ASSERT_TRUE(args);
  EXPECT_THAT(*args, ElementsAre("-v", "error", "-y", "-ss", "10", "-protocol_whitelist", "file", "-i",
                                 "/v/in.mp4", "-t", "2.5", "-c:v", "libx264", "-preset", "veryfast", "-crf",
                                 "23", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k", "-movflags",
                                 "+faststart", "-f", "mp4", "--", "/proc/self/fd/3"));

  // Only a regular file takes the read back.
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  OwnedFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  // The message names the caller's descriptor number, not the child's 3.
  EXPECT_EQ(ErrorText(m.Clip("/v/in.mp4", write_end.get(), 0, 1, {})),
            Sprintf("输出必须为普通文件: fd %d", write_end.get()));
  // The span is checked before the descriptor, as in the path variant.
  EXPECT_EQ(ErrorText(m.Clip("/v/in.mp4", fd.get(), 0, 0, {})), "非法片段区间: start=0.000s dur=0.000s");
}

TEST(ClipTest, RefusesBadSpansAndOutputs) {
  struct BadCase {
    double start, length;
    std::string output;
    std::string want;
  };
  Media m = New();
  // The span is checked before the output path, so the path cases need a valid span to reach their
  // own error. The input is never opened in any of these cases.
  for (const BadCase& c : std::vector<BadCase>{
           {0, 0, "/tmp/c.mp4", "非法片段区间: start=0.000s dur=0.000s"},
           {-0.5, 1, "/tmp/c.mp4", "非法片段区间: start=-0.500s dur=1.000s"},
           {1, -2, "/tmp/c.mp4", "非法片段区间: start=1.000s dur=-2.000s"},
           {1, 2, "", "输出路径必须为绝对路径: \"\""},
           {1, 2, "clips/c.mp4", "输出路径必须为绝对路径: \"clips/c.mp4\""},
       }) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(ErrorText(m.Clip("/v/in.mp4", c.output, c.start, c.length, {})), c.want);
  }
}

TEST(ClipTest, MissingFFmpegIsNamed) {
  testsupport::TempDir dir;
  Media m{.FFmpeg = "/nonexistent/ffmpeg"};
  // The program is looked up before the input path is examined, so the error names ffmpeg alone,
  // without the clip's input and span.
  EXPECT_EQ(ErrorText(m.Clip("/v/in.mp4", dir.Join("c.mp4"), 0, 1, {})),
            std::string("找不到 /nonexistent/ffmpeg") + kInstallHint);
}

TEST(ClipTest, FailureAndCancellationCarryTheProcessFailure) {
  testsupport::TempDir dir;
  testsupport::FakeProgram broken(dir, "ffmpeg", {.stderr_text = "Invalid data\n", .exit_code = 1});
  // 1.005 has no exact double; the nearest one lies just below it, so two decimals print 1.00 and
  // not 1.01.
  EXPECT_EQ(ErrorText(Media{.FFmpeg = broken.path()}.Clip("/v/in.mp4", dir.Join("c.mp4"), 1.005, 2, {})),
            "剪辑片段失败 /v/in.mp4@1.00s+2.00s（ffmpeg 输出附后）: exit status 1\nInvalid data\n");

  testsupport::TempDir dir2;
  std::string ready = dir2.Join("ready");
  // The script touches the ready file to show that it has started. The exec replaces the shell
  // with sleep, so that stopping the process leaves no child behind.
  testsupport::FakeProgram hang(dir2, "ffmpeg", {.script = "touch " + ready + "; exec sleep 300"});
  CancelSource src;
  // Waits until the program is running, so the cancellation hits a live process and not the start.
  // The wait is bounded at 3000 * 10 ms = 30 s, after which it cancels anyway. The jthread joins
  // when it is destroyed, before the source and the path it refers to.
  std::jthread canceller([&] {
    for (int i = 0; i < 3000 && !std::filesystem::exists(ready); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    src.Cancel();
  });
  auto r = Media{.FFmpeg = hang.path()}.Clip("/v/in.mp4", dir2.Join("c.mp4"), 0, 1, src.context());
  ASSERT_FALSE(r);
  // Cancellation stays recognisable through the wrapping, and the fake printed nothing, so the
  // message ends after the newline.
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
  EXPECT_EQ(r.error().message(), "剪辑片段失败 /v/in.mp4@0.00s+1.00s（ffmpeg 输出附后）: context canceled\n");
}

}  // namespace
}  // namespace tavik::media
