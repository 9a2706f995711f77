#include "db/file_hash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/format.h"
#include "base/hash.h"
#include "base/owned_fd.h"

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

// The blocks of an open file in order. A file larger than one buffer is
// read ahead on a thread of its own into a ring of kSlots buffers, so
// reading overlaps hashing, and a reader that the scheduler wakes late
// still has blocks in hand; a smaller file is read on the caller's thread.
// Memory stays at kSlots buffers whatever the size.
// The caller works on one block at a time; the reader stops at end of file,
// at a failure, or when the caller leaves.
class BlockReader {
 public:
  struct Block {
    const unsigned char* data = nullptr;
    ssize_t n = 0;  // 0 at end of file, -1 on failure
    int err = 0;    // errno of the failure
  };

  BlockReader(int fd, bool ahead) : fd_(fd) {
    slots_[0].buf = std::make_unique_for_overwrite<unsigned char[]>(kBufferSize);
    if (!ahead) return;
    for (std::size_t i = 1; i < kSlots; ++i) slots_[i].buf = std::make_unique_for_overwrite<unsigned char[]>(kBufferSize);
    try {
      reader_ = std::jthread([this](std::stop_token stop) { ReadAhead(stop); });
    } catch (const std::system_error&) {
      // No thread to be had: the caller's thread reads, as for a small file.
    }
  }
  BlockReader(const BlockReader&) = delete;
  BlockReader& operator=(const BlockReader&) = delete;
  ~BlockReader() {
    if (reader_.joinable()) {
      reader_.request_stop();
      {
        std::lock_guard lock(mu_);  // so the reader cannot miss the wake-up
      }
      cv_.notify_all();
    }
  }

  // The next block; the one given before may be overwritten from now on.
  Block Next() {
    if (!reader_.joinable()) {
      Slot& slot = slots_[0];
      ReadInto(slot);
      return {slot.buf.get(), slot.n, slot.err};
    }
    std::unique_lock lock(mu_);
    if (taken_ > 0) {
      slots_[(taken_ - 1) % kSlots].full = false;
      cv_.notify_all();
    }
    Slot& slot = slots_[taken_ % kSlots];
    cv_.wait(lock, [&] { return slot.full; });
    ++taken_;
    return {slot.buf.get(), slot.n, slot.err};
  }

 private:
  static constexpr std::size_t kSlots = 4;

  struct Slot {
    std::unique_ptr<unsigned char[]> buf;
    ssize_t n = 0;
    int err = 0;
    bool full = false;  // guarded by mu_ while the reader runs
  };

  void ReadInto(Slot& slot) {
    do {
      slot.n = ::read(fd_, slot.buf.get(), kBufferSize);
    } while (slot.n < 0 && errno == EINTR);
    slot.err = slot.n < 0 ? errno : 0;
  }

  void ReadAhead(std::stop_token stop) {
    for (std::size_t i = 0;; ++i) {
      Slot& slot = slots_[i % kSlots];
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !slot.full || stop.stop_requested(); });
        if (stop.stop_requested()) return;
      }
      // The caller is on another slot; this buffer is the reader's alone
      // until `full` is set.
      ReadInto(slot);
      {
        std::lock_guard lock(mu_);
        slot.full = true;
      }
      cv_.notify_all();
      if (slot.n <= 0) return;
    }
  }

  const int fd_;
  Slot slots_[kSlots];
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t taken_ = 0;  // blocks handed to the caller; the caller's alone
  std::jthread reader_;    // last: stopped and joined before the rest goes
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
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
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

  Sha256 sha;
  int64_t total = 0;
  {
    BlockReader blocks(fd.get(), st0->size > static_cast<int64_t>(kBufferSize));
    for (;;) {
      if (auto err = ctx.Err()) return Fail(*err);
      const BlockReader::Block b = blocks.Next();
      if (b.n < 0) {
        return Fail(Errorf("读取待哈希文件 %s: %w", path, Error::FromErrno("read", path, b.err)));
      }
      if (b.n == 0) break;
      sha.Update(b.data, static_cast<size_t>(b.n));
      total += b.n;
      if (hooks && hooks->after_read) hooks->after_read(total);
    }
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
