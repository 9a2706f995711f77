#include "platform/http/server.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/format.h"
#include "platform/http/internal/connection.h"
#include "platform/http/internal/server_impl.h"

namespace tavik::http {

using internal::kMaxEvicting;
using internal::OpenReserve;

namespace {

// Of the descriptors the process may open, connections leave a quarter, at
// least this many, to the rest of it (catalogues, logs, children's pipes).
constexpr int64_t kMinOtherDescriptors = 32;

// The connection limits cut to what the limit on open files leaves once the
// rest of the process has its share: past it, accepting could only fail.
// Room is kept too for the connections told to go and the one being
// refused. What was cut is said in `note`.
ServerOptions WithinOpenFileLimit(ServerOptions o, std::string& note) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return o;
  const auto limit = static_cast<int64_t>(lim.rlim_cur);
  const int64_t room = limit - std::max(limit / 4, kMinOtherDescriptors) - kMaxEvicting - 2;
  const int64_t local = std::max(1, o.max_local_connections);
  const int64_t remote = std::max(1, o.max_connections);
  if (local + remote <= room) return o;
  // Each side keeps its part of the whole.
  const int64_t fit = std::max<int64_t>(room, 2);
  o.max_local_connections = static_cast<int>(std::max<int64_t>(1, fit * local / (local + remote)));
  o.max_connections = static_cast<int>(std::max<int64_t>(1, fit - o.max_local_connections));
  o.max_connections_per_peer = std::min(o.max_connections_per_peer, o.max_connections);
  note = Sprintf("http: at most %d local and %d remote connections (%d per peer), to fit the limit of %d open files",
                 o.max_local_connections, o.max_connections, o.max_connections_per_peer, limit);
  return o;
}

}  // namespace

Result<std::unique_ptr<Server>> Server::Start(ServerOptions options, Handler handler) {
  Result<Listener> listener = Listener::Bind(options.addr);
  if (!listener) return Fail(listener.error());
  return Start(std::move(options), std::move(handler), std::move(*listener));
}

Result<std::unique_ptr<Server>> Server::Start(ServerOptions options, Handler handler, Listener listener) {
  std::string cut;
  auto impl = std::make_unique<Impl>(WithinOpenFileLimit(std::move(options), cut), std::move(handler));
  impl->addr = listener.addr();
  impl->port = listener.port();
  impl->listen_fd = listener.Release();
  if (!cut.empty()) impl->Report(Error(cut));

  impl->stop_accept_fd = ::eventfd(0, EFD_CLOEXEC);
  impl->stop_watch_fd = ::eventfd(0, EFD_CLOEXEC);
  impl->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  impl->hot_fd = ::epoll_create1(EPOLL_CLOEXEC);
  impl->stop_hot_fd = ::eventfd(0, EFD_CLOEXEC);
  impl->reserve_fd = OpenReserve();
  if (impl->stop_accept_fd < 0 || impl->stop_watch_fd < 0 || impl->epoll_fd < 0 || impl->hot_fd < 0 ||
      impl->stop_hot_fd < 0 || impl->reserve_fd < 0) {
    return Fail(Error::FromErrno("http: server set-up", errno));
  }
  epoll_event stop{};
  stop.events = EPOLLIN;
  stop.data.u64 = 0;
  ::epoll_ctl(impl->epoll_fd, EPOLL_CTL_ADD, impl->stop_watch_fd, &stop);
  ::epoll_ctl(impl->hot_fd, EPOLL_CTL_ADD, impl->stop_hot_fd, &stop);
  Impl* raw = impl.get();
  for (auto& io : impl->ios) impl->io_threads.emplace_back([&ctx = *io] { ctx.run(); });
  impl->watcher = std::jthread([raw] { raw->WatchLoop(); });
  impl->hot_guard = std::jthread([raw](std::stop_token stop) { raw->HotGuard(stop); });
  impl->acceptor = std::jthread([raw] { raw->AcceptLoop(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

void Server::BreakListenerForTesting() { ::shutdown(impl_->listen_fd, SHUT_RDWR); }

bool Server::WaitForLocalWaitingForTesting(int n, Duration bound) {
  // A connection changes state with no word to anyone, so this looks now
  // and then; it costs the serving path nothing.
  const auto deadline = Clock::now() + bound;
  for (;;) {
    {
      std::lock_guard lock(impl_->mu);
      const auto waiting =
          std::ranges::count_if(impl_->conns, [](const auto& e) { return e.second->WaitingSince().has_value(); });
      if (waiting >= n) return true;
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

Server::~Server() { Shutdown(Duration::zero()); }

const std::string& Server::addr() const { return impl_->addr; }

uint16_t Server::port() const { return impl_->port; }

void Server::Shutdown(Duration grace) {
  Impl& s = *impl_;
  std::lock_guard once(s.shutdown_mu);
  if (s.shut) return;
  s.shut = true;
  {
    std::lock_guard lock(s.mu);
    s.shutting_down = true;
    s.draining = true;
  }
  s.changed.notify_all();  // an acceptor waiting for room gives up
  const uint64_t one = 1;
  (void)!::write(s.stop_accept_fd, &one, sizeof one);
  if (s.acceptor.joinable()) s.acceptor.join();
  ::close(s.listen_fd);
  s.listen_fd = -1;
  std::vector<CancelSource> running;
  {
    std::lock_guard lock(s.mu);
    for (auto& [id, c] : s.conns) {
      if (auto cancel = c->BeginShutdown()) running.push_back(std::move(*cancel));
    }
  }
  for (CancelSource& c : running) c.Cancel();
  {
    std::unique_lock lock(s.mu);
    s.changed.wait_for(lock, grace > Duration::zero() ? grace : Duration::zero(),
                       [&] { return s.active.load() == 0; });
    // What is still running now meets closed connections.
    for (auto& [id, c] : s.conns) c->ForceClose();
    s.changed.wait(lock, [&] { return s.active.load() == 0; });
    // Closed connections linger no longer than it takes to read their end.
    s.changed.wait(lock, [&] { return s.conns.empty(); });
  }
  s.StopIo();
  {
    std::lock_guard lock(s.hot_mu);
    s.hot_stopped.store(true);
  }
  s.hot_wake.notify_all();
  if (s.hot_guard.joinable()) s.hot_guard.join();
  (void)!::write(s.stop_hot_fd, &one, sizeof one);
  s.pool.Stop();
  (void)!::write(s.stop_watch_fd, &one, sizeof one);
  if (s.watcher.joinable()) s.watcher.join();
}

}  // namespace tavik::http
