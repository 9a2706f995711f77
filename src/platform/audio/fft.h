// The radix-2 FFT of the audio front ends: 2^kLog2 complex points in double
// precision, in place, iterative (bit-reversal permutation, then stages of
// size 2, 4, ..., each butterfly's twiddle cos(2πj/size) − i·sin(2πj/size)).
//
//   static const audio::FftTables<9> kTables = audio::MakeFftTables<9>();   // 512 points
//   audio::Fft(re, im, kTables);                     // re, im: 512 doubles each
//
// Header-only and always inlined, so a caller that compiles its frame loop
// once per instruction set gets the FFT compiled with it. Callers that need
// identical results from every variant compile with -ffp-contract=off.
// Tables are immutable once made; Fft keeps no state.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <utility>

namespace tavik::audio {

template <int kLog2>
struct FftTables {
  static_assert(kLog2 >= 1 && kLog2 <= 16);
  static constexpr int kSize = 1 << kLog2;
  // The twiddles of the stage of half-length h are at h − 1 .. 2h − 2, in
  // butterfly order.
  alignas(64) std::array<double, kSize - 1> twiddle_re;
  alignas(64) std::array<double, kSize - 1> twiddle_im;
  std::array<uint16_t, kSize> bit_reversed;
};

template <int kLog2>
FftTables<kLog2> MakeFftTables() {
  constexpr int64_t kSize = FftTables<kLog2>::kSize;
  FftTables<kLog2> t;
  for (int64_t half = 1; half < kSize; half *= 2) {
    for (int64_t j = 0; j < half; ++j) {
      // 2π·(j·N/2h)/N: scaling by powers of two is exact, so this is the
      // very double 2πj/(2h) would give.
      const int64_t k = j * kSize / (2 * half);
      const double angle =
          2 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(kSize);
      t.twiddle_re[half - 1 + j] = std::cos(angle);
      t.twiddle_im[half - 1 + j] = -std::sin(angle);
    }
  }
  for (int i = 0; i < kSize; ++i) {
    int r = 0;
    for (int b = 0; b < kLog2; ++b) r |= ((i >> b) & 1) << (kLog2 - 1 - b);
    t.bit_reversed[i] = static_cast<uint16_t>(r);
  }
  return t;
}

namespace internal {

// One stage over all blocks; `kHalf` fixed so that the inner loop has a
// constant trip count the vectoriser can take whole.
template <int kSize, int kHalf>
[[gnu::always_inline]] inline void FftStage(double* __restrict re, double* __restrict im,
                                            const double* __restrict wr,
                                            const double* __restrict wi) {
  for (int s = 0; s < kSize; s += 2 * kHalf) {
    double* __restrict ar = re + s;
    double* __restrict ai = im + s;
    double* __restrict br = re + s + kHalf;
    double* __restrict bi = im + s + kHalf;
    for (int j = 0; j < kHalf; ++j) {
      const double vr = wr[j] * br[j] - wi[j] * bi[j];
      const double vi = wr[j] * bi[j] + wi[j] * br[j];
      const double ur = ar[j];
      const double ui = ai[j];
      ar[j] = ur + vr;
      ai[j] = ui + vi;
      br[j] = ur - vr;
      bi[j] = ui - vi;
    }
  }
}

template <int kLog2, int... kStage>
[[gnu::always_inline]] inline void FftStages(double* re, double* im, const FftTables<kLog2>& t,
                                             std::integer_sequence<int, kStage...>) {
  (FftStage<(1 << kLog2), (1 << kStage)>(re, im, t.twiddle_re.data() + (1 << kStage) - 1,
                                         t.twiddle_im.data() + (1 << kStage) - 1),
   ...);
}

}  // namespace internal

// The butterflies of every stage. REQUIRES: `re` and `im` (2^kLog2 values
// each, not overlapping) already in bit-reversed order, as a caller that
// fills them through t.bit_reversed has them.
template <int kLog2>
[[gnu::always_inline]] inline void FftButterflies(double* re, double* im,
                                                  const FftTables<kLog2>& t) {
  internal::FftStages(re, im, t, std::make_integer_sequence<int, kLog2>{});
}

// The forward transform of re + i·im, in place.
template <int kLog2>
[[gnu::always_inline]] inline void Fft(double* re, double* im, const FftTables<kLog2>& t) {
  for (int i = 0; i < FftTables<kLog2>::kSize; ++i) {
    const int j = t.bit_reversed[i];
    if (i < j) {
      std::swap(re[i], re[j]);
      std::swap(im[i], im[j]);
    }
  }
  FftButterflies(re, im, t);
}

}  // namespace tavik::audio
