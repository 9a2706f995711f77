// The searches over a registry of real catalogues, without the service
// around them: folder and limit parameters, the keyword leg and the text
// search's handler.
#include "server/search/searches.h"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/format.h"
#include "db/db.h"
#include "platform/http/testing/recorder.h"
#include "platform/http/testing/request.h"
#include "platform/json/parse.h"
#include "platform/json/writer.h"
#include "server/core/engine_cache.h"
#include "server/core/folder_manager.h"
#include "server/core/folder_registry.h"
#include "server/core/live_settings.h"
#include "server/search/search.h"
#include "tests/support/must.h"
#include "tests/support/programs.h"

namespace tavik::server {
namespace {

using http::testing::MakeRequest;
using http::testing::Recorder;
using testsupport::Must;

// These two helpers turn the handler's raw query strings into arguments, so they are checked as
// plain functions, with no folder, catalogue or handler set up.
TEST(SearchParamsTest, FolderListAndLimit) {
  struct FolderCase {
    std::string_view folder, folders;
    std::vector<std::string> want;
  };
  // The list is split at commas and each item is trimmed: " /b ,, \t,/c" gives " /b ", "", " \t"
  // and "/c", of which "/b" and "/c" remain. A list of separators alone counts as no folder named.
  const FolderCase folder_cases[] = {
      {"", "", {}},
      {"/a", "", {"/a"}},
      // The single folder comes first; empty and blank items are dropped.
      {"/a", " /b ,, \t,/c", {"/a", "/b", "/c"}},
      {"", ",", {}},
  };
  for (const FolderCase& c : folder_cases) {
    EXPECT_EQ(internal::FolderParams(c.folder, c.folders), c.want) << c.folder << "|" << c.folders;
  }
  struct LimitCase {
    std::string_view text;
    int64_t want;
  };
  // Text that is no number, zero and negative values fall back to the default, while a number
  // above the maximum is cut down to it: 100 passes and 101 does not. Twenty nines exceed the
  // int64_t range, so that text counts as unparsable and gets the default, not the maximum.
  const LimitCase limit_cases[] = {
      {"", kDefaultSearchLimit}, {"x", kDefaultSearchLimit}, {"0", kDefaultSearchLimit},
      {"-4", kDefaultSearchLimit}, {"7", 7}, {"100", 100}, {"101", kMaxGetSearchLimit},
      {"99999999999999999999", kDefaultSearchLimit},
  };
  for (const LimitCase& c : limit_cases) EXPECT_EQ(internal::FormLimit(c.text), c.want) << c.text;
}

// Parentheses matter here: with braces the string would hold the two characters 64 and 'c' rather
// than 64 times 'c'.
const std::string kVideoID(64, 'c');

// Two registered folders with real catalogues, the first with one video and
// its spoken text; no engine is configured, so searches are keyword only.
class SearchesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Symbolic links are resolved first because the tests compare a_ and b_ character by character
    // with the folders that come back.
    const std::string root = std::filesystem::canonical(dir_.path()).string();
    a_ = root + "/a";
    b_ = root + "/b";
    for (const std::string& d : {a_, b_}) {
      std::filesystem::create_directories(d);
      // The manager is a temporary; the registration outlives it in registry_, where the next step
      // looks the catalogue up.
      ASSERT_FALSE(FolderManager(registry_).Attach(d).error);
    }
    std::shared_ptr<db::DB> cat = Must(registry_.Current(a_));
    db::Video v;
    v.ID = kVideoID;
    v.Filepath = a_ + "/talk.mp4";
    v.Filename = "talk.mp4";
    v.Status = db::kVideoDone;
    Must(cat->UpsertVideo(v));
    // Only the first text contains 例会, the word the handler test looks for, so a correct keyword
    // search counts one hit, not two.
    std::vector<db::Segment> segments = {{.ID = 0, .VideoID = kVideoID, .Start = 1, .End = 2, .Text = "周一例会纪要"},
                                         {.ID = 0, .VideoID = kVideoID, .Start = 3, .End = 4, .Text = "午饭"}};
    Must(cat->ReplaceSegments(kVideoID, segments));
  }
  // Runs before the members are destroyed, so the catalogues are closed while their directory
  // still exists.
  void TearDown() override { registry_.CloseAll(); }

