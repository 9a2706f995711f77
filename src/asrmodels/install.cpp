/*
 * Installs a speech model by building it in a working directory beside the destination and
 * renaming it into place. Install takes the catalogue's row, and InstallRow puts a time limit on
 * the context and runs one Installation. That object first joins a running installation of the
 * same destination in this process, if there is one; otherwise it takes a file lock against other
 * processes, then downloads, unpacks, validates and publishes. Steps return their errors, and Run
 * turns a failure into the last progress report. InstallFromArchive shares the unpack, validate
 * and publish steps but skips the lock, the download and the reports.
 */
#include "asrmodels/install.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "asrmodels/downloader.h"
#include "asrmodels/unpack.h"
#include "asrmodels/validate.h"
#include "base/file.h"
#include "base/format.h"
#include "base/owned_fd.h"
#include "base/path.h"
#include "base/temp_dir.h"

namespace tavik::asrmodels {
namespace {

using namespace std::chrono_literals;

// Used twice: as the limit on a whole installation in InstallRow and as the transfer limit in
// ArchivePolicy.
constexpr auto kInstallTimeout = 45min;
// 8 << 30 is 8589934592, which does not fit in 32 bits, so the shift is done on an int64_t.
constexpr int64_t kMaxArchiveSize = int64_t{8} << 30;

// In-flight installations by resolved destination. The mutex guards the map
// and every Flight's fields; it is never held during I/O or callbacks.
struct Flight {
  // Set before the flight enters the map and not changed afterwards; Join compares it to refuse a
  // different model.
  std::string id;
  bool done = false;
  std::optional<Error> err;
  // The _any variant is needed because Join waits with a stop token.
  std::condition_variable_any finished;
};
std::mutex flights_mu;
// An entry is present only while its installation runs. Waiters hold their own shared_ptr, so a
// Flight outlives its removal from here.
std::map<std::string, std::shared_ptr<Flight>> flights;

// A deadline counts as cancellation, so an installation that hits the 45-minute limit is reported
// as "cancelled", not "error".
bool IsCancellation(const Error& e) { return Is(e, ErrCanceled) || Is(e, ErrDeadlineExceeded); }

// Held with flock, so a process that dies lets go of it; the file itself is
// removed by whoever holds the lock when they finish.
class InstallLock {
 public:
  // Does not wait for another holder: LOCK_NB makes flock fail at once and that is returned as the
  // error. The loop goes round again only when the locked file is no longer the one at the path.
  static Result<std::unique_ptr<InstallLock>> Acquire(const std::string& file) {
    while (true) {
      OwnedFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!fd.valid()) return Fail(LockError(Error::FromErrno("open", file, errno)));
      if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        Error err = Error::FromErrno("flock", file, errno);
        return Fail(LockError(err));
      }
      // The holder before us may have removed the file between our open and
      // our flock; then we hold a lock on a file nobody else will see.
      struct stat held {}, now {};
      // Say we open inode 5, its holder unlinks it and exits, and a third process creates inode 6
      // at the path. Our flock on 5 succeeds, but lstat shows 6, so this descriptor is dropped and
      // the open is tried again.
      if (::fstat(fd.get(), &held) == 0 && ::lstat(file.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
          held.st_ino == now.st_ino) {
        return std::unique_ptr<InstallLock>(new InstallLock(file, fd.release()));
      }
    }
  }
  ~InstallLock() {
    ::unlink(file_.c_str());  // while still held (fd_ closes after this body): see Acquire
  }

