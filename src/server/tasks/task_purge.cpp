// Forgetting the tasks of a removed file or directory.
#include <map>
#include <string>
#include <utility>

#include "base/path.h"
#include "config/paths.h"
#include "history/store.h"
#include "server/tasks/task_runner.h"

namespace tavik::server {

namespace {

// A path in both forms the match uses: lexically cleaned, and canonical.
struct PathForms {
  std::string cleaned;
  std::string canonical;
};

PathForms FormsOf(std::string_view p) {
  std::string cleaned = path::Clean(p);
  std::string canonical = config::ResolvePath(cleaned);
  return {std::move(cleaned), std::move(canonical)};
}

bool IsRemoval(const Task& task) { return task.Kind == kKindRemove || task.Kind == kKindRemoveDir; }

// `p` is `dir` or lies below it: a/b never takes a/bc.
bool IsWithinDir(std::string_view p, std::string_view dir) {
  if (p == dir) return true;
  if (!p.starts_with(dir)) return false;
  return dir.ends_with('/') || p[dir.size()] == '/';
}

// Whether a task belongs to the folder: the same text, or the same
// canonical folder. Canonical forms are computed once per folder text
// within one purge, because resolving touches the file system under the
// task lock.
class FolderMatcher {
 public:
  explicit FolderMatcher(std::string_view folder)
      : folder_(folder), canonical_(config::ResolvePath(folder)) {}

  bool Matches(const std::string& task_folder) {
    if (task_folder == folder_) return true;
    auto it = resolved_.find(task_folder);
    if (it == resolved_.end()) it = resolved_.emplace(task_folder, config::ResolvePath(task_folder)).first;
    return it->second == canonical_;
  }

 private:
  const std::string folder_;
  const std::string canonical_;
  std::map<std::string, std::string> resolved_;
};

}  // namespace

void TaskRunner::ForgetLocked(const std::function<bool(const Task&)>& pred) {
  std::vector<std::string> kept;
  kept.reserve(order_.size());
  for (std::string& id : order_) {
    auto it = tasks_.find(id);
    if (it == tasks_.end() || IsRemoval(*it->second) || !pred(*it->second)) {
      kept.push_back(std::move(id));
      continue;
    }
    Task& t = *it->second;
    t.Purged = true;
    if (t.State == kStateRunning) {
      // Listed until it ends; then it vanishes without a record.
      kept.push_back(std::move(id));
      continue;
    }
    if (t.State == kStateQueued) {
      // Its id may still sit in a queue or on the waiting list: the worker
      // passes over ids whose task is gone.
      if (auto entry = queued_.find(DedupeKey(t)); entry != queued_.end() && entry->second == id) {
        queued_.erase(entry);
      }
    }
    tasks_.erase(it);
  }
  order_ = std::move(kept);
}

void TaskRunner::PurgeTasksForFile(std::string_view folder, std::string_view file, std::string_view video_id) {
  std::optional<PathForms> given;
  if (!file.empty()) given = FormsOf(file);
  FolderMatcher in_folder(folder);
  history::Store* hist = nullptr;
  {
    std::unique_lock lock(mu_);
    hist = hist_;
    // A "describe" task is matched by its video, never by its target: the
    // target is only a file name, which another video elsewhere in the
    // folder may share.
    ForgetLocked([&](const Task& t) {
      if (!in_folder.Matches(t.Folder)) return false;
      if (!video_id.empty() && t.VideoID == video_id) return true;
      if (!given || t.Path.empty()) return false;
      const std::string cleaned = path::Clean(t.Path);
      return cleaned == given->cleaned || config::ResolvePath(cleaned) == given->canonical;
    });
  }
  if (hist != nullptr && given) (void)hist->DeleteByPath(folder, given->cleaned, video_id);
}

void TaskRunner::PurgeTasksForDir(std::string_view folder, std::string_view dir) {
  const PathForms given = FormsOf(dir);
  FolderMatcher in_folder(folder);
  history::Store* hist = nullptr;
  {
    std::unique_lock lock(mu_);
    hist = hist_;
    ForgetLocked([&](const Task& t) {
      if (t.Path.empty() || !in_folder.Matches(t.Folder)) return false;
      const std::string cleaned = path::Clean(t.Path);
      return IsWithinDir(cleaned, given.cleaned) || IsWithinDir(config::ResolvePath(cleaned), given.canonical);
    });
  }
  if (hist != nullptr) (void)hist->DeleteByDir(folder, given.cleaned);
}

}  // namespace tavik::server
