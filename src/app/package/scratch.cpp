#include "app/package/scratch.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/temp_dir.h"

namespace tavik::package {
namespace {

// Never destroyed: a signal's thread may still take it while the process
// exits.
std::mutex& Mu() {
  static auto* mu = new std::mutex();
  return *mu;
}

// Guarded by Mu().
std::vector<std::string>& Registered() {
  static auto* paths = new std::vector<std::string>();
  return *paths;
}

void Forget(const std::string& path) {
  auto& all = Registered();
  if (auto it = std::ranges::find(all, path); it != all.end()) all.erase(it);
}

}  // namespace

ScratchLock::ScratchLock() : lock_(Mu()) {}

ScratchPath::ScratchPath(const ScratchLock&, std::string path) : path_(std::move(path)) {
  Registered().push_back(path_);
}

ScratchPath::ScratchPath(ScratchPath&& other) noexcept : path_(std::exchange(other.path_, {})) {}

ScratchPath& ScratchPath::operator=(ScratchPath&& other) noexcept {
  if (this != &other) {
    Drop();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

ScratchPath::~ScratchPath() { Drop(); }

void ScratchPath::Drop() {
  if (path_.empty()) return;
  // Removed under the lock, however long a large folder takes, so a signal
  // meanwhile waits for the removal to end rather than stopping it half way.
  std::lock_guard lock(Mu());
  (void)RemoveAll(path_);
  Forget(path_);
  path_.clear();
}

Result<void> ScratchPath::Commit(const std::function<Result<void>()>& move) {
  std::lock_guard lock(Mu());
  Result<void> r = move();
  if (r) {
    Forget(path_);
    path_.clear();
  }
  return r;
}

Result<ScratchPath> makeScratchDir(const std::string& parent, std::string_view prefix) {
  ScratchLock lock;
  Result<TempDir> made = TempDir::Make(parent, prefix);
  if (!made) return Fail(made.error());
  return ScratchPath(lock, made->Release());
}

void removeScratchForGood() {
  Mu().lock();  // never unlocked: the process is ending
  for (const std::string& p : Registered()) {
    // The build's own thread or its tools may still add files to a folder
    // while it goes; what they add is taken on the next round.
    for (int round = 0; round < 50 && EntryExists(p); ++round) (void)RemoveAll(p);
  }
  Registered().clear();
}

}  // namespace tavik::package
