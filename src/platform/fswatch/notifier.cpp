#include "platform/fswatch/notifier.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"

namespace tavik::fswatch {
namespace {

constexpr uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_DELETE | IN_DELETE_SELF |
                                IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF | IN_ONLYDIR |
                                IN_DONT_FOLLOW | IN_EXCL_UNLINK;

// One read takes at most this much; the rest waits for the next Read, so a
// flood cannot keep the caller from its other work.
constexpr size_t kMaxBytesPerRead = 1 << 20;
// The kernel queues a move's two halves one right after the other, but a
// reader can wake between them; this long we wait for the second half.
constexpr int kMovePairWaitMs = 5;
// Room for many records per read call, and always for the largest one.
constexpr size_t kReadBufBytes = 64 * 1024;

std::string Limit(const char* file) {
  Result<std::string> text = ReadFile(file);
  if (!text) return "未知";
  return std::string(strings::TrimSpace(*text));
}

Error AddWatchError(std::string_view dir, int err) {
  if (err == ENOSPC) {
    return Error(Sprintf("inotify_add_watch %s: 已达到 inotify 监控数上限 "
                         "fs.inotify.max_user_watches（当前 %s），可用 "
                         "sysctl -w fs.inotify.max_user_watches=<更大的值> 调高",
                         dir, Limit("/proc/sys/fs/inotify/max_user_watches")),
                 std::error_code(err, std::generic_category()));
  }
  return Error::FromErrno("inotify_add_watch", dir, err);
}

// The paths in `m` at `root` or below it: `root` itself and the run of keys
// beginning with root + "/" (contiguous in byte order, unlike the keys
// between them such as "root-x", which a plain range from `root` would meet).
std::vector<std::string> TreeKeys(const std::map<std::string, int>& m, const std::string& root) {
  std::vector<std::string> keys;
  if (m.contains(root)) keys.push_back(root);
  const std::string prefix = root + "/";
  for (auto it = m.lower_bound(prefix); it != m.end() && it->first.starts_with(prefix); ++it) {
    keys.push_back(it->first);
  }
  return keys;
}

}  // namespace

Result<std::unique_ptr<Notifier>> Notifier::Create() { return CreateForTesting({}); }

Result<std::unique_ptr<Notifier>> Notifier::CreateForTesting(SyscallsForTesting sys) {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == EMFILE) {
      return Fail(Error(Sprintf("inotify_init1: 已达到 inotify 实例数上限 "
                                "fs.inotify.max_user_instances（当前 %s）或本进程的文件描述符上限",
                                Limit("/proc/sys/fs/inotify/max_user_instances")),
                        std::error_code(err, std::generic_category())));
    }
    return Fail(Error::FromErrno("inotify_init1", err));
  }
  int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    int err = errno;
    ::close(fd);
    return Fail(Error::FromErrno("eventfd", err));
  }
  if (!sys.add_watch) sys.add_watch = [](int f, const char* p, uint32_t m) { return ::inotify_add_watch(f, p, m); };
  if (!sys.read) sys.read = [](int f, void* buf, size_t len) { return ::read(f, buf, len); };
  return std::unique_ptr<Notifier>(new Notifier(fd, wake, std::move(sys)));
}

Notifier::Notifier(int fd, int wake_fd, SyscallsForTesting sys)
    : sys_(std::move(sys)), read_buf_(new char[kReadBufBytes]), fd_(fd), wake_fd_(wake_fd) {}

Notifier::~Notifier() { Close(); }

Result<void> Notifier::Add(std::string_view dir) {
  std::string p(dir);
  std::lock_guard lock(mu_);
  if (closed_) return Fail(ErrClosed);
  int wd = sys_.add_watch(fd_, p.c_str(), kWatchMask);
  if (wd < 0) return Fail(AddWatchError(p, errno));

  // The same directory under another name (renamed while we did not see
  // both halves of the move): the watch follows the name given now.
  if (auto it = wd_path_.find(wd); it != wd_path_.end() && it->second != p) {
    if (auto old = path_wd_.find(it->second); old != path_wd_.end() && old->second == wd) {
      path_wd_.erase(old);
    }
  }
  // A different directory at a name that had a watch (deleted and made
  // again): the old descriptor stays mapped until the kernel ends it.
  wd_path_[wd] = p;
  path_wd_[p] = wd;
  return {};
}

