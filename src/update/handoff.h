// Handing the running service over to the new executable after a swap.
//
//   old process:  Relaunch()  → starts E with TAVIK_UPDATE_PARENT_PID=<own pid>, then quits
//   new process:  AwaitParentAndCleanup() first thing in main: waits (at
//                 most 15 s) until the old process has gone, so it can take
//                 over the port and the databases, then removes E + ".old"
//                 and any E + ".download"
//
// Thread-safe, but AwaitParentAndCleanup belongs at start-up, before other
// threads read the environment.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace tavik::update {

inline constexpr char kParentPidVariable[] = "TAVIK_UPDATE_PARENT_PID";
inline constexpr std::chrono::milliseconds kParentWait{15000};
inline constexpr std::chrono::milliseconds kParentPoll{100};

// Starts the executable (ExecutablePath, as it was at start-up) with our
// own arguments and TAVIK_UPDATE_PARENT_PID set to our process id, in a
// session of its own, with standard input on /dev/null, our standard output
// and error and no other descriptor; does not wait for it. Errors: those of
// ExecutablePath; "update: 拉起新进程: %w".
[[nodiscard]] Result<void> Relaunch();

// Records the executable path and arguments (CaptureStartup); reads and
// removes TAVIK_UPDATE_PARENT_PID; when it holds a decimal process id above
// 0, waits for that process to end (WaitParentExit, at most `parent_wait`);
// then CleanupStale, in every case.
void AwaitParentAndCleanup(std::chrono::milliseconds parent_wait = kParentWait);

// Returns once `pid` no longer exists (a process that has exited but not yet
// been reaped counts as gone), probing every kParentPoll, or after `limit`
// whatever the probes said. Returns true when the process was seen gone.
bool WaitParentExit(int pid, std::chrono::milliseconds limit = kParentWait);

// Removes E + ".old" and E + ".download" beside the running executable,
// ignoring every failure (also that of finding E).
void CleanupStale();

}  // namespace tavik::update
