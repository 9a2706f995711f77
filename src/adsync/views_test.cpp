/*
 * Checks the read views end to end against real SQLite stores in temporary folders, with a fixed
 * clock for the tests whose windows depend on the date. ViewsTest seeds two folders once, and each
 * of its tests builds its own Manager over them, so a test must not change the seeded assets or
 * metrics that others count. The limit and open tests use private folders, because they fill or
 * rewrite the asset table. Most checks are tables of cases run through one call, and the expected
 * numbers follow from fixed daily amounts in the seed.
 */
#include "adsync/views.h"

#include <sys/stat.h>

#include <filesystem>
#include <set>

#include <date/date.h>
#include <gtest/gtest.h>

#include "adsync/manager.h"
#include "adsync/manager_test_support.h"
#include "adsync/views_test_support.h"
#include "base/file.h"
#include "base/simulated_clock.h"
#include "platform/http/file_server.h"
#include "platform/json/record.h"
#include "tests/support/programs.h"

namespace tavik::adsync {
namespace {

using daemoncfg::AdSyncAccount;
using testsupport::TempDir;
namespace fs = std::filesystem;

// Noon, 15 March 2026, UTC: "today" for every window below.
const SysTime kNow = date::sys_days{date::year{2026} / 3 / 15} + std::chrono::hours(12);

// Stands at kNow for every manager of these tests; never destroyed, so it
// outlives them all.
Clock* StillClock() {
  static SimulatedClock& clock = *new SimulatedClock(kNow);
  return &clock;
}

// Day(0) is 15 March and Day(6) is 9 March, the first day of a seven-day window. The clock's noon
// keeps the local date on the 15th for offsets from UTC-12 up to just under UTC+12.
std::string Day(int back) { return testing::SeedDay(date::sys_days{date::year{2026} / 3 / 15}, back); }

// The two seeded folders of views_test_support.h, shared by every test of
// the file (seeded once).
class ViewsTest : public ::testing::Test {
 protected:
  // Static because it runs once for the suite, before any fixture object exists; that is also why
  // the folder paths are static members.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    a_ = dir_->Join("A");
    b_ = dir_->Join("B");
    Result<void> seeded = testing::SeedViewFolders(a_, b_, date::sys_days{date::year{2026} / 3 / 15});
    ASSERT_TRUE(seeded.has_value()) << seeded.error().message();
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // Takes its own account list so a test can vary the configuration while the stores on disk stay
  // as they are.
  std::unique_ptr<Manager> NewViews(std::vector<AdSyncAccount> accounts) {
    return NewManager(Globals{}, testing::Accounts(std::move(accounts)), nullptr, nullptr,
                      ManagerOptions{.clock = StillClock()});
  }
  std::unique_ptr<Manager> Seeded() {
    return NewViews(testing::SeedAccounts(a_, b_));
  }

