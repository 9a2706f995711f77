// Accepting connections within the limits, and watching them for their
// peers hanging up.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/format.h"
#include "platform/http/internal/connection.h"
#include "platform/http/internal/server_impl.h"

namespace tavik::http {

using internal::Conn;
using internal::FormatEndpoint;
using internal::kEvictionWait;
using internal::kMaxEvicting;
using internal::MillisUntil;
using internal::OpenReserve;

bool Server::Impl::Admit(const std::string& peer, bool local) {
  std::unique_lock lock(mu);
  if (local) {
    while (local_open - local_evicting >= options.max_local_connections) {
      if (local_evicting >= kMaxEvicting) {
        // Those told to go close in a moment; waiting for them holds a
        // flood of newcomers to the pace at which room is made.
        if (!changed.wait_for(lock, kEvictionWait,
                              [&] { return shutting_down || local_evicting < kMaxEvicting; }) ||
            shutting_down) {
          return false;
        }
        continue;
      }
      if (!EvictLocked()) return false;
    }
    ++local_open;
    return true;
  }
  int& mine = per_peer[peer];
  if (mine >= options.max_connections_per_peer || remote_open >= options.max_connections) {
    if (mine == 0) per_peer.erase(peer);
    return false;
  }
  ++mine;
  ++remote_open;
  return true;
}

// Every program on the machine shares the loopback address, so there the
// connections take turns: the one that has gone longest without a request
// being served (a flood's stalled heads and bodies, an idle keep-alive
// connection) makes room, and a client that gets its requests served is
// never the one. A client sees its idle connection closed, as after an
// idle time-out, and opens another.
bool Server::Impl::EvictLocked() {
  // One that begins to be served while this looks is passed over at the
  // next look; a bound on the looks keeps a busy table from holding mu.
  for (size_t look = 0; look <= conns.size(); ++look) {
    Conn* oldest = nullptr;
    Clock::rep oldest_since = 0;
    for (const auto& [id, c] : conns) {
      std::optional<Clock::rep> since = c->WaitingSince();
      if (since && (oldest == nullptr || *since < oldest_since)) {
        oldest = c;
        oldest_since = *since;
      }
    }
    if (oldest == nullptr) return false;
    if (oldest->Evict()) {
      ++local_evicting;
      return true;
    }
  }
  return false;
}

void Server::Impl::ServeConnection(int fd, const tcp::endpoint& ep, std::string peer, bool local) {
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard lock(mu);
    if (!shutting_down) {
      const uint64_t id = next_id++;
      asio::io_context& io = *ios[next_io++ % ios.size()];
      uint32_t slot = 0;
      if (!free_slots.empty()) {
        slot = free_slots.back();
        free_slots.pop_back();
      } else {
        slot = static_cast<uint32_t>(slots_made.load(std::memory_order_relaxed));
        slots.Reserve(slot);
        slots_made.store(slot + 1, std::memory_order_release);
      }
      conn = std::make_shared<Conn>(*this, io, ep.protocol(), fd, id, slot, FormatEndpoint(ep), peer, local);
      conns.emplace(id, conn.get());
      epoll_event ev{};
      ev.events = EPOLLRDHUP | EPOLLONESHOT;
      ev.data.u64 = id;
      ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev);
    }
  }
  if (conn) {
    conn->Start();
    return;
  }
  ::close(fd);
  std::lock_guard lock(mu);
  Release(0, peer, local);
}

void Server::Impl::Release(uint64_t id, const std::string& peer, bool local) {
  if (auto it = conns.find(id); it != conns.end()) {
    if (it->second->evicted()) --local_evicting;
    conns.erase(it);
  }
  if (local) {
    --local_open;
  } else if (auto it = per_peer.find(peer); it != per_peer.end()) {
    --remote_open;
    if (--it->second == 0) per_peer.erase(it);
  }
  changed.notify_all();
}

