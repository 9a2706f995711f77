// Handler wrappers shared by the routes of the service.
#pragma once

#include <cstdint>
#include <functional>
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
  // host is admitted, and as a Host (not as an Origin) with a wildcard
  // host so is every IP literal.
  std::string listen_addr = {};
  // Further host names to admit (compared without case, no port).
  std::vector<std::string> extra_hosts = {};
  // Origins to admit exactly as sent (such as an embedded window's scheme).
  std::vector<std::string> extra_origins = {};
  // The addresses of this machine's interfaces ("192.168.1.20", "fe80::1"),
  // asked for an Origin naming an IP address that no other rule admits.
  // Empty: the system's own list (getifaddrs), read at each such request.
  std::function<std::vector<std::string>()> interface_addresses = {};
};

// Refuses with 403 a request whose Host is not a loopback name or address
// or the configured address, and one whose Origin names another site, so
// that a web page cannot drive the local service by DNS rebinding or
// cross-site requests. An Origin is admitted when its host is a loopback
// name or address, the configured address or a further host name, an
// address of this machine's interfaces, or when the Origin is the
// request's own Host (same scheme-default port when Host has none), as
// behind a port map; "null" is refused. A request without Origin (any
// non-browser client) is judged by its Host alone.
Middleware HostGuard(HostGuardOptions options);
// The check of HostGuard alone: true when it would pass the request on.
bool HostGuardAdmits(const HostGuardOptions& options, const Request& r);

// The addresses of this machine's network interfaces, as text
// ("127.0.0.1", "192.168.1.20", "fe80::1"); empty when they cannot be read.
std::vector<std::string> InterfaceAddresses();

// Limits the request body to `max` bytes: a declared longer body gets 413
// "请求体过大" at once; reading past the limit fails with ErrBodyTooLarge.
Middleware MaxBody(int64_t max);

}  // namespace tavik::http
