/*
 * Runs a loopback HTTP/1.1 server for tests, over TLS when built with a certificate and in plain
 * text otherwise. An acceptor thread starts one thread per connection, which reads a single
 * request head, asks the handler for a reply by path, and streams a file, a repeated pattern or a
 * body string. Request counts, saved heads and the hold flags are shared under mu_. Through cv_ a
 * test can wait until a reply is being held, then release it.
 */
#include "platform/http/testing/mirror_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string_view>

namespace tavik::http::testing {

TestCert MakeTestCert(const std::string& dir) {
  TestCert c{dir + "/cert.pem", dir + "/key.pem"};
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                    " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                    c.key_file + "' -out '" + c.cert_file + "' 2>/dev/null";
  int rc = std::system(cmd.c_str());
  // std::system returns a wait status, not an exit code, so it has to be unpacked first. A shell
  // that can't find openssl exits with 127 and throws here too.
  if (!WIFEXITED(rc) || WEXITSTATUS(rc) != 0) throw std::runtime_error("openssl req failed");
  return c;
}

MirrorServer::MirrorServer(const TestCert& cert, Handler handler) : handler_(std::move(handler)) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, cert.cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, cert.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("ssl context");
  }
  // Must be set before Start(), because connection threads read ctx_ to choose between TLS and
  // plain text.
  ctx_ = ctx;
  Start();
}

MirrorServer::MirrorServer(Handler handler) : handler_(std::move(handler)) { Start(); }

void MirrorServer::Start() {
  // A client that hangs up mid-body must end that connection, not the test.
  ::signal(SIGPIPE, SIG_IGN);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error("listen");
  }
  // The port was left at zero, so the kernel chose a free one at bind; read it back for Url().
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::jthread([this](std::stop_token stop) { Accept(stop); });
}

MirrorServer::~MirrorServer() {
  // The acceptor is joined first so that no connection can be added while the rest are being
  // stopped.
  acceptor_.request_stop();
  acceptor_.join();
  {
    std::lock_guard lock(mu_);
    for (auto& c : connections_) c.request_stop();
  }
  cv_.notify_all();
  // Done without mu_: a connection thread may still need the lock to finish, and joining it while
  // holding the lock would deadlock.
  connections_.clear();  // joins
  ::close(listen_fd_);
  if (ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string MirrorServer::Url(const std::string& path) const {
  return std::string(ctx_ != nullptr ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

void MirrorServer::Release() {
  {
    std::lock_guard lock(mu_);
    released_ = true;
  }
  cv_.notify_all();
}

// A path that was never requested gives 0.
int MirrorServer::Requests(const std::string& path) {
  std::lock_guard lock(mu_);
  return requests_[path];
}

std::string MirrorServer::LastHead(const std::string& path) {
  std::lock_guard lock(mu_);
  return heads_[path];
}

// held_ only ever grows, so once any reply has been held, later calls return at once.
void MirrorServer::WaitHeld() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return held_ > 0; });
}

void MirrorServer::Accept(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms timeout bounds how long a stop request goes unnoticed when no client connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    connections_.emplace_back([this, fd](std::stop_token s) { Serve(s, fd); });
  }
}

