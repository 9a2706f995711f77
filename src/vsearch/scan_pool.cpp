#include "vsearch/internal/scan_pool.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>
#include <vector>

#include "vsearch/topk.h"

namespace tavik::vsearch::internal {
namespace {

// One caller's range. It lives on the caller's stack; the caller leaves only
// once no worker is inside it (helpers == 0), so workers may hold a pointer
// for as long as they count themselves in.
struct Job {
  BlockFn fn;
  void* body;
  std::size_t n, block, blocks;
  std::atomic<std::size_t> next{0};  // the next unclaimed block
  int helpers = 0;                   // workers inside; guarded by the pool's mu_
  std::condition_variable idle;      // with the pool's mu_: helpers fell to 0

  bool Exhausted() const { return next.load(std::memory_order_relaxed) >= blocks; }

  // Claims and runs blocks until none is left. Claims need no order of
  // their own: what a block writes reaches the caller through mu_.
  void Work() {
    for (;;) {
      const std::size_t b = next.fetch_add(1, std::memory_order_relaxed);
      if (b >= blocks) return;
      const std::size_t begin = b * block;
      fn(body, begin, std::min(n, begin + block));
    }
  }
};

// Set when the pool is destroyed at exit. Constant-initialised and trivially
// destructible, so it stays readable by the destructors of statics that
// outlive the pool.
constinit std::atomic<bool> pool_gone{false};

class ScanPool {
 public:
  explicit ScanPool(int threads) {
    threads_.reserve(static_cast<std::size_t>(threads));
    for (int i = 0; i < threads; ++i) {
      try {
        threads_.emplace_back([this](std::stop_token stop) { Loop(stop); });
        // Named from here, so it carries the name before anyone can look.
        pthread_setname_np(threads_.back().native_handle(), "tavik-scan");
      } catch (const std::system_error&) {
        break;  // fewer helpers; callers do the rest themselves
      }
    }
  }
  ScanPool(const ScanPool&) = delete;
  ScanPool& operator=(const ScanPool&) = delete;

  ~ScanPool() {
    pool_gone.store(true, std::memory_order_release);
    for (std::jthread& t : threads_) t.request_stop();
    threads_.clear();  // joins
  }

  int threads() const { return static_cast<int>(threads_.size()); }

  void Run(Job& job) {
    if (threads_.empty()) return job.Work();
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(&job);
    }
    posted_.fetch_add(1, std::memory_order_relaxed);
    wake_.notify_all();
    job.Work();
    std::unique_lock lock(mu_);
    if (auto it = std::find(jobs_.begin(), jobs_.end(), &job); it != jobs_.end()) jobs_.erase(it);
    job.idle.wait(lock, [&] { return job.helpers == 0; });
  }

 private:
  void Loop(std::stop_token stop) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (jobs_.empty()) {
        // Scans come in runs (one per list a search fuses, one per query of
        // a batch). A worker that watches a moment before it sleeps joins
        // the next scan at once; one woken from sleep may come only after
        // a small scan is over.
        const uint64_t seen = posted_.load(std::memory_order_relaxed);
        lock.unlock();
        const auto until = std::chrono::steady_clock::now() + kWatch;
        while (posted_.load(std::memory_order_relaxed) == seen && !stop.stop_requested() &&
               std::chrono::steady_clock::now() < until) {
          Relax();
        }
        lock.lock();
      }
      wake_.wait(lock, stop, [&] { return !jobs_.empty(); });
      if (stop.stop_requested()) return;
      Job* job = jobs_.front();
      if (job->Exhausted()) {
        jobs_.pop_front();
        continue;
      }
      ++job->helpers;
      lock.unlock();
      job->Work();
      lock.lock();
      // Under mu_, so the caller cannot see 0 and leave before this returns.
      if (--job->helpers == 0) job->idle.notify_one();
    }
  }

  // Long enough to span the gap between one scan of a run and the next,
  // short beside the scan of a large list; OpenBLAS's threads spin far
  // longer.
  static constexpr std::chrono::microseconds kWatch{100};

  static void Relax() {
#if defined(__x86_64__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  std::mutex mu_;  // guards jobs_ and every queued job's helpers
  std::atomic<uint64_t> posted_{0};  // ranges queued so far; watched without mu_
  std::condition_variable_any wake_;
  std::deque<Job*> jobs_;  // ranges that may still have unclaimed blocks, oldest first
  std::vector<std::jthread> threads_;  // last: joined before the rest goes
};

// Started by the first call; destroyed, and its threads joined, with the
// other statics at exit. Statics built before it are destroyed after it and
// may still scan: they find pool_gone set and get nullptr.
ScanPool* Pool() {
  if (pool_gone.load(std::memory_order_acquire)) return nullptr;
  static ScanPool pool(ScanWorkers(kParallelScanRows, AvailableProcessors()) - 1);
  return &pool;
}

}  // namespace

void RunBlocks(std::size_t n, std::size_t block, BlockFn fn, void* body) {
  if (n == 0) return;
  block = std::max<std::size_t>(block, 1);
  Job job{.fn = fn, .body = body, .n = n, .block = block, .blocks = (n + block - 1) / block, .next{0}, .helpers = 0,
          .idle{}};
  ScanPool* pool = job.blocks > 1 ? Pool() : nullptr;
  if (pool == nullptr) return job.Work();
  pool->Run(job);
}

int ScanPoolThreadsForTesting() {
  ScanPool* pool = Pool();
  return pool == nullptr ? 0 : pool->threads();
}

}  // namespace tavik::vsearch::internal
