// GET /api/assets over hand-written source files and stills made by ffmpeg.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/paths.h"
#include "platform/json/parse.h"
#include "tests/service/video_test_support.h"

namespace tavik::testservice::videos {
namespace {

// Lays out two catalogued folders of source files, good and bad, and checks the asset views built
// from them: their order, their fields, the frame chosen, the folder parameters and the reuse of
// parsed files. Setup closes each catalogue before one service, shared by the whole suite,
// attaches the folders. The expected totals follow from that layout, five assets in the first
// folder and one in the second. The last test rewrites a file and changes its video title, so the
// test that checks the titles has to run before it.
constexpr char kHead[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<vsx xmlns="https://tavik.dev/vsx/1" version="1" title="%s" duration="100">
)";

// Declares host (reference present), guest, stage (reference missing),
// gadget, phone and unused (never seen); host speaks where it is also a
// ref, narrator never counts. (A ref or speaker that names no declared
// asset, or an id declared twice, makes the document invalid, so it never
// reaches the views.)
std::string RichDoc(const std::string& id) {
  // Hrefs are relative to the directory of the source file, so the stills belong under
  // sources/<id>_anchors/.
  const std::string a = id + "_anchors/";
  // Only kHead goes through Sprintf; the rest is appended, so a percent sign in the body would
  // need no escaping. The blanks around the title are deliberate: the view is expected without
  // them.
  return Sprintf(kHead, "  发布会  ") + R"(  <assets>
    <character id="host" name="主持人" reference="refs/host.jpg">
      <appearance>  短发  </appearance>
      <voice> 沉稳 </voice>
      <wardrobe>西装</wardrobe>
    </character>
    <character id="guest" name="嘉宾"></character>
    <location id="stage" name="舞台" reference="refs/stage.jpg"><description>大屏幕</description></location>
    <prop id="gadget" name="道具"><description> 银色 </description></prop>
    <prop id="phone" name="手机"></prop>
    <character id="unused" name="路人"></character>
  </assets>
  <timeline>
    <scene id="s1">
      <shot id="sh1" start="0" duration="2">
        <action refs="host stage host">登台</action>
        <dialogue speaker="host">大家好</dialogue>
        <dialogue speaker="narrator">旁白</dialogue>
        <dialogue speaker=" guest ">你好</dialogue>
        <anchor role="last" href=")" + a + R"(sh1_last.jpg" at="1.9"></anchor>
        <anchor role="first" href=")" + a + R"(sh1_first.jpg"></anchor>
        <anchor role="reference" href=")" + a + R"(sh1_gone.jpg" at="1"></anchor>
      </shot>
      <shot id="sh2" start="2" duration="3">
        <action refs="stage gadget">转场</action>
        <anchor role="last" href=")" + a + R"(sh2_last.jpg" at="4.9"></anchor>
        <anchor role="reference" href=")" + a + R"(sh2_reference.jpg" at="3"></anchor>
      </shot>
    </scene>
    <scene id="s2">
      <shot id="sh3" start="5" duration="1.5">
        <dialogue speaker="guest">再见</dialogue>
      </shot>
    </scene>
  </timeline>
</vsx>
)";
}

// The same host id in another video, in a shot without stills.
std::string PlainDoc(std::string_view title) {
  // Titles of the same byte length give files of equal size, such as 甲 and 丙 with three UTF-8
  // bytes each, and the cache test depends on that.
  return Sprintf(kHead, title) + R"(  <assets><character id="host" name="另一位"></character></assets>
  <timeline><scene id="s1"><shot id="x1" start="1" duration="1"><action refs="host"></action></shot></scene></timeline>
</vsx>
)";
}

// Adds one entry per element, so the positions match those of the list. A missing list gives an
// empty vector.
std::vector<std::string> Strings(const json::Value* list, std::string_view key) {
  std::vector<std::string> out;
  if (list == nullptr || list->if_array() == nullptr) return out;
  for (const json::Value& v : *list->if_array()) out.push_back(Str(v, key));
  return out;
}

