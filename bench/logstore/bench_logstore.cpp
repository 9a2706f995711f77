// Records through the engine-log hub into "logs.db".
//
// BM_ThroughLogsDb: bursts of 4000 records (they fit the queue) logged on one
// thread, each burst timed until the flush thread has stored all of it: the
// sustained rate into the file. Goal: at least 100k records/s.
// BM_Handle: what a logging thread pays per record with the flush thread
// writing underneath, on 1, 4 and 8 threads; max_us is the slowest single
// call each thread saw (averaged over threads), which shows whether a logger
// ever waits for the disk. BM_HandleMemoryOnly is the same without a file.
#include <stdlib.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/file.h"
#include "bench/support/measure.h"
#include "logstore/hub.h"
#include "platform/log/logger.h"

namespace tavik {
namespace {

using Clock = std::chrono::steady_clock;

// Counts the entries the flush thread has written, batch by batch.
class StoredCounter {
 public:
  std::function<void(int64_t, int64_t)> Hook() {
    return [this](int64_t first, int64_t last) {
      std::lock_guard lock(mu_);
      stored_ += last - first + 1;
      cv_.notify_all();
    };
  }
  void WaitFor(int64_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stored_ >= n; });
  }

 private:
  std::mutex mu_;  // guards stored_
  std::condition_variable cv_;
  int64_t stored_ = 0;
};

void LogOne(const log::Logger& logger, int64_t i) {
  logger.Info("✅ 索引完成", {{"path", "/videos/旅行/day 1.mp4"}, {"n", i}, {"took", std::chrono::milliseconds(1534)}});
}

void BM_ThroughLogsDb(benchmark::State& state) {
  constexpr int64_t kBurst = 4000;
  const TempDir dir = benchsupport::ScratchDir("tavik-bench-");
  StoredCounter stored;
  auto hub = std::make_shared<logstore::Hub>();
  hub->SetBeforeCommitForTesting(stored.Hook());
  if (!hub->AttachDB(dir.Join("logs.db"))) {
    state.SkipWithError("cannot attach logs.db");
    return;
  }
  log::Logger logger(hub);
  int64_t logged = 0;
  for (auto _ : state) {
    for (int64_t i = 0; i < kBurst; ++i) LogOne(logger, ++logged);
    stored.WaitFor(logged);
  }
  state.SetItemsProcessed(logged);
  (void)hub->Close();
}
BENCHMARK(BM_ThroughLogsDb)->UseRealTime()->Unit(benchmark::kMillisecond);

std::shared_ptr<logstore::Hub> g_hub;
std::unique_ptr<TempDir> g_dir;

void AttachShared(const benchmark::State&) {
  g_dir = std::make_unique<TempDir>(benchsupport::ScratchDir("tavik-bench-"));
  g_hub = std::make_shared<logstore::Hub>();
  (void)g_hub->AttachDB(g_dir->Join("logs.db"));
}

void MemoryShared(const benchmark::State&) { g_hub = std::make_shared<logstore::Hub>(); }

void CloseShared(const benchmark::State&) {
  (void)g_hub->Close();
  g_hub.reset();
  g_dir.reset();
}

void BM_Handle(benchmark::State& state) {
  log::Logger logger(g_hub);
  int64_t i = 0;
  Clock::duration slowest{};
  for (auto _ : state) {
    const auto start = Clock::now();
    LogOne(logger, ++i);
    slowest = std::max(slowest, Clock::now() - start);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["max_us"] = benchmark::Counter(
      std::chrono::duration<double, std::micro>(slowest).count(), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_Handle)->Setup(AttachShared)->Teardown(CloseShared)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

void BM_HandleMemoryOnly(benchmark::State& state) { BM_Handle(state); }
BENCHMARK(BM_HandleMemoryOnly)->Setup(MemoryShared)->Teardown(CloseShared)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace tavik

BENCHMARK_MAIN();
