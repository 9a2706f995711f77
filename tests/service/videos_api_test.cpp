// The per-video endpoints over a catalogue made by hand: source files,
// poster, grid and anchor images, the video file, and the source-generation,
// re-index and re-analysis requests.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/strings.h"
#include "config/paths.h"
#include "platform/json/parse.h"
#include "server/tasks/task.h"
#include "tests/service/video_test_support.h"

namespace tavik::testservice::videos {
namespace {

namespace fs = std::filesystem;

// Both texts are compared exactly. Plain-text replies end with a newline, which the tests append;
// the error stored with a video has none.
constexpr std::string_view kSubmitRefused = "任务提交失败（队列已满或服务正在关闭），请稍后重试";
constexpr std::string_view kNoVision = "未配置画面理解服务（TAVIK_VLM_BASE_URL / TAVIK_VLM_MODEL），无法生成源文件";

// Numbers of the hand-made videos of the main folder.
enum : uint64_t {
  kClip = 1,        // "clip.final 1.mp4": real file, source, anchors, a grid
  kNoExt = 2,       // "noext": real file without extension, a grid, no anchors
  kNoShots = 3,     // no shots, no anchors
  kTranscribed = 4, // file exists
  kPending = 5,
  kAnalyzing = 6,
  kFailedGone = 7,  // its file is gone
  kWeird = 8,       // a status outside the five
  kEscape = 9,      // source path "../index.db"
  kFifoSource = 10, // source path names a named pipe
  kChinese = 11,    // "中文 片段.mp4" with a source
  kFifoVideo = 12,  // the video file is a named pipe
  kPipePoster = 13, // first anchor in name order is a named pipe
  kOutside = 14,    // the video file lies outside the folder
};
// It has a folder of its own so that the folder-wide run over the main folder does not cover it.
// Otherwise its request would be answered as already queued and never meet the full queue.
constexpr uint64_t kQueueFull = 21;  // the second folder's one video
// Kept apart too, because its test parks a task for a whole folder, which would mark the videos of
// the main folder.
constexpr uint64_t kParked = 31;     // the third folder's one video

// One service and one set of folders serve all tests of the suite. What a test changes stays for
// the next one, so a new test must not alter rows that others expect, and the test that changes
// settings and fills the queue has to stay last.
class VideoEndpointsTest : public ::testing::Test {
 protected:
  // The catalogues are filled and closed before the service starts; only then are the folders
  // attached. Each entry below pairs a catalogue row with what is, or deliberately is not, on
  // disk.
  static void SetUpTestSuite() {
    scratch_ = new testsupport::TempDir();
    // Folder paths are resolved first, since the tests compare them as strings with the paths the
    // service reports.
    main_ = new std::string(config::ResolvePath(scratch_->Join("lib")));
    second_ = new std::string(config::ResolvePath(scratch_->Join("second")));
    third_ = new std::string(config::ResolvePath(scratch_->Join("third")));
    const std::string& f = *main_;
    const std::string data = f + "/.tavik";
    // One short clip is made once and copied wherever a real video file is needed, so those copies
    // have identical bytes.
    const Result<std::string> video = testsupport::TestVideo({.seconds = 2, .audio = false});
    {
      auto c = OpenCatalogue(f);
      // A name that starts with a slash is kept as an absolute path; any other is placed below the
      // main folder.
      const auto row = [&](uint64_t n, const std::string& name, std::string_view status) {
        return AddVideoRow(*c, n, name.starts_with("/") ? name : f + "/" + name, status);
      };
      // The path is stored as given, without a check; the service reads it relative to the data
      // directory.
      const auto source = [&](uint64_t n, const std::string& path, std::string_view status) {
        Must(c->UpsertSource(db::Source{.VideoID = VideoID(n),
                                        .Status = std::string(status),
                                        .Engine = "vision+text",
                                        .Err = "",
                                        .Path = path,
                                        .Title = "标题",
                                        .UpdatedAt = ""}));
      };
      // One shot is enough to give a video a grid image, and its path is relative to the data
      // directory as well.
      const auto grid = [&](uint64_t n, const std::string& image) {
        std::vector<db::Shot> shots = {{.ID = 0, .VideoID = VideoID(n), .Start = 0, .End = 2, .GridImage = image,
                                        .Description = ""}};
        Must(c->ReplaceShots(VideoID(n), shots));
      };
      row(kClip, "clip.final 1.mp4", db::kVideoDone);
      CopyAt(video, f + "/clip.final 1.mp4");
      source(kClip, "sources/" + VideoID(kClip) + ".vsx", db::kSourceDone);
      WriteAt(data + "/sources/" + VideoID(kClip) + ".vsx", "<vsx>clip</vsx>\n");
      const std::string anchors = data + "/sources/" + VideoID(kClip) + "_anchors/";
      // Only the first anchor in name order uses still A; the other anchors and the grid use still
      // B. A poster taken from the wrong image therefore shows up in the body.
      CopyAt(StillA(), anchors + "s1_first.jpg");
      CopyAt(StillB(), anchors + "s1_last.jpg");
      CopyAt(StillB(), anchors + "s2_first.jpg");
      grid(kClip, "frames/" + VideoID(kClip) + "/grid_0.jpg");
      CopyAt(StillB(), data + "/frames/" + VideoID(kClip) + "/grid_0.jpg");

      row(kNoExt, "noext", db::kVideoDone);
      // The same bytes under a name without an extension. With no anchors, the grid below is the
      // only picture this video has.
      CopyAt(video, f + "/noext");
      grid(kNoExt, "frames/" + VideoID(kNoExt) + "/g.jpg");
      CopyAt(StillA(), data + "/frames/" + VideoID(kNoExt) + "/g.jpg");

      // Neither a shot nor a file on disk: this row serves both the missing poster and the missing
      // video file.
      row(kNoShots, "no shots.mp4", db::kVideoDone);
      row(kTranscribed, "t.mp4", db::kVideoTranscribed);
      // The file must exist, because re-indexing is refused for a video whose file is gone.
      CopyAt(video, f + "/t.mp4");
      row(kPending, "p.mp4", db::kVideoPending);
      row(kAnalyzing, "a.mp4", db::kVideoAnalyzing);
      row(kFailedGone, "gone.mp4", db::kVideoFailed);
      row(kWeird, "w.mp4", "weird");
      row(kEscape, "escape.mp4", db::kVideoDone);
      // Seen from the data directory this path climbs out of it, so the service must not read it
      // although the record says done.
      source(kEscape, "../index.db", db::kSourceDone);
      row(kFifoSource, "fifo source.mp4", db::kVideoDone);
      source(kFifoSource, "sources/pipe.vsx", db::kSourceDone);
      MakeFifo(data + "/sources/pipe.vsx");
      row(kChinese, "中文 片段.mp4", db::kVideoDone);
      source(kChinese, "sources/" + VideoID(kChinese) + ".vsx", db::kSourceDone);
      WriteAt(data + "/sources/" + VideoID(kChinese) + ".vsx", "<vsx>中文</vsx>\n");
      row(kFifoVideo, "pipe video.mp4", db::kVideoDone);
      MakeFifo(f + "/pipe video.mp4");
      row(kPipePoster, "pipe poster.mp4", db::kVideoDone);
      // "a_first.jpg" sorts before "b_first.jpg", so the service meets the pipe first and has to
      // pass over it to the real image.
      MakeFifo(data + "/sources/" + VideoID(kPipePoster) + "_anchors/a_first.jpg");
      CopyAt(StillA(), data + "/sources/" + VideoID(kPipePoster) + "_anchors/b_first.jpg");
      row(kOutside, scratch_->Join("elsewhere/outside.mp4"), db::kVideoDone);
      CopyAt(video, scratch_->Join("elsewhere/outside.mp4"));
      // All rows are in place and the catalogue is closed before the service opens it.
      Must(c->Close());
    }
    // Files of the data directory that are not images, and traps.
    WriteAt(data + "/vectors.db", "vectors");
    WriteAt(data + "/clips/c.mp4", "clip");
    // Found only if "sources/" were put in front of a name that already starts with it; the grid
    // test asks for "sources/missing.jpg" and expects no such second attempt.
    WriteAt(data + "/sources/sources/missing.jpg", "second try");
    WriteAt(scratch_->Join("secret.jpg"), "secret");
    // The link's own path lies within "frames", but its target is outside the data directory, so
    // checking the text of the path is not enough to refuse it.
    fs::create_symlink(scratch_->Join("secret.jpg"), data + "/frames/out.jpg");
    {
      auto c = OpenCatalogue(*second_);
      AddVideoRow(*c, kQueueFull, *second_ + "/q.mp4", db::kVideoDone);
      Must(c->Close());
      auto t = OpenCatalogue(*third_);
      AddVideoRow(*t, kParked, *third_ + "/parked.mp4", db::kVideoDone);
      Must(t->Close());
    }
    // The suite owns the service through a raw static pointer from here on, and TearDownTestSuite
    // deletes it.
    svc_ = MustStart().release();
    ASSERT_NE(svc_, nullptr);
    // The order of attachment matters: the folder list keeps it, and the re-analysis test compares
    // against that list.
    for (const std::string* folder : {main_, second_, third_}) {
      ASSERT_FALSE(svc_->server().GetFolders().Attach(*folder).error);
    }
  }
  // The service goes first, while the directories it works in still exist; the scratch directory
  // goes last.
  static void TearDownTestSuite() {
    delete svc_;
    delete main_;
    delete second_;
    delete third_;
    delete scratch_;
  }

