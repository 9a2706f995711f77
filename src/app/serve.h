// The serve command: the service in the foreground until a signal, the
// tray or the updater stops it.
//
//   tavik serve [folder]... [--config <path>] [--addr <addr>] [--no-tray] [--open-ui]
//
// The flags come before the folders: parsing stops at the first argument
// that is not a flag.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace tavik::app {

class serviceHandle;

Result<void> cmdServe(const std::vector<std::string>& args);

// Keeps a started service alive: opens the panel when asked, takes the
// first SIGINT or SIGTERM on a thread of its own, runs the tray on this
// (main) thread unless `no_tray`, then waits once for the serve result.
[[nodiscard]] Result<void> serveForeground(serviceHandle& h, bool no_tray, bool open_ui);

// "interrupt" for SIGINT, "terminated" for SIGTERM.
std::string SignalName(int sig);

}  // namespace tavik::app
