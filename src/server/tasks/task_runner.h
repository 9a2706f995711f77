// TaskRunner: the service's one queue of background work. Every indexing
// job, removal from a catalogue, source generation and plugin job is a Task
// submitted here and run by one of its two threads: the worker (file and
// removal tasks first, then everything else, one at a time) and the side
// worker (side plugin kinds, beside it).
//
//   auto runner = NewTaskRunner(settings, log, &engines);
//   runner->SetHistoryStore(store);                 // ids continue after MaxSeq
//   TaskSnapshot s = runner->SubmitFile("/v", "/v/a.mp4", false);
//   if (s.State == "failed") ...                    // refused: full or closed
//   runner->NotifyConfigChanged();                  // after every settings change
//   runner->Close();                                // queued tasks fail; 5 s grace
//
// Identical submissions merge while the first is still queued (DedupeKey).
// Queues hold 64 ids each; a full queue fails the task at once. Outside the
// daily idle window (DescribeIdleWindow) non-manual "describe" tasks, and
// with DescribeIdleLimitIndex also indexing tasks, are parked on a waiting
// list until the window opens or the user asks for them. At most 200
// finished tasks stay in memory; each finished task goes to the history.
//
// Ownership: the live settings, the folder registry and the engine cache
// are borrowed and outlive the runner; so does the history store, which the
// runner uses until its threads have ended.
// Tasks are held by shared_ptr, so a finishing run, a view or a history
// write never reaches a record that a purge or the memory bound removed
// meanwhile. The queue-depth gauges of the process registry keep only the
// queues alive, never the runner.
//
// Thread-safe: submissions, purges, promotion and the wake-up come from any
// thread. Close is called once at shut-down; the destructor joins both
// threads, so a task still running then must end on its cancelled context.
//
// Locks, in the order they may be taken: mu_ (the task lock), then the
// settings' value lock (LiveSettings), then the queues' own mutex, which is
// a leaf. Nothing blocks under mu_: pushes into the queues and the wake slot
// never wait, and history writes happen after it is released. The folder
// lock (FolderRegistry, through the registered check at a task's start) and
// the engine cache's lock are taken only while mu_ is not held.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/log_sink.h"
#include "config/settings.h"
#include "config/time_window.h"
#include "plugin/plugin.h"
#include "server/core/folder_registry.h"
#include "server/core/live_settings.h"
#include "server/core/engine_cache.h"
#include "server/tasks/task.h"
#include "server/tasks/task_view.h"

namespace tavik::history {
class Store;
struct Record;
}
namespace tavik::indexer {
struct Deps;
}
namespace tavik::db {
class DB;
struct Video;
}
namespace tavik::vlm {
class Client;
}

