/*
 * Turns the kernel's per-thread files under /proc/self/task into ThreadInfo records. ReadThreads
 * visits each thread directory, has ParseStat take the stat line apart and, when details are asked
 * for, adds what status, schedstat and wchan give. Stat is the one file a thread needs: without a
 * readable one the thread is dropped, while a missing detail file leaves its fields at their
 * defaults. Numbers go through ToU64, which takes a whole text or nothing, so a malformed value is
 * never half read.
 */
#include "obs/internal/proc.h"

#include <algorithm>
#include <charconv>
#include <filesystem>

#include <unistd.h>

#include "base/file.h"
#include "base/strings.h"

namespace tavik::obs::internal {

namespace {

std::optional<uint64_t> ToU64(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The value of "Key:\tvalue" in a status file.
std::optional<uint64_t> StatusField(std::string_view status, std::string_view key) {
  for (const std::string& line : strings::Split(status, "\n")) {
    // The size test keeps line[key.size()] in range, and the colon must follow at once so that a
    // longer field name starting with key does not match.
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':') {
      return ToU64(strings::TrimSpace(std::string_view(line).substr(key.size() + 1)));
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<ThreadInfo> ParseStat(std::string_view line) {
  const size_t open = line.find('(');
  const size_t close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  ThreadInfo t;
  auto tid = ToU64(strings::TrimSpace(line.substr(0, open)));
  if (!tid) return std::nullopt;
  t.tid = static_cast<int>(*tid);
  t.name = std::string(line.substr(open + 1, close - open - 1));
  // Fields after the name, numbered as in proc(5): state is field 3.
  std::vector<std::string> f = strings::Fields(line.substr(close + 1));
  // f[0] is field 3, so field n is f[n - 3], and 37 entries reach exactly to field 39, the
  // processor, at f[36].
  if (f.size() < 37 || f[0].size() != 1) return std::nullopt;
  auto field = [&](int n) { return ToU64(f[static_cast<size_t>(n - 3)]); };
  t.state = f[0][0];
  auto utime = field(14), stime = field(15), start = field(22), cpu = field(39);
  if (!utime || !stime || !start) return std::nullopt;
  t.user_ticks = *utime;
  t.system_ticks = *stime;
  t.start_ticks = *start;
  t.cpu = cpu ? static_cast<int>(*cpu) : -1;
  return t;
}

std::vector<ThreadInfo> ReadThreads(bool details) {
  std::vector<ThreadInfo> out;
  std::error_code ec;
  // When the directory cannot be opened, ec makes this the end iterator: the loop does not run and
  // the result is empty.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    const std::string dir = entry.path().string();
    auto stat = ReadFile(dir + "/stat");
    if (!stat) continue;  // the thread ended meanwhile
    std::optional<ThreadInfo> t = ParseStat(*stat);
    if (!t) continue;
    if (!details) {
      out.push_back(std::move(*t));
      continue;
    }
    if (auto status = ReadFile(dir + "/status")) {
      t->voluntary_switches = StatusField(*status, "voluntary_ctxt_switches");
      t->involuntary_switches = StatusField(*status, "nonvoluntary_ctxt_switches");
    }
    if (auto sched = ReadFile(dir + "/schedstat")) {
      std::vector<std::string> f = strings::Fields(*sched);
      if (f.size() >= 2) {
        t->run_ns = ToU64(f[0]);
        t->wait_ns = ToU64(f[1]);
      }
    }
    if (auto wchan = ReadFile(dir + "/wchan")) t->wchan = std::string(strings::TrimSpace(*wchan));
    out.push_back(std::move(*t));
  }
  std::sort(out.begin(), out.end(), [](const ThreadInfo& a, const ThreadInfo& b) { return a.tid < b.tid; });
  return out;
}

std::string_view StateName(char state) {
  switch (state) {
    case 'R': return "running";
    case 'S': return "sleeping";
    case 'D': return "disk sleep";
    case 'T': return "stopped";
    case 't': return "tracing stop";
    case 'Z': return "zombie";
    case 'X': return "dead";
    case 'I': return "idle";
    case 'P': return "parked";
    case 'W': return "waking";
    case 'K': return "wakekill";
    default: return "unknown";
  }
}

long ClockTicksPerSecond() {
  static const long ticks = [] {
    // sysconf gives -1 on failure, hence the fallback of 100.
    long t = sysconf(_SC_CLK_TCK);
    return t > 0 ? t : 100;
  }();
  return ticks;
}

}  // namespace tavik::obs::internal
