// The catalogue tools through the service's MCP server: every call is
// validated against the tool's input schema and its answer against the
// output schema, as a client's call would be.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "db/db.h"
#include "platform/json/parse.h"
#include "platform/json/writer.h"
#include "server/search_test_support.h"
#include "server/server.h"
#include "server/tasks/task_test_support.h"
#include "vsx/doc.h"

namespace tavik::server {
namespace {

using testing::Must;
using testing::SearchFolder;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::Eventually;

// Uses lstat, so a symlink counts as present even when its target is gone, and so does a
// directory, which the removal test relies on. A failed lstat reads as absent, whatever the cause.
bool FileExists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// One tools/call answer.
struct Answer {
  // Stays false when the reply carries no isError. Call also sets it after a protocol error, where
  // content stays empty and structured null.
  bool is_error = false;
  json::Array content;
  json::Value structured;  // null when absent

  // An absent or non-text item gives a visible placeholder rather than a crash, so a failing
  // expectation prints what was wrong and a missing item can't pass for an empty text.
  std::string Text(size_t i = 0) const {
    if (i >= content.size()) return "<no item " + std::to_string(i) + ">";
    const json::Value* t = content[i].Find("text");
    return t && t->is_string() ? *t->if_string() : "<not text>";
  }
  std::string Type(size_t i) const {
    const json::Value* t = i < content.size() ? content[i].Find("type") : nullptr;
    return t && t->is_string() ? *t->if_string() : "";
  }
};

// Gives the JSON text of a value, so comparisons through it also pin key order and number forms,
// and tell null from [].
std::string Encode(const json::Value& v) {
  std::string out;
  json::Writer w(out);
  w.Write(v);
  return out;
}

// A tool that refuses its arguments still yields a reply, with isError set; a missing reply is a
// protocol error. ADD_FAILURE does not leave the function, so the protocol case returns an empty
// Answer marked as an error and the calling test goes on.
Answer Call(Server& s, std::string_view tool, json::Value args) {
  json::Object params{{"name", tool}, {"arguments", std::move(args)}};
  auto reply = s.MCPServer().Call(Context(), "tools/call", json::Value(std::move(params)), "");
  Answer a;
  if (!reply) {
    ADD_FAILURE() << tool << ": protocol error " << reply.error().code << " " << reply.error().message;
    a.is_error = true;
    return a;
  }
  json::Value v = Must(json::Parse(*reply));
  if (const json::Value* e = v.Find("isError"); e && e->if_bool()) a.is_error = *e->if_bool();
  if (const json::Value* c = v.Find("content"); c && c->if_array()) a.content = *c->if_array();
  if (const json::Value* sc = v.Find("structuredContent")) a.structured = *sc;
  return a;
}

// A tool error: one text item and no structured content.
std::string ErrorText(const Answer& a) {
  // These checks are non-fatal, so the text is still returned when one fails; with empty content
  // it is the placeholder from Text, which then shows up in the caller's comparison.
  EXPECT_TRUE(a.is_error);
  EXPECT_TRUE(a.structured.is_null());
  EXPECT_EQ(a.content.size(), 1u);
  return a.Text();
}

// A success whose only content is the JSON text of its structured content.
json::Value JsonAnswer(const Answer& a) {
  EXPECT_FALSE(a.is_error) << a.Text();
  EXPECT_EQ(a.content.size(), 1u);
  EXPECT_EQ(a.Type(0), "text");
  // Compares parsed values, not bytes. The exact bytes of a reply are pinned separately by
  // ListVideosAnswersExactlyTheseBytes.
  EXPECT_EQ(Must(json::Parse(a.Text())), a.structured) << a.Text();
  return a.structured;
}

// Keeps order and duplicates as given; the projection tests need both, for instance when the same
// field is asked for twice.
json::Array Strings(std::initializer_list<std::string_view> items) {
  json::Array a;
  for (std::string_view s : items) a.emplace_back(s);
  return a;
}

// Lists the member keys in the object's own order, so comparing with a vector checks order as well
// as presence. A value that is not an object gives an empty list.
std::vector<std::string> Keys(const json::Value& v) {
  std::vector<std::string> keys;
  if (const json::Object* o = v.if_object()) {
    for (const json::Member& m : *o) keys.push_back(m.key);
  }
  return keys;
}

// A missing or non-string member never compares equal to "", so an expectation of "" also proves
// that the key is there.
std::string Str(const json::Value& v, std::string_view key) {
  const json::Value* f = v.Find(key);
  return f && f->is_string() ? *f->if_string() : "<missing " + std::string(key) + ">";
}

// calls_ is declared before srv_ and is therefore destroyed after it, so the record of engine
// calls outlives the server built with it. Keep that order when adding members.
class CatalogToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_ = testing::SearchServer(config::Config{}, calls_, nullptr);
  }
  void TearDown() override {
    // Runs before the fixture object is destroyed. Members of derived fixtures go before srv_
    // does, so closing here happens while their folders still exist.
    if (srv_) srv_->Close();
  }

  // The fatal assertion returns from this helper alone; the calling test carries on. Callers
  // finish writing the folder's catalogue and call Done() before they attach it.
  void Attach(const SearchFolder& f) { ASSERT_FALSE(srv_->GetFolders().Attach(f.Path()).error); }

  // A file under the folder's ".tavik".
  static void Put(const SearchFolder& f, const std::string& rel, std::string_view data) {
    // rel has the same form as the paths stored in the catalogue, relative to ".tavik", and may
    // hold subdirectories, so the parent directory is made before the write.
    const std::string p = path::Join({f.Path(), ".tavik", rel});
    Must(MakeDirs(path::Dir(p)));
    Must(WriteFile(p, data));
  }

  testing::EngineCalls calls_;
  std::unique_ptr<Server> srv_;
};

