// GET /api/adsync/assets over 5,000 assets with 90 days of metrics
// (450,000 rows), ranked by spend over 30 days, against the sqlite3 shell
// running the same SELECT on the same file in the same run. Prints:
//   assets route: ours / sqlite3 shell   (goal <= 1.5)
// Each side's figure is the fastest of several warm runs; the shell's
// includes its own start, as the route's includes HTTP and JSON.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <date/tz.h>

#include "adsync/manager.h"
#include "adsync/plugin.h"
#include "adsync/store.h"
#include "base/clock.h"
#include "base/file.h"
#include "base/format.h"
#include "bench/support/measure.h"
#include "platform/http/client.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/process/process.h"

namespace {

using namespace tavik;
using Steady = std::chrono::steady_clock;

// Seeds an ad store with repeatable metrics, serves the plugin's routes on a loopback port and
// times one ranked query there, then times the sqlite3 shell on the same database file. The order
// matters: Seed closes its store before the plugin is set up, and Init hands the routes to
// RouteHost before the server takes the router's handler. Seeding and the SQL window both take
// their dates from Today, so the shell's range falls on seeded days. Each side drops its first run
// and keeps the minimum of the others.
constexpr int kAssets = 5000;
constexpr int kDays = 90;
constexpr int kRuns = 15;

double Seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

// Never returns, so callers can use a result right after the check that led here.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// Collects the plugin's routes; nothing else of a host is needed here.
class RouteHost final : public plugin::Host {
 public:
  void AddTool(const mcp::Tool&, mcp::ToolHandler) override {}
  void HandleRoute(std::string_view pattern, http::Handler handler) override {
    // The server is started with this router's handler, so the host has to outlive the server;
    // main declares it first for that.
    router.Handle(pattern, std::move(handler));
  }
  void RegisterTask(plugin::TaskSpec) override {}
  // Reports success with an empty reference, so a submitted task is accepted but never run.
  Result<plugin::TaskRef> SubmitTask(const plugin::TaskSubmit&) override { return plugin::TaskRef{}; }
  http::Router router;
};

// Year first and zero-padded, as in 2024-03-05, so that comparing the dates as text in the SQL
// gives calendar order.
std::string Day(date::local_days d) {
  const date::year_month_day ymd(d);
  return Sprintf("%04d-%02d-%02d", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                 static_cast<unsigned>(ymd.day()));
}

// Today as the manager's windows count it: its clock's zone, UTC without one.
date::local_days Today() {
  const Clock& clock = SystemClock();
  const Clock::WallTime now = clock.Now();
  // Shifts to local time before cutting to the day: at 23:30 UTC a zone eight hours ahead is
  // already at 07:30 on the next date.
  if (const date::time_zone* zone = clock.Zone()) return date::floor<date::days>(zone->to_local(now));
  // Relabels the UTC day as a local one without moving it, so both branches return the same type.
  return date::local_days(date::floor<date::days>(now).time_since_epoch());
}

// Writes the whole data set through the store's own calls, in two batches: first the ads and
// assets, then 450,000 metric rows.
void Seed(const std::string& folder) {
  std::shared_ptr<adsync::Store> s = adsync::OpenStore(folder).value();
  std::vector<adsync::AssetRef> assets;
  std::vector<adsync::Ad> ads;
  for (int i = 0; i < kAssets; ++i) {
    const std::string id = "a" + std::to_string(i);
    assets.push_back({id, i % 3 == 0 ? "video" : "image", "素材 " + std::to_string(i), "", std::nullopt});
    // Ad i carries only asset i, so the join in the SQL below gives each asset the rows of a
    // single ad: 30 of them in a 30-day window.
    ads.push_back({"ad" + std::to_string(i), "广告", "ACTIVE", "c" + std::to_string(i % 40), "", "", {id}});
  }
  if (auto r = s->UpsertDiscovery("acct", "meta", ads, assets); !r) Die(r.error().message());
  std::vector<adsync::AdInsight> rows;
  rows.reserve(static_cast<size_t>(kAssets) * kDays);
  const date::local_days today = Today();
  uint64_t x = 88172645463325252ull;  // xorshift: varied, repeatable spend
  for (int d = 0; d < kDays; ++d) {
    // Counts back from today, so d = 0 is today and d = 89 the oldest day.
    const std::string day = Day(today - date::days(d));
    for (int i = 0; i < kAssets; ++i) {
      // The three shifts are one xorshift step. The state must not be zero, since zero would only
      // ever give zero again.
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      // All varied numbers of a row are remainders of the same x, so one step per row is enough.
      // The values repeat from run to run; only the dates move with the day.
      rows.push_back({"ad" + std::to_string(i), day, static_cast<int64_t>(x % 10000), static_cast<int64_t>(x % 300),
                      static_cast<int64_t>(x % 50000000), static_cast<double>(x % 7), 0.5, static_cast<int64_t>(x % 900),
                      ""});
    }
  }
  if (auto r = s->UpsertInsights("acct", "meta", rows); !r) Die(r.error().message());
  (void)s->Close();
}

}  // namespace

