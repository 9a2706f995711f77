// Starting a program that outlives us, and asking whether a process is
// still there: what a self-updating program needs to hand over to its
// successor.
//
//   Result<int> pid = process::StartDetached({.program = exe, .args = args,
//                                             .env = {{"NAME", "value"}}});
//   while (process::Probe(old_pid) == process::ProbeResult::kAlive) sleep(...);
//
// Thread-safe: no state is kept between calls.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tavik::process {

struct DetachedCommand {
  // Used as it is: an absolute or working-directory-relative path, not
  // looked up in PATH. Also the child's argv[0].
  std::string program{};
  std::vector<std::string> args{};
  // Set over a copy of our environment.
  std::vector<std::pair<std::string, std::string>> env{};
};

// Starts the program in a session of its own (no controlling terminal, out
// of our process group), with standard input on /dev/null, our standard
// output and standard error, the default disposition of every signal and no
// other descriptor: a listening socket of ours must not stay open in it.
// Does not wait; returns the child's process id. The child is not reaped
// here: the caller is expected to exit soon, leaving it to init.
// Errors: "fork/exec <program>: <cause>".
[[nodiscard]] Result<int> StartDetached(const DetachedCommand& cmd);

enum class ProbeResult {
  kGone,     // no such process, or one that has exited and awaits reaping
  kAlive,    // it exists
  kUnknown,  // the probe was refused (another user's process) or failed
};

// Probes `pid` with the null signal. A zombie counts as gone: it has ended,
// and whoever should reap it may never do so while we watch.
ProbeResult Probe(int pid);

}  // namespace tavik::process
