/*
 * Forwards each request to one fixed target and streams the reply back. ReverseProxy checks the
 * target once and returns a handler that builds the outgoing request, lets the rewrite hook change
 * it, and relays it through a shared Client. BodyPump feeds the request body to the client, while
 * on_head and on_body pass the reply to the ResponseWriter as it arrives. EndToEnd filters the
 * headers in both directions. Failures turn into an error reply only while no reply head has been
 * received.
 */
#include "platform/http/reverse_proxy.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "base/format.h"
#include "base/strings.h"
#include "platform/http/headers.h"
#include "platform/http/request.h"
#include "platform/http/status.h"

namespace tavik::http {

namespace {

constexpr std::array<std::string_view, 9> kHopByHop = {
    "Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization", "Proxy-Connection",
    "Te",         "Trailer",    "Transfer-Encoding",  "Upgrade"};

// The fields of `in` that belong to the end points, not to one hop.
Headers EndToEnd(const Headers& in) {
  // Connection can name further fields meant for this hop only: "Connection: close, X-Trace" drops
  // X-Trace as well. The names are gathered first because such a field may stand before
  // Connection.
  std::vector<std::string> named;
  for (std::string_view v : in.Values("Connection")) {
    for (const std::string& token : strings::Split(v, ",")) {
      std::string t(strings::TrimSpace(token));
      if (!t.empty()) named.push_back(std::move(t));
    }
  }
  Headers out;
  for (const Headers::Field& f : in) {
    bool drop = std::any_of(kHopByHop.begin(), kHopByHop.end(),
                            [&](std::string_view h) { return strings::EqualFoldAscii(h, f.name); }) ||
                std::any_of(named.begin(), named.end(),
                            [&](const std::string& h) { return strings::EqualFoldAscii(h, f.name); });
    if (!drop) out.Add(f.name, f.value);
  }
  return out;
}

struct Target {
  std::string scheme_host;  // "http://127.0.0.1:8765"
  std::string host;         // "127.0.0.1:8765", as Host sends it
  std::string path;         // "" or "/base" without a trailing "/"
};

Result<Target> ParseTarget(std::string_view url) {
  Result<URLParts> parts = ParseURLParts(url);
  if (!parts || (parts->scheme != "http" && parts->scheme != "https")) {
    return Fail(Errorf("反向代理目标 %q 不是 http(s) 地址", url));
  }
  size_t start = url.find("://") + 3;
  size_t slash = url.find_first_of("/?#", start);
  Target t;
  t.host = std::string(url.substr(start, slash == std::string_view::npos ? url.size() - start : slash - start));
  if (t.host.empty()) return Fail(Errorf("反向代理目标 %q 缺少主机", url));
  t.scheme_host = parts->scheme + "://" + t.host;
  if (slash != std::string_view::npos && url[slash] == '/') {
    std::string_view rest = url.substr(slash);
    rest = rest.substr(0, rest.find_first_of("?#"));
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    t.path = std::string(rest);
  }
  return t;
}

// The peer's host, as X-Forwarded-For lists it; "" when there is none.
std::string PeerHost(const std::string& remote) {
  if (remote.empty()) return "";
  auto [host, port] = SplitHostPort(remote);
  return host;
}

// The request body as libcurl pulls it, with the bytes already read to
// find out whether a body of unknown length has any.
class BodyPump {
 public:
  explicit BodyPump(Request& r) : r_(r) {}

  // Whether there is a body, and its length when known.
  Result<bool> Probe() {
    // A declared length settles the question without touching the body.
    if (std::optional<int64_t> n = r_.content_length()) return *n > 0;
    buffered_.resize(64 * 1024);
    // With no declared length, only a read can tell. Its bytes stay in buffered_, and Read must
    // hand them out before it reads on, or the start of the body would be lost.
    Result<size_t> n = r_.ReadBody(buffered_);
    if (!n) return Fail(n.error());
    buffered_.resize(*n);
    return *n > 0;
  }

  Result<size_t> Read(std::span<char> out) {
    if (pos_ < buffered_.size()) {
      size_t n = std::min(out.size(), buffered_.size() - pos_);
      std::memcpy(out.data(), buffered_.data() + pos_, n);
      pos_ += n;
      return n;
    }
    return r_.ReadBody(out);
  }

