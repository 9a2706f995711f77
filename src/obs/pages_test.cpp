/*
 * Calls the page functions directly and checks the Page values they return, with no HTTP server
 * involved. Expectations for the process pages come from the running test itself: its arguments,
 * the addresses dlsym gives and its own threads. Sleeper provides a thread whose name and state
 * are known, and CheckProfile walks the binary CPU profile word by word. The CPU profiler is
 * shared by the whole process, so the last test has to wait until one profile runs before it can
 * show that a second is refused.
 */
#include "obs/pages.h"

#include <dlfcn.h>
#include <gperftools/profiler.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/strings.h"
#include "obs/internal/proc.h"
#include "obs/internal/seconds.h"

namespace tavik::obs {
namespace {

using namespace std::chrono_literals;

TEST(MetricsPage, ServesTheRegistryText) {
  Registry reg;
  reg.Counter("a_total", "h")->Inc();
  Page p = MetricsPage(reg);
  EXPECT_EQ(p.status, 200);
  // Spelt out rather than taken from kMetricsContentType, so a change to that constant fails here.
  EXPECT_EQ(p.content_type, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(p.body, "# HELP a_total h\n# TYPE a_total counter\na_total 1\n");
}

TEST(Pprof, RoutesUnderTheBase) {
  const std::vector<std::string> want = {
      "/api/debug/pprof/",        "/api/debug/pprof/cmdline", "/api/debug/pprof/profile",
      "/api/debug/pprof/symbol",  "/api/debug/pprof/trace",   "/api/debug/pprof/allocs",
      "/api/debug/pprof/block",   "/api/debug/pprof/threads", "/api/debug/pprof/heap",
      "/api/debug/pprof/mutex",   "/api/debug/pprof/threadcreate"};
  // The vectors are compared in order, so this pins the mounting order too. A prefix with or
  // without its trailing slash gives the same routes.
  EXPECT_EQ(pprof::Routes("/api/debug/pprof"), want);
  EXPECT_EQ(pprof::Routes("/api/debug/pprof/"), want);
  EXPECT_EQ(pprof::Base("/x//"), "/x//");  // only one slash comes off
  EXPECT_EQ(pprof::Base(""), "/");
}

TEST(Pprof, SecondsFollowGoRules) {
  struct Case {
    const char* text;
    std::chrono::seconds want;
  };
  // The whole text must be a positive integer, otherwise the default of 30 s applies. A number
  // that fits 64 bits is capped at a day (86400 s), but one too large for that counts as no
  // integer and gives 30 s.
  for (const Case& c : {Case{"", 30s}, {"0", 30s}, {"-5", 30s}, {"abc", 30s}, {" 5", 30s}, {"5x", 30s},
                        {"1.5", 30s}, {"5", 5s}, {"+5", 5s}, {"99999999999999", 86400s},
                        {"99999999999999999999999", 30s}}) {
    EXPECT_EQ(internal::ProfileSeconds(c.text), c.want) << c.text;
  }
  struct TraceCase {
    const char* text;
    std::chrono::nanoseconds want;
  };
  // Fractions and exponents are accepted here. 1e400 is out of range for a double and falls back
  // to 1 s, whereas a literal "inf" is a positive number and is capped at a day.
  for (const TraceCase& c : {TraceCase{"", 1s}, {"0", 1s}, {"-1", 1s}, {"nan", 1s}, {"x", 1s}, {" 2", 1s},
                             {"1e400", 1s}, {"0.25", 250ms}, {"2e-1", 200ms}, {"3", 3s}, {"inf", 86400s}}) {
    EXPECT_EQ(internal::TraceSeconds(c.text), c.want) << c.text;
  }
}

TEST(Pprof, IndexLinksEveryPage) {
  Page p = pprof::Index();
  EXPECT_EQ(p.content_type, "text/html; charset=utf-8");
  for (std::string_view name : {"cmdline", "profile?seconds=30", "symbol", "trace?seconds=1", "allocs", "block",
                                "threads", "heap", "mutex", "threadcreate"}) {
    // The closing quote is part of the search, so the link must match in full, including the
    // default seconds in its query.
    EXPECT_NE(p.body.find("href=\"" + std::string(name) + "\""), std::string::npos) << name;
  }
}

TEST(Pprof, CmdlineIsTheArgumentsJoinedByNul) {
  std::string want;
  for (const std::string& a : testing::internal::GetArgvs()) {
    // NUL bytes stand between the arguments only; the page does not end with one.
    if (!want.empty()) want.push_back('\0');
    want += a;
  }
  Page p = pprof::Cmdline();
  EXPECT_EQ(p.status, 200);
  EXPECT_EQ(p.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(p.body, want);
}

TEST(Pprof, SymbolNamesAddresses) {
  const auto getpid_addr = reinterpret_cast<uintptr_t>(dlsym(RTLD_DEFAULT, "getpid"));
  // c++filt _ZNSt6chrono3_V212system_clock3nowEv
  const auto now_addr = reinterpret_cast<uintptr_t>(dlsym(RTLD_DEFAULT, "_ZNSt6chrono3_V212system_clock3nowEv"));
  ASSERT_NE(getpid_addr, 0u);
  ASSERT_NE(now_addr, 0u);
  const std::string hex_now = Sprintf("%#x", now_addr);
  // Mixes a hexadecimal address, a word that is no number, an address nothing names, a decimal
  // address and an empty last item. Only the two real addresses give lines, and the decimal one
  // comes back in hexadecimal.
  Page p = pprof::Symbol(Sprintf("%#x+junk+0+%d+", getpid_addr, now_addr));
  EXPECT_EQ(p.content_type, "text/plain; charset=utf-8");
  std::vector<std::string> lines = strings::Split(p.body, "\n");
  // Header, two symbols and the empty piece after the final newline.
  ASSERT_EQ(lines.size(), 4u) << p.body;
  EXPECT_EQ(lines[0], "num_symbols: 1");
  EXPECT_TRUE(lines[1].starts_with(Sprintf("%#x ", getpid_addr))) << lines[1];
  // Only part of the name is required, since a C library can export one address under several
  // names.
  EXPECT_NE(lines[1].find("getpid"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2], hex_now + " std::chrono::_V2::system_clock::now()");
  EXPECT_EQ(pprof::Symbol("").body, "num_symbols: 1\n");
}

TEST(Pprof, UnknownProfileIs404) {
  Page p = pprof::Named("goroutine");
  EXPECT_EQ(p.status, 404);
  EXPECT_EQ(p.body, "Unknown profile\n");
}

// A named thread blocked on a condition variable for as long as it lives.
class Sleeper {
 public:
  // Returns only once the kernel reports the thread as sleeping, so tests can rely on state S. The
  // name must fit the 15 characters Linux allows; a longer one would not be set and the loop below
  // would never find it.
  explicit Sleeper(const char* name) {
    thread_ = std::jthread([this, name](std::stop_token stop) {
      pthread_setname_np(pthread_self(), name);
      std::unique_lock lock(mu_);
      ready_ = true;
      cv_.notify_all();
      // The predicate is never true, so only a stop request ends the wait. The overload with a
      // stop token exists only in condition_variable_any.
      cv_.wait(lock, stop, [] { return false; });
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return ready_; });
    // Blocked once the kernel says so.
    for (;;) {
      // Released during the scan so that the thread can take mu_ if it needs it to settle into its
      // wait. Each round starts with the lock held, because unlocking a lock that is not held
      // throws.
      lock.unlock();
      bool asleep = false;
      for (const auto& t : internal::ReadThreads(false)) asleep = asleep || (t.name == name && t.state == 'S');
      if (asleep) break;
      std::this_thread::yield();
      lock.lock();
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool ready_ = false;
  // Declared last and so destroyed first: its destructor requests the stop and joins while mu_ and
  // cv_ still exist.
  std::jthread thread_;
};

TEST(Pprof, ThreadPagesShowThreadsWithStates) {
  Sleeper sleeper("tavik-sleeper");
  for (std::string_view name : {"threads", "block", "mutex"}) {
    Page p = pprof::Named(name);
    SCOPED_TRACE(p.body);
    EXPECT_EQ(p.status, 200);
    EXPECT_NE(p.body.find("\"tavik-sleeper\" state S (sleeping)"), std::string::npos);
    EXPECT_NE(p.body.find("state R (running)"), std::string::npos);  // this thread
  }
  Page created = pprof::Named("threadcreate");
  const size_t sleeper_at = created.body.find("\"tavik-sleeper\"");
  ASSERT_NE(sleeper_at, std::string::npos) << created.body;
  // On Linux the main thread's tid equals the process id. If it were missing, find would give
  // npos, the largest value, and the comparison would fail.
  EXPECT_LT(created.body.find(Sprintf("tid %d ", getpid())), sleeper_at);  // the main thread came first
}

TEST(Pprof, TraceSamplesEveryThread) {
  Sleeper sleeper("tavik-traced");
  Page p = pprof::Trace("0.05", {});
  EXPECT_EQ(p.status, 200);
  // 0.05 s at one sample every 10 ms makes 5 samples, and the sleeper must be found asleep in all
  // of them.
  EXPECT_TRUE(p.body.starts_with("5 samples every 10ms")) << p.body;
  EXPECT_NE(p.body.find("\"tavik-traced\" cpu 0.00s: sleeping 5\n"), std::string::npos) << p.body;
}

TEST(Pprof, MemoryPages) {
  Page heap = pprof::Named("heap");
  EXPECT_NE(heap.body.find("\nVmRSS:"), std::string::npos) << heap.body;
  Page allocs = pprof::Named("allocs");
  EXPECT_NE(allocs.body.find("\nuordblks "), std::string::npos) << allocs.body;
  EXPECT_NE(allocs.body.find("<malloc version="), std::string::npos) << allocs.body;
}

TEST(ParseStat, NameBetweenFirstOpenAndLastClose) {
  // Field layout of proc(5); the name holds blanks and parentheses.
  std::string tail;
  // Builds fields 4 to 52 as zeros, except for 14 (user time), 15 (system time), 22 (start time)
  // and 39 (processor), so a parser that is off by one field reads a 0.
  for (int field = 4; field <= 52; ++field) tail += " " + std::to_string(field == 14 ? 250 : field == 15 ? 50 : field == 22 ? 777 : field == 39 ? 3 : 0);
  auto t = internal::ParseStat("4242 (a) (b c) S" + tail + "\n");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->tid, 4242);
  EXPECT_EQ(t->name, "a) (b c");
  EXPECT_EQ(t->state, 'S');
  EXPECT_EQ(t->user_ticks, 250u);
  EXPECT_EQ(t->system_ticks, 50u);
  EXPECT_EQ(t->start_ticks, 777u);
  EXPECT_EQ(t->cpu, 3);
  // An empty line, no parentheses, a tid that is no number, too few fields, and a state of two
  // letters.
  for (const char* bad : {"", "4242 no name S 1 2", "x (n) S" , "4242 (n) S 1 2 3", "4242 (n) SS 1"}) {
    EXPECT_FALSE(internal::ParseStat(bad).has_value()) << bad;
  }
}

// --- CPU profile ----------------------------------------------------------------

uint64_t Word(const std::string& b, size_t i) {
  // Copied because the string's bytes need not be aligned for a uint64_t. There is no range check:
  // (i + 1) * 8 must not exceed the size.
  uint64_t w;
  std::memcpy(&w, b.data() + i * 8, 8);
  return w;
}

// Checks the layout of gperftools' CPU profile (doc/cpuprofile-fileformat):
// header words 0, 3, 0, period in µs, 0; records of count, depth and that
// many addresses; a trailer 0, 1, 0; then the memory map as text. Gives the
// number of samples.
uint64_t CheckProfile(const std::string& b) {
  // Five header words and three trailer words are the least a profile can have.
  EXPECT_GE(b.size(), 8u * 8);
  EXPECT_EQ(Word(b, 0), 0u);
  EXPECT_EQ(Word(b, 1), 3u);
  EXPECT_EQ(Word(b, 2), 0u);
  EXPECT_GT(Word(b, 3), 0u);
  uint64_t samples = 0;
  size_t i = 5;
  while ((i + 3) * 8 <= b.size()) {
    const uint64_t count = Word(b, i), depth = Word(b, i + 1);
    // Tested before the words are taken as a record, because the trailer has the same shape: count
    // 0, depth 1, address 0.
    if (count == 0 && depth == 1 && Word(b, i + 2) == 0) {
      const std::string maps = b.substr((i + 3) * 8);
      EXPECT_NE(maps.find("r-xp"), std::string::npos);
      // The map lists file paths, so this relies on the test binary having obs_test in its path.
      EXPECT_NE(maps.find("obs_test"), std::string::npos);
      return samples;
    }
    samples += count;
    // Skips the count, the depth and the addresses: a record of depth 4 takes 6 words.
    i += 2 + depth;
  }
  ADD_FAILURE() << "no trailer";
  return 0;
}

TEST(Pprof, ProfileRecordsTheBusyProcess) {
  std::atomic<bool> done{false};
  std::jthread busy([&] {
    // volatile keeps the loop from being optimised away. The test thread itself only waits inside
    // Profile, so this thread supplies the CPU time to sample.
    volatile uint64_t x = 0;
    while (!done) x = x + 1;
  });
  Page p = pprof::Profile("1", {});
  // Set before the fatal check: if that returned early, the jthread destructor would wait for a
  // loop that never ends.
  done = true;
  ASSERT_EQ(p.status, 200) << p.body;
  EXPECT_EQ(p.content_type, "application/octet-stream");
  EXPECT_GT(CheckProfile(p.body), 0u);
}

TEST(Pprof, OneProfileAtATimeAndStopEndsItEarly) {
  std::stop_source stop;
  Page first;
  std::jthread runner([&] { first = pprof::Profile("3600", stop.get_token()); });
  // The condition refreshes the state and then tests it. Without this wait the second call could
  // start first and succeed.
  for (ProfilerState s{}; ProfilerGetCurrentState(&s), !s.enabled;) std::this_thread::yield();
  Page second = pprof::Profile("1", {});
  EXPECT_EQ(second.status, 500);
  EXPECT_EQ(second.body, "Could not enable CPU profiling: cpu profiling already in use\n");
  // Ends the first profile, which would otherwise block for an hour. `first` may be read only
  // after the join.
  stop.request_stop();
  runner.join();
  EXPECT_EQ(first.status, 200);
  // Only the layout matters; the number of samples is not checked, as the process may have used
  // hardly any CPU time.
  CheckProfile(first.body);
}

}  // namespace
}  // namespace tavik::obs
