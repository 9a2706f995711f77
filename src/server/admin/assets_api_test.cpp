/*
 * Drives the asset endpoint in-process against two folders with real catalogues and source files
 * on disk, then checks the JSON replies and the cache's parse counter. The fixture writes each
 * source file, records it in the folder's database and closes that handle before the folders are
 * attached. Requests then go through the folder manager, while a lambda notes which names each one
 * asked for. The last test uses neither endpoint nor cache: it hands parsed documents to
 * BuildAssetViews, built from the same one-shot template.
 */
#include "server/admin/assets_api.h"

#include <filesystem>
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
#include "vsx/doc.h"

namespace tavik::server {
namespace {

namespace fs = std::filesystem;
using http::testing::MakeRequest;
using http::testing::Recorder;
using testsupport::Must;
using testing::HexVideoID;

// A source file of `title` declaring the assets of `decl` and one shot
// whose action refers to `refs` and whose lines are spoken by `speakers`.
std::string Doc(std::string_view title, std::string_view decl, std::string_view refs,
                const std::vector<std::string>& speakers = {}, std::string_view anchors = "") {
  // The pieces are pasted in without XML escaping, so callers pass well-formed fragments and plain
  // text. The single shot starts at 1 and lasts 2, which is where the end of 3.0 checked in the
  // last test comes from.
  std::string lines;
  for (const std::string& s : speakers) lines += "<dialogue speaker=\"" + s + "\">话</dialogue>";
  return Sprintf(R"(<?xml version="1.0" encoding="UTF-8"?>
<vsx xmlns="https://tavik.dev/vsx/1" version="1" title="%s" duration="10">
  <assets>%s</assets>
  <timeline><scene id="s1"><shot id="k1" start="1" duration="2"><action refs="%s">动作</action>%s%s</shot></scene></timeline>
</vsx>
)",
                 title, decl, refs, lines, anchors);
}

// Collects one string per asset in reply order. An asset without the key still yields a slot,
// "<absent>", so positions keep matching the assets. The reply must hold an "assets" array,
// because the lookup is dereferenced directly.
std::vector<std::string> Field(const json::Value& reply, std::string_view key) {
  std::vector<std::string> out;
  for (const json::Value& a : *reply.Find("assets")->if_array()) {
    const json::Value* v = a.Find(key);
    out.emplace_back(v == nullptr ? "<absent>" : std::string(v->AsString()));
  }
  return out;
}

// The endpoint over two registered folders with real catalogues, resolving
// the names it is handed as the searches do (none: every folder).
class AssetsAPITest : public ::testing::Test {
 protected:
  // Video numbers run against file names in folder one (b.mp4 is 1, a.mp4 is 2), so a reply in
  // file name order cannot be confused with one in id or insertion order.
  void SetUp() override {
    root_ = fs::canonical(dir_.path()).string();
    one_ = root_ + "/one";
    two_ = root_ + "/two";
    const std::string who = R"(<character id="host" name="主持人"/><location id="hall" name="大厅"/>)"
                            R"(<prop id="cup" name="杯子"/>)";
    // The refs are written cup, hall, host, the reverse of the order expected in the reply, so the
    // kind ordering has to come from the sort.
    AddVideo(one_, 1, "b.mp4", db::kSourceDone, Doc("乙", who, "cup hall host"));
    AddVideo(one_, 2, "a.mp4", db::kSourceDone, Doc("甲", who, "host"));
    // A valid document whose source is still pending: it must stay out of every reply because of
    // its status alone.
    AddVideo(one_, 3, "c.mp4", db::kSourcePending, Doc("未完成", who, "host"));
    // Finished but malformed: it adds no assets and must not turn the whole request into an error.
    AddVideo(one_, 4, "d.mp4", db::kSourceDone, "<vsx><timeline>");
    AddVideo(two_, 5, "a.mp4", db::kSourceDone, Doc("丙", who, "cup"));
    // Attached only after all rows are written and the writing handles are closed.
    for (const std::string& f : {one_, two_}) ASSERT_FALSE(folders_.Attach(f).error);
  }
  // Runs before the fixture's members are destroyed, so the catalogues are closed while the
  // temporary directory still exists.
  void TearDown() override { registry_.CloseAll(); }

  void AddVideo(const std::string& folder, int n, const std::string& name, std::string_view source_status,
                const std::string& doc) {
    // The source row stores this path relative to the folder's .tavik directory, while the file
    // itself is written under the full path.
    const std::string rel = "sources/" + HexVideoID(n) + ".vsx";
    fs::create_directories(folder + "/.tavik/sources");
    ASSERT_TRUE(WriteFile(folder + "/.tavik/" + rel, doc).has_value());
    // Opens a handle of its own for each video and closes it before returning, so repeated calls
    // for one folder reopen the same index and add to it.
    auto c = Must(db::DB::Open(db::IndexDBPath(folder)));
    db::Video v;
    v.ID = HexVideoID(n);
    v.Filepath = folder + "/" + name;
    v.Filename = name;
    v.Status = std::string(db::kVideoDone);
    Must(c->UpsertVideo(v));
    Must(c->UpsertSource(db::Source{.VideoID = HexVideoID(n), .Status = std::string(source_status), .Engine = "",
                                    .Err = "", .Path = rel, .Title = "", .UpdatedAt = ""}));
    Must(c->Close());
  }
  Recorder Get(const std::string& query, std::string method = "GET") {
    Recorder w;
    api_.Assets(w, *MakeRequest({.method = std::move(method), .target = "/api/assets" + query}));
    return w;
  }

