// The ad-sync sidecar store: one SQLite file per target folder,
// "<folder>/.tavik/ads.db", holding each account's sync state, the creatives
// and ads discovered with the links between them, daily metrics per ad, the
// run log and the metrics cursor.
//
//   Result<std::shared_ptr<Store>> store = OpenStore(folder);
//   if (!store) return Fail(store.error());
//   if (auto r = (*store)->UpsertDiscovery(account.ID, provider.Platform(), found.ads, found.assets); !r) ...
//   for (const AssetRow& a : *(*store)->PendingAssets(account.ID)) ...
//
// Thread-safe: the manager, a run, its download workers and request
// handlers share one Store (by shared_ptr). Its single connection serialises
// them; a transaction holds it from begin to commit. After Close every call
// fails with ErrStoreClosed and the released connection is never touched.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "adsync/provider.h"
#include "base/clock.h"
#include "base/error.h"
#include "platform/json/record.h"
#include "platform/sqlite/connection.h"

namespace tavik::adsync {

// The read views' records (views.h).
struct AssetView;
struct AssetsQuery;
struct DailyPoint;
struct RunRecord;

// A missing account or asset row. Recognised by identity; it is not the
// catalogue's not-found error, though its text is the same.
inline const Error ErrNotFound = Error::Sentinel("db: 未找到");
// A call after Close.
inline const Error ErrStoreClosed = Error::Sentinel("投放数据库已关闭");

inline constexpr int kStoreSchemaVersion = 2;
// Metric rows per transaction of UpsertInsights.
inline constexpr size_t kInsightBatch = 2000;
// Run log rows kept over all accounts.
inline constexpr int kRunsKept = 200;

struct AssetRow {
  std::string ID;
  std::string AccountID;
  std::string Platform;
  std::string ExtID;
  std::string Type;
  std::string Status;
  std::string Name;
  std::string FilePath;
  std::string ContentSHA256;
  int64_t Bytes = 0;
  std::string SourceURL;
  std::string Extra;  // JSON object text
  std::string FirstSeenAt;
  std::string DownloadedAt;
  std::string Error;
  int64_t FailCount = 0;  // never in JSON
  std::string FailedAt;   // never in JSON
};
BOOST_DESCRIBE_STRUCT(AssetRow, (),
                      (ID, AccountID, Platform, ExtID, Type, Status, Name, FilePath, ContentSHA256, Bytes,
                       SourceURL, Extra, FirstSeenAt, DownloadedAt, Error))
inline json::FieldTable JsonFields(const AssetRow*) {
  return {{"ID", {.name = "id"}},
          {"AccountID", {.name = "account_id"}},
          {"Platform", {.name = "platform"}},
          {"ExtID", {.name = "ext_id"}},
          {"Type", {.name = "type"}},
          {"Status", {.name = "status"}},
          {"Name", {.name = "name"}},
          {"FilePath", {.name = "file_path"}},
          {"ContentSHA256", {.name = "content_sha256"}},
          {"Bytes", {.name = "bytes"}},
          {"SourceURL", {.name = "source_url"}},
          {"Extra", {.name = "extra"}},
          {"FirstSeenAt", {.name = "first_seen_at"}},
          {"DownloadedAt", {.name = "downloaded_at"}},
          {"Error", {.name = "error"}}};
}

struct AccountState {
  std::string ID;
  std::string Platform;
  std::string ExternalID;
  std::string Name;
  std::string LastSyncAt;
  std::string LastOKAt;
  std::string LastError;
};
BOOST_DESCRIBE_STRUCT(AccountState, (), (ID, Platform, ExternalID, Name, LastSyncAt, LastOKAt, LastError))
inline json::FieldTable JsonFields(const AccountState*) {
  return {{"ID", {.name = "id"}},          {"Platform", {.name = "platform"}},
          {"ExternalID", {.name = "external_id"}}, {"Name", {.name = "name"}},
          {"LastSyncAt", {.name = "last_sync_at"}}, {"LastOKAt", {.name = "last_ok_at"}},
          {"LastError", {.name = "last_error"}}};
}

class Store {
 public:
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the connection; later calls fail with ErrStoreClosed. Idempotent.
  [[nodiscard]] Result<void> Close();

  // The end of a sync: `error` absent on success.
  [[nodiscard]] Result<void> UpsertAccountState(std::string_view account_id, std::string_view platform,
                                                std::string_view external_id, std::string_view name,
                                                const std::optional<Error>& error);
  // ErrNotFound when the account never finished a sync here.
  [[nodiscard]] Result<AccountState> GetAccountState(std::string_view account_id);

