// Questions about tasks, over memory and the history, and the two changes
// made through them: clearing finished tasks and retrying a failed one.
#include <algorithm>
#include <utility>

#include "base/format.h"
#include "history/store.h"
#include "server/tasks/task_runner.h"

namespace tavik::server {

namespace {

// The unit that is sorted: newest (highest sequence number) first.
struct Entry {  // entry
  int64_t seq = 0;
  TaskView view;
};

// The sort is stable, so entries with equal numbers keep the order they were added in, which puts
// those from memory ahead of those from the history.
void SortNewestFirst(std::vector<Entry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.seq > b.seq; });
}

bool Active(const Task& t) { return t.State == kStateQueued || t.State == kStateRunning; }

// Copies the folder only. The caller must add each further field a retry should keep. The manual
// flag is not carried over by any branch, so the retry of a manual task is an ordinary one.
Task NewViewTask(std::string_view kind, const Task& from) {
  Task t;
  t.Kind = std::string(kind);
  t.Folder = from.Folder;
  t.State = std::string(kStateQueued);
  return t;
}

}  // namespace

// Leaves the manual and waiting_idle fields at their defaults, because nothing is read from the
// record for them.
TaskView TaskRunner::ViewOfRecord(const history::Record& r) const {
  TaskView v;
  v.id = r.ID;
  v.seq = r.Seq;
  v.kind = r.Kind;
  v.folder = r.Folder;
  v.path = r.Path;
  v.video_id = r.VideoID;
  v.target = r.Target;
  v.state = r.State;
  v.no_vlm = r.NoVLM;
  v.error = r.Error;
  v.progress = {.total = r.Total,
                .done = r.Done,
                .skipped = r.Skipped,
                .failed = r.Failed,
                .elapsed_ms = r.ElapsedMs,
                .current_file = r.CurrentFile};
  if (!r.Logs.empty()) {
    const size_t skip = r.Logs.size() > kViewLogLines ? r.Logs.size() - kViewLogLines : 0;
    v.logs_tail.emplace(r.Logs.begin() + static_cast<std::ptrdiff_t>(skip), r.Logs.end());
  }
  v.created_at = r.CreatedAt;
  v.started_at = r.StartedAt;
  v.finished_at = r.FinishedAt;
  return v;
}

// With an id the result has at most one view, and an unknown id and a failed read both give an
// empty list. The store is read after mu_ is released, so slow storage does not block the task
// list.
std::vector<TaskView> TaskRunner::Views(std::string_view id) const {
  history::Store* hist = nullptr;
  if (!id.empty()) {
    {
      std::shared_lock lock(mu_);
      if (auto it = tasks_.find(id); it != tasks_.end()) return {ViewOf(*it->second, clock_.Zone())};
      hist = hist_;
    }
    if (hist == nullptr) return {};
    Result<history::Record> record = hist->Get(id);
    if (!record) return {};
    return {ViewOfRecord(*record)};
  }

  std::vector<Entry> entries;
  // Ids already taken from memory. A task may be in both places, or reach the history between the
  // unlock and the read below, and must still appear once, in its memory form.
  std::set<std::string, std::less<>> noted;
  {
    std::shared_lock lock(mu_);
    for (const std::string& tid : order_) {
      std::shared_ptr<Task> t = FindLocked(tid);
      if (!t) continue;
      noted.insert(tid);
      entries.push_back({t->Seq, ViewOf(*t, clock_.Zone())});
    }
    hist = hist_;
  }
  if (hist != nullptr) {
    if (Result<std::vector<history::Record>> records = hist->List({})) {
      for (const history::Record& r : *records) {
        if (!noted.contains(r.ID)) entries.push_back({r.Seq, ViewOfRecord(r)});
      }
    }
  }
  SortNewestFirst(entries);
  // The cut has to follow the merge and sort, or older tasks could take the place of newer ones
  // from the other source.
  if (entries.size() > kViewsLimit) entries.resize(kViewsLimit);
  std::vector<TaskView> views;
  views.reserve(entries.size());
  for (Entry& e : entries) views.push_back(std::move(e.view));
  return views;
}

