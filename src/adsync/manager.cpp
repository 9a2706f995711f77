/*
 * Ties together one configuration snapshot, one open store per folder and one timer thread. Loop
 * sleeps until a deadline, then tick reads the snapshot and hands the enabled accounts to submit_.
 * Write-backs go the other way: persistTokens or persistAccountRow takes mu_, and
 * persistAccountLocked saves an edited copy before it becomes the snapshot that section() and the
 * next tick see. The timer flags have their own mutex, so wake() itself does not wait for a save.
 * Close ends the thread before it takes the stores away.
 */
#include "adsync/manager.h"

#include "adsync/downloader.h"
#include "adsync/token_platforms.h"
#include "base/format.h"

namespace tavik::adsync {
namespace {

// Converts MiB to bytes: 10 gives 10485760, while 0 or a negative value gives 4 GiB.
int64_t MaxBytesOf(int64_t mib) { return mib > 0 ? mib * 1048576 : int64_t{4} << 30; }

// The pointer leads into `section`, so it is good only while that snapshot lives. Null means no
// such id.
const daemoncfg::AdSyncAccount* FindAccount(const daemoncfg::AdSyncConfig& section, std::string_view id) {
  for (const daemoncfg::AdSyncAccount& a : section.Accounts) {
    if (a.ID == id) return &a;
  }
  return nullptr;
}

}  // namespace

std::map<std::string, int64_t> runStats::Map() const {
  return {{"ads", ads},       {"assets", assets},         {"downloaded", downloaded}, {"skipped", skipped},
          {"failed", failed}, {"references", references}, {"insights", insights}};
}

Manager::Manager(const Globals& g, Section section, SectionSaver save, SubmitFunc submit, ManagerOptions options)
    : g_(g),
      save_(std::move(save)),
      submit_(std::move(submit)),
      clock_(options.clock ? *options.clock : SystemClock()),
      dl_(std::make_unique<const downloader>(
          DownloaderOptions{.max_bytes = MaxBytesOf(g.MaxFileMB), .header_timeout = std::chrono::seconds(30)})),
      dc_(section ? std::move(section) : std::make_shared<const daemoncfg::AdSyncConfig>()) {
  // Providers built here call back into persistTokens, which locks mu_. That mutex is not
  // recursive, so a caller must not hold it while a provider may save tokens, and the provider
  // must not outlive the manager.
  new_prov_ = [this](std::string_view platform, const daemoncfg::AdSyncAccount& account) {
    return NewProvider(
        platform, kProviderTimeout,
        [this](std::string_view id, std::string_view access, std::string_view refresh, SysTime expires) {
          return persistTokens(id, access, refresh, expires);
        },
        account);
  };
}

Manager::~Manager() { Close(); }

int64_t Manager::max_bytes() const { return dl_->max_bytes(); }

std::unique_ptr<Manager> NewManager(const Globals& g, Section section, SectionSaver save, SubmitFunc submit,
                                    ManagerOptions options) {
  return std::make_unique<Manager>(g, std::move(section), std::move(save), std::move(submit), std::move(options));
}

void Manager::SetProviderFactory(ProviderFactory factory) {
  std::lock_guard lock(mu_);
  new_prov_ = std::move(factory);
}

Section Manager::section() const {
  std::lock_guard lock(mu_);
  return dc_;
}

void Manager::Reload(Section section) {
  if (!section) return;
  {
    std::lock_guard lock(mu_);
    dc_ = std::move(section);
  }
  wake();
}

void Manager::wake() {
  std::lock_guard lock(sched_mu_);
  // The flag keeps a wake that arrives while tick() runs without the lock; a bare notify would
  // find nobody waiting and be lost.
  wake_pending_ = true;
  sched_cv_.notify_all();
}

void Manager::StartScheduler() {
  uint32_t expected = 0;
  // sched_ is not set back to 0, so the scheduler cannot be started again after Close.
  if (!sched_.compare_exchange_strong(expected, 1)) return;
  thread_ = std::jthread([this] { Loop(); });
}

// Timer, wake and stop as one state under sched_mu_:
//   armed(45 s) --deadline--> tick, armed(interval or 12 h)
//   armed(any)  --wake------> armed(5 s), no tick
//   armed(any)  --stop------> ended
void Manager::Loop() {
  Clock::SteadyTime deadline = clock_.SteadyNow() + kFirstTick;
  std::unique_lock lock(sched_mu_);
  for (;;) {
    // Stop is checked first, so a pending wake or a due deadline cannot cause another tick once
    // Close has set the flag.
    if (stopping_) return;
    if (wake_pending_) {
      wake_pending_ = false;
      // Replaces the deadline whichever is nearer: a wake at 44 s moves the first tick from 45 s
      // to 49 s.
      deadline = clock_.SteadyNow() + kWakeDelay;
      continue;
    }
    if (clock_.SteadyNow() >= deadline) {
      lock.unlock();
      tick();
      Duration interval = g_.Interval;
      if (interval <= Duration::zero()) interval = kIdleInterval;
      lock.lock();
      // The interval counts from the end of the tick, so a slow submit_ delays the next tick
      // instead of making ticks pile up.
      deadline = clock_.SteadyNow() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval);
      continue;
    }
    clock_.WaitUntil(sched_cv_, lock, deadline);
  }
}

