// TopK against numpy's top k (OpenBLAS A @ q, argpartition) and against
// sqlite-vec's KNN on the same rows, in one run; prints times and their ratios, TopK over the packed form
// against TopK over the rows, the packed scan's speed against a plain read
// of the same matrix by as many threads (this machine's bandwidth), and the
// memory of rows and packed form against the matrix. Usage:
//   bench_vectors_compare --rows N --dim D --cache DIR --numpy numpy_topk.py
#include <sched.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/temp_dir.h"
#include "db/embeddings.h"
#include "vsearch/internal/scan_pool.h"
#include "vsearch/packed.h"
#include "vsearch/test_vectors.h"
#include "vsearch/topk.h"
#include "platform/sqlite/connection.h"
#include "platform/sqlite/sqlite_vec.h"
#include "platform/sqlite/transaction.h"
#include "vstore/sqlite_vec.h"

namespace tavik {
namespace {

constexpr int kReps = 5;
constexpr int64_t kK = 10;

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// VmRSS or VmHWM of this process, in bytes.
int64_t Memory(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::stoll(line.substr(std::strlen(field) + 1)) * 1024;
  }
  return 0;
}

// Forgets the peak so far, so VmHWM then tells the peak of what follows.
void ResetPeak() {
  FILE* f = fopen("/proc/self/clear_refs", "w");
  if (f != nullptr) {
    fputs("5", f);
    fclose(f);
  }
}

// The store's upsert first scans the model's rows for those it replaces,
// which over a million rows in batches adds up to many minutes. The store
// writes the first row (table and model registration), plain INSERTs on a
// connection of our own the rest.
Result<void> FillSqliteVec(const std::string& path, std::span<const db::EmbedRow> rows) {
  std::remove(path.c_str());
  std::remove((path + "-wal").c_str());
  {
    auto store = vstore::OpenSqliteVec(path);
    if (!store) return Fail(store.error());
    if (auto r = (*store)->UpsertEmbeddings("m", rows.first(1)); !r) return r;
    if (auto r = (*store)->Close(); !r) return r;
  }
  auto conn = sqlite::Connection::Open(path);
  if (!conn) return Fail(conn.error());
  auto so = sqlite::FindSqliteVec();
  if (!so) return Fail(so.error());
  if (auto r = sqlite::LoadSqliteVec(*conn, *so); !r) return r;
  auto tx = sqlite::Transaction::Begin(*conn, sqlite::TxKind::kImmediate);
  if (!tx) return Fail(tx.error());
  {
    auto st = conn->Prepare(Sprintf("INSERT INTO vec_d%d (model, kind, item_id, video_id, embedding) VALUES (?, ?, ?, ?, ?)",
                                     rows[0].Vec.size()));
    if (!st) return Fail(st.error());
    for (const db::EmbedRow& r : rows.subspan(1)) {
      st->Reset();
      Result<void> ok = st->BindAll(std::string_view("m"), r.Kind, r.ItemID, r.VideoID, db::f32Blob(r.Vec));
      if (ok) ok = st->Run();
      if (!ok) return ok;
    }
  }
  if (auto r = tx->Commit(); !r) return r;
  return conn->Close();
}

using Line = uint64_t __attribute__((vector_size(64)));

// The XOR of `lines` cache lines, built for the widest loads the machine
// has (one 64-byte load a line with AVX-512), as a scan built for it loads.
__attribute__((target_clones("avx512f", "avx2", "default"))) uint64_t XorLines(const Line* p, std::size_t lines) {
  constexpr std::size_t kLines = 8;  // independent sums, so loads never wait
  Line acc[kLines] = {};
  std::size_t i = 0;
  for (; i + kLines <= lines; i += kLines) {
    for (std::size_t j = 0; j < kLines; ++j) acc[j] ^= p[i + j];
  }
  for (; i < lines; ++i) acc[0] ^= p[i];
  uint64_t x = 0;
  for (const Line& a : acc) {
    for (std::size_t j = 0; j < 8; ++j) x ^= a[j];
  }
  return x;
}

// Reads every byte of `matrix` on the scan's threads, in the scan's blocks,
// doing no more with them than the loads need: the bandwidth any scan of it
// can reach on this machine.
uint64_t ReadAll(std::span<const float> matrix, std::size_t dim) {
  std::vector<uint64_t> sums(matrix.size() / dim);
  vsearch::internal::ParallelFor(sums.size(), vsearch::internal::kScanBlockRows, [&](std::size_t begin, std::size_t end) {
    const auto* p = reinterpret_cast<const Line*>(matrix.data() + begin * dim);
    sums[begin] = XorLines(p, (end - begin) * dim * sizeof(float) / sizeof(Line));
  });
  uint64_t x = 0;
  for (uint64_t s : sums) x ^= s;
  return x;
}

// The CPUs this process may run on, as taskset lists them; numpy, started
// from here, inherits them.
std::string AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return "?";
  std::string out;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    int last = cpu;
    while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set)) ++last;
    out += (out.empty() ? "" : ",") + (last == cpu ? std::to_string(cpu) : Sprintf("%d-%d", cpu, last));
    cpu = last;
  }
  return out;
}

