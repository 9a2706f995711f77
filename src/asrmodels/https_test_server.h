// A loopback HTTPS server for the installer's tests, with a certificate made
// by the openssl program. One connection per request (Connection: close).
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace tavik::asrmodels::testing {

struct TestCert {
  std::string cert_file, key_file;  // PEM; cert_file also serves as CA file
};
// A self-signed certificate for 127.0.0.1 in `dir`.
TestCert MakeTestCert(const std::string& dir);

struct Reply {
  Reply& Status(int s) { status = s; return *this; }
  Reply& Body(std::string b) { body = std::move(b); return *this; }
  Reply& Header(std::string k, std::string v) { headers.emplace_back(std::move(k), std::move(v)); return *this; }
  Reply& Length(long long n) { content_length = n; return *this; }
  Reply& HoldAfter(size_t n) { hold_after = n; return *this; }

  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Announced length when it should differ from the body's.
  std::optional<long long> content_length;
  bool no_content_length = false;
  // Send this many body bytes, then wait for Release() before the rest.
  std::optional<size_t> hold_after;
};

class HttpsTestServer {
 public:
  using Handler = std::function<Reply(const std::string& path)>;
  HttpsTestServer(const TestCert& cert, Handler handler);
  ~HttpsTestServer();

  std::string Url(const std::string& path) const;
  int port() const { return port_; }
  // Lets held bodies go on.
  void Release();
  // Requests seen for `path` so far.
  int Requests(const std::string& path);
  // Blocks until a held body has sent its first part.
  void WaitHeld();

 private:
  void Accept(std::stop_token stop);
  void Serve(std::stop_token stop, int fd);

  Handler handler_;
  void* ctx_ = nullptr;  // SSL_CTX
  int listen_fd_ = -1;
  int port_ = 0;
  std::mutex mu_;  // guards what follows
  std::condition_variable_any cv_;
  bool released_ = false;
  int held_ = 0;
  std::map<std::string, int> requests_;
  std::vector<std::jthread> connections_;
  std::jthread acceptor_;  // last: stopped and joined first
};

}  // namespace tavik::asrmodels::testing