  // The result always has a query already, so callers add further parameters with "&". Without a
  // folder the main one is used.
  static std::string Route(uint64_t n, std::string_view what, const std::string* folder = nullptr) {
    return Sprintf("/api/videos/%s/%s?path=%s", VideoID(n), what, Enc(folder ? *folder : *main_));
  }
  // Without a second argument the request has no body at all, which the re-analysis test treats as
  // a case apart from "{}".
  static WireReply Post(const std::string& target, std::optional<std::string> body = std::nullopt) {
    return Do(*svc_, {.method = "POST", .target = target, .body = std::move(body)});
  }
  // A task that is no longer listed gives "(gone)", so a wait for some state simply goes on
  // instead of reading an empty list.
  static std::string State(const std::string& id) {
    auto views = svc_->server().Tasks().Views(id);
    return views.empty() ? "(gone)" : views.front().state;
  }
  static std::string Data(std::string_view rel) { return *main_ + "/.tavik/" + std::string(rel); }

  static testsupport::TempDir* scratch_;
  static std::string* main_;
  static std::string* second_;
  static std::string* third_;
  static Service* svc_;
};

// They start as null, so the deletes in TearDownTestSuite do nothing for whatever a set-up that
// stopped early did not create.
testsupport::TempDir* VideoEndpointsTest::scratch_ = nullptr;
std::string* VideoEndpointsTest::main_ = nullptr;
std::string* VideoEndpointsTest::second_ = nullptr;
std::string* VideoEndpointsTest::third_ = nullptr;
Service* VideoEndpointsTest::svc_ = nullptr;

TEST_F(VideoEndpointsTest, LongListInSeveralChunks) {
  const std::string many = config::ResolvePath(scratch_->Join("many"));
  {
    auto c = OpenCatalogue(many);
    // Ids in one order, file names in the reverse one.
    for (uint64_t n = 1; n <= 400; ++n) AddVideoRow(*c, 1000 + n, Sprintf("%s/v%03d.mp4", many, 401 - n), "done");
    Must(c->Close());
  }
  // Attached while the service is running; the folder stays registered for the tests that follow.
  ASSERT_FALSE(svc_->server().GetFolders().Attach(many).error);
  WireReply r = Get(*svc_, "/api/videos?path=" + Enc(many));
  ASSERT_EQ(r.status, 200);
  // The reply has to exceed 128 KiB, or the list would be too short to exercise a body sent in
  // several pieces.
  ASSERT_GT(r.body.size(), size_t{128} << 10);
  auto body = json::Parse(r.body);
  ASSERT_TRUE(body) << r.body.substr(0, 200);
  const json::Array& rows = *body->Find("videos")->if_array();
  ASSERT_EQ(rows.size(), 400u);
  // The list must be ordered by file name: its first entry, "v001.mp4", belongs to number 1400,
  // the highest id of all.
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(Str(rows[i], "filename"), Sprintf("v%03d.mp4", i + 1));
  WireReply zipped = Get(*svc_, "/api/videos?path=" + Enc(many), {{"Accept-Encoding", "gzip"}});
  // Unpacked, the compressed reply must equal the plain one byte for byte, so the list may not
  // change between the two requests.
  EXPECT_EQ(Gunzip(zipped.body).value_or("<not gzip>"), r.body);
}

TEST_F(VideoEndpointsTest, SourceAsJSON) {
  WireReply r = Get(*svc_, Route(kClip, "source"));
  ASSERT_EQ(r.status, 200) << r.body;
  auto body = json::Parse(r.body);
  ASSERT_TRUE(body);
  EXPECT_EQ(Str(*body, "video_id"), VideoID(kClip));
  EXPECT_EQ(Str(*body, "filename"), "clip.final 1.mp4");
  EXPECT_EQ(Str(*body, "status"), "done");
  EXPECT_EQ(Str(*body, "engine"), "vision+text");
  EXPECT_EQ(Str(*body, "xml"), "<vsx>clip</vsx>\n");
  // The record was stored with an empty time, so a value here means one was filled in along the
  // way.
  EXPECT_FALSE(Str(*body, "updated_at").empty());

  struct Case {
    uint64_t video;
    int status;
    std::string body_prefix;
  };
  // Only the start of each text is compared, as the cause that follows may vary. A video without a
  // source, or with an unreadable one, gives 404; an id that is not in the catalogue gives 400.
  const std::vector<Case> cases = {
      {kNoExt, 404, "该视频尚未生成源文件（可在「视频」页生成）\n"},
      {kEscape, 404, "读取源文件失败（可重新生成）: "},
      {kFifoSource, 404, "读取源文件失败（可重新生成）: "},
      {999, 400, "目录 " + *main_ + " 的索引中没有 video_id=" + VideoID(999)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.video);
    WireReply got = Get(*svc_, Route(c.video, "source"));
    EXPECT_EQ(got.status, c.status);
    EXPECT_TRUE(got.body.starts_with(c.body_prefix)) << got.body;
  }
  // "ABC" is both too short and in upper case, so it is turned down for its form before any row is
  // looked up.
  WireReply bad = Get(*svc_, "/api/videos/ABC/source?path=" + Enc(*main_));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "video_id 必须为 64 位小写十六进制 SHA-256 字符串\n");
}

TEST_F(VideoEndpointsTest, SourceDownloadHeaders) {
  struct Case {
    uint64_t video;
    std::string disposition;
    std::string body;
  };
  // The header carries two names. The plain one is ASCII, made from the first 12 digits of the id;
  // the "filename*" one is the real name, percent-encoded as UTF-8. Only the last extension is
  // replaced: "clip.final 1.mp4" becomes "clip.final 1.vsx".
  const std::vector<Case> cases = {
      {kClip,
       "attachment; filename=\"tavik-" + VideoID(kClip).substr(0, 12) +
           ".vsx\"; filename*=UTF-8''clip.final%201.vsx",
       "<vsx>clip</vsx>\n"},
      {kChinese,
       "attachment; filename=\"tavik-" + VideoID(kChinese).substr(0, 12) +
           ".vsx\"; filename*=UTF-8''%E4%B8%AD%E6%96%87%20%E7%89%87%E6%AE%B5.vsx",
       "<vsx>中文</vsx>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.video);
    WireReply r = Get(*svc_, Route(c.video, "source/download"));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Get("content-disposition"), c.disposition);
    EXPECT_EQ(r.body, c.body);
  }
  struct Missing {
    uint64_t video;
    std::string body;
  };
  // Two kinds of 404 are told apart: no record of a source at all, and a record whose path leads
  // out of the data directory or to something that is not a regular file.
  for (const Missing& m : std::vector<Missing>{{kNoExt, "该视频尚未生成源文件\n"},
                                               {kEscape, "源文件（.vsx）不存在（可重新生成）\n"},
                                               {kFifoSource, "源文件（.vsx）不存在（可重新生成）\n"}}) {
    SCOPED_TRACE(m.video);
    WireReply r = Get(*svc_, Route(m.video, "source/download"));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, m.body);
  }
}