// The loop copies matching names in registration order, so the later comparison checks presence,
// duplicates and relative order, while leaving room for other tools in between.
TEST_F(CatalogToolsTest, RegistersTheCatalogueToolsInTableOrderWithoutExtras) {
  std::vector<std::string> names;
  for (const mcp::Tool& t : srv_->Tools()) names.push_back(t.name);
  std::vector<std::string> mine;
  for (const std::string& n : names) {
    if (n == "index_folder" || n == "index_status" || n == "list_videos" || n == "get_video" || n == "get_frames" ||
        n == "remove_video" || n == "get_video_source" || n == "download_clip") {
      mine.push_back(n);
    }
  }
  EXPECT_THAT(mine, ElementsAre("index_folder", "index_status", "list_videos", "get_video", "get_frames",
                                "remove_video", "get_video_source", "download_clip"));
  EXPECT_EQ(srv_->Tools().size(), srv_->MCPServer().Tools().size());
  for (const mcp::Tool& t : srv_->MCPServer().Tools()) {
    // Optional arguments are not required; required ones are.
    if (t.name == "get_frames") {
      // The list follows the order of the record's fields. end_sec, third of the four, is
      // omit_empty and drops out, which leaves video_id, start_sec and folder.
      EXPECT_EQ(Encode(*t.input_schema.Find("required")), R"(["video_id","start_sec","folder"])");
      EXPECT_EQ(Str(*t.input_schema.Find("properties")->Find("end_sec"), "description"),
                "结束时间（秒）；省略则只返回起点所在网格");
    }
    if (t.name == "get_video") {
      // meta is omit_empty and so not required. segments and shots are optionals without
      // omit_empty: the keys must be present, but their value may be null, as the type pair below
      // shows.
      EXPECT_EQ(Encode(*t.output_schema.Find("required")), R"(["folder","video","segments","shots"])");
      EXPECT_EQ(Encode(*t.output_schema.Find("properties")->Find("segments")),
                R"({"type":["null","array"],"items":{"type":"object"}})");
    }
    if (t.name == "index_folder") {
      EXPECT_EQ(Encode(*t.input_schema.Find("required")), R"(["folder"])");
    }
  }
}

TEST_F(CatalogToolsTest, IndexFolderAttachesCallsBackAndMergesIntoTheQueuedTask) {
  std::vector<std::string> attached;
  std::mutex mu;
  // The attach callback is passed when the server is built, so the fixture's server is closed and
  // replaced by one that has it. The mutex guards the list that the callback appends to.
  srv_->Close();
  srv_ = Server::NewForTesting(
      config::Config{}, {},
      {WithOnFolderAttached([&](const std::string& folder, bool no_vlm) {
        std::lock_guard lock(mu);
        attached.push_back(folder + (no_vlm ? " no_vlm" : ""));
      })},
      EngineCache::ForTesting(testing::SearchFakes(calls_), SystemClock()));
  // The first task holds the worker, so later ones stay queued.
  std::atomic<bool> release{false};
  // The executor polls the flag every 5 ms and returns once it is set. Until then a running task
  // stays running, which gives the merge checks a stable queue.
  srv_->Tasks().SetExecutorForTesting([&](const TaskExecution&) -> Result<void> {
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return {};
  });
  SearchFolder blocker, f;
  blocker.Done();
  f.Done();

  struct Refusal {
    std::string folder;
    std::string message;
  };
  // Unicode blanks count as blank: U+3000 alone, and a mix of space, tab, U+3000 and U+2003, are
  // both refused as empty. The refusals run before the first accepted call, so the checks after
  // the loop can show that they registered nothing and called nobody back.
  for (const Refusal& r : {Refusal{"\u3000", "folder 不能为空"}, Refusal{" \t\u3000\u2003", "folder 不能为空"},
                           Refusal{f.Path() + "/missing", "目录不存在: " + f.Path() + "/missing"}}) {
    SCOPED_TRACE(r.folder);
    EXPECT_EQ(ErrorText(Call(*srv_, "index_folder", json::Object{{"folder", r.folder}})), r.message);
  }
  EXPECT_TRUE(srv_->GetFolders().List().empty());
  EXPECT_TRUE(attached.empty());

  json::Value first = JsonAnswer(Call(*srv_, "index_folder", json::Object{{"folder", blocker.Path()}}));
  // Waits until the blocker's task occupies the worker. Submitting the second folder earlier could
  // let its task start, and the next call would then have no queued task to merge into.
  ASSERT_TRUE(Eventually([&] { return srv_->Tasks().ViewForTesting(Str(first, "task_id"))->state == "running"; }));
  // Given untrimmed and through a "..", the folder is still one folder.
  const std::string spelled = f.Path() + "/../" + path::Base(f.Path());
  // For a folder /tmp/x the spelling is /tmp/x/../x. Both spellings must resolve to one path, or
  // the two calls would give two tasks and two registered folders.
  json::Value a = JsonAnswer(Call(*srv_, "index_folder", json::Object{{"folder", spelled}, {"no_vlm", true}}));
  json::Value b = JsonAnswer(Call(*srv_, "index_folder", json::Object{{"folder", f.Path()}, {"no_vlm", true}}));
  EXPECT_EQ(Keys(a), (std::vector<std::string>{"task_id", "state", "note"}));
  EXPECT_EQ(Str(a, "state"), "queued");
  // The second call for the same folder joins the task already queued and gets its id; the
  // blocker's task belongs to another folder and keeps its own.
  EXPECT_EQ(Str(a, "task_id"), Str(b, "task_id"));
  EXPECT_NE(Str(a, "task_id"), Str(first, "task_id"));
  EXPECT_EQ(Str(a, "note"), "索引已提交，用 index_status 查询进度；期间 list_videos/search 可查已有数据");
  EXPECT_THAT(srv_->GetFolders().List(), ElementsAre(blocker.Path(), f.Path()));
  {
    std::lock_guard lock(mu);
    // The callback runs once per accepted call, even when the task is merged: three calls give
    // three entries, with the second folder twice, although the folder list above holds it once.
    EXPECT_THAT(attached, ElementsAre(blocker.Path(), f.Path() + " no_vlm", f.Path() + " no_vlm"));
  }
  const auto view = srv_->Tasks().ViewForTesting(Str(a, "task_id"));
  ASSERT_TRUE(view);
  EXPECT_EQ(view->kind, "folder");
  EXPECT_EQ(view->folder, f.Path());
  EXPECT_TRUE(view->no_vlm);
  EXPECT_FALSE(view->manual);
  release = true;
}

