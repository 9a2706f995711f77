/*
 * Calls the video endpoints' handlers directly, without a router, over a temporary folder that
 * holds a real index database and two real files. SetUp writes the files, fills the catalogue
 * through its own connection, closes it and then attaches the folder the handlers resolve. Call
 * plays one request through one handler and hands back the recorded reply, which the tests compare
 * by status, exact body and headers. Submitted work lands in a held runner, so a test can look at
 * queued tasks and at how they change later replies. Settings live in the fixture and are shared
 * by reference, so configuring the vision service mid-test changes what the next request gets.
 */
#include "server/admin/videos_api.h"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/format.h"
#include "db/db.h"
#include "platform/http/testing/recorder.h"
#include "platform/http/testing/request.h"
#include "platform/json/parse.h"
#include "server/admin/admin_test_support.h"
#include "server/core/folder_manager.h"
#include "server/core/folder_registry.h"
#include "tests/support/must.h"
#include "tests/support/programs.h"

namespace tavik::server {
namespace {

namespace fs = std::filesystem;
using http::testing::MakeRequest;
using http::testing::Recorder;
using testsupport::Must;
using testing::HexVideoID;

// The whole reply body, final newline included. Describe and Reanalyze must both refuse with
// exactly this text.
constexpr std::string_view kNoVision = "未配置画面理解服务（TAVIK_VLM_BASE_URL / TAVIK_VLM_MODEL），无法生成源文件\n";

// Turns a missing key into "<absent>", so a single EXPECT_EQ can require a field to be there or to
// be left out. A row without an error expects "<absent>", which an empty string would not satisfy.
std::string Str(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Find(key);
  return m == nullptr ? "<absent>" : std::string(m->AsString());
}

// The video endpoints over a real catalogue of four hand-made rows and a
// runner whose tasks stay where they were put:
//   1 "b.mp4"  done, with a source file, two segments and a shot
//   2 "a.mp4"  failed, its file gone
//   3 "t.mp4"  transcribed, its file present
//   4 "c.mp4"  done, without a source
class VideosAPITest : public ::testing::Test {
 protected:
  using Handler = void (VideosAPI::*)(http::ResponseWriter&, http::Request&);

  // The folder is attached last, once its files and rows are complete. Each ASSERT ends the setup
  // at the first failure.
  void SetUp() override {
    // Canonical because folder_ is compared as text with paths in the replies. A temporary
    // directory reached through a symbolic link could otherwise be spelled in two ways.
    root_ = fs::canonical(dir_.path()).string();
    folder_ = root_ + "/lib";
    fs::create_directories(folder_ + "/.tavik/sources");
    // t.mp4 is the only video file on disk; a.mp4, b.mp4 and c.mp4 exist as rows alone. The cases
    // about missing files rest on this.
    ASSERT_TRUE(WriteFile(folder_ + "/t.mp4", "x").has_value());
    ASSERT_TRUE(WriteFile(folder_ + "/.tavik/sources/" + HexVideoID(1) + ".vsx", "<vsx>b</vsx>\n").has_value());
    auto c = Must(db::DB::Open(db::IndexDBPath(folder_)));
    const auto row = [&](int n, std::string name, std::string_view status, std::string err = "") {
      db::Video v;
      v.ID = HexVideoID(n);
      // Built before `name` is moved into Filename on the next line; in the other order the path
      // would be made from a moved-from string.
      v.Filepath = folder_ + "/" + name;
      v.Filename = std::move(name);
      v.SizeBytes = 100;
      v.Duration = 4;
      v.Width = 320;
      v.Height = 240;
      v.Status = std::string(status);
      v.Err = std::move(err);
      Must(c->UpsertVideo(v));
    };
    // The insertion order b, a, t, c differs from the file name order a, b, c, t, so a list
    // returned in order of insertion or of id fails the list test.
    row(1, "b.mp4", db::kVideoDone);
    row(2, "a.mp4", db::kVideoFailed, "boom");
    row(3, "t.mp4", db::kVideoTranscribed);
    row(4, "c.mp4", db::kVideoDone);
    // Path is relative to the folder's .tavik directory: "sources/<id>.vsx" here is the file
    // written above as .tavik/sources/<id>.vsx.
    Must(c->UpsertSource(db::Source{.VideoID = HexVideoID(1),
                                    .Status = std::string(db::kSourceDone),
                                    .Engine = "vision+text",
                                    .Err = "",
                                    .Path = "sources/" + HexVideoID(1) + ".vsx",
                                    .Title = "标题",
                                    .UpdatedAt = ""}));
    std::vector<db::Segment> segments = {{.VideoID = HexVideoID(1), .Start = 0, .End = 1, .Text = "一"},
                                         {.VideoID = HexVideoID(1), .Start = 1, .End = 2, .Text = "二"}};
    Must(c->ReplaceSegments(HexVideoID(1), segments));
    // One shot spans both segments, so the two counts differ (2 and 1) and swapping them in the
    // list would show.
    std::vector<db::Shot> shots = {{.ID = 0, .VideoID = HexVideoID(1), .Start = 0, .End = 2, .GridImage = "", .Description = ""}};
    Must(c->ReplaceShots(HexVideoID(1), shots));
    Must(c->Close());
    ASSERT_FALSE(folders_.Attach(folder_).error);
  }
  // Runs before any member is destroyed, so the registry lets go of its folders while the
  // temporary directory still exists.
  void TearDown() override { registry_.CloseAll(); }

