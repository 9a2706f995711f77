#include "adminui/panel.h"
#include "app/service.h"

namespace tavik::app {

// The embedded panel; a plain page only when the build carries none, so
// the service's routes, redirects and MCP endpoint work without it.
http::Handler PanelHandler() {
  if (Result<http::Handler> panel = adminui::Handler()) return *panel;
  return [](http::ResponseWriter& w, http::Request&) {
    w.header().Set("Content-Type", "text/html; charset=utf-8");
    (void)w.Write(
        "<!doctype html><html lang=\"zh-CN\"><meta charset=\"utf-8\"><title>Tavik</title>"
        "<body><h1>Tavik</h1><p>本地视频索引服务正在运行。MCP 地址：/mcp</p></body></html>\n");
  };
}

}  // namespace tavik::app
