// The worker and the side worker, the idle window and the waiting list.
//
// One worker cycle:
//
//   stop given? ──yes──> FailQueued, end
//     │no
//   fast queue id? ──yes──> HandleQueuedID ─┬─ must wait ──> MarkWaitingIdle
//     │no                                   └─ may run ────> run, evict
//   parked task that may run now? ──yes──> run, evict
//     │no
//   AwaitEvent(wait ≤ 30 s, 0 = no timer): queue id ─> HandleQueuedID
//                                          wake, timer ─> next cycle
//                                          stop ─> FailQueued, end
#include <algorithm>
#include <utility>

#include "base/duration.h"
#include "base/format.h"
#include "server/tasks/task_runner.h"

namespace tavik::server {

namespace {

using std::chrono::nanoseconds;

// Go's Duration.Round for a positive span.
nanoseconds RoundTo(nanoseconds d, nanoseconds unit) {
  const nanoseconds r = d % unit;
  return r + r < unit ? d - r : d + (unit - r);
}

// The remaining time as the task log shows it: whole minutes from one
// minute on, else whole seconds.
std::string RemainingText(nanoseconds remaining) {
  const nanoseconds unit = remaining >= std::chrono::minutes(1) ? nanoseconds(std::chrono::minutes(1))
                                                                : nanoseconds(std::chrono::seconds(1));
  return FormatDuration(RoundTo(remaining, unit));
}

}  // namespace

TaskRunner::IdlePolicy TaskRunner::CurrentIdlePolicy() const {
  std::string text;
  IdlePolicy policy;
  settings_.Read([&](const config::Config& c) {
    text = c.DescribeIdleWindow;
    policy.limit_index = c.DescribeIdleLimitIndex;
  });
  // A text that does not parse means no window: it is validated where it
  // is saved, and a bad one must not hold work back forever.
  Result<config::TimeWindow> window = config::ParseTimeWindow(text);
  if (window && !window->AllDay) policy.window = std::move(*window);
  return policy;
}

TaskRunner::IdleCheck TaskRunner::CheckIdleWindow(const IdlePolicy& policy, const Task& task,
                                                  Clock::WallTime now, const date::time_zone* zone) {
  if (task.Manual || task.Kind == kKindRemove || task.Kind == kKindRemoveDir) return {};
  if (!policy.window || zone == nullptr) return {};
  bool limited = task.Kind == kKindDescribe;
  if (task.Kind == kKindFile || task.Kind == kKindFolder || task.Kind == kKindRescan) limited = policy.limit_index;
  if (!limited) return {};
  const config::ZonedTime local(zone, now);
  if (policy.window->IsInWindow(local)) return {};
  return {.wait = true, .remaining = policy.window->DurationUntilWindow(local)};
}

void TaskRunner::Worker() {
  for (;;) {
    bool stop = false;
    {
      std::lock_guard lock(queues_->mu);
      stop = queues_->stop;
    }
    if (stop) break;
    if (std::optional<std::string> id = TryPop(QueueKind::kFast)) {
      HandleQueuedID(*id);
      continue;
    }
    IdleStep step = NextIdleStep();
    if (step.runnable) {
      Run(step.runnable->ID);
      Evict();
      continue;
    }
    WorkerEvent event = AwaitEvent(step.wait);
    if (event.kind == WorkerEvent::kStop) break;
    if (event.kind == WorkerEvent::kID) HandleQueuedID(event.id);
  }
  FailQueued(kMsgShutdown);
  std::lock_guard lock(queues_->mu);
  queues_->worker_done = true;
  queues_->cv.notify_all();
}

void TaskRunner::SideWorker() {
  for (;;) {
    std::string id;
    {
      std::unique_lock lock(queues_->mu);
      queues_->cv.wait(lock, [&] { return queues_->stop || !queues_->side.empty(); });
      if (queues_->stop) break;
      id = std::move(queues_->side.front());
      queues_->side.pop_front();
    }
    Run(id);
    Evict();
  }
  std::lock_guard lock(queues_->mu);
  queues_->side_done = true;
  queues_->cv.notify_all();
}

TaskRunner::WorkerEvent TaskRunner::AwaitEvent(nanoseconds wait) {
  std::unique_lock lock(queues_->mu);
  std::optional<Clock::SteadyTime> timer;
  if (wait > nanoseconds::zero()) timer = clock_.Arm(wait);
  for (;;) {
    Queues& q = *queues_;
    if (q.stop) return {WorkerEvent::kStop, {}};
    for (std::deque<std::string>* from : {&q.fast, &q.normal}) {
      if (from->empty()) continue;
      WorkerEvent event{WorkerEvent::kID, std::move(from->front())};
      from->pop_front();
      return event;
    }
    if (q.wake) {
      q.wake = false;
      return {WorkerEvent::kWake, {}};
    }
    if (timer && clock_.SteadyNow() >= *timer) return {WorkerEvent::kTimer, {}};
    if (timer) {
      clock_.WaitUntil(q.cv, lock, *timer);
    } else {
      q.cv.wait(lock);
    }
  }
}

void TaskRunner::HandleQueuedID(const std::string& id) {
  Task fields;
  {
    std::shared_lock lock(mu_);
    std::shared_ptr<Task> t = FindLocked(id);
    // Gone: its file was removed meanwhile. No longer queued: failed at
    // shut-down while this id waited.
    if (!t || t->State != kStateQueued) return;
    fields.Kind = t->Kind;
    fields.Manual = t->Manual;
  }
  const IdleCheck check = CheckIdleWindow(CurrentIdlePolicy(), fields, clock_.Now(), clock_.Zone());
  if (check.wait) {
    MarkWaitingIdle(id, check.remaining);
    return;
  }
  std::vector<std::string> service_lines;
  {
    std::unique_lock lock(mu_);
    if (std::shared_ptr<Task> t = FindLocked(id)) ClearWaitingIdleLocked(*t, service_lines);
  }
  for (const std::string& line : service_lines) Log(line);
  Run(id);
  Evict();
}

void TaskRunner::MarkWaitingIdle(const std::string& id, nanoseconds remaining) {
  std::string service_line;
  {
    std::unique_lock lock(mu_);
    std::shared_ptr<Task> t = FindLocked(id);
    if (!t) return;
    if (std::find(idle_waiting_.begin(), idle_waiting_.end(), id) != idle_waiting_.end()) return;
    idle_waiting_.push_back(id);
    if (t->WaitingIdle) return;
    t->WaitingIdle = true;
    const std::string window = settings_.Read([](const config::Config& c) { return c.DescribeIdleWindow; });
    AppendLogLocked(*t, Sprintf("⏸ 处于闲时时间窗口外（当前窗口 %s），等待进入闲时自动执行（预计剩余 %s）", window,
                                RemainingText(remaining)));
    service_line = Sprintf("[task %s] 处于闲时时间窗口外（%s），等待闲时执行", id, window);
  }
  Log(service_line);
}

void TaskRunner::ClearWaitingIdleLocked(Task& task, std::vector<std::string>& service_lines) {
  if (!task.WaitingIdle) return;
  task.WaitingIdle = false;
  AppendLogLocked(task, "▶ 已进入闲时时间窗口（或已被手动触发），开始执行");
  service_lines.push_back(Sprintf("[task %s] 进入闲时窗口（或已被手动触发），开始执行", task.ID));
}

TaskRunner::IdleStep TaskRunner::NextIdleStep() {
  IdleStep step;
  std::vector<std::string> service_lines;
  {
    std::unique_lock lock(mu_);
    if (idle_waiting_.empty()) return step;
    const IdlePolicy policy = CurrentIdlePolicy();
    const Clock::WallTime now = clock_.Now();
    std::optional<nanoseconds> shortest;
    for (auto it = idle_waiting_.begin(); it != idle_waiting_.end();) {
      std::shared_ptr<Task> t = FindLocked(*it);
      if (!t) {
        // Purged meanwhile; a runnable task behind it is still taken now.
        it = idle_waiting_.erase(it);
        continue;
      }
      const IdleCheck check = CheckIdleWindow(policy, *t, now, clock_.Zone());
      if (!check.wait) {
        idle_waiting_.erase(it);
        ClearWaitingIdleLocked(*t, service_lines);
        step.runnable = std::move(t);
        break;
      }
      shortest = shortest ? std::min(*shortest, check.remaining) : check.remaining;
      ++it;
    }
    if (!step.runnable && shortest) {
      // At least a moment, so that a waiting task always has a timer.
      step.wait = std::clamp(*shortest, nanoseconds(std::chrono::milliseconds(1)), nanoseconds(kIdleRecheck));
    }
  }
  for (const std::string& line : service_lines) Log(line);
  return step;
}

std::pair<TaskSnapshot, bool> TaskRunner::TryPromoteIdleDescribe(std::string_view folder, std::string_view video_id,
                                                                 bool force) {
  std::pair<TaskSnapshot, bool> found{TaskSnapshot{}, false};
  std::string service_line;
  {
    std::unique_lock lock(mu_);
    for (auto it = idle_waiting_.begin(); it != idle_waiting_.end(); ++it) {
      std::shared_ptr<Task> t = FindLocked(*it);
      if (!t || t->Kind != kKindDescribe || t->Folder != folder || t->VideoID != video_id) continue;
      const std::string old_key = DedupeKey(*t);
      t->Manual = true;
      if (force) t->Force = true;
      t->WaitingIdle = false;
      if (auto entry = queued_.find(old_key); entry != queued_.end() && entry->second == t->ID) {
        // Forcing changes its identity: later forced twins merge into it.
        queued_.erase(entry);
        queued_.emplace(DedupeKey(*t), t->ID);
      }
      AppendLogLocked(*t, "⚡ 收到手动触发请求，提前移出闲时等待队列");
      service_line = Sprintf("[task %s] 收到手动触发请求，提前移出闲时等待队列", t->ID);
      // With both queues full it stays on the waiting list, where being
      // manual lets the worker's next cycle take it.
      if (TryPush(QueueKind::kFast, t->ID) == PushResult::kPushed ||
          TryPush(QueueKind::kNormal, t->ID) == PushResult::kPushed) {
        idle_waiting_.erase(it);
      }
      found = {SnapshotOf(*t), true};
      break;
    }
  }
  if (!found.second) return found;
  WakeWorker();
  Log(service_line);
  return found;
}

void TaskRunner::FailQueued(std::string_view reason) {
  std::vector<std::shared_ptr<Task>> failed;
  {
    std::unique_lock lock(mu_);
    queued_.clear();
    idle_waiting_.clear();
    const Clock::WallTime now = clock_.Now();
    for (const std::string& id : order_) {
      std::shared_ptr<Task> t = FindLocked(id);
      if (!t || t->State != kStateQueued) continue;
      t->State = std::string(kStateFailed);
      t->Err = std::string(reason);
      t->FinishedAt = now;
      failed.push_back(std::move(t));
    }
    std::lock_guard qlock(queues_->mu);
    queues_->normal.clear();
    queues_->fast.clear();
    queues_->side.clear();
  }
  for (const std::shared_ptr<Task>& t : failed) RecordTerminal(t);
}

}  // namespace tavik::server
