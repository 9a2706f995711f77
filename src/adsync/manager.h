// Manager is the ad-sync engine, one per process: the plugin-wide Globals,
// the current [adsync] section with its accounts, the function that writes
// that section back, the function that queues a sync task, the provider
// factory, one open sidecar Store per target folder, the creative
// downloader, and the scheduler that queues a sync of every enabled account
// once per interval.
//
//   auto m = NewManager(g, section, save, submit);
//   m->StartScheduler();                       // first tick after 45 s
//   m->Reload(new_section);                    // next tick 5 s after the last reload
//   Result<void> r = m->RunAccount(ctx, folder, "acct-1", log_line);   // a task's run
//   m->Close();                                // scheduler joined, stores closed
//
// The section is an immutable snapshot: every change copies it, writes the
// copy through `save` and only then replaces the pointer, so readers copy
// the pointer under the lock and read it outside.
//
// Thread-safe. Lock order: a provider's own token lock, then mu_, then the
// daemon-configuration mirror's lock (inside `save`); mu_ is never held
// while a provider, the network, the downloader or `submit` is called.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "adsync/globals.h"
#include "adsync/provider.h"
#include "adsync/store.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log_sink.h"
#include "daemoncfg/sections.h"

namespace date {
class time_zone;
}

namespace tavik::adsync {

class downloader;
struct AccountInput;       // accounts.h
struct AuthorizeURLInput;  // accounts.h
struct OpenedAsset;        // views.h
struct Overview;           // views.h

using Section = std::shared_ptr<const daemoncfg::AdSyncConfig>;
// Writes the whole section to daemon.toml (and the live record).
using SectionSaver = std::function<Result<void>(daemoncfg::AdSyncConfig section)>;
// Queues one sync task: (folder, account id, account name).
using SubmitFunc = std::function<void(const std::string& folder, const std::string& path, const std::string& target)>;
inline constexpr auto kFirstTick = std::chrono::seconds(45);
inline constexpr auto kWakeDelay = std::chrono::seconds(5);
inline constexpr auto kIdleInterval = std::chrono::hours(12);  // for an interval of 0 or less
inline constexpr auto kProviderTimeout = std::chrono::seconds(60);
inline constexpr auto kDownloadLimit = std::chrono::minutes(30);
inline constexpr int kDownloadWorkers = 2;

struct ManagerOptions {
  // The scheduler's timer and the metrics window; SystemClock() when null.
  // Outlives the manager.
  Clock* clock = nullptr;
};

// The counters of one run, recorded with it.
struct runStats {
  int64_t ads = 0;
  int64_t assets = 0;
  int64_t downloaded = 0;
  int64_t skipped = 0;
  int64_t failed = 0;
  int64_t references = 0;
  int64_t insights = 0;
  std::map<std::string, int64_t> Map() const;
};

class Manager {
 public:
  Manager(const Globals& g, Section section, SectionSaver save, SubmitFunc submit, ManagerOptions options = {});
  // Closes.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void SetProviderFactory(ProviderFactory factory);
  // Adopts `section` (null: nothing happens) and wakes the scheduler.
  void Reload(Section section);
  // Moves the next tick to 5 s from now; never blocks, one pending wake.
  void wake();
  // Starts the scheduler thread; later calls do nothing.
  void StartScheduler();
  // Queues one sync task per enabled account, in list order.
  void tick();
  // Stops and joins the scheduler, closes every store. Later calls do nothing.
  void Close();

  // The folder's open store, opened on first use; a failure is not kept.
  [[nodiscard]] Result<std::shared_ptr<Store>> store(const std::string& folder);
  // Closes the folder's store when no account targets the folder any more.
  void ReleaseStoreIfUnused(const std::string& folder);

  // Replaces the account with the same id and writes the section;
  // "账号 %s 不存在，无法写回凭据" for an unknown id.
  [[nodiscard]] Result<void> persistAccountRow(const daemoncfg::AdSyncAccount& account);
  // The TokenSaver of the token-rotating platforms; other platforms write
  // nothing. "账号 %s 不存在，无法写回 token" for an unknown id.
  [[nodiscard]] Result<void> persistTokens(std::string_view account_id, std::string_view access_token,
                                           std::string_view refresh_token, SysTime expires_at);

  // One sync of the account into `folder` (the task's, not re-read from the
  // account). Failures before the store's StartRun record nothing; after
  // it the run is always finished and the account's state written. `log`
  // may be null; it is called from two download workers, one at a time.
  [[nodiscard]] Result<void> RunAccount(const Context& ctx, const std::string& folder,
                                        const std::string& account_id, LogSink log);
  [[nodiscard]] Result<void> RunAccountTask(const Context& ctx, const std::string& folder,
                                            const std::string& account_id, LogSink log) {
    return RunAccount(ctx, folder, account_id, std::move(log));
  }

