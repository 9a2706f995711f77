// What /proc says about this process's threads and memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::obs::internal {

struct ThreadInfo {
  int tid = 0;
  std::string name;  // comm: at most 15 bytes, may hold blanks and parentheses
  char state = '?';  // R, S, D, T, t, Z, X, I, ...
  uint64_t user_ticks = 0, system_ticks = 0;
  uint64_t start_ticks = 0;  // since boot
  int cpu = -1;              // processor it last ran on
  // From status, schedstat and wchan; absent when the kernel withholds them.
  std::optional<uint64_t> voluntary_switches, involuntary_switches;
  std::optional<uint64_t> run_ns, wait_ns;  // on a processor; waiting for one
  std::string wchan;                        // where it sleeps in the kernel; "" or "0" when unknown
};

// Fields of a /proc/<pid>/stat line; nothing when it does not parse. The
// name is everything between the first "(" and the last ")".
std::optional<ThreadInfo> ParseStat(std::string_view line);

// Every thread of this process, by thread id. Threads that end while being
// read are left out. Without `details` only the stat file is read.
std::vector<ThreadInfo> ReadThreads(bool details = true);

// "running", "sleeping", "disk sleep", ... for a state letter.
std::string_view StateName(char state);

long ClockTicksPerSecond();

}  // namespace tavik::obs::internal
