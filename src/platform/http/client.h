// The HTTP client (libcurl): requests with any method, headers and body or
// multipart form; connect and total time-outs; proxies from the standard
// environment variables; redirects followed up to a maximum, never from
// https to http; TLS certificates always verified; downloads streamed to a
// file with progress and cancellation through the Context.
//
//   http::Client client({.timeout = 30s});
//   Result<http::ClientResponse> r = client.Do({.method = "POST", .url = u, .body = text}, ctx);
//   if (!r) return Fail(Wrap(r.error(), "调用嵌入服务"));
//   if (auto bad = http::CheckStatus(*r)) return Fail(*bad);
//
// Errors read as Go's: `Get "http://127.0.0.1:1/": Failed to connect ...`,
// `Post "https://x/": context deadline exceeded (Client.Timeout exceeded)`,
// `Get "http://x/": stopped after 10 redirects`. An address in an error
// never shows its password (`Get "http://user:***@x/": ...`). Cancellation
// and deadlines of the Context wrap ErrCanceled and ErrDeadlineExceeded.
//
// A method, header or form part type that could end its line (CR, LF, NUL
// or another control character) fails the request before anything is sent.
//
// Thread-safe: one Client may serve many threads. Every Client of the
// process draws on one pool of idle connections, so a connection one left
// idle serves the next request of any other instead of occupying a slot of
// a server that limits its connections.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "platform/http/headers.h"

namespace tavik::http {

// A non-2xx reply, from CheckStatus and the helpers that use it.
inline const Error ErrHTTPStatus = Error::Sentinel("http: unexpected status");
// A redirect the policy refuses (too many, or https to http).
inline const Error ErrRedirectRefused = Error::Sentinel("http: redirect refused");

// Which proxy a request goes through, as Go's ProxyFromEnvironment decides:
// HTTP_PROXY for http URLs, HTTPS_PROXY for https ones (upper case first,
// then lower case), never for loopback hosts or hosts NO_PROXY lists
// ("*", names that also match their subdomains, ".suffix" for subdomains
// only, IP addresses, CIDR blocks, an optional ":port").
struct ProxyConfig {
  std::string http_proxy = {};
  std::string https_proxy = {};
  std::string no_proxy = {};

  static ProxyConfig FromEnvironment();
  // The proxy URL for `url`; "" for a direct connection.
  std::string For(std::string_view url) const;
};

struct ClientOptions {
  Duration connect_timeout = std::chrono::seconds(30);
  Duration timeout = Duration::zero();  // the whole exchange, redirects included; zero for none
  int max_redirects = 10;               // zero: return redirects as they are
  std::optional<ProxyConfig> proxy = {};  // nothing: from the environment, once
  std::string user_agent = "tavik";
  size_t max_body_bytes = 0;            // for bodies held in memory; zero for no limit
  // A PEM bundle to trust instead of the system's (private CAs, tests);
  // certificates are verified either way.
  std::string ca_file = {};
};

// One part of a multipart/form-data body: a value, or a file's content.
struct FormPart {
  std::string name = {};
  std::string value = {};         // the content when file_path is empty
  std::string file_path = {};     // a file to send (read while sending)
  std::string filename = {};      // the part's file name; file parts only
  std::string content_type = {};  // optional
};

struct ClientRequest {
  std::string method = "GET";
  std::string url = {};
  Headers headers = {};
  std::string body = {};
  std::vector<FormPart> form = {};       // when not empty, the body is this form
  std::optional<Duration> timeout = {};  // overrides the client's
};

struct ClientResponse {
  int status = 0;
  Headers headers;
  std::string body;
  std::string url;  // after redirects
};

// Receives the body in pieces; an error stops the transfer and is returned.
using BodySink = std::function<Result<void>(std::string_view chunk)>;
// Bytes received so far and the total, -1 when unknown.
using ProgressFunc = std::function<void(int64_t done, int64_t total)>;

// One exchange relayed for a reverse proxy. The body is read from `read`
// while it is sent: `body_length` bytes, or chunked when that is unknown;
// no `read` means no body.
struct RelayRequest {
  std::string method = "GET";
  std::string url = {};
  Headers headers = {};
  std::function<Result<size_t>(std::span<char> out)> read = {};  // 0 at the end
  std::optional<int64_t> body_length = {};
};

// Receives the reply as it arrives: its status and header fields once,
// then its body in pieces. An error stops the transfer and is returned.
struct RelayHandler {
  std::function<Result<void>(int status, const Headers& headers)> on_head;
  BodySink on_body;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Any status is a response; errors are failures to get one.
  [[nodiscard]] Result<ClientResponse> Do(const ClientRequest& req, const Context& ctx = {}) const;
  // Like Do, with the body of a 2xx reply going to `sink` instead of the
  // response (other replies keep the first 4 KiB of theirs).
  [[nodiscard]] Result<ClientResponse> DoStream(const ClientRequest& req, const BodySink& sink,
                                                const Context& ctx = {},
                                                const ProgressFunc& progress = {}) const;
  // Saves the body of a 2xx reply to `path` and returns its size; a
  // non-2xx reply fails as CheckStatus says. The body goes to a new
  // temporary file beside `path` that is renamed over it once complete, so
  // a symbolic link at `path` is replaced, never written through, and a
  // failed download removes only its temporary file, leaving `path` as it
  // was. The client's total time-out does not apply unless the request sets
  // one: downloads are bounded by the Context.
  [[nodiscard]] Result<int64_t> Download(const ClientRequest& req, const std::string& path,
                                         const ProgressFunc& progress = {},
                                         const Context& ctx = {}) const;

  // Sends `json` with Content-Type and Accept set to application/json;
  // fails for a non-2xx reply.
  // Relays one exchange as it is: every status alike, no redirects
  // followed, nothing decoded (a compressed body stays compressed), and no
  // header of the client's own (Accept, User-Agent, Accept-Encoding) added
  // unless the request has it. The client's total time-out does not apply:
  // the exchange is bounded by the Context. Fails when no reply head
  // arrived, or when the transfer broke off after it.
  [[nodiscard]] Result<void> Relay(const RelayRequest& req, const RelayHandler& handler,
                                   const Context& ctx = {}) const;

  [[nodiscard]] Result<ClientResponse> SendJSON(std::string_view method, std::string_view url,
                                                std::string json, const Headers& headers = {},
                                                const Context& ctx = {}) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// For a non-2xx reply: "http: 404 Not Found: " and the first 512 bytes of
// the body (cut on a character boundary, white space trimmed), wrapping
// ErrHTTPStatus. Nothing for 2xx.
std::optional<Error> CheckStatus(const ClientResponse& resp);

// `url` as error texts show it: the password of its user information, if
// it has one, becomes "***" ("http://user:***@host/"), as Go's client
// prints it. Works on the text alone, so a URL too broken to parse is
// masked too.
std::string RedactURL(std::string_view url);

}  // namespace tavik::http
