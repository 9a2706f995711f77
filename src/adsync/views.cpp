/*
 * Answers read requests about synced ads by running summing queries in one SQLite store per folder
 * and merging the answers across folders. For asset lists and daily series, the Manager turns the
 * configured accounts into a sorted list of distinct folders, opens each folder's store and passes
 * it a window of local days as text. The Store methods rank and cut inside one database; the
 * Manager then re-sorts and cuts the joined rows, or adds up points of the same date. A folder is
 * taken from the configuration or checked against it before its store is opened, so one that no
 * account names never gets a store.
 */
#include "adsync/views.h"

#include <algorithm>
#include <chrono>

#include <date/tz.h>

#include "adsync/manager.h"
#include "base/duration.h"
#include "base/format.h"
#include "base/path.h"
#include "base/confined_path.h"
#include "platform/json/parse.h"
#include "platform/sqlite/statement.h"

namespace tavik::adsync {

// The typed null pointer serves to pick the AssetRow overload. Appending to that table, rather
// than nesting it, is what puts the metrics behind the row's own fields in one flat object.
json::FieldTable JsonFields(const AssetView*) {
  json::FieldTable t = JsonFields(static_cast<const AssetRow*>(nullptr));
  t.insert(t.end(), {{"Impressions", {.name = "impressions"}},
                     {"Clicks", {.name = "clicks"}},
                     {"CostMicros", {.name = "cost_micros"}},
                     {"Conversions", {.name = "conversions"}},
                     {"ConversionValue", {.name = "conversion_value"}},
                     {"VideoViews", {.name = "video_views"}}});
  return t;
}

json::FieldTable JsonFields(const DailyPoint*) {
  return {{"Date", {.name = "date"}},
          {"Impressions", {.name = "impressions"}},
          {"Clicks", {.name = "clicks"}},
          {"CostMicros", {.name = "cost_micros"}},
          {"Conversions", {.name = "conversions"}},
          {"ConversionValue", {.name = "conversion_value"}},
          {"VideoViews", {.name = "video_views"}}};
}

json::FieldTable JsonFields(const RunRecord*) {
  return {{"Seq", {.name = "seq"}},           {"AccountID", {.name = "account_id"}},
          {"StartedAt", {.name = "started_at"}}, {"FinishedAt", {.name = "finished_at"}},
          {"OK", {.name = "ok"}},             {"Stats", {.name = "stats"}},
          {"Error", {.name = "error"}}};
}

// The two redirect URIs carry omit_empty, so an empty one drops its key from the object; a reader
// must accept that these keys can be missing.
json::FieldTable JsonFields(const AccountView*) {
  return {{"ID", {.name = "id"}},
          {"Platform", {.name = "platform"}},
          {"Name", {.name = "name"}},
          {"Folder", {.name = "folder"}},
          {"Enabled", {.name = "enabled"}},
          {"AdAccountIDs", {.name = "ad_account_ids"}},
          {"HasToken", {.name = "has_token"}},
          {"HasApp", {.name = "has_app"}},
          {"HasGoogleOAuth", {.name = "has_google_oauth"}},
          {"LoginCustomerID", {.name = "login_customer_id"}},
          {"HasOcean", {.name = "has_ocean"}},
          {"HasOceanToken", {.name = "has_ocean_token"}},
          {"HasTencent", {.name = "has_tencent"}},
          {"HasTencentToken", {.name = "has_tencent_token"}},
          {"OceanRedirectURI", {.name = "ocean_redirect_uri", .omit_empty = true}},
          {"TencentRedirectURI", {.name = "tencent_redirect_uri", .omit_empty = true}},
          {"ExternalID", {.name = "external_id"}},
          {"LastSyncAt", {.name = "last_sync_at"}},
          {"LastOKAt", {.name = "last_ok_at"}},
          {"LastError", {.name = "last_error"}},
          {"AssetCount", {.name = "asset_count"}}};
}

json::FieldTable JsonFields(const Overview*) {
  return {{"Disabled", {.name = "disabled"}},
          {"Interval", {.name = "interval"}},
          {"LookbackDays", {.name = "lookback_days"}},
          {"GoogleVideo", {.name = "google_video"}},
          {"Accounts", {.name = "accounts"}}};
}

namespace {

using daemoncfg::AdSyncAccount;

// The ranking metric of an order key, as SQL over the summed columns and as
// a number of a view; anything unknown ranks by spend. Keys never reach the
// SQL text themselves.
struct OrderKey {
  // `sql` and `value` must rank by the same metric, both descending. Each store cuts its rows by
  // `sql` before Manager::Assets sorts the joined rows by `value`; if the two differed, a store
  // could cut rows that belong at the top of the merged list.
  std::string_view key;
  std::string_view sql;
  double (*value)(const AssetView&);
};
constexpr OrderKey kOrderKeys[] = {
    {"clicks", "clicks DESC", [](const AssetView& v) { return static_cast<double>(v.Clicks); }},
    {"conversions", "conversions DESC", [](const AssetView& v) { return v.Conversions; }},
    {"impressions", "impressions DESC", [](const AssetView& v) { return static_cast<double>(v.Impressions); }},
    {"video_views", "video_views DESC", [](const AssetView& v) { return static_cast<double>(v.VideoViews); }},
};
// Kept outside kOrderKeys because it is the fallback: the text "spend" matches no entry there and
// arrives here the same way as an empty or unknown key.
constexpr OrderKey kSpend = {"spend", "cost_micros DESC",
                             [](const AssetView& v) { return static_cast<double>(v.CostMicros); }};

// Returns a reference to a constant with static lifetime, so callers may keep it. The match is
// exact and case-sensitive: "clicks" finds its entry, while "Clicks" or "clicks DESC" ranks by
// spend.
const OrderKey& OrderOf(std::string_view key) {
  for (const OrderKey& k : kOrderKeys) {
    if (k.key == key) return k;
  }
  return kSpend;
}

// The columns every daily query selects, in scanDaily's order.
constexpr std::string_view kDailyColumns =
    "i.date, SUM(i.impressions), SUM(i.clicks), SUM(i.cost_micros), SUM(i.conversions), "
    "SUM(i.conversion_value), SUM(i.video_views)";

// Steps an already bound statement to its end. A failed step returns the error and drops the
// points read so far, so a caller never takes a partial series for a full one.
Result<std::vector<DailyPoint>> scanDaily(sqlite::Statement& s) {
  // The cached statement goes back reset when its owner drops it, on every
  // way out, so no read stays open between calls.
  std::vector<DailyPoint> points;
  for (;;) {
    Result<bool> more = s.Step();
    if (!more) return Fail(more.error());
    if (!*more) return points;
    // Both sides go by position: the column numbers follow kDailyColumns and the braces follow
    // DailyPoint's member order. Reordering either one alone would put a sum under the wrong
    // metric without a compile error where the types agree.
    points.push_back(DailyPoint{s.ColumnText(0), s.ColumnInt64(1), s.ColumnInt64(2), s.ColumnInt64(3),
                                s.ColumnDouble(4), s.ColumnDouble(5), s.ColumnInt64(6)});
  }
}

// The zero padding matters: windows are compared as text in SQL and Insights keys a map by date
// text, and both match calendar order only at fixed width. 5 March 2026 must be "2026-03-05",
// since "2026-3-5" would sort after "2026-12-01".
std::string ViewDayText(date::local_days d) {
  const date::year_month_day ymd(d);
  return Sprintf("%04d-%02d-%02d", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                 static_cast<unsigned>(ymd.day()));
}

// Both ends are included, matching the >= and <= of the queries.
struct Window {
  std::string since;
  std::string until;
};

// No store holds days that far back; the bound keeps a window from the
// query string inside the calendar's range.
constexpr int64_t kMaxWindowDays = 100000;

// The last `days` local days, today included.
Window LastDays(const Clock& clock, int64_t days) {
  // Caps the upper end only; callers replace zero and negative values with a default first. One
  // day is subtracted below because today counts: 7 days on 15 March 2026 run from "2026-03-09" to
  // "2026-03-15", and 1 day gives the same text at both ends.
  days = std::min(days, kMaxWindowDays);
  const date::local_days today = date::floor<date::days>(clock.ToLocal(clock.Now()));
  return {ViewDayText(today - date::days(days - 1)), ViewDayText(today)};
}

// Every account folder equal to `folder`, or every one when it is empty;
// sorted, each once.
std::vector<std::string> FoldersOf(const daemoncfg::AdSyncConfig& section, const std::string& folder) {
  std::vector<std::string> out;
  for (const AdSyncAccount& a : section.Accounts) {
    if (folder.empty() || a.Folder == folder) out.push_back(a.Folder);
  }
  // std::unique removes only neighbouring duplicates, so the sort has to come first. Accounts may
  // share a folder and therefore a store; querying it once per account would list its assets twice
  // and double its daily sums.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Compares the folder text exactly, with no path cleaning: "/ads/" does not match an account
// configured with "/ads". Callers use it to turn away foreign folders before store() can create
// anything in them.
bool AccountFolder(const daemoncfg::AdSyncConfig& section, const std::string& folder) {
  return std::any_of(section.Accounts.begin(), section.Accounts.end(),
                     [&](const AdSyncAccount& a) { return a.Folder == folder; });
}

// Reduces credentials to flags, so their text never enters the view. A flag for a group needs each
// of its parts: an access token without its refresh token still reads as absent. The members that
// come from the store keep their defaults here, and Manager::Overview fills them in.
AccountView ViewOf(const AdSyncAccount& a) {
  AccountView v;
  v.ID = a.ID;
  v.Platform = a.Platform;
  v.Name = a.Name;
  v.Folder = a.Folder;
  v.Enabled = a.Enabled;
  v.AdAccountIDs = a.AdAccountIDs;
  v.HasToken = !a.Token.empty();
  v.HasApp = !a.AppID.empty() && !a.AppSecret.empty();
  v.HasGoogleOAuth =
      !a.DeveloperToken.empty() && !a.ClientID.empty() && !a.ClientSecret.empty() && !a.RefreshToken.empty();
  v.LoginCustomerID = a.LoginCustomerID;
  v.HasOcean = !a.OceanAppID.empty() && !a.OceanSecret.empty();
  v.HasOceanToken = !a.OceanAccessToken.empty() && !a.OceanRefreshToken.empty();
  v.HasTencent = !a.TencentClientID.empty() && !a.TencentClientSecret.empty();
  v.HasTencentToken = !a.TencentAccessToken.empty() && !a.TencentRefreshToken.empty();
  v.OceanRedirectURI = a.OceanRedirectURI;
  v.TencentRedirectURI = a.TencentRedirectURI;
  return v;
}

}  // namespace

// Orders by seq, not by time text, so the newest run comes first even when two runs started in the
// same second. SQLite reads a negative LIMIT as no limit, so callers should pass a positive one.
Result<std::vector<RunRecord>> Store::RecentRuns(std::string_view account_id, int64_t limit) {
  return WithConn([&](sqlite::Connection& c) -> Result<std::vector<RunRecord>> {
    Result<sqlite::Statement> s = c.PrepareCached(
        "SELECT seq, account_id, started_at, finished_at, ok, stats, error FROM sync_runs "
        "WHERE account_id = ?1 ORDER BY seq DESC LIMIT ?2");
    if (!s) return Fail(s.error());
    if (auto r = s->BindAll(account_id, limit); !r) return Fail(r.error());
    std::vector<RunRecord> runs;
    for (;;) {
      Result<bool> more = s->Step();
      if (!more) return Fail(more.error());
      if (!*more) break;
      // Filled in RunRecord's member order. Stats starts as an empty map because its column is
      // JSON text that needs decoding and may fail to decode.
      RunRecord run{s->ColumnInt64(0), s->ColumnText(1), s->ColumnText(2), s->ColumnText(3),
                    s->ColumnInt64(4) == 1, {}, s->ColumnText(6)};
      // A stats text that does not decode leaves the counters empty.
      if (Result<std::map<std::string, int64_t>> stats = json::Unmarshal<std::map<std::string, int64_t>>(
              s->ColumnText(5));
          stats) {
        run.Stats = std::move(*stats);
      }
      runs.push_back(std::move(run));
    }
    return runs;
  });
}

// Ranks the assets of one store. Metrics are summed per asset in a subquery before the join, so an
// asset stays one row however many ads and days it has. The date bounds sit inside that subquery:
// in the outer WHERE they would drop assets without metrics, which the LEFT JOIN keeps. An ad
// linked to several assets counts in full for each of them.
Result<std::vector<AssetView>> Store::AssetViews(const AssetsQuery& query) {
  int64_t limit = query.Limit;
  // Both bounds apply before the query is built: 0 and -3 become 50, 999 becomes 500, and 1 stays
  // 1.
  if (limit <= 0) limit = kAssetsDefaultLimit;
  if (limit > kAssetsMaxLimit) limit = kAssetsMaxLimit;
  // The metric sums come from the links and rows in the window only; an
  // asset without either joins nothing and reads zeros.
  const std::string sql = std::string(R"sql(
SELECT a.id, a.account_id, a.platform, a.ext_id, a.type, a.status, a.name, a.file_path, a.content_sha256,
       a.bytes, a.source_url, a.extra, a.first_seen_at, a.downloaded_at, a.error,
       COALESCE(m.impressions, 0) AS impressions, COALESCE(m.clicks, 0) AS clicks,
       COALESCE(m.cost_micros, 0) AS cost_micros, COALESCE(m.conversions, 0.0) AS conversions,
       COALESCE(m.conversion_value, 0.0) AS conversion_value, COALESCE(m.video_views, 0) AS video_views
FROM assets a
LEFT JOIN (
  SELECT l.asset_id, SUM(i.impressions) AS impressions, SUM(i.clicks) AS clicks,
         SUM(i.cost_micros) AS cost_micros, SUM(i.conversions) AS conversions,
         SUM(i.conversion_value) AS conversion_value, SUM(i.video_views) AS video_views
  FROM ad_assets l JOIN insights_daily i ON i.ad_id = l.ad_id
  WHERE i.date >= ?2 AND i.date <= ?3
  GROUP BY l.asset_id
) m ON m.asset_id = a.id
WHERE a.status <> 'removed' AND (?1 = '' OR a.platform = ?1)
ORDER BY )sql") + std::string(OrderOf(query.OrderBy).sql) +
                          " LIMIT ?4";
  // The ORDER BY text is the one part of the SQL that varies, and it comes from the constants
  // above, so the statement cache sees at most five texts for this query. The sort name refers to
  // the COALESCE alias of the result, so an asset without metrics ranks as zero and not as NULL.
  return WithConn([&](sqlite::Connection& c) -> Result<std::vector<AssetView>> {
    Result<sqlite::Statement> s = c.PrepareCached(sql);
    if (!s) return Fail(s.error());
    // The order of the values is the numbering in the SQL: ?1 platform, ?2 and ?3 the window, ?4
    // the limit. ?1 appears twice in the text but is bound once; when it is empty, the platform
    // test passes for each row.
    if (auto r = s->BindAll(query.Platform, query.Since, query.Until, limit); !r) return Fail(r.error());
    std::vector<AssetView> out;
    for (;;) {
      Result<bool> more = s->Step();
      if (!more) return Fail(more.error());
      if (!*more) break;
      // The column numbers repeat the order of the SELECT list, with the metrics starting at 15. A
      // column added in the middle of that list shifts each number after it.
      AssetView v;
      v.ID = s->ColumnText(0);
      v.AccountID = s->ColumnText(1);
      v.Platform = s->ColumnText(2);
      v.ExtID = s->ColumnText(3);
      v.Type = s->ColumnText(4);
      v.Status = s->ColumnText(5);
      v.Name = s->ColumnText(6);
      v.FilePath = s->ColumnText(7);
      v.ContentSHA256 = s->ColumnText(8);
      v.Bytes = s->ColumnInt64(9);
      v.SourceURL = s->ColumnText(10);
      v.Extra = s->ColumnText(11);
      v.FirstSeenAt = s->ColumnText(12);
      v.DownloadedAt = s->ColumnText(13);
      v.Error = s->ColumnText(14);
      v.Impressions = s->ColumnInt64(15);
      v.Clicks = s->ColumnInt64(16);
      v.CostMicros = s->ColumnInt64(17);
      v.Conversions = s->ColumnDouble(18);
      v.ConversionValue = s->ColumnDouble(19);
      v.VideoViews = s->ColumnInt64(20);
      out.push_back(std::move(v));
    }
    return out;
  });
}

// Reaches the metrics through the asset's ad links and does not look at the asset's status, so a
// removed asset keeps its history here although AssetViews hides it. A day without rows yields no
// point, not a zero point.
Result<std::vector<DailyPoint>> Store::DailyByAsset(std::string_view asset_id, std::string_view from,
                                                    std::string_view to) {
  return WithConn([&](sqlite::Connection& c) -> Result<std::vector<DailyPoint>> {
    Result<sqlite::Statement> s = c.PrepareCached(
        "SELECT " + std::string(kDailyColumns) +
        " FROM insights_daily i JOIN ad_assets l ON l.ad_id = i.ad_id"
        " WHERE l.asset_id = ?1 AND i.date >= ?2 AND i.date <= ?3 GROUP BY i.date ORDER BY i.date");
    if (!s) return Fail(s.error());
    if (auto r = s->BindAll(asset_id, from, to); !r) return Fail(r.error());
    return scanDaily(*s);
  });
}

// Compares with the stored ad id, which carries its platform prefix: "meta:ad2" can match where
// "ad2" does not.
Result<std::vector<DailyPoint>> Store::DailyByAd(std::string_view ad_id, std::string_view from, std::string_view to) {
  return WithConn([&](sqlite::Connection& c) -> Result<std::vector<DailyPoint>> {
    Result<sqlite::Statement> s = c.PrepareCached(
        "SELECT " + std::string(kDailyColumns) +
        " FROM insights_daily i WHERE i.ad_id = ?1 AND i.date >= ?2 AND i.date <= ?3 GROUP BY i.date"
        " ORDER BY i.date");
    if (!s) return Fail(s.error());
    if (auto r = s->BindAll(ad_id, from, to); !r) return Fail(r.error());
    return scanDaily(*s);
  });
}

// The campaign is known to the ads table and not taken from the metric rows, so metrics whose ad
// has no row in `ads` are left out of the sum.
Result<std::vector<DailyPoint>> Store::DailyByCampaign(std::string_view campaign_id, std::string_view from,
                                                       std::string_view to) {
  return WithConn([&](sqlite::Connection& c) -> Result<std::vector<DailyPoint>> {
    Result<sqlite::Statement> s = c.PrepareCached(
        "SELECT " + std::string(kDailyColumns) +
        " FROM insights_daily i JOIN ads d ON d.id = i.ad_id"
        " WHERE d.campaign_id = ?1 AND i.date >= ?2 AND i.date <= ?3 GROUP BY i.date ORDER BY i.date");
    if (!s) return Fail(s.error());
    if (auto r = s->BindAll(campaign_id, from, to); !r) return Fail(r.error());
    return scanDaily(*s);
  });
}

// Has no error result: whatever fails for one account leaves that account's fields at their
// defaults, and the remaining accounts are still listed. Opening a store here can create it, even
// for a folder that was never synced.
adsync::Overview Manager::Overview() {
  const Section s = section();
  adsync::Overview o;
  o.Disabled = g_.Disabled;
  o.Interval = FormatDuration(g_.Interval);
  o.LookbackDays = g_.Lookback;
  o.GoogleVideo = g_.GoogleVideo;
  for (const AdSyncAccount& a : s->Accounts) {
    AccountView v = ViewOf(a);
    // A folder whose store does not open only leaves the store's fields empty.
    if (Result<std::shared_ptr<Store>> st = store(a.Folder); st) {
      // An unreadable state does not stop the asset count below, which is asked of the store
      // separately.
      if (Result<AccountState> state = (*st)->GetAccountState(a.ID); state) {
        v.ExternalID = state->ExternalID;
        v.LastSyncAt = state->LastSyncAt;
        v.LastOKAt = state->LastOKAt;
        v.LastError = state->LastError;
      }
      v.AssetCount = (*st)->CountAssets(a.ID);
    }
    o.Accounts.push_back(std::move(v));
  }
  return o;
}

// Looks the account up first because its configured folder decides which store to read. An unknown
// id is an error, while a known account without runs gives an empty list.
Result<std::vector<RunRecord>> Manager::Status(const std::string& account_id) {
  const Section s = section();
  const auto it = std::find_if(s->Accounts.begin(), s->Accounts.end(),
                               [&](const AdSyncAccount& a) { return a.ID == account_id; });
  if (it == s->Accounts.end()) return Fail(Errorf("账号 %s 不存在", account_id));
  Result<std::shared_ptr<Store>> st = store(it->Folder);
  if (!st) return Fail(st.error());
  return (*st)->RecentRuns(account_id, kStatusRuns);
}

Result<std::vector<AssetView>> Manager::Assets(const std::string& folder, const std::string& platform, int64_t days,
                                               const std::string& order_by, int64_t limit) {
  // Computed once before the loop, so each folder is asked for the same days even if midnight
  // passes in between.
  const Window w = LastDays(clock_, days > 0 ? days : kAssetsDefaultDays);
  // The temporary from section() lives until the end of this statement, which is enough because
  // FoldersOf returns copies. A folder that no account names yields an empty list, and so an empty
  // result and not an error.
  const std::vector<std::string> folders = FoldersOf(*section(), folder);
  std::vector<AssetView> all;
  for (const std::string& f : folders) {
    Result<std::shared_ptr<Store>> st = store(f);
    if (!st) return Fail(st.error());
    // Each store gets the full limit, since the top rows may all lie in one folder. With limit 2
    // and two folders, up to four rows are merged and the best two remain.
    Result<std::vector<AssetView>> rows = (*st)->AssetViews(
        AssetsQuery{.Platform = platform, .Since = w.since, .Until = w.until, .OrderBy = order_by, .Limit = limit});
    if (!rows) return Fail(rows.error());
    for (AssetView& v : *rows) {
      // A row without a file keeps an empty path rather than the folder's
      // own, so no reader takes the folder for the creative.
      if (!v.FilePath.empty()) v.FilePath = path::Join({f, v.FilePath});
      all.push_back(std::move(v));
    }
  }
  const OrderKey& key = OrderOf(order_by);
  // Stable, so rows with equal metrics keep the sorted folder order and, within a folder, the
  // order its store gave.
  std::stable_sort(all.begin(), all.end(),
                   [&](const AssetView& a, const AssetView& b) { return key.value(a) > key.value(b); });
  // kAssetsMaxLimit is not applied to the merged list: a limit of 1000 over two folders can return
  // 500 rows from each, while a limit of 0 returns 50 in total.
  const size_t cap = static_cast<size_t>(limit > 0 ? limit : kAssetsDefaultLimit);
  if (all.size() > cap) all.resize(cap);
  return all;
}

Result<OpenedAsset> Manager::OpenAsset(const std::string& folder, const std::string& asset_id) {
  // Comes before store(), which would otherwise create a database in a folder that no account
  // uses.
  if (!AccountFolder(*section(), folder)) return Fail(ErrNotFound);
  Result<std::shared_ptr<Store>> st = store(folder);
  if (!st) return Fail(st.error());
  Result<AssetRow> row = (*st)->GetAssetRow(asset_id);
  if (!row) return Fail(row.error());
  if (row->FilePath.empty()) return Fail(Errorf("素材尚未下载到本地（状态 %s）", row->Status));

  const std::string root = path::Clean(folder);
  const std::string joined = path::Join({folder, row->FilePath});
  // The trailing slash keeps a sibling out: for folder "/f" the prefix is "/f/", which "/fx/a.mp4"
  // does not start with. The root already ends in a slash, and adding another would give "//",
  // which a cleaned path does not match.
  const std::string prefix = root == "/" ? root : root + "/";
  if (!joined.starts_with(prefix) || joined.size() == prefix.size()) return Fail(std::string("路径非法"));
  // The stored path may be in bounds by its text and still leave the folder
  // through a link planted below it.
  Result<std::string> resolved = ResolveWithin(folder, std::string_view(joined).substr(prefix.size()));
  if (!resolved) {
    if (Is(resolved.error(), ErrOutsideRoot)) return Fail(std::string("路径非法"));
    return Fail(resolved.error());
  }
  // Refuses a pipe or device without waiting on it.
  Result<std::unique_ptr<http::FileContent>> file = http::FileContent::Open(*resolved);
  if (!file) return Fail(file.error());
  OpenedAsset out;
  out.size = (*file)->size();
  out.modified = (*file)->modified();
  // Moved last, because size() and modified() are read through the same pointer, which is null
  // after the move.
  out.file = std::move(*file);
  // Taken from the stored path, not the resolved one, so a link inside the folder keeps the name
  // the store knows.
  out.name = path::Base(joined);
  out.content_type = AssetContentType(out.name);
  return out;
}

// Sums one scope per date across folders. A folder that no account names leaves `folders` empty,
// so the result is an empty series whatever the scope is; an unknown scope becomes an error only
// once there is a folder to ask.
Result<std::vector<DailyPoint>> Manager::Insights(const std::string& folder, const std::string& scope,
                                                  const std::string& scope_id, int64_t days) {
  const Window w = LastDays(clock_, days > 0 ? days : kInsightsDefaultDays);
  const Section s = section();
  std::vector<std::string> folders;
  if (folder.empty()) {
    folders = FoldersOf(*s, "");
  } else if (AccountFolder(*s, folder)) {
    folders = {folder};
  }
  using Query = Result<std::vector<DailyPoint>> (Store::*)(std::string_view, std::string_view, std::string_view);
  // The three Store methods share one signature, so the scope is decided once and the loop stays
  // the same for each. Null marks an unknown scope.
  Query query = nullptr;
  if (scope == "asset") {
    query = &Store::DailyByAsset;
  } else if (scope == "ad") {
    query = &Store::DailyByAd;
  } else if (scope == "campaign") {
    query = &Store::DailyByCampaign;
  }
  std::map<std::string, DailyPoint> by_date;  // ascending dates
  for (const std::string& f : folders) {
    Result<std::shared_ptr<Store>> st = store(f);
    if (!st) return Fail(st.error());
    if (query == nullptr) return Fail(Errorf("scope 取值 %q 不合法（可选 asset / ad / campaign）", scope));
    Result<std::vector<DailyPoint>> points = ((**st).*query)(scope_id, w.since, w.until);
    if (!points) return Fail(points.error());
    for (const DailyPoint& p : *points) {
      // The first point of a date creates a zeroed entry, and later folders add to it. If two
      // folders report 2 and 3 impressions for the same day, the result is one point with 5.
      DailyPoint& sum = by_date[p.Date];
      sum.Date = p.Date;
      sum.Impressions += p.Impressions;
      sum.Clicks += p.Clicks;
      sum.CostMicros += p.CostMicros;
      sum.Conversions += p.Conversions;
      sum.ConversionValue += p.ConversionValue;
      sum.VideoViews += p.VideoViews;
    }
  }
  std::vector<DailyPoint> out;
  out.reserve(by_date.size());
  // The points may be moved out because the map is dropped on return; its text order is already
  // the ascending date order callers get.
  for (auto& [date, p] : by_date) out.push_back(std::move(p));
  return out;
}

}  // namespace tavik::adsync
