// The desktop window reaches the service through the bridge handler and its
// panel proxy; a browser reaches it over loopback HTTP. Both against the
// same service in one run:
//   - GET /api/overview (about 200 bytes of JSON), requests/s with
//     BENCH_DESKTOP_THREADS callers for BENCH_DESKTOP_SECONDS each;
//   - a BENCH_DESKTOP_MB (200) MB file streamed with a Range request, MB/s,
//     best of three.
// Prints both figures of each path and the ratios (window / direct).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/path.h"
#include "bench/support/measure.h"
#include "desktop/bridge.h"
#include "desktop/shell.h"
#include "platform/http/client.h"
#include "platform/http/file_server.h"
#include "platform/http/request.h"
#include "platform/http/router.h"
#include "platform/http/server.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace tavik;

// Unset, non-numeric, zero and negative values all give the fallback, because atoi returns 0 for
// text with no leading number. Trailing text is ignored, so "8x" reads as 8.
int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

// One fixed body, so the direct and the window runs carry the same bytes. The two literals join
// into a single line of JSON, and the handler in main adds the newline.
constexpr char kOverview[] =
    R"({"status":"ok","version":"0.1.4","folders":3,"videos":1284,"indexed":1270,"queued":2,)"
    R"("uptime_sec":5231.5,"engines":{"asr":"whisper","embedding":"bge-m3","clip":"cn-clip"},"tasks":[]})";

// Counts what a handler writes, as the window's scheme reply would pass it on.
class CountingWriter final : public http::ResponseWriter {
 public:
  http::Headers& header() override { return headers_; }
  // The first status wins and later calls change nothing; 0 stands for "no status yet".
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  // A write before any WriteHeader implies status 200. Only the length is kept and the data is
  // dropped, so memory stays flat while a large file streams through.
  Result<void> Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    bytes += data.size();
    return {};
  }
  Result<void> Flush() override { return {}; }
  int status() const override { return status_; }
  size_t bytes = 0;

 private:
  http::Headers headers_;
  int status_ = 0;
};

// Builds a GET request without a socket: the target is a bare path and the peer address is empty.
// The headers come by value, so adding Host leaves the caller's set as it was.
std::unique_ptr<http::Request> InProcess(const std::string& target, http::Headers headers = {}) {
  headers.Set("Host", "main");
  auto r = http::Request::Make({.method = "GET", .target = target, .headers = std::move(headers),
                                .remote_addr = "", .content_length = 0, .context = Context::Background()},
                               nullptr);
  return r ? std::move(*r) : nullptr;
}

