#include "vsearch/internal/scan_pool.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>
#include <vector>

#include "vsearch/topk.h"

namespace tavik::vsearch::internal {
namespace {

void Relax() {
#if defined(__x86_64__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// A mutex that spins a while before it sleeps. Its holders keep it for a
// few instructions, while a thread that slept on it can take tens of
// microseconds to be woken (longer still on a virtual machine): the
// workers that join a scan all at once would otherwise queue on it for
// longer than a small scan takes.
class BriefMutex {
 public:
  void lock() {
    for (int i = 0; i < kSpins; ++i) {
      if (mu_.try_lock()) return;
      Relax();
    }
    mu_.lock();
  }
  bool try_lock() { return mu_.try_lock(); }
  void unlock() { mu_.unlock(); }

 private:
  static constexpr int kSpins = 2000;  // some microseconds
  std::mutex mu_;
};

// One share of a job's blocks, [front, back) of them still unclaimed, in
// one word so that a claim is one compare-and-swap. Its owner takes blocks
// from the front; a thread that has run out of its own takes from the back.
struct alignas(64) Share {
  std::atomic<uint64_t> range{0};  // front in the low 32 bits, back in the high

  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  void Set(uint64_t front, uint64_t back) { range.store(back << 32 | front, std::memory_order_relaxed); }
  std::size_t TakeFront() {
    uint64_t r = range.load(std::memory_order_relaxed);
    for (;;) {
      const uint64_t front = static_cast<uint32_t>(r), back = r >> 32;
      if (front >= back) return kNone;
      if (range.compare_exchange_weak(r, back << 32 | (front + 1), std::memory_order_relaxed)) return front;
    }
  }
  std::size_t TakeBack() {
    uint64_t r = range.load(std::memory_order_relaxed);
    for (;;) {
      const uint64_t front = static_cast<uint32_t>(r), back = r >> 32;
      if (front >= back) return kNone;
      if (range.compare_exchange_weak(r, (back - 1) << 32 | front, std::memory_order_relaxed)) return back - 1;
    }
  }
};

// One caller's range. It lives on the caller's stack; the caller leaves only
// once no worker is inside it (helpers == 0), so workers may hold a pointer
// for as long as they count themselves in.
//
// The blocks are dealt out in contiguous shares, one per thread: the caller
// has share 0, worker i share i. A run of scans of the same rows thus hands
// each thread the rows it read last time, which are still in its own cache
// when they fit there (the shares of 10,000 rows of 512 upper halves do),
// where blocks claimed in a free-for-all would come from a shared cache or
// another core's. A thread done with its share helps with the others'.
struct Job {
  Job(BlockFn fn, void* body, std::size_t n, std::size_t block, int threads)
      : fn(fn), body(body), n(n), block(block), blocks((n + block - 1) / block),
        shares(static_cast<std::size_t>(std::clamp(threads, 1, kMaxShares))) {
    for (std::size_t s = 0; s < shares; ++s) share[s].Set(blocks * s / shares, blocks * (s + 1) / shares);
  }

  // Block numbers are 32-bit in a share; a range needing more (some
  // billions of blocks) is cut into longer blocks.
  static std::size_t BlockFor(std::size_t n, std::size_t block) {
    block = std::max<std::size_t>(block, 1);
    constexpr std::size_t kMaxBlocks = std::numeric_limits<uint32_t>::max();
    return (n + block - 1) / block <= kMaxBlocks ? block : (n + kMaxBlocks - 1) / kMaxBlocks;
  }

  BlockFn fn;
  void* body;
  std::size_t n, block, blocks, shares;
  static constexpr int kMaxShares = kMaxScanWorkers;
  Share share[kMaxShares];
  // Workers inside; changed under the pool's mu_, read without it by the
  // caller waiting for them.
  std::atomic<int> helpers{0};
  std::condition_variable_any idle;  // with the pool's mu_: helpers fell to 0

  // Set by the first thread to find every share empty: a worker tests this
  // under the pool's mutex before it joins, where reading every share
  // would hold up the workers behind it.
  std::atomic<bool> drained{false};

  bool Exhausted() const { return drained.load(std::memory_order_relaxed); }

  // Runs the blocks of share `own`, then those left in the others, until
  // none is left. Claims need no order of their own: what a block writes
  // reaches the caller through mu_.
  void Work(std::size_t own) {
    own %= shares;
    for (std::size_t b; (b = share[own].TakeFront()) != Share::kNone;) Run(b);
    for (std::size_t i = 1; i < shares; ++i) {
      Share& other = share[(own + i) % shares];
      for (std::size_t b; (b = other.TakeBack()) != Share::kNone;) Run(b);
    }
    drained.store(true, std::memory_order_relaxed);
  }

  void Run(std::size_t b) {
    const std::size_t begin = b * block;
    fn(body, begin, std::min(n, begin + block));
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
        threads_.emplace_back([this, i](std::stop_token stop) { Loop(stop, static_cast<std::size_t>(i) + 1); });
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
    if (threads_.empty()) return job.Work(0);
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(&job);
    }
    posted_.fetch_add(1, std::memory_order_relaxed);
    wake_.notify_all();
    job.Work(0);
    // Every block is claimed and the job drained: a worker that joins now
    // finds nothing to do, and those inside are each within a block of the
    // end, so waiting for them awake costs less than being woken. A worker
    // counts itself in and out only under mu_, so the count seen under it
    // below is final.
    const auto until = std::chrono::steady_clock::now() + kLinger;
    for (int spins = 0; job.helpers.load(std::memory_order_acquire) != 0; ++spins) {
      if (spins % 64 == 63 && std::chrono::steady_clock::now() >= until) break;
      Relax();
    }
    std::unique_lock lock(mu_);
    if (auto it = std::find(jobs_.begin(), jobs_.end(), &job); it != jobs_.end()) jobs_.erase(it);
    job.idle.wait(lock, [&] { return job.helpers.load(std::memory_order_relaxed) == 0; });
  }

 private:
  // Worker `share` takes that share of every job first.
  void Loop(std::stop_token stop, std::size_t share) {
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
      job->helpers.fetch_add(1, std::memory_order_relaxed);
      lock.unlock();
      job->Work(share);
      lock.lock();
      // Under mu_, so the caller, which takes mu_ after it sees 0, cannot
      // leave before this returns.
      if (job->helpers.fetch_sub(1, std::memory_order_release) == 1) job->idle.notify_one();
    }
  }

  // Long enough to span the gap between one scan of a run and the next,
  // short beside the scan of a large list; OpenBLAS's threads spin far
  // longer.
  static constexpr std::chrono::microseconds kWatch{100};
  // How long a caller waits awake for the workers still in its last blocks:
  // several blocks' time, so only a descheduled worker makes it sleep.
  static constexpr std::chrono::microseconds kLinger{50};

  BriefMutex mu_;  // guards jobs_ and every queued job's helpers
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
  block = Job::BlockFor(n, block);
  ScanPool* pool = n > block ? Pool() : nullptr;
  Job job(fn, body, n, block, pool == nullptr ? 1 : pool->threads() + 1);
  if (pool == nullptr) return job.Work(0);
  pool->Run(job);
}

int ScanPoolThreadsForTesting() {
  ScanPool* pool = Pool();
  return pool == nullptr ? 0 : pool->threads();
}

}  // namespace tavik::vsearch::internal
