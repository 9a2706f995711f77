/*
 * Runs a real HTTP server on a loopback port and answers from a callback. Every request goes
 * through Serve, which reads it, asks the responder for a reply, stores the request under mu_ and
 * wakes WaitForRequests, and only then waits or writes the reply. So a test can see a request as
 * arrived while its client is still held. Two free functions build JSON bodies for such replies.
 */
#include "tests/support/fake_service.h"

#include <condition_variable>
#include <cstdlib>
#include <iostream>

#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/http/server.h"
#include "platform/json/writer.h"
#include "tests/support/time_limits.h"

namespace tavik::testsupport {

FakeService::FakeService(Responder responder, bool record)
    : responder_(std::move(responder)), record_(record) {
  // Port 0 lets the system pick a free port; url() and port() ask the server which one it got.
  auto server = http::Server::Start({.addr = "127.0.0.1:0"}, [this](http::ResponseWriter& w, http::Request& r) {
    Serve(w, r);
  });
  if (!server) {
    std::cerr << "fake service: " << server.error().message() << "\n";
    std::abort();
  }
  server_ = std::move(*server);
}

FakeService::~FakeService() { server_->Shutdown(std::chrono::seconds(0)); }

std::string FakeService::url() const { return "http://" + server_->addr(); }

uint16_t FakeService::port() const { return server_->port(); }

std::vector<RecordedRequest> FakeService::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// With record_ false the list stays empty, so waiting for one or more requests ends in false at
// the time limit.
bool FakeService::WaitForRequests(size_t n, Duration timeout) const {
  std::unique_lock lock(mu_);
  return arrived_.wait_for(lock, Limit(timeout), [&] { return requests_.size() >= n; });
}

void FakeService::Serve(http::ResponseWriter& w, http::Request& r) {
  RecordedRequest rec{r.method(), r.target(), r.headers(), r.ReadAll().value_or("<unread>")};
  CannedReply reply = responder_(rec);
  if (record_) {
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(rec));
  }
  arrived_.notify_all();
  if (reply.hang || reply.delay > Duration::zero()) {
    std::mutex m;
    std::unique_lock lock(m);
    // Nothing notifies `gone` and its predicate is false, so only the request's stop token or the
    // delay ends these waits.
    std::condition_variable_any gone;
    if (reply.hang) {
      gone.wait(lock, r.context().token(), [] { return false; });
      return;
    }
    gone.wait_for(lock, r.context().token(), reply.delay, [] { return false; });
    if (r.context().Cancelled()) return;
  }
  for (const http::Headers::Field& f : reply.headers) w.header().Add(f.name, f.value);
  // Set after the added fields, so a non-empty content_type replaces a Content-Type given in
  // `headers`.
  if (!reply.content_type.empty()) w.header().Set("Content-Type", reply.content_type);
  w.WriteHeader(reply.status);
  (void)w.Write(reply.body);
}

std::string EmbeddingsReply(std::span<const std::pair<int64_t, std::vector<float>>> entries) {
  std::string out;
  json::Writer w(out);
  w.BeginObject().Key("object").String("list").Key("data").BeginArray();
  // The index comes from the pair, not from its position, so a test can send entries out of order.
  for (const auto& [index, vec] : entries) {
    w.BeginObject().Key("object").String("embedding").Key("index").Int(index).Key("embedding");
    w.BeginArray();
    for (float v : vec) w.Float(v);
    w.EndArray().EndObject();
  }
  w.EndArray().Key("model").String("fake").EndObject();
  return out;
}

std::string ChatReply(std::string_view content) {
  std::string out;
  json::Writer w(out);
  w.BeginObject().Key("id").String("chatcmpl-fake").Key("object").String("chat.completion");
  w.Key("choices").BeginArray().BeginObject().Key("index").Int(0).Key("message").BeginObject();
  w.Key("role").String("assistant").Key("content").String(content).EndObject();
  w.Key("finish_reason").String("stop").EndObject().EndArray().EndObject();
  return out;
}

}  // namespace tavik::testsupport
