// Reading scene times from ffmpeg's showinfo output: one line per cut, as
// SceneDetect gets it. Time per cut should stay flat as the cuts grow (the
// repeats are dropped after sorting, not by a search per cut).
#include <benchmark/benchmark.h>

#include <string>

#include "base/format.h"
#include "media/media.h"

namespace {

// `cuts` showinfo lines; with `repeats` every time occurs twice, far apart.
std::string ShowinfoText(int64_t cuts, bool repeats) {
  std::string text;
  int64_t distinct = repeats ? cuts / 2 : cuts;
  for (int64_t i = 0; i < cuts; ++i) {
    int64_t k = i % distinct;
    text += tavik::Sprintf(
        "[Parsed_showinfo_1 @ 0x55d0c0a0] n:%d pts:%d pts_time:%d.%02d duration:1 fmt:yuv420p\n", i,
        k * 512, k / 4 + 1, (k % 4) * 25);
  }
  return text;
}

void BM_ParseSceneTimes(benchmark::State& state, bool repeats) {
  const std::string text = ShowinfoText(state.range(0), repeats);
  for (auto _ : state) {
    std::vector<double> times = tavik::media::ParseSceneTimes(text);
    benchmark::DoNotOptimize(times.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetComplexityN(state.range(0));
}

BENCHMARK_CAPTURE(BM_ParseSceneTimes, Distinct, false)
    ->RangeMultiplier(10)
    ->Range(1000, 100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();
BENCHMARK_CAPTURE(BM_ParseSceneTimes, EachTwice, true)
    ->RangeMultiplier(10)
    ->Range(1000, 100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

}  // namespace

BENCHMARK_MAIN();
