/*
 * Reads and writes whole files, makes directories, swaps entries and tests for existence with
 * POSIX calls. Failures come back as Error values that keep errno, while the existence tests turn
 * theirs into false. Atomic writes share one path: WriteFileAtomic calls WriteFileAtomicBy, which
 * fills a temporary sibling and hands it to RenameDurably. ExchangeInto tries the kernel's swap
 * first and falls back to a series of renames. No state is kept between calls, and descriptors
 * opened here are held by an OwnedFd.
 */
#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "base/format.h"
#include "base/hash.h"
#include "base/owned_fd.h"
#include "base/path.h"

namespace tavik {


// Each pass drops the n bytes the kernel took, so 10 bytes taken as 4 and 6 need two passes. Empty
// data succeeds without a call.
Result<void> WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return Fail(Error::FromErrno("open", path, errno));
  std::string out;
  struct stat st {};
  // The size only saves reallocations. Files in /proc report 0 and still have content, so the loop
  // below reads to the end whatever fstat said.
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

namespace {

// Joins the text with a typed detail that As can find. size and max_bytes enter the text only for
// kTooLarge.
std::unexpected<Error> refusedRead(const std::string& path, RegularFileRefusal::Reason reason, int64_t size,
                                   bool grew, int64_t max_bytes) {
  std::string message = reason == RegularFileRefusal::Reason::kNotRegular
                            ? Sprintf("%s: 不是普通文件", path)
                            : Sprintf("%s: 文件过大（%d 字节，上限 %d 字节）", path, size, max_bytes);
  return Fail(Error(std::move(message), std::make_shared<const RegularFileRefusal>(reason, size, grew)));
}

}  // namespace

Result<std::string> ReadRegularFile(const std::string& path, int64_t max_bytes, RegularReadOptions options) {
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (options.no_follow ? O_NOFOLLOW : 0);
  OwnedFd fd(::open(path.c_str(), flags));
  if (!fd.valid()) return Fail(Error::FromErrno("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::FromErrno("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return refusedRead(path, RegularFileRefusal::Reason::kNotRegular, 0, false, max_bytes);
  if (st.st_size > max_bytes) {
    return refusedRead(path, RegularFileRefusal::Reason::kTooLarge, st.st_size, false, max_bytes);
  }
  std::string data;
  data.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  // One byte past the limit is enough to tell a file that grew.
  const auto limit = static_cast<uint64_t>(max_bytes) + 1;
  while (data.size() < limit) {
    // With max_bytes 8 the limit is 9. An 8-byte file leaves room for one more byte, read gives 0
    // and the data is returned; a ninth byte fills the limit, ends the loop and leads to the
    // refusal below.
    const ssize_t n = ::read(fd.get(), buf, std::min<uint64_t>(sizeof buf, limit - data.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("read", path, errno));
    }
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
  }
  return refusedRead(path, RegularFileRefusal::Reason::kTooLarge, static_cast<int64_t>(limit), true, max_bytes);
}

Result<void> WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  OwnedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, mode));
  if (fd.get() < 0) return Fail(Error::FromErrno("open", path, errno));
  if (auto r = WriteAll(fd.get(), data, path); !r) return r;
  // close can report a delayed write error, so its result counts. The descriptor is released first
  // so that the OwnedFd does not close it again.
  if (::close(fd.release()) != 0) return Fail(Error::FromErrno("close", path, errno));
  return {};
}

Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return WriteFileAtomicBy(path, {.bits = mode},
                           [&](int fd, const std::string& tmp) { return WriteAll(fd, data, tmp); });
}

// The order matters: content and mode go onto the temporary, fsync pushes them to disk, and only
// then does the rename show them under path. Renaming before the fsync could leave an empty or
// partial file after a crash.
Result<void> WriteFileAtomicBy(const std::string& path, AtomicFileMode mode,
                               const std::function<Result<void>(int fd, const std::string& tmp)>& write) {
  const std::string tmp = path + ".tmp-" + RandomHex(6);
  // O_EXCL refuses a name already taken instead of writing into that file. Without less_umask the
  // file starts as 0600, so other users cannot open it before fchmod sets the final bits.
  OwnedFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY,
                    mode.less_umask ? mode.bits : 0600));
  if (fd.get() < 0) return Fail(Error::FromErrno("open", tmp, errno));
  // Callers build their Error from errno before this runs, so the unlink cannot change the code
  // reported.
  auto fail = [&](Error e) {
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  if (auto r = write(fd.get(), tmp); !r) return fail(r.error());
  // fchmod ignores the umask, which makes bits exact. With less_umask, open has already masked
  // them: 0666 under a umask of 022 became 0644.
  if (!mode.less_umask && ::fchmod(fd.get(), mode.bits) != 0) return fail(Error::FromErrno("chmod", tmp, errno));
  if (::fsync(fd.get()) != 0) return fail(Error::FromErrno("sync", tmp, errno));
  if (::close(fd.release()) != 0) return fail(Error::FromErrno("close", tmp, errno));
  if (auto r = RenameDurably(tmp, path); !r) return fail(r.error());
  return {};
}

