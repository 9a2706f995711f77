// Counting and logging on the hot paths: Counter::Add and Histogram::Observe
// with two labels, on one thread and on eight sharing a series, and one text
// log line with attributes. Goal: an Add with two labels under 100 ns on one
// thread.
#include <benchmark/benchmark.h>

#include <chrono>

#include "obs/metrics.h"
#include "platform/log/line_handler.h"
#include "platform/log/logger.h"

namespace tavik {
namespace {

// One registry for the threads of a run and for repeated calls of a benchmark function. It is
// never deleted, so no destructor runs at exit, and the function-local static makes the first call
// safe when eight threads arrive together.
obs::Registry& Reg() {
  static auto* reg = new obs::Registry();
  return *reg;
}

// The counter is looked up before the loop, so only Add with its label pairs is timed.
void BM_CounterAddTwoLabels(benchmark::State& state) {
  obs::Counter* c = Reg().Counter("bench_files_total", "h");
  for (auto _ : state) c->Add(1, {"status", "done", "dep", "ffmpeg"});
  state.SetItemsProcessed(state.iterations());
}
// With real time, the rate comes from the wall clock, so time a thread spends blocked on another
// counts too.
BENCHMARK(BM_CounterAddTwoLabels)->Threads(1)->Threads(8)->UseRealTime();

void BM_CounterAddNoLabels(benchmark::State& state) {
  obs::Counter* c = Reg().Counter("bench_plain_total", "h");
  for (auto _ : state) c->Add(1);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CounterAddNoLabels)->Threads(1)->Threads(8)->UseRealTime();

void BM_HistogramObserveTwoLabels(benchmark::State& state) {
  obs::Histogram* h = Reg().Histogram("bench_stage_seconds", "h", {});
  double v = 0;
  for (auto _ : state) {
    h->Observe(v, {"stage", "probe", "engine", "local"});
    // Sweeps v from 0 to just past 4000 in steps of 0.37, roughly 10,800 observations, then starts
    // again, so the loop doesn't observe one value over and over.
    v = v < 4000 ? v + 0.37 : 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HistogramObserveTwoLabels)->Threads(1)->Threads(8)->UseRealTime();

// Keeps no state and reports success, so the log benchmarks measure formatting and handler work
// without any I/O.
class Discard final : public log::Writer {
 public:
  Result<void> Write(std::string_view data) override {
    benchmark::DoNotOptimize(data.data());
    return {};
  }
};

// Each thread builds its own logger, handler and writer; the eight-thread run shares none of
// these.
void BM_TextLogLine(benchmark::State& state) {
  log::Logger logger(log::NewTextHandler(std::make_shared<Discard>()));
  for (auto _ : state) {
    logger.Info("✅ 索引完成", {{"path", "/videos/旅行/day 1.mp4"}, {"files", 12}, {"took", std::chrono::milliseconds(1534)}});
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TextLogLine)->Threads(1)->Threads(8)->UseRealTime();

void BM_JSONLogLine(benchmark::State& state) {
  log::Logger logger(log::NewJSONHandler(std::make_shared<Discard>()));
  for (auto _ : state) {
    logger.Info("✅ 索引完成", {{"path", "/videos/旅行/day 1.mp4"}, {"files", 12}, {"took", std::chrono::milliseconds(1534)}});
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JSONLogLine);

void BM_PlainLineDropped(benchmark::State& state) {
  // Swaps the process-wide default logger, so the old one must be put back after the loop for
  // whatever runs next. Keep this on one thread: with more, a thread could take another's handler
  // as prev.
  auto prev = log::SetDefault(log::NewTextHandler(std::make_shared<Discard>(), {log::Level::kError}));
  for (auto _ : state) log::Printf("📥 新文件: %s", "/videos/a.mp4");
  log::SetDefault(prev);
}
BENCHMARK(BM_PlainLineDropped);

void BM_WriteText(benchmark::State& state) {
  // A registry of its own keeps the rendered text the same size whichever benchmarks ran before.
  // It is filled before the loop with eight label values per metric, so only Text() is timed.
  obs::Registry reg;
  obs::Counter* c = reg.Counter("files_total", "h");
  obs::Histogram* h = reg.Histogram("stage_seconds", "h", {});
  for (const char* stage : {"hash", "probe", "transcribe", "shots", "vlm", "embed", "clip", "audio"}) {
    c->Inc({"status", stage});
    h->Observe(1.5, {"stage", stage});
  }
  reg.GaugeFunc("queue_depth", "h", [] { return 3.0; });
  for (auto _ : state) benchmark::DoNotOptimize(reg.Text());
}
BENCHMARK(BM_WriteText);

}  // namespace
}  // namespace tavik

BENCHMARK_MAIN();
