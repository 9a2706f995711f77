// Handler wrappers shared by the routes of the service.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/response.h"
#include "platform/http/url.h"

namespace tavik::http {

// Compresses JSON replies for clients that accept gzip. When the request's
// Accept-Encoding contains "gzip" (a plain, case-sensitive substring test)
// and the reply's Content-Type begins with "application/json" when its
// status is written, the body goes through a gzip stream at the default
// level, "Content-Encoding: gzip" is set and any Content-Length removed.
// Every other reply passes unchanged; no Vary header is added. A
// compressed reply is sent chunked, without Content-Length.
Middleware GzipJSON();

struct HostGuardOptions {
  // The configured listen address ("127.0.0.1:8765", "[::]:8765"); its
  // host is admitted, and with a wildcard host every IP literal is.
  std::string listen_addr = {};
  // Further host names to admit (compared without case, no port).
  std::vector<std::string> extra_hosts = {};
  // Origins to admit exactly as sent (such as an embedded window's scheme).
  std::vector<std::string> extra_origins = {};
};

// Refuses with 403 a request whose Host is not a loopback name or address
// or the configured address, and one whose Origin names another site, so
// that a web page cannot drive the local service by DNS rebinding or
// cross-site requests. A request without Origin (any non-browser client)
// is judged by its Host alone.
Middleware HostGuard(HostGuardOptions options);

// Limits the request body to `max` bytes: a declared longer body gets 413
// "请求体过大" at once; reading past the limit fails with ErrBodyTooLarge.
Middleware MaxBody(int64_t max);

}  // namespace tavik::http
