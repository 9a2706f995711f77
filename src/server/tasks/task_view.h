// TaskView: the JSON form of a task, as the task list, the MCP status tool
// and the task history show it, and the history record made from it.
//
//   TaskView v = ViewOf(task, zone);              // under the task lock
//   Result<std::string> text = json::Marshal(v);  // keys in the order below
//   history::Record rec = HistoryRecordOf(v);
//
// Times are RFC 3339 in `zone` with its offset ("Z" for UTC), whole
// seconds; a null zone writes UTC.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <date/tz.h>

#include "history/store.h"
#include "platform/json/record.h"
#include "server/tasks/task.h"

namespace tavik::server {

inline constexpr size_t kViewLogLines = 20;

struct TaskProgress {
  int64_t total = 0;
  int64_t done = 0;
  int64_t skipped = 0;
  int64_t failed = 0;
  int64_t elapsed_ms = 0;    // truncated; left out when 0
  std::string current_file;  // left out when empty
};
BOOST_DESCRIBE_STRUCT(TaskProgress, (), (total, done, skipped, failed, elapsed_ms, current_file))

inline json::FieldTable JsonFields(const TaskProgress*) {
  return {{"elapsed_ms", {.omit_empty = true}}, {"current_file", {.omit_empty = true}}};
}

struct TaskView {
  std::string id;
  int64_t seq = 0;
  std::string kind;
  std::string folder;
  std::string path;
  std::string video_id;
  std::string target;
  std::string state;
  bool no_vlm = false;
  bool manual = false;
  bool waiting_idle = false;
  std::string error;
  TaskProgress progress;
  // The last kViewLogLines lines; null for an empty log.
  std::optional<std::vector<std::string>> logs_tail;
  std::string created_at;
  std::string started_at;
  std::string finished_at;
};
BOOST_DESCRIBE_STRUCT(TaskView, (),
                      (id, seq, kind, folder, path, video_id, target, state, no_vlm, manual, waiting_idle, error,
                       progress, logs_tail, created_at, started_at, finished_at))

inline json::FieldTable JsonFields(const TaskView*) {
  return {{"seq", {.omit_empty = true}},          {"path", {.omit_empty = true}},
          {"video_id", {.omit_empty = true}},     {"target", {.omit_empty = true}},
          {"manual", {.omit_empty = true}},       {"waiting_idle", {.omit_empty = true}},
          {"error", {.omit_empty = true}},        {"created_at", {.omit_empty = true}},
          {"started_at", {.omit_empty = true}},   {"finished_at", {.omit_empty = true}}};
}

// The selection of a task page; an empty list or text selects everything.
struct TaskFilter {
  std::vector<std::string> States{};
  std::vector<std::string> Kinds{};
  std::string Folder{};  // compared byte for byte
  int64_t Limit = 0;   // 0 or less: all the rest
  int64_t Offset = 0;
};

struct TaskPage {
  std::vector<TaskView> tasks;  // never null in JSON
  int64_t total = 0;            // matches before paging
  std::map<std::string, int64_t> counts;
  std::map<std::string, int64_t> kind_counts;
};
BOOST_DESCRIBE_STRUCT(TaskPage, (), (tasks, total, counts, kind_counts))

// One folder's indexing activity: the queued or running "file" task of each
// path, whether a folder-wide run is queued or running, and a signature
// that changes whenever any of that does.
struct IndexActivity {
  std::map<std::string, std::string> byPath;  // path -> state; running wins
  bool dirQueued = false;
  bool dirRunning = false;
  std::string sig;

  // The path's own task's state; else, for a video not yet indexed, that of
  // the folder run ("running" before "queued"); else empty.
  [[nodiscard]] std::string StateFor(std::string_view path, bool indexed) const;
  const std::string& Sig() const { return sig; }
};

// The members of `list` trimmed of white space around them, empty
// ones left out.
[[nodiscard]] std::set<std::string> ListSet(const std::vector<std::string>& list);

// The base name of the last file of the report; empty without
// files.
[[nodiscard]] std::string CurrentFile(const Report& report);

// The view of `task`. REQUIRES: the task lock held by the caller (at least for reading).
[[nodiscard]] TaskView ViewOf(const Task& task, const date::time_zone* zone);

// The history record of a finished task, its view's fields
// with the log tail as its logs. Manual, WaitingIdle, Force and Purged are
// not kept.
[[nodiscard]] history::Record HistoryRecordOf(const TaskView& view);

}  // namespace tavik::server
