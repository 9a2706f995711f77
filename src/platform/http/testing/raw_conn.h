// Test-only: a blocking TCP client that sends bytes exactly as given and
// reads HTTP/1.1 replies, for the cases a real client library will not
// produce (half a header, a dropped connection, a forged Host). Every wait
// is a bound scaled by the tests' time factor, so a sanitiser build on a
// busy machine is not taken for a server that stopped answering.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/owned_fd.h"
#include "base/strings.h"
#include "platform/http/headers.h"
#include "tests/support/time_limits.h"

namespace tavik::http::testing {

struct RawReply {
  int status = 0;
  Headers headers;
  std::string body;
  bool chunked = false;
};

class RawConn {
 public:
  // `from`: an IPv4 source address to connect from ("127.0.0.2"), so that
  // one machine can play several peers. `socket`: an unconnected TCP socket
  // of the family to use instead of a new one, which the connection owns.
  explicit RawConn(uint16_t port, bool ipv6 = false, const char* from = nullptr, int socket = -1) {
    fd_.reset(socket >= 0 ? socket : ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0));
    int one = 1;
    ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (from != nullptr && !ipv6) {
      sockaddr_in src{};
      src.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &src.sin_addr);
      if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) return;
    }
    if (ipv6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      a.sin6_addr = in6addr_loopback;
      connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
  }
  ~RawConn() { Close(); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool connected() const { return connected_; }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  void Close() {
    fd_.reset();
  }

  // Waits up to `timeout_ms` for the peer to close; true when it did.
  bool WaitClosed(int timeout_ms = 10000) {
    while (fd_.valid()) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, Scaled(timeout_ms)) <= 0) return false;
      char tmp[4096];
      ssize_t n = ::recv(fd_.get(), tmp, sizeof tmp, 0);
      if (n <= 0) return true;
      buf_.append(tmp, static_cast<size_t>(n));
    }
    return true;
  }

  // Everything until the peer closes (bounded by the wait).
  std::string ReadToClose(int timeout_ms = 10000) {
    while (Fill(timeout_ms)) {
    }
    std::string all = std::move(buf_);
    buf_.clear();
    return all;
  }

  // One reply; nothing when the connection ends or stalls first.
  std::optional<RawReply> ReadReply(bool head = false, int timeout_ms = 10000) {
    RawReply r;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill(timeout_ms)) return std::nullopt;
    }
    std::string head_text = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    size_t line_end = head_text.find("\r\n");
    std::string status_line = head_text.substr(0, line_end);
    r.status = std::atoi(status_line.substr(9, 3).c_str());
    std::string_view rest = line_end == std::string::npos ? std::string_view()
                                                          : std::string_view(head_text).substr(line_end + 2);
    while (!rest.empty()) {
      size_t e = rest.find("\r\n");
      std::string_view line = rest.substr(0, e);
      size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        r.headers.Add(line.substr(0, colon), strings::TrimSpace(line.substr(colon + 1)));
      }
      rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
    }
    if (head || r.status == 304 || r.status == 204 || (r.status >= 100 && r.status < 200)) return r;
    if (strings::EqualFoldAscii(r.headers.Get("Transfer-Encoding"), "chunked")) {
      r.chunked = true;
      while (true) {
        size_t le;
        while ((le = buf_.find("\r\n")) == std::string::npos) {
          if (!Fill(timeout_ms)) return std::nullopt;
        }
        size_t n = std::stoul(buf_.substr(0, le), nullptr, 16);
        while (buf_.size() < le + 2 + n + 2) {
          if (!Fill(timeout_ms)) return std::nullopt;
        }
        r.body += buf_.substr(le + 2, n);
        buf_.erase(0, le + 2 + n + 2);
        if (n == 0) return r;
      }
    }
    if (r.headers.Has("Content-Length")) {
      size_t n = std::stoul(std::string(r.headers.Get("Content-Length")));
      while (buf_.size() < n) {
        if (!Fill(timeout_ms)) return std::nullopt;
      }
      r.body = buf_.substr(0, n);
      buf_.erase(0, n);
      return r;
    }
    while (Fill(timeout_ms)) {
    }
    r.body = std::move(buf_);
    buf_.clear();
    return r;
  }

  // Bytes read but not yet taken by ReadReply.
  const std::string& pending() const { return buf_; }
  // Reads whatever arrives within the wait; false on close or time-out.
  bool Fill(int timeout_ms) {
    if (!fd_.valid()) return false;
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, Scaled(timeout_ms)) <= 0) return false;
    char tmp[16384];
    ssize_t n = ::recv(fd_.get(), tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

 private:
  static int Scaled(int timeout_ms) {
    return static_cast<int>(testsupport::Limit(std::chrono::milliseconds(timeout_ms)).count());
  }

  OwnedFd fd_;
  bool connected_ = false;
  std::string buf_;
};

// "GET /path HTTP/1.1" with a Host line and the extra header lines.
inline std::string Get(std::string_view path, std::string_view extra = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extra) + "\r\n";
}

}  // namespace tavik::http::testing