namespace tavik::server {

inline constexpr size_t kTaskQueueCapacity = 64;
inline constexpr size_t kTasksKeptInMemory = 200;
inline constexpr std::chrono::seconds kIdleRecheck{30};
inline constexpr std::chrono::seconds kCloseGrace{5};

inline constexpr std::string_view kMsgQueueFull = "任务队列已满，请稍后重试";
inline constexpr std::string_view kMsgClosed = "服务已关闭";
inline constexpr std::string_view kMsgShutdown = "服务关闭，任务未执行";

// What an executor gets for one run: the task as it was when it started,
// the runner's context (cancelled by Close), and the task's log and report.
struct TaskExecution {
  Task task;
  Context ctx;
  std::function<void(std::string_view line)> log;  // the task log, mirrored to the service log
  std::function<void(Report report)> set_report;
};
// Carries out one task; an error fails it with the error's text.
using TaskExecutor = std::function<Result<void>(const TaskExecution& run)>;

// Whether a folder, in canonical form, is registered with the service.
using FolderRegisteredFunc = std::function<bool(const std::string& canonical_folder)>;

// A failed source generation is retried by folder-wide passes only after
// this long.
inline constexpr std::chrono::minutes kDescribeRetryCooldown{30};
// Views without an id list at most this many tasks.
inline constexpr size_t kViewsLimit = 200;

inline constexpr std::string_view kMsgCancelled = "已取消";
inline constexpr std::string_view kMsgFolderNotRegistered = "folder 未注册: %s（先用 index_folder 注册）";

// ActiveDescribeByVideo's answer: folder, NUL and video id of each queued or
// running per-video "describe" task, and the folders of folder-wide ones.
struct ActiveDescribe {
  std::set<std::string> videos;
  std::set<std::string> folders;
};

class TaskRunner {
 public:
  // Reads `settings` for every decision that depends on them; `logf` gets
  // the runner's lines, formatted already. Null `engines` give a cache of the runner's own (empty), a null clock the
  // system's. Registers the two queue gauges and starts both threads.
  // With `folders`, built-in tasks run only for folders registered there
  // (SetFolderRegistered), and indexing tasks only in the directory it
  // gives for the folder (IndexRoot); without, every folder counts as
  // registered. `folders` must outlive the runner.
  TaskRunner(LiveSettings& settings, LogSink logf, EngineCache* engines = nullptr,
             Clock* clock = nullptr, FolderRegistry* folders = nullptr);
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;
  // Gives the stop signal when Close has not, then joins both threads.
  ~TaskRunner();

  // Once, before the first submission. New ids continue after the largest
  // one in the store; a failing query leaves numbering as it is.
  void SetHistoryStore(history::Store* store);

  // A plugin task kind; a later registration of the kind replaces it.
  void RegisterTask(std::string kind, bool side, plugin::RunnerFunc runner);
  // The registered plugin kind, nothing when none is (task_plugin.cpp).
  [[nodiscard]] std::optional<plugin::TaskSpec> PluginSpec(std::string_view kind) const;

  // The built-in kinds, each answering with the snapshot Submit gives.
  // Manual marks an explicit request of the user, which never waits for
  // the idle window.
  TaskSnapshot SubmitFolder(std::string folder, bool no_vlm);
  TaskSnapshot SubmitFolderManual(std::string folder, bool no_vlm);
  TaskSnapshot SubmitRescan(std::string folder, bool no_vlm);
  TaskSnapshot SubmitRescanManual(std::string folder, bool no_vlm);
  TaskSnapshot SubmitFile(std::string folder, std::string path, bool no_vlm);
  TaskSnapshot SubmitFileManual(std::string folder, std::string path, bool no_vlm);
  TaskSnapshot SubmitRemove(std::string folder, std::string path);
  TaskSnapshot SubmitRemoveDir(std::string folder, std::string dir);

  // Takes over `task` (State "queued"). Merges into a queued twin, else
  // numbers it and queues it; a full queue or a closed runner fails it
  // ("failed" in the snapshot), keeps it listed and records it.
  TaskSnapshot Submit(Task task);
  // Submit, for automatic source generation, which a later pass finds
  // again: after Close an empty snapshot; a full queue drops the task with a
  // log line (its number stays used) and answers an empty snapshot.
  TaskSnapshot SubmitBestEffort(Task task);

  // Source generation (task_describe.cpp). A folder's pending videos each
  // get a best-effort task; when they cannot be read, one folder-wide task
  // finds them when it runs; with none pending nothing is queued and the
  // snapshot is empty.
  TaskSnapshot SubmitDescribeFolder(std::string folder);
  // One video, by the normal submission; its file name is read from the
  // folder's catalogue for the task list.
  TaskSnapshot SubmitDescribeVideo(std::string folder, std::string video_id, bool force);
  TaskSnapshot SubmitDescribeVideoBestEffort(std::string folder, std::string video_id, std::string target);
  // Forced regeneration of every finished source file of the folders: the
  // number of submissions that produced a task id, and those ids, each once.
  std::pair<int64_t, std::vector<std::string>> SubmitReanalyze(const std::vector<std::string>& folders);

