#include "platform/http/internal/worker_pool.h"

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

namespace tavik::http::internal {
namespace {

using namespace std::chrono_literals;

// Tasks that hold their threads until released, so that the pool must
// make one thread for each.
struct Hold {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  bool released = false;

  void Run() {
    std::unique_lock lock(mu);
    ++running;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    --running;
    cv.notify_all();
  }
  bool WaitRunning(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return running == n; });
  }
  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

// A burst of slow tasks leaves no crowd of idle threads behind: those
// beyond the kept count end once idle for the linger, and the pool grows
// again for the next burst.
TEST(WorkerPoolTest, IdleThreadsBeyondTheKeptCountEnd) {
  constexpr int kBurst = 24;
  constexpr size_t kKept = 3;
  WorkerPool pool(64, kKept, 20ms);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Hold hold;
    for (int i = 0; i < kBurst; ++i) pool.Submit([&] { hold.Run(); });
    ASSERT_TRUE(hold.WaitRunning(kBurst));
    hold.Release();
    ASSERT_TRUE(hold.WaitRunning(0));
    EXPECT_TRUE(pool.WaitForThreadsForTesting(kKept, 10s));
  }
  // The kept ones stay however long they idle, and serve.
  EXPECT_FALSE(pool.WaitForThreadsForTesting(kKept - 1, 100ms));
  std::mutex mu;
  std::condition_variable cv;
  bool ran = false;
  pool.Submit([&] {
    std::lock_guard lock(mu);
    ran = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return ran; }));
}

}  // namespace
}  // namespace tavik::http::internal
