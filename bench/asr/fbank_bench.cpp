// Speech features for ten minutes of 16 kHz audio, per instruction-set
// variant of the frame kernel, and the whole segment pipeline (filter bank,
// frame stacking, CMVN) with the variant the processor picks. The
// "x_realtime" counter is the real-time factor on one core: seconds of audio
// per second of processor time (the goal is at least 500).
#include <benchmark/benchmark.h>

#include <time.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include "asr/fbank.h"

namespace tavik::asr {
namespace {

constexpr double kSeconds = 600;
constexpr int64_t kSampleRate = 16000;

// Speech-like content: a few drifting partials and noise in [−1, 1).
std::vector<float> Audio() {
  const auto n = static_cast<size_t>(kSeconds * kSampleRate);
  std::vector<float> out(n);
  uint32_t lcg = 1;
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / kSampleRate;
    lcg = lcg * 1664525u + 1013904223u;
    const double noise = static_cast<double>(lcg >> 8) / (1 << 24) - 0.5;
    const double f0 = 140 + 40 * std::sin(2 * std::numbers::pi * 0.3 * t);
    double v = 0.05 * noise;
    for (int h = 1; h <= 4; ++h) v += 0.15 / h * std::sin(2 * std::numbers::pi * f0 * h * t);
    out[i] = static_cast<float>(v);
  }
  return out;
}

double ProcessSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Seconds of audio per second of processor time over the timed loop.
void ReportFactor(benchmark::State& state, double cpu_seconds) {
  state.counters["x_realtime"] = kSeconds * static_cast<double>(state.iterations()) / cpu_seconds;
}

// SenseVoice-Small's frame stacking, with neutral CMVN vectors.
SVMeta Meta() {
  SVMeta meta;
  meta.lfr_window_size = 7;
  meta.lfr_window_shift = 6;
  meta.vocab_size = 25055;
  meta.neg_mean.assign(7 * kMelBands, -8.0f);
  meta.inv_std.assign(7 * kMelBands, 0.25f);
  return meta;
}

void FilterBank(benchmark::State& state, FbankKernel kernel) {
  static const std::vector<float> audio = Audio();
  auto fb = NewFbank("hamming", true);
  if (!fb) {
    state.SkipWithError(fb.error().what());
    return;
  }
  const double begin = ProcessSeconds();
  for (auto _ : state) {
    FeatureMatrix f = fb->ComputeWith(kernel, audio, 32768.0f);
    benchmark::DoNotOptimize(f.values.data());
  }
  ReportFactor(state, ProcessSeconds() - begin);
}

void SegmentFeatures(benchmark::State& state) {
  static const std::vector<float> audio = Audio();
  auto fb = NewFbank("hamming", true);
  if (!fb) {
    state.SkipWithError(fb.error().what());
    return;
  }
  const SVMeta meta = Meta();
  const double begin = ProcessSeconds();
  for (auto _ : state) {
    FeatureMatrix f = Features(*fb, meta, audio);
    benchmark::DoNotOptimize(f.values.data());
  }
  ReportFactor(state, ProcessSeconds() - begin);
  state.SetLabel(std::string(FbankKernelName(fb->kernel())));
}

}  // namespace
}  // namespace tavik::asr

int main(int argc, char** argv) {
  using namespace tavik::asr;
  for (FbankKernel k : AvailableFbankKernels()) {
    benchmark::RegisterBenchmark(
        ("BM_FilterBank600s/" + std::string(FbankKernelName(k))).c_str(),
        [k](benchmark::State& s) { FilterBank(s, k); })
        ->Unit(benchmark::kMillisecond)
        ->MeasureProcessCPUTime();
  }
  benchmark::RegisterBenchmark("BM_Features600s", SegmentFeatures)
      ->Unit(benchmark::kMillisecond)
      ->MeasureProcessCPUTime();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
