#include "app/package/output_file.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/owned_fd.h"
#include "base/path.h"
#include "base/temp_dir.h"

namespace tavik::package {
namespace {

using Writer = std::function<Result<void>(const archive::WriteSink&)>;

// Where open(2) would create or write `path`: the end of the chain of links
// at its last component. The link's text is joined to the link's directory
// as it stands, never cleaned, so ".." in it climbs from where the kernel
// would climb.
struct LinkEnd {
  std::string path;
  // A link on the way lives in /proc (/dev/stdout, /dev/fd/N): its text
  // need not name what it leads to, nor can anything be renamed over it.
  bool through_proc = false;
};

Result<LinkEnd> linkEnd(const std::string& path) {
  LinkEnd end{.path = path};
  std::string& p = end.path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return end;
    if (struct statfs fs {}; ::statfs(path::Dir(p).c_str(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC) {
      end.through_proc = true;
      return end;
    }
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
    if (n < 0) return Fail(Error::FromErrno("readlink", p, errno));
    if (static_cast<size_t>(n) == sizeof buf) return Fail(Error::FromErrno("readlink", p, ENAMETOOLONG));
    std::string to(buf, static_cast<size_t>(n));
    const size_t slash = p.rfind('/');
    if ((!to.empty() && to.front() == '/') || slash == std::string::npos) {
      p = std::move(to);
    } else {
      p = p.substr(0, slash + 1) + to;
    }
  }
  return Fail(Error::FromErrno("open", path, ELOOP));
}

// How the output is written, decided from what the kernel says is there.
struct Plan {
  bool in_place = false;
  std::string target;  // the name the finished file is renamed to
  mode_t bits = 0;     // of the temporary file
  bool less_umask = false;
};

Plan planFor(const std::string& output, mode_t mode, OutputReplace how) {
  const Plan in_place{.in_place = true};
  struct stat st {};
  const bool exists = ::stat(output.c_str(), &st) == 0;
  const int err = errno;
  // A pipe, a device, a directory: opened as it is.
  if (exists && !S_ISREG(st.st_mode)) return in_place;
  auto end = linkEnd(output);
  if (end && end->through_proc) return in_place;
  if (how == OutputReplace::kEntry) return {.target = output, .bits = mode, .less_umask = true};
  // What cannot be looked at is opened, to fail as open(2) fails on it.
  if (!end || (!exists && err != ENOENT)) return in_place;
  if (!exists) return {.target = end->path, .bits = mode, .less_umask = true};
  // Only a name that holds that very file is renamed over.
  struct stat at {};
  if (::lstat(end->path.c_str(), &at) != 0 || !S_ISREG(at.st_mode) || at.st_dev != st.st_dev ||
      at.st_ino != st.st_ino) {
    return in_place;
  }
  // Writing the file would have cleared set-id bits; only the permissions
  // carry over.
  return {.target = end->path, .bits = static_cast<mode_t>(st.st_mode & 0777)};
}

// No name could be made beside the output (`why`, with `err`): the build's
// error, or none where the package is made under TMPDIR instead. That is
// where the folder takes no new names though the output in it may be
// writable: no right to add names, a read-only file system, a name too long
// or not allowed. No folder at all fails as opening the output fails; any
// other failure (a full disk, a process out of descriptors, a network file
// system's error) fails the build with the old package kept.
Result<void> unlessElsewhere(const std::string& output, int err, const Error& why) {
  switch (err) {
    case EACCES:
    case EPERM:
    case EROFS:
    case ENAMETOOLONG:
    case EINVAL:
    case ENOSYS:
    case EOPNOTSUPP:
      return {};
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
      return Fail(Error::FromErrno("open", output, err));
    default:
      return Fail(why);
  }
}

bool isLink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A regular file that other names share: written in place, the package
// would replace theirs too.
bool hasOtherNames(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink > 1; }

bool hasOtherNames(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && hasOtherNames(st);
}

// A link at the name of an output that takes the entry's place, which
// nothing can replace: the build stops before it makes anything, and
// neither the link nor what it leads to is touched.
Error linkStays(const std::string& output, const Error& cause) {
  return Errorf("无法替换符号链接 %s，也不会写到它所指之处: %w", output, cause);
}

// The same for a file with other hard links: neither name changes.
Error hardLinkStays(const std::string& output, const Error& cause) {
  return Errorf("无法替换有多个硬链接的 %s，也不会写进它与别的名字共用的文件: %w", output, cause);
}

// The rename cannot put a new file in the output's place though the output
// itself may be writable: a mount point (a bind-mounted file), a sticky
// folder's file of somebody else's, a file system without renames.
bool copyInstead(int err) {
  switch (err) {
    case EBUSY:
    case EXDEV:
    case EPERM:
    case EACCES:
    case EINVAL:
    case ENOSYS:
    case EOPNOTSUPP:
      return true;
    default:
      return false;
  }
}

// How writeInPlace opens and leaves the output.
struct InPlace {
  bool no_link = false;  // never through a link at the name
  bool sync = false;     // a regular file reaches the disk before it counts as written
};

// The output opened for writing, created with `mode` where there is none;
// with `no_link`, never through a link at its name.
Result<OwnedFd> openOutput(const std::string& output, int flags, mode_t mode, bool no_link) {
  OwnedFd fd(::open(output.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | flags | (no_link ? O_NOFOLLOW : 0),
                    mode));
  if (!fd.valid() && no_link && errno == ELOOP && isLink(output)) {
    return Fail(linkStays(output, Error::FromErrno("open", output, ELOOP)));
  }
  if (!fd.valid()) return Fail(Error::FromErrno("open", output, errno));
  return fd;
}

// open(2) with O_TRUNC on what is there.
Result<void> writeInPlace(const std::string& output, mode_t mode, const Writer& write, InPlace how = {}) {
  auto opened = openOutput(output, O_TRUNC, mode, how.no_link);
  if (!opened) return Fail(opened.error());
  OwnedFd& fd = *opened;
  Result<void> r = write(archive::FdSink(fd.get(), output));
  struct stat st {};
  if (r && how.sync && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && ::fsync(fd.get()) != 0) {
    r = Fail(Error::FromErrno("sync", output, errno));
  }
  if (fd.Close() != 0 && r) r = Fail(Error::FromErrno("close", output, errno));
  return r;
}

// Every byte of `in` (the file `from`) into `w`.
Result<void> copyBytes(int in, const std::string& from, const archive::WriteSink& w) {
  std::vector<char> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::FromErrno("read", from, errno));
    if (n == 0) return {};
    if (auto r = w(std::string_view(buf.data(), static_cast<size_t>(n))); !r) return r;
  }
}

// The bytes of the finished file `from` into `output` as it is.
Result<void> copyFileInPlace(const std::string& from, const std::string& output, mode_t mode, bool no_link) {
  OwnedFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!in.valid()) return Fail(Error::FromErrno("open", from, errno));
  auto copy = [&](const archive::WriteSink& w) { return copyBytes(in.get(), from, w); };
  return writeInPlace(output, mode, copy, {.no_link = no_link, .sync = true});
}