  static TempDir* dir_;
  static std::string a_, b_;
};
TempDir* ViewsTest::dir_ = nullptr;
std::string ViewsTest::a_, ViewsTest::b_;

// Keeps the order of the rows, so comparing the result checks the ranking as well as which assets
// are present.
std::vector<std::string> IDs(const std::vector<AssetView>& rows) {
  std::vector<std::string> ids;
  for (const AssetView& r : rows) ids.push_back(r.ID);
  return ids;
}

// A 0 in `days` or `limit` asks for the default, and `want` lists the ids in rank order.
struct AssetsCase {
  std::string name;
  std::string folder;  // "A", "B", "foreign" or ""
  std::string platform;
  int64_t days;
  std::string order_by;
  int64_t limit;
  std::vector<std::string> want;
};

// The seven-day costs are close on purpose of the ranking: meta:vid1 has 7000007 and meta:img1
// 7000000, so seven micros separate them. Impressions change order with the window: over 7 days
// tencent:timg leads with 21 against 14 for meta:vid1, while over 30 days a peak 20 days back
// lifts meta:vid1 to 1060. The order key that holds SQL must give the same ranking as plain spend.
TEST_F(ViewsTest, AssetsRankMergeAndWindowByTheCase) {
  const std::vector<AssetsCase> cases = {
      {"spend over 7 days across both folders", "", "", 7, "spend", 0,
       {"google:g1", "tencent:timg", "meta:vid1", "meta:img1"}},
      {"an order key that is SQL is spend", "", "", 7, "spend; DROP TABLE x", 0,
       {"google:g1", "tencent:timg", "meta:vid1", "meta:img1"}},
      {"the empty key is spend", "", "", 7, "", 0, {"google:g1", "tencent:timg", "meta:vid1", "meta:img1"}},
      {"impressions over 30 days count the old peak", "", "", 30, "impressions", 0,
       {"meta:vid1", "tencent:timg", "meta:img1", "google:g1"}},
      {"impressions over 7 days leave it out", "", "", 7, "impressions", 0,
       {"tencent:timg", "meta:vid1", "meta:img1", "google:g1"}},
      {"days 0 is seven days", "", "", 0, "impressions", 0, {"tencent:timg", "meta:vid1", "meta:img1", "google:g1"}},
      {"clicks, cut to the limit", "", "", 7, "clicks", 2, {"meta:vid1", "meta:img1"}},
      {"video views", "", "", 7, "video_views", 1, {"meta:vid1"}},
      {"one folder", "B", "", 7, "spend", 0, {"tencent:timg"}},
      {"a shared folder lists each asset once", "A", "", 7, "spend", 0, {"google:g1", "meta:vid1", "meta:img1"}},
      {"platform filter", "", "meta", 7, "spend", 0, {"meta:vid1", "meta:img1"}},
      {"a folder no account targets", "foreign", "", 7, "spend", 0, {}},
  };
  std::unique_ptr<Manager> m = Seeded();
  // The directory has to exist, so that the missing store checked at the end shows the folder was
  // turned away and not merely that there was nowhere to write.
  ASSERT_TRUE(MakeDirs(dir_->Join("foreign"), 0755).has_value());
  for (const AssetsCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = c.folder == "A" ? a_ : c.folder == "B" ? b_ : c.folder.empty() ? "" : dir_->Join(c.folder);
    Result<std::vector<AssetView>> rows = m->Assets(folder, c.platform, c.days, c.order_by, c.limit);
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    EXPECT_EQ(IDs(*rows), c.want);
  }
  EXPECT_FALSE(fs::exists(dir_->Join("foreign/.tavik"))) << "no store for a foreign folder";
}

// The sums are daily amounts times the window. meta:vid1 has 2 impressions, 4 clicks and 1000001
// micros a day, so 7 days give 14, 28 and 7000007. Over 30 days the impressions are 29 times 2
// plus the 1002 of the peak day, which makes 1060.
TEST_F(ViewsTest, AssetRowsCarrySumsAbsolutePathsAndNoRemovedAsset) {
  std::unique_ptr<Manager> m = Seeded();
  struct Want {
    std::string id;
    int64_t days;
    int64_t impressions, clicks, cost, video_views;
    double conversions;
    std::string file_path;
  };
  const std::vector<Want> wants = {
      {"meta:vid1", 7, 14, 28, 7000007, 35, 3.5, ""},
      {"meta:vid1", 1, 2, 4, 1000001, 5, 0.5, ""},
      {"meta:vid1", 30, 1060, 120, 30000030, 150, 15, ""},
      {"meta:img1", 7, 7, 7, 7000000, 0, 3.5, a_ + "/meta/m1/img1.jpg"},
      {"tencent:timg", 7, 21, 0, 14000000, 0, 0, b_ + "/tencent/t1/timg.png"},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.id + " over " + std::to_string(w.days));
    Result<std::vector<AssetView>> rows = m->Assets("", "", w.days, "spend", 0);
    ASSERT_TRUE(rows.has_value());
    // Four is the number of listed assets for each window: a shorter window changes the sums,
    // never which assets appear.
    EXPECT_EQ(IDs(*rows).size(), 4u);
    // Searched by id because the rank of an asset may change with the window. The assertion that
    // follows must stay fatal, since the lines after it read through the iterator.
    const auto it = std::find_if(rows->begin(), rows->end(), [&](const AssetView& v) { return v.ID == w.id; });
    ASSERT_NE(it, rows->end());
    EXPECT_EQ(it->Impressions, w.impressions);
    EXPECT_EQ(it->Clicks, w.clicks);
    EXPECT_EQ(it->CostMicros, w.cost);
    EXPECT_EQ(it->VideoViews, w.video_views);
    EXPECT_DOUBLE_EQ(it->Conversions, w.conversions);
    // The expected value is twice the conversions throughout, so a swap of these two columns would
    // show in the rows where they are not zero.
    EXPECT_DOUBLE_EQ(it->ConversionValue, w.conversions * 2);
    // For meta:vid1 the wanted path is empty: joining the folder to an empty path would have
    // produced the folder itself.
    EXPECT_EQ(it->FilePath, w.file_path);
  }
  // The removed asset's ad still counts for its siblings, and the table
  // survived the order key above.
  Result<std::vector<AssetView>> all = m->Assets(a_, "", 7, "spend; DROP TABLE assets", 500);
  ASSERT_TRUE(all.has_value());
  const std::vector<std::string> ids = IDs(*all);
  // The limit of 500 is far above the number of assets, so the absence of this one comes from its
  // status and not from the cut.
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "meta:gone"), 0);
  EXPECT_EQ(ids.size(), 3u);
}

