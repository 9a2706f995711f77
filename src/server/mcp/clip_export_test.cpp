// Clip export: the range check and naming rule as tables, real cuts by
// ffmpeg checked with ffprobe, and the panel's download over loopback HTTP.
#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <stop_token>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "platform/http/client.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/http/url.h"
#include "platform/json/parse.h"
#include "server/mcp/clip_export.h"
#include "server/search_test_support.h"
#include "server/server.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/process_state.h"
#include "tests/support/programs.h"

namespace tavik::server {
namespace {

using testing::Must;
using testing::SearchFolder;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(ClampClipRangeTest, ChecksInOrderAndClampsToAKnownDuration) {
  struct Case {
    double start, end, duration;
    std::string error;  // empty: succeeds with `want`
    ClipRange want;
  };
  const double nan = std::nan("");
  for (const Case& c : {
           Case{0, 0.05, 0, "片段区间过短（0.05s），至少 0.1 秒", {}},
           Case{0, 0.1, 0, "", {0, 0.1}},
           Case{0.2, 0.3, 0, "", {0.2, 0.3}},
           Case{0, 600, 0, "", {0, 600}},
           Case{0, 601, 0, "片段时长 601s 超出上限（600 秒），请拆分导出", {}},
           Case{0, 600.4, 0, "片段时长 600s 超出上限（600 秒），请拆分导出", {}},
           Case{25, 40, 30, "", {25, 30}},
           Case{0, 700, 650, "片段时长 650s 超出上限（600 秒），请拆分导出", {}},
           Case{30, 40, 30, "片段起点 30.00s 超出视频时长 30.00s", {}},
           Case{29.95, 40, 30, "片段区间过短（0.05s），至少 0.1 秒", {}},
           Case{-1, 5, 30, "片段起点不能为负", {}},
           Case{-1, -2, 30, "片段起点不能为负", {}},
           Case{5, 5, 30, "片段终点（5.00s）必须大于起点（5.00s）", {}},
           Case{40, 35, 30, "片段终点（35.00s）必须大于起点（40.00s）", {}},
           Case{40, 45, -1, "", {40, 45}},
           Case{nan, 5, 30, "片段终点（5.00s）必须大于起点（NaNs）", {}},
       }) {
    SCOPED_TRACE(Sprintf("%v %v %v", c.start, c.end, c.duration));
    Result<ClipRange> r = ClampClipRange(c.start, c.end, c.duration);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(ClipFileNameTest, StemOfTheBaseNameAndOneDecimal) {
  struct Case {
    std::string file;
    double start, end;
    std::string want;
  };
  for (const Case& c : {
           Case{"interview.mov", 12, 15.5, "interview_12.0-15.5s.mp4"},
           Case{"/videos/2024/interview.mov", 12, 15.5, "interview_12.0-15.5s.mp4"},
           Case{".hidden", 0, 1, "clip_0.0-1.0s.mp4"},
           Case{"/v/.hidden", 0, 1, "clip_0.0-1.0s.mp4"},
           Case{"a.b.mp4", 1.25, 2.75, "a.b_1.2-2.8s.mp4"},
           Case{"no_extension", 0, 0.1, "no_extension_0.0-0.1s.mp4"},
           Case{"采访 1.MP4", 59.99, 600, "采访 1_60.0-600.0s.mp4"},
           Case{"", 1, 2, "clip_1.0-2.0s.mp4"},
       }) {
    EXPECT_EQ(ClipFileName(c.file, c.start, c.end), c.want) << c.file;
  }
}

TEST(AttachmentDispositionTest, TokenQuotedOrEncodedSoNoLineBreakOrQuoteGoesRaw) {
  struct Case {
    std::string name, want;
  };
  for (const Case& c : {
           Case{"interview_1.0-2.0s.mp4", "attachment; filename=interview_1.0-2.0s.mp4"},
           Case{"my clip.mp4", "attachment; filename=\"my clip.mp4\""},
           Case{"say \"hi\"\\x.mp4", "attachment; filename=\"say \\\"hi\\\"\\\\x.mp4\""},
           Case{"视频.mp4", "attachment; filename*=utf-8''%E8%A7%86%E9%A2%91.mp4"},
           Case{"a\r\nSet-Cookie: x=1.mp4", "attachment; filename*=utf-8''a%0D%0ASet-Cookie%3A%20x%3D1.mp4"},
           Case{"tab\there.mp4", "attachment; filename*=utf-8''tab%09here.mp4"},
           Case{"引号\"'*%.mp4", "attachment; filename*=utf-8''%E5%BC%95%E5%8F%B7%22%27%2A%25.mp4"},
       }) {
    EXPECT_EQ(AttachmentDisposition(c.name), c.want) << c.name;
  }
}

TEST(LooksLikeMediaContainerTest, KnowsTheBoxTypesAtOffsetFour) {
  using namespace std::string_literals;
  for (const std::string box : {"ftyp", "moov", "mdat", "free", "skip", "wide", "pnot"}) {
    EXPECT_TRUE(LooksLikeMediaContainer("\0\0\0\x20"s + box + "isom")) << box;
  }
  EXPECT_FALSE(LooksLikeMediaContainer("hello world, not a video"));
  EXPECT_FALSE(LooksLikeMediaContainer("\0\0\0\x20" "fty"s));
  EXPECT_FALSE(LooksLikeMediaContainer("\0\0\0\x20" "FTYPisom"s));
}

// The tool's answer, decoded, or its error text.
struct ClipAnswer {
  bool ok = false;
  std::string text;
  DownloadClipOut out;
};

ClipAnswer DownloadClip(Server& s, json::Object args) {
  json::Object params{{"name", "download_clip"}, {"arguments", std::move(args)}};
  auto reply = s.MCPServer().Call(Context(), "tools/call", json::Value(std::move(params)), "");
  ClipAnswer a;
  if (!reply) {
    ADD_FAILURE() << reply.error().message;
    return a;
  }
  json::Value v = Must(json::Parse(*reply));
  a.text = *(*v.Find("content")->if_array())[0].Find("text")->if_string();
  const json::Value* err = v.Find("isError");
  a.ok = !(err && err->if_bool() && *err->if_bool());
  EXPECT_EQ(v.Find("content")->if_array()->size(), 1u);
  if (a.ok) Must(json::Decode(*v.Find("structuredContent"), a.out));
  return a;
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

int64_t SizeOf(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_size : -1;
}

// ffprobe's container duration, and whether the file has a sound stream.
struct Probed {
  double seconds = -1;
  bool audio = false;
  std::string format;
};

Probed Probe(const std::string& file) {
  Probed p;
  auto fmt = testsupport::FFprobe(file, "format=duration,format_name");
  if (!fmt) {
    ADD_FAILURE() << fmt.error().message();
    return p;
  }
  p.seconds = std::stod(fmt->at("duration"));
  p.format = fmt->at("format_name");
  auto audio = testsupport::FFprobe(file, "stream=codec_type", "a:0");
  p.audio = audio && audio->count("codec_type") && audio->at("codec_type") == "audio";
  return p;
}

// A folder whose catalogue holds a 30 s video with sound (id 1), the same
// file recorded with duration 0 (id 2), and a silent 3 s video (id 3).
class ClipExportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto v = testsupport::TestVideo({.seconds = 30, .width = 160, .height = 120, .fps = 10});
    ASSERT_TRUE(v) << v.error().message();
    video_ = *v;
    auto silent = testsupport::TestVideo({.seconds = 3, .width = 160, .height = 120, .fps = 10, .audio = false});
    ASSERT_TRUE(silent) << silent.error().message();
    silent_ = *silent;
  }

  void SetUp() override {
    srv_ = testing::SearchServer(config::Config{}, calls_, nullptr);
    Record(1, video_, "interview.mov", 30);
    Record(2, video_, "undated.mp4", 0);
    Record(3, silent_, "silent.mp4", 3);
  }
  void TearDown() override { srv_->Close(); }

  // Each video at a path of its own in the folder, a link to `file`.
  void Record(uint64_t n, const std::string& file, const std::string& name, double duration) {
    const std::string at = folder_.Path() + Sprintf("/%d.mp4", n);
    ASSERT_EQ(::symlink(file.c_str(), at.c_str()), 0);
    db::Video v = testing::VideoAt(testing::VideoID(n), at);
    v.Filename = name;
    v.Duration = duration;
    Must(folder_.Catalogue().UpsertVideo(v));
  }
  void Attach() {
    folder_.Done();
    ASSERT_FALSE(srv_->GetFolders().Attach(folder_.Path()).error);
  }
  json::Object Args(uint64_t n, double start, double end, std::string output = "") {
    json::Object a{{"folder", folder_.Path()}, {"video_id", testing::VideoID(n)}, {"start_sec", start}, {"end_sec", end}};
    if (!output.empty()) a.Set("output", output);
    return a;
  }

  static inline std::string video_;
  static inline std::string silent_;
  testing::EngineCalls calls_;
  SearchFolder folder_;
  std::unique_ptr<Server> srv_;
  testsupport::TempDir out_;
};

TEST_F(ClipExportTest, CutsTheClampedSpanIntoTheDefaultPlace) {
  Attach();
  ClipAnswer a = DownloadClip(*srv_, Args(1, 25, 40));
  ASSERT_TRUE(a.ok) << a.text;
  const std::string want = folder_.Path() + "/.tavik/clips/interview_25.0-30.0s.mp4";
  EXPECT_EQ(a.out.Path, want);
  EXPECT_EQ(a.out.Folder, folder_.Path());
  EXPECT_EQ(a.out.VideoID, testing::VideoID(1));
  EXPECT_EQ(a.out.Filename, "interview_25.0-30.0s.mp4");
  EXPECT_EQ(a.out.StartSec, 25);
  EXPECT_EQ(a.out.EndSec, 30);
  EXPECT_EQ(a.out.DurationSec, 5);
  EXPECT_EQ(a.out.SizeBytes, SizeOf(want));
  EXPECT_EQ(a.text, Sprintf("片段已保存: %s（25.0s–30.0s，共 5.0s，%.1f MB）", want, double(SizeOf(want)) / 1e6));
  Probed p = Probe(want);
  EXPECT_NEAR(p.seconds, 5, 0.3);
  EXPECT_TRUE(p.audio);
  EXPECT_THAT(p.format, HasSubstr("mp4"));
  // Only the clip is left in the directory.
  EXPECT_EQ(Entries(folder_.Path() + "/.tavik/clips"), std::vector<std::string>{"interview_25.0-30.0s.mp4"});

  // The same span again replaces the earlier clip.
  ClipAnswer again = DownloadClip(*srv_, Args(1, 25, 40));
  ASSERT_TRUE(again.ok) << again.text;
  EXPECT_EQ(again.out.Path, want);

  ClipAnswer late = DownloadClip(*srv_, Args(1, 30, 40));
  EXPECT_FALSE(late.ok);
  EXPECT_EQ(late.text, "片段起点 30.00s 超出视频时长 30.00s");
}

TEST_F(ClipExportTest, SilentVideosUnknownDurationsAndChosenTargets) {
  Attach();
  ClipAnswer silent = DownloadClip(*srv_, Args(3, 1, 2.5, out_.path()));
  ASSERT_TRUE(silent.ok) << silent.text;
  EXPECT_EQ(silent.out.Path, out_.Join("silent_1.0-2.5s.mp4"));
  Probed ps = Probe(silent.out.Path);
  EXPECT_NEAR(ps.seconds, 1.5, 0.3);
  EXPECT_FALSE(ps.audio);

  // A duration of 0 is no bound: the span is cut as asked.
  ClipAnswer undated = DownloadClip(*srv_, Args(2, 10, 12, out_.Join("new/dir/undated.mov")));
  ASSERT_TRUE(undated.ok) << undated.text;
  EXPECT_EQ(undated.out.Path, out_.Join("new/dir/undated.mov"));
  EXPECT_EQ(undated.out.Filename, "undated.mov");
  EXPECT_EQ(undated.out.EndSec, 12);
  EXPECT_NEAR(Probe(undated.out.Path).seconds, 2, 0.3);
  // Whatever the name says, the file is an MP4.
  EXPECT_EQ(Must(ReadFile(undated.out.Path)).substr(4, 8), "ftypisom");

  // A relative output is taken against the working directory.
  {
    testing::WorkingDir cwd(out_.path());
    ClipAnswer rel = DownloadClip(*srv_, Args(1, 0, 1, "  rel/clip.mp4 "));
    ASSERT_TRUE(rel.ok) << rel.text;
    EXPECT_EQ(rel.out.Path, out_.Join("rel/clip.mp4"));
    EXPECT_GT(SizeOf(out_.Join("rel/clip.mp4")), 0);
  }

  EXPECT_EQ(DownloadClip(*srv_, Args(1, 0, 0.05)).text, "片段区间过短（0.05s），至少 0.1 秒");
  EXPECT_EQ(DownloadClip(*srv_, Args(2, 0, 601)).text, "片段时长 601s 超出上限（600 秒），请拆分导出");
  EXPECT_THAT(DownloadClip(*srv_, Args(9, 0, 1)).text, StartsWith("目录 " + folder_.Path() + " 的索引中没有"));
}

// The tool may be open to any MCP client, so it never replaces what is not
// already a clip, and it never leaves a half-written file.
TEST_F(ClipExportTest, RefusesToReplaceOtherDataAndLeavesNothingHalfWritten) {
  Record(4, out_.Join("missing.mp4"), "missing.mp4", 30);
  Attach();
  Must(WriteFile(out_.Join("notes.txt"), "my notes"));
  Must(MakeDirs(out_.Join("taken/interview_0.0-1.0s.mp4")));
  Must(WriteFile(out_.Join("elsewhere.mp4"), std::string("\0\0\0\x20" "ftypisom-old-clip", 21)));
  ASSERT_EQ(::symlink(out_.Join("elsewhere.mp4").c_str(), out_.Join("link.mp4").c_str()), 0);
  ASSERT_EQ(::symlink(out_.Join("notes.txt").c_str(), out_.Join("notes-link.mp4").c_str()), 0);
  Must(WriteFile(out_.Join("empty.mp4"), ""));

  for (const std::string& refused : {out_.Join("notes.txt"), out_.Join("notes-link.mp4")}) {
    ClipAnswer a = DownloadClip(*srv_, Args(1, 0, 1, refused));
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, "输出位置已存在且不是视频文件，拒绝覆盖: " + refused);
  }
  EXPECT_EQ(Must(ReadFile(out_.Join("notes.txt"))), "my notes");
  ClipAnswer dir = DownloadClip(*srv_, Args(1, 0, 1, out_.Join("taken")));
  EXPECT_EQ(dir.text, "输出位置已存在且不是视频文件，拒绝覆盖: " + out_.Join("taken/interview_0.0-1.0s.mp4"));

  ClipAnswer empty = DownloadClip(*srv_, Args(1, 0, 1, out_.Join("empty.mp4")));
  ASSERT_TRUE(empty.ok) << empty.text;
  EXPECT_GT(SizeOf(out_.Join("empty.mp4")), 0);
  // A link at the target is replaced, not followed.
  ClipAnswer link = DownloadClip(*srv_, Args(1, 0, 1, out_.Join("link.mp4")));
  ASSERT_TRUE(link.ok) << link.text;
  struct stat st {};
  ASSERT_EQ(::lstat(out_.Join("link.mp4").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(Must(ReadFile(out_.Join("elsewhere.mp4"))).substr(8), "isom-old-clip");

  // ffmpeg failing on a vanished video: the error, and no file left behind.
  const auto before = Entries(out_.path());
  ClipAnswer failed = DownloadClip(*srv_, Args(4, 0, 1, out_.Join("never.mp4")));
  EXPECT_FALSE(failed.ok);
  EXPECT_THAT(failed.text, StartsWith("剪辑片段失败 " + folder_.Path() + "/4.mp4@0.00s+1.00s"));
  EXPECT_EQ(Entries(out_.path()), before);
}

// No path to a video of the library is a clip target: not the source itself
// (by its path, a link or a hard link to it), not another catalogued video
// of this or any registered folder. An earlier clip is still replaced.
TEST_F(ClipExportTest, NeverWritesOverTheSourceOrAnyCataloguedVideo) {
  const std::string copy = folder_.Path() + "/6.mp4";
  Must(WriteFile(copy, Must(ReadFile(video_))));
  db::Video v6 = testing::VideoAt(testing::VideoID(6), copy);
  v6.Duration = 30;
  Must(folder_.Catalogue().UpsertVideo(v6));
  SearchFolder other;
  const std::string theirs = other.Path() + "/7.mp4";
  Must(WriteFile(theirs, Must(ReadFile(silent_))));
  db::Video v7 = testing::VideoAt(testing::VideoID(7), theirs);
  Must(other.Catalogue().UpsertVideo(v7));
  other.Done();
  Attach();
  ASSERT_FALSE(srv_->GetFolders().Attach(other.Path()).error);
  ASSERT_EQ(::link(copy.c_str(), out_.Join("hard.mp4").c_str()), 0);
  ASSERT_EQ(::symlink(copy.c_str(), out_.Join("soft.mp4").c_str()), 0);

  struct Case {
    uint64_t video;
    std::string output;
  };
  const std::vector<Case> refused = {
      {6, copy},                          // the source by its own path
      {6, out_.Join("hard.mp4")},         // the same inode by another name
      {6, out_.Join("soft.mp4")},         // through a link
      {6, folder_.Path() + "/./6.mp4"},   // spelled differently
      {1, folder_.Path() + "/3.mp4"},     // another video of the folder
      {1, theirs},                        // a video of another registered folder
  };
  for (const Case& c : refused) {
    ClipAnswer a = DownloadClip(*srv_, Args(c.video, 0, 1, c.output));
    EXPECT_FALSE(a.ok) << c.output;
    EXPECT_EQ(a.text, "输出位置是已索引的视频文件，拒绝覆盖: " + Must(path::Abs(c.output))) << c.output;
  }
  EXPECT_EQ(SizeOf(copy), SizeOf(video_));
  EXPECT_EQ(SizeOf(theirs), SizeOf(silent_));
  EXPECT_NEAR(Probe(copy).seconds, 30, 0.5);
  EXPECT_NEAR(Probe(folder_.Path() + "/3.mp4").seconds, 3, 0.5);
  struct stat st {};
  ASSERT_EQ(::lstat(out_.Join("soft.mp4").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  // An earlier clip of the same span is no library video: replaced.
  const std::string earlier = out_.Join("clip.mp4");
  for (int i = 0; i < 2; ++i) {
    ClipAnswer a = DownloadClip(*srv_, Args(6, 0, 1, earlier));
    ASSERT_TRUE(a.ok) << a.text;
  }
  EXPECT_NEAR(Probe(earlier).seconds, 1, 0.3);
}

// A catalogued video is its file, however a path reaches it: the file a
// catalogued link points to, and a video of the folder seen through a bind
// mount of it, are refused like the catalogued paths themselves.
TEST_F(ClipExportTest, RefusesACataloguedVideoReachedByAPathNoCatalogueHolds) {
  Must(MakeDirs(out_.Join("real")));
  const std::string behind_link = out_.Join("real/8.mp4");
  Must(WriteFile(behind_link, Must(ReadFile(silent_))));
  ASSERT_EQ(::symlink(behind_link.c_str(), (folder_.Path() + "/8.mp4").c_str()), 0);
  Must(folder_.Catalogue().UpsertVideo(testing::VideoAt(testing::VideoID(8), folder_.Path() + "/8.mp4")));
  const std::string in_folder = folder_.Path() + "/9.mp4";
  Must(WriteFile(in_folder, Must(ReadFile(silent_))));
  Must(folder_.Catalogue().UpsertVideo(testing::VideoAt(testing::VideoID(9), in_folder)));
  Attach();

  std::vector<std::string> refused = {behind_link};
  const std::string mnt = out_.Join("mnt");
  Must(MakeDirs(mnt));
  struct Unmount {
    std::string at;
    bool mounted = false;
    ~Unmount() {
      if (mounted) ::umount2(at.c_str(), MNT_DETACH);
    }
  } unmount{mnt};
  std::string no_mount;
  if (::mount(folder_.Path().c_str(), mnt.c_str(), nullptr, MS_BIND, nullptr) == 0) {
    unmount.mounted = true;
    refused.push_back(mnt + "/9.mp4");
  } else {
    no_mount = std::strerror(errno);
  }
  for (const std::string& output : refused) {
    ClipAnswer a = DownloadClip(*srv_, Args(1, 0, 1, output));
    EXPECT_FALSE(a.ok) << output;
    EXPECT_EQ(a.text, "输出位置是已索引的视频文件，拒绝覆盖: " + output);
    EXPECT_EQ(SizeOf(output), SizeOf(silent_)) << output;
  }
  EXPECT_NEAR(Probe(behind_link).seconds, 3, 0.5);
  EXPECT_NEAR(Probe(in_folder).seconds, 3, 0.5);
  if (!no_mount.empty()) GTEST_SKIP() << "bind mount not permitted here (" << no_mount << "): only the link was tried";
}

// The names of clip temporaries (".clip-*.part") left in `dirs`.
std::vector<std::string> Parts(const std::vector<std::string>& dirs) {
  std::vector<std::string> left;
  for (const std::string& dir : dirs) {
    for (const std::string& n : Entries(dir)) {
      if (n.starts_with(".clip-") && n.ends_with(".part")) left.push_back(path::Join(dir, n));
    }
  }
  return left;
}

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Waits until `file` exists, at most 30 s or until asked to stop.
bool AwaitFile(const std::string& file, std::stop_token stop) {
  for (int i = 0; i < 3000 && !stop.stop_requested(); ++i) {
    if (::access(file.c_str(), F_OK) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The ffmpeg on PATH while it lives: a stand-in that writes `ready`, waits
// (at most 30 s) until `go` exists and then runs the real ffmpeg with its
// arguments, so that a test can act while a cut is under way.
class SlowFFmpeg {
 public:
  SlowFFmpeg()
      : real_(Must(testsupport::RequireProgram("ffmpeg"))),
        fake_(bin_, "ffmpeg",
              {.script = Sprintf("touch %s\n"
                                 "i=0; while [ ! -e %s ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done\n"
                                 "exec %s \"$@\"",
                                 ShellQuote(ready()), ShellQuote(go()), ShellQuote(real_))}),
        path_("PATH", bin_.path() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "")) {}

  std::string ready() const { return bin_.Join("ready"); }
  std::string go() const { return bin_.Join("go"); }
  // Back to "not yet started"; with `hold`, the next cut waits for Go.
  void Reset(bool hold) {
    ::unlink(ready().c_str());
    ::unlink(go().c_str());
    if (!hold) Go();
  }
  void Go() { Must(WriteFile(go(), "")); }

 private:
  testsupport::TempDir bin_;
  std::string real_;
  testsupport::FakeProgram fake_;
  testsupport::ScopedEnv path_;
};

// The output's directory is looked up once: a link on the way swapped while
// the cut runs moves neither the write nor the rename, so the clip lands
// where the link led at the call and the file it leads to afterwards (a
// catalogued video, somebody's notes) stays as it was. What is refused at
// the call is still refused, a fresh path is still written, and no clip
// temporary is left behind either way.
TEST_F(ClipExportTest, ALinkSwappedDuringTheCutMovesNoWrite) {
  const std::string victim = folder_.Path() + "/victim.mp4";
  Must(WriteFile(victim, Must(ReadFile(silent_))));
  Must(folder_.Catalogue().UpsertVideo(testing::VideoAt(testing::VideoID(10), victim)));
  Record(11, out_.Join("missing.mp4"), "missing.mp4", 30);
  Attach();
  const std::string empty = out_.Join("empty"), notes = out_.Join("notes"), via = out_.Join("dir");
  Must(MakeDirs(empty));
  Must(MakeDirs(notes));
  Must(WriteFile(notes + "/victim.mp4", "my notes"));
  const std::string victim_bytes = Must(ReadFile(victim));
  SlowFFmpeg ffmpeg;

  struct Case {
    std::string name;
    uint64_t video;
    std::string link_to;  // where <out>/dir leads at the call ("": nowhere)
    std::string swap_to;  // where it leads once the cut has begun ("": left alone)
    std::string output;
    std::string error;    // "": written at `written`; else the answer starts so
    std::string written;
  };
  const std::vector<Case> cases = {
      {"a fresh path", 1, "", "", out_.Join("fresh/new.mp4"), "", out_.Join("fresh/new.mp4")},
      {"through a link left alone", 1, empty, "", via + "/victim.mp4", "", empty + "/victim.mp4"},
      {"link swapped into the library during the cut", 1, empty, folder_.Path(), via + "/victim.mp4", "",
       empty + "/victim.mp4"},
      {"link swapped to somebody's notes during the cut", 1, empty, notes, via + "/victim.mp4", "",
       empty + "/victim.mp4"},
      {"link into the library at the call", 1, folder_.Path(), "", via + "/victim.mp4",
       "输出位置是已索引的视频文件，拒绝覆盖: " + via + "/victim.mp4", ""},
      {"link to somebody's notes at the call", 1, notes, "", via + "/victim.mp4",
       "输出位置已存在且不是视频文件，拒绝覆盖: " + via + "/victim.mp4", ""},
      {"the catalogued video by its own path", 1, "", "", victim, "输出位置是已索引的视频文件，拒绝覆盖: " + victim, ""},
      {"a cut that fails", 11, empty, "", via + "/never.mp4",
       "剪辑片段失败 " + folder_.Path() + "/11.mp4@0.00s+1.00s", ""},
      {"a cut that fails after the link was swapped", 11, empty, folder_.Path(), via + "/never.mp4",
       "剪辑片段失败 " + folder_.Path() + "/11.mp4@0.00s+1.00s", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(via.c_str());
    if (!c.link_to.empty()) {
      ASSERT_EQ(::symlink(c.link_to.c_str(), via.c_str()), 0);
    }
    ffmpeg.Reset(/*hold=*/!c.swap_to.empty());
    bool swapped = false;
    std::jthread swapper;
    if (!c.swap_to.empty()) {
      swapper = std::jthread([&](std::stop_token stop) {
        if (AwaitFile(ffmpeg.ready(), stop)) {
          const std::string next = via + ".next";
          swapped = ::symlink(c.swap_to.c_str(), next.c_str()) == 0 && ::rename(next.c_str(), via.c_str()) == 0;
        }
        ffmpeg.Go();
      });
    }
    ClipAnswer a = DownloadClip(*srv_, Args(c.video, 0, 1, c.output));
    swapper.request_stop();
    if (swapper.joinable()) swapper.join();
    if (!c.swap_to.empty()) {
      EXPECT_TRUE(swapped) << "the link was not swapped while the cut ran";
    }

    if (c.error.empty()) {
      ASSERT_TRUE(a.ok) << a.text;
      EXPECT_EQ(a.out.Path, c.output);
      EXPECT_EQ(a.out.SizeBytes, SizeOf(c.written));
      EXPECT_NEAR(Probe(c.written).seconds, 1, 0.3);
    } else {
      EXPECT_FALSE(a.ok);
      EXPECT_THAT(a.text, StartsWith(c.error));
      if (c.error.starts_with("输出位置")) {
        EXPECT_EQ(a.text, c.error);
      }
    }
    EXPECT_TRUE(Must(ReadFile(victim)) == victim_bytes) << "the catalogued video was changed";
    EXPECT_TRUE(Must(ReadFile(notes + "/victim.mp4")) == "my notes") << "somebody's notes were changed";
    EXPECT_EQ(Parts({empty, notes, folder_.Path(), out_.path(), out_.Join("fresh")}), std::vector<std::string>{});
    if (!c.written.empty()) ::unlink(c.written.c_str());
  }
}

// A catalogue whose paths cannot be read (closed, as a detach closes it)
// cannot tell what its folder holds: nothing there is replaced, however the
// path reaches it, while a fresh name there and a file elsewhere are still
// written, and a readable catalogue still speaks for its own videos.
TEST_F(ClipExportTest, ReplacesNothingInAFolderWhoseCatalogueCannotBeRead) {
  SearchFolder other;
  const std::string theirs = other.Path() + "/7.mp4";
  Must(WriteFile(theirs, Must(ReadFile(silent_))));
  Must(other.Catalogue().UpsertVideo(testing::VideoAt(testing::VideoID(7), theirs)));
  Must(MakeDirs(other.Path() + "/sub"));
  Must(WriteFile(other.Path() + "/sub/old.mp4", ""));  // replaceable anywhere else
  other.Done();
  Attach();
  ASSERT_FALSE(srv_->GetFolders().Attach(other.Path()).error);
  ASSERT_EQ(::symlink(theirs.c_str(), out_.Join("to-theirs.mp4").c_str()), 0);
  ASSERT_EQ(::symlink(other.Path().c_str(), out_.Join("via").c_str()), 0);
  Must(WriteFile(out_.Join("old.mp4"), ""));
  std::shared_ptr<db::DB> held = srv_->GetFolders().Registry().Held(other.Path());
  ASSERT_TRUE(held);
  ASSERT_TRUE(held->Close());
  ASSERT_FALSE(held->PathStates());
  const std::string theirs_bytes = Must(ReadFile(theirs));

  auto unreadable = [&](const std::string& output) {
    return Sprintf("输出位置在已注册目录 %s 内且其索引无法读取，拒绝覆盖: %s", other.Path(), output);
  };
  struct Case {
    std::string output;
    std::string error;  // "": written
  };
  for (const Case& c : std::vector<Case>{
           {theirs, unreadable(theirs)},
           {other.Path() + "/sub/old.mp4", unreadable(other.Path() + "/sub/old.mp4")},
           {out_.Join("via/7.mp4"), unreadable(out_.Join("via/7.mp4"))},
           {out_.Join("to-theirs.mp4"), unreadable(out_.Join("to-theirs.mp4"))},
           {folder_.Path() + "/3.mp4", "输出位置是已索引的视频文件，拒绝覆盖: " + folder_.Path() + "/3.mp4"},
           {other.Path() + "/new.mp4", unreadable(other.Path() + "/new.mp4")},
           {out_.Join("via/new.mp4"), unreadable(out_.Join("via/new.mp4"))},
           {out_.Join("old.mp4"), ""},
       }) {
    SCOPED_TRACE(c.output);
    ClipAnswer a = DownloadClip(*srv_, Args(1, 0, 1, c.output));
    if (c.error.empty()) {
      ASSERT_TRUE(a.ok) << a.text;
      EXPECT_GT(SizeOf(c.output), 0);
    } else {
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.text, c.error);
    }
  }
  EXPECT_TRUE(Must(ReadFile(theirs)) == theirs_bytes) << "the catalogued video was changed";
  EXPECT_EQ(SizeOf(other.Path() + "/sub/old.mp4"), 0);
  struct stat st {};
  EXPECT_NE(::lstat((other.Path() + "/new.mp4").c_str(), &st), 0) << "written in the folder";
  ASSERT_EQ(::lstat(out_.Join("to-theirs.mp4").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(Parts({other.Path(), other.Path() + "/sub", out_.path()}), std::vector<std::string>{});
}

TEST_F(ClipExportTest, TwoExportsOfOneSpanAtOnceBothLeaveAValidClip) {
  Attach();
  ClipAnswer answers[2];
  {
    std::jthread a([&] { answers[0] = DownloadClip(*srv_, Args(1, 3, 6)); });
    std::jthread b([&] { answers[1] = DownloadClip(*srv_, Args(1, 3, 6)); });
  }
  for (const ClipAnswer& a : answers) {
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.out.Path, folder_.Path() + "/.tavik/clips/interview_3.0-6.0s.mp4");
  }
  EXPECT_NEAR(Probe(answers[0].out.Path).seconds, 3, 0.3);
  EXPECT_EQ(Entries(folder_.Path() + "/.tavik/clips"), std::vector<std::string>{"interview_3.0-6.0s.mp4"});
}

// The panel's route, as the admin route table mounts it.
class ClipHTTPTest : public ClipExportTest {
 protected:
  void SetUp() override {
    ClipExportTest::SetUp();
    Record(5, video_, "采访 \"A\"\r\nX-Evil: 1.mov", 30);
    Attach();
    router_.Handle("/api/videos/{id}/clip", [this](http::ResponseWriter& w, http::Request& r) {
      srv_->ServeVideoClipForTesting(w, r);
    });
    http_ = Must(http::Server::Start({}, router_.AsHandler()));
  }
  void TearDown() override {
    http_->Shutdown(std::chrono::seconds(5));
    ClipExportTest::TearDown();
  }

  http::ClientResponse Get(uint64_t n, std::string_view query, std::string method = "GET", http::Headers h = {}) {
    const std::string url = "http://" + http_->addr() + "/api/videos/" + testing::VideoID(n) +
                            "/clip?path=" + http::QueryEscape(folder_.Path()) + std::string(query);
    return Must(client_.Do({.method = std::move(method), .url = url, .headers = std::move(h)}));
  }

  http::Router router_;
  std::unique_ptr<http::Server> http_;
  http::Client client_;
};

TEST_F(ClipHTTPTest, ServesTheClipAsADownloadWithRangesAndRemovesIt) {
  http::ClientResponse r = Get(1, "&start=25&end=40");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.Get("Content-Type"), "video/mp4");
  EXPECT_EQ(r.headers.Get("Content-Disposition"), "attachment; filename=interview_25.0-30.0s.mp4");
  EXPECT_EQ(r.headers.Get("Accept-Ranges"), "bytes");
  EXPECT_EQ(r.body.substr(4, 4), "ftyp");
  const std::string saved = out_.Join("got.mp4");
  Must(WriteFile(saved, r.body));
  EXPECT_NEAR(Probe(saved).seconds, 5, 0.3);

  http::Headers range;
  range.Set("Range", "bytes=0-99");
  http::ClientResponse part = Get(1, "&start=0&end=1", "GET", range);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body.size(), 100u);
  EXPECT_THAT(std::string(part.headers.Get("Content-Range")), StartsWith("bytes 0-99/"));

  http::ClientResponse odd = Get(5, "&start=0&end=1");
  ASSERT_EQ(odd.status, 200) << odd.body;
  EXPECT_EQ(odd.headers.Get("Content-Disposition"),
            "attachment; filename*=utf-8''%E9%87%87%E8%AE%BF%20%22A%22%0D%0AX-Evil%3A%201_0.0-1.0s.mp4");
  EXPECT_FALSE(odd.headers.Has("X-Evil"));

  struct Refusal {
    uint64_t video;
    std::string query, method;
    int status;
    std::string body;
  };
  for (const Refusal& c : {
           Refusal{1, "&start=1", "GET", 400, "start/end 须为数字（秒）\n"},
           Refusal{1, "&start=1&end=x", "GET", 400, "start/end 须为数字（秒）\n"},
           Refusal{1, "&start=NaN&end=2", "GET", 400, "start/end 须为数字（秒）\n"},
           Refusal{1, "&start=3&end=1", "GET", 400, "片段终点（1.00s）必须大于起点（3.00s）\n"},
           Refusal{1, "&start=0&end=1", "POST", 405, "不支持的请求方式\n"},
           Refusal{9, "&start=0&end=1", "GET", 400, ""},
       }) {
    SCOPED_TRACE(c.query);
    http::ClientResponse bad = Get(c.video, c.query, c.method);
    EXPECT_EQ(bad.status, c.status) << bad.body;
    if (!c.body.empty()) {
      EXPECT_EQ(bad.body, c.body);
    }
  }
  EXPECT_THAT(Get(9, "&start=0&end=1").body, StartsWith("目录 " + folder_.Path() + " 的索引中没有"));
  // The folder is resolved as given: a path that is not the registered one fails.
  const std::string url = "http://" + http_->addr() + "/api/videos/" + testing::VideoID(1) +
                          "/clip?start=0&end=1&path=" + http::QueryEscape(" " + folder_.Path());
  EXPECT_EQ(Must(client_.Do({.url = url})).status, 400);

  std::vector<std::string> left;
  for (const std::string& n : Entries(folder_.Path() + "/.tavik/tmp")) {
    if (n.starts_with("clip-")) left.push_back(n);
  }
  EXPECT_TRUE(left.empty()) << strings::Join(left, ", ");
}

}  // namespace
}  // namespace tavik::server
