/*
 * Reads ranked asset totals and daily metric series from the SQLite stores of the account folders.
 * Each call turns its day count into two date texts, picks folders from the manager's
 * configuration and, folder by folder, lets the manager open the store before running one
 * statement on a separate query-only connection. SQL sums within a folder; the C++ side merges
 * folders, by sorting and cutting for assets and by adding per date for the series. The first
 * folder that fails ends the call with its error, so no partial answer is returned.
 */
#include "adsync/tool_read_seam.h"

#include <algorithm>
#include <map>

#include <date/date.h>
#include <date/tz.h>

#include "base/format.h"
#include "base/path.h"
#include "platform/sqlite/connection.h"
#include "platform/sqlite/statement.h"

namespace tavik::adsync::toolseam {

json::FieldTable JsonFields(const AssetView*) {
  json::FieldTable t = adsync::JsonFields(static_cast<const AssetRow*>(nullptr));
  t.push_back({"Impressions", {.name = "impressions"}});
  t.push_back({"Clicks", {.name = "clicks"}});
  t.push_back({"CostMicros", {.name = "cost_micros"}});
  t.push_back({"Conversions", {.name = "conversions"}});
  t.push_back({"ConversionValue", {.name = "conversion_value"}});
  t.push_back({"VideoViews", {.name = "video_views"}});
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

namespace {

// Caps what one folder contributes, not the whole answer: a limit of 2000 over three folders can
// return up to 1500 rows.
constexpr int64_t kPerFolderMax = 500;
constexpr int64_t kDefaultLimit = 50;

std::string DayText(date::local_days d) {
  const date::year_month_day ymd(d);
  // Zero padding makes text order equal date order, which the SQL comparisons and the date-keyed
  // map in Insights rely on: "2026-03-09" sorts before "2026-03-10", while "2026-3-9" would not.
  return Sprintf("%04d-%02d-%02d", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                 static_cast<unsigned>(ymd.day()));
}

struct Window {
  std::string since;
  std::string until;
};

// The last `days` local days, today included, by the system clock (the
// manager's own clock is its private business).
Window LastDays(int64_t days) {
  const std::shared_ptr<Clock> clock = SystemClock();
  const SysTime now = clock->Now();
  const date::time_zone* zone = clock->Zone();
  // Without a zone the UTC time is taken as local time, so days then turn over at midnight UTC.
  const auto local = zone ? zone->to_local(now) : date::local_time<SysTime::duration>(now.time_since_epoch());
  const date::local_days today = date::floor<date::days>(local);
  // Both ends are included, hence days - 1: 7 days ending on 2026-03-10 start on 2026-03-04.
  // Callers replace counts of 0 or less first, as those would put the start after the end.
  return {DayText(today - date::days(days - 1)), DayText(today)};
}

// The account folders `folder` selects, sorted, each once; empty selects all.
std::vector<std::string> FoldersOf(const Manager& mgr, const std::string& folder) {
  std::vector<std::string> out;
  for (const daemoncfg::AdSyncAccount& a : mgr.section()->Accounts) {
    if (folder.empty() || a.Folder == folder) out.push_back(a.Folder);
  }
  // unique drops only neighbouring duplicates, so the sort must come first. Two accounts may share
  // a folder; reading it twice would list its assets twice and double the sums in Insights.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// A query-only connection to the folder's store, which the manager opens
// (and creates and migrates) first.
Result<sqlite::Connection> ReaderFor(Manager& mgr, const std::string& folder) {
  Result<std::shared_ptr<Store>> store = mgr.store(folder);
  if (!store) return Fail(store.error());
  return sqlite::Connection::Open((*store)->path(), {.mode = sqlite::OpenMode::kQueryOnly});
}

double MetricOf(const AssetView& v, const std::string& key) {
  if (key == "clicks") return static_cast<double>(v.Clicks);
  if (key == "conversions") return v.Conversions;
  if (key == "impressions") return static_cast<double>(v.Impressions);
  if (key == "video_views") return static_cast<double>(v.VideoViews);
  return static_cast<double>(v.CostMicros);
}

// The date bounds sit in the join condition because in WHERE they would drop assets without
// metrics in the window; COALESCE turns their NULL sums into 0. An ad linked to two assets counts
// in full for both, so its 100 clicks appear as 100 on each.
constexpr std::string_view kAssetViewsSQL = R"sql(
SELECT a.id, a.account_id, a.platform, a.ext_id, a.type, a.status, a.name, a.file_path, a.content_sha256,
       a.bytes, a.source_url, a.extra, a.first_seen_at, a.downloaded_at, a.error,
       COALESCE(SUM(i.impressions), 0) AS impressions, COALESCE(SUM(i.clicks), 0) AS clicks,
       COALESCE(SUM(i.cost_micros), 0) AS cost, COALESCE(SUM(i.conversions), 0.0) AS conversions,
       COALESCE(SUM(i.conversion_value), 0.0), COALESCE(SUM(i.video_views), 0) AS views
FROM assets a
LEFT JOIN ad_assets l ON l.asset_id = a.id
LEFT JOIN insights_daily i ON i.ad_id = l.ad_id AND i.date >= ?2 AND i.date <= ?3
WHERE a.status <> 'removed' AND (?1 = '' OR a.platform = ?1)
GROUP BY a.id
ORDER BY CASE ?4 WHEN 'clicks' THEN clicks WHEN 'conversions' THEN conversions
                 WHEN 'impressions' THEN impressions WHEN 'video_views' THEN views ELSE cost END DESC
LIMIT ?5)sql";

Result<std::vector<AssetView>> AssetViews(sqlite::Connection& c, const std::string& platform, const Window& w,
                                          const std::string& order_by, int64_t limit) {
  Result<sqlite::Statement> s = c.Prepare(kAssetViewsSQL);
  if (!s) return Fail(s.error());
  // order_by is bound as a value compared inside CASE, so a caller's text never becomes SQL. An
  // empty platform switches that filter off.
  if (auto b = s->BindAll(platform, w.since, w.until, order_by, limit); !b) return Fail(b.error());
  std::vector<AssetView> out;
  for (;;) {
    Result<bool> row = s->Step();
    if (!row) return Fail(row.error());
    if (!*row) break;
    AssetView v;
    // Column numbers follow the SELECT list of kAssetViewsSQL; a column inserted there shifts the
    // ones after it here.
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
}

// The metric rows of the scope's ads within the window, summed per date.
// `ads_of` is one of the fixed sub-queries of Insights, never a value.
Result<std::vector<DailyPoint>> Daily(sqlite::Connection& c, std::string_view ads_of, const std::string& id,
                                      const Window& w) {
  // Only ads_of is formatted into the text, since a sub-query cannot be bound; the id reaches it
  // through ?1. IN counts an ad's rows once even if the sub-query repeats the ad. Dates without
  // rows are absent, not filled with zeros.
  const std::string sql = Sprintf(R"sql(
SELECT date, SUM(impressions), SUM(clicks), SUM(cost_micros), SUM(conversions), SUM(conversion_value),
       SUM(video_views)
FROM insights_daily
WHERE ad_id IN (%s) AND date >= ?2 AND date <= ?3
GROUP BY date ORDER BY date)sql",
                                  ads_of);
  Result<sqlite::Statement> s = c.Prepare(sql);
  if (!s) return Fail(s.error());
  if (auto b = s->BindAll(id, w.since, w.until); !b) return Fail(b.error());
  std::vector<DailyPoint> out;
  for (;;) {
    Result<bool> row = s->Step();
    if (!row) return Fail(row.error());
    if (!*row) break;
    out.push_back(DailyPoint{s->ColumnText(0), s->ColumnInt64(1), s->ColumnInt64(2), s->ColumnInt64(3),
                             s->ColumnDouble(4), s->ColumnDouble(5), s->ColumnInt64(6)});
  }
  return out;
}

}  // namespace

Result<std::vector<AssetView>> Assets(Manager& mgr, const std::string& folder, const std::string& platform,
                                      int64_t days, const std::string& order_by, int64_t limit) {
  const Window w = LastDays(days > 0 ? days : 7);
  const int64_t want = limit > 0 ? limit : kDefaultLimit;
  std::vector<AssetView> all;
  for (const std::string& f : FoldersOf(mgr, folder)) {
    Result<sqlite::Connection> c = ReaderFor(mgr, f);
    if (!c) return Fail(c.error());
    Result<std::vector<AssetView>> rows = AssetViews(*c, platform, w, order_by, std::min(want, kPerFolderMax));
    if (!rows) return Fail(rows.error());
    for (AssetView& v : *rows) {
      v.FilePath = path::Clean(path::Join(f, v.FilePath));
      all.push_back(std::move(v));
    }
  }
  // Rows arrive folder by folder, so the merged list needs its own ranking, and the cut to want
  // must follow it. The sort is stable, so ties keep the sorted folder order.
  std::stable_sort(all.begin(), all.end(), [&](const AssetView& a, const AssetView& b) {
    return MetricOf(a, order_by) > MetricOf(b, order_by);
  });
  if (static_cast<int64_t>(all.size()) > want) all.resize(static_cast<size_t>(want));
  return all;
}

Result<std::vector<DailyPoint>> Insights(Manager& mgr, const std::string& folder, const std::string& scope,
                                         const std::string& scope_id, int64_t days) {
  const Window w = LastDays(days > 0 ? days : 30);
  std::string_view ads_of;
  if (scope == "asset") {
    ads_of = "SELECT ad_id FROM ad_assets WHERE asset_id = ?1";
  } else if (scope == "ad") {
    // Makes the id itself a one-row set, so all three scopes fit Daily's IN clause.
    ads_of = "SELECT ?1";
  } else if (scope == "campaign") {
    ads_of = "SELECT id FROM ads WHERE campaign_id = ?1";
  }
  std::map<std::string, DailyPoint> by_date;
  for (const std::string& f : FoldersOf(mgr, folder)) {
    Result<sqlite::Connection> c = ReaderFor(mgr, f);
    if (!c) return Fail(c.error());
    // Tested inside the loop, so an unknown scope is reported only once a folder matches and its
    // store opens; with no matching folder the result is an empty list.
    if (ads_of.empty()) return Fail(Errorf("scope 取值 %q 不合法（可选 asset / ad / campaign）", scope));
    Result<std::vector<DailyPoint>> points = Daily(*c, ads_of, scope_id, w);
    if (!points) return Fail(points.error());
    for (const DailyPoint& p : *points) {
      // A date seen for the first time gets a zeroed point from operator[], so += works at once: 3
      // clicks in one folder and 4 in another on the same day give 7.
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
  for (auto& [date, p] : by_date) out.push_back(std::move(p));
  return out;
}

}  // namespace tavik::adsync::toolseam
