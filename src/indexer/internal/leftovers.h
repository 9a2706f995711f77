// What killed indexing runs leave in a folder's ".tavik", and the lock that
// tells a leftover from a name some running indexer still uses.
//
//   internal::FolderHold hold = internal::FolderHold::Take(data_dir);  // may sweep first
//   ... stages create their temporary names ...
//   // the hold ends with the Indexer
//
// Every Indexer of a folder holds a shared flock on "<.tavik>/indexing.lock"
// for its lifetime (one descriptor per folder and process, counted). When the
// first live Indexer of a folder in this process starts, it tries the lock
// exclusively: only when no other process holds it (no indexer of another
// process is alive on the folder) does it sweep. The kernel drops the lock of
// a killed process, so its names become leftovers at once. Names that the
// indexer does not make (clip exports, source files and their stills) belong
// to writers that take no lock; those go only when untouched for an hour.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace tavik::indexer::internal {

// Files that other writers make inside ".tavik" are taken for leftovers only
// when their last change is at least this old.
inline constexpr std::chrono::hours kUnlockedLeftoverAge{1};

class FolderHold {
 public:
  FolderHold() = default;  // holds nothing
  FolderHold(FolderHold&& other) noexcept;
  FolderHold& operator=(FolderHold&& other) noexcept;
  FolderHold(const FolderHold&) = delete;
  FolderHold& operator=(const FolderHold&) = delete;
  ~FolderHold();

  // Takes the hold on `data_dir` (an existing ".tavik"), sweeping first when
  // this is the only live hold on it of any process. Never fails: when the
  // lock cannot be had, nothing is swept and the hold is empty.
  static FolderHold Take(const std::string& data_dir);

  // How many leftovers Take removed.
  int swept() const { return swept_; }

 private:
  struct Entry;
  // The one Entry of `data_dir` in this process.
  static std::shared_ptr<Entry> EntryFor(const std::string& data_dir);
  void Release();

  std::shared_ptr<Entry> entry_;
  int swept_ = 0;
};

// Removes the leftovers of indexing runs from `data_dir`: the directories
// "tmp-*", "tmp-audio-*" and "tmp/frames-<video id>", whatever their age,
// the files "tmp/clip-*.mp4", "clips/.clip-*.part" and "sources/*.tmp-*"
// and the directories "sources/<video id>_anchors.tmp-*" that have not
// changed for kUnlockedLeftoverAge. Only
// these exact names of ours, never through a symbolic link. REQUIRES: no
// indexer of any process is at work on the folder. Returns how many went.
int SweepLeftovers(const std::string& data_dir, std::chrono::system_clock::time_point now);

}  // namespace tavik::indexer::internal