  // Stands in for the router: `id` becomes the `{id}` path value directly and is not taken from
  // the target. The path in `target` can therefore be a placeholder, and an empty `id` sets no
  // path value at all.
  Recorder Call(Handler h, std::string method, std::string target, std::string id = "", std::string body = "") {
    Recorder w;
    http::testing::RequestSpec spec{.method = std::move(method), .target = std::move(target), .body = std::move(body)};
    if (!id.empty()) spec.path_values = {{"id", std::move(id)}};
    (api_.*h)(w, *MakeRequest(std::move(spec)));
    return w;
  }
  // A per-video route of video `n` of the folder.
  std::string Route(int n, std::string_view what) {
    // Fills in the id for the look of the path only; callers still pass the same id to Call. The
    // query ends with the folder, so more parameters can be appended with "&".
    return Sprintf("/api/videos/%s/%s?path=%s", HexVideoID(n), what, folder_);
  }
  // Sets both values that the kNoVision text names. api_ refers to settings_, so the change
  // reaches the handlers already built, and nothing in the fixture undoes it within a test.
  void WithVision() {
    settings_.Update([](config::Config& cfg) {
      cfg.VLMBaseURL = "http://127.0.0.1:1/v1";
      cfg.VLMModel = "m";
    });
  }

  // The order of declaration matters: registry_ comes before folders_, settings_ before runner_,
  // and all of them before api_, which refers to them. Destruction runs the other way, so dir_
  // goes last.
  testsupport::TempDir dir_;
  std::string root_, folder_;
  LiveSettings settings_;
  FolderRegistry registry_{[](std::string_view) {}};
  FolderManager folders_{registry_};
  testing::HeldRunner runner_{settings_};
  VideosAPI api_{settings_, folders_, *runner_};
};

// Runs every refusal against every per-video route, since they are all expected to resolve their
// video in the same way and with the same messages. Videos and Reanalyze name no video and check
// their methods in their own tests.
TEST_F(VideosAPITest, PerVideoRoutesRefuseWrongMethodsAndUnresolvableVideos) {
  struct Endpoint {
    const char* name;
    Handler handler;
    std::string method;  // the one it answers
  };
  const std::vector<Endpoint> routes = {
      {"Source", &VideosAPI::Source, "GET"},   {"SourceDownload", &VideosAPI::SourceDownload, "GET"},
      {"Describe", &VideosAPI::Describe, "POST"}, {"Reindex", &VideosAPI::Reindex, "POST"},
      {"Poster", &VideosAPI::Poster, "GET"},   {"Grid", &VideosAPI::Grid, "GET"},
      {"File", &VideosAPI::File, "GET"},
  };
  // Neither created nor attached, so it is a well-formed path that the registry does not know.
  const std::string other = root_ + "/other";
  struct Case {
    std::string name;
    std::string query_path;
    std::string id;
    int want_status;
    std::string want_body;
  };
  // Each case breaks one thing and keeps the rest valid. 64 letters 'A' have the right length, so
  // only their case can refuse them; HexVideoID(99) is well formed, but the rows stop at 4.
  const std::vector<Case> cases = {
      {"UpperCaseID", folder_, std::string(64, 'A'), 400, "video_id 必须为 64 位小写十六进制 SHA-256 字符串\n"},
      {"ShortID", folder_, "42", 400, "video_id 必须为 64 位小写十六进制 SHA-256 字符串\n"},
      {"BlankFolder", " ", HexVideoID(1), 400, "folder 必填且不能为空白\n"},
      {"UnknownFolder", other, HexVideoID(1), 400, "folder 未注册: " + other + "（先用 index_folder 注册）\n"},
      {"UnknownVideo", folder_, HexVideoID(99), 400,
       "目录 " + folder_ + " 的索引中没有 video_id=" + HexVideoID(99) +
           " 对应的视频（该视频可能尚未索引，或已从索引移除；可用 list_videos 查看现有视频）\n"},
  };
  for (const Endpoint& route : routes) {
    SCOPED_TRACE(route.name);
    // Names a video that exists, so the 405 can come from nothing but the method.
    Recorder wrong = Call(route.handler, route.method == "GET" ? "POST" : "GET", Route(1, "x"), HexVideoID(1));
    EXPECT_EQ(wrong.status(), 405);
    EXPECT_EQ(wrong.body, "不支持的请求方式\n");
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Recorder w = Call(route.handler, route.method, "/api/videos/x/y?path=" + c.query_path, c.id);
      EXPECT_EQ(w.status(), c.want_status);
      EXPECT_EQ(w.body, c.want_body);
    }
  }
  // Nothing refused was submitted.
  EXPECT_TRUE(runner_->Views("").empty());
}

// Follows one list through three states: fresh, unchanged since the client's copy, and changed by
// queued tasks that have not touched the catalogue's rows themselves.
TEST_F(VideosAPITest, ListShowsEachVideoInFileNameOrderAndRevalidates) {
  EXPECT_EQ(Call(&VideosAPI::Videos, "POST", "/api/videos?path=" + folder_).status(), 405);
  const std::string other = root_ + "/other";
  Recorder unknown = Call(&VideosAPI::Videos, "GET", "/api/videos?path=" + other);
  EXPECT_EQ(unknown.status(), 400);
  EXPECT_EQ(unknown.body, "folder 未注册: " + other + "（先用 index_folder 注册）\n");

  Recorder w = Call(&VideosAPI::Videos, "GET", "/api/videos?path=" + folder_);
  ASSERT_EQ(w.status(), 200) << w.body;
  json::Value v = Must(json::Parse(w.body));
  EXPECT_EQ(Str(v, "folder"), folder_);
  const json::Array& rows = *v.Find("videos")->if_array();
  struct Want {
    std::string filename, id, status, error;
    int64_t segments, shots;
    std::string describe;  // the source's status, or "null"
  };
  // In file name order, so the ids run 2, 1, 4, 3. Only b.mp4 has segments, a shot and a source.
  const std::vector<Want> want = {
      {"a.mp4", HexVideoID(2), "failed", "boom", 0, 0, "null"},
      {"b.mp4", HexVideoID(1), "done", "<absent>", 2, 1, "done"},
      {"c.mp4", HexVideoID(4), "done", "<absent>", 0, 0, "null"},
      {"t.mp4", HexVideoID(3), "transcribed", "<absent>", 0, 0, "null"},
  };
  ASSERT_EQ(rows.size(), want.size()) << w.body;
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].filename);
    const json::Value& row = rows[i];
    EXPECT_EQ(Str(row, "filename"), want[i].filename);
    EXPECT_EQ(Str(row, "video_id"), want[i].id);
    EXPECT_EQ(Str(row, "folder"), folder_);
    EXPECT_EQ(Str(row, "filepath"), folder_ + "/" + want[i].filename);
    EXPECT_EQ(Str(row, "status"), want[i].status);
    EXPECT_EQ(Str(row, "error"), want[i].error);
    // The -1 stands for a value that is no integer; no row expects it, so such a value fails the
    // comparison.
    EXPECT_EQ(row.Find("segments")->ToInt64().value_or(-1), want[i].segments);
    EXPECT_EQ(row.Find("shots")->ToInt64().value_or(-1), want[i].shots);
    // Left out while no task concerns the file; the last check of this test finds it present once
    // one does.
    EXPECT_EQ(row.Find("index_state"), nullptr);
    const json::Value* d = row.Find("describe");
    // The key must be there even for a video without a source, with null as its value.
    ASSERT_NE(d, nullptr);
    if (want[i].describe == "null") {
      EXPECT_TRUE(d->is_null());
    } else {
      EXPECT_EQ(Str(*d, "status"), want[i].describe);
      EXPECT_EQ(Str(*d, "title"), "标题");
      // "active" is likewise omitted, not sent as false, when no describe task is under way.
      EXPECT_EQ(d->Find("active"), nullptr);
    }
  }

  // The validator answers an unchanged list with 304, and changes once a
  // task is under way for the folder.
  const std::string etag(w.header().Get("ETag"));
  ASSERT_TRUE(etag.starts_with("W/\"")) << etag;
  EXPECT_EQ(w.header().Get("Cache-Control"), "private, no-cache");
  // Sent twice with the same validator: now for the 304, and again after the tasks are queued,
  // when it must no longer match.
  http::Headers same;
  same.Set("If-None-Match", etag);
  Recorder cached;
  // Goes to api_ directly because Call has no way to pass headers.
  api_.Videos(cached, *MakeRequest({.target = "/api/videos?path=" + folder_, .headers = same}));
  EXPECT_EQ(cached.status(), 304);
  EXPECT_EQ(cached.body, "");

  WithVision();
  // Video 4 is done but has no source, so it can be described. The task stays held, which keeps
  // the state visible to the next list.
  ASSERT_EQ(Call(&VideosAPI::Describe, "POST", Route(4, "describe"), HexVideoID(4)).status(), 200);
  runner_->SubmitFileManual(folder_, folder_ + "/t.mp4", false);
  Recorder after;
  api_.Videos(after, *MakeRequest({.target = "/api/videos?path=" + folder_, .headers = same}));
  ASSERT_EQ(after.status(), 200);
  EXPECT_NE(after.header().Get("ETag"), etag);
  json::Value a = Must(json::Parse(after.body));
  const json::Array& now = *a.Find("videos")->if_array();
  ASSERT_EQ(now.size(), 4u);
  // The video without a source shows the pending one its task will write.
  const json::Value& c = now[2];
  // Index 2 is c.mp4 and index 3 is t.mp4, by file name. The catalogue still has no source for
  // c.mp4, so "pending" comes from the queued task.
  EXPECT_EQ(Str(*c.Find("describe"), "status"), "pending");
  const bool* active = c.Find("describe")->Find("active")->if_bool();
  ASSERT_NE(active, nullptr);
  EXPECT_TRUE(*active);
  EXPECT_NE(now[3].Find("index_state"), nullptr);
}

