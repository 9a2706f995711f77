/*
 * Checks the metrics and profiling handlers over real HTTP on the loopback interface. Each test
 * fills a Router, starts a LoopbackServer over it and reads the pages back with Fetch; PprofServer
 * adds a wrapper that counts the mounted handlers and marks their replies. The metrics text is
 * also passed to promtool, and the profile test covers a client that leaves in the middle of a
 * recording.
 */
#include "obs/http_handlers.h"

#include <dlfcn.h>

#include <atomic>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/strings.h"
#include "obs/pages.h"
#include "obs/promtool_test_util.h"
#include "platform/http/client.h"
#include "platform/http/server.h"

namespace tavik::obs {
namespace {

using namespace std::chrono_literals;

// A loopback server over `router`, shut down with the test.
class LoopbackServer {
 public:
  explicit LoopbackServer(const http::Router& router) {
    http::ServerOptions options;
    // Port 0 lets the system choose a free port, so parallel runs do not collide; Url() reads the
    // actual one from addr().
    options.addr = "127.0.0.1:0";
    auto s = http::Server::Start(std::move(options), router.AsHandler());
    EXPECT_TRUE(s.has_value()) << s.error().message();
    if (s) server_ = std::move(*s);
  }
  ~LoopbackServer() {
    // The pointer is null when the start failed, which the constructor records without aborting.
    if (server_) server_->Shutdown(1s);
  }
  std::string Url(std::string_view path) const { return "http://" + server_->addr() + std::string(path); }

 private:
  std::unique_ptr<http::Server> server_;
};

http::ClientRequest Req(std::string url, std::string method = "GET", std::string body = "") {
  http::ClientRequest req;
  req.url = std::move(url);
  req.method = std::move(method);
  req.body = std::move(body);
  return req;
}

http::ClientResponse Fetch(const std::string& url, std::string method = "GET", std::string body = "") {
  http::Client client;
  auto r = client.Do(Req(url, std::move(method), std::move(body)));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  // A failed transfer has already been recorded as a test failure; the empty response lets the
  // caller's checks go on without touching a missing value.
  return r.value_or(http::ClientResponse{});
}

TEST(MetricsHandler, ServesTheTextWhateverTheRequest) {
  // A registry of its own, so the whole body can be compared exactly.
  Registry reg;
  reg.Counter("files_total", "h")->Inc({"status", "done"});
  http::Router router;
  router.Handle("/metrics", MetricsHandler(reg));
  LoopbackServer server(router);
  for (const char* method : {"GET", "POST", "PUT"}) {
    SCOPED_TRACE(method);
    http::ClientResponse r = Fetch(server.Url("/metrics"), method, "ignored body");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_EQ(r.body, "# HELP files_total h\n# TYPE files_total counter\nfiles_total{status=\"done\"} 1\n");
  }
}

// The process registry as the running service fills it, served by a real
// server and read back over the wire, passes promtool. The only remarks
// allowed are promtool's naming lint on the two wait-time gauges, whose
// "_total" names are fixed.
TEST(MetricsHandler, PromtoolAcceptsTheServedProcessMetrics) {
  // This registry is shared by the process, so the exact counts below hold only while no other
  // test adds to the same series.
  Registry& reg = defaultRegistry();
  reg.GaugeFunc("tavik_db_write_wait_seconds_total", "写连接累计等待秒数（全部目录库合计，用 rate() 观察争用）",
                [] { return 0.25; });
  reg.GaugeFunc("tavik_db_read_wait_seconds_total", "读连接池累计等待秒数（全部目录库合计）", [] { return 1e-05; });
  reg.GaugeFunc("tavik_task_queue_depth", "索引任务队列中等待的任务数", [] { return 3.0; });
  reg.GaugeFunc("tavik_side_queue_depth", "插件旁路任务队列中等待的任务数", [] { return 0.0; });
  for (const char* s : {"done", "done", "skipped", "failed"}) indexFilesTotal()->Inc({"status", s});
  externalFailuresTotal()->Inc({"dep", "ffmpeg"});
  indexStageSeconds()->Observe(0.02, {"stage", "probe"});
  // The "+Inf" bucket counts every observation, so its value is 1 for "vlm" however large the
  // observed time is.
  indexStageSeconds()->Observe(4000, {"stage", "vlm"});
  http::Router router;
  router.Handle("GET /api/metrics", MetricsHandler(reg));
  LoopbackServer server(router);
  http::ClientResponse r = Fetch(server.Url("/api/metrics"));
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("tavik_index_files_total{status=\"done\"} 2\n"), std::string::npos);
  EXPECT_NE(r.body.find("tavik_index_stage_seconds_bucket{stage=\"vlm\",le=\"+Inf\"} 1\n"), std::string::npos);
  PromtoolResult check = PromtoolCheck(r.body);
  std::string remarks = check.output;
  for (const char* lint : {"tavik_db_read_wait_seconds_total non-counter metrics should not have \"_total\" suffix\n",
                           "tavik_db_write_wait_seconds_total non-counter metrics should not have \"_total\" suffix\n"}) {
    // Each remark is cut out at most once and may be absent; anything promtool says beyond these
    // two stays in the string and fails the test.
    const size_t at = remarks.find(lint);
    if (at != std::string::npos) remarks.erase(at, std::strlen(lint));
  }
  // promtool ends with 3 when it has only lint remarks, and with 0 when it has none.
  EXPECT_TRUE(check.status == 0 || check.status == 3) << check.output;
  EXPECT_EQ(remarks, "") << r.body;
}

// Mounts the pages behind a wrapper that marks its replies.
class PprofServer {
 public:
  explicit PprofServer(std::string_view prefix) {
    MountPprof(router_, prefix, [this](http::Handler h) {
      // Runs once for each mounted route, not for each request, which is what lets the test
      // compare it with the number of routes.
      ++wrapped_;
      return [h](http::ResponseWriter& w, http::Request& r) {
        // Set before the inner handler runs, because that handler sends the headers.
        w.header().Set("X-Checked", "yes");
        h(w, r);
      };
    });
    // The router keeps registration errors to itself, so they are asked for before it is served.
    EXPECT_FALSE(router_.error().has_value()) << router_.error()->message();
    server_ = std::make_unique<LoopbackServer>(router_);
  }
  std::string Url(std::string_view path) const { return server_->Url(path); }
  int wrapped() const { return wrapped_; }

