// Each dot-product kernel variant this CPU runs, the whole scan, and fusion.
#include <benchmark/benchmark.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "base/format.h"
#include "vsearch/fuse.h"
#include "vsearch/internal/kernels.h"
#include "vsearch/packed.h"
#include "vsearch/test_vectors.h"
#include "vsearch/topk.h"

namespace tavik::vsearch {
namespace {

void DotNorm(benchmark::State& state, internal::DotNormFn fn) {
  const std::size_t dim = static_cast<std::size_t>(state.range(0));
  testing::Seeded rng(1);
  // 4096 rows: beyond L1 and L2, as a scan sees them.
  std::vector<std::vector<float>> rows;
  for (int i = 0; i < 4096; ++i) rows.push_back(rng.Vector(dim));
  const std::vector<float> qf = rng.Vector(dim);
  const std::vector<double> q(qf.begin(), qf.end());
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(fn(rows[i].data(), q.data(), dim));
    i = (i + 1) % rows.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * dim * 4));
}

// Scores the 4096 rows of one contiguous matrix per iteration.
void DotRows(benchmark::State& state, internal::DotRowsFn fn) {
  const std::size_t dim = static_cast<std::size_t>(state.range(0));
  constexpr std::size_t kRows = 4096;
  testing::Seeded rng(1);
  const std::vector<float> matrix = rng.Vector(kRows * dim);
  const std::vector<float> qf = rng.Vector(dim);
  const std::vector<double> q(qf.begin(), qf.end());
  std::vector<double> out(kRows);
  for (auto _ : state) {
    fn(matrix.data(), dim, kRows, q.data(), dim, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRows * dim * 4));
}

// The rejecting pass over the upper halves of the same 4096 rows.
void ApproxRows(benchmark::State& state, internal::ApproxRowsFn fn) {
  const std::size_t dim = static_cast<std::size_t>(state.range(0));
  constexpr std::size_t kRows = 4096;
  testing::Seeded rng(1);
  std::vector<uint16_t> upper(kRows * dim);
  for (uint16_t& h : upper) h = static_cast<uint16_t>(std::bit_cast<uint32_t>(rng.Unit()) >> 16);
  const std::vector<float> qf = rng.Vector(dim);
  std::vector<float> q(dim);
  internal::ApproxQuery(qf, dim, q.data());
  std::vector<float> out(kRows);
  for (auto _ : state) {
    fn(upper.data(), dim, kRows, q.data(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
  // Bytes of the floats these halves stand for, comparable with DotRows.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRows * dim * 4));
}

void TopKScan(benchmark::State& state, int64_t k) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  testing::Seeded rng(2);
  std::vector<db::EmbedRow> rows(n);
  for (std::size_t i = 0; i < n; ++i) {
    rows[i] = {"frame", static_cast<int64_t>(i), 0, Sprintf("%064x", i % 500), rng.Vector(512)};
  }
  const std::vector<float> q = rng.Vector(512);
  const bool packed = state.range(1) != 0;
  const PackedRows pack(packed ? std::span<const db::EmbedRow>(rows) : std::span<const db::EmbedRow>());
  for (auto _ : state) benchmark::DoNotOptimize(packed ? TopK(pack, q, k) : TopK(rows, q, k));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
  // Time per row shows a step at the thread threshold that the totals hide.
  state.counters["per_row"] = benchmark::Counter(static_cast<double>(n),
                                                 benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
}

// Building the packed form of n rows, as a cache fill does once per version.
void Pack(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  testing::Seeded rng(3);
  std::vector<db::EmbedRow> rows(n);
  for (std::size_t i = 0; i < n; ++i) {
    rows[i] = {"frame", static_cast<int64_t>(i / 2), static_cast<int64_t>(i % 2), Sprintf("%064x", i % 500),
               rng.Vector(512)};
  }
  for (auto _ : state) benchmark::DoNotOptimize(PackedRows(rows).bytes());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

struct Hit {
  std::string Type;
  int64_t ID = 0;
  std::string Folder;
  double Score = 0;
};

void FuseThreeLists(benchmark::State& state) {
  std::vector<Hit> a, b, c;
  for (int i = 0; i < 200; ++i) {
    a.push_back({"segment", i, "/videos"});
    b.push_back({"segment", 2 * i, "/videos"});
    c.push_back({"shot", i, "/videos"});
  }
  for (auto _ : state) benchmark::DoNotOptimize(Fuse(20, a, b, c));
}

[[maybe_unused]] const bool registered = [] {
  for (internal::Isa isa : {internal::Isa::kDefault, internal::Isa::kAvx2, internal::Isa::kAvx512}) {
    if (internal::DotNormFn fn = internal::DotNormFor(isa)) {
      benchmark::RegisterBenchmark(Sprintf("DotNorm/%s", internal::IsaName(isa)).c_str(), DotNorm, fn)
          ->Arg(384)
          ->Arg(512)
          ->Arg(768);
    }
    if (internal::ApproxRowsFn fn = internal::ApproxRowsFor(isa); fn != nullptr && isa != internal::Isa::kAvx512) {
      benchmark::RegisterBenchmark(Sprintf("ApproxRows/%s", internal::IsaName(isa)).c_str(), ApproxRows, fn)
          ->Arg(384)
          ->Arg(512)
          ->Arg(768);
    }
    if (internal::DotRowsFn fn = internal::DotRowsFor(isa)) {
      benchmark::RegisterBenchmark(Sprintf("DotRows/%s", internal::IsaName(isa)).c_str(), DotRows, fn)
          ->Arg(384)
          ->Arg(512)
          ->Arg(768);
    }
  }
  // Either side of kParallelScanRows, where the scan leaves the calling thread.
  // The scan over rows, then over their packed form.
  benchmark::RegisterBenchmark("TopK/512d", TopKScan, int64_t{10})
      ->ArgNames({"", "packed"})
      ->ArgsProduct({{1000, 4095, 4096, 10000, 100000}, {0, 1}})
      ->UseRealTime();
  // An answer too long for the blocks to keep: every row scored exactly.
  benchmark::RegisterBenchmark("TopK100/512d", TopKScan, int64_t{100})
      ->ArgNames({"", "packed"})
      ->ArgsProduct({{100000}, {0, 1}})
      ->UseRealTime();
  benchmark::RegisterBenchmark("Pack/512d", Pack)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("Fuse/3x200", FuseThreeLists);
  return true;
}();

}  // namespace
}  // namespace tavik::vsearch

BENCHMARK_MAIN();