void Manager::tick() {
  Section section;
  {
    std::lock_guard lock(mu_);
    if (g_.Disabled || !submit_) return;
    section = dc_;
  }
  for (const daemoncfg::AdSyncAccount& a : section->Accounts) {
    if (a.Enabled) submit_(a.Folder, a.ID, a.Name);
  }
}

void Manager::Close() {
  if (closed_.exchange(true)) return;
  {
    std::lock_guard lock(sched_mu_);
    stopping_ = true;
    sched_cv_.notify_all();
  }
  // Joined with no mutex held, since Loop needs sched_mu_ and a running tick needs mu_ to finish.
  if (thread_.joinable()) thread_.join();
  std::map<std::string, std::shared_ptr<Store>> open;
  {
    std::lock_guard lock(mu_);
    open.swap(stores_);
  }
  // Runs and requests may still hold a store; closing only ends its
  // connection, their later calls fail with ErrStoreClosed.
  for (auto& [folder, s] : open) (void)s->Close();
}

Result<std::shared_ptr<Store>> Manager::store(const std::string& folder) {
  std::lock_guard lock(mu_);
  if (auto it = stores_.find(folder); it != stores_.end()) return it->second;
  // Opened under the lock so two callers never open the same folder twice.
  Result<std::shared_ptr<Store>> opened = OpenStore(folder);
  if (!opened) return Fail(opened.error());
  stores_.emplace(folder, *opened);
  return *opened;
}

void Manager::ReleaseStoreIfUnused(const std::string& folder) {
  if (folder.empty()) return;
  std::shared_ptr<Store> removed;
  {
    std::lock_guard lock(mu_);
    for (const daemoncfg::AdSyncAccount& a : dc_->Accounts) {
      // Judged by the current snapshot, so an account's removal or move must be stored before this
      // call.
      if (a.Folder == folder) return;
    }
    if (auto it = stores_.find(folder); it != stores_.end()) {
      removed = std::move(it->second);
      stores_.erase(it);
    }
  }
  if (removed) (void)removed->Close();
}

Result<void> Manager::persistAccountLocked(const daemoncfg::AdSyncAccount& account) {
  daemoncfg::AdSyncConfig next = *dc_;
  daemoncfg::AdSyncAccount* slot = nullptr;
  for (daemoncfg::AdSyncAccount& a : next.Accounts) {
    if (a.ID == account.ID) {
      slot = &a;
      break;
    }
  }
  if (slot == nullptr) return Fail(Errorf("账号 %s 不存在，无法写回凭据", account.ID));
  *slot = account;
  if (save_) {
    // A failed save returns before dc_ changes, so memory does not run ahead of the file. Without
    // a saver the change stays in memory only.
    if (auto r = save_(next); !r) return r;
  }
  dc_ = std::make_shared<const daemoncfg::AdSyncConfig>(std::move(next));
  return {};
}

Result<void> Manager::persistAccountRow(const daemoncfg::AdSyncAccount& account) {
  std::lock_guard lock(mu_);
  return persistAccountLocked(account);
}

Result<void> Manager::persistTokens(std::string_view account_id, std::string_view access_token,
                                    std::string_view refresh_token, SysTime expires_at) {
  // Lookup and write share one lock hold, so a change to the account made in between cannot be
  // overwritten with an old copy.
  std::lock_guard lock(mu_);
  const daemoncfg::AdSyncAccount* found = FindAccount(*dc_, account_id);
  if (found == nullptr) return Fail(Errorf("账号 %s 不存在，无法写回 token", account_id));
  daemoncfg::AdSyncAccount a = *found;
  if (a.Platform == "tencent") {
    a.TencentAccessToken = access_token;
    a.TencentRefreshToken = refresh_token;
    a.TencentTokenExpiresAt = FormatUTC(expires_at);
  } else if (a.Platform == "oceanengine" || a.Platform == "qianchuan") {
    a.OceanAccessToken = access_token;
    a.OceanRefreshToken = refresh_token;
    a.OceanTokenExpiresAt = FormatUTC(expires_at);
  } else {
    return {};
  }
  return persistAccountLocked(a);
}

}  // namespace tavik::adsync
