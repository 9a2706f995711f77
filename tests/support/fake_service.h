// A loopback HTTP service for tests of clients of outside services
// (OpenAI-compatible embeddings and chat completions, and the like): it
// records every request and answers each with the reply its responder picks.
//
//   testsupport::FakeService svc([](const testsupport::RecordedRequest& r) {
//     return testsupport::CannedReply{.body = testsupport::ChatReply("好")};
//   });
//   client.Chat(svc.url(), ...);
//   EXPECT_EQ(svc.requests()[0].target, "/v1/chat/completions");
//
// The responder runs on the server's connection threads, possibly several
// at once. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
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
}

namespace tavik::testsupport {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  http::Headers headers;
  std::string body;
};

struct CannedReply {
  int status = 200;
  std::string body = "";
  std::string content_type = "application/json";
  http::Headers headers = {};  // added to the reply (Location, ...)
  // Waits this long before replying, or until the client goes away.
  Duration delay = Duration::zero();
  // Never replies; returns when the client goes away or the service stops.
  bool hang = false;
};

class FakeService {
 public:
  using Responder = std::function<CannedReply(const RecordedRequest&)>;

  // With `record` false nothing is kept (for load tests).
  explicit FakeService(Responder responder, bool record = true);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // "http://127.0.0.1:<port>"
  std::string url() const;
  uint16_t port() const;

  std::vector<RecordedRequest> requests() const;
  // Blocks until `n` requests have arrived, at most `timeout`; false when
  // they did not.
  bool WaitForRequests(size_t n, Duration timeout = std::chrono::seconds(30)) const;

 private:
  void Serve(http::ResponseWriter& w, http::Request& r);

  const Responder responder_;
  const bool record_;
  mutable std::mutex mu_;  // guards requests_
  mutable std::condition_variable arrived_;
  std::vector<RecordedRequest> requests_;
  std::unique_ptr<http::Server> server_;  // last: stopped before the rest goes
};

// {"data": [{"index": i, "embedding": [...]}, ...]} with the entries in the
// order given.
std::string EmbeddingsReply(std::span<const std::pair<int64_t, std::vector<float>>> entries);
// {"choices": [{"message": {"role": "assistant", "content": <content>}}]}
std::string ChatReply(std::string_view content);

}  // namespace tavik::testsupport
