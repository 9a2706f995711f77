// A file descriptor with one owner, closed when the owner goes.
//
//   OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
//   if (!fd.valid()) return Fail(Error::FromErrno("open", path, errno));
//   ::read(fd.get(), ...);                      // closed on every way out
//
// Moving hands the descriptor over and leaves the source empty (-1), so a
// descriptor is closed exactly once. Errors of the destructor's close are
// dropped: where a close can lose written data, Close() reports it.
// Thread-compatible.
#pragma once

#include <unistd.h>

#include <utility>

namespace tavik {

class OwnedFd {
 public:
  OwnedFd() = default;
  // Takes `fd`, which may be -1 (nothing owned), as open(2) returns it.
  explicit OwnedFd(int fd) noexcept : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  // Gives the descriptor up without closing it.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

  // Closes what is owned and takes `fd` instead.
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

  // Closes now and says how: 0, or -1 with errno set. Owns nothing after,
  // also on failure (a failed close(2) must not be retried on Linux).
  int Close() noexcept {
    int fd = std::exchange(fd_, -1);
    return fd >= 0 ? ::close(fd) : 0;
  }

 private:
  int fd_ = -1;
};

}  // namespace tavik
