/*
 * Spreads the fstatat calls of one batch over the calling thread and a set of helpers. Run
 * publishes the batch under the mutex and raises the generation; each helper wakes once for it,
 * and all threads claim chunks from one shared counter until it passes the end. Run returns only
 * after the last helper has reported in, so the caller's path, names and results stay valid while
 * a helper may touch them.
 */
#include "scan/internal/stat_pool.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tavik::scan::internal {

void StatPool::Run(int dirfd, const std::string& path, std::span<const char* const> names,
                   std::span<StatResult> out) {
  if (names.size() < kParallelMin || helper_count_ <= 0) {
    for (size_t i = 0; i < names.size(); ++i) {
      out[i].err = ::fstatat(dirfd, names[i], &out[i].st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
    }
    return;
  }
  if (helpers_.empty()) {
    for (int i = 0; i < helper_count_; ++i) {
      helpers_.emplace_back([this](std::stop_token stop) { Help(stop); });
    }
  }
  {
    std::lock_guard lock(mu_);
    dirfd_ = dirfd;
    path_ = &path;
    names_ = names.data();
    out_ = out.data();
    count_ = names.size();
    next_.store(0, std::memory_order_relaxed);
    // Each helper counts down once per batch, even one that wakes to find no chunk left, so none
    // can miss a generation.
    pending_ = static_cast<int>(helpers_.size());
    ++generation_;
  }
  wake_.notify_all();
  Drain(dirfd);
  std::unique_lock lock(mu_);
  done_.wait(lock, [this] { return pending_ == 0; });
}

void StatPool::Help(std::stop_token stop) {
  uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (!wake_.wait(lock, stop, [&] { return generation_ != seen; })) return;
      seen = generation_;
    }
    const int own = OwnDescriptor();
    Drain(own);
    if (own != dirfd_) ::close(own);
    std::lock_guard lock(mu_);
    if (--pending_ == 0) done_.notify_one();
  }
}

int StatPool::OwnDescriptor() const {
  int fd = ::open(path_->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return dirfd_;
  // Only the very directory that was listed will do: a name looked up in one
  // put in its place since would give another file's size and time.
  struct stat a {}, b {};
  if (::fstat(fd, &a) != 0 || ::fstat(dirfd_, &b) != 0 || a.st_dev != b.st_dev ||
      a.st_ino != b.st_ino) {
    ::close(fd);
    return dirfd_;
  }
  return fd;
}

void StatPool::Drain(int dirfd) {
  for (;;) {
    // Each claim is a distinct range, so no two threads write one result. With 130 names the fifth
    // claim is 128 to 130 and later ones return.
    const size_t begin = next_.fetch_add(kChunk, std::memory_order_relaxed);
    if (begin >= count_) return;
    const size_t end = std::min(begin + kChunk, count_);
    for (size_t i = begin; i < end; ++i) {
      out_[i].err = ::fstatat(dirfd, names_[i], &out_[i].st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
    }
  }
}

}  // namespace tavik::scan::internal