// index_folder adds the folder as the folder-add endpoint does: its
// no-vision option is what the folder list and its rescans go by.
TEST_F(CatalogToolsTest, IndexFolderStoresTheFolderOption) {
  // Tasks finish at once here, since the test looks at the stored option and not at indexing.
  srv_->Tasks().SetExecutorForTesting([](const TaskExecution&) -> Result<void> { return {}; });
  SearchFolder f;
  f.Done();
  (void)JsonAnswer(Call(*srv_, "index_folder", json::Object{{"folder", f.Path()}, {"no_vlm", true}}));
  EXPECT_TRUE(srv_->GetFolders().NoVLM(f.Path()));
}

// Covers the difference between null and []: an id that matches no task answers null, while asking
// for all tasks when there are none answers an empty list. Missing arguments, sent as a JSON null,
// work like an empty object.
TEST_F(CatalogToolsTest, IndexStatusAnswersNullForAnUnknownIdAndAListOtherwise) {
  srv_->Tasks().SetExecutorForTesting([](const TaskExecution&) -> Result<void> { return {}; });
  EXPECT_EQ(Encode(JsonAnswer(Call(*srv_, "index_status", json::Object{}))), R"({"tasks":[]})");
  EXPECT_EQ(Encode(JsonAnswer(Call(*srv_, "index_status", json::Value()))), R"({"tasks":[]})");
  SearchFolder f;
  f.Done();
  json::Value task = JsonAnswer(Call(*srv_, "index_folder", json::Object{{"folder", f.Path()}}));
  const std::string id = Str(task, "task_id");
  // The state checks below expect "done", so the task has to finish first; reading the status
  // straight away could still see it queued or running.
  ASSERT_TRUE(Eventually([&] { return srv_->Tasks().ViewForTesting(id)->state == "done"; }));

  EXPECT_EQ(Encode(JsonAnswer(Call(*srv_, "index_status", json::Object{{"task_id", "t999"}}))), R"({"tasks":null})");
  // The id is not trimmed.
  EXPECT_EQ(Encode(JsonAnswer(Call(*srv_, "index_status", json::Object{{"task_id", " " + id}}))),
            R"({"tasks":null})");
  json::Value one = JsonAnswer(Call(*srv_, "index_status", json::Object{{"task_id", id}}));
  ASSERT_EQ(one.Find("tasks")->if_array()->size(), 1u);
  EXPECT_EQ(Str((*one.Find("tasks")->if_array())[0], "state"), "done");
  EXPECT_EQ(Str((*one.Find("tasks")->if_array())[0], "folder"), f.Path());
  json::Value all = JsonAnswer(Call(*srv_, "index_status", json::Object{}));
  EXPECT_EQ(all.Find("tasks")->if_array()->size(), 1u);
}

// Two folders whose catalogues a test wrote: videos with and without
// transcript, shots and source files.
class ListingTest : public CatalogToolsTest {
 protected:
  // Fills each folder with one full video and one bare one. The full one has two segments, one
  // shot and a "done" source whose file exists; the bare one has a "failed" source with no path.
  void SetUp() override {
    CatalogToolsTest::SetUp();
    // b's path sorts after a's whatever the temporary names are.
    for (SearchFolder* f : {&a_, &b_}) {
      // a_ gets full video 2 and bare video 1; b_ gets full video 1 and bare video 3. Id 1 is thus
      // in both folders with different content, and in a_ the insertion order is not the id order.
      const std::string first = f->AddVideo(f == &a_ ? 2 : 1);
      const std::string second = f->AddVideo(f == &a_ ? 1 : 3);
      f->AddSegments(first, {{0, "", 0, 1.5, "你好"}, {0, "", 1.5, 3, "世界"}});
      f->AddShots(first, {{0, "", 0, 2, "frames/" + first + "/grid_001.jpg", "开场"}});
      f->AddSource(first, "done", "sources/" + first + ".vsx");
      Put(*f, "sources/" + first + ".vsx", "<vsx>" + f->Path() + "/" + first + "</vsx>");
      f->AddSource(second, "failed", "");
      f->Done();
    }
    // Swaps the pointers and leaves the folders as they are. Tests about path order go through lo_
    // and hi_; tests that need to know which id is the full one name b_ directly, as
    // GetVideoAnswersListsAndItsProjectedForm does.
    if (a_.Path() > b_.Path()) std::swap(lo_, hi_);
    Attach(b_);
    Attach(a_);
  }

  SearchFolder a_, b_;
  SearchFolder* lo_ = &a_;
  SearchFolder* hi_ = &b_;
};

