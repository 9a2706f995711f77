/*
 * Exercises the ad store against real SQLite files, each test in its own temporary folder. A test
 * drives the store through its public calls, then checks the outcome by reading rows back through
 * the store or through a second connection to the same file. That second connection also plants
 * old schemas, version numbers and failing triggers, which is how migration and rollback are
 * provoked. Time-dependent rules run on a simulated clock that is advanced by hand. The last two
 * tests share one store between threads and check it only after they have joined.
 */
#include "adsync/store.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/simulated_clock.h"
#include "base/time_format.h"
#include "platform/sqlite/connection.h"
#include "platform/sqlite/statement.h"
#include "platform/sqlite/test_support.h"

namespace tavik::adsync {
namespace {

using StoreDir = sqlite::testing::TempDir;

// Records a failure and returns null instead of stopping, because gtest's fatal assertions cannot
// be used in a function that returns a value. Callers therefore check the pointer with ASSERT_TRUE
// before using it.
std::shared_ptr<Store> Open(const std::string& folder) {
  Result<std::shared_ptr<Store>> s = OpenStore(folder);
  if (!s) ADD_FAILURE() << s.error().message();
  return s ? *s : nullptr;
}

// A second connection to the same file, for checks the store does not offer.
sqlite::Connection Peek(const std::string& folder) {
  // SQLite creates a missing file but not a missing directory, so ".tavik" has to exist before
  // this call.
  return sqlite::Connection::Open(folder + "/.tavik/ads.db").value();
}

// Returns the cells as text whatever their column type, so expectations are strings: an integer 1
// reads "1" and a real 0.5 reads "0.5".
std::vector<std::vector<std::string>> StoreRows(sqlite::Connection& c, const std::string& sql) {
  sqlite::Statement s = c.Prepare(sql).value();
  std::vector<std::vector<std::string>> out;
  while (s.Step().value()) {
    std::vector<std::string> row;
    for (int i = 0; i < s.ColumnCount(); ++i) row.push_back(s.ColumnText(i));
    out.push_back(row);
  }
  return out;
}

std::string One(sqlite::Connection& c, const std::string& sql) {
  auto rows = StoreRows(c, sql);
  return rows.empty() ? "<none>" : rows[0][0];
}

// The id is the external one. The store's row id puts the platform in front, so Asset("v1")
// discovered under "meta" is read back as "meta:v1".
AssetRef Asset(std::string id, std::string type = "video", std::string name = "", std::string url = "") {
  return AssetRef{std::move(id), std::move(type), std::move(name), std::move(url), std::nullopt};
}

// Metrics stay at their defaults, for tests in which only the key of the row matters.
AdInsight Insight(std::string ad, std::string date) {
  AdInsight r;
  r.AdID = std::move(ad);
  r.Date = std::move(date);
  return r;
}

// Compares the schema with a hand-written copy, so a changed column, default or key has to be
// changed here too. It then reopens the file to show that opening a current one leaves its schema
// alone.
TEST(StoreTest, FreshFileHasTheWholeSchemaAtVersion2) {
  StoreDir dir;
  auto store = Open(dir.path());
  ASSERT_TRUE(store);
  struct stat st{};
  ASSERT_EQ(::stat((dir.path() + "/.tavik").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  sqlite::Connection c = Peek(dir.path());
  EXPECT_EQ(One(c, "PRAGMA user_version"), "2");
  // WAL mode is stored in the file itself, which is why a connection that did not set it still
  // reports it.
  EXPECT_EQ(One(c, "PRAGMA journal_mode"), "wal");
  // name, type, notnull, default, pk of every column, as written down by hand.
  const std::map<std::string, std::string> want = {
      {"accounts",
       "id TEXT 0 - 1|platform TEXT 1 - 0|external_id TEXT 1 '' 0|name TEXT 1 '' 0|last_sync_at TEXT 1 '' 0|"
       "last_ok_at TEXT 1 '' 0|last_error TEXT 1 '' 0"},
      {"assets",
       "id TEXT 0 - 1|account_id TEXT 1 - 0|platform TEXT 1 - 0|ext_id TEXT 1 - 0|type TEXT 1 - 0|"
       "status TEXT 1 - 0|name TEXT 1 '' 0|file_path TEXT 1 '' 0|content_sha256 TEXT 1 '' 0|"
       "bytes INTEGER 1 0 0|source_url TEXT 1 '' 0|extra TEXT 1 '{}' 0|first_seen_at TEXT 1 '' 0|"
       "downloaded_at TEXT 1 '' 0|error TEXT 1 '' 0|fail_count INTEGER 1 0 0|failed_at TEXT 1 '' 0"},
      {"ads",
       "id TEXT 0 - 1|account_id TEXT 1 - 0|platform TEXT 1 - 0|ext_id TEXT 1 - 0|name TEXT 1 '' 0|"
       "campaign_id TEXT 1 '' 0|campaign_name TEXT 1 '' 0|status TEXT 1 '' 0|creative_id TEXT 1 '' 0|"
       "first_seen_at TEXT 1 '' 0|removed INTEGER 1 0 0"},
      {"ad_assets", "ad_id TEXT 1 - 1|asset_id TEXT 1 - 2"},
      {"insights_daily",
       "ad_id TEXT 1 - 1|date TEXT 1 - 2|impressions INTEGER 1 0 0|clicks INTEGER 1 0 0|"
       "cost_micros INTEGER 1 0 0|conversions REAL 1 0 0|conversion_value REAL 1 0 0|video_views INTEGER 1 0 0|"
       "raw TEXT 1 '' 0"},
      {"sync_runs",
       "seq INTEGER 0 - 1|account_id TEXT 1 - 0|started_at TEXT 1 - 0|finished_at TEXT 1 '' 0|ok INTEGER 1 0 0|"
       "stats TEXT 1 '{}' 0|error TEXT 1 '' 0"},
      {"kv", "k TEXT 0 - 1|v TEXT 1 - 0"},
  };
  // Joins each table's columns in declaration order. The coalesce shows "-" where there is no
  // default, distinct from '' for an empty-string default. The last number is the column's
  // position in the primary key, counted from 1 with 0 for none, so the two-column key of
  // ad_assets gives 1 and 2.
  for (const auto& [table, columns] : want) {
    std::string got;
    for (const auto& r : StoreRows(c, "SELECT name, type, \"notnull\", coalesce(dflt_value, '-'), pk FROM pragma_table_info('" +
                                     table + "')")) {
      if (!got.empty()) got += "|";
      got += r[0] + " " + r[1] + " " + r[2] + " " + r[3] + " " + r[4];
    }
    EXPECT_EQ(got, columns) << table;
  }
  // sqlite_sequence is left out because SQLite adds it by itself for AUTOINCREMENT keys.
  EXPECT_EQ(One(c, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name <> 'sqlite_sequence'"), "7");
  // Indexes that SQLite makes for primary keys have no SQL text, so this condition leaves only the
  // ones created by name.
  EXPECT_EQ(StoreRows(c, "SELECT name, tbl_name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name"),
            (std::vector<std::vector<std::string>>{{"idx_ads_account_ext", "ads"}, {"idx_assets_account_ext", "assets"}}));
  // The uniqueness of this index is what makes the first discovery in
  // RefusedDiscoveryWritesNothing fail.
  EXPECT_EQ(StoreRows(c, "SELECT \"unique\" FROM pragma_index_list('assets') WHERE name = 'idx_assets_account_ext'")[0][0], "1");
  ASSERT_TRUE(store->Close().has_value());
  // Taken after Close and compared after the second open. Any table or index that was added,
  // dropped or altered on reopening would change this text.
  const std::string before = One(c, "SELECT group_concat(sql, ';') FROM sqlite_master");
  auto again = Open(dir.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(One(c, "SELECT group_concat(sql, ';') FROM sqlite_master"), before);
  EXPECT_EQ(One(c, "PRAGMA user_version"), "2");
}

// Covers both directions of a version mismatch: an older file is upgraded in place with its rows
// kept, a newer one is refused and left as it was.
TEST(StoreTest, MigratesAVersion1FileAndRefusesANewerOne) {
  StoreDir dir;
  ASSERT_TRUE(MakeDirs(dir.path() + "/.tavik").has_value());
  {
    sqlite::Connection c = Peek(dir.path());
    // The version 1 table lacks fail_count and failed_at. Its one row is already "failed", so the
    // upgrade has to give the new columns values on existing data.
    ASSERT_TRUE(c.Exec("CREATE TABLE assets (id TEXT PRIMARY KEY, account_id TEXT NOT NULL, platform TEXT NOT NULL, "
                       "ext_id TEXT NOT NULL, type TEXT NOT NULL, status TEXT NOT NULL, name TEXT NOT NULL DEFAULT '', "
                       "file_path TEXT NOT NULL DEFAULT '', content_sha256 TEXT NOT NULL DEFAULT '', bytes INTEGER "
                       "NOT NULL DEFAULT 0, source_url TEXT NOT NULL DEFAULT '', extra TEXT NOT NULL DEFAULT '{}', "
                       "first_seen_at TEXT NOT NULL DEFAULT '', downloaded_at TEXT NOT NULL DEFAULT '', error TEXT "
                       "NOT NULL DEFAULT '');"
                       "INSERT INTO assets (id, account_id, platform, ext_id, type, status) "
                       "VALUES ('meta:1', 'a', 'meta', '1', 'video', 'failed');"
                       "PRAGMA user_version = 1;")
                    .has_value());
  }
  auto store = Open(dir.path());
  ASSERT_TRUE(store);
  Result<AssetRow> row = store->GetAssetRow("meta:1");
  ASSERT_TRUE(row.has_value()) << row.error().message();
  // The row predates the counter, so its earlier failure is not counted: it starts at 0 with no
  // failure time.
  EXPECT_EQ(row->FailCount, 0);
  EXPECT_EQ(row->FailedAt, "");
  ASSERT_TRUE(store->Close().has_value());

  sqlite::Connection c = Peek(dir.path());
  EXPECT_EQ(One(c, "PRAGMA user_version"), "2");
  // One above kStoreSchemaVersion. Raising that constant means raising this number and the ones in
  // the message below.
  ASSERT_TRUE(c.Exec("PRAGMA user_version = 3").has_value());
  Result<std::shared_ptr<Store>> newer = OpenStore(dir.path());
  ASSERT_FALSE(newer.has_value());
  EXPECT_EQ(newer.error().message(), "投放数据库 schema 版本 3 高于当前支持的 2（请升级 Tavik）");
  // Still 3: the refusal must come before anything stamps the file with the supported version.
  EXPECT_EQ(One(c, "PRAGMA user_version"), "3");
}

// A plain file stands where the folder should be, so ".tavik" cannot be created under it. Only the
// prefix is compared, which leaves the wording after the colon free.
TEST(StoreTest, OpeningFailsWithTheDirectoryMessage) {
  StoreDir dir;
  ASSERT_TRUE(WriteFile(dir.File("plain"), "x").has_value());
  Result<std::shared_ptr<Store>> s = OpenStore(dir.File("plain"));
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().message().starts_with("创建侧车目录 " + dir.File("plain") + "/.tavik: "))
      << s.error().message();
}

// Walks one account through four discoveries, while a second account, discovered once, shows that
// removal marks stay within the account being synced.
TEST(StoreTest, DiscoveryFollowsTheColumnRules) {
  StoreDir dir;
  auto store = Open(dir.path());
  ASSERT_TRUE(store);
  AssetRef yt = Asset("yt1", "video", "YouTube clip");
  // The space in the id shows where escaping applies: the derived watch link carries "dQw4+9",
  // while the stored extra keeps "dQw4 9". The keys are given out of order to show that they are
  // stored sorted.
  yt.Extra = json::Object{{"youtube_video_id", "dQw4 9"}, {"a", 1}};
  AssetRef yt_own_url = Asset("yt2", "video", "", "https://example.com/v");
  // An asset with both a URL and a video id keeps its own URL; the link is derived only when the
  // URL is empty.
  yt_own_url.Extra = json::Object{{"youtube_video_id", "zzz"}};
  std::vector<AssetRef> assets = {Asset("v1", "video", "first name", "https://cdn/v1.mp4"), Asset("i1", ""), yt,
                                  yt_own_url};
  std::vector<Ad> ads = {{"ad1", "Ad one", "ACTIVE", "c1", "Campaign", "cr1", {"v1", "i1"}}};
  ASSERT_TRUE(store->UpsertDiscovery("acc", "meta", ads, assets).has_value());
  ASSERT_TRUE(store->UpsertDiscovery("other", "meta", {{"adX", "", "", "", "", "", {}}}, {Asset("x1")}).has_value());

  // i1 was discovered with an empty type, which is stored as "image".
  EXPECT_EQ(store->GetAssetRow("meta:i1")->Type, "image");
  EXPECT_EQ(store->GetAssetRow("meta:yt1")->SourceURL, "https://www.youtube.com/watch?v=dQw4+9");
  EXPECT_EQ(store->GetAssetRow("meta:yt1")->Extra, R"({"a":1,"youtube_video_id":"dQw4 9"})");
  EXPECT_EQ(YouTubeID(*store->GetAssetRow("meta:yt1")), "dQw4 9");
  EXPECT_EQ(store->GetAssetRow("meta:yt2")->SourceURL, "https://example.com/v");
  EXPECT_EQ(store->GetAssetRow("meta:v1")->Extra, "{}");
  EXPECT_EQ(store->GetAssetRow("meta:v1")->Status, "pending");
  EXPECT_EQ(store->CountAssets("acc"), 4);

  // Gives v1 and i1 differing states, so the next discovery shows which of them survive: v1 is
  // found again and stays downloaded, i1 is missing and turns from failed to removed.
  ASSERT_TRUE(store->UpdateAssetDownloaded("meta:v1", "meta/acc/v1.mp4", "abc", 10).has_value());
  ASSERT_TRUE(store->UpdateAssetStatus("meta:i1", "failed", "", "boom").has_value());
  // A second discovery: v1 renamed to empty, i1 gone, yt1 still there; the ad keeps only one asset
  // and loses its campaign name.
  std::vector<AssetRef> second = {Asset("v1", "video", "", ""), yt};
  std::vector<Ad> ads2 = {{"ad1", "Ad one", "PAUSED", "c1", "", "cr1", {"v1"}}};
  ASSERT_TRUE(store->UpsertDiscovery("acc", "meta", ads2, second).has_value());
  AssetRow v1 = *store->GetAssetRow("meta:v1");
  EXPECT_EQ(v1.Status, "downloaded");
  // An empty name or URL in a later discovery does not erase the stored one. Ads differ: the empty
  // campaign name checked below does overwrite "Campaign".
  EXPECT_EQ(v1.Name, "first name");
  EXPECT_EQ(v1.SourceURL, "https://cdn/v1.mp4");
  EXPECT_EQ(v1.FilePath, "meta/acc/v1.mp4");
  AssetRow i1 = *store->GetAssetRow("meta:i1");
  EXPECT_EQ(i1.Status, "removed");
  // Removal changes the status but leaves the failure count in place.
  EXPECT_EQ(i1.FailCount, 1);
  sqlite::Connection c = Peek(dir.path());
  EXPECT_EQ(StoreRows(c, "SELECT status, campaign_name, removed FROM ads WHERE id = 'meta:ad1'"),
            (std::vector<std::vector<std::string>>{{"PAUSED", "", "0"}}));
  EXPECT_EQ(One(c, "SELECT count(*) FROM ad_assets WHERE ad_id = 'meta:ad1'"), "2");  // links are only added

  // A removed asset rediscovered is pending again; the other account stays as it was.
  ASSERT_TRUE(store->UpsertDiscovery("acc", "meta", {}, {Asset("i1", "image")}).has_value());
  EXPECT_EQ(store->GetAssetRow("meta:i1")->Status, "pending");
  // v1 had been downloaded, and that does not protect it from being marked once a discovery no
  // longer lists it.
  EXPECT_EQ(store->GetAssetRow("meta:v1")->Status, "removed");
  EXPECT_EQ(One(c, "SELECT removed FROM ads WHERE id = 'meta:ad1'"), "1");
  EXPECT_EQ(store->GetAssetRow("meta:x1")->Status, "pending");
  EXPECT_EQ(One(c, "SELECT removed FROM ads WHERE id = 'meta:adX'"), "0");

  // An empty discovery marks everything of the account.
  ASSERT_TRUE(store->UpsertDiscovery("acc", "meta", {}, {}).has_value());
  EXPECT_EQ(store->CountAssets("acc"), 0);
  EXPECT_EQ(store->CountAssets("other"), 1);
}

// The row id is built from platform and external id without the account, so both accounts meet in
// the row "meta:v". The first one stays its owner, and only the owner's discovery can mark it
// removed: b's empty discovery leaves it pending, a's does not.
TEST(StoreTest, SharedAssetKeepsItsFirstAccount) {
  StoreDir dir;
  auto store = Open(dir.path());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->UpsertDiscovery("a", "meta", {}, {Asset("v")}).has_value());
  ASSERT_TRUE(store->UpsertDiscovery("b", "meta", {}, {Asset("v")}).has_value());
  EXPECT_EQ(store->GetAssetRow("meta:v")->AccountID, "a");
  ASSERT_TRUE(store->UpsertDiscovery("b", "meta", {}, {}).has_value());
  EXPECT_EQ(store->GetAssetRow("meta:v")->Status, "pending");
  ASSERT_TRUE(store->UpsertDiscovery("a", "meta", {}, {}).has_value());
  EXPECT_EQ(store->GetAssetRow("meta:v")->Status, "removed");
}

// Fails a discovery at two different points, first among its assets and then among its ads, and
// checks that the rows written before the failure are gone as well.
TEST(StoreTest, RefusedDiscoveryWritesNothing) {
  StoreDir dir;
  auto store = Open(dir.path());
  ASSERT_TRUE(store);
  // Stored as "oceanengine:m1". Under the other platform the row id would be "qianchuan:m1", so
  // the primary key does not clash, but the pair ("acc", "m1") does. m0 comes first in that list
  // so that there is an earlier insert to undo.
  ASSERT_TRUE(store->UpsertDiscovery("acc", "oceanengine", {}, {Asset("m1")}).has_value());
  // Under a new platform name the same external id meets the (account_id, ext_id) index.
  Result<void> r = store->UpsertDiscovery("acc", "qianchuan", {{"ad", "", "", "", "", "", {}}},
                                          {Asset("m0"), Asset("m1")});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("upsert asset m1: ")) << r.error().message();
  EXPECT_FALSE(store->GetAssetRow("qianchuan:m0").has_value());
  EXPECT_EQ(store->GetAssetRow("oceanengine:m1")->Status, "pending");

  // A trigger fails the third ad insert: nothing of that discovery stays.
  sqlite::Connection c = Peek(dir.path());
  // A trigger belongs to the database file, so one created here also fires for the store's
  // connection. RAISE(ABORT) undoes just the failing statement; the earlier rows disappear only
  // because the store rolls back its whole transaction.
  ASSERT_TRUE(c.Exec("CREATE TRIGGER fail_third BEFORE INSERT ON ads WHEN NEW.ext_id = 'ad3' "
                     "BEGIN SELECT RAISE(ABORT, 'refused'); END")
                  .has_value());
  // ad1 carries a link to m1, so the empty ad_assets table checked below also covers links.
  std::vector<Ad> ads = {{"ad1", "", "", "", "", "", {"m1"}}, {"ad2", "", "", "", "", "", {}},
                         {"ad3", "", "", "", "", "", {}}};
  r = store->UpsertDiscovery("acc", "oceanengine", ads, {Asset("m1"), Asset("m2")});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("upsert ad ad3: ")) << r.error().message();
  EXPECT_FALSE(store->GetAssetRow("oceanengine:m2").has_value());
  EXPECT_EQ(One(c, "SELECT count(*) FROM ads"), "0");
  EXPECT_EQ(One(c, "SELECT count(*) FROM ad_assets"), "0");
}

// A failed asset stays due until its third failure in a row, and after that comes due again once a
// week has passed since the last one.
TEST(StoreTest, FailedAssetsAreRetriedThreeTimesThenWeekly) {
  StoreDir dir;
  auto store = Open(dir.path());
  ASSERT_TRUE(store);
  SimulatedClock clock{std::chrono::system_clock::now()};
  store->SetClockForTesting(clock);
  ASSERT_TRUE(store->UpsertDiscovery("acc", "meta", {}, {Asset("v"), Asset("d"), Asset("r")}).has_value());
  ASSERT_TRUE(store->UpdateAssetDownloaded("meta:d", "x", "h", 1).has_value());
  ASSERT_TRUE(store->UpdateAssetStatus("meta:r", "reference", "https://yt/watch", "").has_value());
  // Collected into a set because PendingAssets promises no order.
  auto pending_ids = [&] {
    std::set<std::string> ids;
    std::vector<AssetRow> rows = store->PendingAssets("acc").value();
    for (const AssetRow& a : rows) ids.insert(a.ID);
    return ids;
  };
  // The downloaded and the reference asset are not due, which leaves only v.
  EXPECT_EQ(pending_ids(), std::set<std::string>{"meta:v"});
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(store->UpdateAssetStatus("meta:v", "failed", "", "boom").has_value());
    EXPECT_EQ(store->GetAssetRow("meta:v")->FailCount, i);
    // After failures 1 and 2 the asset is still due; the third takes it out.
    EXPECT_EQ(pending_ids().count("meta:v"), i < 3 ? 1u : 0u) << i;
  }
  EXPECT_EQ(store->GetAssetRow("meta:v")->FailedAt, FormatRFC3339Local(clock.Now()));
  // One second past seven days, so the check does not depend on how the exact boundary is treated.
  clock.Advance(std::chrono::hours(24 * 7) + std::chrono::seconds(1));
  EXPECT_EQ(pending_ids(), std::set<std::string>{"meta:v"});
  // A fourth failure renews the failure time, so the asset has to wait another week.
  ASSERT_TRUE(store->UpdateAssetStatus("meta:v", "failed", "", "again").has_value());
  EXPECT_TRUE(pending_ids().empty());
  // A reference clears the count and the error but keeps the failure time.
  ASSERT_TRUE(store->UpdateAssetStatus("meta:v", "reference", "", "").has_value());
  AssetRow v = *store->GetAssetRow("meta:v");
  EXPECT_EQ(v.FailCount, 0);
  EXPECT_EQ(v.Error, "");
  EXPECT_EQ(v.FailedAt, FormatRFC3339Local(clock.Now()));
  EXPECT_EQ(store->GetAssetRow("meta:r")->SourceURL, "https://yt/watch");
  ASSERT_TRUE(store->UpdateAssetDownloaded("meta:v", "f", "h", 2).has_value());
  // A successful download, unlike a reference, also clears the failure time.
  EXPECT_EQ(store->GetAssetRow("meta:v")->FailedAt, "");
}

// Counts commits to see the batch borders, then breaks the middle batch to see what stays.
TEST(StoreTest, InsightsCommitInBatchesAndKeepEarlierBatches) {
  StoreDir dir;
  auto store = Open(dir.path());
  ASSERT_TRUE(store);
  // Ids run from ad0 to ad(n-1) on one fixed date, so a second call meets the same keys and
  // updates those rows. The clicks value tells which pass wrote a row last.
  auto rows = [](int n, int64_t clicks) {
    std::vector<AdInsight> out;
    for (int i = 0; i < n; ++i) {
      out.push_back({"ad" + std::to_string(i), "2026-01-01", 1, clicks, 3, 0.5, 1.5, 2, "{}"});
    }
    return out;
  };
  // Opening the store may have committed already, so only the difference counts.
  int64_t before = store->CommitsForTesting();
  ASSERT_TRUE(store->UpsertInsights("acc", "meta", {}).has_value());
  EXPECT_EQ(store->CommitsForTesting(), before);
  ASSERT_TRUE(store->UpsertInsights("acc", "meta", rows(4001, 1)).has_value());
  // 4001 rows with kInsightBatch at 2000 make batches of 2000, 2000 and 1, hence three commits.
  // The single leftover row checks that a short last batch is written too.
  EXPECT_EQ(store->CommitsForTesting(), before + 3);
  sqlite::Connection c = Peek(dir.path());
  EXPECT_EQ(One(c, "SELECT count(*) FROM insights_daily"), "4001");
  EXPECT_EQ(StoreRows(c, "SELECT impressions, clicks, cost_micros, conversions, conversion_value, video_views, raw "
                    "FROM insights_daily WHERE ad_id = 'meta:ad7'"),
            (std::vector<std::vector<std::string>>{{"1", "1", "3", "0.5", "1.5", "2", "{}"}}));

  // The second batch fails at its 500th row: the first batch's updates stay, nothing later.
  ASSERT_TRUE(c.Exec("CREATE TRIGGER fail_row BEFORE UPDATE ON insights_daily WHEN NEW.ad_id = 'meta:ad2500' "
                     "BEGIN SELECT RAISE(ABORT, 'refused'); END")
                  .has_value());
  Result<void> r = store->UpsertInsights("acc", "meta", rows(4001, 9));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(One(c, "SELECT count(*) FROM insights_daily WHERE clicks = 9"), "2000");
  EXPECT_EQ(One(c, "SELECT clicks FROM insights_daily WHERE ad_id = 'meta:ad1999'"), "9");
  // First row of the failed batch: it was updated before the trigger fired, and the rollback
  // restored its 1.
  EXPECT_EQ(One(c, "SELECT clicks FROM insights_daily WHERE ad_id = 'meta:ad2000'"), "1");
  // The third batch is not attempted once the second has failed.
  EXPECT_EQ(One(c, "SELECT clicks FROM insights_daily WHERE ad_id = 'meta:ad4000'"), "1");
}

// 205 runs get the numbers 1 to 205, and keeping kRunsKept of them leaves 6 to 205. The accounts
// alternate, so a limit applied per account would leave all 205.
TEST(StoreTest, RunLogKeepsTheNewest200OverAllAccounts) {
  StoreDir dir;
  auto store = Open(dir.path());
  ASSERT_TRUE(store);
  for (int i = 0; i < 205; ++i) {
    Result<int64_t> seq = store->StartRun(i % 2 ? "a" : "b");
    ASSERT_TRUE(seq.has_value());
    std::optional<Error> err;
    // Only the last run fails. Its number is 205, one more than its index, and that is the row
    // read back below.
    if (i == 204) err = Error("拉取失败");
    ASSERT_TRUE(store->FinishRun(*seq, !err, {{"videos", i}, {"ads", 2}}, err).has_value());
  }
  sqlite::Connection c = Peek(dir.path());
  EXPECT_EQ(StoreRows(c, "SELECT count(*), min(seq), max(seq) FROM sync_runs"),
            (std::vector<std::vector<std::string>>{{"200", "6", "205"}}));
  EXPECT_EQ(StoreRows(c, "SELECT ok, stats, error, finished_at <> '' FROM sync_runs WHERE seq = 205"),
            (std::vector<std::vector<std::string>>{{"0", R"({"ads":2,"videos":204})", "拉取失败", "1"}}));
}

// Three syncs of one account, failed, successful, failed, show which fields each outcome may
// change.
TEST(StoreTest, AccountStateAndCursor) {
  StoreDir dir;
  auto store = Open(dir.path());
  ASSERT_TRUE(store);
  SimulatedClock clock{std::chrono::system_clock::now()};
  store->SetClockForTesting(clock);
  EXPECT_TRUE(Is(store->GetAccountState("acc").error(), ErrNotFound));
  ASSERT_TRUE(store->UpsertAccountState("acc", "meta", "123", "Shop", Error("token 失效")).has_value());
  AccountState s = *store->GetAccountState("acc");
  EXPECT_EQ(s.LastSyncAt, FormatRFC3339Local(clock.Now()));
  // A failed sync sets the time of the last sync but not that of the last success.
  EXPECT_EQ(s.LastOKAt, "");
  EXPECT_EQ(s.LastError, "token 失效");
  const std::string first = s.LastSyncAt;
  // The steps between syncs make the stored times differ, so a kept time can be told from a fresh
  // one.
  clock.Advance(std::chrono::seconds(5));
  // Empty external id and name keep the stored values, and the absent error clears the old text.
  ASSERT_TRUE(store->UpsertAccountState("acc", "meta", "", "", std::nullopt).has_value());
  s = *store->GetAccountState("acc");
  EXPECT_EQ(s.ExternalID, "123");
  EXPECT_EQ(s.Name, "Shop");
  EXPECT_EQ(s.LastOKAt, FormatRFC3339Local(clock.Now()));
  EXPECT_EQ(s.LastError, "");
  const std::string ok_at = s.LastOKAt;
  clock.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(store->UpsertAccountState("acc", "meta", "456", "", Error("x")).has_value());
  s = *store->GetAccountState("acc");
  // The later failure leaves the time of the last success as it was, while the non-empty external
  // id replaces "123".
  EXPECT_EQ(s.LastOKAt, ok_at);
  EXPECT_EQ(s.ExternalID, "456");
  EXPECT_NE(s.LastSyncAt, first);

  // No cursor reads as empty, a second write replaces the first, and each account has its own.
  EXPECT_EQ(store->Cursor("acc"), "");
  ASSERT_TRUE(store->SetCursor("acc", "2026-01-02").has_value());
  ASSERT_TRUE(store->SetCursor("acc", "2026-01-03").has_value());
  EXPECT_EQ(store->Cursor("acc"), "2026-01-03");
  EXPECT_EQ(store->Cursor("other"), "");
}

// The text equals that of the catalogue's error, so callers have to test with Is rather than
// compare messages.
TEST(StoreTest, NotFoundIsItsOwnSentinel) {
  EXPECT_EQ(ErrNotFound.message(), "db: 未找到");
  StoreDir dir;
  auto store = Open(dir.path());
  ASSERT_TRUE(store);
  Result<AssetRow> r = store->GetAssetRow("meta:none");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrNotFound));
}

