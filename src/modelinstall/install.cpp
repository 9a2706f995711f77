#include "modelinstall/install.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "base/file.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/owned_fd.h"
#include "base/path.h"
#include "base/temp_dir.h"
#include "modelinstall/extract.h"

namespace tavik::modelinstall {
namespace {

using namespace std::chrono_literals;

constexpr auto kInstallTimeout = 45min;
// Staging directories are made under this mark and renamed once locked, so
// a sweep never sees one that is not locked yet.
constexpr std::string_view kUnlockedMark = "new-";

bool IsCancellation(const Error& e) { return Is(e, ErrCanceled) || Is(e, ErrDeadlineExceeded); }

Result<bool> Exists(const std::string& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return Fail(Error::FromErrno("lstat", p, errno));
}

bool SameFile(int fd, const std::string& p) {
  struct stat held {}, now {};
  return ::fstat(fd, &held) == 0 && ::lstat(p.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
         held.st_ino == now.st_ino;
}

// Removes the staging directories of `prefix` in `parent` that no running
// installation holds: what an installation killed before it could clean up
// left behind, possibly gigabytes of partial downloads.
void SweepStale(const std::string& parent, const std::string& prefix) {
  DIR* d = ::opendir(parent.c_str());
  if (d == nullptr) return;
  const std::string unlocked = prefix + std::string(kUnlockedMark);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n.starts_with(prefix) && !n.starts_with(unlocked)) names.emplace_back(n);
  }
  ::closedir(d);
  for (const std::string& n : names) {
    std::string p = path::Join(parent, n);
    OwnedFd fd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) continue;
    // Held by its installation while that runs; the lock is ours only once
    // the installation is gone. The name is checked again in case the
    // directory went and another took its name meanwhile.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 && SameFile(fd.get(), p)) {
      (void)RemoveAll(p);  // best effort: a leftover that stays is tried again next time
    }
    fd.reset();
  }
}