TEST_F(ListingTest, ListVideosSortsByFolderThenIdAndProjectsExactlyTheAskedKeys) {
  // The higher path comes first and is repeated, so an answer in request order would not be
  // sorted, and one that read the repeated folder twice would have six rows instead of four.
  json::Array folders{hi_->Path(), lo_->Path(), hi_->Path()};
  json::Value full = JsonAnswer(Call(*srv_, "list_videos", json::Object{{"folders", folders}}));
  const json::Array& rows = *full.Find("videos")->if_array();
  ASSERT_EQ(rows.size(), 4u);
  std::vector<std::pair<std::string, std::string>> order;
  for (const json::Value& r : rows) order.emplace_back(Str(r, "folder"), Str(r, "video_id"));
  // Pairs compare by folder first and by id second, which is the order under test. The size check
  // above keeps an empty listing from passing as sorted.
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << Encode(full);
  EXPECT_EQ(order[0].first, lo_->Path());
  EXPECT_EQ(Keys(rows[0]), (std::vector<std::string>{"folder", "video_id", "filename", "filepath", "duration_sec",
                                                     "status", "size_bytes", "segments", "shots", "indexed_at",
                                                     "source"}));
  for (const json::Value& r : rows) {
    // Two segments mark the full video. The ids can't be used for this, since video 1 is full in
    // one folder and bare in the other.
    const bool transcribed = r.Find("segments")->ToInt64() == 2;
    EXPECT_EQ(r.Find("shots")->ToInt64(), transcribed ? 1 : 0);
    EXPECT_EQ(Str(r, "source"), transcribed ? "done" : "failed");
  }

  // vsx is not a key of the full record and appears only when asked for. The keys come back in the
  // order of the request, here vsx before video_id.
  json::Value vsx = JsonAnswer(
      Call(*srv_, "list_videos", json::Object{{"folders", folders}, {"fields", Strings({"vsx", "video_id"})}}));
  for (const json::Value& r : *vsx.Find("videos")->if_array()) {
    EXPECT_EQ(Keys(r), (std::vector<std::string>{"vsx", "video_id"}));
    const std::string text = Str(r, "vsx");
    // Each row carries its own video's file, or nothing.
    if (!text.empty()) {
      // SetUp wrote the video's id into its own source file, so this ending fails if the text of
      // another video lands in the row.
      EXPECT_THAT(text, HasSubstr("/" + Str(r, "video_id") + "</vsx>"));
    }
  }
  int with_text = 0;
  // Without this count the loop above would also pass if all texts were empty. The two full videos
  // have files and the two bare ones do not, so the sum is 2.
  for (const json::Value& r : *vsx.Find("videos")->if_array()) with_text += Str(r, "vsx").empty() ? 0 : 1;
  EXPECT_EQ(with_text, 2);

  // A field asked for twice appears once in the row.
  json::Value twice = JsonAnswer(Call(
      *srv_, "list_videos", json::Object{{"folders", json::Array{lo_->Path()}}, {"fields", Strings({"source", "source"})}}));
  EXPECT_EQ(Keys((*twice.Find("videos")->if_array())[0]), (std::vector<std::string>{"source"}));

  // The refusal quotes the unknown name and lists the accepted ones: the eleven keys of the full
  // record, then vsx.
  EXPECT_EQ(ErrorText(Call(*srv_, "list_videos",
                           json::Object{{"folders", json::Array{lo_->Path()}}, {"fields", Strings({"bogus"})}})),
            "未知字段 \"bogus\"；可选：folder, video_id, filename, filepath, duration_sec, status, size_bytes, "
            "segments, shots, indexed_at, source, vsx");
  EXPECT_EQ(ErrorText(Call(*srv_, "list_videos", json::Object{{"folders", json::Array{"/nowhere"}}})),
            "folder 未注册: /nowhere（先用 index_folder 注册）");
  // An empty folder list is turned down while the arguments are checked against the input schema,
  // hence the different prefix.
  EXPECT_THAT(ErrorText(Call(*srv_, "list_videos", json::Object{{"folders", json::Array{}}})),
              StartsWith("validating \"arguments\": "));
}