  testsupport::TempDir dir_;
  std::string root_, one_, two_;
  // Declaration order matters from here on: the manager uses the registry, and the API borrows the
  // cache and calls a lambda that uses the manager, so each is built after what it depends on and
  // destroyed before it.
  FolderRegistry registry_{[](std::string_view) {}};
  FolderManager folders_{registry_};
  std::vector<std::vector<std::string>> asked_;  // the names each request resolved
  AssetCache cache_;
  // The names are recorded before they are resolved, so a request that fails to resolve is noted
  // too. An empty list is recorded as empty and only then widened to every folder.
  AssetsAPI api_{cache_, [this](const std::vector<std::string>& names) {
                   asked_.push_back(names);
                   return folders_.For(names.empty() ? folders_.List() : names);
                 }};
};

TEST_F(AssetsAPITest, FoldersFromBothParametersInFolderFileKindAndIDOrder) {
  struct Case {
    std::string query;
    std::vector<std::string> want_asked;
    std::vector<std::string> want_files;  // folder/filename:id
  };
  const std::vector<std::string> one = {"one/a.mp4:host", "one/b.mp4:host", "one/b.mp4:hall", "one/b.mp4:cup"};
  std::vector<std::string> both = one;
  both.push_back("two/a.mp4:cup");
  // Blank names are dropped and the rest trimmed: " ,two,," asks for two alone. The last case asks
  // for two before one, since folder is read ahead of folders, yet the reply still lists one
  // first.
  const std::vector<Case> cases = {
      {"", {}, both},
      {"?folder=" + one_, {one_}, one},
      {"?folders=%20," + two_ + ",,", {two_}, {"two/a.mp4:cup"}},
      {"?folder=%20" + two_ + "%20&folders=" + one_, {two_, one_}, both},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // The record is shared by all cases, so it is emptied here to let the size check below prove
    // one resolution per request.
    asked_.clear();
    Recorder w = Get(c.query);
    ASSERT_EQ(w.status(), 200) << w.body;
    ASSERT_EQ(asked_.size(), 1u);
    EXPECT_EQ(asked_[0], c.want_asked);
    json::Value v = Must(json::Parse(w.body));
    EXPECT_EQ(v.Find("total")->ToInt64().value_or(-1), static_cast<int64_t>(c.want_files.size()));
    std::vector<std::string> got;
    for (const json::Value& a : *v.Find("assets")->if_array()) {
      const std::string folder(a.Find("folder")->AsString());
      // Cuts the root and its slash off the folder: with root "/tmp/x", "/tmp/x/one" becomes
      // "one".
      got.push_back(folder.substr(root_.size() + 1) + "/" + std::string(a.Find("filename")->AsString()) + ":" +
                    std::string(a.Find("id")->AsString()));
    }
    EXPECT_EQ(got, c.want_files);
  }
  Recorder w = Get("?folder=" + one_);
  json::Value v = Must(json::Parse(w.body));
  // The source rows were stored with an empty title, so the titles compared here come from the
  // parsed documents.
  EXPECT_EQ(Field(v, "kind"), (std::vector<std::string>{"character", "character", "location", "prop"}));
  EXPECT_EQ(Field(v, "video_title"), (std::vector<std::string>{"甲", "乙", "乙", "乙"}));
  EXPECT_EQ(Field(v, "name"), (std::vector<std::string>{"主持人", "主持人", "大厅", "杯子"}));
}

TEST_F(AssetsAPITest, RefusesOtherMethodsAndUnresolvableFolders) {
  // The directory exists on disk but is never attached, so the refusal is about registration. In
  // the third case one unregistered name fails the request although the other folder is known.
  const std::string nowhere = root_ + "/nowhere";
  fs::create_directories(nowhere);
  struct Case {
    std::string method, query;
    int want_status;
    std::string want_body;
  };
  const std::vector<Case> cases = {
      {"POST", "", 405, "不支持的请求方式\n"},
      {"GET", "?folder=" + nowhere, 400, "folder 未注册: " + nowhere + "（先用 index_folder 注册）\n"},
      {"GET", "?folders=" + one_ + "," + nowhere, 400, "folder 未注册: " + nowhere + "（先用 index_folder 注册）\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.query);
    Recorder w = Get(c.query, c.method);
    EXPECT_EQ(w.status(), c.want_status);
    EXPECT_EQ(w.body, c.want_body);
  }
}

TEST_F(AssetsAPITest, AFileIsParsedAgainOnlyWhenItChanges) {
  ASSERT_EQ(Get("?folder=" + two_).status(), 200);
  // Folder two has a single finished video, so one request costs exactly one parse and the second
  // is answered from the cache.
  const int64_t first = cache_.Parses();
  EXPECT_EQ(first, 1);
  ASSERT_EQ(Get("?folder=" + two_).status(), 200);
  EXPECT_EQ(cache_.Parses(), first);

  const std::string file = two_ + "/.tavik/sources/" + HexVideoID(5) + ".vsx";
  // The new document also differs in length (longer title, fewer declarations), so the change
  // shows in the file's size even if both writes share a timestamp.
  ASSERT_TRUE(WriteFile(file, Doc("丁 更长的标题", R"(<prop id="cup" name="杯子"/>)", "cup")).has_value());
  Recorder w = Get("?folder=" + two_);
  EXPECT_EQ(cache_.Parses(), first + 1);
  EXPECT_EQ(Field(Must(json::Parse(w.body)), "video_title"), std::vector<std::string>{"丁 更长的标题"});

  // A document that no longer parses shows nothing, and is tried afresh
  // each time rather than remembered.
  ASSERT_TRUE(WriteFile(file, "<vsx>").has_value());
  // Failed parses are counted as well: after the initial parse and the rewrite the counter stands
  // at 2, and the two broken requests take it to 3 and 4.
  for (int i = 1; i <= 2; ++i) {
    Recorder broken = Get("?folder=" + two_);
    EXPECT_EQ(broken.body, "{\"total\":0,\"assets\":[]}\n");
    EXPECT_EQ(cache_.Parses(), first + 1 + i);
  }
}

TEST(AssetViewsTest, AppearancesFramesAndReferences) {
  testsupport::TempDir dir;
  const std::string folder = fs::canonical(dir.path()).string();
  const std::string src = folder + "/.tavik/sources/";
  fs::create_directories(src + "refs");
  fs::create_directories(src + "an");
  // The contents are not real images, so a still is accepted for being there, not for being
  // decodable. refs/gone.jpg and an/gone.jpg are deliberately never created.
  for (const char* f : {"refs/here.jpg", "an/first.jpg", "an/last.jpg", "an/ref.jpg"}) {
    ASSERT_TRUE(WriteFile(src + f, "jpg").has_value());
  }
  db::Video video;
  video.ID = HexVideoID(1);
  video.Filename = "v.mp4";
  // Three situations: a has a reference image on disk, b names one that is missing, and c declares
  // none.
  const std::string decl = R"(<character id="a" name="甲" reference="refs/here.jpg"/>)"
                           R"(<character id="b" name="乙" reference="refs/gone.jpg"/>)"
                           R"(<character id="c" name="丙"/>)";
  struct Case {
    std::string name;
    std::string refs;
    std::vector<std::string> speakers;
    std::string anchors;
    std::vector<std::string> want;  // id:via:frame role:frame file, in order of first appearance
  };
  const std::string last = R"(<anchor role="last" href="an/last.jpg" at="2.5"/>)";
  const std::string first = R"(<anchor role="first" href="an/first.jpg" at="1"/>)";
  const std::string ref = R"(<anchor role="reference" href="an/ref.jpg" at="2"/>)";
  const std::string gone = R"(<anchor role="first" href="an/gone.jpg" at="1"/>)";
  // In SpeakerAndRef, c is both referred to and speaking, so its two routes are joined as
  // "refs+speaker"; b only speaks, and the undeclared narrator gets no view. The still cases put
  // the anchors out of order to show that role, not position, decides: first, then reference, then
  // last.
  const std::vector<Case> cases = {
      {"RefsInTheirOrder", "c b", {}, "", {"c:refs::", "b:refs::"}},
      {"SpeakerAndRef", "c", {"c", "b", "narrator"}, "", {"c:refs+speaker::", "b:speaker::"}},
      // The declared reference image wins over any still; a missing one is
      // no reference at all.
      {"ReferenceImage", "a", {}, last + first, {"a:refs:reference:sources/refs/here.jpg"}},
      {"FirstBeforeReferenceBeforeLast", "c", {}, last + ref + first, {"c:refs:first:sources/an/first.jpg"}},
      {"ReferenceBeforeLast", "b", {}, last + ref, {"b:refs:reference:sources/an/ref.jpg"}},
      {"MissingStillsLeftOut", "c", {}, gone + last, {"c:refs:last:sources/an/last.jpg"}},
      {"NoStills", "c", {}, gone, {"c:refs::"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<vsx::Doc> doc = vsx::Parse(Doc("题", decl, c.refs, c.speakers, c.anchors));
    ASSERT_TRUE(doc.has_value()) << doc.error().message();
    std::vector<std::string> got;
    for (const AssetView& v : BuildAssetViews(folder, video, *doc)) {
      ASSERT_EQ(v.Appearances.size(), 1u);
      // Without a frame a lone ":" stands in for role and file, so an entry such as "c:refs::"
      // keeps the same number of separators.
      got.push_back(v.ID + ":" + v.Appearances[0].Via + ":" + (v.Frame ? v.Frame->Role + ":" + v.Frame->File : ":"));
      EXPECT_EQ(v.Reference, v.ID == "a" ? "sources/refs/here.jpg" : "");
      EXPECT_EQ(v.Appearances[0].End, 3.0);
    }
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace tavik::server
