// Listing 100k videos (ListVideos, as a fraction of its 200 ms goal in
// "of_goal"), then recording 100k videos in a fresh catalogue (UpsertVideo,
// then LinkVideoPath for a second path of each; goal 5 s). Every call is one
// write transaction, so the recording is compared, in the same run, with as
// many bare one-row transactions on a plain SQLite table: the floor of any
// catalogue that commits once per call, on this machine.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "base/file.h"
#include "base/format.h"
#include "bench/support/measure.h"
#include "db/db.h"
#include "platform/sqlite/connection.h"
#include "platform/sqlite/transaction.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kVideos = 100000;

tavik::db::Video Record(int n, int copy) {
  tavik::db::Video v;
  v.ID = tavik::Sprintf("%064x", n);
  v.Filename = tavik::Sprintf("clip-%06d%s.mp4", n, copy ? "-copy" : "");
  v.Filepath = tavik::Sprintf("/library/%03d/%s", n % 997, v.Filename);
  v.SizeBytes = 10'000'000 + n;
  v.Mtime = 1'700'000'000 + n;
  v.Duration = 60.5;
  v.Width = 1920;
  v.Height = 1080;
  v.Meta = R"({"video_codec":"h264","audio_codec":"aac","has_audio":true})";
  return v;
}

std::unique_ptr<tavik::db::DB> OpenOrDie(const std::string& file) {
  auto db = tavik::db::DB::Open(file);
  if (!db) {
    std::fprintf(stderr, "open: %s\n", db.error().what());
    std::exit(1);
  }
  return std::move(*db);
}

// Records every video; gives the seconds it took, or -1 after a failure.
double Fill(tavik::db::DB& db) {
  const auto start = Clock::now();
  for (int n = 0; n < kVideos; ++n) {
    auto up = db.UpsertVideo(Record(n, 0));
    auto link = up ? db.LinkVideoPath(Record(n, 1)) : tavik::Result<void>();
    if (!up || !link) {
      const std::string what = !up ? up.error().message() : link.error().message();
      std::fprintf(stderr, "%s\n", what.c_str());
      return -1;
    }
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// 100k videos recorded once for every run of the list benchmark; removed at
// exit.
struct Filled {
  Filled() : dir(tavik::benchsupport::ScratchDir("tavik-bench-")), db(OpenOrDie(dir.path() + "/.tavik/index.db")) {
    if (Fill(*db) < 0) std::exit(1);
    // The file's pages in the page cache, and the heap grown, as in a
    // service that has listed before.
    for (int i = 0; i < 3; ++i) (void)db->ListVideos();
  }
  ~Filled() { (void)db->Close(); }
  tavik::TempDir dir;
  std::unique_ptr<tavik::db::DB> db;
};

void BM_ListVideos100k(benchmark::State& state) {
  static Filled filled;
  tavik::db::DB* db = filled.db.get();
  double total = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto videos = db->ListVideos();
    total += std::chrono::duration<double>(Clock::now() - start).count();
    if (!videos || videos->size() != kVideos) state.SkipWithError("ListVideos");
    benchmark::DoNotOptimize(videos);
  }
  state.counters["of_goal"] = total / static_cast<double>(state.iterations()) / 0.2;
  state.SetItemsProcessed(state.iterations() * kVideos);
}
BENCHMARK(BM_ListVideos100k)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// Seconds for `n` transactions of one INSERT each into a one-table file with
// the catalogue's connection settings.
double BareTransactions(const std::string& dir, int n) {
  auto conn = tavik::sqlite::Connection::Open(dir + "/bare.db");
  if (!conn || !conn->Exec("CREATE TABLE t (k TEXT PRIMARY KEY, v INTEGER NOT NULL)")) std::exit(1);
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    auto tx = tavik::sqlite::Transaction::Begin(*conn, tavik::sqlite::TxKind::kImmediate);
    auto st = conn->PrepareCached("INSERT INTO t (k, v) VALUES (?1, ?2)");
    if (!tx || !st || !st->BindAll(tavik::Sprintf("%064x", i), i) || !st->Run()) std::exit(1);
    st = tavik::sqlite::Statement();
    if (!tx->Commit()) std::exit(1);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void CompareWithBareTransactions() {
  const tavik::TempDir scratch = tavik::benchsupport::ScratchDir("tavik-bench-");
  const std::string& dir = scratch.path();
  auto db = OpenOrDie(dir + "/.tavik/index.db");
  const double ours = Fill(*db);
  if (ours < 0) std::exit(1);
  (void)db->Close();
  const double bare = BareTransactions(dir, 2 * kVideos);
  std::printf("UpsertVideo + LinkVideoPath x 100k: %.2f s (goal 5 s); 200k bare one-row "
              "transactions: %.2f s; ratio %.2fx\n",
              ours, bare, ours / bare);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  CompareWithBareTransactions();
  return 0;
}
