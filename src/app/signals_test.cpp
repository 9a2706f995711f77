#include "app/signals.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process/process.h"

namespace tavik::app {
namespace {

using namespace std::chrono_literals;

TEST(SignalsTest, WithoutSubscriberTheProcessDiesByTheSignal) {
  process::Outcome o = process::Run({.program = TAVIK_SIGNAL_PROBE, .args = {"none"}}, Context::Background());
  EXPECT_EQ(o.signal, SIGINT) << o.stdout_text << o.stderr_text;
}

TEST(SignalsTest, SubscriberContextIsCancelledInAChild) {
  process::Outcome o = process::Run({.program = TAVIK_SIGNAL_PROBE, .args = {"subscribe"}}, Context::Background());
  EXPECT_EQ(o.exit_code, 0) << o.stderr_text;
  EXPECT_EQ(o.stdout_text, "canceled\n");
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