namespace {

// Accepting pauses this long after a shortage, doubling while it lasts.
constexpr auto kMinAcceptPause = std::chrono::milliseconds(5);
constexpr auto kMaxAcceptPause = std::chrono::seconds(1);
constexpr auto kAcceptReportEvery = std::chrono::seconds(10);
// Waiting connections answered 503 through the reserve descriptor, per pause.
constexpr int kMaxShedPerPause = 256;
constexpr std::string_view kBusyReply =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\nContent-Length: 34\r\n\r\n503 Service Unavailable: too busy\n";

// Accept failures that pass: a connection given up before it was taken,
// or a shortage of descriptors or memory that may end.
bool TransientAcceptError(int err) {
  switch (err) {
    case ECONNABORTED: case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case EPROTO: case EPERM:
    case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN: case ENONET: case EHOSTUNREACH: case EOPNOTSUPP:
    case ENETUNREACH: case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

// Tells the owner of a run of failed accepts at most once every
// kAcceptReportEvery: the first at once, the next with how many came
// between, so that a shortage that lasts fills no log.
class AcceptFailures {
 public:
  // A failure with `err`; what to report, if anything.
  std::optional<Error> Failed(int err, Clock::time_point now) {
    last_errno_ = err;
    ++unreported_;
    return Due(now);
  }
  // Accepting went well: the failures not yet told, once it is time.
  std::optional<Error> Succeeded(Clock::time_point now) {
    return unreported_ == 0 ? std::nullopt : Due(now);
  }

 private:
  std::optional<Error> Due(Clock::time_point now) {
    if (reported_ && now - *reported_ < kAcceptReportEvery) return std::nullopt;
    const Error cause = Error::FromErrno("http: accept", last_errno_);
    std::string text = cause.message();
    text += !reported_ ? Sprintf(" (accepting pauses and refuses the waiting connections while it lasts; "
                                 "told again at most every %s)",
                                 FormatDuration(kAcceptReportEvery))
                       : Sprintf(" (%d times in the last %s)", unreported_, FormatDuration(std::chrono::floor<std::chrono::seconds>(now - *reported_)));
    reported_ = now;
    unreported_ = 0;
    return Error(std::move(text), cause.code());
  }

  std::optional<Clock::time_point> reported_;
  int unreported_ = 0;
  int last_errno_ = 0;
};


// Answers a connection that will not be served 503 and closes it. Said
// without waiting: a full socket buffer just loses the words. What already
// came is taken, so the close is not a reset.
void RefuseBusy(int fd) {
  (void)::send(fd, kBusyReply.data(), kBusyReply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  std::array<char, 4096> scratch;
  for (int i = 0; i < 4 && ::recv(fd, scratch.data(), scratch.size(), MSG_DONTWAIT) > 0; ++i) {
  }
  ::close(fd);
}

}  // namespace

void Server::Impl::ShedWithReserve() {
  for (int shed = 0; shed < kMaxShedPerPause && reserve_fd >= 0; ++shed) {
    ::close(reserve_fd);
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) RefuseBusy(fd);
    // Another thread may have taken the number meanwhile: then there is no
    // reserve until descriptors come back.
    reserve_fd = OpenReserve();
    if (fd < 0) return;
  }
}

void Server::Impl::AcceptLoop() {
  // Accepting never ends by itself: whatever stops it other than Shutdown
  // is told to the owner, who would otherwise wait for requests forever.
  auto stopped = [this](const Error& cause) {
    if (options.on_accept_stopped) options.on_accept_stopped(cause);
  };
  AcceptFailures failures;
  Clock::duration pause{0};
  std::optional<Clock::time_point> paused_until;
  while (true) {
    // While paused the listener is left out: it stays readable, so waiting
    // on it would return at once and the pause would be a spin.
    pollfd fds[2] = {{stop_accept_fd, POLLIN, 0}, {paused_until ? -1 : listen_fd, POLLIN, 0}};
    int ready = ::poll(fds, 2, MillisUntil(paused_until));
    if (ready < 0 && errno != EINTR) {
      stopped(Error::FromErrno("http: poll", errno));
      return;
    }
    if (fds[0].revents != 0) return;
    if (paused_until) {
      if (Clock::now() >= *paused_until) paused_until.reset();
      continue;
    }
    if (fds[1].revents & POLLNVAL) {
      stopped(Error("http: accept: listener closed"));
      return;
    }
    if (!(fds[1].revents & (POLLIN | POLLERR | POLLHUP))) continue;
    while (true) {
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      if (fd < 0) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) break;
        if (err == ECONNABORTED) continue;
        if (!TransientAcceptError(err)) {
          stopped(Error::FromErrno("http: accept", err));
          return;
        }
        // Out of descriptors and the like: the clients waiting hear so at
        // once, and accepting rests a while instead of spinning.
        if (err == EMFILE || err == ENFILE) {
          if (reserve_fd < 0) reserve_fd = OpenReserve();
          ShedWithReserve();
        }
        const Clock::time_point now = Clock::now();
        if (std::optional<Error> told = failures.Failed(err, now)) Report(*told);
        pause = std::clamp<Clock::duration>(pause * 2, kMinAcceptPause, kMaxAcceptPause);
        paused_until = now + pause;
        break;
      }
      if (pause != Clock::duration::zero()) {
        pause = Clock::duration::zero();
        if (std::optional<Error> told = failures.Succeeded(Clock::now())) Report(*told);
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      tcp::endpoint ep;
      std::memcpy(ep.data(), &peer, std::min<size_t>(len, ep.capacity()));
      ep.resize(len);
      asio::ip::address ip = ep.address();
      if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
      std::string peer_ip = ip.to_string();
      const bool local = options.local_peer ? options.local_peer(peer_ip) : ip.is_loopback();
      if (!Admit(peer_ip, local)) {
        RefuseBusy(fd);
        continue;
      }
      ServeConnection(fd, ep, std::move(peer_ip), local);
    }
  }
}

void Server::Impl::WatchLoop() {
  std::array<epoll_event, 64> events;
  while (true) {
    int n = ::epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::vector<CancelSource> hung_up;
    {
      std::lock_guard lock(mu);
      for (int i = 0; i < n; ++i) {
        if (events[static_cast<size_t>(i)].data.u64 == 0) return;  // the stop event
        auto it = conns.find(events[static_cast<size_t>(i)].data.u64);
        if (it == conns.end()) continue;
        if (auto c = it->second->PeerGone()) hung_up.push_back(std::move(*c));
      }
    }
    for (CancelSource& c : hung_up) c.Cancel();
  }
}

}  // namespace tavik::http