TEST_F(VideosAPITest, DescribeNeedsAnIndexedVideoAndAVisionServiceAndQueuesOnce) {
  struct Case {
    std::string name;
    int video;
    bool vision;
    int want_status;
    std::string want_body;  // a refusal; empty for a queued task
  };
  // The service, once configured, stays so for the cases after.
  const std::vector<Case> cases = {
      {"NoVision", 4, false, 409, std::string(kNoVision)},
      {"Failed", 2, true, 409, "该视频尚未完成索引（当前状态：失败），完成索引后才能生成源文件\n"},
      {"Transcribed", 3, true, 409, "该视频尚未完成索引（当前状态：已转写），完成索引后才能生成源文件\n"},
      {"Queued", 4, true, 200, ""},
      {"AlreadyQueued", 4, true, 409, "该视频的源文件已在生成队列中，请稍候\n"},
  };
  // The order of the cases carries state: "NoVision" must run before the service is configured,
  // and "AlreadyQueued" is refused only because the held task of "Queued" has not finished.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.vision) WithVision();
    Recorder w = Call(&VideosAPI::Describe, "POST", Route(c.video, "describe"), HexVideoID(c.video));
    EXPECT_EQ(w.status(), c.want_status);
    if (!c.want_body.empty()) {
      EXPECT_EQ(w.body, c.want_body);
      continue;
    }
    json::Value v = Must(json::Parse(w.body));
    const std::string id = Str(v, "task_id");
    // The id is taken from the reply and put back into the expected text, which pins the key order
    // and the final newline without knowing the id beforehand.
    EXPECT_EQ(w.body, R"({"task_id":")" + id + R"(","state":"queued"})" "\n");
    // Confirms that the id in the reply belongs to a task the runner really holds.
    std::optional<TaskView> task = runner_->ViewForTesting(id);
    ASSERT_TRUE(task.has_value());
    EXPECT_EQ(task->folder, folder_);
  }
}

