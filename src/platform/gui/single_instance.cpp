/*
 * Lets one process at a time hold an id. Acquire takes an flock on a lock file; a later launch
 * that finds it taken pokes the holder over an abstract Unix socket and gets null back. The
 * holder's listener thread answers each connection by calling the second-launch callback. The
 * destructor wakes and joins that thread through a pipe before it closes the descriptors the
 * thread polls.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "base/path.h"
#include "base/temp_dir.h"
#include "platform/gui/gui.h"

namespace tavik::gui {

namespace {

// An abstract socket name: nothing on disk to clean up, gone with the holder.
sockaddr_un NotifyAddress(const std::string& id, socklen_t& len) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string name = "tavik-single-" + std::to_string(::getuid()) + "-" + id;
  name.resize(std::min(name.size(), sizeof(addr.sun_path) - 2));
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  // The first byte of sun_path stays zero, which marks the name as abstract, and all bytes up to
  // len belong to the name, so len must be exact. Uid 1000 and id "app" give 21 name bytes and a
  // len of 2 + 1 + 21 = 24.
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return addr;
}

void TellHolder(const std::string& id) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  socklen_t len = 0;
  sockaddr_un addr = NotifyAddress(id, len);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) (void)!::write(fd, "1", 1);
  ::close(fd);
}

}  // namespace

std::string TempDir() { return SystemTempDir(); }

std::unique_ptr<SingleInstance> SingleInstance::Acquire(const std::string& id, std::function<void()> on_second_launch) {
  std::unique_ptr<SingleInstance> s(new SingleInstance());
  s->lock_path_ = path::Join(TempDir(), id + ".lock");
  s->lock_fd_ = ::open(s->lock_path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (s->lock_fd_ >= 0 && ::flock(s->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    TellHolder(id);
    return nullptr;
  }
  // Without a lock file the run goes on unguarded; the socket still answers.
  s->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  socklen_t len = 0;
  sockaddr_un addr = NotifyAddress(id, len);
  if (s->listen_fd_ >= 0 && (::bind(s->listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
                             ::listen(s->listen_fd_, 4) != 0)) {
    ::close(s->listen_fd_);
    s->listen_fd_ = -1;
  }
  if (s->listen_fd_ >= 0 && ::pipe2(s->wake_fd_, O_CLOEXEC) == 0) {
    // The callback runs on this thread, not on the one that called Acquire. The connection itself
    // is the signal; the byte TellHolder writes is not read.
    s->listener_ = std::thread([listen = s->listen_fd_, wake = s->wake_fd_[0], fn = std::move(on_second_launch)] {
      while (true) {
        pollfd fds[2] = {{listen, POLLIN, 0}, {wake, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          return;
        }
        // Looked at before the listener, so shutdown wins over a launch that arrives at the same
        // moment.
        if (fds[1].revents != 0) return;
        int c = ::accept4(listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ::close(c);
        if (fn) fn();
      }
    });
  }
  return s;
}

SingleInstance::~SingleInstance() {
  if (listener_.joinable()) {
    (void)!::write(wake_fd_[1], "x", 1);
    listener_.join();
  }
  for (int fd : {wake_fd_[0], wake_fd_[1], listen_fd_, lock_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace tavik::gui