void MirrorServer::Serve(std::stop_token stop, int fd) {
  SSL* ssl = nullptr;
  if (ctx_ != nullptr) {
    ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, fd);
  }
  // SSL_free leaves a descriptor set through SSL_set_fd open, so the socket is closed separately.
  auto finish = [&] {
    if (ssl != nullptr) SSL_free(ssl);
    ::close(fd);
  };
  auto recv = [&](char* buf, int n) -> int {
    if (ssl != nullptr) return SSL_read(ssl, buf, n);
    while (true) {
      ssize_t got = ::read(fd, buf, static_cast<size_t>(n));
      if (got >= 0 || errno != EINTR) return static_cast<int>(got);
    }
  };
  auto send = [&](std::string_view s) {
    while (!s.empty()) {
      int n = 0;
      if (ssl != nullptr) {
        n = SSL_write(ssl, s.data(), static_cast<int>(std::min<size_t>(s.size(), 1 << 20)));
      } else {
        ssize_t w = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        n = static_cast<int>(w);
      }
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  };
  // Waits for Release(); false when the server stops first.
  auto hold = [&] {
    std::unique_lock lock(mu_);
    ++held_;
    cv_.notify_all();
    // Wakes on release or on stop. released_ is never reset, so holds after the first Release()
    // pass straight through.
    cv_.wait(lock, stop, [&] { return released_; });
    return released_;
  };
  if (ssl != nullptr && SSL_accept(ssl) != 1) return finish();
  std::string req;
  char buf[4096];
  while (req.find("\r\n\r\n") == std::string::npos) {
    int n = recv(buf, sizeof buf);
    if (n <= 0) return finish();
    req.append(buf, static_cast<size_t>(n));
  }
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, giving "/a". A query string stays part of the
  // path.
  size_t sp1 = req.find(' '), sp2 = req.find(' ', sp1 + 1);
  std::string path = req.substr(sp1 + 1, sp2 - sp1 - 1);
  {
    std::lock_guard lock(mu_);
    ++requests_[path];
    // The +2 keeps the line ending of the last header and drops the blank line.
    heads_[path] = req.substr(0, req.find("\r\n\r\n") + 2);
  }
  // Called without mu_ on the connection's thread, so handlers can run concurrently.
  Reply r = handler_(path);
  std::ifstream file;
  long long size = r.pattern.empty() ? static_cast<long long>(r.body.size()) : r.pattern_size;
  if (!r.file.empty()) {
    file.open(r.file, std::ios::binary);
    std::error_code ec;
    size = static_cast<long long>(std::filesystem::file_size(r.file, ec));
    if (!file || ec) return finish();
  }
  std::string head = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nConnection: close\r\n";
  if (!r.no_content_length) {
    // An explicit content_length replaces the real size, letting a reply declare more or less than
    // it sends.
    head += "Content-Length: " + std::to_string(r.content_length.value_or(size)) + "\r\n";
  }
  for (const auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
  head += "\r\n";
  if (r.hold_head && !hold()) return finish();
  if (!send(head)) return finish();
  if (!r.file.empty()) {
    std::vector<char> chunk(1 << 20);
    // The last short read sets the stream's fail state but still delivers bytes, so the loop tests
    // gcount() instead.
    while (!stop.stop_requested() && file.read(chunk.data(), static_cast<std::streamsize>(chunk.size())).gcount() > 0) {
      if (!send(std::string_view(chunk.data(), static_cast<size_t>(file.gcount())))) return finish();
    }
    return finish();
  }
  if (!r.pattern.empty()) {
    // Pattern "abc" with pattern_size 8 goes out as "abc", "abc", "ab".
    for (long long left = r.pattern_size; left > 0 && !stop.stop_requested();) {
      size_t n = static_cast<size_t>(std::min<long long>(left, static_cast<long long>(r.pattern.size())));
      if (!send(std::string_view(r.pattern).substr(0, n))) return finish();
      left -= static_cast<long long>(n);
    }
    return finish();
  }
  std::string_view body = r.body;
  // With body "hello" and hold_after 2, "he" is sent, then "llo" after the release. An offset past
  // the end sends everything before holding.
  if (r.hold_after) {
    if (!send(body.substr(0, *r.hold_after))) return finish();
    body.remove_prefix(std::min(*r.hold_after, body.size()));
    if (!hold()) return finish();
  }
  // The TLS close alert marks a genuine end of data, so it is left out when the declared length
  // was overridden.
  if (send(body) && !r.content_length && ssl != nullptr) SSL_shutdown(ssl);
  finish();
}

}  // namespace tavik::http::testing