TEST_F(VideoEndpointsTest, Poster) {
  const std::string cache = "private, max-age=86400, immutable";
  struct Case {
    uint64_t video;
    int status;
    std::string body;
  };
  // The cases follow the order of choice: the first usable anchor by name, then the grid image,
  // then 404. The clip has both an anchor and a grid, and the anchor wins.
  const std::vector<Case> cases = {
      {kClip, 200, FileText(Data("sources/" + VideoID(kClip) + "_anchors/s1_first.jpg"))},
      {kNoExt, 200, FileText(Data("frames/" + VideoID(kNoExt) + "/g.jpg"))},
      {kNoShots, 404, "无可用预览帧\n"},
      {kPipePoster, 200, FileText(Data("sources/" + VideoID(kPipePoster) + "_anchors/b_first.jpg"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.video);
    WireReply r = Get(*svc_, Route(c.video, "poster"));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // The caching headers are checked for served images only; a 404 carries no such expectation
    // here.
    if (c.status == 200) {
      EXPECT_EQ(r.Get("cache-control"), cache);
      EXPECT_EQ(r.Get("content-type"), "image/jpeg");
    }
  }
}

TEST_F(VideoEndpointsTest, GridServesOnlyImagesOfTheDataDirectory) {
  const std::string anchor = VideoID(kClip) + "_anchors/s1_last.jpg";
  struct Case {
    std::string name;
    std::string file;  // as written into the query, already encoded
    int status;
    std::string body;
  };
  // The status depends on where the path ends once it is cleaned. "frames/x/../../index.db"
  // becomes "index.db", still inside the data directory but not an image, hence 404; "a/../../x"
  // becomes "../x" and leaves it, hence 400. An anchor may be named with or without its "sources/"
  // prefix.
  const std::vector<Case> cases = {
      {"default grid", "", 200, FileText(Data("frames/" + VideoID(kClip) + "/grid_0.jpg"))},
      {"grid below frames", Enc("frames/" + VideoID(kClip) + "/grid_0.jpg"), 200,
       FileText(Data("frames/" + VideoID(kClip) + "/grid_0.jpg"))},
      {"anchor form", Enc(anchor), 200, FileText(Data("sources/" + anchor))},
      {"anchor below sources", Enc("sources/" + anchor), 200, FileText(Data("sources/" + anchor))},
      {"blanks trimmed", Enc("  sources/" + anchor + " "), 200, FileText(Data("sources/" + anchor))},
      {"catalogue", "index.db", 404, "帧网格图不存在\n"},
      {"vector store", "vectors.db", 404, "帧网格图不存在\n"},
      {"clip", "clips/c.mp4", 404, "帧网格图不存在\n"},
      {"cleaned to the catalogue", "frames/x/../../index.db", 404, "帧网格图不存在\n"},
      {"climbs out", "../index.db", 400, "非法图片路径\n"},
      {"climbs out after a name", "a/../../x", 400, "非法图片路径\n"},
      {"absolute", "/etc/hosts", 400, "非法图片路径\n"},
      {"encoded climb", "%2e%2e%2f", 400, "非法图片路径\n"},
      {"NUL byte", "frames/a%00b.jpg", 400, "非法图片路径\n"},
      {"link in frames leading out", "frames/out.jpg", 400, "非法图片路径\n"},
      {"missing below sources, no second try", "sources/missing.jpg", 404, "帧网格图不存在\n"},
      {"a directory", "frames", 404, "帧网格图不存在\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The value is appended unencoded, so "%2e%2e%2f" and "%00" reach the service as written and
    // are decoded there.
    WireReply r = Get(*svc_, Route(kClip, "grid") + "&file=" + c.file);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    if (c.status == 200) { EXPECT_EQ(r.Get("cache-control"), "private, max-age=86400, immutable"); }
  }
  // Without a shot the route answers as the poster does.
  WireReply none = Get(*svc_, Route(kNoShots, "grid"));
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "无可用预览帧\n");
}

TEST_F(VideoEndpointsTest, VideoFileWithRanges) {
  const std::string whole = FileText(*main_ + "/clip.final 1.mp4");
  // More than 100 bytes keeps the first ten and the last five apart, so that a mix-up of the two
  // ranges is visible.
  ASSERT_GT(whole.size(), 100u);
  WireReply full = Get(*svc_, Route(kClip, "file"));
  ASSERT_EQ(full.status, 200);
  EXPECT_EQ(full.body, whole);
  EXPECT_EQ(full.Get("content-type"), "video/mp4");
  // Kept as the validator for If-Range below, which must repeat the date the service itself sent.
  const std::string modified = full.Get("last-modified");
  ASSERT_FALSE(modified.empty());

  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
  };
  const std::string size = std::to_string(whole.size());
  // Range ends are inclusive, so "bytes=0-9" is ten bytes, and "bytes=-5" means the last five. A
  // start equal to the size is one past the last byte, hence 416. When the If-Range date does not
  // match, the range is dropped and the whole file is sent with 200.
  const std::vector<Case> cases = {
      {"range", {{"Range", "bytes=0-9"}}, 206, whole.substr(0, 10)},
      {"suffix", {{"Range", "bytes=-5"}}, 206, whole.substr(whole.size() - 5)},
      {"past the end", {{"Range", "bytes=" + size + "-"}}, 416, ""},
      {"if-range current", {{"Range", "bytes=0-9"}, {"If-Range", modified}}, 206, whole.substr(0, 10)},
      {"if-range stale", {{"Range", "bytes=0-9"}, {"If-Range", "Mon, 01 Jan 2001 00:00:00 GMT"}}, 200, whole},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WireReply r = Get(*svc_, Route(kClip, "file"), c.headers);
    EXPECT_EQ(r.status, c.status);
    // The text of a 416 reply is not pinned down.
    if (c.status != 416) { EXPECT_EQ(r.body, c.body); }
  }
  EXPECT_EQ(Get(*svc_, Route(kClip, "file"), {{"Range", "bytes=0-9"}}).Get("content-range"), "bytes 0-9/" + size);

  // Not confined to the folder; a named pipe or a missing file is not served.
  EXPECT_EQ(Get(*svc_, Route(kOutside, "file")).status, 200);
  // This file is a copy of the same clip, so its body can be compared with the bytes already read.
  EXPECT_EQ(Get(*svc_, Route(kNoExt, "file")).body, whole);
  // The two fail for different reasons, one being a pipe and the other having no file, but the
  // answer is the same.
  for (uint64_t n : {kFifoVideo, kNoShots}) {
    SCOPED_TRACE(n);
    WireReply r = Get(*svc_, Route(n, "file"));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "原视频文件不可读（可能已被移动或删除）\n");
  }
}