// A NUL byte ends a path for the system calls; a folder text holding one
// names no folder, however the folder before it is registered. The refusals
// show the byte escaped.
TEST_F(ListingTest, AFolderWithANulByteIsNoRegisteredFolder) {
  // The byte is added as a std::string of length one, because a "\0" literal converted from a C
  // string would end there and add nothing. The message shows it as the four characters \x00.
  const std::string nul = lo_->Path() + std::string(1, '\0') + "x";
  const std::string shown = lo_->Path() + "\\x00x";
  const std::string unregistered = "folder 未注册: " + shown + "（先用 index_folder 注册）";
  // Video 1 exists in both folders. A lookup that cut the path at the NUL byte would therefore
  // reach a real video, and remove_video would delete it.
  const std::string id = testing::VideoID(1);
  testsupport::TempDir out;
  struct Case {
    std::string tool;
    json::Object args;
    std::string want;
  };
  // Most rows put the byte into the folder. download_clip gets a valid folder and carries it in
  // the output path, so its refusal comes from creating the output directory.
  const std::vector<Case> cases = {
      {"list_videos", {{"folders", json::Array{nul}}}, unregistered},
      {"get_video", {{"folder", nul}, {"video_id", id}}, unregistered},
      {"get_video_source", {{"folder", nul}, {"video_id", id}}, unregistered},
      {"get_frames", {{"folder", nul}, {"video_id", id}, {"start_sec", 0}, {"end_sec", 1}}, unregistered},
      {"remove_video", {{"folder", nul}, {"video_id", id}}, unregistered},
      {"search", {{"query", "你好"}, {"folders", json::Array{nul}}}, unregistered},
      {"index_folder", {{"folder", nul}}, "目录不存在: " + shown},
      {"download_clip",
       {{"folder", lo_->Path()}, {"video_id", id}, {"start_sec", 0}, {"end_sec", 1},
        {"output", out.Join("c.mp4") + std::string(1, '\0') + "x"}},
       "创建输出目录失败: mkdir " + out.Join("c.mp4") + "\\x00x: invalid argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    EXPECT_EQ(ErrorText(Call(*srv_, c.tool, c.args)), c.want);
  }
  EXPECT_EQ(srv_->GetFolders().List().size(), 2u);
  // Shows that remove_video did not act on the path as it reads up to the NUL byte. The last check
  // does the same for the clip: c.mp4 is the name a cut output path would have had.
  EXPECT_EQ(Str(JsonAnswer(Call(*srv_, "get_video", json::Object{{"folder", lo_->Path()}, {"video_id", id}})), "folder"),
            lo_->Path())
      << "nothing removed";
  EXPECT_FALSE(FileExists(out.Join("c.mp4")));
}

// The whole reply of a listing, byte for byte: key order, number forms,
// escapes, the omitted source, the text item beside the structured content.
// "{F}" stands for the folder and "{T}" for the catalogue's insert time.
TEST_F(CatalogToolsTest, ListVideosAnswersExactlyTheseBytes) {
  SearchFolder f;
  // Inserts one video and returns its id. The calls below use the numbers 3, 1, 2, while the
  // expected answer runs 1, 2, 3, so insertion order can't pass for id order.
  const auto add = [&](uint64_t n, std::string name, double duration, int64_t size, std::string_view status) {
    db::Video v;
    v.ID = testing::VideoID(n);
    // Must stay above the next line, which moves name away.
    v.Filepath = f.Path() + "/" + name;
    v.Filename = std::move(name);
    v.Duration = duration;
    v.SizeBytes = size;
    v.Status = std::string(status);
    Must(f.Catalogue().UpsertVideo(v));
    return v.ID;
  };
  // The values exercise the encoder: a quote, a backslash and a tab in the name, non-ASCII text, a
  // fraction and a 13-digit size. The later videos add zeros and 0.1.
  const std::string odd = add(3, "引号\"与\\反斜杠\t.mp4", 30.25, 1234567890123, db::kVideoDone);
  add(1, "b.mp4", 0, 0, db::kVideoPending);
  const std::string third = add(2, "c d.mp4", 0.1, 7, db::kVideoFailed);
  f.AddSegments(odd, {{0, "", 0, 1.5, "你好"}, {0, "", 1.5, 3, "世界"}});
  f.AddShots(odd, {{0, "", 0, 2, "frames/x/grid_001.jpg", ""}});
  f.AddSource(odd, "done", "sources/x.vsx");
  f.AddSource(third, "failed", "");
  // The insert time is set by the catalogue and can't be written down ahead, so it is read back
  // here and filled in for {T}.
  const std::string at = Must(f.Catalogue().ListVideos()).at(0).IndexedAt;
  f.Done();
  Attach(f);

  const auto expand = [&](std::string text) {
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"{F}", f.Path()}, {"{T}", at}}) {
      // The search restarts at the beginning after each replacement, so a replacement must not
      // contain its own placeholder, or the loop would never end.
      for (size_t i; (i = text.find(from)) != std::string::npos;) text.replace(i, from.size(), to);
    }
    return text;
  };
  // Returns the reply as raw text. Call would parse it, and the byte comparison would lose its
  // subject.
  const auto reply = [&](const json::Object& args) {
    json::Object params{{"name", "list_videos"}, {"arguments", args}};
    auto r = srv_->MCPServer().Call(Context(), "tools/call", json::Value(std::move(params)), "");
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::string();
  };
  // Builds the envelope from the structured JSON, which appears twice: once as an escaped string
  // in the text item, then as it is. For example {"a":1} becomes "{\"a\":1}" in the first place. A
  // success carries no isError key.
  const auto wrap = [](const std::string& structured) {
    std::string text;
    json::Writer(text).String(structured);
    return R"({"content":[{"type":"text","text":)" + text + R"(}],"structuredContent":)" + structured + "}";
  };
  // The test ids differ in their last digit, so the 63-character prefix is shared and the expected
  // text adds 1, 2 or 3.
  const std::string id = testing::VideoID(0).substr(0, 63);
  const std::string full = expand(
      R"({"videos":[)"
      R"({"folder":"{F}","video_id":")" + id + R"(1","filename":"b.mp4","filepath":"{F}/b.mp4","duration_sec":0,)"
      R"("status":"pending","size_bytes":0,"segments":0,"shots":0,"indexed_at":"{T}"},)"
      R"({"folder":"{F}","video_id":")" + id + R"(2","filename":"c d.mp4","filepath":"{F}/c d.mp4",)"
      R"("duration_sec":0.1,"status":"failed","size_bytes":7,"segments":0,"shots":0,"indexed_at":"{T}",)"
      R"("source":"failed"},)"
      R"({"folder":"{F}","video_id":")" + id + R"(3","filename":"引号\"与\\反斜杠\t.mp4",)"
      R"("filepath":"{F}/引号\"与\\反斜杠\t.mp4","duration_sec":30.25,"status":"done",)"
      R"("size_bytes":1234567890123,"segments":2,"shots":1,"indexed_at":"{T}","source":"done"}]})");
  EXPECT_EQ(reply({{"folders", json::Array{f.Path()}}}), wrap(full));
  // Projection keeps an asked key even when it has no value. The first video has no source state:
  // the full form leaves source out, while this one writes "".
  const std::string projected = expand(
      R"({"videos":[{"source":"","duration_sec":0},{"source":"failed","duration_sec":0.1},)"
      R"({"source":"done","duration_sec":30.25}]})");
  EXPECT_EQ(reply({{"folders", json::Array{f.Path()}}, {"fields", Strings({"source", "duration_sec"})}}),
            wrap(projected));
}

