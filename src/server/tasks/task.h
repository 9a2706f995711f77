// Task: one unit of background work of the task runner (indexing, removal,
// source generation, plugin jobs), with its kinds and states, and the
// snapshot every submission answers with.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::server {

inline constexpr std::string_view kKindFolder = "folder";
inline constexpr std::string_view kKindRescan = "rescan";
inline constexpr std::string_view kKindFile = "file";
inline constexpr std::string_view kKindRemove = "remove";
inline constexpr std::string_view kKindRemoveDir = "remove_dir";
inline constexpr std::string_view kKindDescribe = "describe";

inline constexpr std::string_view kStateQueued = "queued";
inline constexpr std::string_view kStateRunning = "running";
inline constexpr std::string_view kStateDone = "done";
inline constexpr std::string_view kStateFailed = "failed";

// The task log keeps this many of the newest lines.
inline constexpr size_t kTaskLogLines = 200;

// One file's outcome in an indexing run.
struct FileReport {
  std::string Path;
  std::string Status;  // "done", "skipped" or "failed"
  std::string Err;
};

// Progress and outcome of an indexing run, as the indexer reports it.
struct Report {
  int64_t Total = 0;
  int64_t Done = 0;
  int64_t Skipped = 0;
  int64_t Failed = 0;
  std::chrono::nanoseconds Elapsed{0};
  std::vector<FileReport> Files;  // a folder run keeps only its last file by path
};

struct Task {
  std::string ID;    // "t" and Seq
  int64_t Seq = 0;   // unique and increasing over the life of the history
  std::string Kind;
  std::string Folder;   // as the submitter gives it
  std::string Path;     // "file", "remove", "remove_dir"; free for plugin kinds
  std::string VideoID;  // a per-video "describe"
  std::string Target;   // "describe": the video's file name; plugin kinds: theirs
  bool Force = false;   // redo work already done; part of the dedupe key
  bool NoVLM = false;
  bool Manual = false;       // asked for by the user: never waits for the idle window
  bool WaitingIdle = false;  // parked until the idle window opens
  bool Purged = false;       // its file or directory went; a running task leaves no history
  std::string State;         // kStateQueued, ...
  std::string Err;
  std::deque<std::string> Logs;  // the newest kTaskLogLines lines
  std::optional<server::Report> Report;
  // The zero time means unset.
  std::chrono::system_clock::time_point CreatedAt{};
  std::chrono::system_clock::time_point StartedAt{};
  std::chrono::system_clock::time_point FinishedAt{};
};

// The answer to a submission. An empty ID: no task exists for the request
// (a best-effort drop, a closed runner, or nothing to submit).
struct TaskSnapshot {
  std::string ID;
  std::string Folder;
  std::string State;
  bool NoVLM = false;
  bool operator==(const TaskSnapshot&) const = default;
};

// Kind, Folder, Path and VideoID joined by NUL bytes, then NUL
// "force" when Force is set. Target, NoVLM and Manual are left out: two
// describe requests of one video with different file names are the same
// work.
[[nodiscard]] std::string DedupeKey(const Task& task);

}  // namespace tavik::server