// Closing through one shared pointer closes the store for the other holders too. The second Close
// must succeed as well.
TEST(StoreTest, CallsAfterCloseFailWithoutTouchingTheConnection) {
  StoreDir dir;
  std::shared_ptr<Store> store = Open(dir.path());
  ASSERT_TRUE(store);
  std::shared_ptr<Store> shared = store;
  ASSERT_TRUE(store->Close().has_value());
  ASSERT_TRUE(store->Close().has_value());
  EXPECT_TRUE(Is(shared->UpsertDiscovery("a", "meta", {}, {Asset("v")}).error(), ErrStoreClosed));
  EXPECT_TRUE(Is(shared->PendingAssets("a").error(), ErrStoreClosed));
  EXPECT_TRUE(Is(shared->UpsertInsights("a", "meta", {Insight("x", "2026-01-01")}).error(), ErrStoreClosed));
  EXPECT_TRUE(Is(shared->StartRun("a").error(), ErrStoreClosed));
  // CountAssets and Cursor cannot return an error, so a closed store looks to their callers like
  // an empty one.
  EXPECT_EQ(shared->CountAssets("a"), 0);
  EXPECT_EQ(shared->Cursor("a"), "");
}

// "act_act_1" shows that one prefix is removed, not two. The ideographic space U+3000 shows that
// trimming covers more than ASCII blanks, and that it happens before the prefix is looked for.
TEST(AccountIDTest, TrimAccountID) {
  const std::pair<std::string, std::string> cases[] = {
      {"  act_123 ", "123"}, {"123-456-7890", "1234567890"}, {" abc ", "abc"},
      {"act_act_1", "act_1"}, {"", ""}, {"\u3000act_9", "9"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(trimAccountID(in), want) << in;
}

// Runs the calls of a sync side by side: discovery, two download workers, a reader and a metrics
// writer. Every call that reports an error must succeed, and no asset may be lost.
TEST(StoreConcurrencyTest, DiscoveryStatusUpdatesAndReadsShareTheStore) {
  StoreDir dir;
  std::shared_ptr<Store> store = Open(dir.path());
  ASSERT_TRUE(store);
  std::vector<AssetRef> assets;
  for (int i = 0; i < 50; ++i) assets.push_back(Asset("v" + std::to_string(i)));
  ASSERT_TRUE(store->UpsertDiscovery("acc", "meta", {}, assets).has_value());
  std::atomic<bool> failed{false};
  {
    // The jthreads join when this block ends, so the checks after it see finished work. The flag
    // is atomic because several threads may set it.
    std::vector<std::jthread> threads;
    threads.emplace_back([&] {
      for (int round = 0; round < 20; ++round) {
        // Each round lists the same 50 assets, so none of them may be marked removed.
        if (!store->UpsertDiscovery("acc", "meta", {{"ad", "", "", "", "", "", {"v1"}}}, assets)) failed = true;
      }
    });
    for (int w = 0; w < 2; ++w) {
      threads.emplace_back([&, w] {
        // One worker takes the even and the other the odd numbers, so no asset is updated by both.
        // Multiples of 3 are marked failed and the rest downloaded.
        for (int i = w; i < 50; i += 2) {
          std::string id = "meta:v" + std::to_string(i);
          if (!(i % 3 ? store->UpdateAssetDownloaded(id, "f", "h", i) : store->UpdateAssetStatus(id, "failed", "", "e")))
            failed = true;
        }
      });
    }
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (!store->PendingAssets("acc")) failed = true;
        (void)store->CountAssets("acc");
        (void)store->Cursor("acc");
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        // i % 9 + 1 runs from 1 to 9, which keeps the day to one digit. Twenty rounds repeat
        // dates, so both inserts and updates occur.
        if (!store->UpsertInsights("acc", "meta", {Insight("ad", "2026-01-0" + std::to_string(i % 9 + 1))})) failed = true;
      }
    });
  }
  EXPECT_FALSE(failed);
  EXPECT_EQ(store->CountAssets("acc"), 50);
}

// Close races with three writers. Each call holds the store's lock for its whole transaction, so
// Close falls between calls and not inside one.
TEST(StoreConcurrencyTest, CloseWhileOthersCallIsSafe) {
  StoreDir dir;
  std::shared_ptr<Store> store = Open(dir.path());
  ASSERT_TRUE(store);
  std::atomic<int> closed_errors{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) {
          // Each thread has its own account and asset, so the writers do not touch each other's
          // rows.
          Result<void> r = store->UpsertDiscovery("acc" + std::to_string(t), "meta", {}, {Asset("v" + std::to_string(t))});
          if (!r && Is(r.error(), ErrStoreClosed)) ++closed_errors;
        }
      });
    }
    threads.emplace_back([&] { (void)store->Close(); });
  }
  // Reached after the join, so Close has run by now whatever the interleaving was.
  EXPECT_TRUE(Is(store->StartRun("x").error(), ErrStoreClosed));
}

}  // namespace
}  // namespace tavik::adsync
