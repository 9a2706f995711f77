// Prints the ratios of one run:
//   download: our throughput / curl's   (goal >= 1.0)
//   discovery, insights: our time / the sqlite3 shell's   (goal <= 1.5)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "adsync/downloader.h"
#include "adsync/store.h"
#include "base/file.h"
#include "base/format.h"
#include "base/time_format.h"
#include "bench/support/measure.h"
#include "platform/http/testing/mirror_server.h"
#include "platform/process/process.h"

namespace {

using namespace tavik;
using Clock = std::chrono::steady_clock;

// Does each job twice, once through the adsync library and once through command-line tools started
// by TimeShell, and prints both wall times with their ratio. main runs the three benchmarks in
// turn in one scratch directory, which holds the downloaded file, the stores and the generated SQL
// scripts, so each benchmark uses names of its own there. The two store benchmarks open a pair of
// stores: one is filled through the library, the other is closed at once and then filled by the
// sqlite3 shell. A failure that the code detects ends the process before that benchmark's line is
// printed.
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Runs a shell command, returning its wall time; aborts on failure.
double TimeShell(const std::string& script) {
  // The measured time includes starting /bin/sh and the tools it runs, not just their work.
  auto start = Clock::now();
  process::Outcome out = process::Run({.program = "/bin/sh", .args = {"-c", script}, .output = process::Output::kCombined}, {});
  double t = Seconds(Clock::now() - start);
  if (!out.ok()) {
    std::fprintf(stderr, "%s failed: %s\n%s\n", script.c_str(), out.error->message().c_str(), out.stdout_text.c_str());
    std::exit(1);
  }
  return t;
}

// Builds an SQL string literal: the text goes between single quotes and each quote inside it is
// doubled, so it's becomes 'it''s'.
std::string Quoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "''";
    else out.push_back(c);
  }
  return out + "'";
}

void BenchDownload(const std::string& dir) {
  constexpr int64_t kSize = int64_t{1} << 30;
  http::testing::MirrorServer server([](const std::string&) {
    return http::testing::Reply().Pattern("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ+/", kSize);
  });
  const std::string url = server.Url("/big.mp4");
  // The limit is one byte above the body's size, so the whole body stays below it.
  adsync::downloader d({.max_bytes = kSize + 1});
  auto start = Clock::now();
  Result<adsync::Fetched> got = d.Download({}, url, dir + "/big.mp4", nullptr);
  const double ours = Seconds(Clock::now() - start);
  // A wrong byte count is rejected as well, because the throughput below is computed from kSize
  // and not from the bytes received.
  if (!got || got->bytes != kSize) {
    std::fprintf(stderr, "download failed: %s\n", got ? "short" : got.error().message().c_str());
    std::exit(1);
  }
  (void)::unlink((dir + "/big.mp4").c_str());
  // curl fetches the same URL from the same server, and its output is hashed instead of being
  // written to a file.
  const double curl = TimeShell("curl -s " + url + " | sha256sum > /dev/null");
  // Both sides move the same bytes, so the throughput ratio reduces to curl's time over ours: 2 s
  // for ours and 3 s for curl gives 537 MB/s and 1.50x.
  std::printf("download 1 GiB: ours %.2fs (%.0f MB/s), curl|sha256sum %.2fs; throughput ratio %.2fx (goal >= 1.0)\n",
              ours, kSize / ours / 1e6, curl, curl / ours);
}

