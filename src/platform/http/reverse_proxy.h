// A streaming reverse proxy to one upstream service: each request is sent
// on with its method, path, query, headers and body, and the reply comes
// back as it arrives, both bodies streamed (a Range request and its 206
// pass through unchanged, as does a compressed body).
//
//   http::Handler proxy = http::ReverseProxy({
//       .target = "http://127.0.0.1:8765",
//       .rewrite = [](http::ProxiedRequest& out) { if (out.path == "/") out.path = "/ui/"; },
//       .on_error = [](http::ResponseWriter& w, http::Request&, const Error& err) {
//         http::WriteError(w, "upstream down: " + err.message(), http::kStatusBadGateway);
//       }});
//
// Hop-by-hop fields (Connection and those it names, Keep-Alive,
// Proxy-Authenticate, Proxy-Authorization, Proxy-Connection, TE, Trailer,
// Transfer-Encoding, Upgrade) are dropped in both directions; Host becomes
// the target's; the client's address is appended to X-Forwarded-For. The
// request's context bounds the exchange.
//
// Thread-safe: the handler may serve many requests at once.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "platform/http/client.h"
#include "platform/http/response.h"

namespace tavik::http {

// The outgoing request as the rewrite hook may change it.
struct ProxiedRequest {
  std::string method;
  std::string path;   // as sent ("/a%20b"), never empty
  std::string query;  // without "?"
  Headers headers;
};

struct ReverseProxyOptions {
  // "http://host:port"; a path of its own is put in front of each request's.
  std::string target = {};
  // Changes the outgoing request after the standard rewrite.
  std::function<void(ProxiedRequest&)> rewrite = {};
  // Sees each reply's status and header fields before they are sent on.
  std::function<void(const Request&, int status, const Headers&)> on_response = {};
  // Answers a request that got no reply from upstream; the default is 502
  // with an empty body.
  std::function<void(ResponseWriter&, Request&, const Error&)> on_error = {};
  ClientOptions client = {};
};

// Fails when the target is not an absolute http or https URL.
[[nodiscard]] Result<Handler> ReverseProxy(ReverseProxyOptions options);

}  // namespace tavik::http