Result<void> Notifier::Remove(std::string_view dir) {
  std::string p(dir);
  std::lock_guard lock(mu_);
  if (closed_) return Fail(ErrClosed);
  auto it = path_wd_.find(p);
  if (it == path_wd_.end()) return Fail(Errorf("inotify_rm_watch %s: %w", p, ErrNotWatched));
  int wd = it->second;
  path_wd_.erase(it);
  wd_path_.erase(wd);
  // EINVAL: the kernel ended the watch already (the directory is gone) and
  // its IN_IGNORED is still queued; the watch is gone either way.
  if (::inotify_rm_watch(fd_, wd) != 0 && errno != EINVAL) {
    return Fail(Error::FromErrno("inotify_rm_watch", p, errno));
  }
  return {};
}

Result<void> Notifier::RemoveTree(std::string_view dir) {
  std::lock_guard lock(mu_);
  if (closed_) return Fail(ErrClosed);
  DropTree(std::string(dir));
  return {};
}

size_t Notifier::WatchCount() const {
  std::lock_guard lock(mu_);
  return path_wd_.size();
}

void Notifier::Close() {
  std::unique_lock lock(mu_);
  if (closed_) return;
  closed_ = true;
  uint64_t one = 1;
  // An eventfd write of 1 cannot block or fail short of overflow.
  (void)!::write(wake_fd_, &one, sizeof one);
  readers_done_.wait(lock, [&] { return readers_ == 0; });
  ::close(fd_);
  ::close(wake_fd_);
  fd_ = wake_fd_ = -1;
  wd_path_.clear();
  path_wd_.clear();
  moves_.clear();
}

void Notifier::Forget(int wd) {
  auto it = wd_path_.find(wd);
  if (it == wd_path_.end()) return;
  if (auto p = path_wd_.find(it->second); p != path_wd_.end() && p->second == wd) path_wd_.erase(p);
  wd_path_.erase(it);
}

void Notifier::Rekey(const std::string& from, const std::string& to) {
  // Whatever was watched at the new name was replaced by the move.
  for (const std::string& k : TreeKeys(path_wd_, to)) path_wd_.erase(k);
  std::vector<std::pair<std::string, int>> moved;
  for (const std::string& k : TreeKeys(path_wd_, from)) {
    auto it = path_wd_.find(k);
    moved.emplace_back(to + k.substr(from.size()), it->second);
    path_wd_.erase(it);
  }
  for (auto& [p, wd] : moved) {
    wd_path_[wd] = p;
    path_wd_[std::move(p)] = wd;
  }
}

void Notifier::DropTree(const std::string& root) {
  for (const std::string& k : TreeKeys(path_wd_, root)) {
    auto it = path_wd_.find(k);
    // Failure means the kernel ended the watch already; nothing to undo.
    (void)::inotify_rm_watch(fd_, it->second);
    wd_path_.erase(it->second);
    path_wd_.erase(it);
  }
}

