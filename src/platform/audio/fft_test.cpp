/*
 * Checks Fft against two independent references. One is a direct evaluation of the transform's
 * definition on mixed complex input, at sizes 2, 16 and 512; the other is a pair of signals whose
 * spectra are known in closed form. Fft works in place on separate real and imaginary arrays, so
 * expected values are computed before the call and inputs are refilled between calls.
 */
#include "platform/audio/fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <vector>

namespace tavik::audio {
namespace {

// The DFT by its definition, in long double.
std::vector<std::complex<long double>> Dft(const std::vector<double>& re,
                                           const std::vector<double>& im) {
  const size_t n = re.size();
  std::vector<std::complex<long double>> out(n);
  for (size_t k = 0; k < n; ++k) {
    std::complex<long double> sum = 0;
    for (size_t t = 0; t < n; ++t) {
      // Whole turns do not change the angle's sine and cosine, so reducing k * t modulo n first
      // keeps the angle within one turn and loses less precision: for n = 512 and k = t = 511,
      // 261121 % 512 is 1.
      const long double angle =
          -2 * std::numbers::pi_v<long double> * static_cast<long double>(k * t % n) / n;
      sum += std::complex<long double>(re[t], im[t]) * std::polar(1.0L, angle);
    }
    out[k] = sum;
  }
  return out;
}

template <int kLog2>
void ExpectMatchesDft() {
  constexpr int kSize = 1 << kLog2;
  static const FftTables<kLog2> tables = MakeFftTables<kLog2>();
  std::vector<double> re(kSize), im(kSize);
  uint32_t lcg = 7;
  for (int i = 0; i < kSize; ++i) {
    lcg = lcg * 1664525u + 1013904223u;
    // The shift keeps the top 24 bits, so dividing by 2^24 and subtracting 0.5 gives values in
    // [-0.5, 0.5), the same on each run.
    re[i] = static_cast<double>(lcg >> 8) / (1 << 24) - 0.5;
    im[i] = i % 3 == 0 ? 0.25 : -0.125 * i / kSize;
  }
  const auto want = Dft(re, im);
  Fft(re.data(), im.data(), tables);
  for (int k = 0; k < kSize; ++k) {
    ASSERT_NEAR(re[k], static_cast<double>(want[k].real()), 1e-12) << k;
    ASSERT_NEAR(im[k], static_cast<double>(want[k].imag()), 1e-12) << k;
  }
}

TEST(FftTest, MatchesTheDefinition) {
  ExpectMatchesDft<1>();
  ExpectMatchesDft<4>();
  ExpectMatchesDft<9>();
}

TEST(FftTest, ImpulseAndToneLandWhereTheyShould) {
  static const FftTables<9> tables = MakeFftTables<9>();
  std::vector<double> re(512, 0.0), im(512, 0.0);
  re[0] = 1;
  Fft(re.data(), im.data(), tables);
  for (int k = 0; k < 512; ++k) {
    EXPECT_DOUBLE_EQ(re[k], 1.0);
    EXPECT_DOUBLE_EQ(im[k], 0.0);
  }
  // cos(2π·8t/512): all energy in bins 8 and 512 − 8, 256 each.
  for (int t = 0; t < 512; ++t) {
    re[t] = std::cos(2 * std::numbers::pi * 8 * t / 512);
    // The previous transform left its output in both arrays, so the imaginary part has to be
    // cleared too.
    im[t] = 0;
  }
  Fft(re.data(), im.data(), tables);
  for (int k = 0; k < 512; ++k) {
    const double power = re[k] * re[k] + im[k] * im[k];
    EXPECT_NEAR(power, k == 8 || k == 504 ? 256.0 * 256.0 : 0.0, 1e-9) << k;
  }
}

}  // namespace
}  // namespace tavik::audio
