// The desktop window shell: the configuration panel in a native web-view
// window on the bridge handler, with the application menu, the tray icon,
// single-instance behaviour, file drops and the quit path.
//
//   Result<void> ran = desktop::Run(opts, wait_signal);  // on the main thread, until quit
//
// The window's pages live on the scheme "tavik" (origin "tavik://app");
// every request of the view goes to the bridge handler, which passes what
// is not a bridge call to the local service. The view stays on the panel:
// a navigation to any other origin than the panel's and the service's
// loopback base ("http://127.0.0.1:port", which the media player needs)
// opens in the user's browser instead, and a bridge call from a page of
// another origin is refused with 403.
//
// Threads: Run owns the main thread; every window operation runs there,
// called synchronously from the others. Each show runs on a thread of its
// own, serialised by the shell's show lock.
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/environment.h"
#include "base/error.h"
#include "desktop/shell.h"

namespace tavik::desktop {

inline constexpr char kUniqueID[] = "tavik.desktop.v1";
inline constexpr char kScheme[] = "tavik";
inline constexpr char kPanelOrigin[] = "tavik://app";
inline constexpr char kPanelURL[] = "tavik://app/ui/";

// Waits for the first SIGINT or SIGTERM, or until `stop`; the signal's name
// ("interrupt", "terminated").
using SignalWaiter = std::function<std::optional<std::string>(std::stop_token stop)>;

// Runs the window application on the calling (main) thread until it ends.
[[nodiscard]] Result<void> Run(const Options& opts, SignalWaiter wait_signal = {});

// "scheme://host[:port]" of an absolute URL, lower case, the port only when
// the URL names one other than the scheme's default; "" when it has none.
std::string OriginOf(std::string_view url);
// Whether the window may show `url`: the panel's origin, the service's
// loopback base, or an "about:" page.
bool AllowedInWindow(std::string_view url, std::string_view loopback_base);
// The object the window's own pages find as window.tavikDesktop; pages
// of other origins get nothing.
std::string InjectedScript(std::string_view loopback_base);

// Where the web view keeps its data (local storage, cookies) and its cache.
struct WebViewDirs {
  std::string data;
  std::string cache;
};
// On "linux" the XDG places: $XDG_DATA_HOME/tavik/webview and
// $XDG_CACHE_HOME/tavik/webview, each defaulting under the home directory
// (a relative XDG value does not count), "webview" in `config_dir` without
// a home. Elsewhere "webview2" in `config_dir`, the Windows web view's
// folder, with the cache inside.
WebViewDirs webViewDirs(std::string_view os, std::string_view config_dir, const Environment& env);

// The user's download directory: XDG_DOWNLOAD_DIR of `user_dirs` (the text
// of user-dirs.dirs, "" when there is none) when it names "$HOME…" or an
// absolute path, else `home`/Downloads; "" without a home.
std::string DownloadDir(std::string_view user_dirs, std::string_view home);
// `dir` joined with the last element of `name` ("download" when that is
// empty, "." or ".."), numbered before its extension ("a (1).mp4",
// "a (2).mp4" …) until `exists` says no.
std::string UniqueDownloadPath(std::string_view dir, std::string_view name,
                               const std::function<bool(const std::string&)>& exists);

// What a test reaches of a running shell, from a thread of its own.
class ShellForTesting {
 public:
  virtual ~ShellForTesting() = default;
  // Runs a script in the page and waits for its JSON value (a promise is
  // awaited); an error with the page's exception text.
  [[nodiscard]] virtual Result<std::string> Evaluate(const std::string& script) = 0;
  // Loads `url` in the window past the navigation guard.
  virtual void LoadURLForTesting(const std::string& url) = 0;
  virtual bool Visible() = 0;
  // The page's address now.
  virtual std::string PageURL() = 0;
  virtual void Quit(const std::string& reason) = 0;
  // "dark" or "light": the panel's theme the window last put on the
  // screen (its background and menu bar drawn in it); "" before any.
  virtual std::string DrawnTheme() = 0;
};

// Called on a thread of its own once the window and menus exist; the run
// ends when the test quits it.
void SetStartedHookForTesting(std::function<void(ShellForTesting&)> hook);

}  // namespace tavik::desktop
