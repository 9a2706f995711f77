#include "platform/http/internal/worker_pool.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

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

size_t CountLines(const char* file) {
  std::ifstream in(file);
  return static_cast<size_t>(std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
}

size_t CountThreads() {
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return static_cast<size_t>(std::distance(begin(tasks), end(tasks)));
}

// What the process holds, not only the pool's own list: a thread that ended
// but was never joined has left /proc/self/task yet keeps its stack mapped.
bool WaitForProcess(size_t threads, size_t maps) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (CountThreads() > threads || CountLines("/proc/self/maps") > maps) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(WorkerPoolTest, RetiredThreadsGiveBackTheirStacks) {
  constexpr int kBurst = 128;
  constexpr size_t kKept = 2;
  WorkerPool pool(kBurst, kKept, 20ms);
  const size_t threads = CountThreads();
  const size_t maps = CountLines("/proc/self/maps");
  Hold hold;
  for (int i = 0; i < kBurst; ++i) pool.Submit([&] { hold.Run(); });
  ASSERT_TRUE(hold.WaitRunning(kBurst));
  ASSERT_GE(CountLines("/proc/self/maps"), maps + kBurst) << "each thread's stack is a mapping of its own";
  hold.Release();
  ASSERT_TRUE(hold.WaitRunning(0));
  ASSERT_TRUE(pool.WaitForThreadsForTesting(kKept, 10s));
  // The kept threads and the reaper, with room for what does not depend on
  // the burst's size: the few stacks the C library keeps cached for threads
  // to come, and the allocator's arenas.
  EXPECT_TRUE(WaitForProcess(threads + kKept + 1, maps + kBurst / 2))
      << CountThreads() << " threads, " << CountLines("/proc/self/maps") << " maps; " << threads
      << " threads and " << maps << " maps before the burst";
}

}  // namespace
}  // namespace tavik::http::internal
