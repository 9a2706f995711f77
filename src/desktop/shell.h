// What the desktop shell hands its parts: the options of a run, the
// framework application as the bridge reaches it, and the record shared by
// the window, the bridge and every callback.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "base/error.h"
#include "daemoncfg/config.h"
#include "platform/gui/login_items.h"

namespace tavik::desktop {

class NativeLayer;

// A change to daemon.toml, made by the daemon-configuration mirror.
using DaemonConfigChange = std::function<void(daemoncfg::Config&)>;

// Handed by the desktop command to Run; every field may be empty.
struct Options {
  std::string Addr{};        // the running service's listen address
  std::string UIURL{};       // the panel's address for an outside browser
  std::string ConfigPath{};  // the --config value, unchanged
  std::string Version{};
  std::function<void(const std::string& reason)> Shutdown{};
  std::function<void(const std::string& addr)> OnAddrSaved{};
  std::function<void(std::function<void(const std::string& reason)> quit)> RegisterQuit{};
  // The mirror's updateDaemonConfig: applies the change to a copy, saves
  // the file, then commits, so the file and the mirror move together.
  std::function<Result<void>(const DaemonConfigChange& change)> UpdateDaemonConfig{};
  // The mirror's "addr", as it was last saved.
  std::function<std::string()> DaemonAddr{};
};

// The framework application as the bridge uses it: the browser opener,
// its own dialogs for platforms without native ones, and the login-item
// service.
class Framework {
 public:
  virtual ~Framework() = default;
  [[nodiscard]] virtual Result<void> OpenURL(const std::string& url) = 0;
  // Shows an information or question dialog on the main thread and waits
  // for the answer: the pressed button's label.
  [[nodiscard]] virtual Result<std::string> Dialog(const std::string& style, const std::string& title,
                                                   const std::string& message,
                                                   const std::vector<std::string>& buttons,
                                                   const std::string& default_button,
                                                   const std::string& cancel_button) = 0;
  // Null when the framework has none.
  virtual const gui::LoginItems* LoginItems() const = 0;
};

// One per run, shared with every callback.
struct App {
  Options opts{};
  NativeLayer* native = nullptr;          // never null once the shell runs
  std::atomic<Framework*> app{nullptr};   // set right after it is created
  std::function<void()> show{};           // brings the main window to the front
};

}  // namespace tavik::desktop
