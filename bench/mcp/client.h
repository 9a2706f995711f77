// What the MCP benches' load drivers share: a keep-alive HTTP/1.1 client
// connection, a server's CPU time from /proc, and a driver that runs one
// MCP session per client thread, calling back to back.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/owned_fd.h"

namespace bench {

inline tavik::OwnedFd Connect(uint16_t port) {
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

struct Reply {
  int status = 0;
  std::string session;
  std::string body;
};

// A keep-alive connection that sends one request and reads its whole reply
// (Content-Length or chunked framing).
class Conn {
 public:
  explicit Conn(uint16_t port) : port_(port), fd_(Connect(port)) {}
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  std::optional<Reply> Post(const std::string& session, const std::string& body, std::string_view path = "/mcp") {
    std::string req = "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                      "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n"
                      "MCP-Protocol-Version: 2025-11-25\r\n";
    if (!session.empty()) req += "Mcp-Session-Id: " + session + "\r\n";
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    if (!fd_.valid() || ::send(fd_.get(), req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
      return std::nullopt;
    }
    return Read();
  }

 private:
  bool Fill() {
    char tmp[16384];
    ssize_t n = ::recv(fd_.get(), tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  static std::string HeaderValue(const std::string& head, const char* name) {
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    size_t at = lower.find(std::string("\r\n") + name + ":");
    if (at == std::string::npos) return "";
    size_t start = at + 3 + std::strlen(name);
    size_t end = head.find("\r\n", start);
    std::string v = head.substr(start, end - start);
    v.erase(0, v.find_first_not_of(' '));
    return v;
  }

  std::optional<Reply> Read() {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    Reply r;
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    r.status = std::atoi(head.c_str() + 9);
    r.session = HeaderValue(head, "mcp-session-id");
    std::string length = HeaderValue(head, "content-length");
    if (!length.empty()) {
      size_t n = std::stoul(length);
      while (buf_.size() < n) {
        if (!Fill()) return std::nullopt;
      }
      r.body = buf_.substr(0, n);
      buf_.erase(0, n);
      return r;
    }
    if (HeaderValue(head, "transfer-encoding").find("chunked") == std::string::npos) return r;
    while (true) {
      size_t le;
      while ((le = buf_.find("\r\n")) == std::string::npos) {
        if (!Fill()) return std::nullopt;
      }
      size_t n = std::stoul(buf_.substr(0, le), nullptr, 16);
      while (buf_.size() < le + 2 + n + 2) {
        if (!Fill()) return std::nullopt;
      }
      r.body += buf_.substr(le + 2, n);
      buf_.erase(0, le + 2 + n + 2);
      if (n == 0) return r;
    }
  }

  uint16_t port_;
  tavik::OwnedFd fd_;
  std::string buf_;
};

// User plus system CPU seconds of every thread of process `pid` so far; -1
// when it cannot be read.
inline double CpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces; the fields after it are plain.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  unsigned long long utime = 0, stime = 0;
  // Fields 3 to 13 (state .. cmajflt) come before utime and stime.
  if (std::sscanf(stat.c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                  &stime) != 2) {
    return -1;
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// What one client thread sends as its call number `id` (from 1), and
// whether a 200 reply's body is the right answer to it.
struct Calls {
  std::function<std::string(int client, int64_t id)> body;
  std::function<bool(int client, int64_t id, const std::string& reply)> ok;
  // Set: plain HTTP posts to this path, without a session.
  std::string plain_path;
};

// `clients` threads, each with a connection and a session of its own (as
// assistants connect; none with a plain path), calling back to back; measured for `seconds` after a
// one-second warm-up. Prints "result <calls/s> <p50 us> <p99 us> <errors>
// <calls per server CPU-second> <server CPUs busy>"; 0 when nothing failed.
inline int Drive(uint16_t port, int clients, int seconds, int server_pid, const Calls& calls) {
  using Clock = std::chrono::steady_clock;
  std::atomic<bool> measuring{false};
  std::atomic<bool> stop{false};
  std::atomic<int64_t> errors{0};
  std::vector<std::vector<uint32_t>> latencies(clients);  // microseconds, per thread
  const std::string path = calls.plain_path.empty() ? "/mcp" : calls.plain_path;
  auto calls_loop = [&](Conn& conn, const std::string& session, int t) {
    for (int64_t id = 1; !stop.load(std::memory_order_relaxed); ++id) {
      const std::string body = calls.body(t, id);
      Clock::time_point start = Clock::now();
      std::optional<Reply> r = conn.Post(session, body, path);
      Clock::time_point done = Clock::now();
      if (!r) {
        errors++;
        return;
      }
      if (r->status != 200 || !calls.ok(t, id, r->body)) errors++;
      if (measuring.load(std::memory_order_relaxed)) {
        latencies[t].push_back(static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(done - start).count()));
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; ++t) {
    threads.emplace_back([&, t] {
      Conn conn(port);
      if (!calls.plain_path.empty()) {
        calls_loop(conn, "", t);
        return;
      }
      auto init = conn.Post("", R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":)"
                                R"("2025-11-25","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})");
      if (!init || init->status != 200 || init->session.empty()) {
        errors++;
        return;
      }
      const std::string session = init->session;
      auto note = conn.Post(session, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
      if (!note || note->status != 202) errors++;
      calls_loop(conn, session, t);
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double cpu_start = CpuSeconds(server_pid);
  measuring = true;
  Clock::time_point start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  measuring = false;
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = CpuSeconds(server_pid) - cpu_start;
  stop = true;
  for (auto& th : threads) th.join();
  std::vector<uint32_t> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) -> uint32_t {
    return all.empty() ? 0 : all[std::min(all.size() - 1, static_cast<size_t>(p * static_cast<double>(all.size())))];
  };
  if (cpu_start < 0 || cpu <= 0) {
    std::fprintf(stderr, "bench: no CPU time of process %d\n", server_pid);
    return 1;
  }
  std::printf("result %.1f %u %u %lld %.1f %.2f\n", static_cast<double>(all.size()) / elapsed, pct(0.50), pct(0.99),
              static_cast<long long>(errors.load()), static_cast<double>(all.size()) / cpu, cpu / elapsed);
  return errors.load() == 0 ? 0 : 1;
}

}  // namespace bench