int main() {
  const TempDir scratch = benchsupport::ScratchDir("bench-adsync-assets-");
  const std::string dir = scratch.path();
  const std::string folder = dir + "/ads";
  std::printf("seeding %d assets x %d days...\n", kAssets, kDays);
  Seed(folder);

  daemoncfg::AdSyncAccount account;
  account.ID = "acct";
  account.Platform = "meta";
  account.Folder = folder;
  account.Token = "t";
  auto section = std::make_shared<daemoncfg::AdSyncConfig>();
  section->Accounts = {account};
  adsync::adsyncPlugin plugin(adsync::Globals{}, section, nullptr);
  RouteHost host;
  if (auto r = plugin.Init(host); !r) Die(r.error().message());
  // Port 0 lets the system choose a free port, which is read back from the server for the URL.
  auto server = http::Server::Start({.addr = "127.0.0.1:0"}, host.router.AsHandler());
  if (!server) Die(server.error().message());
  // The query must ask for what the SQL below selects: ranked by spend, 30 days, 50 rows. A change
  // on one side needs the same change on the other, or the ratio compares different work.
  const std::string url =
      Sprintf("http://127.0.0.1:%d/api/adsync/assets?folder=%s&order_by=spend&days=30&limit=50", (*server)->port(), folder);
  const http::Client client;

  // A billion seconds, more than any run takes, so the first counted run replaces it.
  double ours = 1e9;
  size_t bytes = 0;
  for (int i = 0; i < kRuns + 1; ++i) {
    const auto start = Steady::now();
    Result<http::ClientResponse> resp = client.Do({.method = "GET", .url = url});
    const double t = Seconds(Steady::now() - start);
    if (!resp || resp->status != 200) Die("assets route failed: " + (resp ? resp->body : resp.error().message()));
    bytes = resp->body.size();
    if (i > 0) ours = std::min(ours, t);  // the first run warms the store and the cache
  }

  // Both ends of the date range are inclusive, so going back 29 days gives 30 dates. With one row
  // per ad and day, 150,000 of the 450,000 rows fall inside.
  const date::local_days today = Today();
  const std::string sql = Sprintf(R"sql(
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
  WHERE i.date >= '%s' AND i.date <= '%s'
  GROUP BY l.asset_id
) m ON m.asset_id = a.id
WHERE a.status <> 'removed' AND ('' = '' OR a.platform = '')
ORDER BY cost_micros DESC LIMIT 50;
)sql",
                                  Day(today - date::days(29)), Day(today));
  // Passed to the shell as a file, so the quotes in the statement need no escaping on the command
  // line.
  if (auto r = WriteFile(dir + "/assets.sql", sql); !r) Die(r.error().message());
  double shell = 1e9;
  for (int i = 0; i < kRuns + 1; ++i) {
    const auto start = Steady::now();
    // /bin/sh is needed for the redirections. Only standard output goes to /dev/null; errors still
    // reach the captured output, which the message below prints.
    process::Outcome out = process::Run(
        {.program = "/bin/sh",
         .args = {"-c", "sqlite3 " + folder + "/.tavik/ads.db < " + dir + "/assets.sql > /dev/null"},
         .output = process::Output::kCombined},
        {});
    const double t = Seconds(Steady::now() - start);
    if (!out.ok()) Die("sqlite3 failed: " + out.stdout_text);
    if (i > 0) shell = std::min(shell, t);
  }
  std::printf("GET /api/adsync/assets (5,000 assets, 450,000 metric rows, 30 days by spend, %zu bytes): ours %.1f ms, "
              "sqlite3 shell %.1f ms; time ratio %.2fx (goal <= 1.5)\n",
              bytes, ours * 1e3, shell * 1e3, ours / shell);
  (*server)->Shutdown(std::chrono::seconds(1));
  // Comes after the server's shutdown, because the routes it served lead into the plugin.
  plugin.Close().value();
  return 0;
}
