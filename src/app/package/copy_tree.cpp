/*
 * Walks a file tree depth first and copies it, carrying over the permission bits of regular files
 * and keeping holes as holes. The copy is a callback on the walk: directories are made as they are
 * met, regular files go through descriptors to a copier that picks a sparse or a stream path, and
 * other entry types end the walk with an error. The first error stops everything, and what was
 * already copied stays in place.
 */
#include "app/package/copy_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/owned_fd.h"
#include "base/path.h"

namespace tavik::package {
namespace {

Result<std::vector<std::string>> SortedNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(Error::FromErrno("open", dir, errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
  // them apart.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  // Saved first, since closedir may change errno.
  int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(Error::FromErrno("readdirent", dir, err));
  // Directory order depends on the file system; sorting makes walks and the first error reported
  // repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

// Calls `fn` on a directory before reading its entries, so a copy has the parent in place before
// its children. lstat reports a symbolic link as itself, so links are never followed below the
// root. `rel` is "." for the root, then "a", then "a/b".
Result<void> Walk(const std::string& p, const std::string& rel, const WalkFunc& fn) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return Fail(Error::FromErrno("lstat", p, errno));
  if (auto r = fn(p, rel, st); !r) return r;
  if (!S_ISDIR(st.st_mode)) return {};
  auto names = SortedNames(p);
  if (!names) return Fail(names.error());
  for (const std::string& n : *names) {
    if (auto r = Walk(path::Join(p, n), rel == "." ? n : rel + "/" + n, fn); !r) return r;
  }
  return {};
}

Result<void> CopyFile(const std::string& src, const std::string& dst, mode_t perm) {
  OwnedFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!in.valid()) return Fail(Error::FromErrno("open", src, errno));
  // O_TRUNC matters beyond the length: holes are skipped, not written, so old bytes would show
  // through them. `perm` is narrowed by the umask and applies only when the file is created.
  OwnedFd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, perm));
  if (!out.valid()) {
    Error e = Error::FromErrno("open", dst, errno);
    return Fail(e);
  }
  std::optional<Error> copy_err;
  if (auto r = copyFileContents(in.get(), out.get(), src, dst); !r) copy_err = r.error();
  std::optional<Error> close_err;
  // Closing can be the first call to report a failed write, so its result counts; a copy error
  // still takes precedence.
  if (out.Close() != 0) close_err = Error::FromErrno("close", dst, errno);
  in.reset();
  if (auto e = firstErr({copy_err, close_err})) return Fail(*e);
  return {};
}

// Copies [from, to) of `in` to the same offsets of `out`; to < 0 copies
// up to the end of the source.
Result<void> CopyRange(int in, int out, off_t from, off_t to, std::string& buf, const std::string& src,
                       const std::string& dst) {
  for (off_t at = from; to < 0 || at < to;) {
    size_t want = buf.size();
    if (to >= 0) want = static_cast<size_t>(std::min<off_t>(to - at, static_cast<off_t>(want)));
    ssize_t n = ::pread(in, buf.data(), want, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::FromErrno("read", src, errno));
    // The source ended before `to`, as when it shrank meanwhile; this is no error.
    if (n == 0) return {};
    // pwrite may take less than asked: if 100000 of 262144 bytes go out, the next round starts
    // 100000 further in both buffer and file.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::pwrite(out, buf.data() + done, static_cast<size_t>(n - done), at + done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return Fail(Error::FromErrno("write", dst, errno));
      done += w;
    }
    at += n;
  }
  return {};
}

// A source that is no regular file (a pipe): read through to its end.
Result<void> CopyStream(int in, int out, std::string& buf, const std::string& src, const std::string& dst) {
  while (true) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::FromErrno("read", src, errno));
    if (n == 0) return {};
    if (auto w = WriteAll(out, std::string_view(buf.data(), static_cast<size_t>(n)), dst); !w) return w;
  }
}

}  // namespace

// For a regular file, `out` should start empty, as only data ranges are written, at explicit
// offsets that the lseek calls cannot disturb. With 4 KiB of data in a 1 MiB file, one range is
// copied, SEEK_DATA then gives ENXIO, and ftruncate extends the result to 1 MiB.
Result<void> copyFileContents(int in, int out, const std::string& src, const std::string& dst) {
  std::string buf(256 * 1024, '\0');
  struct stat st {};
  if (::fstat(in, &st) != 0) return Fail(Error::FromErrno("stat", src, errno));
  if (!S_ISREG(st.st_mode)) return CopyStream(in, out, buf, src, dst);
  const off_t size = st.st_size;
  off_t at = 0;
  while (at < size) {
    off_t data = ::lseek(in, at, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // a hole up to the end
      // No hole information here: the rest is copied as it reads.
      if (auto r = CopyRange(in, out, at, -1, buf, src, dst); !r) return r;
      return {};
    }
    off_t hole = ::lseek(in, data, SEEK_HOLE);
    if (hole < 0) hole = size;
    if (auto r = CopyRange(in, out, data, hole, buf, src, dst); !r) return r;
    at = hole;
  }
  // A hole at the end, which no write reached.
  if (::ftruncate(out, size) != 0) return Fail(Error::FromErrno("truncate", dst, errno));
  return {};
}

Error specialFileError(const std::string& path) { return Errorf("不允许符号链接/特殊文件: %s", path); }

Result<void> walkTree(const std::string& root, const WalkFunc& fn) { return Walk(root, ".", fn); }

Result<void> copyTree(const std::string& src, const std::string& dst) {
  return walkTree(src, [&](const std::string& p, const std::string& rel, const struct stat& st) -> Result<void> {
    const std::string target = rel == "." ? dst : path::Join(dst, rel);
    if (S_ISDIR(st.st_mode)) return MakeDirs(target, 0755);
    // The mask drops the setuid, setgid and sticky bits.
    if (S_ISREG(st.st_mode)) return CopyFile(p, target, st.st_mode & 0777);
    return Fail(specialFileError(p));
  });
}

std::optional<Error> firstErr(std::initializer_list<std::optional<Error>> errs) {
  for (const auto& e : errs) {
    if (e) return e;
  }
  return std::nullopt;
}

}  // namespace tavik::package