// Room on the disk for `len` bytes of the regular file `fd`, `old_len` long,
// before any of its bytes is overwritten; on failure its bytes and length
// are as they were. A file system without fallocate gets the part past the
// old end written as zeros, which it must find room for just the same.
Result<void> reserve(int fd, const std::string& output, off_t len, off_t old_len) {
  // The file-size limit holds for writes, not for a reservation that keeps
  // the size: asked first, it fails the copy before it starts.
  if (rlimit rl{}; ::getrlimit(RLIMIT_FSIZE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
                   static_cast<rlim_t>(len) > rl.rlim_cur) {
    return Fail(Error::FromErrno("write", output, EFBIG));
  }
  if (len == 0) return {};
  int rc;
  while ((rc = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, len)) != 0 && errno == EINTR) {
  }
  if (rc == 0) return {};
  const int err = errno;
  if (err != EOPNOTSUPP && err != ENOSYS) {
    (void)::ftruncate(fd, old_len);  // gives back what a partial reservation took past the end
    return Fail(Error::FromErrno("allocate", output, err));
  }
  if (len <= old_len) return {};
  const std::string zeros(static_cast<size_t>(std::min<off_t>(len - old_len, 1 << 20)), '\0');
  for (off_t at = old_len; at < len;) {
    const ssize_t n = ::pwrite(fd, zeros.data(), static_cast<size_t>(std::min<off_t>(len - at, zeros.size())), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int why = n < 0 ? errno : ENOSPC;
      (void)::ftruncate(fd, old_len);
      return Fail(Error::FromErrno("write", output, why));
    }
    at += n;
  }
  return {};
}