 private:
  InstallLock(std::string file, int fd) : file_(std::move(file)), fd_(fd) {}
  static Error LockError(const Error& cause) {
    return Errorf("创建安装锁失败（可能有其他进程在安装，或残留了锁文件）: %w", cause);
  }
  std::string file_;
  OwnedFd fd_;
};

// A working directory removed with everything in it when this goes.
class WorkDir {
 public:
  // `parent` must be the destination's own parent: the rename in Publish works only within one
  // filesystem.
  static Result<WorkDir> Make(const std::string& parent, std::string_view prefix) {
    Result<TempDir> dir = TempDir::Make(parent, prefix);
    if (!dir) return Fail(dir.error());
    WorkDir w(std::move(*dir));
    std::string model = w.model();
    if (::mkdir(model.c_str(), 0755) != 0) return Fail(Error::FromErrno("mkdir", model, errno));
    // mkdir's mode passes through the umask; the published directory is 0755.
    if (::chmod(model.c_str(), 0755) != 0) return Fail(Error::FromErrno("chmod", model, errno));
    return w;
  }
  std::string model() const { return dir_.Join("model"); }
  // Only a name; the file is not made here, because the download policy asks for a target that
  // does not exist yet.
  std::string download() const { return dir_.Join("download"); }

 private:
  explicit WorkDir(TempDir dir) : dir_(std::move(dir)) {}
  TempDir dir_;
};

// One rename that never replaces what may have appeared at `to` meanwhile.
Result<void> Publish(const std::string& from, const std::string& to) {
  // A plain rename would silently replace an empty directory at `to`. With RENAME_NOREPLACE
  // whatever is there, even a dangling link, makes the call fail.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return Fail(Error::FromErrno("rename", from + " " + to, errno));
  }
  OwnedFd dfd(::open(path::Dir(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.valid()) {
    (void)::fsync(dfd.get());  // the rename is done; a failed flush changes nothing we can act on
  }
  return {};
}

// The destination made absolute, its parent created and resolved.
struct Destination {
  std::string parent;  // resolved
  std::string path;    // parent joined with the last component
};

// Only the parent goes through realpath, since the destination itself need not exist. If /data/l
// links to /srv/m, then /data/l/x becomes /srv/m/x, so both spellings share one flight and one
// lock file. A link as the last component stays unresolved.
Result<Destination> ResolveDestination(const std::string& destination) {
  auto abs = path::Abs(destination);
  if (!abs) return Fail(abs.error());
  std::string parent = path::Dir(*abs);
  if (auto r = MakeDirs(parent, 0755); !r) return Fail(r.error());
  char buf[PATH_MAX];
  if (::realpath(parent.c_str(), buf) == nullptr) return Fail(Error::FromErrno("realpath", parent, errno));
  return Destination{buf, path::Join(buf, path::Base(*abs))};
}

Result<bool> Exists(const std::string& p) {
  struct stat st {};
  // lstat, so a dangling link counts as present. Errors other than ENOENT are passed on rather
  // than read as absent.
  if (::lstat(p.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return Fail(Error::FromErrno("lstat", p, errno));
}

// One object serves one call and keeps references to its arguments, so they must outlive Run. p_
// is carried from report to report, which is why the final "ready" still shows the download's byte
// counts.
class Installation {
 public:
  Installation(const Model& row, const ProgressFn& progress, const Context& ctx,
               const internal::Downloader& downloader)
      : row_(row), progress_(progress), ctx_(ctx), downloader_(downloader) {}

  // The one place that reports failure; the steps below just return their error, so a caller gets
  // one closing report however deep the failure was.
  Result<void> Run(const std::string& destination) {
    Result<void> r = RunSteps(destination);
    if (!r) {
      p_.error = r.error().message();
      Report(IsCancellation(r.error()) ? "cancelled" : "error");
    }
    return r;
  }

 private:
  void Report(std::string_view state) {
    p_.state = state;
    if (progress_) progress_(p_);
  }

  Result<void> RunSteps(const std::string& destination) {
    // The checks down to the empty destination run before ResolveDestination creates directories,
    // so a cancelled or refused call leaves the disk untouched.
    if (auto err = ctx_.Err()) return Fail(*err);
    if (!row_.unavailable_reason.empty()) {
      return Fail(Errorf("模型 %s 不可用: %s", row_.id, row_.unavailable_reason));
    }
    if (auto req = internal::RequiredFiles(row_); !req) return Fail(req.error());
    if (destination.empty()) return Fail("模型目录为空");
    auto dest = ResolveDestination(destination);
    if (!dest) return Fail(dest.error());

    std::shared_ptr<Flight> flight;
    {
      // Lookup and insertion happen under one lock, so of two callers racing for a path exactly
      // one becomes the owner and the other joins it.
      std::unique_lock lock(flights_mu);
      auto it = flights.find(dest->path);
      if (it != flights.end()) {
        // The pointer is copied before unlocking because the owner may erase the map entry at any
        // moment after that. Join takes flights_mu itself, so the lock must be gone by then.
        std::shared_ptr<Flight> other = it->second;
        lock.unlock();
        return Join(*other, dest->path);
      }
      flight = std::make_shared<Flight>();
      flight->id = row_.id;
      flights.emplace(dest->path, flight);
    }
    Result<void> r = Locked(*dest);
    {
      std::lock_guard lock(flights_mu);
      // The error is stored and done is set under one lock, so a waiter that sees done also sees
      // the outcome. Erasing the entry lets a later call start afresh, for example to retry after
      // a failure.
      if (!r) flight->err = r.error();
      flight->done = true;
      flights.erase(dest->path);
    }
    flight->finished.notify_all();
    return r;
  }

  // Another installation into the same destination is running here.
  Result<void> Join(Flight& other, const std::string& dest) {
    {
      std::lock_guard lock(flights_mu);
      // Checked before "waiting" is reported, so a caller with another model sees only the error.
      if (other.id != row_.id) return Fail("destination is being installed for another model");
    }
    Report("waiting");
    std::optional<Error> other_err;
    {
      std::unique_lock lock(flights_mu);
      auto done = [&] { return other.done; };
      // Both waits return the value of done(): false means the deadline passed or the token fired
      // first. The owner's installation is not affected by that.
      bool finished = ctx_.deadline()
                          ? other.finished.wait_until(lock, ctx_.token(), *ctx_.deadline(), done)
                          : other.finished.wait(lock, ctx_.token(), done);
      if (!finished) {
        lock.unlock();
        if (auto err = ctx_.Err()) return Fail(*err);
        // Keeps the result a failure even when the context names no error of its own.
        return Fail(ErrCanceled);
      }
      other_err = other.err;
    }
    // The owner's error is handed on unchanged, so if the owner was cancelled, its waiters end as
    // "cancelled" too.
    if (other_err) return Fail(*other_err);
    // Checked against this caller's own row: Join has compared only the ids.
    if (auto v = Validate(dest, row_); !v) return v;
    Report("ready");
    return {};
  }

  Result<void> Locked(const Destination& dest) {
    auto lock = InstallLock::Acquire(dest.path + ".install-lock");
    if (!lock) return Fail(lock.error());
    // Must follow the lock: another process may have published the model just before letting go of
    // it, and that result is then validated instead of downloaded again.
    auto exists = Exists(dest.path);
    if (!exists) return Fail(exists.error());
    if (*exists) {
      if (auto v = Validate(dest.path, row_); !v) {
        return Fail(Errorf("托管目录已存在但内容不完整：%s（%v）；确认无需保留后删除该目录再重试", dest.path,
                           v.error()));
      }
      Report("ready");
      return {};
    }
    // Declared after the lock, so on every return the working directory is removed while the lock
    // is still held.
    auto work = WorkDir::Make(dest.parent, ".asr-install-");
    if (!work) return Fail(work.error());

    Report("downloading");
    if (auto r = Download(work->download()); !r) return r;
    Report("extracting");
    if (auto r = internal::Unpack(work->download(), work->model(), row_, ctx_); !r) return r;
    Report("validating");
    if (auto r = Validate(work->model(), row_); !r) return r;
    // Last point at which a cancellation counts; once the rename is done the model is installed.
    if (auto err = ctx_.Err()) return Fail(*err);
    if (auto r = Publish(work->model(), dest.path); !r) {
      if (HasCode(r.error(), std::errc::file_exists) || HasCode(r.error(), std::errc::directory_not_empty)) {
        return Fail("安装期间目标目录已出现，不覆盖");
      }
      return Fail(Errorf("发布模型目录: %w", r.error()));
    }
    Report("ready");
    return {};
  }

  Result<void> Download(const std::string& file) {
    auto got = downloader_.ToFile(row_.url, file, internal::ArchivePolicy(),
                                  [this](int64_t n, int64_t total) { DownloadProgress(n, total); }, ctx_);
    if (!got) return Fail(got.error());
    return {};
  }

  void DownloadProgress(int64_t n, int64_t total) {
    p_.downloaded = n;
    p_.total = total;
    Report("downloading");
  }

  const Model& row_;
  const ProgressFn& progress_;
  const Context& ctx_;
  const internal::Downloader& downloader_;
  Progress p_;
};

const internal::Downloader& ProcessDownloader() {
  // Built on first use and shared by later calls in the process; initialisation of a local static
  // is thread-safe.
  static const internal::Downloader downloader;
  return downloader;
}

}  // namespace

namespace internal {

// max_requests counts the first request, so ten allow nine redirects. A redirect must lead to
// https even when the first address is http.
const http::DownloadPolicy& ArchivePolicy() {
  static const http::DownloadPolicy policy = {
      .schemes = {"https", "http"},
      .redirect_schemes = {"https"},
      .max_requests = 10,
      .max_bytes = kMaxArchiveSize,
      .header_timeout = 30s,
      .timeout = kInstallTimeout,
      .progress_interval = 200ms,
      .target = http::TargetMode::kCreateNew,
      .file_mode = 0600,
      .texts = {.invalid_url = "下载地址无效",
                .too_many_redirects = "下载重定向次数过多",
                .redirect_scheme = "下载重定向必须使用 HTTPS",
                .status = "模型压缩包下载: HTTP %d",
                .too_large = "模型压缩包超过 %d 字节上限",
                .body_too_large = "模型压缩包超过大小上限",
                .short_transfer = "模型压缩包下载不完整: %d/%d"},
  };
  return policy;
}

Result<void> InstallRow(const std::string& destination, const Model& row,
                                  const ProgressFn& progress, const Context& ctx,
                                  const Downloader& downloader) {
  // A named local because Installation keeps a reference to it for the whole of Run.
  Context bounded = ctx.WithTimeout(kInstallTimeout);
  return Installation(row, progress, bounded, downloader).Run(destination);
}

}  // namespace internal

// Failures of these two checks are returned without any progress report, since no Installation
// exists yet. The catalogue's row is what gets installed, so changes a caller made to other fields
// of `model` have no effect.
Result<void> Install(const std::string& destination, const Model& model, const ProgressFn& progress,
                     const Context& ctx) {
  auto row = Lookup(model.id);
  if (!row) return Fail(Errorf("未知的语音转写模型 %q", model.id));
  if (row->url != model.url) return Fail("模型下载地址与内置目录不一致");
  return internal::InstallRow(destination, *row, progress, ctx, ProcessDownloader());
}

Result<void> InstallFromArchive(const std::string& archive, const std::string& destination,
                                const Model& model, const Context& ctx) {
  auto row = Lookup(model.id);
  if (!row) return Fail(Errorf("未知的语音转写模型 %q", model.id));
  if (row->url != model.url) return Fail("模型与内置目录不一致");
  if (destination.empty()) return Fail("模型目录为空");
  auto abs = path::Abs(destination);
  if (!abs) return Fail(abs.error());
  std::string parent = path::Dir(*abs);
  if (auto r = MakeDirs(parent, 0755); !r) return r;
  auto exists = Exists(*abs);
  if (!exists) return Fail(exists.error());
  // Unlike Install, an existing destination is refused even if its contents are complete. One that
  // appears after this check is caught by Publish.
  if (*exists) return Fail(Errorf("目标目录已存在: %s", *abs));
  auto work = WorkDir::Make(parent, ".asr-bundle-");
  if (!work) return Fail(work.error());
  if (auto r = internal::Unpack(archive, work->model(), *row, ctx); !r) return r;
  if (auto r = Validate(work->model(), *row); !r) return r;
  return Publish(work->model(), *abs);
}

}  // namespace tavik::asrmodels
