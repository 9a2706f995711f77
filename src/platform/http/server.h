// The HTTP/1.1 server: a listener on one address and keep-alive
// connections, each served by a thread of its own (from a pool that keeps
// them for reuse) which reads the requests and runs their handlers, so a
// slow handler holds up nothing but its own connection. A watcher notices
// clients that hang up while their handler runs.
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
// stalls that long. Replies have no write time-out, so long streams live
// as long as the client reads.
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
  // Connections served at once (each holds its thread while it is open,
  // idle keep-alive included); further connections wait for a thread.
  int max_connections = 1024;
  // Failures no request can report: a throwing handler, a failing accept.
  std::function<void(const Error&)> on_error = {};
  // Accepting has ended for good other than by Shutdown (the listener
  // failed): called once, on the accepting thread, with the cause. Open
  // connections are still served; the owner decides what follows.
  std::function<void(const Error&)> on_accept_stopped = {};
};

class Server {
 public:
  // Binds and starts serving. Fails when the address is malformed or taken.
  [[nodiscard]] static Result<std::unique_ptr<Server>> Start(ServerOptions options,
                                                             Handler handler);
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

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavik::http
