/*
 * Keeps one folder's advertising data in a SQLite file: accounts, assets, ads, daily figures, sync
 * runs and cursors. OpenStore prepares and migrates the file before a Store exists, so the methods
 * can rely on the newest schema. Database work goes through WithConn, and a change that spans
 * several statements is wrapped by inTx so that it lands whole or not at all. A discovery adds
 * assets as pending, PendingAssets hands them out, and the update methods record how each download
 * went. Ads, links and insights meet through the same platform-prefixed ids.
 */
#include "adsync/store.h"

#include <sqlite3.h>

#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/time_format.h"
#include "platform/http/url.h"
#include "platform/json/parse.h"
#include "platform/json/writer.h"
#include "platform/sqlite/migration.h"
#include "platform/sqlite/statement.h"
#include "platform/sqlite/transaction.h"

namespace tavik::adsync {
namespace {

// The schema of step 1. A file already past that step does not run this text again, so a later
// change belongs in a new step. There are no foreign keys: a link or a daily figure can be stored
// without its ad or asset row. Time columns are text, and an empty one means it has not happened
// yet.
constexpr std::string_view kSchemaV1 = R"sql(
CREATE TABLE IF NOT EXISTS accounts (
  id TEXT PRIMARY KEY,
  platform TEXT NOT NULL,
  external_id TEXT NOT NULL DEFAULT '',
  name TEXT NOT NULL DEFAULT '',
  last_sync_at TEXT NOT NULL DEFAULT '',
  last_ok_at TEXT NOT NULL DEFAULT '',
  last_error TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS assets (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL,
  platform TEXT NOT NULL,
  ext_id TEXT NOT NULL,
  type TEXT NOT NULL,
  status TEXT NOT NULL,
  name TEXT NOT NULL DEFAULT '',
  file_path TEXT NOT NULL DEFAULT '',
  content_sha256 TEXT NOT NULL DEFAULT '',
  bytes INTEGER NOT NULL DEFAULT 0,
  source_url TEXT NOT NULL DEFAULT '',
  extra TEXT NOT NULL DEFAULT '{}',
  first_seen_at TEXT NOT NULL DEFAULT '',
  downloaded_at TEXT NOT NULL DEFAULT '',
  error TEXT NOT NULL DEFAULT ''
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_assets_account_ext ON assets(account_id, ext_id);
CREATE TABLE IF NOT EXISTS ads (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL,
  platform TEXT NOT NULL,
  ext_id TEXT NOT NULL,
  name TEXT NOT NULL DEFAULT '',
  campaign_id TEXT NOT NULL DEFAULT '',
  campaign_name TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT '',
  creative_id TEXT NOT NULL DEFAULT '',
  first_seen_at TEXT NOT NULL DEFAULT '',
  removed INTEGER NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_ads_account_ext ON ads(account_id, ext_id);
CREATE TABLE IF NOT EXISTS ad_assets (
  ad_id TEXT NOT NULL,
  asset_id TEXT NOT NULL,
  PRIMARY KEY (ad_id, asset_id)
);
CREATE TABLE IF NOT EXISTS insights_daily (
  ad_id TEXT NOT NULL,
  date TEXT NOT NULL,
  impressions INTEGER NOT NULL DEFAULT 0,
  clicks INTEGER NOT NULL DEFAULT 0,
  cost_micros INTEGER NOT NULL DEFAULT 0,
  conversions REAL NOT NULL DEFAULT 0,
  conversion_value REAL NOT NULL DEFAULT 0,
  video_views INTEGER NOT NULL DEFAULT 0,
  raw TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (ad_id, date)
);
CREATE TABLE IF NOT EXISTS sync_runs (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  account_id TEXT NOT NULL,
  started_at TEXT NOT NULL,
  finished_at TEXT NOT NULL DEFAULT '',
  ok INTEGER NOT NULL DEFAULT 0,
  stats TEXT NOT NULL DEFAULT '{}',
  error TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS kv (
  k TEXT PRIMARY KEY,
  v TEXT NOT NULL
);
)sql";

// SQLite refuses to add a column that already exists, so this step must run once per file, which
// the migration's version number takes care of. The defaults are needed because the columns are
// NOT NULL; they give existing rows a count of 0 and no failure time.
constexpr std::string_view kSchemaV2 = R"sql(
ALTER TABLE assets ADD COLUMN fail_count INTEGER NOT NULL DEFAULT 0;
ALTER TABLE assets ADD COLUMN failed_at TEXT NOT NULL DEFAULT '';
)sql";

// ReadAsset takes these by position, from 0 for id to 16 for failed_at. Adding or moving a column
// here means changing the indexes there too.
constexpr std::string_view kAssetColumns =
    "id, account_id, platform, ext_id, type, status, name, file_path, content_sha256, bytes, source_url, "
    "extra, first_seen_at, downloaded_at, error, fail_count, failed_at";

// SQLite calls this when a transaction is about to commit. Returning 0 lets it go ahead; any other
// value would turn the commit into a rollback. A commit hook must not use its connection, so this
// one only adds to a counter.
int CountCommit(void* counter) {
  static_cast<std::atomic<int64_t>*>(counter)->fetch_add(1, std::memory_order_relaxed);
  return 0;
}

// Platform meta and id 42 give meta:42. Links and insights build their keys here as well, so they
// match the ad and asset rows without a lookup.
std::string PrefixedID(std::string_view platform, std::string_view ext_id) {
  std::string id(platform);
  id.push_back(':');
  id.append(ext_id);
  return id;
}

// Two ids give ["meta:1","meta:2"], the form json_each reads in markMissing; no ids give [].
std::string JSONArray(const std::vector<std::string>& ids) {
  std::string out;
  json::Writer w(out);
  w.BeginArray();
  for (const std::string& id : ids) w.String(id);
  w.EndArray();
  return out;
}

// No error becomes an empty string, which UpsertAccountState reads as success.
std::string ErrorText(const std::optional<Error>& e) { return e ? e->message() : std::string(); }

AssetRow ReadAsset(const sqlite::Statement& s) {
  AssetRow r;
  r.ID = s.ColumnText(0);
  r.AccountID = s.ColumnText(1);
  r.Platform = s.ColumnText(2);
  r.ExtID = s.ColumnText(3);
  r.Type = s.ColumnText(4);
  r.Status = s.ColumnText(5);
  r.Name = s.ColumnText(6);
  r.FilePath = s.ColumnText(7);
  r.ContentSHA256 = s.ColumnText(8);
  r.Bytes = s.ColumnInt64(9);
  r.SourceURL = s.ColumnText(10);
  r.Extra = s.ColumnText(11);
  r.FirstSeenAt = s.ColumnText(12);
  r.DownloadedAt = s.ColumnText(13);
  r.Error = s.ColumnText(14);
  r.FailCount = s.ColumnInt64(15);
  r.FailedAt = s.ColumnText(16);
  return r;
}

// Runs `fn` inside an IMMEDIATE transaction: committed when it succeeds,
// rolled back (by the guard) when it fails.
template <typename Fn>
Result<void> inTx(sqlite::Connection& conn, Fn&& fn) {
  // IMMEDIATE takes the write lock now, not at the first write, so a competing writer is met here
  // before fn has done any work.
  Result<sqlite::Transaction> tx = sqlite::Transaction::Begin(conn, sqlite::TxKind::kImmediate);
  if (!tx) return Fail(tx.error());
  if (Result<void> r = fn(); !r) return r;
  return tx->Commit();
}

Result<std::vector<AssetRow>> queryAssets(sqlite::Statement& s) {
  std::vector<AssetRow> rows;
  for (;;) {
    Result<bool> more = s.Step();
    // An error part way drops the rows read so far, so a caller cannot take half a result for the
    // whole.
    if (!more) return Fail(more.error());
    if (!*more) return rows;
    rows.push_back(ReadAsset(s));
  }
}

// Flags the account's rows that the latest discovery did not contain: with meta:1, meta:2 and
// meta:3 stored and ids holding the first and third, meta:2 is flagged. An asset loses its earlier
// status this way, while an ad keeps its status and gets a separate flag. A table name other than
// assets means ads.
Result<void> markMissing(sqlite::Connection& conn, std::string_view table, std::string_view account_id,
                         const std::vector<std::string>& ids) {
  // The ids travel as one JSON array, so one statement covers any number;
  // an empty array leaves every row of the account outside it.
  const std::string sql =
      table == "assets"
          ? "UPDATE assets SET status = 'removed' WHERE account_id = ?1 AND id NOT IN (SELECT value FROM json_each(?2))"
          : "UPDATE ads SET removed = 1 WHERE account_id = ?1 AND id NOT IN (SELECT value FROM json_each(?2))";
  Result<sqlite::Statement> s = conn.PrepareCached(sql);
  if (!s) return Fail(s.error());
  if (auto r = s->BindAll(account_id, JSONArray(ids)); !r) return r;
  return s->Run();
}

}  // namespace

// " act_123-456 " becomes 123456. Spaces go first, because the prefix is cut only at the very
// start; it is cut once and matched in lower case only.
std::string trimAccountID(std::string_view id) {
  std::string_view s = strings::TrimSpace(id);
  if (s.starts_with("act_")) s.remove_prefix(4);
  std::string out;
  for (char c : s) {
    if (c != '-') out.push_back(c);
  }
  return out;
}

// Sorted keys make equal objects give equal text. A missing or empty object, or one that cannot be
// serialized, is stored as {}, so the NOT NULL column still gets an object.
std::string marshalExtra(const std::optional<json::Object>& extra) {
  if (!extra || extra->empty()) return "{}";
  Result<std::string> text = json::Serialize(json::Value(*extra), {.sort_keys = true});
  return text ? *text : "{}";
}

// Reads the id back from the stored JSON. Text that does not parse, is not an object or holds
// something other than a string under the key gives an empty id, not an error.
std::string YouTubeID(const AssetRow& row) {
  Result<json::Value> v = json::Parse(row.Extra);
  if (!v || !v->is_object()) return "";
  const json::Value* id = v->Find("youtube_video_id");
  if (!id || !id->is_string()) return "";
  return *id->if_string();
}

Result<std::shared_ptr<Store>> OpenStore(const std::string& folder) {
  const std::string dir = folder + "/.tavik";
  // SQLite creates a missing database file but not a missing directory.
  if (Result<void> r = MakeDirs(dir, 0755); !r) return Fail(Errorf("创建侧车目录 %s: %w", dir, r.error()));
  const std::string path = dir + "/ads.db";
  Result<sqlite::Connection> conn = sqlite::Connection::Open(path);
  if (!conn) return Fail(Errorf("打开投放数据库 %s: %w", path, conn.error()));
  // The connection layer sets these too; they are stated here so the file
  // runs with them whatever that layer's defaults become.
  for (std::string_view pragma :
       {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA busy_timeout=5000"}) {
    // WAL lets reads go on beside a writer. With it, NORMAL may lose the last commits in a power
    // cut but keeps the file consistent. A locked database is waited for up to 5000 ms before the
    // call fails.
    if (Result<void> r = conn->Exec(pragma); !r) {
      (void)conn->Close();
      return Fail(Errorf("执行 %s: %w", pragma, r.error()));
    }
  }
  // Each number is the version a step leads to: a new file runs both, a file at version 1 runs
  // only the second. Add new steps at the end, since an edited old one does not reach files
  // already past it.
  const sqlite::MigrationStep steps[] = {
      {1, std::string(kSchemaV1)},
      {2, std::string(kSchemaV2)},
  };
  sqlite::MigrateOptions options;
  // Supplies the error for a file whose version is above the last step here, for example 3 when
  // the latest is 2.
  options.newer_schema = [](int found, int latest) {
    return Errorf("投放数据库 schema 版本 %d 高于当前支持的 %d（请升级 Tavik）", found, latest);
  };
  options.step_failed = [](int target, const Error& cause) { return Errorf("迁移到 v%d: %w", target, cause); };
  options.read_failed = [](const Error& cause) { return Errorf("读取 schema 版本: %w", cause); };
  if (auto r = sqlite::Migrate(*conn, steps, options); !r) {
    (void)conn->Close();
    return Fail(r.error());
  }
  return std::shared_ptr<Store>(new Store(path, std::move(*conn)));
}

Store::Store(std::string path, sqlite::Connection conn)
    : path_(std::move(path)), commits_(std::make_shared<std::atomic<int64_t>>(0)), conn_(std::move(conn)) {
  // The hook keeps the counter's raw address, so the counter must outlive the connection. It sits
  // on the heap, where that address stays put, and the destructor closes the connection before the
  // members go.
  sqlite3_commit_hook(conn_->handle(), &CountCommit, commits_.get());
}

// An error from closing is lost here; call Close first to see it.
Store::~Store() { (void)Close(); }

Result<void> Store::Close() {
  std::lock_guard lock(mu_);
  if (!conn_) return {};
  Result<void> r = conn_->Close();
  // The connection is given up even if closing it failed, so a second Close finds nothing to do
  // and returns success.
  conn_.reset();
  return r;
}

// Counting starts in the constructor, after the migration, so only the store's own commits are
// included.
int64_t Store::CommitsForTesting() const { return commits_->load(); }

// Keeps the address, not a copy, so the clock must live as long as the store uses it.
void Store::SetClockForTesting(const Clock& clock) {
  std::lock_guard lock(mu_);
  clock_ = &clock;
}

// REQUIRES: mu_ held.
std::string Store::Now() const {
  return FormatRFC3339Local(clock_->Now());
}

// Records one sync attempt, with an empty error text meaning success. A success at 10:00 followed
// by a failure at 11:00 leaves last_ok_at at 10:00, last_sync_at at 11:00 and the error text set;
// the next success clears the text. If the first attempt fails, last_ok_at stays empty. An empty
// external_id or name keeps the value already stored.
Result<void> Store::UpsertAccountState(std::string_view account_id, std::string_view platform,
                                       std::string_view external_id, std::string_view name,
                                       const std::optional<Error>& error) {
  return WithConn([&](sqlite::Connection& c) -> Result<void> {
    Result<sqlite::Statement> s = c.PrepareCached(R"sql(
INSERT INTO accounts (id, platform, external_id, name, last_sync_at, last_ok_at, last_error)
VALUES (?1, ?2, ?3, ?4, ?5, CASE WHEN ?6 = '' THEN ?5 ELSE '' END, ?6)
ON CONFLICT(id) DO UPDATE SET
  platform = excluded.platform,
  external_id = CASE WHEN excluded.external_id <> '' THEN excluded.external_id ELSE accounts.external_id END,
  name = CASE WHEN excluded.name <> '' THEN excluded.name ELSE accounts.name END,
  last_sync_at = excluded.last_sync_at,
  last_ok_at = CASE WHEN excluded.last_error = '' THEN excluded.last_sync_at ELSE accounts.last_ok_at END,
  last_error = excluded.last_error)sql");
    if (!s) return Fail(s.error());
    if (auto r = s->BindAll(account_id, platform, external_id, name, Now(), ErrorText(error)); !r) return r;
    return s->Run();
  });
}

Result<AccountState> Store::GetAccountState(std::string_view account_id) {
  return WithConn([&](sqlite::Connection& c) -> Result<AccountState> {
    Result<sqlite::Statement> s = c.PrepareCached(
        "SELECT id, platform, external_id, name, last_sync_at, last_ok_at, last_error FROM accounts WHERE id = ?1");
    if (!s) return Fail(s.error());
    if (auto r = s->BindAll(account_id); !r) return Fail(r.error());
    Result<bool> row = s->Step();
    if (!row) return Fail(row.error());
    // An account without a row gets ErrNotFound, which sets it apart from a failed read.
    if (!*row) return Fail(ErrNotFound);
    return AccountState{s->ColumnText(0), s->ColumnText(1), s->ColumnText(2), s->ColumnText(3),
                        s->ColumnText(4), s->ColumnText(5), s->ColumnText(6)};
  });
}

// Expects the full set of ads and assets for the account, because whatever is not in the lists is
// flagged as removed; two empty lists flag everything the account has. It all runs in one
// transaction, so a failure part way leaves the previous picture in place.
Result<void> Store::UpsertDiscovery(std::string_view account_id, std::string_view platform,
                                    const std::vector<Ad>& ads, const std::vector<AssetRef>& assets) {
  return WithConn([&](sqlite::Connection& c) -> Result<void> {
    // Read once, so rows first seen in the same discovery share one time. Now() needs mu_ held,
    // hence the call inside the callback.
    const std::string now = Now();
    return inTx(c, [&]() -> Result<void> {
      // A known asset keeps its status, so a downloaded one stays out of PendingAssets, while one
      // that was removed and turns up again goes back to pending. An empty name or URL does not
      // wipe the stored value, and first_seen_at is set on insert only.
      Result<sqlite::Statement> ins_asset = c.PrepareCached(R"sql(
INSERT INTO assets (id, account_id, platform, ext_id, type, status, name, source_url, extra, first_seen_at)
VALUES (?1, ?2, ?3, ?4, ?5, 'pending', ?6, ?7, ?8, ?9)
ON CONFLICT(id) DO UPDATE SET
  type = excluded.type,
  extra = excluded.extra,
  name = CASE WHEN excluded.name <> '' THEN excluded.name ELSE assets.name END,
  source_url = CASE WHEN excluded.source_url <> '' THEN excluded.source_url ELSE assets.source_url END,
  status = CASE WHEN assets.status = 'removed' THEN 'pending' ELSE assets.status END)sql");
      if (!ins_asset) return Fail(ins_asset.error());
      std::vector<std::string> asset_ids;
      asset_ids.reserve(assets.size());
      for (const AssetRef& a : assets) {
        std::string id = PrefixedID(platform, a.ID);
        std::string source = a.URL;
        // An asset without a URL but with a YouTube id gets its watch page as source. The id is
        // escaped so that a character such as & cannot end the parameter.
        if (source.empty()) {
          if (std::string yt = a.YouTubeID(); !yt.empty()) {
            source = "https://www.youtube.com/watch?v=" + http::QueryEscape(yt);
          }
        }
        // One prepared statement serves the whole loop, and SQLite refuses new bindings on a
        // statement that has run but was not reset.
        ins_asset->Reset();
        Result<void> r = ins_asset->BindAll(id, account_id, platform, a.ID, a.Type.empty() ? "image" : a.Type,
                                            a.Name, source, marshalExtra(a.Extra), now);
        if (r) r = ins_asset->Run();
        if (!r) return Fail(Errorf("upsert asset %s: %w", a.ID, r.error()));
        asset_ids.push_back(std::move(id));
      }

      // Unlike for assets, the new values win even when empty. An ad that returns gets its removed
      // flag cleared, and first_seen_at keeps its first value.
      Result<sqlite::Statement> ins_ad = c.PrepareCached(R"sql(
INSERT INTO ads (id, account_id, platform, ext_id, name, campaign_id, campaign_name, status, creative_id,
                 first_seen_at, removed)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, 0)
ON CONFLICT(id) DO UPDATE SET
  name = excluded.name,
  campaign_id = excluded.campaign_id,
  campaign_name = excluded.campaign_name,
  status = excluded.status,
  creative_id = excluded.creative_id,
  removed = 0)sql");
      if (!ins_ad) return Fail(ins_ad.error());
      // Later discoveries bring the same pairs again; DO NOTHING turns a repeat into a no-op where
      // the primary key would raise an error. The asset need not be in the assets list.
      Result<sqlite::Statement> link = c.PrepareCached(
          "INSERT INTO ad_assets (ad_id, asset_id) VALUES (?1, ?2) ON CONFLICT(ad_id, asset_id) DO NOTHING");
      if (!link) return Fail(link.error());
      std::vector<std::string> ad_ids;
      ad_ids.reserve(ads.size());
      for (const Ad& ad : ads) {
        std::string id = PrefixedID(platform, ad.ID);
        ins_ad->Reset();
        Result<void> r = ins_ad->BindAll(id, account_id, platform, ad.ID, ad.Name, ad.CampaignID, ad.CampaignName,
                                         ad.Status, ad.CreativeID, now);
        if (r) r = ins_ad->Run();
        if (!r) return Fail(Errorf("upsert ad %s: %w", ad.ID, r.error()));
        for (const std::string& asset : ad.AssetIDs) {
          link->Reset();
          Result<void> l = link->BindAll(id, PrefixedID(platform, asset));
          if (l) l = link->Run();
          if (!l) return Fail(Errorf("link ad %s asset %s: %w", ad.ID, asset, l.error()));
        }
        ad_ids.push_back(std::move(id));
      }
      // Must follow both loops: an id not yet collected would have its row flagged as removed.
      if (auto r = markMissing(c, "assets", account_id, asset_ids); !r) return r;
      return markMissing(c, "ads", account_id, ad_ids);
    });
  });
}

// Clears the failure fields together with the status, so an asset that failed twice before this
// starts again from 0 if it fails later.
Result<void> Store::UpdateAssetDownloaded(std::string_view asset_id, std::string_view file_path,
                                          std::string_view sha256, int64_t bytes) {
  return WithConn([&](sqlite::Connection& c) -> Result<void> {
    Result<sqlite::Statement> s = c.PrepareCached(
        "UPDATE assets SET status = 'downloaded', file_path = ?2, content_sha256 = ?3, bytes = ?4, "
        "downloaded_at = ?5, fail_count = 0, failed_at = '', error = '' WHERE id = ?1");
    if (!s) return Fail(s.error());
    if (auto r = s->BindAll(asset_id, file_path, sha256, bytes, Now()); !r) return r;
    return s->Run();
  });
}

// A failed status adds one to fail_count and stamps failed_at, which PendingAssets uses to space
// out retries. Any other status sets the count to 0 and leaves failed_at alone, so failed, failed,
// pending gives 1, 2, 0. An empty source_url keeps the stored one, but an empty error_text clears
// the old error.
Result<void> Store::UpdateAssetStatus(std::string_view asset_id, std::string_view status,
                                      std::string_view source_url, std::string_view error_text) {
  return WithConn([&](sqlite::Connection& c) -> Result<void> {
    Result<sqlite::Statement> s = c.PrepareCached(R"sql(
UPDATE assets SET
  status = ?2,
  source_url = CASE WHEN ?3 <> '' THEN ?3 ELSE source_url END,
  error = ?4,
  fail_count = CASE WHEN ?2 = 'failed' THEN fail_count + 1 ELSE 0 END,
  failed_at = CASE WHEN ?2 = 'failed' THEN ?5 ELSE failed_at END
WHERE id = ?1)sql");
    if (!s) return Fail(s.error());
    if (auto r = s->BindAll(asset_id, status, source_url, error_text, Now()); !r) return r;
    return s->Run();
  });
}

// Returns a plain number, so an error gives 0 just as an account without assets does. Removed
// assets are not counted.
int64_t Store::CountAssets(std::string_view account_id) {
  Result<int64_t> n = WithConn([&](sqlite::Connection& c) -> Result<int64_t> {
    Result<sqlite::Statement> s =
        c.PrepareCached("SELECT COUNT(*) FROM assets WHERE account_id = ?1 AND status <> 'removed'");
    if (!s) return Fail(s.error());
    if (auto r = s->BindAll(account_id); !r) return Fail(r.error());
    Result<bool> row = s->Step();
    if (!row || !*row) return 0;
    return s->ColumnInt64(0);
  });
  return n ? *n : 0;
}

// Pending assets are returned each time. A failed one comes back at once after its first and
// second failure; from the third on it waits. With a count of 3, a failure from yesterday is left
// out and one from ten days ago is returned. A failed row without a failure time does not wait
// either.
Result<std::vector<AssetRow>> Store::PendingAssets(std::string_view account_id) {
  return WithConn([&](sqlite::Connection& c) -> Result<std::vector<AssetRow>> {
    // A file that keeps failing is tried again about once a week.
    const std::string week_ago = FormatRFC3339Local(clock_->Now() - std::chrono::hours(24 * 7));
    Result<sqlite::Statement> s = c.PrepareCached(
        "SELECT " + std::string(kAssetColumns) +
        " FROM assets WHERE account_id = ?1 AND (status = 'pending' OR (status = 'failed' AND "
        "(fail_count < 3 OR failed_at = '' OR failed_at < ?2)))");
    if (!s) return Fail(s.error());
    if (auto r = s->BindAll(account_id, week_ago); !r) return Fail(r.error());
    return queryAssets(*s);
  });
}

Result<AssetRow> Store::GetAssetRow(std::string_view asset_id) {
  return WithConn([&](sqlite::Connection& c) -> Result<AssetRow> {
    Result<sqlite::Statement> s =
        c.PrepareCached("SELECT " + std::string(kAssetColumns) + " FROM assets WHERE id = ?1");
    if (!s) return Fail(s.error());
    if (auto r = s->BindAll(asset_id); !r) return Fail(r.error());
    // The id is the primary key, so this holds one row at most.
    Result<std::vector<AssetRow>> rows = queryAssets(*s);
    if (!rows) return Fail(rows.error());
    if (rows->empty()) return Fail(ErrNotFound);
    return std::move(rows->front());
  });
}

// Writes the rows in batches, each in its own transaction, so a long import does not hold the
// write lock throughout. If kInsightBatch were 2, five rows would commit as 2, 2 and 1. A failure
// undoes its own batch and stops, leaving earlier batches stored. Sending the same rows again is
// fine, since an ad's figures for a date are replaced, not added up.
Result<void> Store::UpsertInsights(std::string_view, std::string_view platform, const std::vector<AdInsight>& rows) {
  for (size_t from = 0; from < rows.size(); from += kInsightBatch) {
    const size_t to = std::min(rows.size(), from + kInsightBatch);
    Result<void> batch = WithConn([&](sqlite::Connection& c) -> Result<void> {
      return inTx(c, [&]() -> Result<void> {
        Result<sqlite::Statement> s = c.Prepare(R"sql(
INSERT INTO insights_daily (ad_id, date, impressions, clicks, cost_micros, conversions, conversion_value,
                            video_views, raw)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)
ON CONFLICT(ad_id, date) DO UPDATE SET
  impressions = excluded.impressions,
  clicks = excluded.clicks,
  cost_micros = excluded.cost_micros,
  conversions = excluded.conversions,
  conversion_value = excluded.conversion_value,
  video_views = excluded.video_views,
  raw = excluded.raw)sql");
        if (!s) return Fail(s.error());
        for (size_t i = from; i < to; ++i) {
          const AdInsight& r = rows[i];
          s->Reset();
          Result<void> done = s->BindAll(PrefixedID(platform, r.AdID), r.Date, r.Impressions, r.Clicks,
                                         r.CostMicros, r.Conversions, r.ConversionValue, r.VideoViews, r.Raw);
          if (done) done = s->Run();
          if (!done) return done;
        }
        return {};
      });
    });
    if (!batch) return batch;
  }
  return {};
}

// An empty string means that no cursor is stored or that it could not be read; the error itself is
// not passed on.
std::string Store::Cursor(std::string_view account_id) {
  Result<std::string> v = WithConn([&](sqlite::Connection& c) -> Result<std::string> {
    Result<sqlite::Statement> s = c.PrepareCached("SELECT v FROM kv WHERE k = ?1");
    if (!s) return Fail(s.error());
    if (auto r = s->BindAll("cursor:" + std::string(account_id)); !r) return Fail(r.error());
    Result<bool> row = s->Step();
    if (!row || !*row) return std::string();
    return s->ColumnText(0);
  });
  return v ? *v : std::string();
}

Result<void> Store::SetCursor(std::string_view account_id, std::string_view value) {
  return WithConn([&](sqlite::Connection& c) -> Result<void> {
    Result<sqlite::Statement> s =
        c.PrepareCached("INSERT INTO kv (k, v) VALUES (?1, ?2) ON CONFLICT(k) DO UPDATE SET v = excluded.v");
    if (!s) return Fail(s.error());
    // The prefix must match the one in Cursor; it also keeps these keys apart from others in the
    // kv table.
    if (auto r = s->BindAll("cursor:" + std::string(account_id), value); !r) return r;
    return s->Run();
  });
}

// Opens a run and returns the seq that FinishRun needs. Until then finished_at is empty and ok is
// 0, so an interrupted run remains recognizable as unfinished.
Result<int64_t> Store::StartRun(std::string_view account_id) {
  return WithConn([&](sqlite::Connection& c) -> Result<int64_t> {
    Result<sqlite::Statement> s = c.PrepareCached("INSERT INTO sync_runs (account_id, started_at) VALUES (?1, ?2)");
    if (!s) return Fail(s.error());
    if (auto r = s->BindAll(account_id, Now()); !r) return Fail(r.error());
    if (auto r = s->Run(); !r) return Fail(r.error());
    // SQLite keeps this value per connection, so it is read before another insert can change it.
    // The seq column is the rowid, so the two are the same number.
    return c.LastInsertRowid();
  });
}

// Closes the run and trims old ones in one transaction, so the history does not shrink unless the
// result is saved too. Counters that cannot be turned into JSON are stored as {}, so the run is
// still closed.
Result<void> Store::FinishRun(int64_t seq, bool ok, const std::map<std::string, int64_t>& counters,
                              const std::optional<Error>& error) {
  Result<std::string> stats = json::Marshal(counters);
  const std::string stats_text = stats ? *stats : "{}";
  return WithConn([&](sqlite::Connection& c) -> Result<void> {
    const std::string now = Now();
    return inTx(c, [&]() -> Result<void> {
      Result<sqlite::Statement> s = c.PrepareCached(
          "UPDATE sync_runs SET finished_at = ?2, ok = ?3, stats = ?4, error = ?5 WHERE seq = ?1");
      if (!s) return Fail(s.error());
      if (auto r = s->BindAll(seq, now, int64_t{ok ? 1 : 0}, stats_text, ErrorText(error)); !r) return r;
      if (auto r = s->Run(); !r) return r;
      // Counts the runs of all accounts together, not per account. With a limit of 3 and runs 1 to
      // 5, runs 1 and 2 are deleted. AUTOINCREMENT does not reuse numbers, so a higher seq is a
      // later run.
      Result<sqlite::Statement> trim = c.PrepareCached(
          "DELETE FROM sync_runs WHERE seq NOT IN (SELECT seq FROM sync_runs ORDER BY seq DESC LIMIT ?1)");
      if (!trim) return Fail(trim.error());
      if (auto r = trim->BindAll(int64_t{kRunsKept}); !r) return r;
      return trim->Run();
    });
  });
}

}  // namespace tavik::adsync