 private:
  Request& r_;
  std::string buffered_;
  size_t pos_ = 0;
};

}  // namespace

Result<Handler> ReverseProxy(ReverseProxyOptions options) {
  Result<Target> target = ParseTarget(options.target);
  if (!target) return Fail(target.error());
  struct Shared {
    // client is built from the member options, since `o` has been moved from by then. This relies
    // on options being declared before client.
    Shared(ReverseProxyOptions o, Target t) : options(std::move(o)), target(std::move(t)), client(options.client) {}
    ReverseProxyOptions options;
    Target target;
    Client client;
  };
  // Handler is a copyable std::function; the shared pointer lets all its copies use one Client and
  // keeps the options alive as long as any copy exists.
  auto shared = std::make_shared<Shared>(std::move(options), std::move(*target));

  return Handler([shared](ResponseWriter& w, Request& r) {
    const ReverseProxyOptions& opts = shared->options;
    ProxiedRequest out{.method = r.method(),
                       .path = shared->target.path + (r.raw_path().empty() ? "/" : r.raw_path()),
                       .query = r.raw_query(),
                       .headers = EndToEnd(r.headers())};
    // The length travels in body_length instead, set further down when there is a body.
    out.headers.Del("Content-Length");
    out.headers.Set("Host", shared->target.host);
    if (std::string peer = PeerHost(r.remote_addr()); !peer.empty()) {
      std::string prior(r.Header("X-Forwarded-For"));
      out.headers.Set("X-Forwarded-For", prior.empty() ? peer : prior + ", " + peer);
    }
    // The hook runs after the defaults are set, so it can override Host and X-Forwarded-For, and
    // before req is built, so its changes to method, path and query count too.
    if (opts.rewrite) opts.rewrite(out);

    BodyPump pump(r);
    // Probing before the relay means a body that can't be read is answered with an error reply and
    // the target is never contacted.
    Result<bool> has_body = pump.Probe();
    auto fail = [&](const Error& err) {
      if (opts.on_error) {
        opts.on_error(w, r, err);
      } else {
        w.WriteHeader(kStatusBadGateway);
      }
    };
    if (!has_body) {
      fail(has_body.error());
      return;
    }
    RelayRequest req{.method = out.method,
                     .url = shared->target.scheme_host + out.path + (out.query.empty() ? "" : "?" + out.query),
                     .headers = std::move(out.headers)};
    // Without a body, read stays unset. For a body of unknown length, body_length is empty.
    if (*has_body) {
      req.read = [&pump](std::span<char> buf) { return pump.Read(buf); };
      req.body_length = r.content_length();
    }

    bool head_sent = false;
    bool flush_each = false;
    RelayHandler handler{
        .on_head = [&](int status, const Headers& headers) -> Result<void> {
          // This is set before anything can fail, so that an error from Flush below doesn't lead
          // to a second reply through fail.
          head_sent = true;
          Headers reply = EndToEnd(headers);
          // The hook sees the filtered headers before they are copied, so its changes reach the
          // client, and adding or removing Content-Length also decides flush_each.
          if (opts.on_response) opts.on_response(r, status, reply);
          for (const Headers::Field& f : reply) w.header().Add(f.name, f.value);
          // A body of unknown length may be a stream the page reads as it
          // comes: every piece goes out at once.
          flush_each = !reply.Has("Content-Length");
          w.WriteHeader(status);
          if (flush_each) return w.Flush();
          return {};
        },
        .on_body = [&](std::string_view chunk) -> Result<void> {
          if (Result<void> wrote = w.Write(chunk); !wrote) return wrote;
          if (flush_each) return w.Flush();
          return {};
        }};
    // The callbacks hold references to pump, w and the flags on this stack frame, so none of them
    // may run after this handler returns.
    Result<void> relayed = shared->client.Relay(req, handler, r.context());
    // Once a head has arrived, its status may already be with the client, so a later failure gets
    // no error reply.
    if (!relayed && !head_sent) fail(relayed.error());
  });
}

}  // namespace tavik::http