TEST_F(VideoEndpointsTest, HeadIsRefusedByTheGetRoutes) {
  // The multiplexer routes HEAD like GET; the handlers refuse it.
  const std::vector<std::string> targets = {
      "/api/videos?path=" + Enc(*main_), "/api/assets",           Route(kClip, "source"),
      Route(kClip, "source/download"),   Route(kClip, "poster"),  Route(kClip, "grid"),
      Route(kClip, "file"),              Route(kClip, "similar"), "/api/frequent-clips",
  };
  // All targets are routes that answer GET, so a 405 comes from the method and not from an unknown
  // path.
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    EXPECT_EQ(Do(*svc_, {.method = "HEAD", .target = target}).status, 405);
  }
}

TEST_F(VideoEndpointsTest, FrequentClipsAndSimilarAreMounted) {
  WireReply clips = Get(*svc_, "/api/frequent-clips?folders=" + Enc(*main_));
  EXPECT_EQ(clips.status, 200) << clips.body;
  EXPECT_NE(clips.body.find("\"total_clips\":0"), std::string::npos) << clips.body;
  // A folder that was never attached is an error of the request, not an empty result.
  WireReply unknown = Get(*svc_, "/api/frequent-clips?folders=" + Enc(scratch_->Join("nowhere")));
  EXPECT_EQ(unknown.status, 400);
  EXPECT_TRUE(unknown.body.starts_with("folder 未注册: ")) << unknown.body;
  WireReply bad = Get(*svc_, "/api/videos/XYZ/similar?path=" + Enc(*main_));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "video_id 必须为 64 位小写十六进制 SHA-256 字符串\n");
  // A video without a finished source file cannot be compared.
  WireReply none = Get(*svc_, Route(kNoExt, "similar"));
  EXPECT_EQ(none.status, 400) << none.body;
}