  // Queries (task_queries.cpp). Each reads memory under the task lock for
  // reading and the history store after releasing it; a failing history
  // query contributes nothing. Views are copies.

  // With an id: that task from memory, else from the history (empty when
  // neither has it). Without: memory and history, newest first, at most 200.
  [[nodiscard]] std::vector<TaskView> Views(std::string_view id) const;
  // A filtered page; `counts` covers every task in memory but only the
  // history records matching the whole filter, `kind_counts` the memory
  // tasks that pass the state and folder filters but again only fully
  // matching records.
  [[nodiscard]] TaskPage ViewsPage(const TaskFilter& filter) const;
  // Memory only from here on.
  [[nodiscard]] std::map<std::string, int64_t> CountsByState() const;
  // Queued and running tasks per folder, in submission order.
  [[nodiscard]] std::map<std::string, std::vector<TaskView>> ActiveViewsByFolder() const;
  [[nodiscard]] std::vector<TaskView> ViewsForVideo(std::string_view folder, std::string_view video_id) const;
  [[nodiscard]] ActiveDescribe ActiveDescribeByVideo() const;
  [[nodiscard]] bool HasActiveDescribe(std::string_view folder, std::string_view video_id) const;
  [[nodiscard]] IndexActivity ActiveIndexByFolder(std::string_view folder) const;
  // Drops finished tasks from memory and clears the history; the larger of
  // the two counts.
  int64_t ClearHistory();
  // A new task doing again what the failed task `id` (from memory, else
  // from the history) did. Errors: "任务 %s 不存在", "任务 %s 状态为 %s，只能重试失败的任务".
  [[nodiscard]] Result<TaskSnapshot> RetryTask(std::string_view id);

  // Tasks of the built-in kinds run only for registered folders: a folder
  // whose registration was dropped (its index perhaps deleted) must not be
  // re-created by a rescan still queued for it. Without a check, every
  // folder counts as registered. Set before the first submission.
  void SetFolderRegistered(FolderRegisteredFunc registered);

  // Wakes the worker so that parked tasks are judged under the new
  // settings; a wake-up already pending absorbs this one.
  void NotifyConfigChanged();

  // A "describe" task of the folder and video parked for the idle window
  // becomes manual (and forced when `force`) and runs next. False with an
  // empty snapshot when none is parked.
  std::pair<TaskSnapshot, bool> TryPromoteIdleDescribe(std::string_view folder, std::string_view video_id, bool force);

  // Forget the tasks of a removed file (by path or video id) or directory:
  // queued and finished ones leave memory and the history, a running one is
  // marked to vanish when it ends. Removal tasks stay.
  void PurgeTasksForFile(std::string_view folder, std::string_view path, std::string_view video_id);
  void PurgeTasksForDir(std::string_view folder, std::string_view dir);

  // Cancels running work, stops both threads and waits for them at most the
  // close grace (5 s), then warns and returns; queued tasks end "failed"
  // with "服务关闭，任务未执行". Later calls do nothing.
  void Close();

  // evict, the memory bound: past 200 tasks the oldest finished ones go.
  void Evict();
  // Writes the history record of a task that reached "done"
  // or "failed".
  // REQUIRES: mu_ not held.
  void RecordTerminal(const std::shared_ptr<Task>& task);

  const Clock& GetClock() const { return clock_; }

  // Runs every task in place of the execution by kind, for tests of the
  // queues. Set before the first submission.
  void SetExecutorForTesting(TaskExecutor executor);
  // Engines every indexing run starts from (the service gives none). Set
  // before the first submission.
  void SetIndexerDepsForTesting(indexer::Deps deps);
  // A grace of 0 or less means 5 s.
  void SetCloseGraceForTesting(std::chrono::nanoseconds grace) { close_grace_ = grace; }
  // Views of the tasks in memory, in submission order.
  [[nodiscard]] std::vector<TaskView> ViewsForTesting() const;
  [[nodiscard]] std::optional<TaskView> ViewForTesting(std::string_view id) const;
  // The whole log the task keeps; empty when it is gone.
  [[nodiscard]] std::vector<std::string> LogsForTesting(std::string_view id) const;
  // The ids on the waiting list, oldest first.
  [[nodiscard]] std::vector<std::string> IdleWaitingForTesting() const;

