#include "db/file_hash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/format.h"
#include "base/hash.h"

namespace tavik::db {

namespace {

constexpr size_t kBufferSize = 256 * 1024;

FileStatus FromStat(const struct stat& st) {
  FileStatus s;
  s.valid = true;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtime_sec = st.st_mtim.tv_sec;
  s.mtime_nsec = st.st_mtim.tv_nsec;
  s.mode = st.st_mode;
  return s;
}

class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ~ScopedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

Result<FileStatus> StatFd(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(Error::FromErrno("stat", path, errno));
  return FromStat(st);
}

}  // namespace

bool sameFileSnapshot(const FileStatus& a, const FileStatus& b) {
  return a.valid && b.valid && a.dev == b.dev && a.ino == b.ino && a.size == b.size &&
         a.mtime_sec == b.mtime_sec && a.mtime_nsec == b.mtime_nsec && a.mode == b.mode;
}

Result<void> checkFileSnapshot(const std::string& path, const FileStatus& earlier) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return Fail(Errorf("%s: %w: %w", path, errFileChanged, Error::FromErrno("stat", path, errno)));
  }
  if (!sameFileSnapshot(earlier, FromStat(st))) return Fail(Errorf("%s: %w", path, errFileChanged));
  return {};
}

Result<HashedFile> hashFile(const Context& ctx, const std::string& path,
                            const HashHooksForTesting* hooks) {
  if (auto err = ctx.Err()) return Fail(*err);
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a
  // named pipe; it is cleared again once the file is known to be regular.
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    return Fail(Errorf("打开待哈希文件 %s: %w", path, Error::FromErrno("open", path, errno)));
  }
  auto st0 = StatFd(fd.get(), path);
  if (!st0) return Fail(st0.error());
  if (!S_ISREG(st0->mode)) return Fail(Errorf("待哈希路径不是普通文件: %s", path));
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return Fail(Errorf("读取待哈希文件 %s: %w", path, Error::FromErrno("fcntl", path, errno)));
  }
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  auto buf = std::make_unique_for_overwrite<unsigned char[]>(kBufferSize);
  Sha256 sha;
  int64_t total = 0;
  for (;;) {
    if (auto err = ctx.Err()) return Fail(*err);
    ssize_t n = ::read(fd.get(), buf.get(), kBufferSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("读取待哈希文件 %s: %w", path, Error::FromErrno("read", path, errno)));
    }
    if (n == 0) break;
    sha.Update(buf.get(), static_cast<size_t>(n));
    total += n;
    if (hooks && hooks->after_read) hooks->after_read(total);
  }

  if (auto err = ctx.Err()) return Fail(*err);
  auto st1 = StatFd(fd.get(), path);
  if (!st1) return Fail(st1.error());
  if (total != st0->size || !sameFileSnapshot(*st0, *st1)) {
    return Fail(Errorf("%s: %w", path, errFileChanged));
  }
  if (auto r = checkFileSnapshot(path, *st0); !r) return Fail(r.error());
  return HashedFile{sha.FinalHex(), *st0};
}

Result<std::string> HashFile(const Context& ctx, const std::string& path) {
  auto r = hashFile(ctx, path);
  if (!r) return Fail(r.error());
  return std::move(r->hash);
}

}  // namespace tavik::db
