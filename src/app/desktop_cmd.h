// The desktop command: the service in the process and the panel in a
// native window around it.
//
//   tavik desktop [--addr <addr>] [--config <path>] [folder]...
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace tavik::app {

inline constexpr char kDesktopProbeLock[] = "tavik.desktop.v1.lock";

Result<void> cmdDesktop(const std::vector<std::string>& args);

// Whether another desktop instance holds the probe lock in the temporary
// directory. The file is created when missing and stays.
bool probeDesktopRunning();

}  // namespace tavik::app