 private:
  enum class QueueKind { kNormal, kFast, kSide };
  enum class PushResult { kPushed, kFull, kStopped };

  // The three queues, the wake slot and the stop flag, under one mutex and
  // one condition variable. Shared with the gauges, which may outlive the
  // runner.
  struct Queues {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> normal, fast, side;
    bool wake = false;  // the one-slot wake-up
    bool stop = false;
    bool worker_done = false;
    bool side_done = false;
    std::deque<std::string>& Of(QueueKind kind) {
      return kind == QueueKind::kFast ? fast : kind == QueueKind::kSide ? side : normal;
    }
  };

  // What the idle-window rule needs of the settings, read once per decision.
  struct IdlePolicy {
    std::optional<config::TimeWindow> window;  // none: nothing waits (whole day, or no valid window)
    bool limit_index = false;
  };
  struct IdleCheck {
    bool wait = false;
    std::chrono::nanoseconds remaining{0};
  };
  // What the worker does when the fast queue is empty: run a parked task
  // that may now run, or wait (0: without a timer).
  struct IdleStep {
    std::shared_ptr<Task> runnable;
    std::chrono::nanoseconds wait{0};
  };
  struct WorkerEvent {
    enum { kID, kWake, kTimer, kStop } kind;
    std::string id;
  };

  void Worker();
  void SideWorker();
  void HandleQueuedID(const std::string& id);
  // Execution (task_exec.cpp): running, the work of the task's kind, then
  // finished; a purged task vanishes without a record.
  void Run(const std::string& id);
  Result<void> RunTestExecutor(const std::shared_ptr<Task>& task, const Task& fields, TaskExecutor executor);
  void RunRemove(const std::shared_ptr<Task>& task, const Task& fields);
  void RunRemoveDir(const std::shared_ptr<Task>& task, const Task& fields);
  void RunIndex(const std::shared_ptr<Task>& task, const Task& fields);
  // A failure also writes "[task %s] ❌ %s" to the service log.
  void FinishRun(const std::shared_ptr<Task>& task, std::string_view state, std::string err);
  void AppendTaskLog(const std::shared_ptr<Task>& task, std::string_view line);
  // The indexer's log sink: one formatted line to AppendTaskLog. Called
  // from the indexer's workers, several at once.
  void TaskLogf(const std::shared_ptr<Task>& task, std::string_view format, std::initializer_list<FmtArg> args);
  void SetReport(const std::shared_ptr<Task>& task, Report report);
  void OnVideoIndexed(const Task& fields, const std::string& video_id, const std::string& file_name);
  bool AutoDescribe() const;  // reads the settings

  // Source generation (task_describe.cpp).
  struct DescribeDepsOut;
  static DescribeDepsOut DescribeDeps(const config::Config& cfg);
  void RunDescribe(const std::shared_ptr<Task>& task, const Task& fields);
  void DescribeFail(db::DB& catalogue, const db::Video& video, const std::string& engine, const Error& err);
  TaskSnapshot SubmitDescribe(std::string folder, std::string video_id, std::string target, bool force,
                              bool best_effort);
  Result<std::vector<db::Video>> PendingDescribeVideos(const std::string& folder) const;
  std::string DescribeSubmitPrepare(const std::string& folder, const std::string& video_id) const;
  Result<std::vector<db::Video>> SourceDoneVideos(const std::string& folder) const;

  // Plugin kinds (task_plugin.cpp).
  void RunPluginTask(const std::shared_ptr<Task>& task, const Task& fields);

