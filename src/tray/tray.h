// The serve-mode tray: a status-bar icon whose menu opens the configuration
// panel in the browser or quits the service, and the address helpers every
// shell uses to turn a listen address into something a browser can open.
//
//   bool crashed = tray::RunSafe({.UIURL = handle.UIURL,
//                                 .OnQuitRequested = [&] { handle.Shutdown("托盘菜单退出"); },
//                                 .OnQuit = [&] { handle.Shutdown("托盘退出"); }});
//   // from the signal thread:
//   tray::Quit();
//
// The tray runs on the main thread and blocks it until it quits. It never
// takes the service down with it: when it cannot run (no display, no GUI
// module), RunSafe logs one warning and returns true, and the caller goes
// on without it. The application is asked to quit at most once per process,
// whoever asks (menu, simulated quit, Quit).
//
// Thread-safe: Quit, LoopbackAddr, LocalUIURL, NormalizeBrowserURL and
// OpenBrowser may be called from any thread; Run and RunSafe only from the
// main thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavik::gui {
class TrayIcon;
}  // namespace tavik::gui

namespace tavik::tray {

struct Options {
  std::string UIURL{};                      // the panel's address
  std::function<void()> OnQuitRequested{};  // the quit entry was picked, before the tray closes
  std::function<void()> OnQuit{};           // the tray loop has ended
};

// Run, with a failure inside logged as "⚠️  托盘不可用（%v），退化为无托盘模式";
// true then, false after a normal end.
bool RunSafe(const Options& opts);

// Runs the tray on the calling (main) thread until it quits. An error when
// the application or its icon could not be made; nothing is running then.
[[nodiscard]] Result<void> Run(const Options& opts);

// Asks the running tray to quit; a tray still starting quits as soon as
// it is made.
void Quit();

// A dialable loopback address for a listen address: a wildcard or missing
// host becomes 127.0.0.1, no address at all 127.0.0.1:8765.
std::string LoopbackAddr(std::string_view addr);
// "http://" + LoopbackAddr(addr) + "/ui".
std::string LocalUIURL(std::string_view addr);
// The URL with a wildcard or missing host replaced by 127.0.0.1 (port,
// path, query and fragment kept); anything else, trimmed, as it is.
std::string NormalizeBrowserURL(std::string_view url);

// Starts the system's opener (xdg-open) with the normalised URL as its one
// argument, without waiting for it.
[[nodiscard]] Result<void> OpenBrowser(std::string_view url);
// The same without normalising.
[[nodiscard]] Result<void> openBrowser(const std::string& url);

// `tavik traydebug`: the tray alone, without the service. Arguments are
// ignored.
[[nodiscard]] Result<void> cmdTrayDebug(const std::vector<std::string>& args);

// Sets the status-area image of `icon` (the serve tray's and the desktop
// window's): on macOS the template image that the menu bar tints; on other
// desktops, whose panels draw an image as it is, the application icon, whose
// light emblem on a dark square reads on light and dark panels alike.
[[nodiscard]] Result<void> SetStatusIcon(gui::TrayIcon& icon);

// Lets a test program run the tray more than once.
void ResetForTesting();

}  // namespace tavik::tray