TEST_F(VideosAPITest, ReindexOnlyAnUnfinishedVideoWhoseFileIsThere) {
  struct Case {
    std::string name;
    int video;
    int want_status;
    std::string want_body;
  };
  const std::vector<Case> cases = {
      {"Done", 1, 409, "该视频已完成索引，无需重新索引（文件内容变化会由扫描自动更新）\n"},
      {"FileGone", 2, 409, "原视频文件不存在（可能已被移动或删除），无法重新索引\n"},
  };
  // Video 1 has no file on disk either, yet the answer speaks of its finished index, so the status
  // is judged before the file is looked for.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder w = Call(&VideosAPI::Reindex, "POST", Route(c.video, "reindex"), HexVideoID(c.video));
    EXPECT_EQ(w.status(), c.want_status);
    EXPECT_EQ(w.body, c.want_body);
  }
  // Video 3 is transcribed but not done and its file exists, so it passes both checks. No vision
  // service is configured here: re-indexing is accepted without one.
  Recorder w = Call(&VideosAPI::Reindex, "POST", Route(3, "reindex"), HexVideoID(3));
  ASSERT_EQ(w.status(), 200) << w.body;
  json::Value v = Must(json::Parse(w.body));
  const std::string id = Str(v, "task_id");
  EXPECT_EQ(w.body, R"({"ok":true,"task_id":")" + id + R"(","state":"queued"})" "\n");
  std::optional<TaskView> task = runner_->ViewForTesting(id);
  ASSERT_TRUE(task.has_value());
  EXPECT_EQ(task->kind, "file");
  EXPECT_EQ(task->folder, folder_);
}