// The staging directory, locked while it lives and removed with everything
// in it when it goes.
class StagingDir {
 public:
  static Result<std::unique_ptr<StagingDir>> Make(const std::string& parent, const std::string& prefix) {
    SweepStale(parent, prefix);
    Result<TempDir> made = TempDir::Make(parent, prefix + std::string(kUnlockedMark));
    if (!made) return Fail(made.error());
    // Removed here on failure, else renamed and owned as the staging dir.
    const std::string tmpl = made->Release();
    OwnedFd fd(::open(tmpl.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid() || ::flock(fd.get(), LOCK_EX) != 0) {
      Error err = Error::FromErrno(!fd.valid() ? "open" : "flock", tmpl, errno);
      fd.reset();
      ::rmdir(tmpl.c_str());
      return Fail(err);
    }
    for (int attempt = 0;; ++attempt) {
      std::string name = path::Join(parent, prefix + RandomHex(6));
      if (::renameat2(AT_FDCWD, tmpl.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) {
        return std::unique_ptr<StagingDir>(new StagingDir(std::move(name), fd.release()));
      }
      if (errno == EEXIST && attempt < 8) continue;
      Error err = Error::FromErrno("rename", tmpl + " " + name, errno);
      fd.reset();
      ::rmdir(tmpl.c_str());
      return Fail(err);
    }
  }
  StagingDir(const StagingDir&) = delete;
  StagingDir& operator=(const StagingDir&) = delete;
  ~StagingDir() {
    // Still locked (lock_fd_ closes after this body), so no sweep races us;
    // nothing more can be done on failure.
    (void)RemoveAll(path_);
  }
  const std::string& path() const { return path_; }

 private:
  StagingDir(std::string path, int fd) : path_(std::move(path)), lock_fd_(fd) {}
  std::string path_;
  OwnedFd lock_fd_;
};

Result<void> SyncFd(int fd, const std::string& shown) {
  if (::fsync(fd) != 0) return Fail(Error::FromErrno("sync", shown, errno));
  return {};
}

// Flushes every file and directory below `dirfd` (itself included), so a
// published model survives a crash whole.
Result<void> SyncTree(int dirfd, const std::string& shown) {
  OwnedFd dup(::dup(dirfd));
  if (!dup.valid()) return Fail(Error::FromErrno("dup", shown, errno));
  DIR* d = ::fdopendir(dup.get());
  if (d == nullptr) return Fail(Error::FromErrno("opendir", shown, errno));
  (void)dup.release();  // the stream owns it now
  std::optional<Error> failed;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    std::string child = path::Join(shown, std::string(n));
    OwnedFd fd(::openat(dirfd, e->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) {
      if (errno == ELOOP) continue;  // a link has nothing of its own to flush
      failed = Error::FromErrno("open", child, errno);
      break;
    }
    struct stat st {};
    Result<void> r = ::fstat(fd.get(), &st) != 0 ? Fail(Error::FromErrno("stat", child, errno))
                     : S_ISDIR(st.st_mode)  ? SyncTree(fd.get(), child)
                     : S_ISREG(st.st_mode)  ? SyncFd(fd.get(), child)
                                            : Result<void>{};
    fd.reset();
    if (!r) {
      failed = r.error();
      break;
    }
  }
  ::closedir(d);
  if (failed) return Fail(*failed);
  return SyncFd(dirfd, shown);
}

Result<void> SyncTree(const std::string& dir) {
  OwnedFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return Fail(Error::FromErrno("open", dir, errno));
  Result<void> r = SyncTree(fd.get(), dir);
  return r;
}

void SyncDir(const std::string& dir) {
  OwnedFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return;
  (void)::fsync(fd.get());  // the rename is done; a failed flush changes nothing we can act on
}

// Steps 2 to 8; the staging directory is gone when this returns.
Result<void> Steps(const Plan& plan, Session& s, std::string& staging, std::string& target) {
  if (auto err = s.ctx().Err()) return Fail(*err);
  if (plan.target.empty()) return Fail("模型目录为空");
  auto abs = path::Abs(plan.target);
  if (!abs) return Fail(abs.error());
  target = *abs;
  const std::string parent = path::Dir(target);
  if (auto r = MakeDirs(parent, 0755); !r) return r;

  auto exists = Exists(target);
  if (!exists && plan.existing == ExistingTarget::kRefuse) return Fail(exists.error());
  if (exists && *exists) {
    Result<void> valid = plan.validate(target);
    if (valid) return {};
    if (plan.existing == ExistingTarget::kRefuse) {
      return Fail(Errorf("模型目录已存在但内容不完整：%s（%v）；确认无需保留后删除该目录再重试", target,
                         valid.error()));
    }
  }

  auto dir = StagingDir::Make(parent, plan.staging_prefix);
  if (!dir) return Fail(dir.error());
  staging = (*dir)->path();
  auto staged = plan.fetch(s);
  if (!staged) return Fail(staged.error());
  s.Report("validating");
  if (auto v = plan.validate(*staged); !v) {
    return Fail(plan.staged_invalid ? plan.staged_invalid(v.error()) : v.error());
  }
  if (auto err = s.ctx().Err()) return Fail(*err);
  if (auto r = SyncTree(*staged); !r) return r;
  return plan.publish ? plan.publish(*staged, target) : PublishNew(*staged, target);
}

}  // namespace

void Session::Report(std::string_view state) {
  // The one final report is Install's.
  if (IsFinalState(state)) return;
  record_.state = state;
  if (progress_) progress_(record_);
}

Result<http::Downloaded> Session::Download(const std::string& url, const std::string& dest, DownloadKind kind,
                                           const http::ByteProgress& on_bytes) {
  const http::Downloader& d = plan_.downloader != nullptr ? *plan_.downloader : DefaultDownloader();
  http::ByteProgress counted = on_bytes;
  if (!counted) {
    counted = [this](int64_t done, int64_t total) {
      record_.downloaded = done;
      record_.total = total;
      Report("downloading");
    };
  }
  return d.ToFile(url, dest, PolicyFor(kind, plan_.limits), counted, ctx_);
}

Result<void> Session::ExtractTarGz(const std::string& archive, const std::string& dir) {
  return modelinstall::ExtractTarGz(archive, dir, plan_.limits, ctx_);
}

Result<void> Install(const Plan& plan, const ProgressFn& progress, const Context& ctx) {
  Session s(plan, progress, ctx.WithTimeout(kInstallTimeout));
  Result<void> r = Steps(plan, s, s.staging_, s.target_);
  s.record_.state = r ? "ready" : IsCancellation(r.error()) ? "cancelled" : "error";
  if (!r) s.record_.error = r.error().message();
  if (progress) progress(s.record_);
  return r;
}

Result<void> PublishNew(const std::string& staged, const std::string& target) {
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    int err = errno;
    if (err == EINVAL || err == ENOSYS) {
      // A file system without the flag: check, then rename. Only an empty
      // directory made in between could still be replaced.
      auto exists = Exists(target);
      if (!exists || *exists) return Fail("安装期间目标目录已出现，不覆盖");
      if (::rename(staged.c_str(), target.c_str()) == 0) {
        SyncDir(path::Dir(target));
        return {};
      }
      err = errno;
    }
    if (err == EEXIST || err == ENOTEMPTY) return Fail("安装期间目标目录已出现，不覆盖");
    return Fail(Errorf("发布模型目录: %w", Error::FromErrno("rename", staged + " " + target, err)));
  }
  SyncDir(path::Dir(target));
  return {};
}

}  // namespace tavik::modelinstall
