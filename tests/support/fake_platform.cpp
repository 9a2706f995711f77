/*
 * Runs a loopback HTTP server that answers with replies a test has queued beforehand and logs each
 * request. Push and PushFixture add to a queue per route, and Serve records the request, takes the
 * oldest reply that matches and plays it back, with a delay, a false length or a stall if the
 * reply asks for one. The queues and the log are shared by the test and the server's handlers, so
 * mu_ guards both.
 */
#include "tests/support/fake_platform.h"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/http/server.h"
#include "platform/http/url.h"

namespace tavik::testsupport {

// A repeated key gives its first value. An absent key gives "" just like an empty value, which is
// why HasQuery exists.
std::string LoggedRequest::Query(std::string_view key) const {
  for (const auto& [k, v] : query) {
    if (k == key) return v;
  }
  return "";
}

bool LoggedRequest::HasQuery(std::string_view key) const {
  for (const auto& [k, v] : query) {
    if (k == key) return true;
  }
  return false;
}

FakePlatform::FakePlatform() {
  auto server = http::Server::Start({.addr = "127.0.0.1:0"},
                                    [this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); });
  if (!server) {
    std::cerr << "fake platform: " << server.error().message() << "\n";
    std::abort();
  }
  server_ = std::move(*server);
}

FakePlatform::~FakePlatform() { server_->Shutdown(std::chrono::seconds(0)); }

std::string FakePlatform::url() const { return "http://" + server_->addr(); }

void FakePlatform::Push(const std::string& route, PlatformReply reply) {
  std::lock_guard lock(mu_);
  queues_[route].push_back(std::move(reply));
}

void FakePlatform::PushFixture(const std::string& route, std::string_view fixture) {
  Push(route, {.body = AdsyncFixture(fixture)});
}

std::vector<LoggedRequest> FakePlatform::log() const {
  std::lock_guard lock(mu_);
  return log_;
}

std::vector<LoggedRequest> FakePlatform::Requests(std::string_view path) const {
  std::vector<LoggedRequest> out;
  // Iterates over the copy that log() returns, so moving entries out leaves the real log intact.
  for (LoggedRequest& r : log()) {
    if (r.path == path) out.push_back(std::move(r));
  }
  return out;
}

// Zero means that every queued reply has been taken, which lets a test check that its whole script
// was used.
size_t FakePlatform::Pending() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [route, q] : queues_) n += q.size();
  return n;
}

void FakePlatform::Serve(http::ResponseWriter& w, http::Request& r) {
  LoggedRequest rec;
  rec.method = r.method();
  rec.path = r.path();
  rec.target = r.target();
  for (const auto& [k, v] : http::ParseQuery(r.raw_query())) rec.query.emplace_back(k, v);
  rec.headers = r.headers();
  rec.body = r.ReadAll().value_or("<unread>");

  std::optional<PlatformReply> reply;
  {
    // The lock covers only logging and choosing, so a delayed or stalled reply does not block
    // Push, log or other requests.
    std::lock_guard lock(mu_);
    log_.push_back(rec);
    // A queue for "GET /x" is tried before one for "/x"; the second serves any method once the
    // first is empty or absent.
    for (const std::string& key : {rec.method + " " + rec.path, rec.path}) {
      auto it = queues_.find(key);
      if (it != queues_.end() && !it->second.empty()) {
        reply = std::move(it->second.front());
        it->second.pop_front();
        break;
      }
    }
  }
  if (!reply) reply = PlatformReply{.status = 404, .body = R"({"error":"no scripted reply"})"};

  // The predicate is always false, so a wait ends only by its timeout or by the cancellation of
  // the request. Without a duration, only cancellation ends it.
  auto wait = [&](std::optional<Duration> d) {
    std::mutex m;
    std::unique_lock lock(m);
    std::condition_variable_any gone;
    if (d) {
      gone.wait_for(lock, r.context().token(), *d, [] { return false; });
    } else {
      gone.wait(lock, r.context().token(), [] { return false; });
    }
  };
  if (reply->before) reply->before();
  if (reply->delay > Duration::zero()) {
    wait(reply->delay);
    if (r.context().Cancelled()) return;
  }
  for (const auto& [k, v] : reply->headers) w.header().Add(k, v);
  if (!reply->content_type.empty()) w.header().Set("Content-Type", reply->content_type);
  if (reply->declared_length) w.header().Set("Content-Length", std::to_string(*reply->declared_length));
  w.WriteHeader(reply->status);
  if (reply->chunked) (void)w.Flush();
  // Sends just the first *stall_after bytes, flushes them so that the client sees them, then
  // leaves the reply unfinished until the request is cancelled.
  if (reply->stall_after) {
    (void)w.Write(std::string_view(reply->body).substr(0, *reply->stall_after));
    (void)w.Flush();
    wait(std::nullopt);
    return;
  }
  (void)w.Write(reply->body);
  if (reply->declared_length) (void)w.Flush();
}

std::string AdsyncFixture(std::string_view name) {
  std::string path = std::string(TAVIK_ADSYNC_FIXTURE_DIR) + "/" + std::string(name);
  std::ifstream in(path, std::ios::binary);
  // A missing fixture stops the whole test program, so it cannot pass for an empty reply.
  if (!in) {
    std::cerr << "missing ad-sync fixture " << path << "\n";
    std::abort();
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace tavik::testsupport
