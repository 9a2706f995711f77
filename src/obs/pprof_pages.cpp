/*
 * Builds the text and HTML bodies of the metrics and profiling pages from what the process can
 * learn about itself: its threads and files under /proc, the C allocator, and the dynamic linker's
 * symbols. Named picks the builder for a profile name, and the builders finish through TextPage.
 * Each call collects its data afresh and keeps nothing for the next one. Trace is the exception in
 * timing: it samples on the calling thread until its span is over or a stop is requested, while
 * the others read once and return.
 */
#include <cxxabi.h>
#include <dlfcn.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "obs/internal/proc.h"
#include "obs/internal/seconds.h"
#include "obs/pages.h"

namespace tavik::obs {

Page MetricsPage(const Registry& registry) {
  return Page{200, std::string(kMetricsContentType), {}, registry.Text()};
}

namespace pprof {

namespace {

constexpr std::string_view kText = "text/plain; charset=utf-8";

// The bodies carry thread names, symbols and command lines, so nosniff keeps a browser from
// guessing that such text is HTML.
Page TextPage(int status, std::string body) {
  return Page{status, std::string(kText), {{"X-Content-Type-Options", "nosniff"}}, std::move(body)};
}

// Ticks are divided as doubles to keep the fraction: 250 ticks at 100 ticks a second print as
// "2.50s".
std::string Seconds(uint64_t ticks) {
  return Sprintf("%.2fs", static_cast<double>(ticks) / static_cast<double>(internal::ClockTicksPerSecond()));
}

std::string Head(const internal::ThreadInfo& t) {
  return Sprintf("tid %d %s state %s (%s)", t.tid, Quote(t.name), std::string(1, t.state),
                 internal::StateName(t.state));
}

// A count that could not be had prints as "?", so it cannot be mistaken for a true 0.
std::string Opt(const std::optional<uint64_t>& v) { return v ? std::to_string(*v) : "?"; }

// Nanoseconds to seconds with three decimals: 1500000000 prints as "1.500s", a missing value as
// "?".
std::string NsSeconds(const std::optional<uint64_t>& ns) {
  return ns ? Sprintf("%.3fs", static_cast<double>(*ns) / 1e9) : "?";
}

// Both an empty text and "0" count as no wait channel; the pages then print "?".
bool WchanKnown(const std::string& w) { return !w.empty() && w != "0"; }

Page ThreadsPage() {
  const auto threads = internal::ReadThreads();
  std::string out = Sprintf("threads: %d (pid %d)\n\n", threads.size(), getpid());
  for (const auto& t : threads) {
    out += Sprintf("%s user %s system %s cpu %d switches %s voluntary %s involuntary wchan %s\n", Head(t),
                   Seconds(t.user_ticks), Seconds(t.system_ticks), t.cpu, Opt(t.voluntary_switches),
                   Opt(t.involuntary_switches), WchanKnown(t.wchan) ? t.wchan : "?");
  }
  return TextPage(200, std::move(out));
}

Page BlockPage() {
  const auto threads = internal::ReadThreads();
  std::string out = "where each thread waits in the kernel, its time on a processor and waiting for one\n\n";
  for (const auto& t : threads) {
    out += Sprintf("%s wchan %s on-cpu %s waited-for-cpu %s\n", Head(t), WchanKnown(t.wchan) ? t.wchan : "?",
                   NsSeconds(t.run_ns), NsSeconds(t.wait_ns));
  }
  return TextPage(200, std::move(out));
}

Page MutexPage() {
  const auto threads = internal::ReadThreads();
  // One thread with a usable wait channel is enough to believe the kernel reports them. Without
  // any, an empty futex list would read as "nothing waits", so the page says instead that the
  // channels are not available.
  const bool known = std::any_of(threads.begin(), threads.end(), [](const auto& t) { return WchanKnown(t.wchan); });
  std::string waiting, all;
  size_t n = 0;
  for (const auto& t : threads) {
    const std::string line = Sprintf("%s wchan %s voluntary switches %s\n", Head(t), WchanKnown(t.wchan) ? t.wchan : "?",
                                     Opt(t.voluntary_switches));
    all += line;
    // A substring match, because the kernel function a waiter sleeps in has varied in name, as in
    // futex_wait_queue.
    if (t.wchan.find("futex") != std::string::npos) {
      waiting += line;
      ++n;
    }
  }
  std::string out;
  if (known) {
    out = Sprintf("threads waiting on a futex (locks, condition variables): %d of %d\n\n", n, threads.size());
    out += waiting;
  } else {
    out = "kernel wait channels are not available here; voluntary context switches count every block\n\n";
  }
  // The full list follows in both cases, so the voluntary switch counts can be read even where
  // wait channels are missing.
  out += "\nall threads:\n" + all;
  return TextPage(200, std::move(out));
}

Page ThreadCreatePage() {
  // This page needs only the tid, name and start time, none of the wait channel, switch or
  // run-time fields that the pages calling ReadThreads() print.
  auto threads = internal::ReadThreads(false);
  // Start times are counted in coarse ticks, so several threads can share one; the stable sort
  // leaves those in the order they were read.
  std::stable_sort(threads.begin(), threads.end(),
                   [](const auto& a, const auto& b) { return a.start_ticks < b.start_ticks; });
  // Taken after the sort, this is the smallest start time, so the unsigned subtraction below
  // cannot wrap. The empty check is needed because front() on an empty vector is undefined. A
  // thread at tick 5125 after a first one at 5000 shows "+1.25s" at 100 ticks a second.
  const uint64_t start = threads.empty() ? 0 : threads.front().start_ticks;
  std::string out = Sprintf("threads alive: %d, in order of creation\n\n", threads.size());
  for (const auto& t : threads) {
    out += Sprintf("tid %d %s started +%s after the first\n", t.tid, Quote(t.name), Seconds(t.start_ticks - start));
  }
  return TextPage(200, std::move(out));
}

// A file that cannot be read only leaves its section out; the page is still answered with 200.
Page HeapPage() {
  std::string out = "memory of the process\n\n";
  if (auto status = ReadFile("/proc/self/status")) {
    for (const std::string& line : strings::Split(*status, "\n")) {
      if (line.starts_with("Vm") || line.starts_with("Rss") || line.starts_with("HugetlbPages")) out += line + "\n";
    }
  }
  if (auto rollup = ReadFile("/proc/self/smaps_rollup")) {
    out += "\nsmaps_rollup:\n";
    std::vector<std::string> lines = strings::Split(*rollup, "\n");
    for (size_t i = 1; i < lines.size(); ++i) {  // the first line names the range
      // The text ends in a newline, so the split can leave an empty last piece, which would add a
      // blank line.
      if (!lines[i].empty()) out += lines[i] + "\n";
    }
  }
  return TextPage(200, std::move(out));
}

Page AllocsPage() {
  // mallinfo2 has size_t fields, where the older mallinfo has int ones that wrap on large heaps.
  const struct mallinfo2 mi = mallinfo2();
  std::string out = "C allocator (mallinfo2), bytes\n\n";
  out += Sprintf("arena %d\nordblks %d\nsmblks %d\nhblks %d\nhblkhd %d\nuordblks %d\nfordblks %d\nkeepcost %d\n",
                 mi.arena, mi.ordblks, mi.smblks, mi.hblks, mi.hblkhd, mi.uordblks, mi.fordblks, mi.keepcost);
  char* buf = nullptr;
  size_t size = 0;
  if (FILE* f = open_memstream(&buf, &size)) {
    const int rc = malloc_info(0, f);
    // The stream must be closed before buf and size are read: only a flush or close brings them up
    // to date. The buffer then belongs to the caller, hence the free below, on failure of
    // malloc_info too.
    std::fclose(f);
    if (rc == 0 && buf) out += "\nmalloc_info:\n" + std::string(buf, size);
    std::free(buf);
  }
  return TextPage(200, std::move(out));
}

// Go's strconv.ParseUint(word, 0, 64): "0x" hexadecimal, "0o" or a leading
// "0" octal, "0b" binary, else decimal; 0 when it does not parse.
uint64_t ParseAddress(std::string_view w) {
  // Each prefix test asks for more characters than the prefix has. A lone "0" therefore stays
  // decimal, and a bare "0x" falls to the octal branch, where "x" does not parse and gives 0.
  // "010" becomes "10" in base 8, which is 8.
  int base = 10;
  if (w.size() > 2 && w[0] == '0' && (w[1] == 'x' || w[1] == 'X')) {
    base = 16;
    w.remove_prefix(2);
  } else if (w.size() > 2 && w[0] == '0' && (w[1] == 'o' || w[1] == 'O')) {
    base = 8;
    w.remove_prefix(2);
  } else if (w.size() > 2 && w[0] == '0' && (w[1] == 'b' || w[1] == 'B')) {
    base = 2;
    w.remove_prefix(2);
  } else if (w.size() > 1 && w[0] == '0') {
    base = 8;
    w.remove_prefix(1);
  }
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), v, base);
  // The whole word must be used up: "12z" stops at the z and gives 0, as does a number too big for
  // 64 bits. Symbol skips 0, so a malformed word drops only itself.
  if (ec != std::errc() || p != w.data() + w.size()) return 0;
  return v;
}

std::string Demangle(const char* name) {
  int status = 0;
  // __cxa_demangle returns a malloc'ed buffer, so the pointer must release it with free, not
  // delete. When demangling fails the name is returned as it came.
  std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && d ? std::string(d.get()) : std::string(name);
}

}  // namespace