  // The ends of source-generation and plugin tasks: state, error text and
  // finish time under the task lock, then the history record, as FinishRun
  // (which logs a failure).
  void FailTask(const std::shared_ptr<Task>& task, std::string_view message);
  void FinishTask(const std::shared_ptr<Task>& task, std::string_view state, std::string_view err);

  TaskView ViewOfRecord(const history::Record& record) const;
  void FailQueued(std::string_view reason);

  IdlePolicy CurrentIdlePolicy() const;  // reads the settings
  static IdleCheck CheckIdleWindow(const IdlePolicy& policy, const Task& task, Clock::WallTime now,
                                   const date::time_zone* zone);
  void MarkWaitingIdle(const std::string& id, std::chrono::nanoseconds remaining);
  // The next runnable idle-window task and the wait until one is due, in
  // one pass with one reading of the clock, so a window opening between the
  // two cannot leave a runnable task parked while the worker blocks without
  // a timer.
  IdleStep NextIdleStep();
  WorkerEvent AwaitEvent(std::chrono::nanoseconds wait);

  // REQUIRES for the *Locked helpers: mu_ held for writing.
  std::optional<TaskSnapshot> ReuseQueuedLocked(const Task& incoming, const std::string& key, bool* wake);
  void NumberLocked(Task& task);
  QueueKind QueueForLocked(const std::string& kind) const;
  void EvictLocked();
  void ClearWaitingIdleLocked(Task& task, std::vector<std::string>& service_lines);
  void AppendLogLocked(Task& task, std::string line);
  std::shared_ptr<Task> FindLocked(const std::string& id) const;
  // Removes every task `pred` selects, except removal tasks, as a purge does.
  void ForgetLocked(const std::function<bool(const Task&)>& pred);

  PushResult TryPush(QueueKind kind, const std::string& id);
  std::optional<std::string> TryPop(QueueKind kind);
  void WakeWorker();
  // Cancels the runs and gives the stop signal; false when done before.
  bool StopThreads();
  void Log(std::string_view line) const { logf_(line); }

  static TaskSnapshot SnapshotOf(const Task& task) { return {task.ID, task.Folder, task.State, task.NoVLM}; }

  // Fixed at construction.
  LiveSettings& settings_;
  const LogSink logf_;
  std::unique_ptr<EngineCache> own_engines_;
  EngineCache* const engines_;  // the engines of indexing runs
  Clock& clock_;
  FolderRegistry* const folders_;  // may be null
  CancelSource cancel_;  // every run's context; Close cancels it
  std::chrono::nanoseconds close_grace_ = kCloseGrace;
  std::atomic<bool> closing_{false};
  const std::shared_ptr<Queues> queues_;

  // The task lock. Invariants: every id in order_ names a task in tasks_
  // and every task has its id there; an entry of queued_ pointed at a
  // queued task when it was made (stale ones are dropped when met); an id
  // is in at most one queue or on idle_waiting_.
  mutable std::shared_mutex mu_;
  std::map<std::string, plugin::TaskSpec> plugin_kinds_;
  history::Store* hist_ = nullptr;
  int64_t seq_ = 0;
  std::map<std::string, std::shared_ptr<Task>, std::less<>> tasks_;
  std::vector<std::string> order_;
  std::map<std::string, std::string> queued_;  // dedupe key -> id
  std::deque<std::string> idle_waiting_;        // oldest first
  TaskExecutor executor_;
  FolderRegisteredFunc folder_registered_;
  std::unique_ptr<indexer::Deps> deps_;  // never null

  // Last: joined before the state they read goes.
  std::jthread worker_;
  std::jthread side_worker_;
};

[[nodiscard]] std::unique_ptr<TaskRunner> NewTaskRunner(LiveSettings& settings, LogSink logf,
                                                        EngineCache* engines = nullptr,
                                                        Clock* clock = nullptr,
                                                        FolderRegistry* folders = nullptr);

}  // namespace tavik::server