bool Identical(const std::vector<vsearch::VectorHit>& a, const std::vector<vsearch::VectorHit>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].Kind != b[i].Kind || a[i].ItemID != b[i].ItemID || a[i].VideoID != b[i].VideoID ||
        std::memcmp(&a[i].Score, &b[i].Score, sizeof(double)) != 0) {
      return false;
    }
  }
  return true;
}

template <typename F>
double Best(F&& f) {
  double best = 1e300;
  for (int i = 0; i <= kReps; ++i) {  // the first run warms caches and pages
    const auto t = std::chrono::steady_clock::now();
    f();
    if (i > 0) best = std::min(best, Seconds(std::chrono::steady_clock::now() - t));
  }
  return best;
}

int Run(int64_t rows, int64_t dim, const std::string& cache, const std::string& numpy_script) {
  if (mkdir(cache.c_str(), 0755) != 0 && errno != EEXIST) return fprintf(stderr, "mkdir %s failed\n", cache.c_str()), 1;
  vsearch::testing::Seeded rng(static_cast<uint64_t>(rows * 1000 + dim));
  const int64_t rss_before = Memory("VmRSS:");
  std::vector<db::EmbedRow> data(static_cast<std::size_t>(rows));
  for (int64_t i = 0; i < rows; ++i) {
    data[i] = db::EmbedRow{"frame", i, 0, Sprintf("%064x", i % 5000), rng.Vector(static_cast<std::size_t>(dim))};
  }
  const std::vector<float> query = rng.Vector(static_cast<std::size_t>(dim));
  const double matrix = static_cast<double>(rows * dim * 4);
  const int64_t rss_rows = Memory("VmRSS:") - rss_before;

  // The same matrix and query for numpy, written once per size.
  const std::string base = Sprintf("%s/%dx%d", cache, rows, dim);
  if (!PathExists(base + ".f32")) {
    std::ofstream out(base + ".f32.tmp", std::ios::binary);
    for (const db::EmbedRow& r : data) {
      const std::vector<std::byte> blob = db::f32Blob(r.Vec);
      out.write(reinterpret_cast<const char*>(blob.data()), static_cast<std::streamsize>(blob.size()));
    }
    out.close();
    std::rename((base + ".f32.tmp").c_str(), (base + ".f32").c_str());
  }
  {
    const std::vector<std::byte> blob = db::f32Blob(query);
    std::ofstream(base + ".q", std::ios::binary)
        .write(reinterpret_cast<const char*>(blob.data()), static_cast<std::streamsize>(blob.size()));
  }

  ResetPeak();
  int64_t rss_scan = Memory("VmRSS:");
  std::vector<vsearch::VectorHit> row_hits = vsearch::TopK(data, query, kK);
  const int64_t row_topk_extra = Memory("VmHWM:") - rss_scan;

  const int64_t rss_unpacked = Memory("VmRSS:");
  const auto pack_start = std::chrono::steady_clock::now();
  const vsearch::PackedRows packed(data);
  const double pack = Seconds(std::chrono::steady_clock::now() - pack_start);
  const int64_t rss_packed = Memory("VmRSS:") - rss_unpacked;
  ResetPeak();
  rss_scan = Memory("VmRSS:");
  std::vector<vsearch::VectorHit> hits = vsearch::TopK(packed, query, kK);
  const int64_t topk_extra = Memory("VmHWM:") - rss_scan;
  const bool identical = Identical(hits, row_hits);

  // The matrix once more, as plain floats on huge pages like the packed
  // form's, read by the scan's threads.
  const std::size_t plain_len = static_cast<std::size_t>(rows * dim * 4) + (std::size_t{2} << 20);
  void* plain_map = mmap(nullptr, plain_len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (plain_map == MAP_FAILED) return fprintf(stderr, "mmap failed\n"), 1;
  float* plain = reinterpret_cast<float*>((reinterpret_cast<std::uintptr_t>(plain_map) + (std::size_t{2} << 20) - 1) &
                                          ~((std::size_t{2} << 20) - 1));
  madvise(plain, static_cast<std::size_t>(rows * dim * 4), MADV_HUGEPAGE);
  for (int64_t i = 0; i < rows; ++i) std::copy(data[i].Vec.begin(), data[i].Vec.end(), plain + i * dim);
  const std::span<const float> matrix_span(plain, static_cast<std::size_t>(rows * dim));
  uint64_t sink = 0;
  // The three in turns, the best of each: a busy moment of the machine then
  // falls on all of them alike. Each timed try comes right after an untimed
  // one of its own kind, as each of numpy's tries follows its last: at small
  // sizes the matrix fits in the last-level cache, and the others' reads in
  // between would otherwise have pushed it out for ours alone.
  double row_topk = 1e300, topk = 1e300, read = 1e300;
  const auto time = [](auto&& f) {
    f();
    const auto t = std::chrono::steady_clock::now();
    f();
    return Seconds(std::chrono::steady_clock::now() - t);
  };
  for (int round = 0; round < 4 * kReps; ++round) {
    row_topk = std::min(row_topk, time([&] { row_hits = vsearch::TopK(data, query, kK); }));
    topk = std::min(topk, time([&] { hits = vsearch::TopK(packed, query, kK); }));
    read = std::min(read, time([&] { sink ^= ReadAll(matrix_span, static_cast<std::size_t>(dim)); }));
  }
  if (sink == 0x5eed) printf(" ");
  munmap(plain_map, plain_len);

  // As many tries as TopK had, so a busy moment costs neither side more.
  const std::string cmd =
      Sprintf("/usr/bin/python3 %s %s.f32 %d %d %s.q %d %d", numpy_script, base, rows, dim, base, kK, 4 * kReps);
  FILE* p = popen(cmd.c_str(), "r");
  double numpy = 0;
  long numpy_best = -1;
  char blas_path[512] = {};
  int blas_threads = -1;
  if (p == nullptr || fscanf(p, "%lf %ld %511s %d", &numpy, &numpy_best, blas_path, &blas_threads) != 4 ||
      pclose(p) != 0) {
    return fprintf(stderr, "numpy run failed: %s\n", cmd.c_str()), 1;
  }
  // A reference BLAS runs on one thread and would flatter TopK many times over.
  const std::string blas = blas_path;
  const bool openblas = blas.find("openblas") != std::string::npos;

  // sqlite-vec holds the same rows in a vectors.db built once per size.
  const std::string vec_path = base + ".vectors.db";
  if (!PathExists(vec_path)) {
    if (auto r = FillSqliteVec(vec_path + ".tmp", data); !r) return fprintf(stderr, "%s\n", r.error().what()), 1;
    std::rename((vec_path + ".tmp").c_str(), vec_path.c_str());
  }
  auto store = vstore::OpenSqliteVec(vec_path);
  if (!store) return fprintf(stderr, "%s\n", store.error().what()), 1;
  std::vector<vsearch::VectorHit> knn;
  const double sqlitevec = Best([&] {
    auto r = (*store)->Search("m", query, kK, {});
    if (r) knn = std::move(*r);
  });
  (void)(*store)->Close();

  // Item i is row i, so all three engines must name the same best item.
  const bool agree = !hits.empty() && !knn.empty() && hits[0].ItemID == knn[0].ItemID && hits[0].ItemID == numpy_best;
  printf("TopK %lld x %lld: %.1f ms packed, %.1f ms over rows; numpy top %lld %.1f ms; sqlite-vec KNN %.1f ms; "
         "plain read %.1f ms; best item %s (TopK, numpy and sqlite-vec); packed hits %s\n",
         static_cast<long long>(rows), static_cast<long long>(dim), topk * 1e3, row_topk * 1e3,
         static_cast<long long>(kK), numpy * 1e3, sqlitevec * 1e3, read * 1e3, agree ? "agree" : "DIFFER",
         identical ? "identical" : "DIFFER");
  printf("  numpy's BLAS        %s%s\n", blas.c_str(), openblas ? "" : "  (NOT OpenBLAS: install libopenblas0-pthread)");
  // Both sides take the processors this process may run on (taskset limits
  // both alike): OpenBLAS one thread per processor, TopK the caller and its
  // scan workers.
  printf("  threads             numpy/OpenBLAS %d, TopK %d, of %d processors (CPUs %s for both)\n", blas_threads,
         vsearch::internal::ScanPoolThreadsForTesting() + 1, vsearch::internal::AvailableProcessors(),
         AllowedCpus().c_str());
  if (topk <= numpy) {
    printf("  TopK / numpy        %.2fx: TopK %.2fx faster  (goal <= 1)\n", topk / numpy, numpy / topk);
  } else {
    printf("  TopK / numpy        %.2fx: numpy %.2fx faster  (goal <= 1)\n", topk / numpy, topk / numpy);
  }
  printf("  sqlite-vec / TopK   %.2fx  (goal >= 3)\n", sqlitevec / topk);
  printf("  rows / packed       %.2fx  (goal >= 2 at 100k)\n", row_topk / topk);
  // The packed scan streams the floats' upper halves only, so it can pass
  // 100%: the figure is the float matrix over the scan's time.
  printf("  packed scan         %.1f GB/s of the matrix; %.1f GB/s read by %d threads: %.0f%%  (goal >= 60%% at 1M)\n",
         matrix / topk / 1e9, matrix / read / 1e9, vsearch::internal::ScanPoolThreadsForTesting() + 1,
         100 * read / topk);
  printf("  rows in memory      %.2fx the matrix; packing (%.0f ms) adds %.3fx; TopK adds %.3fx over rows, "
         "%.3fx packed  (goal: rows and packed form together <= 1.2)\n",
         static_cast<double>(rss_rows) / matrix, pack * 1e3, static_cast<double>(rss_packed) / matrix,
         static_cast<double>(row_topk_extra) / matrix, static_cast<double>(topk_extra) / matrix);
  return agree && identical && openblas ? 0 : 1;
}

}  // namespace
}  // namespace tavik

int main(int argc, char** argv) {
  int64_t rows = 100000, dim = 512;
  std::string cache = tavik::SystemTempDir() + "/tavik-bench-vectors", numpy = "bench/vectors/numpy_topk.py";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--rows") rows = std::stoll(argv[i + 1]);
    if (flag == "--dim") dim = std::stoll(argv[i + 1]);
    if (flag == "--cache") cache = argv[i + 1];
    if (flag == "--numpy") numpy = argv[i + 1];
  }
  return tavik::Run(rows, dim, cache, numpy);
}
