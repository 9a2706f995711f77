/*
 * Shows a start-up error in a dialog, through osascript on macOS and through the installed hook
 * elsewhere, and drops the dialog's own outcome in both cases.
 */
#include "app/startup_error.h"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "base/format.h"
#include "platform/process/process.h"

namespace tavik::app {

namespace {

std::mutex g_mu;  // guards g_dialog
StartupDialogFn g_dialog;

}  // namespace

void SetStartupDialog(StartupDialogFn fn) {
  std::lock_guard lock(g_mu);
  g_dialog = std::move(fn);
}

std::vector<std::string> OsascriptArgv(std::string_view message) {
  // Quote gives the double-quoted form with backslash escapes that
  // AppleScript's string literals read back ("\"", "\\", "\n").
  return {"osascript", "-e",
          Sprintf("display dialog %s with title \"Tavik\" buttons {\"好\"} default button 1 with icon caution",
                  Quote(message))};
}

void notifyStartupError(const Error& err) { notifyStartupError(err, STDERR_FILENO); }

void notifyStartupError(const Error& err, int fd) {
  struct stat st {};
  // A descriptor that fstat rejects, such as a closed one, is treated like a file: no dialog.
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return;
  std::string message = Sprintf("Tavik 桌面版启动失败：\n%v", err);
#ifdef __APPLE__
  std::vector<std::string> argv = OsascriptArgv(message);
  process::Command cmd{.program = argv[0], .args = {argv.begin() + 1, argv.end()}};
  (void)process::Run(cmd, Context::Background());
#else
  // Copied so that g_mu is released before the call. The dialog blocks until it is closed, and a
  // hook that itself called SetStartupDialog would deadlock on a held lock.
  StartupDialogFn dialog;
  {
    std::lock_guard lock(g_mu);
    dialog = g_dialog;
  }
  if (dialog) (void)dialog({.title = "Tavik", .message = message, .button = "好"});
#endif
}

}  // namespace tavik::app