// Merges memory and history, counts, sorts, then cuts out the page. The total is the number of
// matches before the cut, so it does not change from page to page.
TaskPage TaskRunner::ViewsPage(const TaskFilter& filter) const {
  const std::set<std::string> states = ListSet(filter.States);
  const std::set<std::string> kinds = ListSet(filter.Kinds);
  const auto passes = [](const std::set<std::string>& set, const std::string& value) {
    return set.empty() || set.contains(value);
  };
  TaskPage page;
  std::vector<Entry> entries;
  // Counts every task seen and collects those the whole filter passes; the
  // view is made only for those.
  const auto consider = [&](int64_t seq, const std::string& state, const std::string& kind, const std::string& folder,
                            const std::function<TaskView()>& view) {
    // The two counts stop at different filters. State counts ignore the filter altogether; kind
    // counts respect state and folder but not kind, so a caller filtering for "rescan" still sees
    // how many "folder" tasks there are.
    ++page.counts[state];
    if (!passes(states, state) || !(filter.Folder.empty() || folder == filter.Folder)) return;
    ++page.kind_counts[kind];
    if (passes(kinds, kind)) entries.push_back({seq, view()});
  };

  std::set<std::string, std::less<>> noted;
  history::Store* hist = nullptr;
  {
    std::shared_lock lock(mu_);
    for (auto it = order_.rbegin(); it != order_.rend(); ++it) {
      std::shared_ptr<Task> t = FindLocked(*it);
      if (!t) continue;
      noted.insert(*it);
      consider(t->Seq, t->State, t->Kind, t->Folder, [&] { return ViewOf(*t, clock_.Zone()); });
    }
    hist = hist_;
  }
  if (hist != nullptr) {
    // The store gets the filter as given, untrimmed.
    history::Filter stored{.States = filter.States, .Kinds = filter.Kinds, .Folder = filter.Folder};
    // Records the store filters out never reach the counts, so for history the state counts cover
    // matching records only, unlike those for memory. If the read fails, the page is built from
    // memory alone.
    if (Result<std::vector<history::Record>> records = hist->List(stored)) {
      for (const history::Record& r : *records) {
        // Must come before consider, which would otherwise count a task held in both places twice.
        if (noted.contains(r.ID)) continue;
        consider(r.Seq, r.State, r.Kind, r.Folder, [&] { return ViewOfRecord(r); });
      }
    }
  }
  SortNewestFirst(entries);
  page.total = static_cast<int64_t>(entries.size());
  // A negative offset becomes 0 and one past the end becomes the total. With 8 matches and offset
  // 20, from and to are both 8 and the page is empty.
  const size_t from = static_cast<size_t>(std::clamp<int64_t>(filter.Offset, 0, page.total));
  size_t to = entries.size();
  // A limit of 0 or less means no limit. With 8 matches, offset 6 and limit 3, the end is min(8,
  // 9) = 8, which gives two tasks.
  if (filter.Limit > 0) to = std::min<size_t>(to, from + static_cast<size_t>(filter.Limit));
  for (size_t i = from; i < to; ++i) page.tasks.push_back(std::move(entries[i].view));
  return page;
}

// Covers memory only; tasks known just to the history are not counted.
std::map<std::string, int64_t> TaskRunner::CountsByState() const {
  std::map<std::string, int64_t> counts;
  std::shared_lock lock(mu_);
  for (const auto& [id, t] : tasks_) ++counts[t->State];
  return counts;
}

std::map<std::string, std::vector<TaskView>> TaskRunner::ActiveViewsByFolder() const {
  std::map<std::string, std::vector<TaskView>> by_folder;
  std::shared_lock lock(mu_);
  for (const std::string& id : order_) {
    std::shared_ptr<Task> t = FindLocked(id);
    if (t && Active(*t)) by_folder[t->Folder].push_back(ViewOf(*t, clock_.Zone()));
  }
  return by_folder;
}

// Gives tasks in any state, finished ones included, but only from memory. Folder and video are
// compared as text.
std::vector<TaskView> TaskRunner::ViewsForVideo(std::string_view folder, std::string_view video_id) const {
  std::vector<TaskView> views;
  std::shared_lock lock(mu_);
  for (const std::string& id : order_) {
    std::shared_ptr<Task> t = FindLocked(id);
    if (t && t->VideoID == video_id && t->Folder == folder) views.push_back(ViewOf(*t, clock_.Zone()));
  }
  return views;
}

ActiveDescribe TaskRunner::ActiveDescribeByVideo() const {
  ActiveDescribe out;
  std::shared_lock lock(mu_);
  for (const auto& [id, t] : tasks_) {
    if (t->Kind != kKindDescribe || !Active(*t)) continue;
    if (t->VideoID.empty()) {
      out.folders.insert(t->Folder);
    } else {
      // A path cannot contain a NUL byte, so the joined key splits in one way only.
      // HasActiveDescribe builds the same key, and the two must change together.
      out.videos.insert(t->Folder + '\0' + t->VideoID);
    }
  }
  return out;
}

// A describe task for the whole folder counts as active for each video in it.
bool TaskRunner::HasActiveDescribe(std::string_view folder, std::string_view video_id) const {
  const ActiveDescribe a = ActiveDescribeByVideo();
  std::string key(folder);
  key += '\0';
  key += video_id;
  return a.videos.contains(key) || a.folders.contains(std::string(folder));
}

