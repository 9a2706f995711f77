// The task history: every finished task of the service in "history.db", so
// the task list, its counts and retries survive a restart and task numbers
// continue where the last run stopped.
//
//   auto store = history::Store::Open(HistoryDBPath());
//   if (!store) log::Printf("⚠️  任务历史库打开失败（历史仅保留在内存，重启即丢）: %v", store.error());
//   int64_t next = *(*store)->MaxSeq() + 1;
//   (void)(*store)->Add(record);                 // keeps the newest 1500 done, 500 failed
//   auto r = (*store)->Get("t12");               // Is(r.error(), history::ErrNotFound)
//
// One connection on one file (WAL, synchronous NORMAL, busy time-out 5000 ms,
// schema version 2 in user_version). The store treats the three times as
// opaque texts. Paths given to DeleteByPath and DeleteByDir are compared in
// their given and canonical forms (config::ResolvePath); a directory is a
// literal byte prefix, so no character of its name means anything special.
//
// Thread-safe: every operation holds the store's lock for its whole unit of
// work, so an insert and its pruning run together with respect to the other
// operations.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/sqlite/connection.h"

namespace tavik::history {

inline const Error ErrNotFound = Error::Sentinel("history: 未找到");

inline constexpr int kSchemaVersion = 2;
inline constexpr int64_t kKeepDone = 1500;
inline constexpr int64_t kKeepFailed = 500;

// One finished task; each field is one column of `tasks`.
struct Record {
  int64_t Seq = 0;          // submission number; newest first is descending
  std::string ID;           // "t" and the submission number, unique across restarts
  std::string Kind;         // "remove", "remove_dir" and "describe" matter to the deletes
  std::string Folder;
  std::string Path;         // may be empty
  std::string VideoID;      // may be empty
  std::string Target;       // of a "describe" task: the video's file name
  bool NoVLM = false;
  std::string State;        // "done" or "failed"
  std::string Error;        // empty when done
  int64_t Total = 0;
  int64_t Done = 0;
  int64_t Skipped = 0;
  int64_t Failed = 0;
  int64_t ElapsedMs = 0;
  std::string CurrentFile;
  std::vector<std::string> Logs;  // stored as a JSON array; null when empty
  std::string CreatedAt;
  std::string StartedAt;
  std::string FinishedAt;
  bool operator==(const Record&) const = default;
};

// Selection of List; every empty field selects everything.
struct Filter {
  std::vector<std::string> States = {};
  std::vector<std::string> Kinds = {};
  std::string Folder = {};  // compared exactly, not in canonical form
};

class Store {
 public:
  // Creates the parent directory (0755), opens, applies the pragmas and
  // migrates (a file newer than version 2 is refused untouched). Nothing
  // stays open on failure.
  [[nodiscard]] static Result<std::unique_ptr<Store>> Open(const std::string& path);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // Closes the file; later calls fail. Calling it again does nothing.
  [[nodiscard]] Result<void> Close();

  // The largest seq, 0 for an empty table.
  [[nodiscard]] Result<int64_t> MaxSeq();
  // Inserts the record, then prunes "done" and "failed" to their limits. A
  // stored seq or id fails the insert; a failed prune keeps the insert.
  [[nodiscard]] Result<void> Add(const Record& record);
  // Deletes every record; gives how many.
  [[nodiscard]] Result<int64_t> Clear();
  // Deletes the records of one file's tasks in `folder` (given or canonical
  // form): those whose path is `path` (given or canonical), whose video id
  // is `video_id` (when not empty), and "describe" records whose target is
  // that full path. Records of "remove" and "remove_dir" tasks stay.
  [[nodiscard]] Result<int64_t> DeleteByPath(std::string_view folder, std::string_view path,
                                             std::string_view video_id);
  // Deletes the records of tasks on `dir` and everything below it (the path
  // equal to the cleaned or canonical directory, or starting with it and
  // "/"). Records of "remove" and "remove_dir" tasks stay.
  [[nodiscard]] Result<int64_t> DeleteByDir(std::string_view folder, std::string_view dir);
  // ErrNotFound when no record has `id`.
  [[nodiscard]] Result<Record> Get(std::string_view id);
  // Every matching record, newest first, without a limit.
  [[nodiscard]] Result<std::vector<Record>> List(const Filter& filter);
  // Records per state, for the states present.
  [[nodiscard]] Result<std::map<std::string, int64_t>> CountsByState();

 private:
  explicit Store(sqlite::Connection conn) : conn_(std::move(conn)) {}
  [[nodiscard]] Result<void> Prune(std::string_view state, int64_t keep);

  std::mutex mu_;  // guards conn_: one unit of work at a time
  sqlite::Connection conn_;
};

}  // namespace tavik::history
