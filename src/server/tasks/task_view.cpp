/*
 * Turns a live task into the flat view written as JSON, and that view into a history record.
 * ViewOf does the shaping: it formats times, cuts the log and picks the current file.
 * HistoryRecordOf then copies from the view alone, so a record can't differ from what the view
 * showed. StateFor and ListSet stand apart and touch no task.
 */
#include "server/tasks/task_view.h"

#include "base/path.h"
#include "base/strings.h"
#include "base/time_format.h"

namespace tavik::server {

namespace {

// A default time point, the clock's epoch, counts as not set and gives empty text. The offset is
// looked up for this very instant, so one zone can give +01:00 in January and +02:00 in May.
std::string TimeText(std::chrono::system_clock::time_point t, const date::time_zone* zone) {
  if (t == std::chrono::system_clock::time_point{}) return "";
  std::chrono::seconds offset{0};
  if (zone != nullptr) offset = zone->get_info(date::floor<std::chrono::seconds>(t)).offset;
  return FormatRFC3339(t, offset);
}

}  // namespace

std::string IndexActivity::StateFor(std::string_view path, bool indexed) const {
  // A stored state wins whatever `indexed` says, so an indexed video with its own task still shows
  // it.
  if (auto it = byPath.find(std::string(path)); it != byPath.end()) return it->second;
  if (indexed) return "";
  if (dirRunning) return std::string(kStateRunning);
  if (dirQueued) return std::string(kStateQueued);
  return "";
}

std::set<std::string> ListSet(const std::vector<std::string>& list) {
  std::set<std::string> out;
  for (const std::string& item : list) {
    std::string_view trimmed = strings::TrimSpace(item);
    if (!trimmed.empty()) out.emplace(trimmed);
  }
  return out;
}

std::string CurrentFile(const Report& report) {
  // A last entry with an empty path gives empty text too; earlier entries are not tried.
  if (report.Files.empty() || report.Files.back().Path.empty()) return "";
  return path::Base(report.Files.back().Path);
}

TaskView ViewOf(const Task& task, const date::time_zone* zone) {
  TaskView v;
  v.id = task.ID;
  v.seq = task.Seq;
  v.kind = task.Kind;
  v.folder = task.Folder;
  v.path = task.Path;
  v.video_id = task.VideoID;
  v.target = task.Target;
  v.state = task.State;
  v.no_vlm = task.NoVLM;
  v.manual = task.Manual;
  v.waiting_idle = task.WaitingIdle;
  v.error = task.Err;
  if (task.Report) {
    const Report& r = *task.Report;
    v.progress.total = r.Total;
    v.progress.done = r.Done;
    v.progress.skipped = r.Skipped;
    v.progress.failed = r.Failed;
    v.progress.elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(r.Elapsed).count();
    v.progress.current_file = CurrentFile(r);
  }
  if (!task.Logs.empty()) {
    // With 25 lines and a limit of 20, skip is 5 and the sixth line comes first. The size test
    // keeps the unsigned subtraction from wrapping on a shorter log.
    const size_t skip = task.Logs.size() > kViewLogLines ? task.Logs.size() - kViewLogLines : 0;
    v.logs_tail.emplace(task.Logs.begin() + static_cast<std::ptrdiff_t>(skip), task.Logs.end());
  }
  v.created_at = TimeText(task.CreatedAt, zone);
  v.started_at = TimeText(task.StartedAt, zone);
  v.finished_at = TimeText(task.FinishedAt, zone);
  return v;
}

history::Record HistoryRecordOf(const TaskView& view) {
  history::Record r;
  r.Seq = view.seq;
  r.ID = view.id;
  r.Kind = view.kind;
  r.Folder = view.folder;
  r.Path = view.path;
  r.VideoID = view.video_id;
  r.Target = view.target;
  r.NoVLM = view.no_vlm;
  r.State = view.state;
  r.Error = view.error;
  r.Total = view.progress.total;
  r.Done = view.progress.done;
  r.Skipped = view.progress.skipped;
  r.Failed = view.progress.failed;
  r.ElapsedMs = view.progress.elapsed_ms;
  r.CurrentFile = view.progress.current_file;
  if (view.logs_tail) r.Logs = *view.logs_tail;
  r.CreatedAt = view.created_at;
  r.StartedAt = view.started_at;
  r.FinishedAt = view.finished_at;
  return r;
}

}  // namespace tavik::server