void Notifier::Parse(const char* buf, size_t len, Batch& out) {
  size_t off = 0;
  while (off + sizeof(inotify_event) <= len) {
    inotify_event ev;
    std::memcpy(&ev, buf + off, sizeof ev);
    const char* name_at = buf + off + sizeof(inotify_event);
    off += sizeof(inotify_event) + ev.len;
    if (off > len) break;  // the kernel never splits a record

    if (ev.mask & IN_Q_OVERFLOW) {
      out.errors.push_back(ErrOverflow);
      continue;
    }
    if (ev.mask & IN_IGNORED) {
      Forget(ev.wd);
      continue;
    }
    auto w = wd_path_.find(ev.wd);
    if (w == wd_path_.end()) continue;  // a watch already dropped
    const std::string dir = w->second;

    if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
      // With the parent watched, its DELETE or MOVED_FROM said it already,
      // under the name the directory had then.
      if (path_wd_.contains(path::Dir(dir))) continue;
      out.events.push_back({dir, (ev.mask & IN_MOVE_SELF) ? kRename : kRemove});
      // Moved somewhere we cannot see: its events would carry a stale path.
      if (ev.mask & IN_MOVE_SELF) DropTree(dir);
      continue;
    }

    size_t name_len = ev.len ? ::strnlen(name_at, ev.len) : 0;
    std::string p = name_len ? dir + "/" + std::string(name_at, name_len) : dir;
    uint32_t ops = 0;
    if (ev.mask & (IN_CREATE | IN_MOVED_TO)) ops |= kCreate;
    if (ev.mask & IN_MODIFY) ops |= kWrite;
    if (ev.mask & IN_DELETE) ops |= kRemove;
    if (ev.mask & IN_MOVED_FROM) ops |= kRename;
    if (ev.mask & IN_ATTRIB) ops |= kChmod;
    if (ops == 0) continue;

    if ((ev.mask & IN_MOVED_FROM) && (ev.mask & IN_ISDIR) && path_wd_.contains(p)) {
      moves_.emplace_back(ev.cookie, p);
    } else if ((ev.mask & IN_MOVED_TO) && ev.cookie != 0) {
      auto m = std::find_if(moves_.begin(), moves_.end(), [&](const auto& e) { return e.first == ev.cookie; });
      if (m != moves_.end()) {
        Rekey(m->second, p);
        moves_.erase(m);
      }
    }
    out.events.push_back({std::move(p), ops});
  }
}

bool Notifier::Drain(int fd, Batch& out) {
  char* buf = read_buf_.get();
  size_t total = 0;
  while (total < kMaxBytesPerRead) {
    ssize_t n = sys_.read(fd, buf, kReadBufBytes);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return true;
      out.errors.push_back(Error::FromErrno("read", "inotify", errno));
      std::lock_guard lock(mu_);
      broken_ = true;
      return false;
    }
    if (n == 0) return true;
    total += static_cast<size_t>(n);
    std::lock_guard lock(mu_);
    Parse(buf, static_cast<size_t>(n), out);
  }
  return false;  // cut short: the rest, and any half of a move, come next time
}

Batch Notifier::Read(std::chrono::steady_clock::time_point deadline) {
  Batch out;
  int fd, wake;
  {
    std::lock_guard lock(mu_);
    if (closed_ || broken_) {
      out.closed = true;
      return out;
    }
    ++readers_;
    fd = fd_;
    wake = wake_fd_;
  }

  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    int timeout = static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    int r = ::poll(fds, 2, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      out.errors.push_back(Error::FromErrno("poll", errno));
      std::lock_guard lock(mu_);
      broken_ = true;
      break;
    }
    if (fds[1].revents) {
      out.closed = true;
      break;
    }
    if (r == 0) break;

    bool emptied = Drain(fd, out);
    while (emptied) {
      {
        std::lock_guard lock(mu_);
        if (moves_.empty()) break;
      }
      pollfd again{fd, POLLIN, 0};
      if (::poll(&again, 1, kMovePairWaitMs) <= 0) {
        // No second half: moved out of every watched directory.
        std::lock_guard lock(mu_);
        for (const auto& m : moves_) DropTree(m.second);
        moves_.clear();
        break;
      }
      emptied = Drain(fd, out);
    }
    if (!out.events.empty() || !out.errors.empty()) break;  // also after a read failure
    if (std::chrono::steady_clock::now() >= deadline) break;
  }

  std::lock_guard lock(mu_);
  if (broken_) out.closed = true;
  if (--readers_ == 0) readers_done_.notify_all();
  return out;
}

}  // namespace tavik::fswatch
