#include "asrmodels/https_test_server.h"

#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <stdexcept>

namespace tavik::asrmodels::testing {

TestCert MakeTestCert(const std::string& dir) {
  TestCert c{dir + "/cert.pem", dir + "/key.pem"};
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                    " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                    c.key_file + "' -out '" + c.cert_file + "' 2>/dev/null";
  int rc = std::system(cmd.c_str());
  // std::system returns a wait status, not an exit code: both a shell that did not exit normally
  // and a non-zero exit count as failure.
  if (!WIFEXITED(rc) || WEXITSTATUS(rc) != 0) throw std::runtime_error("openssl req failed");
  return c;
}

HttpsTestServer::HttpsTestServer(const TestCert& cert, Handler handler) : handler_(std::move(handler)) {
  // A client that hangs up mid-body must end that connection, not the test.
  ::signal(SIGPIPE, SIG_IGN);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, cert.cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, cert.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("ssl context");
  }
  ctx_ = ctx;
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still zero, so the kernel picks a free port; getsockname below reads back which
  // one.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error("listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::jthread([this](std::stop_token stop) { Accept(stop); });
}

HttpsTestServer::~HttpsTestServer() {
  // The acceptor is stopped and joined first, so no connection can be added while the list is
  // walked and cleared below.
  acceptor_.request_stop();
  acceptor_.join();
  {
    std::lock_guard lock(mu_);
    for (auto& c : connections_) c.request_stop();
  }
  cv_.notify_all();
  // Cleared without the mutex: a thread leaving its hold wait must take mu_ again before it can
  // end, so joining under the lock would deadlock. The SSL context is freed only after these
  // joins, since the threads use it.
  connections_.clear();  // joins
  ::close(listen_fd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string HttpsTestServer::Url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void HttpsTestServer::Release() {
  {
    std::lock_guard lock(mu_);
    // Never set back to false, so a reply that reaches its hold point after this goes straight on.
    released_ = true;
  }
  cv_.notify_all();
}

int HttpsTestServer::Requests(const std::string& path) {
  std::lock_guard lock(mu_);
  return requests_[path];
}

void HttpsTestServer::WaitHeld() {
  std::unique_lock lock(mu_);
  // held_ only grows, so this returns at once when some reply has already reached its hold point.
  cv_.wait(lock, [&] { return held_ > 0; });
}

void HttpsTestServer::Accept(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms limit is what lets the loop notice a stop request while no client connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    connections_.emplace_back([this, fd](std::stop_token s) { Serve(s, fd); });
  }
}

void HttpsTestServer::Serve(std::stop_token stop, int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  auto finish = [&] {
    SSL_free(ssl);
    ::close(fd);
  };
  if (SSL_accept(ssl) != 1) return finish();
  std::string req;
  char buf[4096];
  while (req.find("\r\n\r\n") == std::string::npos) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) return finish();
    req.append(buf, n);
  }
  // For "GET /a.bz2 HTTP/1.1" the spaces are at 3 and 10, so the path is the 6 characters from 4.
  // A query string stays part of the path, in the counts and for the handler.
  size_t sp1 = req.find(' '), sp2 = req.find(' ', sp1 + 1);
  std::string path = req.substr(sp1 + 1, sp2 - sp1 - 1);
  {
    std::lock_guard lock(mu_);
    ++requests_[path];
  }
  Reply r = handler_(path);
  std::string head = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nConnection: close\r\n";
  if (!r.no_content_length) {
    head += "Content-Length: " + std::to_string(r.content_length.value_or(r.body.size())) + "\r\n";
  }
  for (const auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
  head += "\r\n";
  auto send = [&](std::string_view s) {
    while (!s.empty()) {
      int n = SSL_write(ssl, s.data(), static_cast<int>(s.size()));
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  };
  if (!send(head)) return finish();
  std::string_view body = r.body;
  if (r.hold_after) {
    if (!send(body.substr(0, *r.hold_after))) return finish();
    // substr above clamps a hold point past the end, but remove_prefix does not: a 5-byte body
    // held after 10 bytes must drop 5.
    body.remove_prefix(std::min(*r.hold_after, body.size()));
    std::unique_lock lock(mu_);
    ++held_;
    cv_.notify_all();
    // Returns on Release or on the destructor's stop request; released_ then tells which, and a
    // stop drops the rest of the body.
    cv_.wait(lock, stop, [&] { return released_; });
    if (!released_) {
      lock.unlock();
      return finish();
    }
  }
  if (send(body) && !r.content_length) SSL_shutdown(ssl);
  finish();
}

}  // namespace tavik::asrmodels::testing
