#include "base/format.h"
#include "desktop/bridge.h"
#include "platform/http/reverse_proxy.h"
#include "platform/http/status.h"
#include "platform/log/logger.h"

namespace tavik::desktop {

Result<http::Handler> newPanelProxy(const std::string& target) {
  http::ReverseProxyOptions options{
      .target = target,
      .rewrite =
          [](http::ProxiedRequest& out) {
            if (out.path == "/" || out.path == "/ui") out.path = "/ui/";
            // The page's origin is the window's own scheme, which the
            // service's guard would refuse; to the service the proxy is a
            // local client like any other.
            out.headers.Del("Origin");
          },
      .on_error =
          [](http::ResponseWriter& w, http::Request&, const Error& err) {
            log::Printf("⚠️  面板请求失败: %v", err.message());
            http::WriteError(w, "Tavik 服务未响应（" + err.message() + "）", http::kStatusBadGateway);
          },
      // The local service is never reached through a proxy of the system.
      .client = {.proxy = http::ProxyConfig{}},
  };
  if (DebugEnabled()) {
    options.on_response = [](const http::Request& r, int status, const http::Headers& h) {
      log::Printf("[desktop] %s %s → %d (%s)", r.method(), r.path(), status, std::string(h.Get("Content-Type")));
    };
  }
  return http::ReverseProxy(std::move(options));
}

}  // namespace tavik::desktop
