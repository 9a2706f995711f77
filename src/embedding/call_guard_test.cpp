/*
 * Tests the guard by letting closers and callers meet at chosen moments. Passes sit in a block or
 * an optional, so each test decides when a call ends and what Close must wait for. The last test
 * races callers against a Close that frees what they read.
 */
#include "embedding/call_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace tavik::embedding {
namespace {

using namespace std::chrono_literals;

TEST(CallGuardTest, CallsAfterCloseAreRefused) {
  CallGuard guard;
  { ASSERT_TRUE(guard.Enter().has_value()); }
  // The pass taken above ended with its block, so the count is 0 and this Close does not wait.
  guard.Close();
  Result<CallGuard::Pass> pass = guard.Enter();
  ASSERT_FALSE(pass.has_value());
  EXPECT_TRUE(Is(pass.error(), ErrEngineClosed));
  EXPECT_TRUE(guard.closing());
}

TEST(CallGuardTest, CloseReleasesOnlyAfterTheRunningCallEnds) {
  CallGuard guard;
  std::optional<Result<CallGuard::Pass>> pass(guard.Enter());
  ASSERT_TRUE(pass->has_value());
  std::atomic<bool> released = false;
  std::atomic<bool> close_returned = false;
  std::jthread closer([&] {
    guard.Close([&] { released = true; });
    close_returned = true;
  });
  // Closing has begun: new calls are refused while the old one still runs.
  while (!guard.closing()) std::this_thread::yield();
  // The refused Enter takes the count from 1 to 2 and back to 1, so its Leave does not wake Close
  // early.
  EXPECT_FALSE(guard.Enter().has_value());
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(released);
  EXPECT_FALSE(close_returned);
  pass.reset();
  closer.join();
  EXPECT_TRUE(released);
}

TEST(CallGuardTest, EveryCloseReturnsAfterTheOneRelease) {
  CallGuard guard;
  std::atomic<int> releases = 0;
  std::optional<Result<CallGuard::Pass>> pass(guard.Enter());
  std::latch started(8);
  std::vector<std::jthread> closers;
  for (int i = 0; i < 8; ++i) {
    closers.emplace_back([&] {
      started.count_down();
      guard.Close([&] {
        // Holds the release open, so that a closer returning too early would read 0 below.
        std::this_thread::sleep_for(20ms);
        ++releases;
      });
      EXPECT_EQ(releases.load(), 1);
    });
  }
  started.wait();
  // The latch shows only that the closers have started; the pause gives them time to reach Close.
  std::this_thread::sleep_for(20ms);
  pass.reset();
  closers.clear();
  EXPECT_EQ(releases.load(), 1);
  guard.Close([&] { ++releases; });
  EXPECT_EQ(releases.load(), 1);
}

// Calls read a resource that Close frees; any call that gets a pass must
// find it alive for as long as it holds the pass (ASan and TSan see it).
TEST(CallGuardConcurrencyTest, NoCallSeesTheReleasedResource) {
  for (int round = 0; round < 20; ++round) {
    CallGuard guard;
    auto resource = std::make_unique<std::vector<int>>(64, 7);
    std::atomic<int> served = 0;
    std::atomic<int> refused = 0;
    // Eight callers and the closing thread.
    std::latch go(9);
    std::vector<std::jthread> callers;
    for (int t = 0; t < 8; ++t) {
      callers.emplace_back([&] {
        go.arrive_and_wait();
        for (int i = 0; i < 2000; ++i) {
          Result<CallGuard::Pass> pass = guard.Enter();
          if (!pass) {
            ++refused;
            EXPECT_TRUE(Is(pass.error(), ErrEngineClosed));
            continue;
          }
          int sum = 0;
          for (int v : *resource) sum += v;
          EXPECT_EQ(sum, 64 * 7);
          ++served;
        }
      });
    }
    go.arrive_and_wait();
    // Moves the closing from 0 to 1900 µs over the rounds, so that it meets the callers at
    // different points.
    std::this_thread::sleep_for(std::chrono::microseconds(100 * round));
    guard.Close([&] { resource.reset(); });
    EXPECT_EQ(resource, nullptr);
    // Destroying the jthreads joins them, so both totals are final before they are summed.
    callers.clear();
    EXPECT_EQ(served + refused, 8 * 2000);
  }
}

}  // namespace
}  // namespace tavik::embedding