TEST_F(VideoEndpointsTest, ReindexRows) {
  struct Case {
    uint64_t video;
    int status;
    std::string body;
  };
  // Each row fails a different check: the clip is already done, although its file exists; the
  // failed video could be redone, but its file is gone.
  const std::vector<Case> cases = {
      {kClip, 409, "该视频已完成索引，无需重新索引（文件内容变化会由扫描自动更新）\n"},
      {kFailedGone, 409, "原视频文件不存在（可能已被移动或删除），无法重新索引\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.video);
    WireReply r = Post(Route(c.video, "reindex"));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  // The one accepted case: the video is not finished and its file is on disk.
  WireReply ok = Post(Route(kTranscribed, "reindex"));
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto body = json::Parse(ok.body);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body->Find("ok"), json::Value(true));
  const std::string id = Str(*body, "task_id");
  // The id from the reply has to lead to exactly one task in the task list.
  auto views = svc_->server().Tasks().Views(id);
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].kind, "file");
  EXPECT_EQ(views[0].path, *main_ + "/t.mp4");
  // A request made by hand is marked manual, and it does not switch the vision step off.
  EXPECT_TRUE(views[0].manual);
  EXPECT_FALSE(views[0].no_vlm);
}

// Runs last: it changes the live settings and fills the task queue.
TEST_F(VideoEndpointsTest, DescribeAndReanalyzeRows) {
  server::Server& server = svc_->server();
  {
    SCOPED_TRACE("status labels and the vision check");
    struct Case {
      uint64_t video;
      std::string body;
    };
    // A known status appears under its Chinese label, while an unknown one such as "weird" is
    // shown as stored.
    const auto label = [](std::string_view l) {
      return "该视频尚未完成索引（当前状态：" + std::string(l) + "），完成索引后才能生成源文件\n";
    };
    // The order of checks matters: vision is not configured for any of these, yet only the
    // finished clip gets that message. The others stop at the earlier check on their status.
    const std::vector<Case> cases = {
        {kTranscribed, label("已转写")}, {kPending, label("等待")}, {kAnalyzing, label("分析中")},
        {kFailedGone, label("失败")},    {kWeird, label("weird")},  {kClip, std::string(kNoVision) + "\n"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.video);
      WireReply r = Post(Route(c.video, "describe"));
      EXPECT_EQ(r.status, 409);
      EXPECT_EQ(r.body, c.body);
    }
    // Re-analysis depends on the same setting, so it is refused with the same text before it looks
    // for any video.
    WireReply re = Post("/api/describe/reanalyze");
    EXPECT_EQ(re.status, 409);
    EXPECT_EQ(re.body, std::string(kNoVision) + "\n");
  }

  const auto now = std::chrono::system_clock::now();
  // Formats a time point as local hours and minutes, the form the idle window is written in.
  const auto local = [](std::chrono::system_clock::time_point t) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    ::localtime_r(&tt, &tm);
    return Sprintf("%02d:%02d", tm.tm_hour, tm.tm_min);
  };
  // The window starts two hours from now and lasts one hour, so the present is outside it and
  // unforced work has to wait. At 14:30 it is "16:30-17:30"; at 21:30 it is "23:30-00:30", which
  // runs over midnight.
  server.Settings().Update([&](config::Config& c) {
    c.VLMBaseURL = "http://127.0.0.1:9/v1";
    c.VLMModel = "vision";
    c.DescribeIdleWindow = local(now + std::chrono::hours(2)) + "-" + local(now + std::chrono::hours(3));
  });
  // Comes after the update and before the first submission, so the task side knows the new window
  // when the work arrives.
  server.Tasks().NotifyConfigChanged();
  {
    SCOPED_TRACE("a task waiting for the idle window is promoted");
    // Submitted for the whole folder and not by hand, so it is subject to the idle window.
    const std::string parked = server.Tasks().SubmitDescribeFolder(*third_).ID;
    ASSERT_FALSE(parked.empty());
    // The waiting flag is not set at once, so the test polls for it; forcing the task earlier
    // would not show that a waiting task is promoted.
    ASSERT_TRUE(Eventually([&] {
      auto v = server.Tasks().Views(parked);
      return !v.empty() && v[0].waiting_idle;
    }));
    WireReply r = Post(Route(kParked, "describe", third_) + "&force=1");
    ASSERT_EQ(r.status, 200) << r.body;
    // The reply must name the parked task itself: the forced request raises the existing task
    // instead of adding another.
    EXPECT_NE(r.body.find("\"task_id\":\"" + parked + "\""), std::string::npos) << r.body;
    auto v = server.Tasks().Views(parked);
    ASSERT_FALSE(v.empty());
    EXPECT_TRUE(v[0].manual);
  }

  // From here the worker is held by the plugin's job.
  TestPlugin& alpha = svc_->plugin("alpha");
  auto hold = alpha.host()->SubmitTask({.Kind = alpha.job_kind(), .Folder = "/f", .Path = "", .Target = "hold"});
  ASSERT_TRUE(hold);
  // The job has to be running, not merely queued, before the next submissions. Otherwise the
  // worker could take one of them first, and the queued states checked below would not hold.
  ASSERT_TRUE(Eventually([&] { return State(hold->ID) == server::kStateRunning; }));
  {
    SCOPED_TRACE("queued, then already queued");
    // "true" is accepted here just as "1" was above. The task stays queued because the worker is
    // held.
    WireReply first = Post(Route(kNoExt, "describe") + "&force=true");
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_NE(first.body.find("\"state\":\"queued\""), std::string::npos);
    // The first task cannot have finished in between, so the repeat must be refused.
    WireReply again = Post(Route(kNoExt, "describe"));
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.body, "该视频的源文件已在生成队列中，请稍候\n");
  }
  {
    SCOPED_TRACE("re-analysis");
    // Read from the service rather than written out, since an earlier test may have attached a
    // further folder.
    const std::vector<std::string> all = server.GetFolders().List();  // in order of registration
    struct Case {
      std::string name;
      std::optional<std::string> body;
      int status;
      std::vector<std::string> folders;
    };
    // A missing body, an empty object, an empty list and broken JSON all mean every folder. The
    // second folder has no source file yet, so naming it alone leaves nothing to redo.
    const std::vector<Case> cases = {
        {"no body", std::nullopt, 200, all},
        {"empty object", "{}", 200, all},
        {"empty list", R"({"folders":[]})", 200, all},
        {"malformed", "{", 200, all},
        {"named", R"({"folders":[")" + *main_ + R"("]})", 200, {*main_}},
        {"nothing to redo", R"({"folders":[")" + *second_ + R"("]})", 409, {}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      WireReply r = Post("/api/describe/reanalyze", c.body);
      ASSERT_EQ(r.status, c.status) << r.body;
      // A refusal is plain text, so the JSON checks below are skipped.
      if (c.status == 409) {
        EXPECT_EQ(r.body, "没有可重分析的视频（尚未生成过任何源文件，或所选目录为空）\n");
        continue;
      }
      auto body = json::Parse(r.body);
      ASSERT_TRUE(body);
      // The two finished source files whose records still hold a file.
      EXPECT_GE(Int(*body, "submitted"), 1);
      std::vector<std::string> folders;
      for (const json::Value& f : *body->Find("folders")->if_array()) folders.emplace_back(f.AsString());
      // The comparison includes the order, and for "all" it lists folders that contributed no
      // video too.
      EXPECT_EQ(folders, c.folders);
      EXPECT_FALSE(body->Find("task_ids")->if_array()->empty());
    }
  }
  {
    SCOPED_TRACE("a folder-wide run");
    // Built by hand with a folder and no path, which makes it a run over the whole folder. It
    // remains queued behind the held job.
    server::Task all;
    all.Kind = std::string(server::kKindDescribe);
    all.Folder = *main_;
    all.State = std::string(server::kStateQueued);
    ASSERT_EQ(server.Tasks().Submit(std::move(all)).State, server::kStateQueued);
    // This video has no task of its own; the folder run alone makes it count as queued, even
    // though its file lies outside the folder.
    WireReply refused = Post(Route(kOutside, "describe"));
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.body, "该视频的源文件已在生成队列中，请稍候\n");

    auto body = json::Parse(Get(*svc_, "/api/videos?path=" + Enc(*main_)).body);
    ASSERT_TRUE(body);
    struct Row {
      std::string filename;
      std::string describe;  // the JSON text of `describe`
    };
    const std::vector<Row> rows = {
        // Finished: the folder run skips it, so it stays unmarked even
        // beside its own re-analysis task.
        {"clip.final 1.mp4",
         R"({"status":"done","engine":"vision+text","title":"标题","updated_at":"*"})"},
        {"noext", R"({"status":"pending","active":true})"},       // its own task
        {"no shots.mp4", R"({"status":"pending","active":true})"},  // the folder run
        {"t.mp4", "null"},                                          // not indexed: no folder run
    };
    for (const Row& want : rows) {
      SCOPED_TRACE(want.filename);
      // Stays null if the row or its "describe" key is missing. That is not the same as a JSON
      // null, which is the value expected for "t.mp4".
      const json::Value* got = nullptr;
      for (const json::Value& row : *body->Find("videos")->if_array()) {
        if (Str(row, "filename") == want.filename) got = row.Find("describe");
      }
      ASSERT_NE(got, nullptr);
      json::Value expected = json::Parse(want.describe).value();
      // The "*" stands in for a time that cannot be known beforehand, so it is replaced by the
      // received one. The key must still be present for the two objects to be equal.
      if (json::Value* at = expected.Find("updated_at")) *at = json::Value(Str(*got, "updated_at"));
      EXPECT_EQ(*got, expected);
    }
  }
  {
    SCOPED_TRACE("refused submission");
    // Fills the queue until a job is refused; 200 is only an upper bound. The held worker takes
    // nothing out meanwhile, and each filler has its own path.
    for (int i = 0; i < 200; ++i) {
      auto ref = alpha.host()->SubmitTask(
          {.Kind = alpha.job_kind(), .Folder = "/f", .Path = "fill-" + std::to_string(i), .Target = ""});
      // A refusal can show in two ways: no reference at all, or one whose state is not queued.
      if (!ref || ref->State != server::kStateQueued) break;
    }
    WireReply r = Post(Route(kQueueFull, "describe", second_));
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, std::string(kSubmitRefused) + "\n");
    // The refusal also has to be remembered: the list shows the video's source as failed, with the
    // same text but without the newline of the reply.
    WireReply list = Get(*svc_, "/api/videos?path=" + Enc(*second_));
    ASSERT_EQ(list.status, 200);
    auto body = json::Parse(list.body);
    ASSERT_TRUE(body);
    // The second folder holds a single video, so its row is the first.
    const json::Value& row = (*body->Find("videos")->if_array())[0];
    const json::Value* describe = row.Find("describe");
    ASSERT_NE(describe, nullptr);
    EXPECT_EQ(Str(*describe, "status"), "failed");
    EXPECT_EQ(Str(*describe, "error"), kSubmitRefused);
    EXPECT_EQ(describe->Find("engine"), nullptr);
    // No task was accepted, so nothing may mark the video as active.
    EXPECT_EQ(describe->Find("active"), nullptr);
  }
}

}  // namespace
}  // namespace tavik::testservice::videos
