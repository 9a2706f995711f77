// Loopback latency of the overview route while one remote peer holds 2,000
// slow connections, each a POST head followed by a body a byte a second
// (the peer reconnects whatever the server closes). Everything stays on
// loopback: the server listens on 127.0.0.1 and the peer dials it from
// 127.0.0.2, which the server is told to count as remote.
//
//   bench_http_slow [slow connections] [requests measured]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/owned_fd.h"
#include "platform/http/router.h"
#include "platform/http/server.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// OverviewMillis takes a reply as complete when it ends in "]}", so the text must keep that
// ending.
constexpr std::string_view kOverview =
    R"({"status":"ok","version":"0.1.0","folders":3,"videos":1287,"indexed":1250,"queued":12,)"
    R"("uptime_sec":86400.5,"engines":{"asr":"sensevoice","embedding":"bge-small-zh-v1.5",)"
    R"("clip":"chinese-clip-vit-base"},"tasks":["t12","t13"]})";

// Takes a numeric IPv4 address and a port in host byte order. Port 0 leaves the choice to the
// system.
sockaddr_in V4(const std::string& ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

// The slow peer: one epoll thread keeping `count` connections open.
class SlowPeer {
 public:
  // Makes count empty slots; no connection is opened until Run starts.
  SlowPeer(std::string from, std::string to, uint16_t port, int count)
      : from_(std::move(from)), to_(std::move(to)), port_(port), fds_(static_cast<size_t>(count)) {}

  // Runs until stop is requested. Each slot in fds_ is either empty or holds one connection, and
  // epoll events carry the slot's index, not the descriptor. A slot goes from connecting to head
  // sent to closed, and is filled again at a later tick.
  void Run(std::stop_token stop) {
    const tavik::OwnedFd ep(::epoll_create1(0));
    // Announces a body of 1,000,000 bytes. At one byte a second that would take more than 11 days,
    // so no request completes during a run.
    const std::string head =
        "POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: 1000000\r\n\r\n";
    auto next_drip = Clock::now();
    while (!stop.stop_requested()) {
      // Once a second: a byte on every open connection, and a new one
      // for each that the server refused or cut.
      const bool tick = Clock::now() >= next_drip;
      if (tick) {
        // Counted from now and not from the last due time, so a late tick isn't followed by a
        // burst to catch up.
        next_drip = Clock::now() + 1s;
        for (const tavik::OwnedFd& fd : fds_) {
          // Doesn't block, so one stuck connection can't delay the others. The result is ignored
          // because epoll reports a broken connection below. Running this before new sockets are
          // opened keeps the byte from going out ahead of their head in the same tick.
          if (fd.valid()) (void)::send(fd.get(), "{", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
      }
      for (size_t i = 0; tick && i < fds_.size(); ++i) {
        if (fds_[i].valid()) continue;
        tavik::OwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        // Typically out of descriptors. More attempts in this pass would fail too, so the
        // remaining slots wait for the next tick.
        if (!fd.valid()) break;
        // Binding to this address makes the server see the connection as coming from from_; port 0
        // lets the system pick the source port.
        sockaddr_in src = V4(from_, 0);
        sockaddr_in dst = V4(to_, port_);
        ::bind(fd.get(), reinterpret_cast<sockaddr*>(&src), sizeof src);
        // A non-blocking connect normally reports EINPROGRESS and finishes later. Any other error
        // leaves the slot empty for the next tick.
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0 && errno != EINPROGRESS) continue;
        epoll_event ev{};
        // EPOLLOUT signals that the connection is established and the head can be sent.
        ev.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
        ev.data.u64 = i;
        ::epoll_ctl(ep.get(), EPOLL_CTL_ADD, fd.get(), &ev);
        fds_[i] = std::move(fd);
        ++opened_;
        ++open_;
      }
      epoll_event events[256];
      // The 100 ms limit lets the loop notice a stop request or a due tick even when no connection
      // has events.
      const int n = ::epoll_wait(ep.get(), events, 256, 100);
      for (int k = 0; k < n; ++k) {
        const size_t i = events[k].data.u64;
        const int fd = fds_[i].get();
        // The slot is already empty, so the event has nothing to act on.
        if (fd < 0) continue;
        bool gone = (events[k].events & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) != 0;
        if (!gone && (events[k].events & EPOLLIN)) {
          char tmp[512];
          (void)::recv(fd, tmp, sizeof tmp, 0);
          gone = true;  // an answer or the end: refused or cut
        }
        if (!gone && (events[k].events & EPOLLOUT)) {
          // The first writable event means connected. The head must go out in a single send;
          // anything less counts as a lost connection.
          gone = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size());
          epoll_event ev{};
          // Drops EPOLLOUT. A socket stays writable nearly all the time, so keeping it would wake
          // the loop constantly and send the head again each time.
          ev.events = EPOLLIN | EPOLLRDHUP;
          ev.data.u64 = i;
          ::epoll_ctl(ep.get(), EPOLL_CTL_MOD, fd, &ev);
        }
        if (gone) {
          ::epoll_ctl(ep.get(), EPOLL_CTL_DEL, fd, nullptr);
          // Removed from epoll first, while the descriptor is still open. The empty slot is what
          // makes the next tick reconnect.
          fds_[i].reset();
          ++cut_;
          --open_;
        }
      }
    }
    for (tavik::OwnedFd& fd : fds_) fd.reset();
  }

  int open() const { return open_.load(); }
  long opened() const { return opened_.load(); }
  long cut() const { return cut_.load(); }

 private:
  const std::string from_, to_;
  const uint16_t port_;
  std::vector<tavik::OwnedFd> fds_;  // the peer's thread only
  // opened_ counts every connection started, including reconnections, and cut_ those that ended.
  // They are atomic because main reads them while the peer's thread runs.
  std::atomic<long> opened_{0}, cut_{0};
  // Equals opened_ minus cut_ and includes connections that are still being established.
  std::atomic<int> open_{0};
};

// One request on a new loopback connection; its latency, or a negative
// value when it failed or took longer than 10 s.
double OverviewMillis(uint16_t port) {
  // Started before the socket is created, so the latency covers connecting and the server's accept
  // as well as the reply.
  const auto t0 = Clock::now();
  tavik::OwnedFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  // Applies to each recv. When it expires, recv returns a negative value and the request counts as
  // failed.
  timeval tv{10, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a = V4("127.0.0.1", port);
  bool ok = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  // Asking the server to close lets the loop below read to the end of the stream, with no need to
  // parse a length.
  const std::string req = "GET /api/overview HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ok = ok && ::send(fd.get(), req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
  std::string got;
  char tmp[4096];
  while (ok) {
    ssize_t n = ::recv(fd.get(), tmp, sizeof tmp, 0);
    if (n < 0) ok = false;
    if (n <= 0) break;
    got.append(tmp, static_cast<size_t>(n));
  }
  fd.reset();
  // Requires both the 200 status and the end of the JSON, so a refusal or a truncated reply isn't
  // taken for a fast answer.
  ok = ok && got.starts_with("HTTP/1.1 200") && got.ends_with("]}");
  return ok ? std::chrono::duration<double, std::milli>(Clock::now() - t0).count() : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int slow = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int requests = argc > 2 ? std::atoi(argv[2]) : 2000;
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  // Raises the soft limit to the hard one. Both ends live in this process, so 2000 slow
  // connections alone need about 4000 descriptors.
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);

  const std::string listen = "127.0.0.1", peer = "127.0.0.2";
  tavik::http::ServerOptions options{
      .addr = listen + ":0",  // the service's limits otherwise
      .local_peer = [&](const std::string& ip) { return ip == listen || ip == "::1"; },
  };
  tavik::http::Router router;
  router.Handle("GET /api/overview", [](tavik::http::ResponseWriter& w, tavik::http::Request&) {
    w.header().Set("Content-Type", "application/json");
    w.Write(kOverview);
  });
  router.Handle("POST /api/echo", [](tavik::http::ResponseWriter& w, tavik::http::Request& r) {
    // The limit is 1,048,576 bytes, so the 1,000,000 the peer announces are within it.
    auto body = r.ReadAll(1 << 20);
    w.Write(body ? *body : std::string());
  });
  auto server = tavik::http::Server::Start(options, router.AsHandler());
  if (!server) {
    std::fprintf(stderr, "bench_http_slow: %s\n", server.error().message().c_str());
    return 1;
  }
  const uint16_t port = (*server)->port();

  SlowPeer attacker(peer, listen, port, slow);
  // Declared after the peer it uses, so an early return would stop and join the thread before the
  // peer is destroyed.
  std::jthread attack([&](std::stop_token stop) { attacker.Run(stop); });
  // Until every slow connection has been tried at least once.
  const auto warm_by = Clock::now() + 30s;
  while (attacker.opened() < slow && Clock::now() < warm_by) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(2s);

  std::vector<double> ms;
  int failed = 0;
  // One request at a time, each on a new connection, so the loopback client adds no queueing of
  // its own.
  for (int i = 0; i < requests; ++i) {
    double t = OverviewMillis(port);
    if (t < 0) {
      ++failed;
    } else {
      ms.push_back(t);
    }
  }
  // Read before the stop request, because the peer closes all its connections on the way out.
  const int open_at_end = attacker.open();
  attack.request_stop();
  // After the join the peer's counters no longer change, so the cut count printed below is final.
  attack.join();
  (*server)->Shutdown(1s);
  if (ms.empty()) {
    std::fprintf(stderr, "bench_http_slow: no request completed (%d failed)\n", failed);
    return 1;
  }
  std::sort(ms.begin(), ms.end());
  // Picks by rank from the sorted values: with 2000 requests, p50 is index 1000. The min keeps the
  // index inside the vector.
  auto pct = [&](double p) { return ms[std::min(ms.size() - 1, static_cast<size_t>(p * ms.size()))]; };
  std::printf(
      "bench_http_slow: %d slow connections from %s (%d open at the end, %ld refused or cut); "
      "loopback /api/overview on new connections, %zu requests: p50 %.3f ms, p99 %.3f ms, max %.3f ms%s\n",
      slow, peer.c_str(), open_at_end, attacker.cut(), ms.size(), pct(0.50), pct(0.99), ms.back(),
      failed ? (" (" + std::to_string(failed) + " failed)").c_str() : "");
  // A single failed request is enough for a non-zero exit status.
  return failed ? 1 : 0;
}
