// The desktop bridge: the handler that answers every request of the
// window's web view. Paths under "/desktop/bridge/" are calls of the page
// into the shell (dialogs, links, the window, login autostart, the listen
// address); everything else goes through the panel proxy to the local
// service.
//
//   desktop::App app{.opts = opts};               // UpdateDaemonConfig, DaemonAddr: the mirror's
//   app.native = native.get();                     // desktop::NewNativeLayer()
//   app.app = &framework;                          // desktop::GuiFramework over gui::Application
//   Result<http::Handler> proxy = desktop::newPanelProxy("http://" + tray::LoopbackAddr(addr));
//   http::Handler handler = desktop::NewBridgeHandler(app, *proxy);
//
// The handler serves in-process requests (http::Request::Make) as well as
// a listener's, and keeps no state between requests. Thread-safe: calls
// may run at once; a dialog blocks only its own call.
#pragma once

#include <string>

#include "base/environment.h"
#include "base/error.h"
#include "base/format.h"
#include "desktop/shell.h"
#include "platform/http/response.h"
#include "platform/log/logger.h"

namespace tavik::desktop {

inline constexpr char kBridgePrefix[] = "/desktop/bridge/";
inline constexpr size_t kMaxBridgeBody = 64 << 20;
inline constexpr size_t kMaxJSONBodyHeader = 786432;

// The receiver of the bridge methods.
struct Bridge {
  Options opts;
  App* app = nullptr;

  [[nodiscard]] Result<std::string> Alert(const std::string& title, const std::string& message) const;
  [[nodiscard]] Result<bool> Confirm(const std::string& title, const std::string& message,
                                     const std::string& ok_label) const;
  [[nodiscard]] Result<void> OpenURL(const std::string& url) const;
  [[nodiscard]] Result<std::string> SaveTextFile(const std::string& default_filename, const std::string& title,
                                                 const std::string& content) const;
  [[nodiscard]] Result<std::string> SelectFolder(const std::string& title) const;
  [[nodiscard]] Result<bool> GetAutoStart() const;
  [[nodiscard]] Result<void> SetAutoStart(bool enable) const;
  [[nodiscard]] Result<std::string> GetServerAddr() const;
  [[nodiscard]] Result<void> SetServerAddr(const std::string& addr) const;
};

// Rebuilds the body from "X-JSON-Body" (1 to 786,432 bytes; URI-decoded
// only when it holds "%", the raw value when decoding fails or gives
// nothing) and removes the header.
void reconcileSchemeBody(http::Request& r);
// Runs one method and writes its answer.
void dispatchBridge(const Bridge& bridge, http::ResponseWriter& w, http::Request& r, const std::string& method);
// The handler of every request of the web view.
http::Handler NewBridgeHandler(App& app, http::Handler proxy);
// The reverse proxy to the local service at `target` ("http://127.0.0.1:8765").
[[nodiscard]] Result<http::Handler> newPanelProxy(const std::string& target);

// Whether TAVIK_DESKTOP_DEBUG is "1" now.
bool DebugEnabled();
// A "[bridge] " line through the process logger while debugging is on.
template <typename... Args>
void debugLog(std::string_view format, const Args&... args) {
  if (!DebugEnabled()) return;
  log::Printf("%s", "[bridge] " + Sprintf(format, args...));
}

}  // namespace tavik::desktop
