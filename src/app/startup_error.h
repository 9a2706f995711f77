// The desktop command's start-up failure shown in a dialog, for a user who
// started it from a launcher and would never see standard error.
//
//   if (auto r = startService(addr, config, folders); !r) { notifyStartupError(r.error()); return Fail(r.error()); }
//
// Only when standard error is a character device (a terminal or /dev/null,
// as launchers leave it); redirected to a file, nothing is shown. On macOS
// the dialog is osascript's; elsewhere it is the GUI layer's, which the
// window shell installs with SetStartupDialog (no hook: nothing shown).
// Blocks until the dialog is closed. Thread-safe.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavik::app {

struct StartupDialog {
  std::string title;    // "Tavik"
  std::string message;  // "Tavik 桌面版启动失败：\n<error>"
  std::string button;   // "好": the only button, the default one
  // The warning icon is implied: a start-up failure is always a caution.
};

// Shows the dialog; returns false when no display could be opened.
using StartupDialogFn = std::function<bool(const StartupDialog&)>;

// Installs the GUI layer's dialog (null removes it).
void SetStartupDialog(StartupDialogFn fn);

// The osascript argument vector (program name first) for `message`.
std::vector<std::string> OsascriptArgv(std::string_view message);

void notifyStartupError(const Error& err);
// The same with standard error being `fd`.
void notifyStartupError(const Error& err, int fd);

}  // namespace tavik::app