void BenchDiscovery(const std::string& dir) {
  constexpr int kAssets = 20000;
  std::vector<adsync::AssetRef> assets;
  assets.reserve(kAssets);
  for (int i = 0; i < kAssets; ++i) {
    assets.push_back({"a" + std::to_string(i), "video", "素材 " + std::to_string(i), "https://cdn/" + std::to_string(i),
                      std::nullopt});
  }
  auto ours_store = adsync::OpenStore(dir + "/ours");
  // The script below creates no tables, so this store is opened to get a database file with the
  // schema in place. It is closed before the shell writes to that file.
  auto shell_store = adsync::OpenStore(dir + "/shell");
  if (!ours_store || !shell_store) std::abort();
  (void)(*shell_store)->Close();
  // The clock starts after both stores are open, so our side is timed for the upsert alone.
  auto start = Clock::now();
  if (!(*ours_store)->UpsertDiscovery("acct", "meta", {}, assets)) std::abort();
  const double ours = Seconds(Clock::now() - start);

  // The same statements, values written in, in one transaction.
  const std::string now = FormatRFC3339Local(std::chrono::system_clock::now());
  // A single transaction means a single commit; without it sqlite3 would commit after each
  // statement. IMMEDIATE takes the write lock at the start instead of at the first write.
  std::string sql = "BEGIN IMMEDIATE;\n";
  // Collects the stored ids, prefix included, as a JSON array for the removal statement after the
  // loop.
  std::string ids = "[";
  for (const adsync::AssetRef& a : assets) {
    sql += "INSERT INTO assets (id, account_id, platform, ext_id, type, status, name, source_url, extra, first_seen_at) "
           "VALUES (" + Quoted("meta:" + a.ID) + ", 'acct', 'meta', " + Quoted(a.ID) + ", 'video', 'pending', " +
           Quoted(a.Name) + ", " + Quoted(a.URL) + ", '{}', " + Quoted(now) +
           ") ON CONFLICT(id) DO UPDATE SET type = excluded.type, extra = excluded.extra, "
           "name = CASE WHEN excluded.name <> '' THEN excluded.name ELSE assets.name END, "
           "source_url = CASE WHEN excluded.source_url <> '' THEN excluded.source_url ELSE assets.source_url END, "
           "status = CASE WHEN assets.status = 'removed' THEN 'pending' ELSE assets.status END;\n";
    // The string starts as "[", so a length above 1 means an id is already there and a comma is
    // due.
    if (ids.size() > 1) ids += ",";
    ids += "\"meta:" + a.ID + "\"";
  }
  ids += "]";
  // Passing the ids as one JSON text, which json_each expands into rows, lets one statement cover
  // the whole batch. The assets inserted above are all in the list, so none of them is marked.
  sql += "UPDATE assets SET status = 'removed' WHERE account_id = 'acct' AND id NOT IN (SELECT value FROM json_each(" +
         Quoted(ids) + "));\n";
  // An empty array yields no rows, so NOT IN holds for each ad of the account; the script inserts
  // no ads itself.
  sql += "UPDATE ads SET removed = 1 WHERE account_id = 'acct' AND id NOT IN (SELECT value FROM json_each('[]'));\n";
  sql += "COMMIT;\n";
  // The script is built and written before TimeShell starts its clock, so neither step counts
  // towards the shell's time.
  if (!WriteFile(dir + "/discovery.sql", sql)) std::abort();
  const double shell = TimeShell("sqlite3 " + dir + "/shell/.tavik/ads.db < " + dir + "/discovery.sql");
  std::printf("UpsertDiscovery 20,000 assets: ours %.3fs, sqlite3 shell %.3fs; time ratio %.2fx (goal <= 1.5)\n", ours,
              shell, ours / shell);
}

void BenchInsights(const std::string& dir) {
  constexpr int kRows = 200000;
  std::vector<adsync::AdInsight> rows;
  rows.reserve(kRows);
  for (int i = 0; i < kRows; ++i) {
    adsync::AdInsight r;
    // Each ad gets 100 consecutive rows, which makes 2,000 ads. Within an ad the dates differ, so
    // no (ad, date) pair repeats.
    r.AdID = "ad" + std::to_string(i / 100);
    // Counting 28 days to a month keeps every date valid. Row 250 has offset 50, which gives month
    // 1 + 1 and day 1 + 22, so 02-23; the last offset, 99, gives 04-16.
    r.Date = Sprintf("2026-%02d-%02d", 1 + (i % 100) / 28, 1 + (i % 100) % 28);
    r.Impressions = i;
    r.Clicks = i / 10;
    r.CostMicros = int64_t{i} * 1000;
    r.Conversions = i * 0.5;
    r.ConversionValue = i * 0.25;
    r.VideoViews = i / 3;
    r.Raw = "{}";
    rows.push_back(std::move(r));
  }
  // These directories differ from BenchDiscovery's, which share the same scratch directory, so its
  // rows are not in these stores.
  auto ours_store = adsync::OpenStore(dir + "/ours_i");
  auto shell_store = adsync::OpenStore(dir + "/shell_i");
  if (!ours_store || !shell_store) std::abort();
  (void)(*shell_store)->Close();
  auto start = Clock::now();
  if (!(*ours_store)->UpsertInsights("acct", "meta", rows)) std::abort();
  const double ours = Seconds(Clock::now() - start);

  std::string sql = "BEGIN IMMEDIATE;\n";
  for (const adsync::AdInsight& r : rows) {
    // The values are placed between quotes without Quoted, which works because the generated ids
    // and dates contain no quote character.
    sql += Sprintf(
        "INSERT INTO insights_daily (ad_id, date, impressions, clicks, cost_micros, conversions, conversion_value, "
        "video_views, raw) VALUES ('meta:%s', '%s', %d, %d, %d, %s, %s, %d, '{}') ON CONFLICT(ad_id, date) DO UPDATE "
        "SET impressions = excluded.impressions, clicks = excluded.clicks, cost_micros = excluded.cost_micros, "
        "conversions = excluded.conversions, conversion_value = excluded.conversion_value, "
        "video_views = excluded.video_views, raw = excluded.raw;\n",
        r.AdID, r.Date, r.Impressions, r.Clicks, r.CostMicros, FormatFloat(r.Conversions), FormatFloat(r.ConversionValue),
        r.VideoViews);
  }
  sql += "COMMIT;\n";
  if (!WriteFile(dir + "/insights.sql", sql)) std::abort();
  const double shell = TimeShell("sqlite3 " + dir + "/shell_i/.tavik/ads.db < " + dir + "/insights.sql");
  std::printf("UpsertInsights 200,000 rows: ours %.3fs, sqlite3 shell %.3fs; time ratio %.2fx (goal <= 1.5)\n", ours,
              shell, ours / shell);
}

}  // namespace

int main() {
  const TempDir scratch = benchsupport::ScratchDir("bench-adsync-");
  BenchDownload(scratch.path());
  BenchDiscovery(scratch.path());
  BenchInsights(scratch.path());
  return 0;
}
