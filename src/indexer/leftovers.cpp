#include "indexer/internal/leftovers.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <mutex>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/file.h"
#include "base/owned_fd.h"
#include "base/path.h"

namespace tavik::indexer::internal {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLockName = "indexing.lock";

// mkdtemp's suffix: six letters or digits.
bool IsTempSuffix(std::string_view s) {
  if (s.size() != 6) return false;
  for (char c : s) {
    if (!(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

bool IsHex(std::string_view s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (!(c >= '0' && c <= '9') && !(c >= 'a' && c <= 'f')) return false;
  }
  return true;
}

// The remainder of `name` after `prefix` and before `suffix`, when it has both.
std::optional<std::string_view> Between(std::string_view name, std::string_view prefix,
                                        std::string_view suffix = {}) {
  if (name.size() < prefix.size() + suffix.size()) return std::nullopt;
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return std::nullopt;
  return name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
}

bool IsStageDir(std::string_view name) {
  auto audio = Between(name, "tmp-audio-");
  if (audio && IsTempSuffix(*audio)) return true;
  auto plain = Between(name, "tmp-");
  return plain && IsTempSuffix(*plain);
}

bool IsFrameDir(std::string_view name) {
  auto id = Between(name, "frames-");
  return id && IsHex(*id, 64);
}

bool IsPanelClip(std::string_view name) {
  auto r = Between(name, "clip-", ".mp4");
  return r && IsHex(*r, 16);
}

bool IsClipPart(std::string_view name) {
  auto r = Between(name, ".clip-", ".part");
  return r && IsHex(*r, 16);
}

bool IsSourceTemp(std::string_view name) {
  const size_t at = name.rfind(".vsx.tmp-");
  return at != std::string_view::npos && at > 0 && IsHex(name.substr(at + 9), 12);
}

// A describe run's stage of stills, "<video id>_anchors.tmp-XXXXXX", or the
// same name with ".old" where the old stills were set aside on a file system
// that cannot swap two names in one step.
bool IsAnchorsStage(std::string_view name) {
  if (name.ends_with(".old")) name.remove_suffix(4);
  if (name.size() < 64 || !IsHex(name.substr(0, 64), 64)) return false;
  auto r = Between(name.substr(64), "_anchors.tmp-");
  return r && IsTempSuffix(*r);
}

enum class Kind { kDir, kFile };

// Removes the entries of `dir` that `ours` names and that are of `kind`
// itself (a link is never followed nor removed), and, for files, that are
// at least `min_age` old. `dir` must be a directory; a link in its place is
// followed only with `follow` (".tavik" itself, where the catalogue lives
// too).
int SweepDir(const std::string& dir, bool follow, bool (*ours)(std::string_view), Kind kind,
             std::chrono::system_clock::duration min_age, std::chrono::system_clock::time_point now) {
  struct stat st {};
  const int r = follow ? ::stat(dir.c_str(), &st) : ::lstat(dir.c_str(), &st);
  if (r != 0 || !S_ISDIR(st.st_mode)) return 0;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  std::vector<std::string> doomed;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!ours(name)) continue;
    const std::string full = path::Join(dir, name);
    struct stat e {};
    if (::lstat(full.c_str(), &e) != 0) continue;
    if (kind == Kind::kDir ? !S_ISDIR(e.st_mode) : !S_ISREG(e.st_mode)) continue;
    if (min_age.count() > 0) {
      const auto changed = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(e.st_mtim.tv_sec) + std::chrono::nanoseconds(e.st_mtim.tv_nsec)));
      if (now - changed < min_age) continue;
    }
    doomed.push_back(full);
  }
  int removed = 0;
  for (const std::string& p : doomed) {
    if (RemoveAll(p)) ++removed;
  }
  return removed;
}

}  // namespace

int SweepLeftovers(const std::string& data_dir, std::chrono::system_clock::time_point now) {
  const std::chrono::system_clock::duration any{0};
  const std::string tmp = path::Join(data_dir, "tmp");
  int n = SweepDir(data_dir, true, IsStageDir, Kind::kDir, any, now);
  n += SweepDir(tmp, false, IsFrameDir, Kind::kDir, any, now);
  n += SweepDir(tmp, false, IsPanelClip, Kind::kFile, kUnlockedLeftoverAge, now);
  n += SweepDir(path::Join(data_dir, "clips"), false, IsClipPart, Kind::kFile, kUnlockedLeftoverAge, now);
  const std::string sources = path::Join(data_dir, "sources");
  n += SweepDir(sources, false, IsSourceTemp, Kind::kFile, kUnlockedLeftoverAge, now);
  n += SweepDir(sources, false, IsAnchorsStage, Kind::kDir, kUnlockedLeftoverAge, now);
  return n;
}

// One folder's lock in this process: the descriptor with the shared lock,
// open while any hold on the folder lives.
struct FolderHold::Entry {
  std::mutex mu;
  std::string lock_path;
  OwnedFd fd;     // guarded by mu
  int users = 0;  // guarded by mu
};

std::shared_ptr<FolderHold::Entry> FolderHold::EntryFor(const std::string& data_dir) {
  // Never destroyed: a hold may still end while the process exits.
  static auto* mu = new std::mutex;
  static auto* entries = new std::map<std::string, std::shared_ptr<FolderHold::Entry>>;
  std::lock_guard lock(*mu);
  auto& e = (*entries)[data_dir];
  if (!e) {
    e = std::make_shared<FolderHold::Entry>();
    e->lock_path = path::Join(data_dir, kLockName);
  }
  return e;
}

namespace {

int Flock(int fd, int op) {
  int r;
  do {
    r = ::flock(fd, op);
  } while (r != 0 && errno == EINTR);
  return r;
}

}  // namespace

FolderHold FolderHold::Take(const std::string& data_dir) {
  std::shared_ptr<Entry> e = EntryFor(data_dir);
  FolderHold hold;
  // Held through the sweep: a second indexer of the folder starts no stage
  // before the sweep is over.
  std::lock_guard lock(e->mu);
  if (e->users > 0) {
    ++e->users;
    hold.entry_ = std::move(e);
    return hold;
  }
  // Read-only is enough for flock, and opens a lock file another user made.
  OwnedFd fd(::open(e->lock_path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd.valid()) return hold;
  if (Flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
    hold.swept_ = SweepLeftovers(data_dir, std::chrono::system_clock::now());
  }
  // Shared from here on. Waits while another process sweeps.
  if (Flock(fd.get(), LOCK_SH) != 0) return hold;
  e->fd = std::move(fd);
  e->users = 1;
  hold.entry_ = std::move(e);
  return hold;
}

FolderHold::FolderHold(FolderHold&& other) noexcept
    : entry_(std::move(other.entry_)), swept_(other.swept_) {}

FolderHold& FolderHold::operator=(FolderHold&& other) noexcept {
  if (this != &other) {
    Release();
    entry_ = std::move(other.entry_);
    swept_ = other.swept_;
  }
  return *this;
}

FolderHold::~FolderHold() { Release(); }

void FolderHold::Release() {
  if (!entry_) return;
  std::lock_guard lock(entry_->mu);
  if (--entry_->users == 0) {
    entry_->fd.reset();  // drops the lock
  }
  entry_.reset();
}

}  // namespace tavik::indexer::internal
