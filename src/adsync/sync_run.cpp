// One account's sync run: discovery, downloads by two workers, metrics.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <date/date.h>
#include <date/tz.h>

#include "adsync/downloader.h"
#include "adsync/manager.h"
#include "base/confined_path.h"
#include "base/format.h"
#include "base/log_sink.h"
#include "base/path.h"
#include "base/strings.h"
#include "platform/http/mime.h"
#include "platform/http/url.h"

namespace tavik::adsync {
namespace {

using LocalTime = Clock::LocalTime;

// The run's log, safe to call from the download workers: one line at a time.
LogSink Serialised(LogSink log) {
  // An empty sink becomes one that drops its lines, so the run can log without testing for a sink.
  if (!log) return [](std::string_view) {};
  // The mutex is held by shared_ptr because a std::mutex cannot be moved into the lambda, and so
  // that copies of the returned sink still lock the same one.
  auto mu = std::make_shared<std::mutex>();
  return [mu, log = std::move(log)](std::string_view line) {
    std::lock_guard lock(*mu);
    log(line);
  };
}

// Zero-padded, so 1 June 2026 gives "2026-06-01", the ten-character form ParseDay accepts; the
// insights cursor is written with it and read back by ParseDay.
std::string DayText(date::local_days d) {
  const date::year_month_day ymd(d);
  return Sprintf("%04d-%02d-%02d", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                 static_cast<unsigned>(ymd.day()));
}

// "YYYY-MM-DD" of a real calendar day, else nothing.
std::optional<date::local_days> ParseDay(std::string_view s) {
  // The length test comes first: it keeps s[4], s[7] and the digit loop below within the text.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  int parts[3] = {0, 0, 0};
  // Start and length of the year, month and day fields: characters 0-3, 5-6 and 8-9.
  const size_t at[3] = {0, 5, 8}, len[3] = {4, 2, 2};
  for (int i = 0; i < 3; ++i) {
    for (size_t k = at[i]; k < at[i] + len[i]; ++k) {
      if (s[k] < '0' || s[k] > '9') return std::nullopt;
      parts[i] = parts[i] * 10 + (s[k] - '0');
    }
  }
  const date::year_month_day ymd{date::year(parts[0]), date::month(static_cast<unsigned>(parts[1])),
                                 date::day(static_cast<unsigned>(parts[2]))};
  // Digits alone do not make a date: "2026-02-30" reaches this point as 2026, 2, 30 and is refused
  // because February has no such day.
  if (!ymd.ok()) return std::nullopt;
  return date::local_days(ymd);
}

std::string WatchPage(std::string_view youtube_id) {
  return "https://www.youtube.com/watch?v=" + http::QueryEscape(youtube_id);
}

}  // namespace

// Path of an asset below the target folder, always relative: a video "Hero cut" with id v1 becomes
// "meta/acct/Hero cut__v1.mp4", an image goes one level down into "images". The account id is
// joined as it stands, so a caller has to resolve the result against the folder before writing, as
// downloadOne does.
std::string assetRelPath(std::string_view ext, const daemoncfg::AdSyncAccount& account, const AssetRow& asset) {
  // The external id and the extension come from the platform: a quote or a
  // line break would break the file route's Content-Disposition, a "/"
  // would make directories.
  const std::string file =
      Sprintf("%s__%s.%s", SanitizeFilename(asset.Name), sanitizeChars(asset.ExtID), sanitizeChars(ext));
  if (asset.Type == "image") return path::Join({asset.Platform, account.ID, "images", file});
  return path::Join({asset.Platform, account.ID, file});
}

std::string AssetContentType(std::string_view p) {
  const size_t slash = p.rfind('/');
  const size_t dot = p.rfind('.');
  // A dot before the last slash belongs to a directory: in "dir.d/noext" the dot is at 3 and the
  // slash at 5, so the file has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  // The extension keeps its dot and is lowered, so "c.MP4" is looked up as ".mp4".
  const std::string ext = strings::AsciiLower(p.substr(dot));
  if (std::string_view t = http::ContentTypeByExtension(ext); !t.empty()) return std::string(t);
  if (ext == ".avi") return "video/x-msvideo";
  return "application/octet-stream";
}

// Runs in two phases. Until StartRun succeeds, an error returns at once and no run is recorded;
// from then on, success and failure both pass through FinishRun, the account state and the closing
// log line before the result of runSync is returned.
Result<void> Manager::RunAccount(const Context& ctx, const std::string& folder, const std::string& account_id,
                                 LogSink log_in) {
  const LogSink log = Serialised(std::move(log_in));
  daemoncfg::AdSyncAccount account;
  ProviderFactory factory;
  {
    // The account and the factory are copied out so that mu_ is not held through the network calls
    // and downloads that follow.
    std::lock_guard lock(mu_);
    if (g_.Disabled) return Fail(std::string(kDisabledText));
    bool found = false;
    for (const daemoncfg::AdSyncAccount& a : dc_->Accounts) {
      if (a.ID == account_id) {
        account = a;
        found = true;
        break;
      }
    }
    if (!found) return Fail(Errorf("账号 %s 不存在（可能已被删除）", account_id));
    factory = new_prov_;
  }
  const Globals g = g_;
  Result<std::shared_ptr<Store>> st = store(folder);
  if (!st) return Fail(st.error());
  Result<std::unique_ptr<Provider>> provider = factory(account.Platform, account);
  if (!provider) return Fail(provider.error());
  Result<int64_t> seq = (*st)->StartRun(account_id);
  if (!seq) return Fail(seq.error());

  log(Sprintf("开始同步 %s（%s，目标 %s）", account_id, account.Platform, folder));
  runStats stats;
  // stats is filled in place, so a run that fails halfway still records the counts it had reached.
  Result<void> r = runSync(ctx, **provider, folder, **st, log, g, account, stats);
  std::optional<Error> err;
  if (!r) err = r.error();
  // The task's outcome is the run's; bookkeeping failures do not change it.
  (void)(*st)->FinishRun(*seq, r.has_value(), stats.Map(), err);
  // The first configured ad account id stands for the account in its state row; with none
  // configured the field is empty.
  const std::string external = account.AdAccountIDs.empty() ? "" : trimAccountID(account.AdAccountIDs.front());
  (void)(*st)->UpsertAccountState(account_id, account.Platform, external, account.Name, err);
  log(Sprintf("同步结束：广告 %d / 素材 %d / 新下载 %d / 引用 %d / 失败 %d / 指标 %d", stats.ads, stats.assets,
              stats.downloaded, stats.references, stats.failed, stats.insights));
  return r;
}

// Stores the discovery before asking for due assets, since the due list is read from the store.
// Download failures are counted rather than returned at once, so metrics are still fetched after
// them.
Result<void> Manager::runSync(const Context& ctx, Provider& provider, const std::string& folder, Store& store,
                              const LogSink& log, const Globals& g, const daemoncfg::AdSyncAccount& account,
                              runStats& stats) {
  Result<Discovery> found = provider.Discover(ctx, account.AdAccountIDs);
  if (!found) return Fail(Errorf("拉取广告与素材清单: %w", found.error()));
  stats.ads = static_cast<int64_t>(found->ads.size());
  stats.assets = static_cast<int64_t>(found->assets.size());
  log(Sprintf("发现广告 %d 条、素材 %d 个", stats.ads, stats.assets));
  if (auto r = store.UpsertDiscovery(account.ID, provider.Platform(), found->ads, found->assets); !r) {
    return Fail(Errorf("落库发现结果: %w", r.error()));
  }
  Result<std::vector<AssetRow>> due = store.PendingAssets(account.ID);
  if (!due) return Fail(due.error());
  // Discovered minus due: two found and none due gives two skipped. The due list comes from the
  // store, so the clamp covers one longer than this discovery.
  stats.skipped = std::max<int64_t>(0, stats.assets - static_cast<int64_t>(due->size()));
  if (!due->empty()) log(Sprintf("待下载素材 %d 个", due->size()));

  DownloadTally tally = downloadAll(ctx, provider, folder, store, log, g, account, *due);
  stats.downloaded = tally.downloaded;
  stats.references = tally.references;
  stats.failed = tally.failed;

  Result<void> insights = syncInsights(ctx, provider, store, log, stats, g, account);
  if (stats.failed > 0) log(Sprintf("⚠️  %d 个素材下载失败", stats.failed));
  // A metrics error takes precedence over failed downloads in the returned error; the failed count
  // is still in stats and in the warning above.
  if (!insights) return Fail(Errorf("拉取投放数据: %w", insights.error()));
  if (stats.failed >= 1) return Fail(Sprintf("%d 个素材下载失败（首个: %s）", stats.failed, tally.first_failure));
  return {};
}

// Starts one thread per asset in due order, but a thread is created only after taking one of
// kDownloadWorkers places, which it gives back when its download ends. Cancelling or passing the
// deadline stops new starts; those already running are joined and counted.
Manager::DownloadTally Manager::downloadAll(const Context& ctx, Provider& provider, const std::string& folder,
                                            Store& store, const LogSink& log, const Globals& g,
                                            const daemoncfg::AdSyncAccount& account,
                                            const std::vector<AssetRow>& due) {
  DownloadTally tally;
  if (due.empty()) return tally;
  // One slot per due asset, each written once by its worker and read only
  // after every worker has been joined.
  std::vector<std::optional<Result<bool>>> slots(due.size());
  std::mutex gate_mu;
  // The _any variant is needed for waits that take a stop token, so a cancelled context wakes the
  // loop without a worker having to finish.
  std::condition_variable_any gate_cv;
  int free_places = kDownloadWorkers;
  {
    // Declared in an inner block after the slots and the gate: leaving the block joins the
    // threads, which use those objects by reference, before the results are read.
    std::vector<std::jthread> workers;
    for (size_t i = 0; i < due.size(); ++i) {
      if (ctx.Done()) break;
      {
        std::unique_lock lock(gate_mu);
        std::stop_token stop = ctx.token();
        auto has_place = [&] { return free_places > 0; };
        const bool got = ctx.deadline() ? gate_cv.wait_until(lock, stop, *ctx.deadline(), has_place)
                                        : gate_cv.wait(lock, stop, has_place);
        // The wait reports whether a place is free, which can be true on a cancelled context too,
        // hence the second look at ctx.
        if (!got || ctx.Done()) break;
        --free_places;
      }
      // i is captured by value because the loop moves on while the worker still needs its own
      // index.
      workers.emplace_back([&, i] {
        Result<bool> r = downloadOne(ctx, provider, folder, store, log, g, account, due[i]);
        slots[i] = std::move(r);
        std::lock_guard lock(gate_mu);
        ++free_places;
        gate_cv.notify_all();
      });
    }
  }
  // Slots are read in due order, so first_failure is the first failed asset of the list, not the
  // first to fail in time.
  for (const std::optional<Result<bool>>& slot : slots) {
    if (!slot) continue;
    if (!slot->has_value()) {
      if (tally.failed == 0) tally.first_failure = slot->error().message();
      ++tally.failed;
    } else if (**slot) {
      ++tally.downloaded;
    }
  }
  // References are what remains, which includes assets never started: six due, one failed and none
  // downloaded gives five.
  tally.references = std::max<int64_t>(0, static_cast<int64_t>(due.size()) - tally.downloaded - tally.failed);
  return tally;
}

// Handles one asset on a worker thread. True means a file was written, false that just a link was
// recorded, an error that the asset counts as failed; downloadAll builds its tally from these
// three.
Result<bool> Manager::downloadOne(const Context& ctx, Provider& provider, const std::string& folder, Store& store,
                                  const LogSink& log, const Globals& g, const daemoncfg::AdSyncAccount& account,
                                  const AssetRow& asset) {
  const std::string prefix = "  [" + asset.Name + "] ";
  const LogSink alog = [&](std::string_view line) { log(prefix + std::string(line)); };
  // The store's own result is dropped here so that the caller sees the error that stopped the
  // asset.
  auto failed = [&](const Error& e) -> Result<bool> {
    (void)store.UpdateAssetStatus(asset.ID, "failed", "", e.message());
    return Fail(e);
  };
  auto reference = [&](const std::string& link) -> Result<bool> {
    if (auto r = store.UpdateAssetStatus(asset.ID, "reference", link, ""); !r) return Fail(r.error());
    return false;
  };
  // The destination below the target folder, through links; nothing is
  // written when the platform's id or extension, or the account id, would
  // lead out of it.
  auto target = [&](const std::string& rel) -> Result<std::string> {
    Result<std::string> dest = ResolveWithin(folder, rel);
    if (dest) return dest;
    if (Is(dest.error(), ErrOutsideRoot)) return Fail(Errorf("素材路径 %q 越出目标目录 %s，已拒绝写入", rel, folder));
    return Fail(dest.error());
  };
  auto downloaded = [&](const std::string& rel, const Fetched& got) -> Result<bool> {
    if (auto r = store.UpdateAssetDownloaded(asset.ID, rel, got.sha256, got.bytes); !r) return Fail(r.error());
    alog(Sprintf("已下载 %s", humanBytes(got.bytes)));
    return true;
  };

  // Google videos are settled inside this block and do not reach ResolveSource. They are
  // downloaded when the mode is "ytdlp" and a YouTube id is known; any other mode, or a missing
  // id, records a reference.
  if (asset.Type == "video" && provider.Platform() == "google") {
    const std::string yt = YouTubeID(asset);
    std::string link = asset.SourceURL;
    // A link that came with the asset wins; the watch page is built when there is none.
    if (link.empty() && !yt.empty()) link = WatchPage(yt);
    if (g.GoogleVideo == "ytdlp" && !yt.empty()) {
      const std::string rel = assetRelPath("mp4", account, asset);
      const std::string watch = WatchPage(yt);
      alog(Sprintf("经 yt-dlp 下载（%s）…", watch));
      Result<std::string> dest = target(rel);
      if (!dest) return failed(dest.error());
      Result<Fetched> got = YtdlpConfig{g.YtdlpPath}.DownloadViaYtdlp(ctx, watch, *dest, alog);
      if (!got) return failed(got.error());
      return downloaded(rel, *got);
    }
    if (g.GoogleVideo == "ytdlp") alog("缺少 youtube_video_id，记引用");
    return reference(link);
  }

  Result<Source> src = provider.ResolveSource(
      ctx, AssetRef{.ID = asset.ExtID, .Type = asset.Type, .Name = asset.Name, .URL = asset.SourceURL, .Extra = {}});
  if (!src) {
    // Having no direct link is a normal outcome, not a failure; Is also finds the error when it is
    // wrapped.
    if (Is(src.error(), ErrNoDirectLink)) return reference(asset.SourceURL);
    return failed(src.error());
  }
  const std::string rel = assetRelPath(src->Ext, account, asset);
  alog("下载…");
  Result<std::string> dest = target(rel);
  if (!dest) return failed(dest.error());
  // The time limit is taken per file at this call, so waiting for a place does not use it up.
  Result<Fetched> got = dl_->Download(ctx.WithTimeout(kDownloadLimit), src->URL, *dest, alog);
  if (!got) return failed(got.error());
  return downloaded(rel, *got);
}

// Reads metrics from the later of two starts, the look-back and the day after the cursor, up to
// now. The cursor names the last day that need not be read again.
Result<void> Manager::syncInsights(const Context& ctx, Provider& provider, Store& store, const LogSink& log,
                                   runStats& stats, const Globals& g, const daemoncfg::AdSyncAccount& account) {
  const date::time_zone* zone = clock_.Zone();
  const SysTime now = clock_.Now();
  const LocalTime now_local = ToLocal(zone, now);
  const date::local_days today = date::floor<date::days>(now_local);
  // Calendar days, not multiples of 24 h: a day of 23 or 25 hours around a
  // change of the clocks still counts as one.
  const int64_t back = std::max<int64_t>(g.Lookback, 1) - 1;
  // Goes back whole days and keeps the local time of day. With a look-back of 2 at 00:30 on 30
  // March in Berlin, the start is 00:30 on 29 March, 23 hours earlier because the clocks changed
  // between. A look-back of 1 or less starts at now.
  SysTime first = ToSys(zone, (today - date::days(back)) + (now_local - today));
  if (std::optional<date::local_days> cursor = ParseDay(store.Cursor(account.ID))) {
    const SysTime next = ToSys(zone, LocalTime(*cursor + date::days(1)));
    // The cursor can move the start later but not earlier, so the look-back stays the outer bound.
    if (next > first) first = next;
  }
  // With a cursor of today the start is tomorrow's midnight: nothing is requested and the cursor
  // stays.
  if (first > now) return {};
  Result<std::vector<AdInsight>> rows = provider.Insights(ctx, account.AdAccountIDs, first, now);
  if (!rows) return Fail(rows.error());
  // Rows are stored before the cursor moves, so a failed write leaves these days to be read again.
  if (auto r = store.UpsertInsights(account.ID, provider.Platform(), *rows); !r) return r;
  // Today's figures are still growing: the next run reads today again.
  if (auto r = store.SetCursor(account.ID, DayText(today - date::days(1))); !r) return r;
  stats.insights = static_cast<int64_t>(rows->size());
  log(Sprintf("投放数据 %d 条（%s ~ %s）", stats.insights,
              DayText(date::floor<date::days>(ToLocal(zone, first))), DayText(today)));
  return {};
}

}  // namespace tavik::adsync
