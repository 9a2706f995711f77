/*
 * Takes in background tasks, merges duplicates, numbers the rest and hands their ids to the two
 * threads through bounded queues. A submission computes its key, looks for a queued twin, takes a
 * number and pushes its id, all under one hold of mu_. The queues carry only ids; the task itself
 * lives in tasks_, while order_ keeps the submission order that eviction and the listings follow.
 * Service log lines and history writes wait until mu_ is released. Close and the destructor share
 * StopThreads, so whichever comes first gives the stop signal.
 */
#include "server/tasks/task_runner.h"

#include <utility>

#include "base/duration.h"
#include "base/format.h"
#include "history/store.h"
#include "indexer/indexer.h"
#include "obs/metrics.h"

namespace tavik::server {

namespace {

// Parked tasks still carry the queued state, so they count as unfinished and eviction passes over
// them.
bool IsFinished(const Task& task) { return task.State == kStateDone || task.State == kStateFailed; }

}  // namespace

// The member order in the class matters here: engines_ reads own_engines_, so that one must be
// declared, and thus built, first. An empty sink becomes a no-op, which lets Log call logf_
// without a check.
TaskRunner::TaskRunner(LiveSettings& settings, LogSink logf, EngineCache* engines,
                       Clock* clock, FolderRegistry* folders)
    : settings_(settings),
      logf_(logf ? std::move(logf) : LogSink([](std::string_view) {})),
      own_engines_(engines ? nullptr : std::make_unique<EngineCache>()),
      engines_(engines ? engines : own_engines_.get()),
      clock_(clock ? *clock : SystemClock()),
      folders_(folders),
      queues_(std::make_shared<Queues>()),
      deps_(std::make_unique<indexer::Deps>()) {
  if (folders != nullptr) {
    folder_registered_ = [folders](const std::string& folder) { return folders->RegisteredNow(folder); };
  }
  // The registry keeps these callbacks for the life of the process: they
  // hold the queues, not the runner. A later runner replaces them.
  obs::defaultRegistry().GaugeFunc("tavik_task_queue_depth", "索引任务队列中等待的任务数",
                                   [q = queues_] {
                                     // Takes only the queues' mutex, so reading the gauge never
                                     // waits for mu_.
                                     std::lock_guard lock(q->mu);
                                     return static_cast<double>(q->normal.size());
                                   });
  obs::defaultRegistry().GaugeFunc("tavik_side_queue_depth", "插件旁路任务队列中等待的任务数",
                                   [q = queues_] {
                                     std::lock_guard lock(q->mu);
                                     return static_cast<double>(q->side.size());
                                   });
  // The threads start last, once the folder check is set and the gauges are registered, because
  // they may use the members at once.
  worker_ = std::jthread([this] { Worker(); });
  side_worker_ = std::jthread([this] { SideWorker(); });
}

TaskRunner::~TaskRunner() {
  // The thread lambdas take no stop token, so the stop request a jthread makes on destruction does
  // not reach them; without this signal the joins could block forever. After Close it does
  // nothing.
  StopThreads();
  // The jthreads join here, before the members they read go.
}

std::unique_ptr<TaskRunner> NewTaskRunner(LiveSettings& settings, LogSink logf, EngineCache* engines,
                                          Clock* clock, FolderRegistry* folders) {
  return std::make_unique<TaskRunner>(settings, std::move(logf), engines, clock, folders);
}

void TaskRunner::SetHistoryStore(history::Store* store) {
  {
    // Held only for the assignment: the store query below runs without mu_, so submissions are not
    // blocked behind it.
    std::unique_lock lock(mu_);
    hist_ = store;
  }
  if (store == nullptr) return;
  Result<int64_t> max = store->MaxSeq();
  if (!max) return;
  std::unique_lock lock(mu_);
  // Only ever raises the counter. With 41 as the largest stored number and seq_ at 0, the next
  // task becomes t42; an id handed out already is never reused.
  if (*max > seq_) seq_ = *max;
}

void TaskRunner::RegisterTask(std::string kind, bool side, plugin::RunnerFunc runner) {
  std::unique_lock lock(mu_);
  // Copies the kind into the spec, since the next statement moves the string into the map key.
  plugin::TaskSpec spec{kind, side, std::move(runner)};
  plugin_kinds_.insert_or_assign(std::move(kind), std::move(spec));
}

void TaskRunner::SetExecutorForTesting(TaskExecutor executor) {
  std::unique_lock lock(mu_);
  executor_ = std::move(executor);
}

namespace {

// Leaves ID, Seq and CreatedAt unset; NumberLocked fills them in if the task turns out not to be a
// duplicate.
Task NewTask(std::string_view kind, std::string folder, std::string path, bool no_vlm, bool manual) {
  Task t;
  t.Kind = std::string(kind);
  t.Folder = std::move(folder);
  t.Path = std::move(path);
  t.NoVLM = no_vlm;
  t.Manual = manual;
  t.State = std::string(kStateQueued);
  return t;
}

}  // namespace

TaskSnapshot TaskRunner::SubmitFolder(std::string folder, bool no_vlm) {
  return Submit(NewTask(kKindFolder, std::move(folder), "", no_vlm, false));
}
TaskSnapshot TaskRunner::SubmitFolderManual(std::string folder, bool no_vlm) {
  return Submit(NewTask(kKindFolder, std::move(folder), "", no_vlm, true));
}
TaskSnapshot TaskRunner::SubmitRescan(std::string folder, bool no_vlm) {
  return Submit(NewTask(kKindRescan, std::move(folder), "", no_vlm, false));
}
TaskSnapshot TaskRunner::SubmitRescanManual(std::string folder, bool no_vlm) {
  return Submit(NewTask(kKindRescan, std::move(folder), "", no_vlm, true));
}
TaskSnapshot TaskRunner::SubmitFile(std::string folder, std::string path, bool no_vlm) {
  return Submit(NewTask(kKindFile, std::move(folder), std::move(path), no_vlm, false));
}
TaskSnapshot TaskRunner::SubmitFileManual(std::string folder, std::string path, bool no_vlm) {
  return Submit(NewTask(kKindFile, std::move(folder), std::move(path), no_vlm, true));
}
TaskSnapshot TaskRunner::SubmitRemove(std::string folder, std::string path) {
  return Submit(NewTask(kKindRemove, std::move(folder), std::move(path), false, false));
}
// The directory travels in the task's Path field, and only the kind tells it from a single file.
TaskSnapshot TaskRunner::SubmitRemoveDir(std::string folder, std::string dir) {
  return Submit(NewTask(kKindRemoveDir, std::move(folder), std::move(dir), false, false));
}

// One hold of mu_ covers the twin lookup, the numbering and the push, so two identical submissions
// arriving together cannot both be queued.
TaskSnapshot TaskRunner::Submit(Task task) {
  TaskSnapshot snap;
  std::shared_ptr<Task> refused;
  bool wake = false;
  {
    std::unique_lock lock(mu_);
    // Must be computed before the task is moved from below.
    const std::string key = DedupeKey(task);
    if (auto merged = ReuseQueuedLocked(task, key, &wake)) {
      snap = std::move(*merged);
    } else {
      auto t = std::make_shared<Task>(std::move(task));
      NumberLocked(*t);
      tasks_.emplace(t->ID, t);
      order_.push_back(t->ID);
      const PushResult pushed = TryPush(QueueForLocked(t->Kind), t->ID);
      if (pushed == PushResult::kPushed) {
        queued_[key] = t->ID;
      } else {
        // A refused task stays listed as failed, like any failed task.
        t->State = std::string(kStateFailed);
        t->Err = std::string(pushed == PushResult::kStopped ? kMsgClosed : kMsgQueueFull);
        t->FinishedAt = clock_.Now();
        // Can drop the task just refused, when every older one is still unfinished; the shared_ptr
        // keeps it alive for the snapshot and the history record.
        EvictLocked();
        refused = t;
      }
      // Taken before mu_ is released, while no thread can yet have changed the task's state.
      snap = SnapshotOf(*t);
    }
  }
  if (wake) WakeWorker();
  // RecordTerminal locks mu_ itself, and a shared_mutex is not recursive, so this has to stay
  // outside the block above.
  if (refused) RecordTerminal(refused);
  return snap;
}

TaskSnapshot TaskRunner::SubmitBestEffort(Task task) {
  bool wake = false;
  std::string dropped_video;
  {
    std::unique_lock lock(mu_);
    {
      // Checked before the twin lookup; otherwise a closed runner could still answer with the
      // snapshot of a task left in the queue.
      std::lock_guard qlock(queues_->mu);
      if (queues_->stop) return {};
    }
    const std::string key = DedupeKey(task);
    if (auto merged = ReuseQueuedLocked(task, key, &wake)) {
      lock.unlock();
      if (wake) WakeWorker();
      return *merged;
    }
    // Numbered before the push: a dropped task still spends its number.
    auto t = std::make_shared<Task>(std::move(task));
    NumberLocked(*t);
    // The id becomes visible to a thread before tasks_ holds the task. That works because finding
    // the task needs mu_, which is held until the entries below are made.
    switch (TryPush(QueueForLocked(t->Kind), t->ID)) {
      case PushResult::kPushed:
        tasks_.emplace(t->ID, t);
        order_.push_back(t->ID);
        queued_[key] = t->ID;
        return SnapshotOf(*t);
      // Still possible after the check above, since StopThreads sets the flag without taking mu_.
      case PushResult::kStopped:
        return {};
      case PushResult::kFull:
        dropped_video = t->VideoID;
        break;
    }
  }
  Log(Sprintf("[task] ⏭  自动生成源文件的排队名额已满，稍后由周期复核重新展开补齐: video=%s", dropped_video));
  return {};
}

std::optional<TaskSnapshot> TaskRunner::ReuseQueuedLocked(const Task& incoming, const std::string& key, bool* wake) {
  auto it = queued_.find(key);
  if (it == queued_.end()) return std::nullopt;
  std::shared_ptr<Task> twin = FindLocked(it->second);
  // A twin that has started or left memory absorbs nothing: its stale entry goes and the caller
  // queues a new task.
  if (!twin || twin->State != kStateQueued) {
    queued_.erase(it);
    return std::nullopt;
  }
  // Manual is only ever raised; an automatic submission merging into a manual task leaves it
  // manual.
  if (incoming.Manual && !twin->Manual) {
    twin->Manual = true;
    if (twin->WaitingIdle) {
      // It stays on the waiting list; being manual now, the worker's next
      // cycle takes it.
      twin->WaitingIdle = false;
      AppendLogLocked(*twin, "⚡ 收到手动触发请求，提前移出闲时等待队列");
      *wake = true;
    }
  }
  return SnapshotOf(*twin);
}

void TaskRunner::NumberLocked(Task& task) {
  // A default time means unset; a creation time the caller filled in is kept.
  if (task.CreatedAt == Clock::WallTime{}) task.CreatedAt = clock_.Now();
  task.Seq = ++seq_;
  task.ID = Sprintf("t%d", task.Seq);
}

TaskRunner::QueueKind TaskRunner::QueueForLocked(const std::string& kind) const {
  // The side flag is tested first, so it wins even for a plugin kind named like a built-in one.
  // Other plugin kinds fall through to the rules below.
  if (auto it = plugin_kinds_.find(kind); it != plugin_kinds_.end() && it->second.Side) return QueueKind::kSide;
  if (kind == kKindFile || kind == kKindRemove || kind == kKindRemoveDir) return QueueKind::kFast;
  return QueueKind::kNormal;
}

void TaskRunner::Evict() {
  std::unique_lock lock(mu_);
  EvictLocked();
}

// The bound is soft, because unfinished tasks are never dropped. With 203 ids the surplus is 3 and
// the three oldest finished tasks go; if only one is finished, 202 stay.
void TaskRunner::EvictLocked() {
  if (order_.size() <= kTasksKeptInMemory) return;
  size_t surplus = order_.size() - kTasksKeptInMemory;
  std::vector<std::string> kept;
  kept.reserve(order_.size());
  for (std::string& id : order_) {
    if (surplus > 0) {
      auto it = tasks_.find(id);
      if (it != tasks_.end() && IsFinished(*it->second)) {
        // The id leaves both tables together: erased here and, by the continue, not carried over
        // into kept.
        tasks_.erase(it);
        --surplus;
        continue;
      }
    }
    kept.push_back(std::move(id));
  }
  order_ = std::move(kept);
}

void TaskRunner::RecordTerminal(const std::shared_ptr<Task>& task) {
  history::Record record;
  history::Store* hist = nullptr;
  {
    // The record is built from a copy made under the lock, and the store pointer is copied too, so
    // the write below holds no lock.
    std::shared_lock lock(mu_);
    hist = hist_;
    if (hist == nullptr) return;
    record = HistoryRecordOf(ViewOf(*task, clock_.Zone()));
  }
  if (Result<void> added = hist->Add(record); !added) {
    Log(Sprintf("[task] ⚠️  任务历史落库失败 %s: %v", record.ID, added.error()));
  }
}

std::shared_ptr<Task> TaskRunner::FindLocked(const std::string& id) const {
  auto it = tasks_.find(id);
  return it == tasks_.end() ? nullptr : it->second;
}

void TaskRunner::AppendLogLocked(Task& task, std::string line) {
  // Drops lines from the front, so a long run keeps its latest ones.
  task.Logs.push_back(std::move(line));
  while (task.Logs.size() > kTaskLogLines) task.Logs.pop_front();
}

void TaskRunner::AppendTaskLog(const std::shared_ptr<Task>& task, std::string_view line) {
  std::string id;
  {
    std::unique_lock lock(mu_);
    AppendLogLocked(*task, std::string(line));
    id = task->ID;
  }
  Log(Sprintf("[task %s] %s", id, line));
}

TaskRunner::PushResult TaskRunner::TryPush(QueueKind kind, const std::string& id) {
  std::lock_guard lock(queues_->mu);
  // Tested before the capacity, so a closed runner with a full queue reports closed rather than
  // full.
  if (queues_->stop) return PushResult::kStopped;
  std::deque<std::string>& q = queues_->Of(kind);
  // With 64 ids waiting, the 65th is refused; the push never blocks, which is what allows calling
  // it under mu_.
  if (q.size() >= kTaskQueueCapacity) return PushResult::kFull;
  q.push_back(id);
  // Close waits on this same condition variable, so notify_one could wake a waiter that has no use
  // for the id.
  queues_->cv.notify_all();
  return PushResult::kPushed;
}

std::optional<std::string> TaskRunner::TryPop(QueueKind kind) {
  std::lock_guard lock(queues_->mu);
  std::deque<std::string>& q = queues_->Of(kind);
  if (q.empty()) return std::nullopt;
  std::string id = std::move(q.front());
  q.pop_front();
  return id;
}

void TaskRunner::WakeWorker() {
  std::lock_guard lock(queues_->mu);
  // The flag keeps the wake-up for a worker that is busy now; a notification alone would be lost
  // when nobody is waiting.
  queues_->wake = true;
  queues_->cv.notify_all();
}

void TaskRunner::NotifyConfigChanged() { WakeWorker(); }

bool TaskRunner::StopThreads() {
  // The exchange lets exactly one caller through, even when several arrive at once.
  if (closing_.exchange(true)) return false;
  cancel_.Cancel();
  std::lock_guard lock(queues_->mu);
  // Set under the mutex, so a thread between testing its condition and going to sleep cannot miss
  // the notification.
  queues_->stop = true;
  queues_->cv.notify_all();
  return true;
}

void TaskRunner::Close() {
  if (!StopThreads()) return;
  const std::chrono::nanoseconds grace =
      close_grace_ > std::chrono::nanoseconds::zero() ? close_grace_ : std::chrono::nanoseconds(kCloseGrace);
  // Measured on the steady clock, so a change of the system time neither shortens nor stretches
  // the grace.
  const auto deadline = std::chrono::steady_clock::now() + grace;
  bool ended = false;
  {
    std::unique_lock lock(queues_->mu);
    // Returns the condition's value at the deadline, so threads that finish just in time still
    // count as ended.
    ended = queues_->cv.wait_until(lock, deadline, [&] { return queues_->worker_done && queues_->side_done; });
  }
  if (ended) return;
  Log(Sprintf("⚠️  有任务未在 %s 内收尾，放弃等待（进度已保存，下次启动续跑）", grace));
  // The worker fails the queued tasks only once its running task returns,
  // which may be after the history store has closed; fail them now, while
  // their records can still be written. The worker's own pass then finds
  // nothing queued.
  FailQueued(kMsgShutdown);
}

std::vector<TaskView> TaskRunner::ViewsForTesting() const {
  std::shared_lock lock(mu_);
  std::vector<TaskView> views;
  // Walks order_ because tasks_ sorts its ids as text, which would put t10 before t2.
  for (const std::string& id : order_) {
    if (auto t = FindLocked(id)) views.push_back(ViewOf(*t, clock_.Zone()));
  }
  return views;
}

std::optional<TaskView> TaskRunner::ViewForTesting(std::string_view id) const {
  std::shared_lock lock(mu_);
  // The map's transparent comparator accepts the string_view directly, where FindLocked would need
  // a std::string.
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return std::nullopt;
  return ViewOf(*it->second, clock_.Zone());
}

std::vector<std::string> TaskRunner::LogsForTesting(std::string_view id) const {
  std::shared_lock lock(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return {};
  return {it->second->Logs.begin(), it->second->Logs.end()};
}

std::vector<std::string> TaskRunner::IdleWaitingForTesting() const {
  std::shared_lock lock(mu_);
  return {idle_waiting_.begin(), idle_waiting_.end()};
}

}  // namespace tavik::server
