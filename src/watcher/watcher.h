// The folder watcher: keeps every registered folder under a recursive change
// watch and turns what happens there into actions on one bounded queue.
//
//   auto w = watcher::Watcher::New({"/videos"}, {.Debounce = 5s, .Rescan = 15min}, logf);
//   if (!w) return Fail(w.error());
//   std::jthread loop([&] { (*w)->Run(); });
//   while (auto a = (*w)->Actions().Pop(stop)) ...   // "index" /videos/a.mp4, ...
//   (*w)->Close();                                   // then join `loop`
//
// Actions:
//   "index"       a video file was created or written, then stayed quiet for
//                 Debounce and kept its size and time over StabilityCheck
//   "remove"      a video file was removed or renamed away, quiet for Debounce
//   "index_dir"   a new directory appeared (at once, once its watches are in
//                 place), or a vanished watched directory is back when its
//                 timer fires, or a folder's missing root is back (see
//                 RefreshFolder)
//   "remove_dir"  a watched directory was removed or renamed away and is still
//                 gone when its timer fires (files below get no "remove")
//   "rescan"      every Rescan period, and after a notification error such
//                 as a lost-events overflow; one per folder, in folder order
// Paths are canonical (config::ResolvePath). Names beginning with "." make a
// path hidden: nothing hidden is watched below a folder or acted on, so a
// folder whose own path is hidden gets only "rescan" actions. Each path has
// at most one timer; a new change restarts it and the last kind wins. When
// the queue is full the action is dropped with a log line.
//
// Threads: Run on the owner's thread (notifications and ticks); one timer
// thread runs the debounce, directory and stability timers, without ever
// sleeping in them; AddFolder and RemoveFolder from any thread; Close from
// any thread but the timer thread. Once Close has returned no timer runs and
// nothing more is queued; the queue itself stays open. Thread-safe.
// REQUIRES: Run has returned before the Watcher is destroyed.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/format.h"
#include "base/log_sink.h"
#include "platform/fswatch/notifier.h"
#include "watcher/action_queue.h"
#include "watcher/internal/timer_queue.h"

namespace tavik::watcher {

struct Config {
  std::chrono::nanoseconds Debounce{0};        // 0 or less: 5 s
  std::chrono::nanoseconds Rescan{0};          // 0 or less: no periodic rescan
  std::chrono::nanoseconds StabilityCheck{0};  // 0 or less: 750 ms
};

inline constexpr std::string_view kIndex = "index";
inline constexpr std::string_view kRemove = "remove";
inline constexpr std::string_view kIndexDir = "index_dir";
inline constexpr std::string_view kRemoveDir = "remove_dir";
inline constexpr std::string_view kRescan = "rescan";

inline constexpr size_t kQueueCapacity = 64;

// The watcher's line printer.
using Logf = FormatLogSink;

class Watcher {
 public:
  // Watches `folders` (made canonical). A folder that does not exist is kept
  // and simply has no watches. Fails only when the notifier cannot start:
  // "启动文件监控组件失败（inotify）: <cause>". A null `logf` discards.
  // `clock` (which outlives the watcher) times the debounce, directory and
  // stability timers; the Rescan period is kept by the notifier's wait, in
  // real time.
  [[nodiscard]] static Result<std::unique_ptr<Watcher>> New(const std::vector<std::string>& folders,
                                                            Config cfg, Logf logf, Clock& clock = SystemClock());
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  ActionQueue& Actions() { return actions_; }

  // The event loop; returns once Close is called (at once if it was).
  void Run();
  // Stops the loop and every timer; safe to call more than once.
  void Close();

