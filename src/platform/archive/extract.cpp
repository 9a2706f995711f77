#include "platform/archive/extract.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"

namespace tavik::archive {
namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_;
};

// Opens (creating when asked) each directory of `parts` below `root` in turn,
// never following a symbolic link.
Result<Fd> OpenDirs(int root, const std::vector<std::string>& parts, size_t count, bool create,
                    const std::string& dir) {
  Fd cur(::dup(root));
  if (cur.get() < 0) return Fail(Error::FromErrno("dup", dir, errno));
  std::string at = dir;
  for (size_t i = 0; i < count; ++i) {
    at = path::Join(at, parts[i]);
    if (create && ::mkdirat(cur.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST) {
      return Fail(Error::FromErrno("mkdir", at, errno));
    }
    int fd = ::openat(cur.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Fail(Error::FromErrno("open", at, errno));
    cur = Fd(fd);
  }
  return cur;
}

bool LinkStaysInside(std::string_view name, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  std::string resolved = path::Clean(path::Join(path::Dir(name), target));
  return resolved != ".." && !resolved.starts_with("../") && !path::IsAbs(resolved);
}

// The links one extraction has made. Each was checked on its own text when
// made, but that cannot see the links it passes through (a -> b/x, b -> up/..,
// up -> .), nor links that come later in the archive; so once everything is
// written every link is resolved by the kernel beneath the root. Unless that
// check passed, the links are removed again, so none that leads out (or was
// never checked) outlives a failed extraction.
class MadeLinks {
 public:
  MadeLinks(int root, const std::string& dir) : root_(root), dir_(dir) {}
  MadeLinks(const MadeLinks&) = delete;
  MadeLinks& operator=(const MadeLinks&) = delete;
  ~MadeLinks() {
    if (checked_) return;
    for (const Link& l : links_) {
      std::vector<std::string> parts = strings::Split(l.name, "/");
      auto parent = OpenDirs(root_, parts, parts.size() - 1, false, dir_);
      if (parent) (void)::unlinkat(parent->get(), parts.back().c_str(), 0);  // best effort on the way out
    }
  }

  void Add(std::string name, const Member& m) { links_.push_back({std::move(name), m.name, m.link_target}); }

  // Every link must resolve, through any chain of links, to something that
  // exists beneath the root: a target outside, absolute, missing or in a
  // loop fails.
  Result<void> Check() {
    for (const Link& l : links_) {
      open_how how{};
      how.flags = O_PATH | O_CLOEXEC;
      how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
      long fd = -1;
      // EAGAIN: a concurrent rename or mount got in the way of the walk.
      for (int attempt = 0; attempt < 8; ++attempt) {
        fd = ::syscall(SYS_openat2, root_, l.name.c_str(), &how, sizeof how);
        if (fd >= 0 || (errno != EAGAIN && errno != EINTR)) break;
      }
      if (fd >= 0) {
        ::close(static_cast<int>(fd));
        continue;
      }
      int err = errno;
      if (err == EXDEV) {
        return Fail(Errorf("%w: %q -> %q leads outside", ErrUnsafePath, l.shown, l.target));
      }
      if (err == ENOENT) {
        return Fail(Errorf("%w: %q -> %q points at nothing", ErrUnsafePath, l.shown, l.target));
      }
      // ELOOP, or no openat2 (ENOSYS, or EPERM from a seccomp filter): a link
      // that cannot be resolved beneath the root is not kept.
      return Fail(Errorf("%w: %q -> %q: %w", ErrUnsafePath, l.shown, l.target,
                         Error::FromErrno("openat2", path::Join(dir_, l.name), err)));
    }
    checked_ = true;
    return {};
  }

 private:
  struct Link {
    std::string name;  // cleaned, relative to the root
    std::string shown, target;
  };
  int root_;
  const std::string& dir_;
  std::vector<Link> links_;
  bool checked_ = false;
};

Result<int64_t> WriteMember(Reader& r, int dirfd, const std::string& base, const std::string& shown,
                            const Member& m) {
  mode_t mode = (m.mode & 0755) | 0600;
  if (m.mode == 0) mode = 0644;
  int fd = ::openat(dirfd, base.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Fail(Error::FromErrno("open", shown, errno));
  Fd out(fd);
  std::vector<char> buf(64 * 1024);
  int64_t written = 0;
  while (true) {
    auto n = r.Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    for (size_t off = 0; off < *n;) {
      ssize_t w = ::write(out.get(), buf.data() + off, *n - off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return Fail(Error::FromErrno("write", shown, errno));
      off += static_cast<size_t>(w);
    }
    written += static_cast<int64_t>(*n);
  }
  if (::close(out.Release()) != 0) return Fail(Error::FromErrno("close", shown, errno));
  if (written != m.size) return Fail(Errorf("archive: %s: %w", m.name, ErrUnexpectedEOF));
  return written;
}

}  // namespace

std::string CleanMemberName(std::string_view name) {
  if (name.starts_with("./")) name.remove_prefix(2);
  if (name.ends_with("/")) name.remove_suffix(1);
  if (name.empty() || name == "." || name.front() == '/' || name.find('\0') != std::string_view::npos) {
    return "";
  }
  if (path::Clean(name) != name || name == ".." || name.starts_with("../")) return "";
  return std::string(name);
}

Result<ExtractStats> Extract(const std::string& file, Format format, const std::string& dir,
                             const ExtractOptions& options, Context ctx) {
  int root_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) return Fail(Error::FromErrno("open", dir, errno));
  Fd root(root_fd);
  auto reader = Open(file, format, options.limits, std::move(ctx));
  if (!reader) return Fail(reader.error());
  Reader& r = **reader;
  ExtractStats stats;
  MadeLinks links(root.get(), dir);
  while (true) {
    auto next = r.Next();
    if (!next) return Fail(next.error());
    if (!*next) break;
    const Member& m = **next;
    std::string_view raw = m.name;
    if ((raw == "." || raw == "./") && m.type == MemberType::kDirectory) continue;
    std::string name = CleanMemberName(raw);
    if (name.empty()) return Fail(Errorf("%w: %q", ErrUnsafePath, m.name));
    bool is_link = m.type == MemberType::kSymlink;
    if (m.type == MemberType::kHardlink || m.type == MemberType::kOther ||
        (is_link && !options.allow_symlinks)) {
      return Fail(Errorf("%w: %q", ErrSpecialMember, m.name));
    }
    if (is_link && !LinkStaysInside(name, m.link_target)) {
      return Fail(Errorf("%w: %q -> %q", ErrUnsafePath, m.name, m.link_target));
    }
    if (options.want && !options.want(name)) continue;

    std::vector<std::string> parts = strings::Split(name, "/");
    bool is_dir = m.type == MemberType::kDirectory;
    auto parent = OpenDirs(root.get(), parts, is_dir ? parts.size() : parts.size() - 1, true, dir);
    if (!parent) return Fail(parent.error());
    if (is_dir) continue;
    std::string shown = path::Join(dir, name);
    if (is_link) {
      if (::symlinkat(m.link_target.c_str(), parent->get(), parts.back().c_str()) != 0) {
        return Fail(Error::FromErrno("symlink", shown, errno));
      }
      links.Add(name, m);
      continue;
    }
    auto n = WriteMember(r, parent->get(), parts.back(), shown, m);
    if (!n) return Fail(n.error());
    ++stats.files;
    stats.bytes += *n;
  }
  if (auto f = r.Finish(); !f) return Fail(f.error());
  if (auto c = links.Check(); !c) return Fail(c.error());
  return stats;
}

}  // namespace tavik::archive
