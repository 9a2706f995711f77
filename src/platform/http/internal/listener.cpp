// Listening sockets: addresses resolved and bound, and the limit on open
// files raised for the connections to come.
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "base/format.h"
#include "platform/http/internal/server_impl.h"
#include "platform/http/server.h"

namespace tavik::http {

using internal::FormatEndpoint;

namespace {

// An empty host stands for every interface, and port 0 leaves the choice of port to the kernel.
struct ListenAddress {
  std::string host;
  uint16_t port = 0;
};

// Splits at the last colon, so that the colons of a bracketed IPv6 host stay with the host:
// "[::1]:8080" gives "::1" and 8080, ":80" an empty host and 80.
Result<ListenAddress> SplitAddress(std::string_view addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    return Fail(Sprintf("listen tcp %s: missing port in address", addr));
  }
  ListenAddress out;
  std::string_view host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  out.host = std::string(host);
  std::string_view port = addr.substr(colon + 1);
  int p = 0;
  for (char c : port) {
    // Testing p before each multiplication keeps it from overflowing: at most 65535 passes, so p
    // never exceeds 655359 however many digits follow.
    if (c < '0' || c > '9' || p > 65535) return Fail(Sprintf("listen tcp %s: invalid port", addr));
    p = p * 10 + (c - '0');
  }
  // The loop tests p before adding a digit, so a number that its last digit carries too far, such
  // as 70000, is caught only here.
  if (port.empty() || p > 65535) return Fail(Sprintf("listen tcp %s: invalid port", addr));
  out.port = static_cast<uint16_t>(p);
  return out;
}

Result<std::vector<tcp::endpoint>> Endpoints(const ListenAddress& where, const std::string& addr) {
  std::vector<tcp::endpoint> out;
  ErrorCode ec;
  if (where.host.empty()) {
    // The order matters, since Listen stops at the first endpoint that works: the IPv6 wildcard
    // can take both families on one socket, and the IPv4 one is tried only when that fails.
    out.emplace_back(asio::ip::address_v6::any(), where.port);
    out.emplace_back(asio::ip::address_v4::any(), where.port);
  } else if (asio::ip::address a = asio::ip::make_address(where.host, ec); !ec) {
    out.emplace_back(a, where.port);
  } else {
    // Needed only to construct the resolver; the resolve call is synchronous and blocks the
    // caller, so this context is never run.
    asio::io_context ioc;
    tcp::resolver resolver(ioc);
    auto results = resolver.resolve(where.host, std::to_string(where.port), ec);
    if (ec) return Fail(Sprintf("listen tcp %s: %s", addr, ec.message()));
    for (const auto& r : results) out.push_back(r.endpoint());
  }
  return out;
}

// A listening socket on the first endpoint that takes one.
Result<int> Listen(const std::vector<tcp::endpoint>& endpoints, const std::string& addr) {
  // A failure counts only if no endpoint works; the last one is then reported.
  std::optional<Error> last;
  for (const tcp::endpoint& ep : endpoints) {
    int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      last = Error::FromErrno("socket", errno);
      continue;
    }
    int one = 1, zero = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ep.address().is_v6() && ep.address().is_unspecified()) {
      // "Every interface" means both families.
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0) {
      // errno is read before close, which may overwrite it.
      last = Error::FromErrno("bind", errno);
      ::close(fd);
      continue;
    }
    if (::listen(fd, SOMAXCONN) != 0) {
      last = Error::FromErrno("listen", errno);
      ::close(fd);
      continue;
    }
    return fd;
  }
  // With no endpoints at all the loop records no error, hence the fallback.
  Error cause = last.value_or(Error("no address"));
  return Fail(Error(Sprintf("listen tcp %s: %s", addr, cause.message()), {cause}));
}

}  // namespace

Result<void> RaiseOpenFileLimit() {
  constexpr rlim_t kWanted = 65536;
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return Fail(Error::FromErrno("getrlimit", errno));
  // The soft limit may go no higher than the hard one: under a hard limit of 4096 the target is
  // 4096, under 1048576 it is 65536.
  const rlim_t want = std::min(lim.rlim_max, kWanted);
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur >= want) return {};
  lim.rlim_cur = want;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return Fail(Error::FromErrno("setrlimit", errno));
  return {};
}

Result<Listener> Listener::Bind(const std::string& addr) {
  Result<ListenAddress> where = SplitAddress(addr);
  if (!where) return Fail(where.error());
  Result<std::vector<tcp::endpoint>> endpoints = Endpoints(*where, addr);
  if (!endpoints) return Fail(endpoints.error());
  Result<int> fd = Listen(*endpoints, addr);
  if (!fd) return Fail(fd.error());
  // The address is read back from the socket because a bind to port 0 leaves only the kernel
  // knowing the real port.
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  ::getsockname(*fd, reinterpret_cast<sockaddr*>(&local), &len);
  tcp::endpoint ep;
  std::memcpy(ep.data(), &local, std::min<size_t>(len, ep.capacity()));
  ep.resize(len);
  return Listener(*fd, FormatEndpoint(ep), ep.port());
}

// Leaves -1 in the source, so that just one of the two closes the descriptor.
Listener::Listener(Listener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), addr_(std::move(other.addr_)), port_(other.port_) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed before it is overwritten, or it would leak.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    addr_ = std::move(other.addr_);
    port_ = other.port_;
  }
  return *this;
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

// The caller must close the returned descriptor; the destructor then finds -1 and does nothing.
int Listener::Release() { return std::exchange(fd_, -1); }

}  // namespace tavik::http
