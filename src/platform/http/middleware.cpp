#include "platform/http/middleware.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <zlib.h>

#include <array>
#include <cstring>
#include <memory>
#include <optional>

#include "base/strings.h"

namespace tavik::http {

namespace {

// Writes through a gzip stream once the status says the reply is JSON.
class GzipWriter final : public ResponseWriter {
 public:
  explicit GzipWriter(ResponseWriter& inner) : inner_(inner) {}
  ~GzipWriter() override {
    if (active_) deflateEnd(&zs_);
  }

  Headers& header() override { return inner_.header(); }
  int status() const override { return inner_.status(); }

  void WriteHeader(int status) override {
    if (wrote_header_) return;
    wrote_header_ = true;
    std::string_view type = inner_.header().Get("Content-Type");
    if (type.substr(0, 16) == "application/json") {
      inner_.header().Set("Content-Encoding", "gzip");
      inner_.header().Del("Content-Length");
      std::memset(&zs_, 0, sizeof zs_);
      // 15 window bits plus 16: a gzip wrapper instead of zlib's.
      active_ = deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8,
                             Z_DEFAULT_STRATEGY) == Z_OK;
    }
    inner_.WriteHeader(status);
  }

  Result<void> Write(std::string_view data) override {
    if (!wrote_header_) WriteHeader(kStatusOK);
    if (!active_) return inner_.Write(data);
    return Deflate(data, Z_NO_FLUSH);
  }

  Result<void> Flush() override {
    if (active_) {
      if (Result<void> r = Deflate({}, Z_SYNC_FLUSH); !r) return r;
    }
    return inner_.Flush();
  }

  // Ends the gzip stream (its trailer) after the handler returned. The
  // reply goes out chunked: no Content-Length is ever announced for it.
  void Close() {
    if (!active_) return;
    (void)Deflate({}, Z_FINISH);
    deflateEnd(&zs_);
    active_ = false;
    (void)inner_.Flush();
  }

 private:
  Result<void> Deflate(std::string_view data, int flush) {
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs_.avail_in = static_cast<uInt>(data.size());
    std::array<char, 16 * 1024> out;
    while (true) {
      zs_.next_out = reinterpret_cast<Bytef*>(out.data());
      zs_.avail_out = static_cast<uInt>(out.size());
      int rc = deflate(&zs_, flush);
      if (rc == Z_STREAM_ERROR) return Fail("gzip: deflate failed");
      size_t produced = out.size() - zs_.avail_out;
      if (produced > 0) {
        if (Result<void> r = inner_.Write(std::string_view(out.data(), produced)); !r) return r;
      }
      // Done when deflate had room to spare: all input taken, flush complete.
      if (zs_.avail_out != 0 && zs_.avail_in == 0) break;
      if (rc == Z_STREAM_END) break;
    }
    return {};
  }

