// Log-mel filter-bank features for the SenseVoice model, computed exactly as
// the model was trained on: 80 bands from 20 Hz to 8 kHz over 25 ms Hamming
// frames every 10 ms (DC removed, pre-emphasis 0.97, 512-point FFT, unscaled
// power, natural-log with a floor), in double precision and stored as float;
// then low-frame-rate stacking and CMVN with the model's vectors.
//
//   auto fb = NewFbank(FbankOpts{});                  // once per engine
//   FeatureMatrix x = Features(*fb, meta, samples);   // per speech segment
//   // x.values is the model input [1, x.rows, x.cols]; x.rows may be 0.
//
// FbankComputer is immutable after construction and thread-safe; every call
// keeps its working data in its own buffers.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "asr/sensevoice_meta.h"
#include "base/error.h"

namespace tavik::asr {

namespace internal {
struct FbankTables;
}  // namespace internal

inline constexpr int64_t kFrameLength = 400;  // samples, 25 ms
inline constexpr int64_t kFrameShift = 160;   // samples, 10 ms
inline constexpr int64_t kFftSize = 512;
inline constexpr int64_t kPowerBins = 256;    // bins 0 … 255; the Nyquist bin is unused

// Rows of `cols` values each, stored flat in row order.
struct FeatureMatrix {
  std::vector<float> values;
  int64_t rows = 0;
  int64_t cols = 0;

  [[nodiscard]] std::span<const float> Row(int64_t i) const {
    return std::span<const float>(values).subspan(static_cast<size_t>(i * cols),
                                                  static_cast<size_t>(cols));
  }
};

struct FbankOpts {
  std::string window = "hamming";
  bool snip_edges = true;
};

// Instruction-set variants of the frame kernel. They compute the same
// operations in the same order (no contraction into fused multiply-adds), so
// their results are identical bit for bit.
enum class FbankKernel { kBaseline, kAvx2, kAvx512f };

// The variants this processor can run, baseline first.
[[nodiscard]] std::vector<FbankKernel> AvailableFbankKernels();
[[nodiscard]] std::string_view FbankKernelName(FbankKernel kernel);

class FbankComputer {
 public:
  // The window, FFT twiddles and mel banks. Only the "hamming" window with
  // snipped edges exists; other options fail.
  [[nodiscard]] static Result<FbankComputer> New(const FbankOpts& opts);

  // kMelBands columns, one row per whole frame: 0 rows below 400 samples,
  // else ⌊(N − 400)/160⌋ + 1; the tail that does not fill a frame is dropped.
  // Each sample is first multiplied by `scale` in float (32768 brings [−1, 1)
  // samples back to the 16-bit range).
  [[nodiscard]] FeatureMatrix Compute(std::span<const float> samples, float scale = 1.0f) const;
  // The same with a given variant, which must be one of AvailableFbankKernels().
  [[nodiscard]] FeatureMatrix ComputeWith(FbankKernel kernel, std::span<const float> samples,
                                          float scale = 1.0f) const;
  // The variant Compute uses: the widest this processor runs.
  [[nodiscard]] FbankKernel kernel() const { return best_; }

  [[nodiscard]] const FbankOpts& opts() const { return opts_; }
  // kFrameLength window weights.
  [[nodiscard]] std::span<const double> Window() const;
  // The kPowerBins weights of mel band b (0 … kMelBands − 1), zero outside it.
  [[nodiscard]] std::span<const double> Bank(int64_t b) const;

 private:
  FbankComputer(FbankOpts opts, std::shared_ptr<const internal::FbankTables> tables,
                FbankKernel best)
      : opts_(std::move(opts)), tables_(std::move(tables)), best_(best) {}

  FbankOpts opts_;
  std::shared_ptr<const internal::FbankTables> tables_;  // immutable, shared by copies
  FbankKernel best_;
};

// Same as FbankComputer::New with those options.
[[nodiscard]] Result<FbankComputer> NewFbank(std::string_view window, bool snip_edges);

// Low-frame-rate stacking: row i is rows n·i … n·i+m−1 of `frames`
// concatenated, for ⌊(T − m)/n⌋ + 1 rows. No padding at either end; empty
// when T < m, m ≤ 0 or n ≤ 0.
[[nodiscard]] FeatureMatrix ApplyLFR(const FeatureMatrix& frames, int64_t m, int64_t n);

// The model input of one speech segment: samples in [−1, 1) (scaled by 32768
// first unless the model normalises them), filter-bank frames, LFR stacking
// with the model's m and n, then (v + neg_mean) · inv_std per dimension.
// REQUIRES: `meta` as ParseSVMeta returns it (CMVN vectors of m·80 values);
// with other vectors the result is empty.
[[nodiscard]] FeatureMatrix Features(const FbankComputer& fb, const SVMeta& meta,
                                     std::span<const float> samples);

}  // namespace tavik::asr