// The finished file `from` copied over the regular file at `output`, which
// no rename could replace (`why`). The new length is reserved before the
// first old byte is overwritten, so a disk or quota without room for the
// package fails with the old one whole; then the bytes go over the old
// ones and the file is cut to the new length. Under the scratch lock, so a
// signal meanwhile waits for the copy to end rather than leaving the output
// half old, half new. What can still leave it so is a write failing once
// the room is there (an I/O error) or the process killed outright during
// the copy: with no second name to build under, that window is the least
// such an output allows. An output that takes the entry's place is never
// written through a link, nor into a file that other names share.
Result<void> copyOverFile(const std::string& from, const std::string& output, mode_t mode, OutputReplace how,
                          const Error& why) {
  OwnedFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!in.valid()) return Fail(Error::FromErrno("open", from, errno));
  struct stat made {};
  if (::fstat(in.get(), &made) != 0) return Fail(Error::FromErrno("stat", from, errno));
  const bool entry = how == OutputReplace::kEntry;
  ScratchLock lock;
  auto opened = openOutput(output, 0, mode, entry);
  if (!opened) return Fail(opened.error());
  OwnedFd& out = *opened;
  struct stat old {};
  if (::fstat(out.get(), &old) != 0) return Fail(Error::FromErrno("stat", output, errno));
  const bool regular = S_ISREG(old.st_mode);
  if (entry && hasOtherNames(old)) return Fail(hardLinkStays(output, why));
  if (regular) {
    if (auto r = reserve(out.get(), output, made.st_size, old.st_size); !r) return r;
  }
  Result<void> r = copyBytes(in.get(), from, archive::FdSink(out.get(), output));
  if (r && regular && old.st_size > made.st_size && ::ftruncate(out.get(), made.st_size) != 0) {
    r = Fail(Error::FromErrno("truncate", output, errno));
  }
  if (r && regular && ::fsync(out.get()) != 0) r = Fail(Error::FromErrno("sync", output, errno));
  if (out.Close() != 0 && r) r = Fail(Error::FromErrno("close", output, errno));
  return r;
}

// The finished file `made` at the output: renamed over what is there, or
// where the rename cannot replace it, copied in. `own`, when given, is the
// scratch entry that is `made` itself, no longer scratch once renamed; a
// file in a scratch folder leaves the folder to go later.
Result<void> putAtOutput(const std::string& made, const Plan& plan, const std::string& output, mode_t mode,
                         OutputReplace how, ScratchPath* own = nullptr) {
  auto rename = [&] { return RenameDurably(made, plan.target); };
  Result<void> renamed;
  if (own != nullptr) {
    renamed = own->Commit(rename);
  } else {
    ScratchLock lock;
    renamed = rename();
  }
  if (renamed || !copyInstead(renamed.error().code().value())) return renamed;
  return copyOverFile(made, output, mode, how, renamed.error());
}

