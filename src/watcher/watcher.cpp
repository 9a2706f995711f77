#include "watcher/watcher.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "base/file.h"
#include "base/path.h"
#include "config/paths.h"
#include "scan/scan.h"

namespace tavik::watcher {
namespace {

// The rescan period is real time: the notifier's wait keeps it.
using RealClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::chrono::nanoseconds kDefaultDebounce = 5s;
constexpr std::chrono::nanoseconds kDefaultStabilityCheck = 750ms;

bool AtOrBelow(std::string_view root, std::string_view p) {
  return p.starts_with(root) && (p.size() == root.size() || p[root.size()] == '/');
}

const std::string& KeyOf(const std::string& k) { return k; }
template <typename V>
const std::string& KeyOf(const std::pair<const std::string, V>& kv) {
  return kv.first;
}

// The keys of an ordered set or map of paths at `root` or below it: `root`
// itself and the run beginning with root + "/" (contiguous in byte order,
// unlike the keys between them such as "root-x").
template <typename C>
std::vector<std::string> TreeKeys(const C& c, const std::string& root) {
  std::vector<std::string> keys;
  if (c.contains(root)) keys.push_back(root);
  const std::string prefix = root + "/";
  for (auto it = c.lower_bound(prefix); it != c.end() && KeyOf(*it).starts_with(prefix); ++it) {
    keys.push_back(KeyOf(*it));
  }
  return keys;
}

// Some element of the path begins with "." and is neither "." nor "..".
bool IsHidden(std::string_view p) {
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view elem = p.substr(start, end - start);
    if (elem.starts_with('.') && elem != "." && elem != "..") return true;
    start = end + 1;
  }
  return false;
}

struct Reading {
  off_t size;
  timespec mtime;
  bool operator==(const Reading& o) const {
    return size == o.size && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

std::optional<std::pair<dev_t, ino_t>> DirID(const std::string& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

std::optional<Reading> ReadSizeAndTime(const std::string& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return Reading{st.st_size, st.st_mtim};
}

// The names of the subdirectories of `dir` (not following links), in byte
// order; nothing when it cannot be listed.
std::vector<std::string> SubdirNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = ::lstat((dir + "/" + std::string(name)).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir) names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

Config WithDefaults(Config cfg) {
  if (cfg.Debounce <= std::chrono::nanoseconds::zero()) cfg.Debounce = kDefaultDebounce;
  if (cfg.StabilityCheck <= std::chrono::nanoseconds::zero()) cfg.StabilityCheck = kDefaultStabilityCheck;
  return cfg;
}

}  // namespace

Result<std::unique_ptr<Watcher>> Watcher::New(const std::vector<std::string>& folders, Config cfg,
                                              Logf logf, Clock& clock) {
  auto notifier = fswatch::Notifier::Create();
  if (!notifier) return Fail(Errorf("启动文件监控组件失败（inotify）: %w", notifier.error()));
  std::vector<std::string> resolved;
  for (const std::string& f : folders) {
    std::string p = config::ResolvePath(f);
    if (std::find(resolved.begin(), resolved.end(), p) == resolved.end()) resolved.push_back(std::move(p));
  }
  std::unique_ptr<Watcher> w(
      new Watcher(std::move(*notifier), resolved, WithDefaults(cfg), std::move(logf), clock));
  for (const std::string& f : resolved) w->WatchFolder(f);
  return w;
}

Watcher::Watcher(std::unique_ptr<fswatch::Notifier> notifier, std::vector<std::string> folders, Config cfg,
                 Logf logf, Clock& clock)
    : cfg_(cfg),
      logf_(logf ? std::move(logf) : Logf([](std::string_view, std::initializer_list<FmtArg>) {})),
      clock_(clock),
      notifier_(std::move(notifier)),
      folders_(std::move(folders)) {}

Watcher::~Watcher() { Close(); }

void Watcher::Close() {
  std::call_once(close_once_, [&] {
    {
      std::lock_guard lock(mu_);
      closed_ = true;  // under mu_, so Emit after this point sees it
    }
    timers_.Stop();      // a running timer finishes; none runs after this
    notifier_->Close();  // wakes Run
    std::lock_guard lock(mu_);
    pending_.clear();
  });
}

void Watcher::Run() {
  const bool ticking = cfg_.Rescan > std::chrono::nanoseconds::zero();
  const auto period = std::chrono::duration_cast<RealClock::duration>(cfg_.Rescan);
  RealClock::time_point next_tick = ticking ? RealClock::now() + period : RealClock::time_point::max();
  while (!closed_) {
    fswatch::Batch batch = notifier_->Read(next_tick);
    for (const Error& err : batch.errors) {
      Log("⚠️  文件监控出错 %v，将对全部目录做一次重新扫描", err);
      RefreshFolders();
      EmitRescans();
    }
    for (const fswatch::Event& ev : batch.events) {
      if (closed_) break;
      HandleEvent(ev);
    }
    if (batch.closed) break;  // closed, or the notifications ended
    RealClock::time_point now = RealClock::now();
    if (ticking && now >= next_tick) {
      RefreshFolders();
      EmitRescans();
      // Ticks missed while busy are dropped, not made up in a burst.
      next_tick += period;
      if (next_tick <= now) next_tick = now + period;
    }
  }
}

void Watcher::HandleEvent(const fswatch::Event& ev) {
  const std::string p = config::ResolvePath(ev.path);
  const bool created = ev.Has(fswatch::kCreate);
  const bool gone = ev.Has(fswatch::kRemove) || ev.Has(fswatch::kRename);

  if (created && IsDirectory(p)) {
    if (!IsHidden(p) && Managed(p)) {
      AddRecursive(p);
      Emit(kIndexDir, p);
      return;
    }
    // A watched directory moved to a name we do not watch brings its watches
    // along; they would only report paths that are ignored. Under mu_, so
    // no walk marks a directory there in between.
    std::lock_guard lock(mu_);
    if (TreeKeys(watched_, p).empty()) (void)notifier_->RemoveTree(p);
  }

  if (gone) {
    bool dir_gone = false;
    {
      std::lock_guard lock(mu_);
      std::vector<std::string> dirs = TreeKeys(watched_, p);
      if (!dirs.empty() && ManagedLocked(p)) {
        dir_gone = true;
        for (const std::string& d : dirs) watched_.erase(d);
        for (const std::string& t : TreeKeys(pending_, p)) {
          timers_.Cancel(pending_[t]);
          pending_.erase(t);
        }
      }
    }
    if (dir_gone) {
      DebounceDir(p);
      return;
    }
  }

  if (ev.Has(fswatch::kChmod)) return;
  if (IsDirectory(p)) return;
  if (IsHidden(p) || !scan::IsVideoPath(p) || !Managed(p)) return;
  if (created || ev.Has(fswatch::kWrite)) {
    Debounce(p, kIndex);
  } else if (gone) {
    Debounce(p, kRemove);
  }
}

void Watcher::Debounce(const std::string& path, std::string_view kind) {
  std::lock_guard lock(mu_);
  auto [it, fresh] = pending_.try_emplace(path, 0);
  if (!fresh) timers_.Cancel(it->second);
  it->second = timers_.Schedule(clock_.Arm(cfg_.Debounce),
                                [this, path, kind](TimerId id) { FileTimerFired(id, path, kind); });
}

void Watcher::DebounceDir(const std::string& path) {
  std::lock_guard lock(mu_);
  auto [it, fresh] = pending_.try_emplace(path, 0);
  if (!fresh) timers_.Cancel(it->second);
  it->second = timers_.Schedule(clock_.Arm(cfg_.Debounce), [this, path](TimerId id) { DirTimerFired(id, path); });
}

bool Watcher::ClaimTimer(TimerId id, const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(path);
  // Re-armed or cancelled while this one was on its way to run: the newer
  // state owns the path.
  if (it == pending_.end() || it->second != id) return false;
  pending_.erase(it);
  return true;
}

void Watcher::FileTimerFired(TimerId id, const std::string& path, std::string_view kind) {
  if (!ClaimTimer(id, path)) return;
  if (kind == kRemove) {
    Emit(kRemove, path);
    return;
  }
  std::optional<Reading> first = ReadSizeAndTime(path);
  if (!first) {
    Log("⏭  文件尚未写入完成或已消失，跳过: %s", path::Base(path));
    return;
  }
  // The second reading is a timer of its own, so the timer thread never
  // sleeps and many files settle in parallel.
  timers_.Schedule(clock_.Arm(cfg_.StabilityCheck), [this, path, first](TimerId) {
    std::optional<Reading> second = ReadSizeAndTime(path);
    if (second && *second == *first) {
      Emit(kIndex, path);
    } else {
      Log("⏭  文件尚未写入完成或已消失，跳过: %s", path::Base(path));
    }
  });
}

void Watcher::DirTimerFired(TimerId id, const std::string& path) {
  if (!ClaimTimer(id, path)) return;
  const std::optional<std::pair<dev_t, ino_t>> now = DirID(path);
  {
    // A folder's own root that went: what stands there now is its root, and
    // when nothing does, it is looked for until it is back.
    std::lock_guard lock(mu_);
    if (std::find(folders_.begin(), folders_.end(), path) != folders_.end()) {
      if (now) {
        roots_[path] = *now;
      } else {
        roots_.erase(path);
        LookForMissingLocked();
      }
    }
  }
  if (now) {
    AddRecursive(path);
    Emit(kIndexDir, path);
  } else {
    Emit(kRemoveDir, path);
  }
}

void Watcher::AddRecursive(const std::string& root) {
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  // Below a hidden root every path is hidden, so only the root is watched.
  const bool root_hidden = IsHidden(root);
  std::vector<std::string> stack{root};
  while (!stack.empty() && !closed_) {
    std::string dir = std::move(stack.back());
    stack.pop_back();
    // Watch before listing, so an entry made in between is still reported.
    WatchOne(dir);
    if (root_hidden) continue;
    std::vector<std::string> names = SubdirNames(dir);
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
      if (it->starts_with('.')) continue;
      stack.push_back(dir + "/" + *it);
    }
  }
}

void Watcher::WatchOne(const std::string& dir) {
  {
    std::lock_guard lock(mu_);
    if (!watched_.insert(dir).second) return;
  }
  Result<void> added = notifier_->Add(dir);
  if (added) return;
  {
    std::lock_guard lock(mu_);
    watched_.erase(dir);
  }
  if (Is(added.error(), fswatch::ErrClosed)) return;
  Log("⚠️  注册监控失败 %s: %v（该路径暂不监控，稍后的周期性重新扫描会补上）", dir, added.error());
}

Result<void> Watcher::AddFolder(std::string_view path) {
  std::string p = config::ResolvePath(path);
  {
    std::lock_guard lock(mu_);
    if (std::find(folders_.begin(), folders_.end(), p) != folders_.end()) return {};
    folders_.push_back(p);
  }
  Log("📂 监控新增目录: %s", p);
  WatchFolder(p);
  return {};
}

void Watcher::WatchFolder(const std::string& folder) {
  {
    std::lock_guard lock(mu_);
    if (auto id = DirID(folder)) {
      roots_[folder] = *id;
    } else {
      roots_.erase(folder);
      LookForMissingLocked();
    }
  }
  AddRecursive(folder);
}

Result<void> Watcher::RefreshFolder(std::string_view path) {
  const std::string p = config::ResolvePath(path);
  if (Rewatch(p) && !IsHidden(p)) Emit(kIndexDir, p);
  return {};
}

bool Watcher::Rewatch(const std::string& p) {
  const std::optional<std::pair<dev_t, ino_t>> now = DirID(p);
  std::vector<std::string> drop;
  bool back = false;
  {
    std::lock_guard lock(mu_);
    if (std::find(folders_.begin(), folders_.end(), p) == folders_.end()) return false;
    auto it = roots_.find(p);
    const std::optional<std::pair<dev_t, ino_t>> was =
        it == roots_.end() ? std::nullopt : std::optional(it->second);
    if (was == now) return false;
    back = !was;
    if (now) {
      roots_[p] = *now;
    } else {
      roots_.erase(p);
      LookForMissingLocked();
    }
    // Every watch below the path was set on the old tree, also those of a
    // folder registered inside it.
    drop = TreeKeys(watched_, p);
  }
  DropWatches(drop);
  if (now) {
    // Told once the new tree is watched, so whoever reads the line can rely on it.
    AddRecursive(p);
    Log("📂 目录已换成另一个，重新监控: %s", p);
  } else {
    Log("📂 目录已不存在，停止监控: %s", p);
  }
  return back;
}

void Watcher::LookForMissingLocked() {
  if (look_armed_ || closed_) return;
  look_armed_ = true;
  timers_.Schedule(clock_.Arm(cfg_.Debounce), [this](TimerId) { LookForMissing(); });
}

void Watcher::LookForMissing() {
  std::vector<std::string> missing;
  {
    std::lock_guard lock(mu_);
    look_armed_ = false;
    for (const std::string& f : folders_) {
      if (!roots_.contains(f)) missing.push_back(f);
    }
  }
  for (const std::string& f : missing) (void)RefreshFolder(f);
  std::lock_guard lock(mu_);
  for (const std::string& f : folders_) {
    if (!roots_.contains(f)) {
      LookForMissingLocked();
      break;
    }
  }
}

void Watcher::DropWatches(const std::vector<std::string>& dirs) {
  for (const std::string& dir : dirs) {
    Result<void> removed = notifier_->Remove(dir);
    if (!removed && !IsNotExist(removed.error()) && !Is(removed.error(), fswatch::ErrNotWatched) &&
        !Is(removed.error(), fswatch::ErrClosed)) {
      Log("⚠️  取消监控 %s: %v", dir, removed.error());
    }
    std::lock_guard lock(mu_);
    watched_.erase(dir);
  }
}

void Watcher::RefreshFolders() {
  std::vector<std::string> folders;
  {
    std::lock_guard lock(mu_);
    folders = folders_;
  }
  for (const std::string& f : folders) (void)Rewatch(f);
}

Result<void> Watcher::RemoveFolder(std::string_view path) {
  std::string p = config::ResolvePath(path);
  std::vector<std::string> drop;
  {
    std::lock_guard lock(mu_);
    std::erase(folders_, p);
    roots_.erase(p);
    for (std::string& d : TreeKeys(watched_, p)) {
      // A folder registered around this one still needs these watches.
      if (!ManagedLocked(d)) drop.push_back(std::move(d));
    }
  }
  DropWatches(drop);
  Log("📂 监控移除目录: %s", p);
  return {};
}

void Watcher::Emit(std::string_view kind, const std::string& path) {
  bool queued;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    queued = actions_.TryPush({std::string(kind), path});
  }
  if (!queued) Log("⚠️  事件队列已满，丢弃事件 %s %s", kind, path);
}

void Watcher::EmitRescans() {
  std::vector<std::string> folders;
  {
    std::lock_guard lock(mu_);
    folders = folders_;
  }
  for (const std::string& f : folders) Emit(kRescan, f);
}

bool Watcher::Managed(const std::string& path) const {
  std::lock_guard lock(mu_);
  return ManagedLocked(path);
}

bool Watcher::ManagedLocked(const std::string& path) const {
  return std::any_of(folders_.begin(), folders_.end(), [&](const std::string& f) { return AtOrBelow(f, path); });
}

std::vector<std::string> Watcher::FoldersForTesting() const {
  std::lock_guard lock(mu_);
  return folders_;
}

std::vector<std::string> Watcher::WatchedForTesting() const {
  std::lock_guard lock(mu_);
  return {watched_.begin(), watched_.end()};
}

}  // namespace tavik::watcher