  // Registers and watches a folder; one already registered changes nothing.
  // Always succeeds: directories that cannot be watched are logged and left
  // to the periodic rescan.
  [[nodiscard]] Result<void> AddFolder(std::string_view path);
  // Forgets a folder and drops the watches of it and below, except those a
  // remaining folder still covers. Always succeeds; also for a folder never
  // registered. Pending timers in it still fire.
  [[nodiscard]] Result<void> RemoveFolder(std::string_view path);
  // Looks again at a registered folder's root: when another directory now
  // stands at its path (deleted and restored, its disk unplugged and
  // mounted again), or none does, the watches of the old tree go and the
  // new one is watched. The old directory may live on unseen (a process
  // holding a file below it keeps it), so nothing else would tell. Runs by
  // itself before every periodic and error rescan. Always succeeds; a
  // folder not registered is left alone.
  //
  // A folder found missing (here, when added, or when its root's removal is
  // seen) is looked for every Debounce until a directory stands at its path
  // again, with no request or rescan needed. Whichever finds it back, this
  // call or that look, watches it and announces it as "index_dir" of the
  // folder, so that what came back with it is indexed; the look before a
  // periodic or error rescan only watches it, the rescan doing the rest.
  [[nodiscard]] Result<void> RefreshFolder(std::string_view path);

  Config ConfigForTesting() const { return cfg_; }
  std::vector<std::string> FoldersForTesting() const;
  std::vector<std::string> WatchedForTesting() const;
  size_t WatchCountForTesting() const { return notifier_->WatchCount(); }
  // Takes one notification as if the notifier had reported it.
  void HandleEventForTesting(const fswatch::Event& ev) { HandleEvent(ev); }

 private:
  using TimerId = internal::TimerQueue::Id;

  Watcher(std::unique_ptr<fswatch::Notifier> notifier, std::vector<std::string> folders, Config cfg,
          Logf logf, Clock& clock);

  void HandleEvent(const fswatch::Event& ev);
  void Debounce(const std::string& path, std::string_view kind);
  void DebounceDir(const std::string& path);
  void FileTimerFired(TimerId id, const std::string& path, std::string_view kind);
  void DirTimerFired(TimerId id, const std::string& path);
  void AddRecursive(const std::string& root);
  // Records the folder's root as it is now and watches its tree.
  void WatchFolder(const std::string& folder);
  // RefreshFolder of a canonical path without the announcement; true when
  // the folder had no root and has one now.
  bool Rewatch(const std::string& folder);
  void RefreshFolders();
  // Arms the look for missing roots unless it is armed. REQUIRES: mu_ held.
  void LookForMissingLocked();
  // The look itself, on the timer thread: RefreshFolder of every folder
  // without a root; armed again while any is still missing.
  void LookForMissing();
  // Ends the watches of `dirs` and forgets them. REQUIRES: mu_ not held.
  void DropWatches(const std::vector<std::string>& dirs);
  void WatchOne(const std::string& dir);
  void Emit(std::string_view kind, const std::string& path);
  void EmitRescans();
  // True when `path` is a registered folder or lies below one.
  bool Managed(const std::string& path) const;
  bool ManagedLocked(const std::string& path) const;  // REQUIRES: mu_ held
  // Takes `path`'s timer out of pending_ if it is still `id`. REQUIRES: mu_ not held.
  bool ClaimTimer(TimerId id, const std::string& path);

  template <typename... Args>
  void Log(std::string_view format, const Args&... args) {
    logf_(format, {FmtArg(args)...});
  }

  const Config cfg_;
  const Logf logf_;
  Clock& clock_;
  const std::unique_ptr<fswatch::Notifier> notifier_;
  ActionQueue actions_{kQueueCapacity};
  std::once_flag close_once_;
  std::atomic<bool> closed_{false};  // set under mu_

  mutable std::mutex mu_;
  // Guarded by mu_.
  std::vector<std::string> folders_;       // canonical, in order added
  std::set<std::string> watched_;          // directories with a watch (or one being added)
  std::map<std::string, TimerId> pending_; // armed timer per path; ordered for subtrees
  // The directory each folder's watches were set on (device, inode); none
  // while the folder did not exist.
  std::map<std::string, std::pair<dev_t, ino_t>> roots_;
  bool look_armed_ = false;  // a look for missing roots is armed

  internal::TimerQueue timers_{clock_};  // last: its thread stops before the state it reads goes
};

}  // namespace tavik::watcher
