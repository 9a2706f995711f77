// The process's scan workers: a fixed set of threads, started by the first
// scan that needs them and joined at exit, that help callers through a
// range of row indices.
//
//   internal::ParallelFor(rows.size(), kScanBlockRows, [&](std::size_t begin, std::size_t end) {
//     for (std::size_t i = begin; i < end; ++i) scores[i] = Score(rows[i]);
//   });
//
// The range is cut into blocks, dealt out in contiguous shares, one to the
// caller and one to each worker, that each claims one block at a time from
// its own share first, so a run of scans of the same rows gives each thread
// the rows it read last time, still in its cache. Whoever is done with its
// share claims the blocks left in the others', so a caller never waits for
// a worker to wake up: when all are busy (or the machine is), it scores the
// blocks itself. Each index is
// handed to the body exactly once; which thread runs a block is not defined,
// so the body must give the same result on any thread. A worker left
// without a range watches for the next one for a tenth of a millisecond
// before it sleeps, so a run of scans keeps its helpers.
//
// Thread-safe: any number of threads may call ParallelFor at once; the
// workers serve their ranges in the order they came. The body runs on the
// calling thread and on workers at the same time and must not call
// ParallelFor itself. A call made while the process exits, once the workers
// are gone, runs on the calling thread alone.
#pragma once

#include <cstddef>
#include <type_traits>

namespace tavik::vsearch::internal {

// Rows per claimed block: small enough that a worker descheduled while
// holding one delays its caller little, large enough that claiming is
// nothing beside scoring.
inline constexpr std::size_t kScanBlockRows = 64;

using BlockFn = void (*)(void* body, std::size_t begin, std::size_t end);

// Runs fn(body, begin, end) over [0, n) in blocks of `block` (at least 1)
// and returns when every block is done.
void RunBlocks(std::size_t n, std::size_t block, BlockFn fn, void* body);

template <typename Body>
void ParallelFor(std::size_t n, std::size_t block, Body&& body) {
  using B = std::remove_reference_t<Body>;
  RunBlocks(
      n, block, [](void* b, std::size_t begin, std::size_t end) { (*static_cast<B*>(b))(begin, end); },
      const_cast<void*>(static_cast<const void*>(&body)));
}

// Starts the pool if need be; the worker threads it runs, one fewer than
// the threads that score a large scan since the caller is one of them.
[[nodiscard]] int ScanPoolThreadsForTesting();

}  // namespace tavik::vsearch::internal
