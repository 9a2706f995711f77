/*
 * Runs the two sampling entry points, ExtractFrames and FrameGrids, against generated videos and
 * against fake ffmpeg programs. Real runs check the number, names and size of the pictures; the
 * fakes pin the command line, an ffmpeg that writes nothing and one that hangs. Several grid tests
 * point TMPDIR at a directory of their own, so that whatever FrameGrids leaves behind shows up
 * there. Failure cases compare message texts and then look at the state of the output directory.
 */
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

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

// A failed probe returns its error text in place of a size, so the comparison in the caller fails
// and prints the cause.
std::string Size(const std::string& picture) {
  auto probe = testsupport::FFprobe(picture, "stream=width,height");
  if (!probe) return probe.error().message();
  return (*probe)["width"] + "x" + (*probe)["height"];
}

bool IsEmptyDir(const std::string& dir) {
  // The order matters: is_empty throws for a path that does not exist, and the first test keeps it
  // from being reached.
  return std::filesystem::is_directory(dir) && std::filesystem::is_empty(dir);
}

TEST(ExtractFramesTest, OneFramePerIntervalInNameOrder) {
  auto video = testsupport::TestVideo({.seconds = 10, .width = 640, .height = 360, .audio = false});
  ASSERT_TRUE(video) << video.error().message();
  testsupport::TempDir dir;
  std::string out = dir.Join("frames");
  ASSERT_TRUE(MakeDirs(out));
  // The name fits the pattern ListFrames looks for, so it would turn up as a sixth result if the
  // directory were not emptied first.
  ASSERT_TRUE(WriteFile(out + "/frame_00009.jpg", "stale"));
  auto frames = New().ExtractFrames(*video, out, 2, {});
  ASSERT_TRUE(frames) << ErrorText(frames);
  // Frames at 0, 2, 4, 6 and 8 s of a 10 s video.
  EXPECT_THAT(*frames, ElementsAre(out + "/frame_00001.jpg", out + "/frame_00002.jpg",
                                   out + "/frame_00003.jpg", out + "/frame_00004.jpg",
                                   out + "/frame_00005.jpg"));
  // 640x360 scaled to a width of 320 gives 320 * 360 / 640 = 180.
  EXPECT_EQ(Size((*frames)[0]), "320x180");
}

TEST(ExtractFramesTest, HeightFollowsTheAspectRatioRoundedEven) {
  struct AspectCase {
    int w, h;
    const char* want;
  };
  // 500x300 gives 320 * 300 / 500 = 192, and 2000x40 gives 6.4, which becomes the even number 6.
  for (const AspectCase& c : {AspectCase{320, 240, "320x240"}, AspectCase{500, 300, "320x192"},
                              AspectCase{2000, 40, "320x6"}, AspectCase{640, 480, "320x240"}}) {
    SCOPED_TRACE(c.want);
    auto video = testsupport::TestVideo({.seconds = 1, .width = c.w, .height = c.h, .audio = false});
    ASSERT_TRUE(video) << video.error().message();
    testsupport::TempDir dir;
    auto frames = New().ExtractFrames(*video, dir.Join("f"), 2, {});
    ASSERT_TRUE(frames) << ErrorText(frames);
    // A clip shorter than the interval still yields its first frame.
    ASSERT_EQ(frames->size(), 1u);
    EXPECT_EQ(Size((*frames)[0]), c.want);
  }
}

TEST(ExtractFramesTest, DirectoryWithPercentSignStaysLiteral) {
  auto video = testsupport::TestVideo({.seconds = 3, .audio = false});
  ASSERT_TRUE(video) << video.error().message();
  testsupport::TempDir dir;
  // Unescaped, the "%d" would be read as a counter of its own. The parent directory does not exist
  // yet either, so this also covers creating both levels.
  std::string out = dir.Join("50%off %d/frames");
  auto frames = New().ExtractFrames(*video, out, 1, {});
  ASSERT_TRUE(frames) << ErrorText(frames);
  EXPECT_THAT(*frames, ElementsAre(out + "/frame_00001.jpg", out + "/frame_00002.jpg",
                                   out + "/frame_00003.jpg"));
}

