// A loopback stand-in for the advertising platforms' APIs: per-route queues
// of scripted replies and a log of every request, for the ad-sync tests.
//
//   testsupport::FakePlatform api;
//   api.Push("GET /v26.0/me/adaccounts", {.body = testsupport::AdsyncFixture("meta/adaccounts_page1.json")});
//   api.Push("/v26.0/act_1/ads", {.status = 429, .headers = {{"Retry-After", "2"}}});
//   ... provider with Endpoints at api.url() ...
//   EXPECT_EQ(api.log()[0].Query("access_token"), "tok");
//
// A route is "METHOD /path" or just "/path" (any method); the method-bound
// queue is tried first. A request whose queues are empty gets 404 with
// {"error":"no scripted reply"}. Replies can wait before their head (until
// the client goes away), go out chunked, stall part way, or, in raw form,
// announce a longer body than they send and then drop the connection.
//
// Thread-safe: requests are served on the server's threads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "platform/http/headers.h"

namespace tavik::http {
class Request;
class ResponseWriter;
class Server;
}  // namespace tavik::http

namespace tavik::testsupport {

struct PlatformReply {
  int status = 200;
  std::string body = "";
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::string content_type = "application/json";
  // Waits this long before the head, or until the client goes away.
  Duration delay = Duration::zero();
  // Raw: announces this Content-Length, sends `body` (shorter) and closes.
  std::optional<int64_t> declared_length = {};
  // Sent chunked, without a Content-Length.
  bool chunked = false;
  // Sends this many bytes of `body`, then waits until the client goes away.
  std::optional<size_t> stall_after = {};
  // Runs on the server's thread once the request is logged, before the
  // reply: lets a test act while its client waits.
  std::function<void()> before = {};
};

struct LoggedRequest {
  std::string method;
  std::string path;    // decoded, without the query
  std::string target;  // as sent
  std::vector<std::pair<std::string, std::string>> query;  // decoded pairs, in order
  http::Headers headers;
  std::string body;

  // The first value of `key`, or "".
  std::string Query(std::string_view key) const;
  bool HasQuery(std::string_view key) const;
};

class FakePlatform {
 public:
  FakePlatform();
  ~FakePlatform();
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  // "http://127.0.0.1:<port>"
  std::string url() const;

  // Queues `reply` for `route`.
  void Push(const std::string& route, PlatformReply reply);
  // Queues the fixture file as a 200 JSON reply.
  void PushFixture(const std::string& route, std::string_view fixture);

  std::vector<LoggedRequest> log() const;
  // Logged requests whose path is `path`.
  std::vector<LoggedRequest> Requests(std::string_view path) const;
  // Replies still queued, over all routes.
  size_t Pending() const;

 private:
  void Serve(http::ResponseWriter& w, http::Request& r);

  mutable std::mutex mu_;  // guards queues_ and log_
  std::map<std::string, std::deque<PlatformReply>> queues_;
  std::vector<LoggedRequest> log_;
  std::unique_ptr<http::Server> server_;  // last: shut down first
};

// The text of tests/fixtures/adsync/<name>; aborts when it is missing.
std::string AdsyncFixture(std::string_view name);

}  // namespace tavik::testsupport