IndexActivity TaskRunner::ActiveIndexByFolder(std::string_view folder) const {
  IndexActivity a;
  std::set<std::string> sig;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, t] : tasks_) {
      if (t->Folder != folder || !Active(*t)) continue;
      if (t->Kind == kKindFile) {
        auto [it, added] = a.byPath.try_emplace(t->Path, t->State);
        // A path can have a running task and a queued twin. Running wins in either order: a queued
        // entry is overwritten, a running one is not.
        if (!added && it->second == kStateQueued) it->second = t->State;
        // Unlike byPath, the signature keeps both twins, so it also changes when only one of them
        // starts or ends. The set drops repeats and makes the result independent of task order.
        sig.insert(t->State + '\0' + t->Path);
      } else if (t->Kind == kKindFolder || t->Kind == kKindRescan) {
        (t->State == kStateRunning ? a.dirRunning : a.dirQueued) = true;
        sig.insert(t->Kind + '\0' + t->State);
      }
    }
  }
  for (const std::string& member : sig) {  // a std::set: ascending bytes
    if (!a.sig.empty()) a.sig += '\n';
    a.sig += member;
  }
  return a;
}

// Removes done and failed tasks; queued and running ones stay listed.
int64_t TaskRunner::ClearHistory() {
  int64_t in_memory = 0;
  history::Store* hist = nullptr;
  {
    std::unique_lock lock(mu_);
    std::vector<std::string> kept;
    kept.reserve(order_.size());
    for (std::string& id : order_) {
      auto it = tasks_.find(id);
      if (it != tasks_.end() && (it->second->State == kStateDone || it->second->State == kStateFailed)) {
        tasks_.erase(it);
        ++in_memory;
        continue;
      }
      kept.push_back(std::move(id));
    }
    // The ids left in order_ have been moved from, so it must be replaced before the lock is
    // released.
    order_ = std::move(kept);
    hist = hist_;
  }
  int64_t stored = 0;
  if (hist != nullptr) {
    if (Result<int64_t> cleared = hist->Clear()) {
      stored = *cleared;
    } else {
      Log(Sprintf("[task] ⚠️  清理历史任务库失败: %v", cleared.error()));
    }
  }
  // Finished tasks are usually in both places, so a sum would count them twice. With 30 in memory
  // and 500 stored the answer is 500; if the store fails, the memory count stands.
  return std::max(in_memory, stored);
}

Result<TaskSnapshot> TaskRunner::RetryTask(std::string_view id) {
  // Fields are copied under the lock instead of keeping a reference, since the task may be changed
  // or erased once the lock is gone.
  Task failed;
  bool found = false;
  bool forced = false;
  history::Store* hist = nullptr;
  {
    std::shared_lock lock(mu_);
    if (auto it = tasks_.find(id); it != tasks_.end()) {
      const Task& t = *it->second;
      failed.Kind = t.Kind;
      failed.Folder = t.Folder;
      failed.Path = t.Path;
      failed.VideoID = t.VideoID;
      failed.Target = t.Target;
      failed.NoVLM = t.NoVLM;
      failed.Force = t.Force;
      failed.State = t.State;
      found = true;
    }
    hist = hist_;
  }
  // The history is asked only when memory does not know the id, because memory also has the force
  // flag.
  if (!found && hist != nullptr) {
    if (Result<history::Record> r = hist->Get(id)) {
      failed.Kind = r->Kind;
      failed.Folder = r->Folder;
      failed.Path = r->Path;
      failed.VideoID = r->VideoID;
      failed.Target = r->Target;
      failed.NoVLM = r->NoVLM;
      failed.State = r->State;
      // The history keeps no force flag: a retry from there redoes the work.
      forced = true;
      found = true;
    }
  }
  if (!found) return Fail(Sprintf("任务 %s 不存在", id));
  if (failed.State != kStateFailed) return Fail(Sprintf("任务 %s 状态为 %s，只能重试失败的任务", id, failed.State));

  const std::string& kind = failed.Kind;
  // These kinds keep NoVLM but not Force, even if the failed task had it.
  if (kind == kKindFile || kind == kKindFolder || kind == kKindRescan) {
    Task t = NewViewTask(kind, failed);
    if (kind == kKindFile) t.Path = failed.Path;
    t.NoVLM = failed.NoVLM;
    return Submit(std::move(t));
  }
  if (kind == kKindRemove) {
    Task t = NewViewTask(kind, failed);
    t.Path = failed.Path;
    return Submit(std::move(t));
  }
  if (kind == kKindDescribe) {
    // The last argument forces the work, wherever the failed task was found.
    if (!failed.VideoID.empty()) return SubmitDescribeVideo(failed.Folder, failed.VideoID, true);
    return SubmitDescribeFolder(failed.Folder);
  }
  // Reached by remove_dir and by plugin kinds, whose use of the fields is unknown here, so each of
  // them is passed on.
  Task t = NewViewTask(kind, failed);
  t.Path = failed.Path;
  t.VideoID = failed.VideoID;
  t.Target = failed.Target;
  t.NoVLM = failed.NoVLM;
  t.Force = forced || failed.Force;
  return Submit(std::move(t));
}

}  // namespace tavik::server
