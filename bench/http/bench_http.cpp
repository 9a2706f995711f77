// Requests per second and latency of a trivial JSON route over loopback
// keep-alive connections.
//
//   bench_http                      serve and drive in one process
//   bench_http serve                serve only; prints "listening <addr>"
//                                   and runs until SIGINT or SIGTERM
//   bench_http drive <port> [connections] [seconds]
//   bench_http idle <port> <connections> <pid>...
//                                   opens the connections, sends one
//                                   request on each and keeps them open
//                                   and idle; prints how much the resident
//                                   memory of the processes grew
#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/owned_fd.h"
#include "httpx/httpx.h"
#include "platform/http/router.h"
#include "platform/http/server.h"

namespace bench {

// Becomes a nested object inside Overview, so the reply isn't just a flat list of fields.
struct Engines {
  std::string asr;
  std::string embedding;
  std::string clip;
};
// Boost.Describe makes the listed members visible to generic code at compile time. A field added
// to the struct must be added here too, or such code won't see it.
BOOST_DESCRIBE_STRUCT(Engines, (), (asr, embedding, clip))

// About 200 bytes of JSON, the size of the panel's overview polls.
struct Overview {
  std::string status;
  std::string version;
  int folders = 0;
  int64_t videos = 0;
  int64_t indexed = 0;
  int queued = 0;
  double uptime_sec = 0;
  Engines engines;
  std::vector<std::string> tasks;
};
BOOST_DESCRIBE_STRUCT(Overview, (),
                      (status, version, folders, videos, indexed, queued, uptime_sec, engines, tasks))

using Clock = std::chrono::steady_clock;

tavik::OwnedFd Connect(uint16_t port) {
  tavik::OwnedFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fd.reset();
  return fd;
}

// One request and its whole reply (Content-Length framing) on a kept connection.
bool RoundTrip(int fd, const std::string& req, std::string& buf) {
  // A short send counts as failure; the request is a few dozen bytes, so it normally goes out in
  // one call.
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return false;
  // Starting empty is right because a connection carries one request at a time, so no bytes of a
  // next reply can be waiting. Reusing the string also keeps its memory between calls.
  buf.clear();
  // npos means that the end of the headers hasn't been seen yet; afterwards it is the full size of
  // the reply.
  size_t need = std::string::npos;
  char tmp[8192];
  while (true) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    // Zero means that the server closed the connection before the reply was complete, a negative
    // value that the call failed.
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    if (need == std::string::npos) {
      size_t end = buf.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      size_t cl = buf.find("Content-Length: ");
      // The header must be present, in exactly this spelling, and lie before the blank line; a
      // match inside the body doesn't count. Replies without a length are therefore failures.
      if (cl == std::string::npos || cl > end) return false;
      // The 4 skips the blank line and the 16 is the length of "Content-Length: ". With the
      // headers ending at offset 120 and a length of 200, the reply is complete at 324 bytes.
      need = end + 4 + std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
    }
    if (buf.size() >= need) return true;
  }
}

// Each connection gets its own thread, which sends the next request only after the full reply to
// the last one. The number of requests in flight thus can't exceed the number of connections, and
// a slower server also receives fewer requests. Returns 1 if any connection failed or nothing
// completed.
int Drive(uint16_t port, int connections, double seconds) {
  const std::string req = "GET /api/overview HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  // Sized before the threads start, so the elements stay in place. Each thread writes only to its
  // own, and the main thread reads them after joining, so no lock is needed.
  std::vector<std::vector<float>> latencies(static_cast<size_t>(connections));
  std::vector<std::jthread> threads;
  for (int c = 0; c < connections; ++c) {
    // c is copied because the loop changes it while threads start; the rest is shared by reference
    // and outlives the threads.
    threads.emplace_back([&, c] {
      tavik::OwnedFd fd = Connect(port);
      if (!fd.valid()) {
        ++failures;
        return;
      }
      std::string buf;
      auto& lat = latencies[static_cast<size_t>(c)];
      // Room for about a million samples, 4 MB per connection, so the vector rarely has to grow
      // between measurements.
      lat.reserve(1 << 20);
      while (!stop.load(std::memory_order_relaxed)) {
        auto t0 = Clock::now();
        if (!RoundTrip(fd.get(), req, buf)) {
          ++failures;
          // A broken connection isn't reopened: its thread ends, and the samples it took before
          // still count.
          break;
        }
        lat.push_back(std::chrono::duration<float, std::micro>(Clock::now() - t0).count());
      }
    });
  }
  auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  // Must come before clear(), which joins the threads. They watch this flag and not the stop token
  // of jthread, so without it the join would not return while the server keeps answering.
  stop = true;
  threads.clear();
  // Taken after the join, so the time for the last requests in flight is included, as are their
  // samples.
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<float> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  if (all.empty()) {
    std::fprintf(stderr, "bench_http: no request completed\n");
    return 1;
  }
  std::sort(all.begin(), all.end());
  // Picks a sample by rank from the sorted list: with 1000 samples, p50 is index 500. The min
  // keeps p = 1 inside the vector, and the division turns microseconds into milliseconds.
  auto pct = [&](double p) { return all[std::min(all.size() - 1, static_cast<size_t>(p * all.size()))] / 1000.0; };
  std::printf("bench_http: %d connections, %.1f s: %.0f requests/s, p50 %.3f ms, p99 %.3f ms%s\n",
              connections, elapsed, static_cast<double>(all.size()) / elapsed, pct(0.50), pct(0.99),
              failures.load() ? " (with failed connections)" : "");
  return failures.load() ? 1 : 0;
}

