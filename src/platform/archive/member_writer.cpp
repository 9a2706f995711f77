#include "platform/archive/member_writer.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>

#include "base/file.h"
#include "base/format.h"
#include "base/owned_fd.h"
#include "base/path.h"
#include "base/strings.h"

namespace tavik::archive {
namespace {

// Large enough that inflating and writing, not the calls, set the pace.
constexpr size_t kCopyBuffer = 256 * 1024;

// The error `cause` with the step it failed at; its message stays the cause's.
Error StepFailed(WriteFailure::Step step, const std::string& shown, Error cause,
                 std::optional<Error> first = std::nullopt) {
  Error f = first ? *first : cause;
  std::string message = cause.message();
  return Error(std::move(message), std::make_shared<const WriteFailure>(step, shown, std::move(f)),
               {std::move(cause)});
}

// Opens the first `count` directories of `parts` beneath `root` in turn,
// making the missing ones when `create` (the last with `last_mode`, the
// others 0755), and never follows a symbolic link on the way.
Result<OwnedFd> OpenDirsBeneath(int root, const std::string& dir, const std::vector<std::string>& parts,
                                size_t count, bool create, uint32_t last_mode) {
  OwnedFd cur(::dup(root));
  if (cur.get() < 0) return Fail(Error::FromErrno("dup", dir, errno));
  std::string at = dir;
  for (size_t i = 0; i < count; ++i) {
    at = path::Join(at, parts[i]);
    mode_t mode = i + 1 == count ? last_mode : 0755;
    if (create && ::mkdirat(cur.get(), parts[i].c_str(), mode) != 0 && errno != EEXIST) {
      return Fail(Error::FromErrno("mkdir", at, errno));
    }
    int fd = ::openat(cur.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Fail(Error::FromErrno("open", at, errno));
    cur = OwnedFd(fd);
  }
  return cur;
}

// Removes the last of `parts` from its directory beneath `root`, following
// no link on the way.
Result<void> UnlinkBeneath(int root, const std::string& dir, const std::vector<std::string>& parts) {
  auto parent = OpenDirsBeneath(root, dir, parts, parts.size() - 1, false, 0755);
  if (!parent) return Fail(parent.error());
  if (::unlinkat(parent->get(), parts.back().c_str(), 0) != 0) {
    return Fail(Error::FromErrno("remove", path::Join(dir, strings::Join(parts, "/")), errno));
  }
  return {};
}

}  // namespace

Result<std::vector<std::string>> Destination::Parts(const Placement& p) {
  // A rule's slip must not become a write outside the root.
  if (p.name.empty() || CleanMemberName(p.name) != p.name) return Fail(Errorf("%w: %q", ErrUnsafePath, p.name));
  return strings::Split(p.name, "/");
}

std::string CleanMemberName(std::string_view name) {
  if (name.starts_with("./")) name.remove_prefix(2);
  if (name.ends_with("/")) name.remove_suffix(1);
  if (name.empty() || name == "." || name.front() == '/' || name.find('\0') != std::string_view::npos) {
    return "";
  }
  if (path::Clean(name) != name || name == ".." || name.starts_with("../")) return "";
  return std::string(name);
}

Destination::Destination(std::string dir, bool make_missing) : dir_(std::move(dir)), make_missing_(make_missing) {}

Destination::~Destination() {
  if (root_ < 0) return;
  for (const Link& l : links_) {
    (void)UnlinkBeneath(root_, dir_, strings::Split(l.name, "/"));  // best effort on the way out
  }
  ::close(root_);
}

Result<void> Destination::Open() {
  auto r = Root();
  if (!r) return Fail(r.error());
  return {};
}

Result<int> Destination::Root() {
  if (root_ >= 0) return root_;
  int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && make_missing_) {
    if (auto made = MakeDirs(dir_, 0755); !made) return Fail(made.error());
    fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd < 0) return Fail(Error::FromErrno("open", dir_, errno));
  root_ = fd;
  return root_;
}

Result<int> Destination::OpenDirsOf(const Placement& p, bool whole, std::vector<std::string>& parts) {
  auto split = Parts(p);
  if (!split) return Fail(split.error());
  parts = std::move(*split);
  const std::string shown = path::Join(dir_, p.name);
  auto root = Root();
  if (!root) return Fail(StepFailed(WriteFailure::Step::kDirectory, shown, root.error()));
  size_t count = whole ? parts.size() : parts.size() - 1;
  auto dirs = OpenDirsBeneath(*root, dir_, parts, count, true, whole ? p.mode : 0755);
  if (!dirs) return Fail(StepFailed(WriteFailure::Step::kDirectory, shown, dirs.error()));
  return dirs->release();
}

Result<void> Destination::MakeDir(const Placement& p) {
  std::vector<std::string> parts;
  auto d = OpenDirsOf(p, true, parts);
  if (!d) return Fail(d.error());
  ::close(*d);
  return {};
}

Result<int64_t> Destination::WriteFile(const Placement& p, const ReadFunc& read, int64_t limit) {
  using Step = WriteFailure::Step;
  std::vector<std::string> parts;
  auto dirs = OpenDirsOf(p, false, parts);
  if (!dirs) return Fail(dirs.error());
  OwnedFd parent(*dirs);
  const std::string shown = path::Join(dir_, p.name);
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (p.replace ? O_TRUNC : O_EXCL);
  OwnedFd out(::openat(parent.get(), parts.back().c_str(), flags, static_cast<mode_t>(p.mode)));
  if (out.get() < 0) return Fail(StepFailed(Step::kCreate, shown, Error::FromErrno("open", shown, errno)));

  // Sized down for small members: archives of many small files are common.
  size_t size = static_cast<size_t>(std::clamp<int64_t>(limit, 1, static_cast<int64_t>(kCopyBuffer)));
  if (buf_.size() < size) buf_.resize(size);
  Result<int64_t> copied = 0;
  while (*copied < limit) {
    size_t want = static_cast<size_t>(std::min<int64_t>(limit - *copied, static_cast<int64_t>(size)));
    auto got = read(std::span(buf_.data(), want));
    if (!got) {
      copied = Fail(got.error());
      break;
    }
    if (*got == 0) break;
    if (auto w = WriteAll(out.get(), std::string_view(buf_.data(), *got), shown); !w) {
      copied = Fail(w.error());
      break;
    }
    *copied += static_cast<int64_t>(*got);
  }
  std::optional<Error> close_err;
  if (p.sync && ::fsync(out.get()) != 0) close_err = Error::FromErrno("sync", shown, errno);
  if (::close(out.release()) != 0 && !close_err) close_err = Error::FromErrno("close", shown, errno);
  // A part-written file must not pass for the member; the failure said is
  // the copy's, whatever becomes of the removal.
  if (!copied || close_err) (void)::unlinkat(parent.get(), parts.back().c_str(), 0);
  if (!copied && close_err) {
    return Fail(StepFailed(Step::kWrite, shown, Errorf("%w\n%w", copied.error(), *close_err), copied.error()));
  }
  if (!copied) return Fail(StepFailed(Step::kWrite, shown, copied.error()));
  if (close_err) return Fail(StepFailed(Step::kWrite, shown, *close_err));
  return copied;
}

Result<void> Destination::Remove(const Placement& p) {
  auto parts = Parts(p);
  if (!parts) return Fail(parts.error());
  auto root = Root();
  if (!root) return Fail(root.error());
  return UnlinkBeneath(*root, dir_, *parts);
}

Result<void> Destination::MakeLink(const Placement& p, const Member& m) {
  std::vector<std::string> parts;
  auto dirs = OpenDirsOf(p, false, parts);
  if (!dirs) return Fail(dirs.error());
  OwnedFd parent(*dirs);
  const std::string shown = path::Join(dir_, p.name);
  if (::symlinkat(m.link_target.c_str(), parent.get(), parts.back().c_str()) != 0) {
    return Fail(StepFailed(WriteFailure::Step::kLink, shown, Error::FromErrno("symlink", shown, errno)));
  }
  links_.push_back({p.name, m.name, m.link_target});
  return {};
}

// Each link was checked on its own text when made, but that cannot see the
// links it passes through (a -> b/x, b -> up/.., up -> .), nor links that
// come later in the archive; so once everything is written every link is
// resolved by the kernel beneath the root.
Result<void> Destination::CheckLinks() {
  if (links_.empty()) return {};
  auto root = Root();
  if (!root) return Fail(root.error());
  for (const Link& l : links_) {
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd = -1;
    // EAGAIN: a concurrent rename or mount got in the way of the walk.
    for (int attempt = 0; attempt < 8; ++attempt) {
      fd = ::syscall(SYS_openat2, *root, l.name.c_str(), &how, sizeof how);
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
  links_.clear();
  return {};
}

Result<void> WriteMembers(Reader& reader, Destination& dest, const MemberRules& rules) {
  ReadFunc read = [&reader, &rules](std::span<char> buf) -> Result<size_t> {
    if (auto err = rules.ctx.Err()) return Fail(*err);
    return reader.Read(buf);
  };
  while (true) {
    auto next = reader.Next();
    if (!next) return Fail(rules.reader_failed ? rules.reader_failed(next.error()) : next.error());
    if (!*next) return {};
    const Member& m = **next;
    auto placed = rules.place(m);
    if (!placed) return Fail(placed.error());
    if (!*placed) continue;
    const Placement& p = **placed;
    int64_t written = 0;
    switch (m.type) {
      case MemberType::kDirectory:
        if (auto d = dest.MakeDir(p); !d) return Fail(d.error());
        break;
      case MemberType::kFile: {
        // The reader yields no more than the size: one byte more asked for
        // shows a reader that does.
        auto n = dest.WriteFile(p, read, m.size < INT64_MAX ? m.size + 1 : m.size);
        if (!n) return Fail(n.error());
        written = *n;
        break;
      }
      case MemberType::kSymlink:
        if (auto l = dest.MakeLink(p, m); !l) return Fail(l.error());
        break;
      default:
        return Fail(Errorf("%w: %q", ErrSpecialMember, m.name));
    }
    if (rules.written) {
      if (auto w = rules.written(m, p, written); !w) {
        // A file the rule rejects (its count short of or past the size) is
        // not left as if it were the member; the rule's error is the one
        // to report.
        if (m.type == MemberType::kFile) (void)dest.Remove(p);
        return w;
      }
    }
  }
}

}  // namespace tavik::archive