class AssetsTest : public ::testing::Test {
 protected:
  // Runs once for the suite, so each test sees what earlier tests did to the files.
  static void SetUpTestSuite() {
    scratch_ = new testsupport::TempDir();
    // Resolved once, because the same strings serve as video paths, attached folders and query
    // values and have to agree.
    one_ = new std::string(config::ResolvePath(scratch_->Join("one")));
    two_ = new std::string(config::ResolvePath(scratch_->Join("two")));
    {
      auto c = OpenCatalogue(*one_);
      // Writes the source record and its file together. The recorded path is relative to the
      // folder's .tavik directory.
      const auto add = [&](uint64_t n, const std::string& name, std::string_view status, const std::string& doc) {
        AddVideoRow(*c, n, *one_ + "/" + name, db::kVideoDone);
        const std::string rel = "sources/" + VideoID(n) + ".vsx";
        Must(c->UpsertSource(db::Source{.VideoID = VideoID(n), .Status = std::string(status), .Engine = "",
                                        .Err = "", .Path = rel, .Title = "", .UpdatedAt = ""}));
        WriteAt(*one_ + "/.tavik/" + rel, doc);
      };
      // b.mp4 gets the lower number than a.mp4, so a list ordered by video number would differ
      // from the expected order by file name.
      add(1, "b.mp4", db::kSourceDone, RichDoc(VideoID(1)));
      add(2, "a.mp4", db::kSourceDone, PlainDoc("甲"));
      // Marked done but cut off in the middle of the document, so only parsing can reject it.
      add(3, "c.mp4", db::kSourceDone, "<vsx><timeline>");
      // A complete document, so nothing but its pending status keeps it out.
      add(4, "d.mp4", db::kSourcePending, PlainDoc("未完成"));
      // Finished records whose files are a named pipe and a link leading out
      // of the data directory: neither is read, and neither holds the request.
      AddVideoRow(*c, 5, *one_ + "/e.mp4", db::kVideoDone);
      AddVideoRow(*c, 6, *one_ + "/f.mp4", db::kVideoDone);
      for (uint64_t n : {5, 6}) {
        Must(c->UpsertSource(db::Source{.VideoID = VideoID(n), .Status = "done", .Engine = "", .Err = "",
                                        .Path = "sources/" + VideoID(n) + ".vsx", .Title = "", .UpdatedAt = ""}));
      }
      // Opening a pipe for reading normally blocks until a writer appears, so a plain open here
      // would hang the request.
      MakeFifo(*one_ + "/.tavik/sources/" + VideoID(5) + ".vsx");
      // The document itself is valid, so its absence from the list comes from the link and not
      // from the content.
      WriteAt(scratch_->Join("outside.vsx"), PlainDoc("外"));
      std::filesystem::create_symlink(scratch_->Join("outside.vsx"), *one_ + "/.tavik/sources/" + VideoID(6) + ".vsx");
      Must(c->Close());
      const std::string src = *one_ + "/.tavik/sources/";
      const std::string a = src + VideoID(1) + "_anchors/";
      // refs/stage.jpg and sh1_gone.jpg are deliberately not created; the views have to cope with
      // both missing stills.
      CopyAt(StillA(), src + "refs/host.jpg");
      for (const char* still : {"sh1_last.jpg", "sh1_first.jpg", "sh2_last.jpg", "sh2_reference.jpg"}) {
        CopyAt(StillB(), a + still);
      }
    }
    {
      auto c = OpenCatalogue(*two_);
      AddVideoRow(*c, 7, *two_ + "/z.mp4", db::kVideoDone);
      // Declares the id host as well, so the totals also show that equal ids in different folders
      // are not merged.
      const std::string rel = "sources/" + VideoID(7) + ".vsx";
      Must(c->UpsertSource(db::Source{.VideoID = VideoID(7), .Status = "done", .Engine = "", .Err = "",
                                      .Path = rel, .Title = "", .UpdatedAt = ""}));
      WriteAt(*two_ + "/.tavik/" + rel, PlainDoc("乙"));
      Must(c->Close());
    }
    // The suite owns the raw pointer from here on; TearDownTestSuite deletes it.
    svc_ = MustStart().release();
    ASSERT_NE(svc_, nullptr);
    ASSERT_FALSE(svc_->server().GetFolders().Attach(*one_).error);
    ASSERT_FALSE(svc_->server().GetFolders().Attach(*two_).error);
  }
  static void TearDownTestSuite() {
    // The service goes first, while the folders it has attached still exist.
    delete svc_;
    delete one_;
    delete two_;
    delete scratch_;
  }