std::string Base(std::string_view prefix) {
  // One trailing slash is dropped and one put back, so "/x" and "/x/" both give "/x/", and an
  // empty prefix gives "/".
  if (prefix.ends_with('/')) prefix.remove_suffix(1);
  return std::string(prefix) + "/";
}

std::vector<std::string> Routes(std::string_view prefix) {
  const std::string base = Base(prefix);
  std::vector<std::string> out = {base, base + "cmdline", base + "profile", base + "symbol", base + "trace"};
  // A name added to kNamedProfiles needs a branch in Named as well, or Named answers it with 404.
  for (std::string_view name : kNamedProfiles) out.push_back(base + std::string(name));
  return out;
}

Page Index() {
  struct Entry {
    std::string_view href, name, what;
  };
  // The links are relative, so they lead to the right pages only when the index is served under a
  // path ending in a slash, as Base makes it. The texts go into the HTML unescaped and must hold
  // no bare "<" or "&".
  static constexpr Entry kEntries[] = {
      {"cmdline", "cmdline", "the command line of this process"},
      {"profile?seconds=30", "profile", "a CPU profile of the process (pprof format), for ?seconds=N"},
      {"symbol", "symbol", "looks up program addresses (POST or ?0x1+0x2)"},
      {"trace?seconds=1", "trace", "thread states sampled every 10 ms, for ?seconds=N"},
      {"allocs", "allocs", "statistics of the C allocator"},
      {"block", "block", "where each thread waits in the kernel, and its waiting for a processor"},
      {"threads", "threads", "every thread with its name, state and CPU time"},
      {"heap", "heap", "memory of the process"},
      {"mutex", "mutex", "threads waiting on locks and condition variables"},
      {"threadcreate", "threadcreate", "threads in order of creation"},
  };
  std::string body =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>profiling</title></head><body>\n"
      "<p>Profiling data of this process.</p>\n<table>\n";
  for (const Entry& e : kEntries) {
    body += Sprintf("<tr><td><a href=\"%s\">%s</a></td><td>%s</td></tr>\n", e.href, e.name, e.what);
  }
  body += "</table>\n</body></html>\n";
  return Page{200, "text/html; charset=utf-8", {{"X-Content-Type-Options", "nosniff"}}, std::move(body)};
}

