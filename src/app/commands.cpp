#include "app/commands.h"

#include <unistd.h>

#include <cstdio>

#include "app/build_info.h"
#include "app/bundle.h"
#include "app/command_output.h"
#include "app/desktop_cmd.h"
#include "app/serve.h"
#include "app/service.h"
#include "app/signals.h"
#include "app/startup_error.h"
#include "app/usage.h"
#include "base/file.h"
#include "logstore/hub.h"
#include "platform/gui/gui.h"
#include "obs/logging.h"
#include "platform/http/server.h"
#include "server/mcp_endpoint.h"
#include "tray/tray.h"
#include "update/executable.h"
#include "update/handoff.h"

namespace tavik::app {

namespace {

std::string WorkingDirectory() {
  std::string buf(4096, '\0');
  if (::getcwd(buf.data(), buf.size()) == nullptr) return "";
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

}  // namespace

std::string Usage() { return UsageText(Version()); }

Result<void> cmdVersion(const std::vector<std::string>&) {
  Out(stdout, "tavik " + Version() + "\n");
  return {};
}

std::span<const Command> Commands() {
  static const std::vector<Command> table = {
      {"index", cmdIndex},
      {"serve", cmdServe},
      {"desktop", cmdDesktop},
      {"doctor", cmdDoctor},
      {"search", cmdSearch},
      {"update", cmdUpdate},
      {"version", cmdVersion},
      {"describe", cmdDescribe},
      {"traydebug", tray::cmdTrayDebug},
      {"appbundle", cmdAppBundle},
      {"package", cmdPackage},
  };
  return table;
}

int ExitStatus(const Result<void>& r) {
  if (r) return 0;
  if (Is(r.error(), flag::ErrHelp)) return 0;
  if (Is(r.error(), flag::ErrParse)) return 2;
  if (Is(r.error(), ErrQuietFailure)) return 1;
  Out(stderr, "❌ " + r.error().message() + "\n");
  return 1;
}

int Dispatch(const std::vector<std::string>& args) {
  if (!args.empty()) {
    for (const Command& c : Commands()) {
      if (c.name == args[0]) return ExitStatus(c.run({args.begin() + 1, args.end()}));
    }
  }
  Out(stdout, Usage());
  return 2;
}

namespace {

// The start-up failure dialog through the GUI layer, whose module is loaded
// only when a dialog is actually shown.
bool ShowStartupDialog(const StartupDialog& d) {
  Result<std::string> pressed = gui::ShowMessageDialog(
      {.style = "warning", .title = d.title, .message = d.message, .buttons = {d.button},
       .default_button = d.button, .cancel_button = d.button});
  return pressed.has_value();
}

}  // namespace

int Main(int argc, char** argv) {
  InstallSignalHandlers();
  SetStartupDialog(ShowStartupDialog);
  update::CaptureStartup();
  Result<std::string> exe = update::ExecutablePath();
  std::string exe_path = AbsExecutablePath(exe ? *exe : "", WorkingDirectory());

  std::vector<std::string> args(argv + 1, argv + argc);
  args = BundleArgs(std::move(args), exe_path, [](const std::string& p) { return ReadFile(p); });
  if (args.empty()) {
    Out(stdout, Usage());
    return 2;
  }
  update::AwaitParentAndCleanup();
  obs::SetupLogging(nullptr, {logstore::EngineLogHub()});
  // A server cuts its connection limits to whatever limit there is, so a
  // limit that cannot be raised costs nothing more.
  (void)http::RaiseOpenFileLimit();
  server::serverVersion = Version();
  // The mirror, the handle slot and the process-lifetime threads; stopped
  // and joined when the command has returned.
  ProcessState process;
  return Dispatch(args);
}

}  // namespace tavik::app
