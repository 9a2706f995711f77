// The running program's own executable file and command line, as they were
// when the process started.
//
// Both are read once, on first use, and kept: AwaitParentAndCleanup reads
// them at start-up. Reading them later would go wrong after a swap, since
// the kernel's name for our executable (/proc/self/exe) then follows the
// moved file to "<E>.old" and a relaunch would start the old build again.
//
// Thread-safe.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace tavik::update {

// The executable's absolute path with symbolic links resolved (the
// unresolved path when resolution fails). Error: "update: 定位当前可执行文件:
// %w" when the system cannot tell it.
[[nodiscard]] Result<std::string> ExecutablePath();

// The arguments the process was started with, without the program name.
std::vector<std::string> CommandLineArgs();

// Reads both now if that has not happened yet.
void CaptureStartup();

// Makes ExecutablePath report `path` from now on (empty: back to the real
// one), so a test can place staging files beside a stand-in executable.
void SetExecutablePathForTesting(std::string path);

}  // namespace tavik::update
