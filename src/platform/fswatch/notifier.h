// File-system change notification over inotify, one watch per directory.
//
//   auto n = fswatch::Notifier::Create();
//   if (!n) return Fail(n.error());
//   (*n)->Add("/videos");                  // entries directly inside, and itself
//   fswatch::Batch b = (*n)->Read(deadline);
//   for (const fswatch::Event& e : b.events) if (e.Has(fswatch::kCreate)) ...
//   for (const Error& err : b.errors) ...  // ErrOverflow: changes were lost
//
// A watch is not recursive: it reports changes of the entries directly inside
// its directory, and of the directory itself only when the directory's parent
// is not watched too (the parent's own notification already says it). Each
// event carries the path under which the directory was added joined with the
// entry's name, and a set of operations:
//
//   kCreate  an entry appeared (created, or moved in under this name)
//   kWrite   a file's content changed
//   kRemove  an entry was deleted
//   kRename  an entry was moved away from this name
//   kChmod   an entry's metadata changed
//
// The directory-to-path map follows the tree as it changes. When a watched
// directory is moved to another name inside a watched directory (the
// kernel's MOVED_FROM/MOVED_TO pair), its watch and the watches below it are
// re-keyed to the new path, so later events read right. A watched directory
// moved out of every watched directory cannot be followed: its watches, and
// those below it, are dropped. A deleted directory's watch ends by itself.
// Adding a directory that is already watched, under its old or a new name,
// keeps its one watch and records the new name.
//
// When the kernel's event queue overflows (fs.inotify.max_queued_events),
// changes were lost: Read reports ErrOverflow once per overflow, and the
// caller should look at the whole tree again.
//
// Thread-safety: Add, Remove, Close and WatchCount may be called from any
// thread at any time; Read from one thread at a time. Close wakes a Read in
// progress, and every Read after it returns at once with `closed` set.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace tavik::fswatch {

enum Op : uint32_t {
  kCreate = 1u << 0,
  kWrite = 1u << 1,
  kRemove = 1u << 2,
  kRename = 1u << 3,
  kChmod = 1u << 4,
};

struct Event {
  std::string path;
  uint32_t ops = 0;

  bool Has(Op op) const { return (ops & op) != 0; }
  bool operator==(const Event&) const = default;
};

// Changes were lost because the kernel's queue overflowed.
inline const Error ErrOverflow =
    Error::Sentinel("inotify 事件队列溢出（fs.inotify.max_queued_events），部分变化未能收到");
// The notifier is closed.
inline const Error ErrClosed = Error::Sentinel("fswatch: notifier closed");
// Remove of a directory that has no watch.
inline const Error ErrNotWatched = Error::Sentinel("fswatch: no watch on this path");

struct Batch {
  std::vector<Event> events;  // in the order the kernel reported them
  std::vector<Error> errors;  // read failures and ErrOverflow
  bool closed = false;        // Close was called, or reading failed for good
                              // (its error is in `errors`); nothing more will come
};

// Where tests put faults under the notifier.
struct SyscallsForTesting {
  // Stands in for inotify_add_watch; returns a descriptor or -1 with errno.
  std::function<int(int fd, const char* path, uint32_t mask)> add_watch = nullptr;
  // Stands in for read on the inotify descriptor.
  std::function<ssize_t(int fd, void* buf, size_t len)> read = nullptr;
};

// One inotify instance. Owns its descriptors; closed by Close or destruction.
class Notifier {
 public:
  // Errors: the inotify instance or its wake-up descriptor cannot be made; at
  // the per-user instance limit the message names fs.inotify.max_user_instances.
  [[nodiscard]] static Result<std::unique_ptr<Notifier>> Create();
  [[nodiscard]] static Result<std::unique_ptr<Notifier>> CreateForTesting(SyscallsForTesting sys);

  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Watches the directory `dir` (an absolute path; symbolic links are not
  // followed). Errors keep the OS code; at the per-user watch limit (ENOSPC)
  // the message names fs.inotify.max_user_watches and its current value.
  // ErrClosed after Close.
  [[nodiscard]] Result<void> Add(std::string_view dir);

  // Ends the watch of `dir`, exactly as it was added or re-keyed, and only
  // that one. ErrNotWatched when it has none; ErrClosed after Close. A watch
  // the kernel has already ended counts as removed.
  [[nodiscard]] Result<void> Remove(std::string_view dir);

  // Ends the watches at `dir` and below; none there is no error. ErrClosed
  // after Close.
  [[nodiscard]] Result<void> RemoveTree(std::string_view dir);

  // Waits until events or errors are available, `deadline` passes (an empty
  // batch) or Close is called (`closed` set), and returns what has arrived.
  Batch Read(std::chrono::steady_clock::time_point deadline);

  // Wakes a Read in progress, waits for it to leave, and closes the
  // descriptors, which ends every watch. Safe to call more than once.
  void Close();

  // Directories watched at the moment, as this notifier knows them.
  size_t WatchCount() const;

 private:
  Notifier(int fd, int wake_fd, SyscallsForTesting sys);

  // Turns one buffer of kernel records into `out`. REQUIRES: mu_ held.
  void Parse(const char* buf, size_t len, Batch& out);
  // Moves the watches at `from` and below to the same places under `to`.
  // REQUIRES: mu_ held.
  void Rekey(const std::string& from, const std::string& to);
  // Ends the watches at `root` and below. REQUIRES: mu_ held.
  void DropTree(const std::string& root);
  // Forgets a watch the kernel ended. REQUIRES: mu_ held.
  void Forget(int wd);
  // Reads everything the kernel has queued (bounded) into `out`; false on a
  // read error, which goes to out.errors.
  bool Drain(int fd, Batch& out);

  const SyscallsForTesting sys_;
  const std::unique_ptr<char[]> read_buf_;  // used by Read only, one thread at a time

  mutable std::mutex mu_;
  // Guarded by mu_. The descriptors stay open while readers_ > 0.
  int fd_;
  int wake_fd_;
  bool closed_ = false;
  bool broken_ = false;  // reading failed for good: the stream has ended
  int readers_ = 0;
  std::condition_variable readers_done_;
  std::unordered_map<int, std::string> wd_path_;  // watch descriptor → path
  std::map<std::string, int> path_wd_;            // path → watch descriptor; ordered for subtrees
  // Watched directories moved away in the current Read whose new name has
  // not been seen yet: (cookie, old path).
  std::vector<std::pair<uint32_t, std::string>> moves_;
};

}  // namespace tavik::fswatch