  // `query` includes its leading question mark, or is empty. After a failure the function returns
  // a null value, since ASSERT macros can't be used where a value is returned.
  static json::Value Assets(const std::string& query) {
    WireReply r = Get(*svc_, "/api/assets" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = json::Parse(r.body);
    EXPECT_TRUE(v) << r.body;
    return v ? *v : json::Value();
  }

  static testsupport::TempDir* scratch_;
  static std::string* one_;
  static std::string* two_;
  static Service* svc_;
};

testsupport::TempDir* AssetsTest::scratch_ = nullptr;
std::string* AssetsTest::one_ = nullptr;
std::string* AssetsTest::two_ = nullptr;
Service* AssetsTest::svc_ = nullptr;

TEST_F(AssetsTest, ViewsOfTheFinishedSourceFiles) {
  json::Value body = Assets("?folder=" + Enc(*one_));
  const json::Value* list = body.Find("assets");
  ASSERT_NE(list, nullptr);
  // One asset comes from a.mp4 and four from b.mp4; phone and unused are declared there but appear
  // in no shot.
  EXPECT_EQ(Int(body, "total"), 5);
  // By file name, then kind (character, location, prop), then id; the
  // malformed and the unfinished source files are left out, and so are the
  // pipe and the link leading out.
  EXPECT_EQ(Strings(list, "filename"), (std::vector<std::string>{"a.mp4", "b.mp4", "b.mp4", "b.mp4", "b.mp4"}));
  EXPECT_EQ(Strings(list, "id"), (std::vector<std::string>{"host", "guest", "host", "stage", "gadget"}));
  EXPECT_EQ(Strings(list, "kind"),
            (std::vector<std::string>{"character", "character", "character", "location", "prop"}));

  const std::string anchors = "sources/" + VideoID(1) + "_anchors/";
  // One row per expected view; `at` is the position in the returned list.
  struct Case {
    size_t at;
    std::vector<std::string> shots;
    std::vector<std::string> via;
    std::string frame_role;  // "" for no frame
    std::string frame_file;
    std::string reference;
    std::string text;
  };
  // Host is named twice in the refs of sh1 and also speaks there, which makes one appearance.
  // Guest counts in sh1 although the speaker has blanks around it. A reference image that exists
  // becomes the frame, as for host. Otherwise the expected still comes from the first shot: stage
  // and guest get the "first" still of sh1, although "last" stands before it in the document, and
  // gadget gets the "reference" still of sh2.
  const std::vector<Case> cases = {
      {0, {"x1"}, {"refs"}, "", "", "", ""},
      {1, {"sh1", "sh3"}, {"speaker", "speaker"}, "first", anchors + "sh1_first.jpg", "", ""},
      {2, {"sh1"}, {"refs+speaker"}, "reference", "sources/refs/host.jpg", "sources/refs/host.jpg", "短发"},
      {3, {"sh1", "sh2"}, {"refs", "refs"}, "first", anchors + "sh1_first.jpg", "", "大屏幕"},
      {4, {"sh2"}, {"refs"}, "reference", anchors + "sh2_reference.jpg", "", "银色"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    const json::Value& view = (*list->if_array())[c.at];
    EXPECT_EQ(Strings(view.Find("appearances"), "shot_id"), c.shots);
    EXPECT_EQ(Strings(view.Find("appearances"), "via"), c.via);
    const json::Value* frame = view.Find("frame");
    if (c.frame_role.empty()) {
      // No reference image and no still in any shot means the key is left out, not sent empty.
      EXPECT_EQ(frame, nullptr);
    } else {
      ASSERT_NE(frame, nullptr);
      EXPECT_EQ(Str(*frame, "role"), c.frame_role);
      EXPECT_EQ(Str(*frame, "file"), c.frame_file);
    }
    EXPECT_EQ(Str(view, "reference"), c.reference);
    // Looks at the key itself: without a usable image "reference" has to be absent, which
    // comparing the text alone would not show.
    EXPECT_EQ(view.Find("reference") == nullptr, c.reference.empty());
    EXPECT_EQ(Str(view, "text"), c.text);
  }
  const json::Value& plain = (*list->if_array())[0];
  EXPECT_EQ(Str(plain, "video_title"), "甲");
  // Unlike the absent "frame", the list of a shot without stills is present and empty.
  EXPECT_EQ(plain.Find("appearances")->if_array()->at(0).Find("frames")->if_array()->size(), 0u);
  const json::Value& host = (*list->if_array())[2];
  EXPECT_EQ(Str(host, "video_title"), "发布会");
  // The voice keeps its surrounding blanks, while the title and the appearance text are trimmed.
  EXPECT_EQ(Str(host, "voice"), " 沉稳 ");
  EXPECT_EQ(Str(host, "wardrobe"), "西装");
  // A shot's frames are the stills that exist, in document order, with
  // their times.
  const json::Value& sh1 = host.Find("appearances")->if_array()->at(0);
  // sh1_gone.jpg is declared in the document but has no file, so two of the three anchors remain.
  EXPECT_EQ(Strings(sh1.Find("frames"), "role"), (std::vector<std::string>{"last", "first"}));
  EXPECT_EQ(sh1.Find("frames")->if_array()->at(0).Find("at")->ToDouble(), 1.9);
  EXPECT_EQ(Str(sh1, "scene_id"), "s1");
  // The end is start plus duration, here 0 + 2.
  EXPECT_EQ(sh1.Find("end")->ToDouble(), 2.0);
  const json::Value& stage = (*list->if_array())[3];
  EXPECT_EQ(stage.Find("appearances")->if_array()->at(1).Find("start")->ToDouble(), 2.0);
}

TEST_F(AssetsTest, FolderSelection) {
  struct Case {
    std::string name;
    std::string query;
    int status;
    int64_t total;
  };
  // The first folder holds five assets and the second one. Blank list entries are skipped, blanks
  // around a path are dropped and a repeated path counts once. "folder" and "folders" are
  // combined, so naming the second folder in both still gives 1 + 5 = 6. One unregistered path
  // fails the whole request, even after a valid one.
  const std::vector<Case> cases = {
      {"every folder", "", 200, 6},
      {"one", "?folder=" + Enc(*two_), 200, 1},
      {"blanks and a repeat", "?folders=" + Enc(" ," + *one_ + ",, " + *one_ + " "), 200, 5},
      {"folder then folders", "?folder=" + Enc(*two_) + "&folders=" + Enc(*one_ + "," + *two_), 200, 6},
      {"unregistered", "?folders=" + Enc(*one_ + "," + scratch_->Join("nowhere")), 400, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WireReply r = Get(*svc_, "/api/assets" + c.query);
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status == 400) {
      EXPECT_EQ(r.body, "folder 未注册: " + scratch_->Join("nowhere") + "（先用 index_folder 注册）\n");
      continue;
    }
    auto body = json::Parse(r.body);
    ASSERT_TRUE(body);
    EXPECT_EQ(Int(*body, "total"), c.total);
  }

  // A fresh service with no folder attached; comparing the whole body shows that an empty result
  // is [] and not null.
  auto none = MustStart();
  ASSERT_NE(none, nullptr);
  WireReply empty = Get(*none, "/api/assets");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "{\"total\":0,\"assets\":[]}\n");
}

TEST_F(AssetsTest, ParsesOnlyChangedFiles) {
  // The requests before the first count fill the cache, so the expectations are differences and
  // don't depend on which tests ran earlier.
  server::Server& server = svc_->server();
  (void)Assets("?folder=" + Enc(*one_));
  // The malformed file is tried on every request: nothing was cached for it.
  const int64_t before = server.Admin().AssetParsesForTesting();
  (void)Assets("?folder=" + Enc(*one_));
  // One more parse, for the malformed c.mp4 source; the files of a.mp4 and b.mp4 are served from
  // the cache.
  EXPECT_EQ(server.Admin().AssetParsesForTesting(), before + 1);

  // Same size, new content and a new modification time: rebuilt.
  const std::string file = *one_ + "/.tavik/sources/" + VideoID(2) + ".vsx";
  WriteAt(file, PlainDoc("丙"));
  // UTIME_OMIT leaves the access time alone. Setting the modification time explicitly keeps the
  // test independent of how finely the file system stamps a quick rewrite.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1800000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  json::Value body = Assets("?folder=" + Enc(*one_));
  // Two more parses than before: the malformed file again and the rewritten one.
  EXPECT_EQ(server.Admin().AssetParsesForTesting(), before + 3);
  EXPECT_EQ(Str(body.Find("assets")->if_array()->at(0), "video_title"), "丙");

  // A change of the nanoseconds alone counts as a change.
  times[1].tv_nsec = 123456790;
  // The content and the whole seconds stay the same; only the nanoseconds go from 123456789 to
  // 123456790.
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  (void)Assets("?folder=" + Enc(*one_));
  // Again two more, the malformed file and the touched one, so an entry is rebuilt on a new time
  // even when the content is unchanged.
  EXPECT_EQ(server.Admin().AssetParsesForTesting(), before + 5);
}

}  // namespace
}  // namespace tavik::testservice::videos