// Requests per second of `one` run by `threads` callers for `seconds`.
double Rate(int threads, int seconds, const std::function<bool()>& one) {
  std::atomic<bool> stop = false;
  std::atomic<int64_t> done = 0, failed = 0;
  std::vector<std::jthread> workers;
  const auto start = Clock::now();
  for (int i = 0; i < threads; ++i) {
    // The workers hold the counters, the stop flag and `one` by reference. That holds because they
    // are all joined below, before this function returns.
    workers.emplace_back([&] {
      // Relaxed order is enough here: the flag guards no other data, and a worker that sees it
      // late merely makes a few more calls.
      while (!stop.load(std::memory_order_relaxed)) {
        if (one()) {
          done.fetch_add(1, std::memory_order_relaxed);
        } else {
          failed.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  // Destroying the jthreads joins them, after each has finished the call it was in. The counts are
  // final from here on, and the clock is read afterwards so that the time covers those last calls
  // too.
  workers.clear();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  // Failures are reported but left out of the rate, which counts only calls where `one` returned
  // true.
  if (failed > 0) std::fprintf(stderr, "bench_desktop: %lld failed requests\n", static_cast<long long>(failed.load()));
  return static_cast<double>(done.load()) / secs;
}

// MB/s of `one`, which streams `size` bytes, best of three.
double Throughput(int64_t size, const std::function<int64_t()>& one) {
  double best = 0;
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    int64_t got = one();
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    // One short or failed run voids the whole measurement: 0 is returned even if an earlier run
    // succeeded, so a partial transfer cannot pass for a fast one.
    if (got != size) {
      std::fprintf(stderr, "bench_desktop: streamed %lld of %lld bytes\n", static_cast<long long>(got),
                   static_cast<long long>(size));
      return 0;
    }
    // A megabyte is 2^20 bytes here: 209,715,200 bytes in 0.5 s count as 400 MB/s.
    best = std::max(best, static_cast<double>(size) / (1 << 20) / secs);
  }
  return best;
}

}  // namespace

int main() {
  const int threads = EnvInt("BENCH_DESKTOP_THREADS", 4);
  const int seconds = EnvInt("BENCH_DESKTOP_SECONDS", 3);
  // The shift turns megabytes into bytes, 200 becoming 209,715,200. The widening to 64 bits comes
  // first, so 2048 MB and more do not overflow an int.
  const int64_t size = static_cast<int64_t>(EnvInt("BENCH_DESKTOP_MB", 200)) << 20;

  const TempDir scratch = benchsupport::ScratchDir("bench-desktop-");
  const std::string dir = scratch.path();
  const std::string video = path::Join(dir, "video.mp4");
  {
    std::string block(1 << 20, '\0');
    // A pattern that repeats every 251 bytes: 0, 7, 14 and so on, wrapping at i = 36, where 252 %
    // 251 gives 1.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 % 251);
    std::string data;
    // Reserving the full size first spares the appends below from reallocating and copying what is
    // already there.
    data.reserve(static_cast<size_t>(size));
    while (static_cast<int64_t>(data.size()) < size) data += block;
    data.resize(static_cast<size_t>(size));
    if (!WriteFile(video, data)) return 1;
  }

  http::Router router;
  router.Handle("GET /api/overview", [](http::ResponseWriter& w, http::Request&) {
    w.header().Set("Content-Type", "application/json; charset=utf-8");
    (void)w.Write(std::string(kOverview) + "\n");
  });
  // The handler holds `video` by reference, so the path has to outlive the service; it does, being
  // declared earlier in main.
  router.Handle("GET /api/video", [&](http::ResponseWriter& w, http::Request& r) { http::ServeFile(w, r, video); });
  // Port 0 lets the system pick a free port. The real one is known only after the start, which is
  // why the base URL is built from addr().
  auto service = http::Server::Start({.addr = "127.0.0.1:0"}, router.AsHandler());
  if (!service) {
    std::fprintf(stderr, "bench_desktop: %s\n", service.error().message().c_str());
    return 1;
  }
  const std::string base = "http://" + (*service)->addr();

  desktop::App app;
  // The proxy is given the same base URL as the direct client, so both paths end at the same
  // handlers in the same service.
  Result<http::Handler> proxy = desktop::newPanelProxy(base);
  if (!proxy) return 1;
  http::Handler window = desktop::NewBridgeHandler(app, *proxy);
  http::Client client({.max_redirects = 0, .proxy = http::ProxyConfig{}});

  const double direct_rps = Rate(threads, seconds, [&] {
    Result<http::ClientResponse> r = client.Do({.url = base + "/api/overview"});
    return r && r->status == 200;
  });
  const double window_rps = Rate(threads, seconds, [&] {
    // Every call makes its own request and writer, so the callers share nothing but the handler.
    // The cost of building the request counts towards the window's figure.
    auto r = InProcess("/api/overview");
    CountingWriter w;
    window(w, *r);
    return w.status() == 200 && w.bytes > 0;
  });

  // The last position of a byte range is inclusive, hence size - 1: for 200 MB it is 0-209715199.
  // The range spans the whole file, yet a served range is answered with 206, not 200.
  const std::string range = "bytes=0-" + std::to_string(size - 1);
  const double direct_mbs = Throughput(size, [&] {
    int64_t got = 0;
    http::Headers h;
    h.Set("Range", range);
    Result<http::ClientResponse> r = client.DoStream({.url = base + "/api/video", .headers = h},
                                                     [&](std::string_view chunk) -> Result<void> {
                                                       // Chunks are counted and dropped, as CountingWriter
                                                       // does on the window's side, so neither path pays
                                                       // for storing the file.
                                                       got += static_cast<int64_t>(chunk.size());
                                                       return {};
                                                     });
    // A wrong status gives -1, which never equals the size, so Throughput reports it and returns
    // 0.
    return r && r->status == 206 ? got : -1;
  });
  const double window_mbs = Throughput(size, [&] {
    http::Headers h;
    h.Set("Range", range);
    auto r = InProcess("/api/video", h);
    CountingWriter w;
    window(w, *r);
    return w.status() == 206 ? static_cast<int64_t>(w.bytes) : -1;
  });

  (*service)->Shutdown(std::chrono::seconds(2));

  // A direct figure of 0 prints a ratio of 0 instead of dividing by it; the line below does the
  // same.
  std::printf("bench_desktop GET /api/overview (%d callers, %ds each): direct %.0f requests/s, window %.0f requests/s, "
              "ratio %.2f (goal >= 0.70)\n",
              threads, seconds, direct_rps, window_rps, direct_rps > 0 ? window_rps / direct_rps : 0);
  std::printf("bench_desktop %lld MB with Range (best of 3): direct %.0f MB/s, window %.0f MB/s, ratio %.2f "
              "(goal >= 0.80)\n",
              static_cast<long long>(size >> 20), direct_mbs, window_mbs, direct_mbs > 0 ? window_mbs / direct_mbs : 0);
  return 0;
}