  ResponseWriter& inner_;
  bool wrote_header_ = false;
  bool active_ = false;
  z_stream zs_{};
};

std::string Lower(std::string_view s) { return strings::AsciiLower(s); }

bool IsIPLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

bool IsWildcardHost(const std::string& host) {
  return host.empty() || host == "0.0.0.0" || host == "::" || host == "[::]";
}

using IPBytes = std::array<unsigned char, 16>;

// An IP literal as IPv6 bytes (IPv4 in its mapped form), so that every
// spelling of one address compares equal. Brackets and a zone are dropped.
std::optional<IPBytes> ParseIP(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  std::string host(text.substr(0, text.find('%')));
  IPBytes out{};
  if (inet_pton(AF_INET, host.c_str(), out.data() + 12) == 1) {
    out[10] = out[11] = 0xff;
    return out;
  }
  if (inet_pton(AF_INET6, host.c_str(), out.data()) == 1) return out;
  return std::nullopt;
}

// A configured name or address: a loopback one, the listen host, a further host.
bool NamedHost(const std::string& host, const HostGuardOptions& o, const std::string& listen_host) {
  if (IsLoopbackHost(host)) return true;
  if (!listen_host.empty() && host == listen_host) return true;
  for (const std::string& h : o.extra_hosts) {
    if (Lower(h) == host) return true;
  }
  return false;
}

bool HostAllowed(const std::string& host, const HostGuardOptions& o, const std::string& listen_host) {
  if (NamedHost(host, o, listen_host)) return true;
  // Listening everywhere, the service is reached by any of its addresses;
  // a rebound name never arrives as an IP literal.
  return IsWildcardHost(listen_host) && IsIPLiteral(host);
}

bool IsInterfaceAddress(const std::string& host, const HostGuardOptions& o) {
  std::optional<IPBytes> ip = ParseIP(host);
  if (!ip) return false;
  const std::vector<std::string> own = o.interface_addresses ? o.interface_addresses() : InterfaceAddresses();
  for (const std::string& a : own) {
    if (ParseIP(a) == ip) return true;
  }
  return false;
}

// Whether a browser page at `origin` may drive the service. Unlike a Host,
// an IP-literal Origin is not admitted merely because the service listens
// on every interface: that would let a page served from any address at all
// reach it through the user's browser.
bool OriginAllowed(std::string_view origin, std::string_view host_header, const HostGuardOptions& o,
                   const std::string& listen_host) {
  for (const std::string& extra : o.extra_origins) {
    if (extra == origin) return true;
  }
  if (origin == "null") return false;
  Result<URLParts> from = ParseURLParts(origin);
  if (!from) return false;
  if (NamedHost(from->host, o, listen_host)) return true;
  // The page's own server: Host has passed its check before this.
  if (!host_header.empty()) {
    auto [host, port] = SplitHostPort(host_header);
    if (port.empty()) port = from->scheme == "https" ? "443" : from->scheme == "http" ? "80" : "";
    if (Lower(host) == from->host && port == from->port) return true;
  }
  return IsInterfaceAddress(from->host, o);
}

}  // namespace

Middleware GzipJSON() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](ResponseWriter& w, Request& r) {
      if (r.Header("Accept-Encoding").find("gzip") == std::string_view::npos) {
        next(w, r);
        return;
      }
      GzipWriter gz(w);
      struct Closer {
        GzipWriter& gz;
        ~Closer() { gz.Close(); }
      } closer{gz};
      next(gz, r);
    };
  };
}

namespace {

// The refusal's words, or nothing when the request may pass.
std::optional<std::string_view> HostGuardRefusal(const HostGuardOptions& o, const Request& r) {
  const std::string listen_host = Lower(SplitHostPort(o.listen_addr).first);
  std::string_view host_header = r.host();
  if (!host_header.empty()) {
    std::string host = Lower(SplitHostPort(host_header).first);
    if (!HostAllowed(host, o, listen_host)) return "禁止访问：Host 不是本机地址";
  }
  if (r.headers().Has("Origin") && !OriginAllowed(r.Header("Origin"), host_header, o, listen_host)) {
    return "禁止访问：不允许跨站来源";
  }
  return std::nullopt;
}

}  // namespace

bool HostGuardAdmits(const HostGuardOptions& options, const Request& r) {
  return !HostGuardRefusal(options, r).has_value();
}

Middleware HostGuard(HostGuardOptions options) {
  auto shared = std::make_shared<const HostGuardOptions>(std::move(options));
  return [shared](Handler next) -> Handler {
    return [shared, next = std::move(next)](ResponseWriter& w, Request& r) {
      if (std::optional<std::string_view> refusal = HostGuardRefusal(*shared, r)) {
        WriteError(w, *refusal, kStatusForbidden);
        return;
      }
      next(w, r);
    };
  };
}

std::vector<std::string> InterfaceAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    const void* bytes = nullptr;
    if (a->ifa_addr->sa_family == AF_INET) {
      bytes = &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      bytes = &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
    }
    if (bytes != nullptr && inet_ntop(a->ifa_addr->sa_family, bytes, text, sizeof text) != nullptr) {
      out.emplace_back(text);
    }
  }
  ::freeifaddrs(list);
  return out;
}

Middleware MaxBody(int64_t max) {
  return [max](Handler next) -> Handler {
    return [max, next = std::move(next)](ResponseWriter& w, Request& r) {
      if (r.content_length() && *r.content_length() > max) {
        WriteError(w, "请求体过大", kStatusRequestEntityTooLarge);
        return;
      }
      r.LimitBody(max);
      next(w, r);
    };
  };
}

}  // namespace tavik::http