  static config::Config Settings() {
    config::Config c;
    c.EmbedBackend = "off";
    c.ClipBackend = "off";
    c.MultimodalBackend = "off";
    return c;
  }

  // The order of these members matters: searches_ borrows the settings, registry and engine cache,
  // so it is declared after them and destroyed before them, and dir_ outlives them all.
  testsupport::TempDir dir_;
  std::string a_, b_;
  LiveSettings settings_{Settings()};
  FolderRegistry registry_{[](std::string_view) {}};
  EngineCache engines_;
  Searches searches_{settings_, registry_, engines_, [](std::string_view) {}, SystemClock()};
};

TEST_F(SearchesTest, SourcesAreTheNamedFoldersElseEveryRegisteredOne) {
  auto all = Must(searches_.ResolveSources({}));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].folder, a_);
  EXPECT_EQ(all[1].folder, b_);
  auto one = Must(searches_.ResolveSources({b_}));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].folder, b_);
  // Lying beneath a registered folder is not enough: the path itself must be registered, or the
  // whole call fails.
  EXPECT_FALSE(searches_.ResolveSources({a_ + "/elsewhere"}).has_value());
}

TEST_F(SearchesTest, HandlerSearchesTheNamedFoldersOrRefuses) {
  struct Case {
    std::string name;
    std::string method, target, body;
    int want_status;
    std::string want_total;  // the reply's "total", or the error body
  };
  const std::vector<Case> cases = {
      {"KeywordHit", "GET", "/api/search?q=%E4%BE%8B%E4%BC%9A&mode=keyword", "", 200, "1"},
      {"OnlyTheFolderNamed", "GET", "/api/search?q=%E4%BE%8B%E4%BC%9A&mode=keyword&folder=" + b_, "", 200, "0"},
      {"BothFoldersByList", "GET", "/api/search?q=%E4%BE%8B%E4%BC%9A&mode=keyword&folders=" + b_ + "," + a_, "",
       200, "1"},
      {"PostBody", "POST", "/api/search", R"({"query":"例会","mode":"keyword","folders":[")" + a_ + R"("]})", 200,
       "1"},
      {"Unregistered", "GET", "/api/search?q=x&mode=keyword&folder=" + a_ + "/nope", "", 400,
       "folder 未注册: " + a_ + "/nope（先用 index_folder 注册）\n"},
      {"HeadRefused", "HEAD", "/api/search?q=x", "", 405, "method not allowed\n"},
      {"DeleteRefused", "DELETE", "/api/search", "", 405, "method not allowed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder w;
    // The percent-encoded q in the GET targets is the same 例会 that the POST body spells out, so
    // both routes must find the same segment.
    searches_.HandleSearch(w, *MakeRequest({.method = c.method, .target = c.target, .body = c.body,
                                            .json = !c.body.empty()}));
    ASSERT_EQ(w.status(), c.want_status) << w.body;
    // Refusals are plain text, so the body is compared whole, final newline included, and never
    // parsed as JSON.
    if (c.want_status != 200) {
      EXPECT_EQ(w.body, c.want_total);
      continue;
    }
    Result<json::Value> v = json::Parse(w.body);
    ASSERT_TRUE(v.has_value()) << w.body;
    // The number is serialised back to text so that one string column can hold either a total or
    // an error body.
    EXPECT_EQ(Must(json::Serialize(*v->Find("total"))), c.want_total) << w.body;
    EXPECT_EQ(v->Find("mode")->AsString(), "keyword");
    // With a total of 0 there is no first hit to index.
    if (c.want_total == "1") {
      const json::Value& hit = (*v->Find("hits")->if_array())[0];
      EXPECT_EQ(hit.Find("text")->AsString(), "周一例会纪要") << w.body;
      EXPECT_EQ(hit.Find("folder")->AsString(), a_);
    }
  }
}

TEST_F(SearchesTest, ABlankQueryLooksAtNoFolder) {
  // Even an unregistered folder is not looked at.
  auto out = Must(searches_.ExecuteSearch(Context::Background(), " \t", "keyword", 5, {a_ + "/nope"}, {}));
  // The reply carries the trimmed query, not the space and tab passed in.
  EXPECT_EQ(out.Query, "");
  EXPECT_EQ(out.Total, 0);
}

}  // namespace
}  // namespace tavik::server
