// Test-only: a loopback download server, over HTTPS with a certificate made
// by the openssl program (trusted by pointing a client's CA file at it) or
// over plain HTTP. One connection per request (Connection: close); replies
// come from a handler and can be cut short, held part way, or streamed from
// a repeated pattern or a file for large bodies.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace tavik::http::testing {

struct TestCert {
  std::string cert_file, key_file;  // PEM; cert_file also serves as CA file
};
// A self-signed certificate for 127.0.0.1 in `dir`.
TestCert MakeTestCert(const std::string& dir);

struct Reply {
  Reply& Status(int s) { status = s; return *this; }
  Reply& Body(std::string b) { body = std::move(b); return *this; }
  Reply& Header(std::string k, std::string v) {
    headers.emplace_back(std::move(k), std::move(v));
    return *this;
  }
  Reply& Length(long long n) { content_length = n; return *this; }
  Reply& NoLength() { no_content_length = true; return *this; }
  Reply& HoldAfter(size_t n) { hold_after = n; return *this; }
  Reply& HoldHead() { hold_head = true; return *this; }
  // `size` bytes of `pattern` repeated, instead of `body`.
  Reply& Pattern(std::string p, int64_t size) {
    pattern = std::move(p);
    pattern_size = size;
    return *this;
  }
  // The content of the file at `path`, read as it is sent, instead of
  // `body`: a sparse file stands in for a large download.
  Reply& File(std::string path) {
    file = std::move(path);
    return *this;
  }

  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Announced length when it should differ from the body's.
  std::optional<long long> content_length;
  bool no_content_length = false;
  // Send this many body bytes, then wait for Release() before the rest.
  std::optional<size_t> hold_after;
  // Send nothing until Release().
  bool hold_head = false;
  std::string pattern;
  int64_t pattern_size = 0;
  std::string file;
};

class MirrorServer {
 public:
  using Handler = std::function<Reply(const std::string& path)>;
  // HTTPS with `cert`.
  MirrorServer(const TestCert& cert, Handler handler);
  // Plain HTTP.
  explicit MirrorServer(Handler handler);
  ~MirrorServer();
  MirrorServer(const MirrorServer&) = delete;
  MirrorServer& operator=(const MirrorServer&) = delete;

  std::string Url(const std::string& path) const;
  int port() const { return port_; }
  // Lets held replies go on.
  void Release();
  // Requests seen for `path` so far.
  int Requests(const std::string& path);
  // The head (request line and header lines) of the last request for `path`.
  std::string LastHead(const std::string& path);
  // Blocks until a held reply has stopped at its hold.
  void WaitHeld();

 private:
  void Start();
  void Accept(std::stop_token stop);
  void Serve(std::stop_token stop, int fd);

  Handler handler_;
  void* ctx_ = nullptr;  // SSL_CTX; null for plain HTTP
  int listen_fd_ = -1;
  int port_ = 0;
  std::mutex mu_;  // guards what follows
  std::condition_variable_any cv_;
  bool released_ = false;
  int held_ = 0;
  std::map<std::string, int> requests_;
  std::map<std::string, std::string> heads_;
  std::vector<std::jthread> connections_;
  std::jthread acceptor_;  // last: stopped and joined first
};

}  // namespace tavik::http::testing