TEST_F(ListingTest, GetVideoAnswersListsAndItsProjectedForm) {
  // In b_ video 1 is the full one and video 3 the bare one, as SetUp assigned them.
  const std::string transcribed = testing::VideoID(1), bare = testing::VideoID(3);
  json::Value full =
      JsonAnswer(Call(*srv_, "get_video", json::Object{{"folder", b_.Path()}, {"video_id", transcribed}}));
  EXPECT_EQ(Keys(full), (std::vector<std::string>{"folder", "video", "meta", "segments", "shots"}));
  EXPECT_EQ(Str(full, "folder"), b_.Path());
  EXPECT_EQ(Str(full, "meta"), "{}");
  EXPECT_EQ(Encode(*full.Find("segments")),
            R"([{"start_sec":0,"end_sec":1.5,"text":"你好"},{"start_sec":1.5,"end_sec":3,"text":"世界"}])");
  EXPECT_EQ(Encode(*full.Find("shots")),
            R"([{"start_sec":0,"end_sec":2,"grid_image":"frames/)" + transcribed + R"(/grid_001.jpg","description":"开场"}])");
  const json::Value& video = *full.Find("video");
  EXPECT_EQ(video.Find("segments")->ToInt64(), 2);
  // The nested record leaves source out although this video has a "done" source in the catalogue;
  // list_videos is the tool that reports it.
  EXPECT_EQ(video.Find("source"), nullptr);

  // A video without transcript or shots answers empty lists. Null in these places is kept for the
  // projected form.
  json::Value empty = JsonAnswer(Call(*srv_, "get_video", json::Object{{"folder", b_.Path()}, {"video_id", bare}}));
  EXPECT_EQ(Encode(*empty.Find("segments")), "[]");
  EXPECT_EQ(Encode(*empty.Find("shots")), "[]");

  Answer projected = Call(*srv_, "get_video", json::Object{{"folder", b_.Path()},
                                                           {"video_id", transcribed},
                                                           {"fields", Strings({"segments"})}});
  json::Value p = JsonAnswer(projected);
  // In the projected form the asked fields move inside video. The outer keys that the output
  // schema requires remain, with folder empty and both lists null, and the empty meta is left out.
  EXPECT_EQ(Encode(p), R"({"folder":"","video":{"segments":[{"start_sec":0,"end_sec":1.5,"text":"你好"},)"
                       R"({"start_sec":1.5,"end_sec":3,"text":"世界"}]},"segments":null,"shots":null})");
  json::Value all = JsonAnswer(Call(*srv_, "get_video",
                                    json::Object{{"folder", b_.Path()},
                                                 {"video_id", bare},
                                                 {"fields", Strings({"meta", "vsx", "folder", "video", "shots"})}}));
  EXPECT_EQ(Keys(*all.Find("video")), (std::vector<std::string>{"meta", "vsx", "folder", "video", "shots"}));
  EXPECT_EQ(Str(*all.Find("video"), "vsx"), "");
  EXPECT_EQ(Encode(*all.Find("video")->Find("shots")), "[]");
  // The choices here are the answer's top-level fields and vsx. video_id, which list_videos
  // accepts, is therefore unknown.
  EXPECT_EQ(ErrorText(Call(*srv_, "get_video", json::Object{{"folder", b_.Path()},
                                                              {"video_id", bare},
                                                              {"fields", Strings({"video_id"})}})),
            "未知字段 \"video_id\"；可选：folder, video, meta, segments, shots, vsx");
  EXPECT_THAT(ErrorText(Call(*srv_, "get_video", json::Object{{"folder", b_.Path()}, {"video_id", "ABC"}})),
              StartsWith("validating \"arguments\": "));
}

// A video of five shots of 2 s whose grids are files "grid-<n>".
class FramesTest : public CatalogToolsTest {
 protected:
  // Leaves the catalogue open: tests may still add videos and sources, and then call Done() and
  // Attach themselves.
  void SetUp() override {
    CatalogToolsTest::SetUp();
    id_ = f_.AddVideo(7);
    std::vector<db::Shot> shots;
    for (int i = 0; i < 5; ++i) {
      // For i = 2 this gives grid_003.jpg covering 4 to 6 s with the content "grid-3". The files
      // are not real images; the content is what identifies a grid in the answer.
      const std::string rel = Sprintf("frames/%s/grid_%03d.jpg", id_, i + 1);
      shots.push_back({0, "", 2.0 * i, 2.0 * i + 2, rel, ""});
      Put(f_, rel, Sprintf("grid-%d", i + 1));
    }
    f_.AddShots(id_, shots);
    // A video with neither shots nor a source file, for the cases where nothing is found.
    other_ = f_.AddVideo(8);
  }

  // Fills in the folder, and the five-shot video unless the caller names another one.
  Answer Frames(json::Object args) {
    args.Set("folder", f_.Path());
    if (!args.Contains("video_id")) args.Set("video_id", id_);
    return Call(*srv_, "get_frames", std::move(args));
  }

  // The grid numbers of the image items, and their place in the content.
  static std::string Layout(const Answer& a) {
    std::vector<std::string> items;
    for (size_t i = 0; i < a.content.size(); ++i) {
      if (a.Type(i) == "image") {
        EXPECT_EQ(Str(a.content[i], "mimeType"), "image/jpeg");
        // Decodes the image data back to the file content, so the result reads like "grid-2 text
        // grid-3". Data that is not valid base64 shows as "?".
        items.push_back(base64::Std.Decode(Str(a.content[i], "data")).value_or("?"));
      } else {
        items.push_back("text");
      }
    }
    return strings::Join(items, " ");
  }

  SearchFolder f_;
  std::string id_, other_;
};

