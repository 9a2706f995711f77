// lstat of many names of one directory, spread over a few threads. On a
// large library the walk's time is nearly all lstat calls, one per video, and
// they run well in parallel.
//
//   StatPool pool(3);
//   pool.Run(dirfd, path, names, results);   // results[i] for names[i]
//
// One walk owns one pool; one thread at a time calls Run. The helpers wait
// between batches and are stopped and joined when the pool goes.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace tavik::scan::internal {

struct StatResult {
  int err = 0;  // errno of a failed lstat, else 0
  struct stat st {};
};

class StatPool {
 public:
  // Batches smaller than this run on the caller alone: waking the helpers
  // costs more than they would save.
  static constexpr size_t kParallelMin = 128;

  // `helpers` threads besides the caller, started on the first large batch.
  explicit StatPool(int helpers) : helper_count_(helpers) {}
  StatPool(const StatPool&) = delete;
  StatPool& operator=(const StatPool&) = delete;

  // lstat of every name, relative to the open directory `dirfd` at `path`,
  // into the result of the same index. `out` must be as long as `names`.
  void Run(int dirfd, const std::string& path, std::span<const char* const> names,
           std::span<StatResult> out);

 private:
  static constexpr size_t kChunk = 32;

  void Help(std::stop_token stop);
  // Claims chunks of the current batch until none is left, reading them
  // through `dirfd`.
  void Drain(int dirfd);
  // A descriptor of the batch's directory of this thread's own, or the
  // shared one. Threads that share one open directory contend on its
  // reference count in every call.
  int OwnDescriptor() const;

  const int helper_count_;

  std::mutex mu_;  // guards generation_, pending_, and the batch while one is set up
  std::condition_variable_any wake_;
  std::condition_variable done_;
  uint64_t generation_ = 0;  // one more per batch; helpers run each once
  int pending_ = 0;          // helpers not yet through the current batch

  // The current batch: written under mu_ before generation_ moves on, read
  // without it by the threads that saw the new generation.
  int dirfd_ = -1;
  const std::string* path_ = nullptr;
  const char* const* names_ = nullptr;
  StatResult* out_ = nullptr;
  size_t count_ = 0;
  std::atomic<size_t> next_{0};

  std::vector<std::jthread> helpers_;  // last: stopped and joined first
};

}  // namespace tavik::scan::internal