TEST(ExtractFramesTest, CommandLineAsFixed) {
  testsupport::TempDir dir;
  // Stands in for ffmpeg and records its arguments. It writes no pictures, hence the empty but
  // successful result below.
  testsupport::FakeProgram ffmpeg(dir, "ffmpeg");
  Media m{.FFmpeg = ffmpeg.path()};
  std::string out = dir.Join("frames");
  auto frames = m.ExtractFrames("relative/in.mp4", out, 1.5, {});
  ASSERT_TRUE(frames) << ErrorText(frames);
  EXPECT_TRUE(frames->empty());
  auto args = ffmpeg.Args();
  ASSERT_TRUE(args);
  // A relative input reaches ffmpeg as an absolute path, resolved against the current directory.
  std::string abs_in = std::filesystem::current_path().string() + "/relative/in.mp4";
  EXPECT_THAT(*args, ElementsAre("-v", "error", "-y", "-protocol_whitelist", "file", "-i", abs_in,
                                 "-vf", "fps=1/1.5,scale=320:-2", "-q:v", "3", "--",
                                 out + "/frame_%05d.jpg"));
}

TEST(ExtractFramesTest, FailuresLeaveAnEmptyDirectory) {
  testsupport::TempDir dir;
  std::string out = dir.Join("frames");
  Media m = New();
  // The interval is checked before the output path and before ffmpeg is started, so the input need
  // not exist.
  EXPECT_EQ(ErrorText(m.ExtractFrames("/x.mp4", out, 0, {})), "非法参数: interval=0");
  EXPECT_EQ(ErrorText(m.ExtractFrames("/x.mp4", out, -1.5, {})), "非法参数: interval=-1.5");
  EXPECT_EQ(ErrorText(m.ExtractFrames("/x.mp4", "frames", 2, {})), "输出路径必须为绝对路径: \"frames\"");
  EXPECT_EQ(ErrorText(m.ExtractFrames("/x.mp4", "", 2, {})), "输出路径必须为绝对路径: \"\"");

  ASSERT_TRUE(MakeDirs(out));
  // ffmpeg fails on the missing input, but the directory was emptied before it ran, so this old
  // frame is gone as well.
  ASSERT_TRUE(WriteFile(out + "/frame_00001.jpg", "stale"));
  std::string missing = dir.Join("missing.mp4");
  auto r = m.ExtractFrames(missing, out, 2, {});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(),
              StartsWith("抽帧失败 " + missing + "（ffmpeg 输出附后）: exit status 1\n"));
  EXPECT_THAT(r.error().message(), HasSubstr("No such file or directory"));
  EXPECT_TRUE(IsEmptyDir(out));
}

TEST(FrameGridsTest, SamplesThroughATemporaryDirectoryItRemoves) {
  auto video = testsupport::TestVideo({.seconds = 42, .width = 320, .height = 180, .fps = 5, .audio = false});
  ASSERT_TRUE(video) << video.error().message();
  testsupport::TempDir tmp, dir;
  // FrameGrids asks for the system temporary directory, which follows TMPDIR; an empty tmp at the
  // end shows that the frames were removed.
  ScopedEnv tmpdir("TMPDIR", tmp.path());
  auto grids = New().FrameGrids(*video, dir.Join("grids"), 4, 5, 2, {});
  ASSERT_TRUE(grids) << ErrorText(grids);
  // 21 frames (0, 2, ..., 40 s): a full grid and one with a single frame.
  EXPECT_THAT(*grids, ElementsAre(dir.Join("grids/grid_001.jpg"), dir.Join("grids/grid_002.jpg")));
  EXPECT_EQ(Size((*grids)[0]), "1280x900");
  // The grid holding one frame keeps the full 4 * 320 by 5 * 180 size.
  EXPECT_EQ(Size((*grids)[1]), "1280x900");
  EXPECT_TRUE(IsEmptyDir(tmp.path()));
}