TEST_F(FramesTest, GetFramesSelectsAtMostThreeGridsWithTheCaptionAfterTheFirst) {
  f_.Done();
  Attach(f_);
  struct Case {
    std::string name;
    json::Object args;
    std::string layout;
    std::string note;
  };
  const std::string limit = "已达单次返回上限，请缩小时间段获取更多网格";
  // With no end, or a negative one, the selection runs on from the grid holding the start: 7 lies
  // in 6 to 8 s and gives grids 4 and 5. The range 2.5 to 4 includes grid 3, which begins exactly
  // at 4. The limit note appears once three grids are returned, even for a start of 5, where none
  // are left after them.
  for (const Case& c : {
           Case{"from the start, no end", {{"start_sec", 0}}, "grid-1 text grid-2 grid-3", limit},
           Case{"inside the third grid, no end", {{"start_sec", 5}}, "grid-3 text grid-4 grid-5", limit},
           Case{"near the end, no end", {{"start_sec", 9}}, "grid-5 text", ""},
           Case{"negative end means none", {{"start_sec", 7}, {"end_sec", -1}}, "grid-4 text grid-5", ""},
           Case{"a range touching two grids", {{"start_sec", 2.5}, {"end_sec", 4}}, "grid-2 text grid-3", ""},
           Case{"a whole range", {{"start_sec", 0}, {"end_sec", 100}}, "grid-1 text grid-2 grid-3", limit},
       }) {
    SCOPED_TRACE(c.name);
    Answer a = Frames(c.args);
    ASSERT_FALSE(a.is_error) << a.Text();
    EXPECT_EQ(Layout(a), c.layout);
    EXPECT_EQ(Str(a.structured, "note"), c.note);
    EXPECT_EQ(Str(a.structured, "folder"), f_.Path());
    const json::Array& images = *a.structured.Find("images")->if_array();
    // Each grid name in the layout has one hyphen and "text" has none, so counting hyphens counts
    // the images.
    EXPECT_EQ(images.size(), static_cast<size_t>(std::count(c.layout.begin(), c.layout.end(), '-')));
    // Character 5 follows "grid-" and is the number of the first grid; with "00" before it, "3"
    // becomes grid_003.jpg. This works for single-digit grids.
    EXPECT_EQ(Str(images[0], "grid_image"), Sprintf("frames/%s/grid_%s.jpg", id_, "00" + c.layout.substr(5, 1)));
  }
  Answer caption = Frames({{"start_sec", 2.5}, {"end_sec", 4}});
  EXPECT_EQ(caption.Text(1),
            Sprintf("网格图 grid_image=frames/%s/grid_002.jpg（2-4 秒）——图片见上，帧右下角为时间戳水印", id_));

  // A time range beyond the video is a success, not an error: a text item explains it and images
  // is null. A video without shots gets the same layout.
  Answer beyond = Frames({{"start_sec", 50}, {"end_sec", 60}});
  ASSERT_FALSE(beyond.is_error);
  EXPECT_EQ(Layout(beyond), "text");
  EXPECT_EQ(beyond.Text(), "该时间段没有帧网格（可能尚未索引或时间超出时长）");
  EXPECT_EQ(Encode(beyond.structured),
            R"({"video_id":")" + id_ + R"(","folder":")" + f_.Path() + R"(","images":null,"note":""})");
  Answer none = Frames({{"start_sec", 0}, {"video_id", other_}});
  EXPECT_EQ(Layout(none), "text");
}

// Paths in a catalogue that arrived with the folder lead nowhere outside
// its data directory, and nothing but a regular file is read.
TEST_F(FramesTest, GridAndSourcePathsThatLeaveTheDataDirectoryReadNothing) {
  // The file lies beside the source folder, outside it. From ".tavik" the relative form climbs
  // twice, first to the folder and then to its parent, and so names the same file.
  const std::string secret = path::Join(path::Dir(f_.Path()), "secret-" + path::Base(f_.Path()));
  Must(WriteFile(secret, "TOP SECRET"));
  const std::string rel_secret = "../../" + path::Base(secret);
  Must(MakeDirs(path::Join({f_.Path(), ".tavik", "frames", "fifo"})));
  // Opening a FIFO for reading normally blocks until a writer appears, so a tool that opened it
  // like a regular file would hang here rather than fail.
  ASSERT_EQ(::mkfifo(path::Join({f_.Path(), ".tavik", "frames", "fifo", "grid.jpg"}).c_str(), 0644), 0);
  ASSERT_EQ(::symlink(secret.c_str(), path::Join({f_.Path(), ".tavik", "frames", "link.jpg"}).c_str()), 0);
  struct Case {
    std::string stored;
  };
  // The paths leave the directory by "..", by being absolute and by a symlink, or stay inside it
  // and name something other than a regular file.
  const std::vector<std::string> hostile = {rel_secret, secret, "frames/link.jpg", "frames/fifo/grid.jpg",
                                            "frames/fifo", ""};
  const std::string victim = f_.AddVideo(20);
  for (size_t i = 0; i < hostile.size(); ++i) {
    // One video per path, with ids from 30 on. The same path serves as grid image and as source
    // file, so one loop below can test both tools.
    const std::string id = f_.AddVideo(30 + i);
    f_.AddShots(id, {{0, "", 0, 2, hostile[i], ""}});
    f_.AddSource(id, "done", hostile[i]);
  }
  f_.AddSource(victim, "done", "sources/" + victim + ".vsx");
  f_.Done();
  Attach(f_);
  for (size_t i = 0; i < hostile.size(); ++i) {
    SCOPED_TRACE(hostile[i]);
    const std::string id = testing::VideoID(30 + i);
    Answer frames = Frames({{"start_sec", 0}, {"video_id", id}});
    EXPECT_THAT(ErrorText(frames), StartsWith("读取网格图 " + hostile[i] + ": "));
    EXPECT_THAT(frames.Text(), ::testing::Not(HasSubstr("TOP SECRET")));
    Answer source = Call(*srv_, "get_video_source", json::Object{{"folder", f_.Path()}, {"video_id", id}});
    EXPECT_THAT(ErrorText(source), StartsWith("读取源文件失败（可重新生成后重试）: "));
    // Listing does not fail over a source file it can't read; the row's vsx is empty instead. This
    // also covers the video whose source file was never written.
    json::Value listed = JsonAnswer(Call(
        *srv_, "list_videos", json::Object{{"folders", json::Array{f_.Path()}}, {"fields", Strings({"vsx"})}}));
    for (const json::Value& r : *listed.Find("videos")->if_array()) EXPECT_EQ(Str(r, "vsx"), "");
  }
  // A missing file reads as missing.
  EXPECT_THAT(ErrorText(Call(*srv_, "get_video_source", json::Object{{"folder", f_.Path()}, {"video_id", victim}})),
              HasSubstr("no such file or directory"));
}

