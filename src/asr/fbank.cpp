/*
 * Turns audio samples into model input: log mel filter-bank frames first, then stacked and
 * normalised rows. BuildTables works out the window, FFT tables and band weights when a computer
 * is made, and they are const from then on. ComputeWith counts the frames and hands them to one of
 * the kernel wrappers, which all inline the same FramesBody. Features chains Compute, ApplyLFR and
 * the normalisation, and answers unusable metadata or too little audio with an empty matrix rather
 * than an error.
 */
#include "asr/fbank.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>

#include "base/format.h"
#include "platform/audio/fft.h"

// This file is compiled with -ffp-contract=off: a fused multiply-add rounds
// once where the plain expression rounds twice, so allowing contraction would
// make the avx512f variant differ from the others in the last bits.

namespace tavik::asr {

namespace {

constexpr double kSampleRate = 16000;
constexpr double kLowFreq = 20;
constexpr double kHighFreq = 8000;
constexpr double kPreemph = 0.97;
// The double nearest to 1.1920929e-7, just above 2^-23.
constexpr double kLogFloor = 1.1920929e-7;
constexpr int kFftStages = 9;
// Ties the stage count to the frame size: 2^9 = 512. Changing one without the other stops the
// build.
static_assert((1 << kFftStages) == kFftSize);
using FftTables = audio::FftTables<kFftStages>;

// Rises strictly with hz, which is why the bins between two mel edges form one unbroken run.
double Mel(double hz) { return 1127.0 * std::log(1.0 + hz / 700.0); }

}  // namespace

namespace internal {

struct FbankTables {
  alignas(64) std::array<double, kFrameLength> window;
  FftTables fft;
  std::vector<double> banks;  // kMelBands × kPowerBins, dense
  // Each band's non-zero weights, in bin order: summing only these gives the
  // same sum as the dense row, since the skipped terms are exact zeros.
  struct Band {
    int first_bin = 0;
    int bins = 0;
    // Where the band's weights start in band_weights; `bins` of them follow.
    size_t offset = 0;
  };
  std::array<Band, kMelBands> bands;
  std::vector<double> band_weights;
};

}  // namespace internal

namespace {

using internal::FbankTables;

std::shared_ptr<const FbankTables> BuildTables() {
  auto t = std::make_shared<FbankTables>();
  constexpr double kPi = std::numbers::pi;
  for (int64_t i = 0; i < kFrameLength; ++i) {
    // Dividing by kFrameLength - 1 makes the window symmetric: both ends are 0.54 - 0.46 = 0.08.
    t->window[i] = 0.54 - 0.46 * std::cos(2 * kPi * static_cast<double>(i) / (kFrameLength - 1));
  }
  t->fft = audio::MakeFftTables<kFftStages>();

  const double mel_low = Mel(kLowFreq);
  const double mel_high = Mel(kHighFreq);
  // The bands are triangles that overlap by half, so kMelBands of them need kMelBands + 2 evenly
  // spaced edges, hence kMelBands + 1 steps.
  const double step = (mel_high - mel_low) / (kMelBands + 1);
  // 16000 / 512 = 31.25 Hz per bin.
  const double bin_width = kSampleRate / kFftSize;
  t->banks.assign(kMelBands * kPowerBins, 0.0);
  for (int64_t b = 0; b < kMelBands; ++b) {
    const double left = mel_low + static_cast<double>(b) * step;
    const double centre = mel_low + static_cast<double>(b + 1) * step;
    const double right = mel_low + static_cast<double>(b + 2) * step;
    FbankTables::Band& band = t->bands[b];
    // Must be taken before this band's weights are appended below.
    band.offset = t->band_weights.size();
    for (int64_t j = 0; j < kPowerBins; ++j) {
      const double mu = Mel(bin_width * static_cast<double>(j));
      // Strict on both sides, since a bin exactly on an edge would weigh zero. Bin 0 lies at mel
      // 0, below mel_low, so it belongs to no band.
      if (!(left < mu && mu < right)) continue;
      // Rises from 0 at the left edge to 1 at the centre, then falls back to 0 at the right edge.
      const double w =
          mu <= centre ? (mu - left) / (centre - left) : (right - mu) / (right - centre);
      t->banks[b * kPowerBins + j] = w;
      if (band.bins == 0) band.first_bin = static_cast<int>(j);
      // Bands are contiguous in the mel domain, so their bins are too.
      band.bins = static_cast<int>(j) - band.first_bin + 1;
    }
    // A band that caught no bin has bins 0 and adds nothing here; its energy then comes out as the
    // log floor.
    for (int j = 0; j < band.bins; ++j) {
      t->band_weights.push_back(t->banks[b * kPowerBins + band.first_bin + j]);
    }
  }
  return t;
}

// The whole per-frame pipeline, inlined into each instruction-set variant.
[[gnu::always_inline]] inline void FramesBody(const float* samples, int64_t frames, float scale,
                                              const FbankTables& t, float* out) {
  alignas(64) double x[kFrameLength];
  alignas(64) double y[kFftSize];  // the frame ready for the FFT, zero-padded
  alignas(64) double re[kFftSize];
  alignas(64) double im[kFftSize];
  alignas(64) double power[kPowerBins];
  // Set once for all frames: the loop below writes just the first kFrameLength entries of y, and
  // the FFT works on the copies in re and im.
  for (int i = kFrameLength; i < kFftSize; ++i) y[i] = 0;
  for (int64_t f = 0; f < frames; ++f) {
    // Frames overlap when kFrameShift is less than kFrameLength. The caller must supply (frames -
    // 1) * kFrameShift + kFrameLength samples, as nothing is checked here.
    const float* in = samples + f * kFrameShift;
    double sum = 0;
    for (int i = 0; i < kFrameLength; ++i) {
      x[i] = static_cast<double>(in[i] * scale);
      sum += x[i];
    }
    // Removing each frame's mean takes out a constant offset before the window can spread it into
    // the low bins.
    const double mean = sum / kFrameLength;
    for (int i = 0; i < kFrameLength; ++i) x[i] -= mean;
    // In-place pre-emphasis from the end sees each previous sample still
    // unemphasised; writing into y keeps x unchanged and so does the same.
    y[0] = (x[0] - kPreemph * x[0]) * t.window[0];
    for (int i = 1; i < kFrameLength; ++i) y[i] = (x[i] - kPreemph * x[i - 1]) * t.window[i];
    for (int i = 0; i < kFftSize; ++i) {
      // The butterflies take their input in bit-reversed order and leave the result in natural
      // order, so the samples are permuted while loading. The signal is real, hence the zero
      // imaginary part.
      re[i] = y[t.fft.bit_reversed[i]];
      im[i] = 0;
    }
    audio::FftButterflies(re, im, t.fft);
    for (int j = 0; j < kPowerBins; ++j) power[j] = re[j] * re[j] + im[j] * im[j];
    for (int b = 0; b < kMelBands; ++b) {
      const FbankTables::Band& band = t.bands[b];
      const double* p = power + band.first_bin;
      const double* w = t.band_weights.data() + band.offset;
      double e = 0;
      for (int j = 0; j < band.bins; ++j) e += p[j] * w[j];
      // The floor keeps the logarithm finite: a silent frame gives about -15.94 in each band
      // instead of minus infinity.
      out[f * kMelBands + b] = static_cast<float>(std::log(std::max(e, kLogFloor)));
    }
  }
}

void FramesBaseline(const float* samples, int64_t frames, float scale, const FbankTables& t,
                    float* out) {
  FramesBody(samples, frames, scale, t, out);
}

#if defined(__x86_64__)
// The target attribute lets the compiler use AVX2 for the inlined body. Running it on a processor
// without AVX2 can stop the program with an illegal instruction, so the kernel has to come from
// AvailableFbankKernels.
[[gnu::target("avx2")]] void FramesAvx2(const float* samples, int64_t frames, float scale,
                                        const FbankTables& t, float* out) {
  FramesBody(samples, frames, scale, t, out);
}

[[gnu::target("avx512f")]] void FramesAvx512f(const float* samples, int64_t frames, float scale,
                                              const FbankTables& t, float* out) {
  FramesBody(samples, frames, scale, t, out);
}
#endif

// Relies on AvailableFbankKernels listing the kernels from plainest to widest; the baseline is in
// the list, so back() is valid.
FbankKernel BestKernel() {
  std::vector<FbankKernel> all = AvailableFbankKernels();
  return all.back();
}

}  // namespace

std::vector<FbankKernel> AvailableFbankKernels() {
  // The order of the pushes matters, because BestKernel takes the last entry.
  std::vector<FbankKernel> out = {FbankKernel::kBaseline};
#if defined(__x86_64__)
  // Has to come before the __builtin_cpu_supports queries when they may run ahead of the program's
  // constructors, and does no harm later.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) out.push_back(FbankKernel::kAvx2);
  if (__builtin_cpu_supports("avx512f")) out.push_back(FbankKernel::kAvx512f);
#endif
  return out;
}

std::string_view FbankKernelName(FbankKernel kernel) {
  switch (kernel) {
    case FbankKernel::kBaseline: return "baseline";
    case FbankKernel::kAvx2: return "avx2";
    case FbankKernel::kAvx512f: return "avx512f";
  }
  // Reached for a value outside the enumerators, which a cast can produce.
  return "unknown";
}

Result<FbankComputer> FbankComputer::New(const FbankOpts& opts) {
  // The frame code implements this one combination, so any other is refused here rather than
  // computed with the wrong window or framing.
  if (opts.window != "hamming" || !opts.snip_edges) {
    return Fail(Errorf("不支持的滤波器组选项 window=%q snip_edges=%t", opts.window,
                       opts.snip_edges));
  }
  return FbankComputer(opts, BuildTables(), BestKernel());
}

Result<FbankComputer> NewFbank(std::string_view window, bool snip_edges) {
  return FbankComputer::New(FbankOpts{std::string(window), snip_edges});
}

std::span<const double> FbankComputer::Window() const { return tables_->window; }

// `b` must lie in 0 … kMelBands - 1. The span points into the shared tables, so it must not
// outlive them.
std::span<const double> FbankComputer::Bank(int64_t b) const {
  return std::span<const double>(tables_->banks)
      .subspan(static_cast<size_t>(b * kPowerBins), kPowerBins);
}

FeatureMatrix FbankComputer::Compute(std::span<const float> samples, float scale) const {
  return ComputeWith(best_, samples, scale);
}

// `kernel` must be one that this processor supports; that is not checked. On processors other than
// x86-64 every value falls through to the baseline.
FeatureMatrix FbankComputer::ComputeWith(FbankKernel kernel, std::span<const float> samples,
                                         float scale) const {
  FeatureMatrix out;
  out.cols = kMelBands;
  const auto n = static_cast<int64_t>(samples.size());
  // Less audio than one frame gives zero rows, with cols already set.
  if (n < kFrameLength) return out;
  // Only whole frames count: kFrameLength samples make one row, each further kFrameShift samples
  // add another, and a shorter tail is dropped.
  out.rows = (n - kFrameLength) / kFrameShift + 1;
  out.values.resize(static_cast<size_t>(out.rows * kMelBands));
  switch (kernel) {
#if defined(__x86_64__)
    case FbankKernel::kAvx2:
      FramesAvx2(samples.data(), out.rows, scale, *tables_, out.values.data());
      return out;
    case FbankKernel::kAvx512f:
      FramesAvx512f(samples.data(), out.rows, scale, *tables_, out.values.data());
      return out;
#endif
    default:
      FramesBaseline(samples.data(), out.rows, scale, *tables_, out.values.data());
      return out;
  }
}

// Joins m neighbouring rows into one and moves on by n. With 20 rows, m = 7 and n = 6 there are
// (20 - 7) / 6 + 1 = 3 output rows, starting at input rows 0, 6 and 12; row 19 is left out. Fewer
// than m rows give an empty matrix, not a padded one.
FeatureMatrix ApplyLFR(const FeatureMatrix& frames, int64_t m, int64_t n) {
  FeatureMatrix out;
  if (frames.rows == 0 || m <= 0 || n <= 0 || frames.rows < m) return out;
  out.cols = m * frames.cols;
  out.rows = (frames.rows - m) / n + 1;
  out.values.reserve(static_cast<size_t>(out.rows * out.cols));
  for (int64_t i = 0; i < out.rows; ++i) {
    // Rows n·i … n·i+m−1 are contiguous in the input.
    const auto first = frames.values.begin() + static_cast<ptrdiff_t>(n * i * frames.cols);
    out.values.insert(out.values.end(), first, first + static_cast<ptrdiff_t>(out.cols));
  }
  return out;
}

FeatureMatrix Features(const FbankComputer& fb, const SVMeta& meta,
                       std::span<const float> samples) {
  const int64_t m = meta.lfr_window_size;
  // The bound is checked first so that m * kMelBands below cannot overflow.
  if (m <= 0 || m > std::numeric_limits<int64_t>::max() / kMelBands) return FeatureMatrix{};
  const int64_t dim = m * kMelBands;
  // The loop at the end reads both vectors up to dim - 1, so a size mismatch has to stop here.
  if (meta.neg_mean.size() != static_cast<size_t>(dim) ||
      meta.inv_std.size() != static_cast<size_t>(dim)) {
    return FeatureMatrix{};
  }
  // A model that does not normalise wants the 16-bit integer range back.
  const float scale = meta.normalize_samples ? 1.0f : 32768.0f;
  // A shift of zero or less is caught in ApplyLFR, which returns no rows. Each row is m *
  // kMelBands wide, the same as dim.
  FeatureMatrix lfr = ApplyLFR(fb.Compute(samples, scale), m, meta.lfr_window_shift);
  if (lfr.rows == 0) return FeatureMatrix{};
  for (int64_t r = 0; r < lfr.rows; ++r) {
    float* row = lfr.values.data() + r * dim;
    // The mean is added, so neg_mean must already carry the minus sign, and inv_std multiplies in
    // place of a division.
    for (int64_t i = 0; i < dim; ++i) row[i] = (row[i] + meta.neg_mean[i]) * meta.inv_std[i];
  }
  return lfr;
}

}  // namespace tavik::asr
