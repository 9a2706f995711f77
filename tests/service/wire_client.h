// Test-only: one HTTP/1.1 exchange over a fresh TCP connection from a
// chosen local address ("127.9.9.9" to be a loopback peer other than
// 127.0.0.1), the request bytes exactly as given, the reply read to the
// connection's end (chunked bodies joined), and gzip inflation.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/owned_fd.h"

namespace tavik::testservice {

struct WireReply {
  int status = 0;  // 0: no reply (refused, closed early)
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool Has(std::string_view name) const { return headers.contains(std::string(name)); }
  // The lookup does not fold case, so `name` must be given in lower case. An absent header and an
  // empty one both give ""; Has tells them apart.
  std::string Get(std::string_view name) const {
    auto it = headers.find(std::string(name));
    return it == headers.end() ? "" : it->second;
  }
};

struct Peer {
  std::string from = {};  // local address to bind, "" for the system's choice
  std::string to = {};  // "127.0.0.1", "::1"
  uint16_t port = 0;
};

// connect() that gives up after 5 s, so an unreachable peer fails fast.
inline bool ConnectWithin(int fd, const sockaddr* addr, socklen_t len) {
  // The flags are saved and put back after the attempt, so the later send and recv calls block
  // again.
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  bool ok = ::connect(fd, addr, len) == 0;
  if (!ok && errno == EINPROGRESS) {
    // The socket becomes writable when the attempt ends, whether it succeeded or failed, so
    // SO_ERROR has to be read to learn which. A poll result of 0 means the 5 s ran out.
    pollfd pfd{fd, POLLOUT, 0};
    int err = 0;
    socklen_t err_len = sizeof err;
    ok = ::poll(&pfd, 1, 5000) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) == 0 && err == 0;
  }
  ::fcntl(fd, F_SETFL, flags);
  return ok;
}

// A connection to `p.to` from `p.from` (any address when empty); invalid
// when it cannot be made.
inline OwnedFd ConnectFrom(const Peer& p) {
  const bool v6 = p.to.find(':') != std::string::npos;
  OwnedFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0));
  if (!fd.valid()) return fd;
  if (v6) {
    sockaddr_in6 local{}, remote{};
    local.sin6_family = remote.sin6_family = AF_INET6;
    remote.sin6_port = htons(p.port);
    ::inet_pton(AF_INET6, p.to.c_str(), &remote.sin6_addr);
    // The local port stays 0, so the system picks one. A `from` that is not an IPv6 address makes
    // the connection invalid instead of being ignored.
    if (!p.from.empty() && (::inet_pton(AF_INET6, p.from.c_str(), &local.sin6_addr) != 1 ||
                            ::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)) {
      return OwnedFd();
    }
    if (!ConnectWithin(fd.get(), reinterpret_cast<sockaddr*>(&remote), sizeof remote)) {
      return OwnedFd();
    }
  } else {
    sockaddr_in local{}, remote{};
    local.sin_family = remote.sin_family = AF_INET;
    remote.sin_port = htons(p.port);
    ::inet_pton(AF_INET, p.to.c_str(), &remote.sin_addr);
    if (!p.from.empty() && (::inet_pton(AF_INET, p.from.c_str(), &local.sin_addr) != 1 ||
                            ::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)) {
      return OwnedFd();
    }
    if (!ConnectWithin(fd.get(), reinterpret_cast<sockaddr*>(&remote), sizeof remote)) {
      return OwnedFd();
    }
  }
  return fd;
}

// One send may take only part of the data, so the rest is retried until nothing is left.
// MSG_NOSIGNAL makes a closed peer show up as an error here instead of a SIGPIPE that would end
// the test program.
inline bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Everything until the peer closes (or 60 s of silence).
inline std::string ReadToEnd(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd pfd{fd, POLLIN, 0};
    // The 60 s start anew with each wait, so they limit a pause and not the whole reply. On a
    // timeout, an error or the peer's close, whatever has arrived so far is returned.
    if (::poll(&pfd, 1, 60000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

inline WireReply ParseReply(const std::string& raw) {
  WireReply r;
  size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos || !raw.starts_with("HTTP/1.")) return r;
  // In "HTTP/1.1 200 OK" the version and the space take indexes 0 to 8, so the status code is the
  // three characters from index 9.
  r.status = std::stoi(raw.substr(9, 3));
  size_t pos = raw.find("\r\n") + 2;
  // The last header line ends exactly at head_end, so pos then becomes head_end + 2 and the loop
  // stops. A head without header lines skips the loop for the same reason.
  while (pos < head_end) {
    size_t eol = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, eol - pos);
    size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // A repeated header keeps only its last value.
    r.headers[name] = value;
    pos = eol + 2;
  }
  std::string body = raw.substr(head_end + 4);
  if (r.Get("transfer-encoding") == "chunked") {
    std::string joined;
    size_t at = 0;
    // Each round reads a hexadecimal size line, takes that many bytes and skips the CRLF behind
    // them. For "5\r\nhello\r\n0\r\n\r\n", eol is 1 and n is 5, so at becomes 1 + 2 + 5 + 2 = 10,
    // where the "0" ends the loop. A body cut short ends it too, keeping what was joined.
    for (;;) {
      size_t eol = body.find("\r\n", at);
      if (eol == std::string::npos) break;
      size_t n = std::stoul(body.substr(at, eol - at), nullptr, 16);
      if (n == 0) break;
      joined += body.substr(eol + 2, n);
      at = eol + 2 + n + 2;
    }
    body = std::move(joined);
  }
  r.body = std::move(body);
  return r;
}

// Sends `request` as it is and reads the reply; the request should say
// "Connection: close".
inline WireReply Exchange(const Peer& peer, std::string_view request) {
  OwnedFd fd = ConnectFrom(peer);
  if (!fd.valid()) return {};
  // Status stays 0 when the request cannot be sent completely, as nothing is read in that case.
  WireReply r;
  if (SendAll(fd.get(), request)) r = ParseReply(ReadToEnd(fd.get()));
  return r;
}

struct WireRequest {
  std::string method = "GET";
  std::string target = "/";
  std::string host = {};  // the Host header; none when empty
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::optional<std::string> body = std::nullopt;
};

// "Connection: close" is added every time, because ReadToEnd relies on the server closing the
// connection to find the end of the reply. Targets and headers go in unescaped.
inline std::string Format(const WireRequest& q) {
  std::string out = q.method + " " + q.target + " HTTP/1.1\r\n";
  if (!q.host.empty()) out += "Host: " + q.host + "\r\n";
  for (const auto& [k, v] : q.headers) out += k + ": " + v + "\r\n";
  // Depends on whether a body is set, not on its length: an empty string still sends
  // Content-Length: 0, while nullopt sends neither header.
  if (q.body) out += "Content-Type: application/json\r\nContent-Length: " + std::to_string(q.body->size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  if (q.body) out += *q.body;
  return out;
}

inline std::optional<std::string> Gunzip(std::string_view in) {
  z_stream zs{};
  // Adding 16 to the window bits, 16 + 15 = 31, makes zlib accept only the gzip format, so a plain
  // zlib stream fails.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    // Input that is cut short ends in an error code once no progress is possible, so the loop
    // cannot spin, and the check for Z_STREAM_END then rejects the partial text.
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

}  // namespace tavik::testservice