  // Account management (accounts.cpp). A failure changes nothing, in
  // memory or on disk. SaveAccount exchanges an authorisation code without
  // the lock (up to 30 s) and then applies the entry to the list as it
  // stands, keeping tokens stored meanwhile; it wakes the scheduler.
  [[nodiscard]] Result<void> SaveAccount(const AccountInput& input);
  [[nodiscard]] Result<void> DeleteAccount(const std::string& id);
  // The consent link of an Ocean Engine, Qianchuan or Tencent application.
  [[nodiscard]] Result<std::string> AuthorizeURL(const AuthorizeURLInput& input);
  // Exchanges `code` when given (its tokens stay stored even when the check
  // fails), then asks the platform which ad accounts the credentials reach.
  [[nodiscard]] Result<std::vector<PlatformAccount>> Verify(const Context& ctx, const std::string& account_id,
                                                            std::string_view code);

  // Read views (views.cpp): the accounts are read under the lock, the
  // stores outside it. A folder that no account targets opens no store.
  [[nodiscard]] adsync::Overview Overview();
  [[nodiscard]] Result<std::vector<RunRecord>> Status(const std::string& account_id);
  [[nodiscard]] Result<std::vector<AssetView>> Assets(const std::string& folder, const std::string& platform,
                                                      int64_t days, const std::string& order_by, int64_t limit);
  // ErrNotFound for a folder no account targets or an unknown asset.
  [[nodiscard]] Result<OpenedAsset> OpenAsset(const std::string& folder, const std::string& asset_id);
  [[nodiscard]] Result<std::vector<DailyPoint>> Insights(const std::string& folder, const std::string& scope,
                                                         const std::string& scope_id, int64_t days);

  // The current section (never null).
  [[nodiscard]] Section section() const;
  const Globals& globals() const { return g_; }
  int64_t max_bytes() const;
  bool SchedulerStartedForTesting() const { return sched_.load() == 1; }

 private:
  // REQUIRES: mu_ held.
  [[nodiscard]] Result<void> persistAccountLocked(const daemoncfg::AdSyncAccount& account);

  [[nodiscard]] Result<void> runSync(const Context& ctx, Provider& provider, const std::string& folder, Store& store,
                                     const LogSink& log, const Globals& g, const daemoncfg::AdSyncAccount& account,
                                     runStats& stats);
  struct DownloadTally {
    int64_t downloaded = 0;
    int64_t references = 0;
    int64_t failed = 0;
    std::string first_failure;
  };
  DownloadTally downloadAll(const Context& ctx, Provider& provider, const std::string& folder, Store& store,
                            const LogSink& log, const Globals& g, const daemoncfg::AdSyncAccount& account,
                            const std::vector<AssetRow>& due);
  // True when a file was downloaded, false for a reference.
  [[nodiscard]] Result<bool> downloadOne(const Context& ctx, Provider& provider, const std::string& folder,
                                         Store& store, const LogSink& log, const Globals& g,
                                         const daemoncfg::AdSyncAccount& account, const AssetRow& asset);
  [[nodiscard]] Result<void> syncInsights(const Context& ctx, Provider& provider, Store& store, const LogSink& log,
                                          runStats& stats, const Globals& g,
                                          const daemoncfg::AdSyncAccount& account);

  void Loop();

  const Globals g_;
  const SectionSaver save_;
  const SubmitFunc submit_;
  Clock& clock_;
  const std::unique_ptr<const downloader> dl_;

  mutable std::mutex mu_;  // guards what follows; save_ runs under it
  Section dc_;             // never null, never changed in place
  ProviderFactory new_prov_;
  std::map<std::string, std::shared_ptr<Store>> stores_;  // by folder text as given

  std::mutex sched_mu_;  // guards wake_pending_ and stopping_
  std::condition_variable sched_cv_;
  bool wake_pending_ = false;
  bool stopping_ = false;
  std::atomic<uint32_t> sched_{0};
  std::atomic<bool> closed_{false};
  std::jthread thread_;  // last: joined before the rest goes
};

[[nodiscard]] std::unique_ptr<Manager> NewManager(const Globals& g, Section section, SectionSaver save,
                                                  SubmitFunc submit, ManagerOptions options = {});

// Where a downloaded creative lies below its target folder:
// "<platform>/<account id>[/images]/<name>__<external id>.<ext>", cleaned.
// The name is SanitizeFilename of the asset's; the external id and the
// extension keep their characters but controls, and / \ : * ? " < > | become
// "_", so they stay one plain file name.
std::string assetRelPath(std::string_view ext, const daemoncfg::AdSyncAccount& account, const AssetRow& asset);

// The type for the path's extension (case ignored), else
// "application/octet-stream".
std::string AssetContentType(std::string_view path);

}  // namespace tavik::adsync
