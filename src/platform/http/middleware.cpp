#include "platform/http/middleware.h"

#include <arpa/inet.h>
#include <zlib.h>

#include <array>
#include <cstring>
#include <memory>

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

bool HostAllowed(const std::string& host, const HostGuardOptions& o, const std::string& listen_host) {
  if (IsLoopbackHost(host)) return true;
  if (!listen_host.empty() && host == listen_host) return true;
  if (IsWildcardHost(listen_host) && IsIPLiteral(host)) return true;
  for (const std::string& h : o.extra_hosts) {
    if (Lower(h) == host) return true;
  }
  return false;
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

Middleware HostGuard(HostGuardOptions options) {
  auto shared = std::make_shared<const HostGuardOptions>(std::move(options));
  return [shared](Handler next) -> Handler {
    return [shared, next = std::move(next)](ResponseWriter& w, Request& r) {
      const HostGuardOptions& o = *shared;
      const std::string listen_host = Lower(SplitHostPort(o.listen_addr).first);
      std::string_view host_header = r.host();
      if (!host_header.empty()) {
        std::string host = Lower(SplitHostPort(host_header).first);
        if (!HostAllowed(host, o, listen_host)) {
          WriteError(w, "禁止访问：Host 不是本机地址", kStatusForbidden);
          return;
        }
      }
      if (r.headers().Has("Origin")) {
        std::string_view origin = r.Header("Origin");
        bool ok = false;
        for (const std::string& extra : o.extra_origins) ok = ok || extra == origin;
        if (!ok && origin != "null") {
          size_t scheme = origin.find("://");
          if (scheme != std::string_view::npos) {
            std::string_view authority = origin.substr(scheme + 3);
            authority = authority.substr(0, authority.find('/'));
            ok = HostAllowed(Lower(SplitHostPort(authority).first), o, listen_host);
          }
        }
        if (!ok) {
          WriteError(w, "禁止访问：不允许跨站来源", kStatusForbidden);
          return;
        }
      }
      next(w, r);
    };
  };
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
