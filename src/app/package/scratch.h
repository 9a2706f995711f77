// The files and folders a package build makes for itself (a temporary
// output, a staging folder, its work folder), which must not outlive the
// build even when a signal stops it half way.
//
//   ScratchLock lock;                       // held while the entry is made
//   OwnedFd fd(::open(tmp.c_str(), O_CREAT | O_EXCL ...));
//   ScratchPath scratch(lock, tmp);         // registered before the lock goes
//   lock.Release();
//   ... write ...
//   scratch.Commit([&] { return rename(tmp, out); });  // no longer scratch
//
// A signal handler calls removeScratchForGood, which takes the same lock
// and keeps it: an entry is never there unregistered, never removed once
// renamed onto its output, and nothing is made or renamed after.
// Thread-safe.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavik::package {

// The registry's lock, taken on construction.
class ScratchLock {
 public:
  ScratchLock();
  ScratchLock(const ScratchLock&) = delete;
  ScratchLock& operator=(const ScratchLock&) = delete;
  void Release() { lock_.unlock(); }

 private:
  std::unique_lock<std::mutex> lock_;
};

// One registered path: removed with all below it when the object goes,
// unless committed first.
class ScratchPath {
 public:
  ScratchPath() = default;  // owns nothing
  // `lock` has been held since `path` was made.
  ScratchPath(const ScratchLock& lock, std::string path);
  ScratchPath(ScratchPath&& other) noexcept;
  ScratchPath& operator=(ScratchPath&& other) noexcept;
  ScratchPath(const ScratchPath&) = delete;
  ScratchPath& operator=(const ScratchPath&) = delete;
  ~ScratchPath();

  const std::string& path() const { return path_; }

  // Runs `move`, which takes the entry out of its scratch name (a rename),
  // under the lock; once it succeeds the path is no longer removed.
  [[nodiscard]] Result<void> Commit(const std::function<Result<void>()>& move);

 private:
  void Drop();

  std::string path_;
};

// A new directory "<parent>/<prefix>XXXXXX" (TempDir::Make), scratch from the
// moment it is made.
[[nodiscard]] Result<ScratchPath> makeScratchDir(const std::string& parent, std::string_view prefix);

// Removes every registered path and keeps the registry's lock for good, so
// the build makes, renames and removes nothing more. For a process that a
// signal is ending; never from a thread that holds the lock.
void removeScratchForGood();

}  // namespace tavik::package
