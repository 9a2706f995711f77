// The HTTP/1.1 server: a listener on one address and keep-alive
// connections. Connections between requests cost no thread: two I/O
// threads wait for them and read each request's head; the handler then runs
// on a thread of a pool (which keeps its threads for reuse, grows with the
// requests being served and lets the extra ones go once they have idled a
// while), so handlers may block and a slow one holds up
// nothing but its own connection. For a moment after a reply a connection
// waits among the recently served ones, on which as many pool threads as
// the CPUs wait together, each taking the connections that spoke at once
// and serving them in turn; one that stays in a handler longer than a
// millisecond or two is counted out, and what it took is handed to other
// threads. A watcher notices clients that hang up while their handler runs.
//
//   http::Router router;
//   router.Handle("GET /api/ping", Ping);
//   auto server = http::Server::Start({.addr = "127.0.0.1:0"}, router.AsHandler());
//   if (!server) return Fail(server.error());
//   std::string where = (*server)->addr();     // "127.0.0.1:41234"
//   (*server)->Shutdown(5s);
//
// Time-outs: a request's header must arrive within read_header_timeout of
// its first byte (a connection's first request: of the accept), else the
// connection is answered 408 (or, with nothing sent, just closed); a keep-alive connection waiting
// for its next request is closed after idle_timeout, as is a body that
// stalls that long. A body must also keep pace: it has body_grace from the
// end of its head, plus a second for every min_body_rate bytes that came,
// so one byte now and then does not hold a connection. Replies have no
// write time-out, so long streams live as long as the client reads.
//
// Limits: one peer (an IP address) holds at most max_connections_per_peer
// connections and all remote peers together max_connections; loopback
// peers count apart, up to max_local_connections, so no remote client can
// crowd out the machine's own. Every program on the machine shares the
// loopback address, so there the connections themselves take turns: with
// all local places taken, a new local connection closes the one that has
// waited longest on its client (idle, or sending a head or body), never one
// whose request is being served. A connection beyond a limit is answered
// 503 and closed at once. A 401 or 403 reply to a request whose body is
// still unread ends the connection instead of reading that body.
//
// Framing: a request whose Transfer-Encoding does not end in chunked is
// answered 400, one whose Content-Length passes 2^63 - 1 bytes 413, and
// either ends its connection, so that nothing behind it is taken for a
// request.
//
// Descriptors: the limits are cut at the start to what the process's limit
// on open files leaves after a share for the rest of the process, so that
// connections alone never exhaust it. Should descriptors still run out,
// accepting pauses, backing off up to a second, the connections waiting
// are answered 503 through a descriptor held in reserve, and on_error hears
// of it once every ten seconds at most, with a count.
//
// Each request's context is cancelled when its client disconnects, when
// the server shuts down and when its handler returns.
//
// Thread-safe. The handler must be safe to call from many threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/duration.h"
#include "base/error.h"
#include "platform/http/response.h"

namespace tavik::http {

struct ServerOptions {
  // "127.0.0.1:8765", "[::1]:0", ":8765" (every interface), "localhost:0".
  std::string addr = "127.0.0.1:0";
  Duration read_header_timeout = std::chrono::seconds(10);
  Duration idle_timeout = std::chrono::seconds(120);
  size_t max_header_bytes = 1 << 20;  // a longer request head gets 431
  Duration body_grace = std::chrono::seconds(30);
  size_t min_body_rate = 4096;  // bytes per second, averaged over the body
  // Connections open at once (idle keep-alive included): from remote peers
  // together, from each of them, and from loopback.
  int max_connections = 1024;
  int max_connections_per_peer = 64;
  int max_local_connections = 1024;
  // Whether a peer address ("127.0.0.1", "::1", "192.0.2.7") counts as
  // local; empty: the loopback addresses. Tests make 127.0.0.2 remote.
  std::function<bool(const std::string& ip)> local_peer = {};
  // Failures no request can report: a throwing handler, a failing accept.
  std::function<void(const Error&)> on_error = {};
  // Accepting has ended for good other than by Shutdown (the listener
  // failed): called once, on the accepting thread, with the cause. Open
  // connections are still served; the owner decides what follows.
  std::function<void(const Error&)> on_accept_stopped = {};
};

// A socket bound and listening on an address, not yet served: a program
// takes its address before anything else it owns, so that a second copy of
// it stops there. Connections wait in the backlog until a Server serves it.
class Listener {
 public:
  // Fails when the address is malformed or taken.
  [[nodiscard]] static Result<Listener> Bind(const std::string& addr);
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  ~Listener();

  const std::string& addr() const { return addr_; }  // port resolved
  uint16_t port() const { return port_; }
  // Gives up the socket to the caller, who closes it.
  int Release();

 private:
  Listener(int fd, std::string addr, uint16_t port) : fd_(fd), addr_(std::move(addr)), port_(port) {}
  int fd_ = -1;
  std::string addr_;
  uint16_t port_ = 0;
};

// Raises this process's soft limit on open files to its hard limit (at
// most 65,536), for a program about to serve many connections. Children
// inherit it; nothing here uses select(2). Fails when the limit cannot be
// read or set.
[[nodiscard]] Result<void> RaiseOpenFileLimit();

class Server {
 public:
  // Binds and starts serving. Fails when the address is malformed or taken.
  [[nodiscard]] static Result<std::unique_ptr<Server>> Start(ServerOptions options,
                                                             Handler handler);
  // Serves a listener bound earlier; options.addr is not used.
  [[nodiscard]] static Result<std::unique_ptr<Server>> Start(ServerOptions options, Handler handler,
                                                             Listener listener);
  // Shuts down with no grace period if Shutdown was not called.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound address, port resolved: "127.0.0.1:41234", "[::1]:41234".
  const std::string& addr() const;
  uint16_t port() const;

  // Stops accepting, closes idle connections, cancels every running
  // request's context and lets the handlers finish for up to `grace`; then
  // closes all connections, waits for the handlers to return and joins
  // every thread. Idempotent.
  // REQUIRES: not called from a handler; handlers return once their
  // context is cancelled or their connection fails.
  void Shutdown(Duration grace);

  // Makes the listener fail as a broken socket would, for tests of
  // on_accept_stopped.
  void BreakListenerForTesting();

  // Waits up to `bound` for at least `n` loopback connections to be waiting
  // on their clients, where a newcomer may tell them to go: a handler has
  // begun reading a body it has not got, say. False on time-out.
  bool WaitForLocalWaitingForTesting(int n, Duration bound);

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavik::http
