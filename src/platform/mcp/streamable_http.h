// The streamable HTTP transport of MCP: one endpoint (mounted at "/mcp")
// that takes one JSON-RPC message per POST, keeps stateful sessions, and
// hands every message to a Server.
//
//   mcp::Server server({.name = "tavik", .version = version});
//   router.Handle("/mcp", mcp::StreamableHTTPHandler(server, {}));
//
// POST: Accept must name both application/json and text/event-stream (406
// otherwise) and the body must be application/json (415), at most max_body
// bytes (413). A request is answered 200 with its JSON-RPC response, as
// application/json or as one "message" event of text/event-stream (option
// json_response); notifications and responses get 202 and no body; a body
// that is not one JSON-RPC message gets 400 with a JSON-RPC error.
// GET opens a text/event-stream on which only keep-alive comments come (the
// server sends nothing of its own), one per session (409 for a second), or
// is 405 with allow_get off. DELETE ends the session: 204.
//
// Sessions: "initialize" (never inside a session: 400) makes one and names
// it in the Mcp-Session-Id header, 128 random bits in hexadecimal. Every
// other message must carry that header (400 when missing; 404 when the
// session is unknown, expired or deleted) and may carry MCP-Protocol-Version,
// which must be a supported version (400). A session expires after
// idle_timeout without a request; a call still running keeps it alive.
// Each session belongs to a client (session_owner; by default
// PeerSessionOwner). A client at max_sessions_per_owner drops one of its
// own; at max_sessions, a new session drops one of the client holding the
// most, so one client opening sessions without end never ends another's.
// The one dropped is never in use (a call running, a GET stream open):
// among those of clients holding as many, first one without a request for
// a minute, the idlest first, so sessions a client left behind go before
// the clients at work; among sessions in recent use, first one that has had
// no request since its initialize, else one of the client that came last,
// so clients that were here before a flood of one-session clients outlive
// it; within the client, and among the never used, the one idle for longest
// (503 when none is free to go). Ending a session cancels its running calls.
//
// Calls: each runs on its request's thread with a context that ends when the
// client sends notifications/cancelled for it, drops the connection, ends
// the session, or the HTTP server shuts down. A cancelled call gets no
// JSON-RPC response: its POST is answered 202 with no body.
//
// No Origin or Host check here: put the handler behind http::HostGuard.
// Thread-safe; the Server must outlive the handler.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/clock.h"
#include "base/duration.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/mcp/server.h"

namespace tavik::mcp {

// The client a session belongs to; sessions of one name count together.
struct SessionOwner {
  // Implicit: a name alone is a client held to the cap.
  SessionOwner(std::string owner_name, bool held_to_cap = true)
      : name(std::move(owner_name)), capped(held_to_cap) {}
  std::string name;
  // Held to max_sessions_per_owner; else only the table's bound and its
  // fair share apply.
  bool capped = true;
};

// Whose a session is by default: the peer's address. Every program on
// this machine comes from the loopback address, which so tells no client
// from another; there the connection the initialize came on stands for the
// client, since a connection is one program's and a program opening
// sessions over and over opens them on its own connections. As a program
// may carry many clients on one connection, a connection is not held to
// the per-client cap; at a full table, one that floods holds the most and
// gives way, and one that opens each session on a new connection is so many
// newcomers, which give way before the clients that were here first.
SessionOwner PeerSessionOwner(const http::Request& r);

struct StreamableHTTPOptions {
  // Replies as application/json; false: as text/event-stream.
  bool json_response = true;
  // Serve the GET stream; false: 405.
  bool allow_get = true;
  Duration idle_timeout = std::chrono::minutes(30);
  size_t max_sessions = 1000;
  // Sessions one client may hold; 0: no limit but max_sessions.
  size_t max_sessions_per_owner = 0;
  // The client an initialize comes from; PeerSessionOwner when empty.
  std::function<SessionOwner(const http::Request&)> session_owner = {};
  // Between keep-alive comments on a GET stream.
  Duration keep_alive = std::chrono::seconds(25);
  // 16 MiB: a 10 MiB picture in Base64 and the rest of its call fit.
  int64_t max_body = 16 << 20;
  // The clock of session expiry (it outlives the handler); SystemClock()
  // when null.
  tavik::Clock* clock = nullptr;
};

// Each call makes a handler with a session table of its own.
http::Handler StreamableHTTPHandler(const Server& server, StreamableHTTPOptions options);

}  // namespace tavik::mcp
