#include "app/signals.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process/process.h"

namespace tavik::app {
namespace {

using namespace std::chrono_literals;

// A hang-up is caught as an interrupt is: a subscriber gets it, and without
// one the process dies by it. Started with it ignored (nohup), the process
// keeps ignoring it.
TEST(SignalsTest, EachCaughtSignalReachesItsSubscriberOrEndsTheProcess) {
  struct Case {
    std::vector<std::string> args;
    int died_by;  // 0: exits 0, printing `said`
    std::string said;
  };
  const Case cases[] = {
      {{"none"}, SIGINT, ""},
      {{"none", "HUP"}, SIGHUP, ""},
      {{"subscribe"}, 0, "canceled\n"},
      {{"subscribe", "HUP"}, 0, "canceled\n"},
      {{"nohup"}, 0, "survived\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
    process::Outcome o = process::Run({.program = TAVIK_SIGNAL_PROBE, .args = c.args}, Context::Background());
    EXPECT_EQ(o.signal, c.died_by) << o.stdout_text << o.stderr_text;
    if (c.died_by == 0) {
      EXPECT_EQ(o.exit_code, 0) << o.stderr_text;
      EXPECT_EQ(o.stdout_text, c.said);
    }
  }
}

TEST(SignalsTest, OnceASignalWasDeliveredLaterOnesWithoutSubscriberAreIgnored) {
  process::Outcome o = process::Run({.program = TAVIK_SIGNAL_PROBE, .args = {"later"}}, Context::Background());
  EXPECT_EQ(o.signal, 0) << o.stderr_text;
  EXPECT_EQ(o.exit_code, 0) << o.stderr_text;
  EXPECT_EQ(o.stdout_text, "canceled\nsurvived\n");
}

// Polls `done` for up to a minute.
template <typename F>
bool Eventually(F done) {
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(SignalsConcurrencyTest, EverySubscriberGetsTheSignalInItsOneSlotQueue) {
  InstallSignalHandlers();
  std::atomic<int> seen{0};
  SignalSubscription counter({SIGINT}, [&](int) { seen.fetch_add(1); });
  SignalSubscription term_only({SIGTERM});
  SignalSubscription a({SIGINT, SIGTERM});
  SignalContext ctx({SIGINT});
  ::kill(::getpid(), SIGINT);
  ASSERT_TRUE(Eventually([&] { return seen.load() == 1; }));
  EXPECT_TRUE(ctx.context().Done());
  EXPECT_TRUE(Is(*ctx.context().Err(), ErrCanceled));
  EXPECT_EQ(term_only.TryReceive(), std::nullopt);

  // The slot is still full: the second SIGINT is dropped for `a`.
  ::kill(::getpid(), SIGINT);
  ASSERT_TRUE(Eventually([&] { return seen.load() == 2; }));
  EXPECT_EQ(a.Wait({}), SIGINT);
  EXPECT_EQ(a.TryReceive(), std::nullopt);

  ::kill(::getpid(), SIGTERM);
  EXPECT_EQ(a.Wait({}), SIGTERM);
  EXPECT_EQ(term_only.Wait({}), SIGTERM);
}

TEST(SignalsTest, WaitEndsOnStop) {
  SignalSubscription s({SIGTERM});
  std::stop_source stop;
  std::jthread t([&] {
    std::this_thread::sleep_for(10ms);
    stop.request_stop();
  });
  EXPECT_EQ(s.Wait(stop.get_token()), std::nullopt);
}

}  // namespace
}  // namespace tavik::app