// A scratch folder under TMPDIR for a package whose output's folder takes
// no new names; `why` is why the name beside it could not be made. An output
// that takes the entry's place and is a link there fails instead: nothing
// could put the package in the link's place. So does one that shares its
// file with other names: copied in, the package would replace theirs too.
Result<ScratchPath> scratchElsewhere(const std::string& output, OutputReplace how, const Error& why) {
  if (how == OutputReplace::kEntry && isLink(output)) return Fail(linkStays(output, why));
  if (how == OutputReplace::kEntry && hasOtherNames(output)) return Fail(hardLinkStays(output, why));
  return makeScratchDir(SystemTempDir(), "tavik-output-");
}

}  // namespace

namespace internal {

std::string besideName(const std::string& path, std::string_view prefix, std::string_view suffix) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string_view name = std::string_view(path).substr(dir.size());
  const size_t room = NAME_MAX - prefix.size() - suffix.size();
  if (name.size() > room) {
    size_t cut = room;
    // Not inside a UTF-8 sequence: back off its continuation bytes.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name = name.substr(0, cut);
  }
  return dir + std::string(prefix) + std::string(name) + std::string(suffix);
}

}  // namespace internal

Result<void> writeOutputFile(const std::string& output, mode_t mode, OutputReplace how, const Writer& write) {
  const Plan plan = planFor(output, mode, how);
  if (plan.in_place) return writeInPlace(output, mode, write);

  auto create = [bits = plan.less_umask ? plan.bits : mode_t{0600}](const std::string& name) {
    return ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, bits);
  };
  std::string tmp;
  ScratchLock lock;
  OwnedFd fd;
  // A name left by a build that was killed outright is passed over.
  for (int tries = 0; tries < 3 && !fd.valid(); ++tries) {
    tmp = internal::besideName(plan.target, "", ".tmp-" + RandomHex(6));
    fd.reset(create(tmp));
    if (!fd.valid() && errno != EEXIST) break;
  }
  ScratchPath scratch;
  if (fd.valid()) {
    scratch = ScratchPath(lock, tmp);
    lock.Release();
  } else {
    const int err = errno;
    lock.Release();
    const Error why = Error::FromErrno("open", tmp, err);
    if (auto r = unlessElsewhere(output, err, why); !r) return r;
    // Built as beside it, only under TMPDIR: the output is first opened
    // once the package is whole.
    auto elsewhere = scratchElsewhere(output, how, why);
    if (!elsewhere) return Fail(elsewhere.error());
    scratch = std::move(*elsewhere);
    tmp = internal::besideName(path::Join(scratch.path(), path::Base(plan.target)), "", "");
    fd.reset(create(tmp));
    if (!fd.valid()) return Fail(Error::FromErrno("open", tmp, errno));
  }

  if (auto r = write(archive::FdSink(fd.get(), output)); !r) return r;
  if (!plan.less_umask && ::fchmod(fd.get(), plan.bits) != 0) return Fail(Error::FromErrno("chmod", tmp, errno));
  if (::fsync(fd.get()) != 0) return Fail(Error::FromErrno("sync", tmp, errno));
  if (fd.Close() != 0) return Fail(Error::FromErrno("close", tmp, errno));
  return putAtOutput(tmp, plan, output, mode, how, scratch.path() == tmp ? &scratch : nullptr);
}

Result<ScratchPath> makeStagingFolder(const std::string& output, OutputReplace how) {
  const Plan plan = planFor(output, 0644, how);
  if (plan.in_place) return ScratchPath();
  std::string name = internal::besideName(plan.target, ".", ".tmp-XXXXXX");
  ScratchLock lock;
  if (::mkdtemp(name.data()) != nullptr) return ScratchPath(lock, name);
  const int err = errno;
  lock.Release();
  const Error why = Error::FromErrno("mkdtemp", name, err);
  if (auto r = unlessElsewhere(output, err, why); !r) return Fail(r.error());
  return scratchElsewhere(output, how, why);
}

Result<void> placeOutputFile(const std::string& made, const std::string& output, OutputReplace how) {
  const Plan plan = planFor(output, 0644, how);
  if (plan.in_place) return copyFileInPlace(made, output, 0644, /*no_link=*/false);
  return putAtOutput(made, plan, output, 0644, how);
}

}  // namespace tavik::package