Result<void> RenameDurably(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(Error::FromErrno("rename " + from, to, errno));
  // A failed flush of the directory still leaves a whole file.
  OwnedFd dir(::open(path::Dir(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The result is dropped because the rename has already happened; an error here would tell
  // callers that the new file is not in place.
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

// For a/b/c the recursion climbs until a parent exists or there is none left to make, then each
// mkdir runs on the way back down.
Result<void> MakeDirs(const std::string& path, mode_t mode) {
  std::string p = path::Clean(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(Error::FromErrno("mkdir", p, ENOTDIR));
  }
  std::string parent = path::Dir(p);
  if (parent != p && parent != "." && parent != "/") {
    if (auto r = MakeDirs(parent, mode); !r) return r;
  }
  // EEXIST passes because another process may have made the directory since the stat above.
  if (::mkdir(p.c_str(), mode) != 0 && errno != EEXIST) {
    return Fail(Error::FromErrno("mkdir", p, errno));
  }
  return {};
}

Result<void> MakeDirsBelow(const std::string& root, const std::string& path, mode_t mode) {
  const std::string top = path::Clean(root);
  const std::string p = path::Clean(path);
  std::string_view rest;
  // A p that starts with top but differs from it is longer, so the index below is in range. The
  // slash test keeps siblings out: with root /a/b, the path /a/bc has c at that place and gets
  // EINVAL.
  if (p == top) {
    rest = "";
  } else if (p.starts_with(top) && (top == "/" || p[top.size()] == '/')) {
    rest = std::string_view(p).substr(top == "/" ? 1 : top.size() + 1);
  } else {
    return Fail(Error::FromErrno("mkdir", p, EINVAL));
  }
  // Each level is made through the descriptor of the one above it, so a
  // root removed meanwhile fails here (no entries can be made in a deleted
  // directory) instead of being made again by path.
  OwnedFd dir(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return Fail(Error::FromErrno("open", top, errno));
  std::string done = top;
  while (!rest.empty()) {
    // For rest a/b the first pass takes a and leaves b; the second finds no slash, takes b and
    // leaves nothing, which ends the loop.
    const size_t slash = rest.find('/');
    const std::string name(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    done = path::Join(done, name);
    if (::mkdirat(dir.get(), name.c_str(), mode) != 0 && errno != EEXIST) {
      return Fail(Error::FromErrno("mkdir", done, errno));
    }
    // Also settles an EEXIST from mkdirat: if the name is not a directory, O_DIRECTORY makes this
    // fail with ENOTDIR.
    const int next = ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (next < 0) return Fail(Error::FromErrno("mkdir", done, errno));
    dir.reset(next);
  }
  return {};
}

namespace {

Error RenameError(const std::string& from, const std::string& to, int err) {
  return Error::FromErrno("rename", from + " " + to, err);
}

// The file system does not swap names in one step.
bool NoExchange(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

}  // namespace

namespace internal {

Result<void> ExchangeByRenames(const std::string& fresh, const std::string& target) {
  const std::string aside = fresh + ".old";
  if (::rename(target.c_str(), aside.c_str()) != 0) {
    // With nothing at target there is nothing to keep, so a single rename does the job.
    if (errno != ENOENT) return Fail(RenameError(target, aside, errno));
    if (::rename(fresh.c_str(), target.c_str()) != 0) return Fail(RenameError(fresh, target, errno));
    return {};
  }
  if (::rename(fresh.c_str(), target.c_str()) != 0) {
    // Saved because the rename that puts the old entry back may overwrite errno.
    const int err = errno;
    (void)::rename(aside.c_str(), target.c_str());
    return Fail(RenameError(fresh, target, err));
  }
  if (::rename(aside.c_str(), fresh.c_str()) != 0) return Fail(RenameError(aside, fresh, errno));
  return {};
}

}  // namespace internal

Result<void> ExchangeInto(const std::string& fresh, const std::string& target) {
  // A target that appears between the two tries is swapped with on the next.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) return {};
    int err = errno;
    if (NoExchange(err)) return internal::ExchangeByRenames(fresh, target);
    // ENOENT does not say which name is missing. Only while fresh is there can it be target, and
    // then a one-way move is tried.
    if (err != ENOENT || !EntryExists(fresh)) return Fail(RenameError(fresh, target, err));
    // RENAME_NOREPLACE gives EEXIST when a target has appeared since, so that entry is not
    // overwritten and the next round swaps with it.
    if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return {};
    err = errno;
    if (NoExchange(err)) {
      if (::rename(fresh.c_str(), target.c_str()) == 0) return {};
      err = errno;
    }
    if (err != EEXIST) return Fail(RenameError(fresh, target, err));
  }
  return Fail(RenameError(fresh, target, EEXIST));
}

Result<void> RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Fail(Error::FromErrno("unlinkat", path, ec.value()));
  }
  return {};
}

namespace {

// stat(2) or lstat(2) of `path`; a NUL inside it names nothing.
bool statOf(const std::string& path, bool follow, struct stat& st) {
  if (path.find('\0') != std::string::npos) return false;
  return (follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0;
}

}  // namespace

bool PathExists(const std::string& path) {
  struct stat st {};
  return statOf(path, true, st);
}

bool EntryExists(const std::string& path) {
  struct stat st {};
  return statOf(path, false, st);
}

// statOf must succeed before the mode is looked at: st starts zeroed, and a missing path would
// otherwise pass as "not a directory".
bool ExistsNotDir(const std::string& path) {
  struct stat st {};
  return statOf(path, true, st) && !S_ISDIR(st.st_mode);
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return statOf(path, true, st) && S_ISDIR(st.st_mode);
}

}  // namespace tavik
