// Running outside programs: one child per call, argument vector only (never
// a shell), output captured, cancellation and deadline honoured.
//
//   process::Command cmd{.program = "ffmpeg", .args = {"-v", "error", ...},
//                        .output = process::Output::kCombined};
//   process::Outcome out = process::Run(cmd, ctx);
//   if (out.error) return Fail(Errorf("抽帧失败 %s: %v\n%s", in, *out.error, out.stdout_text));
//
// The child starts in a process group of its own with standard input on
// /dev/null, every signal at its default disposition and no descriptor other
// than 0, 1 and 2 (all our descriptors are O_CLOEXEC, and the rest are closed
// in the child as well), besides those the command hands on as 3, 4, ...
// (Command::extra_fds). Run returns once the child has exited and its output
// has closed, so a background child still holding the output keeps it waiting.
// When the context ends first, the whole group is killed, also what is left of
// it after the child itself has exited, and the outcome's error is the
// context's own (ErrCanceled or ErrDeadlineExceeded), so callers can tell a
// stop from a failing program.
//
// The child is killed (SIGKILL) when we die, even by SIGKILL: a crashed
// service leaves no ffmpeg writing into a folder. The kernel ties that to
// the thread that started the child, which is the one waiting in Run. What
// the child itself starts is not covered, except through a stop of Run.
// Start's program, meant to outlive us, is not tied to us at all.
//
// Thread-safe: Run keeps no state between calls; many may run at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tavik::process {

// The wrapped cause when a bare program name is not on the search path.
inline const Error ErrNotFound = Error::Sentinel("executable file not found in $PATH");

enum class Output {
  kSeparate,  // standard output and standard error captured apart
  kCombined,  // both into one pipe, in the order the child wrote them
};

struct Command {
  // A bare name is looked up in PATH at every Run; a name with a "/" is used
  // as it is (relative to our working directory). Also the child's argv[0].
  std::string program{};
  std::vector<std::string> args{};
  // The child's working directory; empty keeps ours.
  std::string dir{};
  // false: the child's environment is only what `env` sets.
  bool inherit_env = true;
  // Applied in order over the inherited environment: a value sets the
  // variable, nullopt removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> env{};
  Output output = Output::kSeparate;
  // At most this many bytes are kept per captured stream (0: no limit). The
  // rest is still read, so the child never blocks on a full pipe.
  size_t max_output = 0;
  // On cancellation: 0 sends SIGKILL to the group at once; otherwise SIGTERM
  // first and SIGKILL when the child has not ended after this long.
  std::chrono::milliseconds kill_grace{0};
  // Open descriptors of ours that the child gets as 3, 4, ... in this order
  // (at most kMaxExtraFds; Run only), sharing the open file with us: a
  // child reaches a file we hold as /proc/self/fd/3, whatever its path
  // names meanwhile. They stay ours; an invalid one fails the start with
  // EBADF.
  std::vector<int> extra_fds{};
};

inline constexpr size_t kMaxExtraFds = 16;

struct Outcome {
  std::string stdout_text{};  // with Output::kCombined, both streams
  std::string stderr_text{};  // empty with Output::kCombined
  bool stdout_truncated = false;
  bool stderr_truncated = false;
  int exit_code = -1;  // -1 unless the child exited by itself
  int signal = 0;      // the signal that ended the child, else 0
  // Empty only when the child ran and exited with status 0. Otherwise:
  // the start failure ("exec: ...", "fork/exec ...", "chdir ..."), the
  // context's error when it ended first, "exit status N", or "signal: killed"
  // (Go's texts, which the system's messages quote).
  std::optional<Error> error{};

  bool ok() const { return !error.has_value(); }
};

// Starts the program and waits for it and for the end of its output.
// Returns without starting anything when `ctx` has already ended.
[[nodiscard]] Outcome Run(const Command& cmd, const Context& ctx);

// Starts the program without waiting for it (a browser opener, say): in a
// session of its own, standard input on /dev/null, our standard output and
// error. It runs as the child of a short-lived intermediate process that is
// reaped here before returning, so it is handed to init and never lingers as
// our zombie. Uses `program`, `args`, `dir`, `inherit_env` and `env` of the
// command. Errors: LookPath's, or "fork/exec <path>: <cause>" when the
// program could not be started.
[[nodiscard]] Result<void> Start(const Command& cmd);

// The executable that `name` runs: a name with a "/" must be an executable
// regular file itself; a bare name is searched for in the directories of the
// current PATH, in order. Empty and relative PATH entries are skipped, so the
// working directory is never searched implicitly. A miss wraps ErrNotFound
// (`exec: "name": executable file not found in $PATH`).
[[nodiscard]] Result<std::string> LookPath(std::string_view name);

// True when `path` names a regular file we may execute.
bool IsExecutableFile(const std::string& path);

}  // namespace tavik::process