TEST_F(FramesTest, GetVideoSourceAnswersTheWholeFileWhateverTheFields) {
  f_.AddSource(id_, "done", "sources/" + id_ + ".vsx");
  Put(f_, "sources/" + id_ + ".vsx", "<vsx>整片</vsx>\n");
  const std::string failed = f_.AddVideo(9);
  f_.AddSource(failed, "failed", "");
  f_.Done();
  Attach(f_);
  // A null stands for leaving the argument out. The unknown name is accepted here, unlike in
  // list_videos and get_video, and all three calls must give the same whole answer.
  for (json::Value fields : {json::Value(), json::Value(Strings({"xml"})), json::Value(Strings({"bogus"}))}) {
    json::Object args{{"folder", f_.Path()}, {"video_id", id_}};
    if (!fields.is_null()) args.Set("fields", fields);
    json::Value v = JsonAnswer(Call(*srv_, "get_video_source", args));
    EXPECT_EQ(Keys(v), (std::vector<std::string>{"folder", "video_id", "filename", "source"}));
    EXPECT_EQ(Str(v, "filename"), "7.mp4");
    // engine and error are empty for this source and are left out by omit_empty, so three of the
    // five keys remain.
    EXPECT_EQ(Keys(*v.Find("source")), (std::vector<std::string>{"status", "updated_at", "xml"}));
    EXPECT_EQ(Str(*v.Find("source"), "xml"), "<vsx>整片</vsx>\n");
  }
  // No source state at all gives this advice to generate one. The failed video below has a state
  // but no file, and so gets the read error instead.
  EXPECT_EQ(ErrorText(Call(*srv_, "get_video_source", json::Object{{"folder", f_.Path()}, {"video_id", other_}})),
            "该视频尚未生成视频源文件（在配置面板开启自动生成，或在「视频」页手动生成后重试）");
  EXPECT_THAT(ErrorText(Call(*srv_, "get_video_source", json::Object{{"folder", f_.Path()}, {"video_id", failed}})),
              StartsWith("读取源文件失败（可重新生成后重试）: "));
}

// The parameter is the vector engine the folder is built with. The test creates its own server and
// folder, so it does not use the shared fixture.
class RemoveVideoTest : public ::testing::TestWithParam<std::string_view> {};

// The catalogue row goes first, then the frames, the source file, the
// anchors and the vectors a separate vector database holds; the video file
// stays.
TEST_P(RemoveVideoTest, RemovesTheCatalogueRowThenFilesAndVectors) {
  testing::EngineCalls calls;
  auto srv = testing::SearchServer(config::Config{}, calls, nullptr);
  SearchFolder f(GetParam());
  const std::string gone = f.AddVideo(1), kept = f.AddVideo(2);
  for (const std::string& id : {gone, kept}) {
    f.AddShots(id, {{0, "", 0, 2, "frames/" + id + "/grid_001.jpg", ""}});
    // The removed video gets items 1 to 3 and the kept one 11 to 13. All vectors are equal, so
    // they tie in a search and nothing but the removal decides which are found.
    for (int64_t item = 1; item <= 3; ++item) f.AddVector("m", "segment", item + (id == gone ? 0 : 10), id, {1, 0, 0});
    const std::string frames = path::Join({f.Path(), ".tavik", "frames", id});
    Must(MakeDirs(frames));
    Must(WriteFile(frames + "/grid_001.jpg", "jpg"));
    Must(MakeDirs(vsx::AnchorsDir(f.Path(), id)));
    Must(WriteFile(vsx::AnchorsDir(f.Path(), id) + "/s1_first.jpg", "jpg"));
    Must(WriteFile(vsx::VSXPath(f.Path(), id), "<vsx/>"));
  }
  // The video file of the video to be removed, there to show that it survives the removal.
  Must(WriteFile(f.Path() + "/1.mp4", "video"));
  f.Done();
  ASSERT_FALSE(srv->GetFolders().Attach(f.Path()).error);

  json::Value out = JsonAnswer(Call(*srv, "remove_video", json::Object{{"folder", f.Path()}, {"video_id", gone}}));
  EXPECT_EQ(Encode(out), R"({"removed":true,"note":"已移除索引与帧图（原视频文件未动）: )" + f.Path() + R"(/1.mp4"})");
  EXPECT_TRUE(FileExists(f.Path() + "/1.mp4"));
  EXPECT_FALSE(FileExists(path::Join({f.Path(), ".tavik", "frames", gone})));
  EXPECT_FALSE(FileExists(vsx::VSXPath(f.Path(), gone)));
  EXPECT_FALSE(FileExists(vsx::AnchorsDir(f.Path(), gone)));
  EXPECT_TRUE(FileExists(path::Join({f.Path(), ".tavik", "frames", kept, "grid_001.jpg"})));
  EXPECT_TRUE(FileExists(vsx::VSXPath(f.Path(), kept)));

  auto sources = Must(srv->GetFolders().For({f.Path()}));
  // Asks the folder's vector store directly, because the tool's answer says nothing about vectors.
  // The kept video still has its three.
  EXPECT_TRUE(Must(sources[0].vecs->EmbeddingCountsForVideo("m", gone)).empty());
  EXPECT_EQ(Must(sources[0].vecs->EmbeddingCountsForVideo("m", kept)).at("segment"), 3);
  // The removed video no longer takes any of the k places.
  auto hits = Must(sources[0].vecs->Search("m", std::vector<float>{1, 0, 0}, 3, {}));
  // The search asks for three and the kept video has exactly three vectors. If those of the
  // removed video were still there, they could fill some of the places.
  EXPECT_EQ(hits.size(), 3u);
  for (const auto& h : hits) EXPECT_EQ(h.VideoID, kept);
  json::Value listed = JsonAnswer(Call(*srv, "list_videos", json::Object{{"folders", json::Array{f.Path()}}}));
  EXPECT_EQ(listed.Find("videos")->if_array()->size(), 1u);

  // A second removal is an error naming the folder and the id, not a success with removed set to
  // false.
  EXPECT_THAT(ErrorText(Call(*srv, "remove_video", json::Object{{"folder", f.Path()}, {"video_id", gone}})),
              StartsWith("目录 " + f.Path() + " 的索引中没有 video_id=" + gone + " 对应的视频"));
  // Locals are destroyed in reverse order, the folder before the server, so the server is closed
  // here while its folder still exists.
  srv->Close();
}

// Runs the test once per vector engine. The engine's name becomes part of the test name, which
// GoogleTest limits to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Engines, RemoveVideoTest, ::testing::Values(vstore::kEngineBlob, vstore::kEngineSqliteVec),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace tavik::server