TEST_F(VideosAPITest, ReanalyzeTakesTheFoldersSentOrAll) {
  EXPECT_EQ(Call(&VideosAPI::Reanalyze, "GET", "/api/videos/reanalyze").status(), 405);
  Recorder blind = Call(&VideosAPI::Reanalyze, "POST", "/api/videos/reanalyze");
  EXPECT_EQ(blind.status(), 409);
  EXPECT_EQ(blind.body, kNoVision);

  WithVision();
  const std::string other = root_ + "/other";
  // A folder that is not registered is no error of its own here: it contributes no videos, and the
  // empty selection gives 409, not the 400 of the per-video routes.
  Recorder none = Call(&VideosAPI::Reanalyze, "POST", "/api/videos/reanalyze", "",
                       R"({"folders":[")" + other + R"("]})");
  EXPECT_EQ(none.status(), 409);
  EXPECT_EQ(none.body, "没有可重分析的视频（尚未生成过任何源文件，或所选目录为空）\n");

  // A malformed body means every folder: the one video with a source.
  for (const std::string body : {std::string("{not json"), R"({"folders":[")" + folder_ + R"("]})"}) {
    SCOPED_TRACE(body);
    Recorder w = Call(&VideosAPI::Reanalyze, "POST", "/api/videos/reanalyze", "", body);
    ASSERT_EQ(w.status(), 200) << w.body;
    json::Value v = Must(json::Parse(w.body));
    // Both passes must report 1, although the work of the first pass is still held when the second
    // asks again.
    EXPECT_EQ(v.Find("submitted")->ToInt64().value_or(-1), 1);
    ASSERT_EQ(v.Find("folders")->if_array()->size(), 1u);
    EXPECT_EQ((*v.Find("folders")->if_array())[0].AsString(), folder_);
  }
}

