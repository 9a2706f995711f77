// Recording 100k videos (UpsertVideo, then LinkVideoPath for a second path
// of each) in a fresh catalogue, and listing them (ListVideos). Each figure
// is also printed as a fraction of its goal: 100k recordings in 5 s, a list
// of 100k in 200 ms.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "base/file.h"
#include "base/format.h"
#include "db/db.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kVideos = 100000;

std::string BenchDir() {
  const char* t = std::getenv("TMPDIR");
  std::string tmpl = std::string(t && *t ? t : "/tmp") + "/tavik-bench-XXXXXX";
  if (!mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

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

// Records every video; gives the seconds it took.
double Fill(tavik::db::DB& db, benchmark::State* state) {
  const auto start = Clock::now();
  for (int n = 0; n < kVideos; ++n) {
    auto up = db.UpsertVideo(Record(n, 0));
    auto link = up ? db.LinkVideoPath(Record(n, 1)) : tavik::Result<void>();
    if (!up || !link) {
      const std::string what = !up ? up.error().message() : link.error().message();
      if (state) state->SkipWithError(what.c_str());
      std::fprintf(stderr, "%s\n", what.c_str());
      return -1;
    }
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_UpsertAndLink100k(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = BenchDir();
    auto db = OpenOrDie(dir + "/.tavik/index.db");
    state.ResumeTiming();
    const double seconds = Fill(*db, &state);
    state.PauseTiming();
    state.counters["of_goal"] = seconds / 5.0;
    (void)db->Close();
    (void)tavik::RemoveAll(dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kVideos);
}
BENCHMARK(BM_UpsertAndLink100k)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// 100k videos recorded once for every run of the list benchmark; removed at
// exit.
struct Filled {
  Filled() : dir(BenchDir()), db(OpenOrDie(dir + "/.tavik/index.db")) {
    if (Fill(*db, nullptr) < 0) std::exit(1);
  }
  ~Filled() {
    (void)db->Close();
    (void)tavik::RemoveAll(dir);
  }
  std::string dir;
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
BENCHMARK(BM_ListVideos100k)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