TEST_F(ViewsTest, AssetViewJSONFlattensTheRowThenTheMetrics) {
  std::unique_ptr<Manager> m = Seeded();
  Result<std::vector<AssetView>> rows = m->Assets(b_, "", 7, "", 0);
  // Folder B lists a single asset, so row 0 is tencent:timg and the literal texts below can be
  // exact.
  ASSERT_TRUE(rows.has_value() && rows->size() == 1);
  (*rows)[0].Extra = R"({"k":1})";
  Result<std::string> text = json::Marshal((*rows)[0]);
  ASSERT_TRUE(text.has_value());
  const std::string want_start = R"({"id":"tencent:timg","account_id":"t1","platform":"tencent","ext_id":"timg",)";
  EXPECT_TRUE(text->starts_with(want_start)) << *text;
  EXPECT_NE(text->find(R"("extra":"{\"k\":1}")"), std::string::npos) << "extra stays text: " << *text;
  // The retry bookkeeping of the row must stay out of the answer under both of its names.
  EXPECT_EQ(text->find("fail_count"), std::string::npos);
  EXPECT_EQ(text->find("failed_at"), std::string::npos);
  // Anchoring at the end of the text proves that the metrics come last and in table order. 21
  // impressions and 14000000 micros are seven days of 3 and 2000000.
  EXPECT_TRUE(text->ends_with(R"("impressions":21,"clicks":0,"cost_micros":14000000,"conversions":0,)"
                              R"("conversion_value":0,"video_views":0})"))
      << *text;
}

// Each folder holds 520 assets, just over the cap of 500. None has metrics, so the test also
// relies on assets without any being listed with zeros.
TEST(AssetLimitsTest, ZeroIsFiftyAndEachFolderGivesAtMostFiveHundred) {
  TempDir dir;
  const std::string c = dir.Join("C"), d = dir.Join("D");
  for (const std::string& f : {c, d}) {
    std::shared_ptr<Store> s = OpenStore(f).value();
    std::vector<AssetRef> assets;
    for (int i = 0; i < 520; ++i) assets.push_back(AssetRef{"a" + std::to_string(i), "image", "", "", std::nullopt});
    // The account name is built from the folder's last letter, giving acct-C and acct-D to match
    // the configuration below.
    ASSERT_TRUE(s->UpsertDiscovery("acct-" + f.substr(f.size() - 1), "meta", {}, assets).has_value());
    ASSERT_TRUE(s->Close().has_value());
  }
  std::unique_ptr<Manager> m = NewManager(
      Globals{}, testing::Accounts({testing::Account("acct-C", "meta", c), testing::Account("acct-D", "meta", d)}),
      nullptr, nullptr, ManagerOptions{.clock = StillClock()});
  // The two folders together tell the limits apart: 1000 gives 500 from each, 1000 in all, while 0
  // asks each for 50 and the merged list is cut back to 50. A negative limit behaves like 0.
  const struct {
    std::string folder;
    int64_t limit;
    size_t want;
  } cases[] = {{c, 0, 50}, {c, -3, 50}, {c, 1, 1}, {c, 1000, 500}, {"", 1000, 1000}, {"", 0, 50}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.folder + " limit " + std::to_string(k.limit));
    Result<std::vector<AssetView>> rows = m->Assets(k.folder, "", 7, "", k.limit);
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(rows->size(), k.want);
  }
  Result<std::shared_ptr<Store>> s = m->store(c);
  ASSERT_TRUE(s.has_value());
  // Asks the store directly, without the Manager's own cut, so the 500 can come only from the
  // clamp inside AssetViews. The window must be given here, since the store has no default for it.
  Result<std::vector<AssetView>> direct = (*s)->AssetViews(AssetsQuery{.Since = Day(6), .Until = Day(0), .Limit = 999});
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(direct->size(), 500u);
}

// With `want_points` at 0 the fields after it are not checked, and a non-empty `want_error`
// expects the call to fail.
struct InsightsCase {
  std::string name;
  std::string folder;  // "A", "B", "foreign" or ""
  std::string scope;
  std::string scope_id;
  int64_t days;
  size_t want_points;
  // The point `back` days before today, when there are points.
  int back = 0;
  int64_t want_impressions = 0;
  int64_t want_cost = 0;
  std::string want_error = {};
};

// Campaign c1 shows the merge: today it has 5 impressions and 3000001 micros over both folders, of
// which folder A alone gives 2 and 1000001. The unknown scope appears twice because the outcome
// depends on the folder: an account folder reports the error, a foreign one gives an empty series.
TEST_F(ViewsTest, InsightsSumPerDateOverFoldersByTheCase) {
  const std::vector<InsightsCase> cases = {
      {"an asset's ads over 30 days", "", "asset", "meta:vid1", 30, 30, 20, 1002, 1000001},
      {"days 0 is thirty days", "A", "asset", "meta:vid1", 0, 30, 0, 2, 1000001},
      {"an ad by its stored id", "", "ad", "meta:ad2", 7, 7, 3, 1, 1},
      {"a bare platform ad id finds nothing", "", "ad", "ad2", 7, 0},
      {"a campaign sums its ads in every folder", "", "campaign", "c1", 7, 7, 0, 5, 3000001},
      {"a campaign in one folder", "A", "campaign", "c1", 1, 1, 0, 2, 1000001},
      {"a removed asset's ad still has its days", "A", "asset", "meta:gone", 7, 7, 6, 1, 1000000},
      {"an unknown scope on an account folder", "B", "creative", "x", 7, 0, 0, 0, 0,
       R"(scope 取值 "creative" 不合法（可选 asset / ad / campaign）)"},
      {"an unknown scope on a foreign folder is just empty", "foreign", "creative", "x", 7, 0},
  };
  std::unique_ptr<Manager> m = Seeded();
  for (const InsightsCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = c.folder == "A" ? a_ : c.folder == "B" ? b_ : c.folder.empty() ? "" : dir_->Join(c.folder);
    Result<std::vector<DailyPoint>> points = m->Insights(folder, c.scope, c.scope_id, c.days);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(points.has_value());
      EXPECT_EQ(points.error().message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(points.has_value()) << points.error().message();
    // The seed has a row for each day of these windows, so the number of points equals the number
    // of days.
    ASSERT_EQ(points->size(), c.want_points);
    // Needed before front() and back(), which are undefined on an empty vector.
    if (points->empty()) continue;
    // Strictly less, so a date reported by two folders must have been merged into one point.
    for (size_t i = 1; i < points->size(); ++i) EXPECT_LT((*points)[i - 1].Date, (*points)[i].Date);
    EXPECT_EQ(points->back().Date, Day(0));
    EXPECT_EQ(points->front().Date, Day(static_cast<int>(c.want_points) - 1));
    // Counts back from today, the last point: with 30 points and `back` 20 the index is 30 - 1 -
    // 20 = 9.
    const DailyPoint& p = (*points)[points->size() - 1 - c.back];
    EXPECT_EQ(p.Date, Day(c.back));
    EXPECT_EQ(p.Impressions, c.want_impressions);
    EXPECT_EQ(p.CostMicros, c.want_cost);
  }
}

// Pairs a Google account on a folder that was never synced with a Tencent account on seeded folder
// B, so that empty and filled store fields are seen side by side.
TEST_F(ViewsTest, OverviewShowsPresenceNeverCredentialsAndStoreState) {
  TempDir fresh;
  AdSyncAccount g = testing::Account("g", "google", fresh.path());
  // The secret values share the word SECRET, so one search of the JSON below covers them. A
  // credential added to this test should carry it too.
  g.DeveloperToken = "DEV-SECRET";
  g.ClientID = "CID";
  g.ClientSecret = "CSEC-SECRET";
  g.RefreshToken = "RT-SECRET";
  g.LoginCustomerID = "123";
  AdSyncAccount t = testing::Account("t1", "tencent", b_);
  t.TencentClientID = "TCID";
  t.TencentClientSecret = "TSEC-SECRET";
  // The refresh token is left unset on purpose: the access token alone must not count as a present
  // token pair.
  t.TencentAccessToken = "TA-SECRET";
  t.TencentRedirectURI = "https://cb";
  // Adds an account state to the shared folder B but leaves its assets and metrics alone, which
  // the other tests count. The store is closed before the Manager opens its own.
  std::shared_ptr<Store> sb = OpenStore(b_).value();
  ASSERT_TRUE(sb->UpsertAccountState("t1", "tencent", "ext-9", "T", std::nullopt).has_value());
  ASSERT_TRUE(sb->Close().has_value());

  std::unique_ptr<Manager> m = NewViews({g, t});
  const adsync::Overview o = m->Overview();
  ASSERT_EQ(o.Accounts.size(), 2u);
  EXPECT_EQ(o.Interval, "12h0m0s");
  // The Globals given here are empty, so this and the interval are the defaults that the Manager
  // fills in.
  EXPECT_EQ(o.LookbackDays, 90);
  // The views follow the configuration order, so index 0 is the Google account and 1 the Tencent
  // one.
  const AccountView& gv = o.Accounts[0];
  EXPECT_TRUE(gv.HasGoogleOAuth);
  EXPECT_FALSE(gv.HasToken);
  EXPECT_EQ(gv.LoginCustomerID, "123");
  // A state that is not there must read as empty fields, not make the overview fail.
  EXPECT_EQ(gv.ExternalID, "");
  EXPECT_EQ(gv.LastSyncAt, "");
  EXPECT_EQ(gv.AssetCount, 0);
  EXPECT_TRUE(fs::exists(fresh.path() + "/.tavik/ads.db")) << "the overview opens a never-synced folder's store";
  const AccountView& tv = o.Accounts[1];
  EXPECT_TRUE(tv.HasTencent);
  EXPECT_FALSE(tv.HasTencentToken) << "the refresh token is missing";
  EXPECT_EQ(tv.ExternalID, "ext-9");
  EXPECT_NE(tv.LastOKAt, "");
  EXPECT_EQ(tv.AssetCount, 1);

  Result<std::string> text = json::Marshal(o);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->find("SECRET"), std::string::npos) << *text;
  EXPECT_EQ(text->find("ocean_redirect_uri"), std::string::npos) << "left out when empty";
  EXPECT_NE(text->find(R"("tencent_redirect_uri":"https://cb")"), std::string::npos);

  // Without accounts the list must be written as an empty array and not as null, and the asset
  // query succeeds with no rows because there is no folder to ask.
  std::unique_ptr<Manager> none = NewViews({});
  Result<std::string> empty = json::Marshal(none->Overview());
  ASSERT_TRUE(empty.has_value());
  EXPECT_NE(empty->find(R"("accounts":[])"), std::string::npos) << *empty;
  Result<std::vector<AssetView>> no_assets = none->Assets("", "", 7, "", 0);
  ASSERT_TRUE(no_assets.has_value());
  EXPECT_TRUE(no_assets->empty());
}

// The loop numbers its runs 1 to 15, so run seq has i = seq - 1: run 15 is OK and counts 14 ads,
// and run 14 is not OK. The ten newest are therefore 15 down to 6.
TEST_F(ViewsTest, StatusGivesTheTenNewestRunsOfAKnownAccount) {
  TempDir folder;
  {
    std::shared_ptr<Store> s = OpenStore(folder.path()).value();
    for (int i = 0; i < 15; ++i) {
      int64_t seq = s->StartRun("r1").value();
      ASSERT_TRUE(s->FinishRun(seq, i % 2 == 0, {{"ads", i}}, std::nullopt).has_value());
    }
    // A newer run of another account in the same store; it must neither appear in r1's list nor
    // take up one of the ten places.
    ASSERT_TRUE(s->StartRun("other").has_value());
    ASSERT_TRUE(s->Close().has_value());
  }
  {
    // Uses a plain connection to write stats that are not JSON. Run 14 is the second newest, so it
    // is sure to be among the ten returned.
    sqlite::Connection c = sqlite::Connection::Open(folder.path() + "/.tavik/ads.db").value();
    ASSERT_TRUE(c.Exec("UPDATE sync_runs SET stats = 'not json' WHERE seq = 14").has_value());
  }
  std::unique_ptr<Manager> m = NewViews({testing::Account("r1", "meta", folder.path())});
  Result<std::vector<RunRecord>> unknown = m->Status("nobody");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "账号 nobody 不存在");
  Result<std::vector<RunRecord>> runs = m->Status("r1");
  ASSERT_TRUE(runs.has_value());
  ASSERT_EQ(runs->size(), 10u);
  EXPECT_EQ((*runs)[0].Seq, 15);
  EXPECT_EQ((*runs)[9].Seq, 6);
  EXPECT_TRUE((*runs)[0].OK);
  EXPECT_FALSE((*runs)[1].OK);
  // The damaged text costs the run its counters but not its place in the list, which still has ten
  // entries.
  EXPECT_TRUE((*runs)[1].Stats.empty()) << "undecodable stats";
  EXPECT_EQ((*runs)[0].Stats.at("ads"), 14);
  EXPECT_NE((*runs)[0].FinishedAt, "");
}

// `stored_path` goes into the database as written, which lets a case hold a path that climbs out
// of the folder.
struct OpenCase {
  std::string name;
  std::string stored_path;  // set on asset "meta:x" before opening; "-" keeps it pending
  std::string status = "";  // for a file-less asset
  std::string want_error = {};
  bool not_regular = false;  // the file server's refusal, by identity
};

TEST(OpenAssetTest, RefusesWhatIsNotADownloadedFileInsideTheFolder) {
  TempDir dir, outside;
  const std::string f = dir.Join("F");
  ASSERT_TRUE(MakeDirs(f + "/meta/a", 0755).has_value());
  ASSERT_TRUE(WriteFile(f + "/meta/a/ok.mp4", std::string(1000, 'v')).has_value());
  ASSERT_TRUE(WriteFile(outside.Join("secret.txt"), "secret").has_value());
  // Both links lie below the folder by name, so the prefix check passes them and only resolving
  // the path can reveal the target outside. One is a link to a file, the other a linked directory
  // in the middle of a path.
  fs::create_symlink(outside.Join("secret.txt"), f + "/meta/a/link.mp4");
  fs::create_symlink(outside.path(), f + "/meta/out");
  // Opening a pipe for reading normally blocks until a writer appears, so a plain open would hang
  // the test here instead of failing it.
  ASSERT_EQ(mkfifo((f + "/meta/a/pipe.mp4").c_str(), 0644), 0);

  // The climbing paths name files that are never created. Getting the path refusal and not a
  // missing-file error shows that the check comes before any attempt to open.
  const std::vector<OpenCase> cases = {
      {"a pending asset", "-", "pending", "素材尚未下载到本地（状态 pending）"},
      {"a reference", "-", "reference", "素材尚未下载到本地（状态 reference）"},
      {"climbing out by name", "../escape.mp4", "", "路径非法"},
      {"climbing out further", "meta/../../x.mp4", "", "路径非法"},
      {"a link to a file outside", "meta/a/link.mp4", "", "路径非法"},
      {"a linked directory outside", "meta/out/secret.txt", "", "路径非法"},
      {"a named pipe answers at once", "meta/a/pipe.mp4", "", "", true},
  };
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Opening the store and recording the asset come first in each round, because the update
      // below changes an existing row and would otherwise match nothing.
      std::shared_ptr<Store> s = OpenStore(f).value();
      ASSERT_TRUE(s->UpsertDiscovery("a", "meta", {}, {AssetRef{"x", "video", "", "", std::nullopt}}).has_value());
      sqlite::Connection conn = sqlite::Connection::Open(f + "/.tavik/ads.db").value();
      // Writes path and status straight into the table, so that the cases do not depend on what
      // the store's own update accepts.
      sqlite::Statement st =
          conn.Prepare("UPDATE assets SET file_path = ?1, status = ?2 WHERE id = 'meta:x'").value();
      ASSERT_TRUE(st.BindAll(c.stored_path == "-" ? std::string() : c.stored_path,
                             c.status.empty() ? std::string("downloaded") : c.status)
                      .has_value());
      ASSERT_TRUE(st.Run().has_value());
      ASSERT_TRUE(s->Close().has_value());
    }
    // No fixed clock is passed, since OpenAsset does not look at the date.
    std::unique_ptr<Manager> m = NewManager(Globals{}, testing::Accounts({testing::Account("a", "meta", f)}),
                                            nullptr, nullptr);
    Result<OpenedAsset> got = m->OpenAsset(f, "meta:x");
    ASSERT_FALSE(got.has_value());
    if (c.not_regular) {
      // Compared by identity because the file server's error text is not part of what OpenAsset
      // promises.
      EXPECT_TRUE(Is(got.error(), http::ErrNotRegularFile)) << got.error().message();
    } else {
      EXPECT_EQ(got.error().message(), c.want_error);
    }
  }

  std::unique_ptr<Manager> m =
      NewManager(Globals{}, testing::Accounts({testing::Account("a", "meta", f)}), nullptr, nullptr);
  std::shared_ptr<Store> s = m->store(f).value();
  // From here on the row is changed through the Manager's own store, replacing the last case's
  // pipe with the regular file of 1000 bytes written above.
  ASSERT_TRUE(s->UpdateAssetDownloaded("meta:x", "meta/a/ok.mp4", "h", 1000).has_value());
  Result<OpenedAsset> ok = m->OpenAsset(f, "meta:x");
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->name, "ok.mp4");
  EXPECT_EQ(ok->content_type, "video/mp4");
  EXPECT_EQ(ok->size, 1000);
  EXPECT_EQ(ok->file->size(), 1000);

  // An unknown asset and a folder without an account give the same ErrNotFound, so a caller cannot
  // tell the two apart.
  Result<OpenedAsset> unknown = m->OpenAsset(f, "meta:nope");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(Is(unknown.error(), ErrNotFound));
  const std::string foreign = dir.Join("G");
  // The directory exists, so the missing .tavik below shows that the folder check ran before the
  // store could be opened.
  ASSERT_TRUE(MakeDirs(foreign, 0755).has_value());
  Result<OpenedAsset> elsewhere = m->OpenAsset(foreign, "meta:x");
  ASSERT_FALSE(elsewhere.has_value());
  EXPECT_TRUE(Is(elsewhere.error(), ErrNotFound));
  EXPECT_FALSE(fs::exists(foreign + "/.tavik"));

  // The row says downloaded but the file was never written. The not-exist error must come through
  // as itself, not turned into the refusal used for paths outside the folder.
  ASSERT_TRUE(s->UpdateAssetDownloaded("meta:x", "meta/a/gone.mp4", "h", 1).has_value());
  Result<OpenedAsset> missing = m->OpenAsset(f, "meta:x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotExist(missing.error())) << missing.error().message();
}

}  // namespace
}  // namespace tavik::adsync