Page Cmdline() {
  auto raw = ReadFile("/proc/self/cmdline");
  if (!raw) return TextPage(500, "Could not read the command line: " + raw.error().message() + "\n");
  std::string args = std::move(*raw);
  // The kernel puts a NUL after each argument, so two arguments arrive with two NULs and leave
  // with the one between them.
  if (!args.empty() && args.back() == '\0') args.pop_back();  // NUL separates, it does not end
  return TextPage(200, std::move(args));
}

Page Symbol(std::string_view addresses) {
  // A fixed header, not a count of the lines that follow.
  std::string out = "num_symbols: 1\n";
  for (const std::string& word : strings::Split(addresses, "+")) {
    const uint64_t pc = ParseAddress(word);
    if (pc == 0) continue;
    Dl_info info{};
    // dladdr returns 0 when no loaded object holds the address, and can succeed with a null
    // dli_sname when the object has no matching symbol. Either way the address gets no line.
    if (dladdr(reinterpret_cast<void*>(static_cast<uintptr_t>(pc)), &info) == 0 || !info.dli_sname) continue;
    out += Sprintf("%#x %s\n", pc, Demangle(info.dli_sname));
  }
  return TextPage(200, std::move(out));
}

Page Trace(std::string_view seconds, std::stop_token stop) {
  const auto span = internal::TraceSeconds(seconds);
  constexpr auto kEvery = std::chrono::milliseconds(10);

  struct Seen {
    std::string name;
    std::map<char, int> states;
    uint64_t first_cpu = 0, last_cpu = 0;
  };
  std::map<int, Seen> seen;
  int samples = 0;
  std::mutex mu;
  std::condition_variable_any cv;
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + span;
  for (auto next = start; !stop.stop_requested();) {
    for (const auto& t : internal::ReadThreads(false)) {
      // fresh is true only when the tid is first met, which fixes first_cpu once; last_cpu, the
      // name and the state counts move on with each sample.
      auto [it, fresh] = seen.try_emplace(t.tid);
      Seen& e = it->second;
      e.name = t.name;
      ++e.states[t.state];
      if (fresh) e.first_cpu = t.user_ticks + t.system_ticks;
      e.last_cpu = t.user_ticks + t.system_ticks;
    }
    ++samples;
    // Stepping from the planned time, not from now, keeps the time spent reading threads from
    // adding up. A span of 1 s samples at 0, 10, ... 990 ms, 100 in all if none is late; the step
    // to 1000 reaches the deadline and ends the loop. Even an empty span gets one sample.
    next += kEvery;
    if (next >= deadline) break;
    std::unique_lock lock(mu);
    // The predicate is never true, so the wait ends at the next sample time or at once on a stop
    // request, and a spurious wakeup goes back to sleep. The mutex guards no data; the wait merely
    // needs a lock. After a stop, the samples taken so far are still reported.
    cv.wait_until(lock, stop, next, [] { return false; });
  }
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::string out = Sprintf("%d samples every 10ms over %.2fs, %d threads seen\n\n", samples, took, seen.size());
  for (const auto& [tid, e] : seen) {
    out += Sprintf("tid %d %s cpu %s:", tid, Quote(e.name), Seconds(e.last_cpu - e.first_cpu));
    for (const auto& [state, n] : e.states) out += Sprintf(" %s %d", internal::StateName(state), n);
    out += "\n";
  }
  return TextPage(200, std::move(out));
}

// The match is exact and case-sensitive. cmdline, symbol and trace are not answered here, as they
// have functions of their own.
Page Named(std::string_view name) {
  if (name == "allocs") return AllocsPage();
  if (name == "block") return BlockPage();
  if (name == "threads") return ThreadsPage();
  if (name == "heap") return HeapPage();
  if (name == "mutex") return MutexPage();
  if (name == "threadcreate") return ThreadCreatePage();
  return TextPage(404, "Unknown profile\n");
}

}  // namespace pprof
}  // namespace tavik::obs