TEST_F(VideosAPITest, SourceAndItsDownload) {
  Recorder w = Call(&VideosAPI::Source, "GET", Route(1, "source"), HexVideoID(1));
  ASSERT_EQ(w.status(), 200) << w.body;
  json::Value v = Must(json::Parse(w.body));
  EXPECT_EQ(Str(v, "video_id"), HexVideoID(1));
  EXPECT_EQ(Str(v, "filename"), "b.mp4");
  EXPECT_EQ(Str(v, "status"), "done");
  EXPECT_EQ(Str(v, "engine"), "vision+text");
  // The file's text is returned unchanged inside the JSON, newline included, and equals the
  // download's body below.
  EXPECT_EQ(Str(v, "xml"), "<vsx>b</vsx>\n");

  Recorder d = Call(&VideosAPI::SourceDownload, "GET", Route(1, "source/download"), HexVideoID(1));
  ASSERT_EQ(d.status(), 200);
  EXPECT_EQ(d.body, "<vsx>b</vsx>\n");
  // Two names are sent: a plain one from the first 12 digits of the id, and a UTF-8 one from the
  // video's own name, where b.mp4 becomes b.vsx.
  EXPECT_EQ(d.header().Get("Content-Disposition"),
            "attachment; filename=\"tavik-" + HexVideoID(1).substr(0, 12) + ".vsx\"; filename*=UTF-8''b.vsx");

  struct Case {
    std::string name;
    Handler handler;
    int video;
    std::string want_body;
  };
  // Video 4 has neither source nor shots, and the file of video 2 was never written. The two
  // source routes word the same absence differently.
  const std::vector<Case> missing = {
      {"NoSource", &VideosAPI::Source, 4, "该视频尚未生成源文件（可在「视频」页生成）\n"},
      {"NoSourceDownload", &VideosAPI::SourceDownload, 4, "该视频尚未生成源文件\n"},
      {"NoPoster", &VideosAPI::Poster, 4, "无可用预览帧\n"},
      {"NoFile", &VideosAPI::File, 2, "原视频文件不可读（可能已被移动或删除）\n"},
  };
  for (const Case& c : missing) {
    SCOPED_TRACE(c.name);
    Recorder m = Call(c.handler, "GET", Route(c.video, "x"), HexVideoID(c.video));
    EXPECT_EQ(m.status(), 404);
    EXPECT_EQ(m.body, c.want_body);
  }
  // The row still says the source is done, so this reply must differ from the one for a video that
  // has no source row.
  fs::remove(folder_ + "/.tavik/sources/" + HexVideoID(1) + ".vsx");
  Recorder gone = Call(&VideosAPI::SourceDownload, "GET", Route(1, "source/download"), HexVideoID(1));
  EXPECT_EQ(gone.status(), 404);
  EXPECT_EQ(gone.body, "源文件（.vsx）不存在（可重新生成）\n");
}

TEST_F(VideosAPITest, GridServesOnlyImagesOfTheDataDirectory) {
  fs::create_directories(folder_ + "/.tavik/frames");
  ASSERT_TRUE(WriteFile(folder_ + "/.tavik/frames/g.jpg", "grid").has_value());
  ASSERT_TRUE(WriteFile(root_ + "/secret.jpg", "secret").has_value());
  // The link's name lies inside frames but its target lies outside the folder. Its 400 shows that
  // links are followed before the location is judged.
  fs::create_symlink(root_ + "/secret.jpg", folder_ + "/.tavik/frames/out.jpg");
  struct Case {
    std::string file;
    int want_status;
    std::string want_body;
  };
  // 400 means the name leads out of the permitted place, 404 that it is acceptable but nothing was
  // found. A ".." is not refused as such: frames/../frames/g.jpg comes back to frames/g.jpg and is
  // served.
  const std::vector<Case> cases = {
      {"frames/g.jpg", 200, "grid"},
      {"frames/../frames/g.jpg", 200, "grid"},
      {"../index.db", 400, "非法图片路径\n"},
      {"/etc/passwd", 400, "非法图片路径\n"},
      {"frames/out.jpg", 400, "非法图片路径\n"},
      {"frames/missing.jpg", 404, "帧网格图不存在\n"},
      // Outside the image directories a name is only looked for below
      // "sources".
      {"index.db", 404, "帧网格图不存在\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // Video 1's shot has an empty GridImage, so the `file` parameter alone decides which image is
    // served.
    Recorder w = Call(&VideosAPI::Grid, "GET", Route(1, "grid") + "&file=" + c.file, HexVideoID(1));
    EXPECT_EQ(w.status(), c.want_status);
    EXPECT_EQ(w.body, c.want_body);
  }
}

}  // namespace
}  // namespace tavik::server