// Resident kilobytes and threads of a process, from /proc.
struct Footprint {
  long rss_kb = 0;
  long threads = 0;
};

// Adds up all the given processes. One whose status file can't be opened contributes nothing. The
// file has one "Key: value" per line, so the loop reads the key, takes the number if it is wanted,
// and skips the rest of the line.
Footprint Measure(const std::vector<int>& pids) {
  Footprint total;
  for (int pid : pids) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long value = 0;
    while (in >> key) {
      if (key == "VmRSS:" && in >> value) total.rss_kb += value;
      if (key == "Threads:" && in >> value) total.threads += value;
      in.ignore(1 << 12, '\n');
    }
  }
  return total;
}

// Compares the processes' memory before the connections open and while they sit idle. Returns 0
// only if every connection opened and still answered at the end.
int Idle(uint16_t port, int connections, const std::vector<int>& pids) {
  const std::string req = "GET /api/overview HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const Footprint before = Measure(pids);
  std::vector<tavik::OwnedFd> fds;
  fds.reserve(static_cast<size_t>(connections));
  std::string buf;
  int failed = 0;
  for (int i = 0; i < connections; ++i) {
    tavik::OwnedFd fd = Connect(port);
    // The request makes the server go through a full exchange, so the memory measured is that of a
    // used connection. On failure the descriptor closes at the end of this pass.
    if (!fd.valid() || !RoundTrip(fd.get(), req, buf)) {
      ++failed;
      continue;
    }
    // Holding the descriptor here keeps the connection open until the function returns.
    fds.push_back(std::move(fd));
  }
  // Let whatever the server does after a reply settle.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const Footprint after = Measure(pids);
  // Every connection is still served.
  int alive = 0;
  // Done after the second measurement, so the memory these requests need isn't counted.
  for (const tavik::OwnedFd& fd : fds) alive += RoundTrip(fd.get(), req, buf) ? 1 : 0;
  // Growth is averaged over the connections that opened: 40,960 kB more for 10,000 connections
  // prints as +40.0 MB and 4.1 KB each.
  std::printf("%zu idle keep-alive connections: RSS %ld MB -> %ld MB (+%.1f MB, %.1f KB a connection), "
              "threads %ld -> %ld, %d still served, %d failed to open\n",
              fds.size(), before.rss_kb / 1024, after.rss_kb / 1024,
              static_cast<double>(after.rss_kb - before.rss_kb) / 1024.0,
              fds.empty() ? 0.0 : static_cast<double>(after.rss_kb - before.rss_kb) / static_cast<double>(fds.size()),
              before.threads, after.threads, alive, failed);
  return failed == 0 && alive == static_cast<int>(fds.size()) ? 0 : 1;
}

// Answers with fixed values, so a request costs only HTTP handling and JSON writing. Port 0 lets
// the system choose a free port, which callers read back from the server.
tavik::Result<std::unique_ptr<tavik::http::Server>> Serve(tavik::http::Router& router) {
  router.Handle("GET /api/overview", [](tavik::http::ResponseWriter& w, tavik::http::Request&) {
    Overview o{"ok", "0.1.0", 3, 1287, 1250, 12, 86400.5,
               {"sensevoice", "bge-small-zh-v1.5", "chinese-clip-vit-base"}, {"t12", "t13"}};
    tavik::httpx::WriteJSON(w, o);
  });
  // Room for the idle-connection measurement's 10,000 loopback clients.
  return tavik::http::Server::Start({.addr = "127.0.0.1:0", .max_local_connections = 20000}, router.AsHandler());
}

}  // namespace bench

int main(int argc, char** argv) {
  (void)tavik::http::RaiseOpenFileLimit();  // for the idle measurement's connections, both ends
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "drive") {
    if (argc < 3) return 2;
    return bench::Drive(static_cast<uint16_t>(std::atoi(argv[2])), argc > 3 ? std::atoi(argv[3]) : 64,
                        argc > 4 ? std::atof(argv[4]) : 5.0);
  }
  // Needs a port, a count and at least one process id.
  if (mode == "idle") {
    if (argc < 5) return 2;
    std::vector<int> pids;
    for (int i = 4; i < argc; ++i) pids.push_back(std::atoi(argv[i]));
    return bench::Idle(static_cast<uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]), pids);
  }
  // Blocked before any thread starts, so only sigwait receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // Declared before the server so that it is destroyed after it.
  tavik::http::Router router;
  auto server = bench::Serve(router);
  if (!server) {
    std::fprintf(stderr, "bench_http: %s\n", server.error().message().c_str());
    return 1;
  }
  if (mode == "serve") {
    std::printf("listening %s\n", (*server)->addr().c_str());
    // Output to a pipe is buffered, so without the flush a program waiting for the address would
    // not see it while the server runs.
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop_signals, &sig);
    (*server)->Shutdown(std::chrono::seconds(1));
    return 0;
  }
  // Also reached for an unknown mode. Server and clients share one process here, and so compete
  // for the same processors.
  return bench::Drive((*server)->port(), 64, 5.0);
}