 private:
  http::Router router_;
  int wrapped_ = 0;
  // Declared last and so destroyed first: the server shuts down while the router still exists.
  std::unique_ptr<LoopbackServer> server_;
};

TEST(MountPprof, EveryRouteGoesThroughTheWrapperForEveryMethod) {
  PprofServer s("/api/debug/pprof/");
  // The base, then cmdline, profile, symbol and trace, make 5; the six named profiles bring it to
  // 11. The prefix here ends in "/" and that of the other tests does not; both forms must work.
  EXPECT_EQ(s.wrapped(), 11);
  struct Case {
    const char* path;
    int status;
    const char* type;
    const char* contains;
  };
  // The trace asks for 0.02 seconds at one sample every 10 ms, hence 2 samples. The last two paths
  // have no route of their own and reach the base handler, so their 404 still carries the
  // wrapper's mark. The profile page is left to its own test.
  const Case cases[] = {
      {"/api/debug/pprof/", 200, "text/html; charset=utf-8", "href=\"threadcreate\""},
      {"/api/debug/pprof/cmdline", 200, "text/plain; charset=utf-8", "_test"},
      {"/api/debug/pprof/symbol", 200, "text/plain; charset=utf-8", "num_symbols: 1\n"},
      {"/api/debug/pprof/trace?seconds=0.02", 200, "text/plain; charset=utf-8", "2 samples every 10ms"},
      {"/api/debug/pprof/allocs", 200, "text/plain; charset=utf-8", "uordblks"},
      {"/api/debug/pprof/block", 200, "text/plain; charset=utf-8", "state R (running)"},
      {"/api/debug/pprof/threads", 200, "text/plain; charset=utf-8", "state R (running)"},
      {"/api/debug/pprof/heap", 200, "text/plain; charset=utf-8", "VmRSS:"},
      {"/api/debug/pprof/mutex", 200, "text/plain; charset=utf-8", "all threads:"},
      {"/api/debug/pprof/threadcreate", 200, "text/plain; charset=utf-8", "threads alive"},
      {"/api/debug/pprof/goroutine", 404, "text/plain; charset=utf-8", "Unknown profile\n"},
      {"/api/debug/pprof/deeper/path", 404, "text/plain; charset=utf-8", "Unknown profile\n"},
  };
  for (const char* method : {"GET", "POST", "DELETE"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(method) + " " + c.path);
      http::ClientResponse r = Fetch(s.Url(c.path), method);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.headers.Get("Content-Type"), c.type);
      EXPECT_EQ(r.headers.Get("X-Checked"), "yes");
      EXPECT_NE(r.body.find(c.contains), std::string::npos) << r.body.substr(0, 300);
    }
  }
}

TEST(MountPprof, SymbolReadsAddressesFromPostBodyOrQuery) {
  PprofServer s("/debug/pprof");
  // An exported library function gives an address whose demangled name is known in advance.
  const std::string addr = Sprintf("%#x", reinterpret_cast<uintptr_t>(dlsym(RTLD_DEFAULT, "_ZNSt6chrono3_V212system_clock3nowEv")));
  const std::string want = "num_symbols: 1\n" + addr + " std::chrono::_V2::system_clock::now()\n";
  // The body holds two addresses joined by "+". No function lies at 0x1, so it gets no line in the
  // answer.
  EXPECT_EQ(Fetch(s.Url("/debug/pprof/symbol"), "POST", addr + "+0x1").body, want);
  EXPECT_EQ(Fetch(s.Url("/debug/pprof/symbol?" + addr)).body, want);
}

TEST(MountPprof, ProfileServesACpuProfileAndEndsWhenTheClientLeaves) {
  PprofServer s("/debug/pprof");
  http::ClientResponse r = Fetch(s.Url("/debug/pprof/profile?seconds=1"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/octet-stream");
  // The profile format opens with five 8-byte words, 40 bytes in all; the first is 0 and the
  // second gives the 3 header words that follow it.
  ASSERT_GE(r.body.size(), 40u);
  uint64_t header[4];
  std::memcpy(header, r.body.data(), sizeof header);
  EXPECT_EQ(header[0], 0u);
  EXPECT_EQ(header[1], 3u);

  // A client that gives up: the recording stops with it, so the next one can
  // start.
  http::ClientOptions options;
  options.timeout = 300ms;
  http::Client impatient(options);
  // The recording would last an hour, so the 300 ms timeout is certain to end the request first.
  EXPECT_FALSE(impatient.Do(Req(s.Url("/debug/pprof/profile?seconds=3600"))).has_value());
  // The abandoned handler still holds the recording for a moment after the
  // profiler stops (it reads the file back), so a busy machine may answer
  // "already in use" briefly; it must not stay that way.
  http::ClientResponse next;
  for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
    next = Fetch(s.Url("/debug/pprof/profile?seconds=1"));
    // Only the "already in use" answer is tried again; any other reply, good or bad, leaves the
    // loop and is judged below. If the 20 seconds run out, the last busy reply fails that check.
    if (next.status != 500 || next.body.find("already in use") == std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(next.status, 200) << next.body;
}

}  // namespace
}  // namespace tavik::obs
