// TopK against numpy's A @ q and against sqlite-vec's KNN on the same rows,
// in one run; prints times and their ratios, and TopK's memory against the
// matrix. Usage:
//   bench_vectors_compare --rows N --dim D --cache DIR --numpy numpy_matvec.py
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "db/embeddings.h"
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

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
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
  if (!Exists(base + ".f32")) {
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
  const int64_t rss_scan = Memory("VmRSS:");
  std::vector<vsearch::VectorHit> hits;
  const double topk = Best([&] { hits = vsearch::TopK(data, query, kK); });
  const int64_t topk_extra = Memory("VmHWM:") - rss_scan;

  const std::string cmd = Sprintf("/usr/bin/python3 %s %s.f32 %d %d %s.q %d", numpy_script, base, rows, dim, base, kReps);
  FILE* p = popen(cmd.c_str(), "r");
  double numpy = 0;
  long argmax = -1;
  if (p == nullptr || fscanf(p, "%lf %ld", &numpy, &argmax) != 2 || pclose(p) != 0) {
    return fprintf(stderr, "numpy run failed: %s\n", cmd.c_str()), 1;
  }

  // sqlite-vec holds the same rows in a vectors.db built once per size.
  const std::string vec_path = base + ".vectors.db";
  if (!Exists(vec_path)) {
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

  // numpy's best dot product is not the best cosine; the two engines must agree.
  const bool agree = !hits.empty() && !knn.empty() && hits[0].ItemID == knn[0].ItemID;
  printf("TopK %lld x %lld: %.1f ms; numpy A @ q %.1f ms; sqlite-vec KNN %.1f ms; best item %s (TopK and sqlite-vec)\n",
         static_cast<long long>(rows), static_cast<long long>(dim), topk * 1e3, numpy * 1e3, sqlitevec * 1e3,
         agree ? "agrees" : "DIFFERS");
  printf("  TopK / numpy        %.2fx  (goal <= 1.5)\n", topk / numpy);
  printf("  sqlite-vec / TopK   %.2fx  (goal >= 3)\n", sqlitevec / topk);
  printf("  rows in memory      %.2fx the matrix; TopK adds %.3fx  (goal: together <= 1.2)\n",
         static_cast<double>(rss_rows) / matrix, static_cast<double>(topk_extra) / matrix);
  return agree ? 0 : 1;
}

}  // namespace
}  // namespace tavik

int main(int argc, char** argv) {
  int64_t rows = 100000, dim = 512;
  std::string cache = "/tmp/tavik-bench-vectors", numpy = "bench/vectors/numpy_matvec.py";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--rows") rows = std::stoll(argv[i + 1]);
    if (flag == "--dim") dim = std::stoll(argv[i + 1]);
    if (flag == "--cache") cache = argv[i + 1];
    if (flag == "--numpy") numpy = argv[i + 1];
  }
  return tavik::Run(rows, dim, cache, numpy);
}