  // One full discovery of the account, in one transaction: assets and ads
  // inserted or updated, links added, what is no longer there marked removed.
  [[nodiscard]] Result<void> UpsertDiscovery(std::string_view account_id, std::string_view platform,
                                             const std::vector<Ad>& ads, const std::vector<AssetRef>& assets);

  [[nodiscard]] Result<void> UpdateAssetDownloaded(std::string_view asset_id, std::string_view file_path,
                                                   std::string_view sha256, int64_t bytes);
  // Any status but downloaded; "failed" counts the failure.
  [[nodiscard]] Result<void> UpdateAssetStatus(std::string_view asset_id, std::string_view status,
                                               std::string_view source_url, std::string_view error_text);
  // The account's assets not removed; 0 on any failure.
  int64_t CountAssets(std::string_view account_id);
  // Pending assets and failed ones still due a retry, in no order.
  [[nodiscard]] Result<std::vector<AssetRow>> PendingAssets(std::string_view account_id);
  // ErrNotFound when there is no such asset.
  [[nodiscard]] Result<AssetRow> GetAssetRow(std::string_view asset_id);

  // Daily metrics in transactions of kInsightBatch rows; a failed batch is
  // rolled back and returned, the ones before it stay.
  [[nodiscard]] Result<void> UpsertInsights(std::string_view account_id, std::string_view platform,
                                            const std::vector<AdInsight>& rows);

  // The metrics cursor; empty when absent or unreadable.
  std::string Cursor(std::string_view account_id);
  [[nodiscard]] Result<void> SetCursor(std::string_view account_id, std::string_view value);

  [[nodiscard]] Result<int64_t> StartRun(std::string_view account_id);
  // Closes the run's row and keeps the newest kRunsKept rows of the store.
  [[nodiscard]] Result<void> FinishRun(int64_t seq, bool ok, const std::map<std::string, int64_t>& counters,
                                       const std::optional<Error>& error);

  // Read views (views.cpp). RecentRuns: the account's runs, newest first,
  // at most `limit`. AssetViews: the assets not removed with their metrics
  // summed over the query's dates, highest first by its metric. The daily
  // queries: one point per date from `from` to `to`, oldest first.
  [[nodiscard]] Result<std::vector<RunRecord>> RecentRuns(std::string_view account_id, int64_t limit);
  [[nodiscard]] Result<std::vector<AssetView>> AssetViews(const AssetsQuery& query);
  [[nodiscard]] Result<std::vector<DailyPoint>> DailyByAsset(std::string_view asset_id, std::string_view from,
                                                             std::string_view to);
  [[nodiscard]] Result<std::vector<DailyPoint>> DailyByAd(std::string_view ad_id, std::string_view from,
                                                          std::string_view to);
  [[nodiscard]] Result<std::vector<DailyPoint>> DailyByCampaign(std::string_view campaign_id, std::string_view from,
                                                                std::string_view to);

  const std::string& path() const { return path_; }

  // Transactions committed on the connection since it opened.
  int64_t CommitsForTesting() const;
  // Replaces the clock the store stamps rows with.
  void SetClockForTesting(const Clock& clock);  // outlives the store

 private:
  friend Result<std::shared_ptr<Store>> OpenStore(const std::string& folder);
  Store(std::string path, sqlite::Connection conn);

  std::string Now() const;
  // Runs `fn` on the open connection under mu_; ErrStoreClosed after Close.
  template <typename Fn>
  auto WithConn(Fn&& fn) -> decltype(fn(std::declval<sqlite::Connection&>()));

  const std::string path_;
  std::shared_ptr<std::atomic<int64_t>> commits_;
  mutable std::mutex mu_;  // guards conn_ and clock_; held for every statement and transaction
  std::optional<sqlite::Connection> conn_;
  const Clock* clock_ = &SystemClock();
};

template <typename Fn>
auto Store::WithConn(Fn&& fn) -> decltype(fn(std::declval<sqlite::Connection&>())) {
  std::lock_guard lock(mu_);
  if (!conn_) return Fail(ErrStoreClosed);
  return fn(*conn_);
}

// Opens (creating when missing) and migrates "<folder>/.tavik/ads.db".
[[nodiscard]] Result<std::shared_ptr<Store>> OpenStore(const std::string& folder);

// The text under "youtube_video_id" of the row's extra JSON; empty otherwise.
std::string YouTubeID(const AssetRow& row);
inline std::string YouTubeID(const AssetRef& ref) { return ref.YouTubeID(); }

// Trimmed, one leading "act_" removed, every "-" removed: the bare digits of
// Meta's and Google's account id forms.
std::string trimAccountID(std::string_view id);

// "{}" for an absent or empty map, else the object with keys in byte order.
std::string marshalExtra(const std::optional<json::Object>& extra);

}  // namespace tavik::adsync