TEST(FrameGridsTest, FlatWideVideoMakesFlatGrids) {
  auto video = testsupport::TestVideo({.seconds = 3, .width = 2000, .height = 40, .audio = false});
  ASSERT_TRUE(video) << video.error().message();
  testsupport::TempDir dir;
  auto grids = New().FrameGrids(*video, dir.Join("grids"), 4, 5, 1, {});
  ASSERT_TRUE(grids) << ErrorText(grids);
  ASSERT_EQ(grids->size(), 1u);
  // Frames are 320x6 here, so five rows make 30. The label box is 19 pixels high and has to be cut
  // to the cell.
  EXPECT_EQ(Size((*grids)[0]), "1280x30");
}

TEST(FrameGridsTest, FailuresAreReportedAndCleanedUp) {
  testsupport::TempDir tmp, dir;
  ScopedEnv tmpdir("TMPDIR", tmp.path());
  Media m = New();
  EXPECT_EQ(ErrorText(m.FrameGrids("/x.mp4", dir.Join("g"), 4, 0, 2, {})),
            "非法参数: interval=2 cols=4 rows=0");
  std::string missing = dir.Join("missing.mp4");
  auto r = m.FrameGrids(missing, dir.Join("g"), 4, 5, 2, {});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(),
              StartsWith("抽帧失败 " + missing + "（ffmpeg 输出附后）: exit status 1\n"));
  EXPECT_TRUE(IsEmptyDir(dir.Join("g")));
  EXPECT_TRUE(IsEmptyDir(tmp.path()));

  // Exits with success without writing a frame, so the error comes from GridsFromFrames and not
  // from the ffmpeg run.
  testsupport::FakeProgram silent(dir, "ffmpeg");
  Media fake{.FFmpeg = silent.path()};
  EXPECT_EQ(ErrorText(fake.FrameGrids(missing, dir.Join("g"), 4, 5, 2, {})), "抽帧未产出任何帧");
  EXPECT_TRUE(IsEmptyDir(tmp.path()));
}

TEST(FrameGridsTest, UnusableTemporaryDirectoryIsReported) {
  testsupport::TempDir dir;
  ASSERT_TRUE(WriteFile(dir.Join("file"), "x"));
  // One path does not exist and the other is a regular file; neither can hold a new directory.
  for (const std::string& tmp : {dir.Join("gone"), dir.Join("file")}) {
    SCOPED_TRACE(tmp);
    ScopedEnv tmpdir("TMPDIR", tmp);
    auto r = New().FrameGrids("/in.mp4", dir.Join("g"), 4, 5, 2, {});
    EXPECT_THAT(ErrorText(r), StartsWith("创建临时帧目录: "));
    // The output directory is created before the temporary one is attempted, so it exists and is
    // empty.
    EXPECT_TRUE(IsEmptyDir(dir.Join("g")));
  }
}

TEST(FrameGridsTest, CancellationStopsFFmpegAndIsRecognisable) {
  testsupport::TempDir tmp, dir;
  ScopedEnv tmpdir("TMPDIR", tmp.path());
  std::string ready = dir.Join("ready");
  // The marker file tells the test that the program is running. With exec, sleep takes over the
  // shell's process, so stopping that process leaves no child behind.
  testsupport::FakeProgram hang(dir, "ffmpeg", {.script = "touch " + ready + "; exec sleep 300"});
  Media m{.FFmpeg = hang.path()};
  CancelSource src;
  std::jthread canceller([&] {
    // Waits at most 3000 * 10 ms = 30 s and then cancels in any case, so a program that never
    // starts cannot block the test for good.
    for (int i = 0; i < 3000 && !std::filesystem::exists(ready); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    src.Cancel();
  });
  auto r = m.FrameGrids("/in.mp4", dir.Join("g"), 4, 5, 2, src.context());
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
  EXPECT_EQ(r.error().message(), "抽帧失败 /in.mp4（ffmpeg 输出附后）: context canceled\n");
  EXPECT_TRUE(IsEmptyDir(tmp.path()));
}

}  // namespace
}  // namespace tavik::media
