/*
 * Passes the service from an old process to its successor. Relaunch starts the executable with
 * this process's id in the environment; the successor takes that id at start-up, polls until the
 * process is gone or the limit passes, and then deletes the leftover files beside its executable.
 */
#include "update/handoff.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <thread>

#include "base/environment.h"
#include "base/format.h"
#include "base/strconv.h"
#include "platform/process/detached.h"
#include "update/executable.h"

namespace tavik::update {

Result<void> Relaunch() {
  Result<std::string> exe = ExecutablePath();
  if (!exe) return Fail(exe.error());
  Result<int> pid = process::StartDetached(
      {.program = *exe,
       .args = CommandLineArgs(),
       .env = {{kParentPidVariable, std::to_string(::getpid())}}});
  if (!pid) return Fail(Errorf("update: 拉起新进程: %w", pid.error()));
  return {};
}

void AwaitParentAndCleanup(std::chrono::milliseconds parent_wait) {
  CaptureStartup();
  const Environment env = Environment::Process();
  std::optional<std::string_view> value = env.Lookup(kParentPidVariable);
  // Removed whatever it holds, so that no program we start later inherits it.
  (void)UnsetProcessVariable(kParentPidVariable);
  if (value) {
    Result<int64_t> pid = strconv::Atoi(*value);
    // The upper bound guards the cast: 4294967297 would otherwise narrow to process id 1, and the
    // wait would watch the wrong process.
    if (pid && *pid > 0 && *pid <= INT32_MAX) WaitParentExit(static_cast<int>(*pid), parent_wait);
  }
  CleanupStale();
}

bool WaitParentExit(int pid, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (process::Probe(pid) == process::ProbeResult::kGone) return true;
    auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    // The last sleep is cut to the time left: with a 250 ms limit and a process that stays, probes
    // come at about 0, 100, 200 and 250 ms, then the result is false.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, kParentPoll));
  }
}

void CleanupStale() {
  Result<std::string> exe = ExecutablePath();
  if (!exe) return;
  // Both are ours alone; one that cannot be removed now goes at the next start.
  (void)::unlink((*exe + ".old").c_str());
  (void)::unlink((*exe + ".download").c_str());
}

}  // namespace tavik::update
