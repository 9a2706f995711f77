#include "vsearch/internal/kernels.h"

#include <bit>
#include <cstdint>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>

#include <cstdint>
#endif

namespace tavik::vsearch::internal {
namespace {

constexpr std::size_t kLanes = 16;

// Written as independent lanes so GCC turns each step into a few vector
// instructions (two zmm, four ymm or eight xmm registers per sum).
[[gnu::always_inline]] inline DotNorm DotNormBody(const float* a, const double* q, std::size_t n) {
  double dot[kLanes] = {};
  double norm[kLanes] = {};
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (std::size_t j = 0; j < kLanes; ++j) {
      const double x = a[i + j];
      dot[j] += x * q[i + j];
      norm[j] += x * x;
    }
  }
  for (std::size_t w = kLanes / 2; w > 0; w /= 2) {
    for (std::size_t j = 0; j < w; ++j) {
      dot[j] += dot[j + w];
      norm[j] += norm[j + w];
    }
  }
  for (; i < n; ++i) {
    const double x = a[i];
    dot[0] += x * q[i];
    norm[0] += x * x;
  }
  return {dot[0], norm[0]};
}

// R rows at once, each summed exactly as DotNormBody sums its dot product.
template <std::size_t R>
[[gnu::always_inline]] inline void DotRowsStep(const float* a, std::size_t stride, const double* q,
                                               std::size_t n, double* out) {
  double dot[R][kLanes] = {};
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    // Unrolled, so the sums stay in registers.
#pragma GCC unroll 4
    for (std::size_t r = 0; r < R; ++r) {
      const float* row = a + r * stride;
#pragma GCC unroll 16
      for (std::size_t j = 0; j < kLanes; ++j) dot[r][j] += static_cast<double>(row[i + j]) * q[i + j];
    }
  }
#pragma GCC unroll 4
  for (std::size_t r = 0; r < R; ++r) {
    for (std::size_t w = kLanes / 2; w > 0; w /= 2) {
      for (std::size_t j = 0; j < w; ++j) dot[r][j] += dot[r][j + w];
    }
    const float* row = a + r * stride;
    for (std::size_t t = i; t < n; ++t) dot[r][0] += static_cast<double>(row[t]) * q[t];
    out[r] = dot[r][0];
  }
}

template <std::size_t R>
[[gnu::always_inline]] inline void DotRowsBody(const float* a, std::size_t stride, std::size_t rows,
                                               const double* q, std::size_t n, double* out) {
  std::size_t r = 0;
  for (; r + R <= rows; r += R) DotRowsStep<R>(a + r * stride, stride, q, n, out + r);
  for (; r < rows; ++r) DotRowsStep<1>(a + r * stride, stride, q, n, out + r);
}

DotNorm DotNormDefault(const float* a, const double* q, std::size_t n) { return DotNormBody(a, q, n); }

#if defined(__x86_64__)
[[gnu::target("avx2")]] DotNorm DotNormAvx2(const float* a, const double* q, std::size_t n) {
  return DotNormBody(a, q, n);
}
[[gnu::target("avx512f")]] DotNorm DotNormAvx512(const float* a, const double* q, std::size_t n) {
  return DotNormBody(a, q, n);
}
#endif

void DotRowsDefault(const float* a, std::size_t stride, std::size_t rows, const double* q, std::size_t n,
                    double* out) {
  DotRowsBody<1>(a, stride, rows, q, n, out);
}

// Where ApproxQuery puts component j of a group of 16: the vector variants
// widen 16 upper halves into two registers of 8 floats, components 0-3 and
// 8-11 in the first, 4-7 and 12-15 in the second.
constexpr std::size_t ApproxPos(std::size_t j) { return j < 4 || j >= 12 ? j : (j < 8 ? j + 4 : j - 4); }

void ApproxRowsDefault(const uint16_t* hi, std::size_t stride, std::size_t rows, const float* q, float* out) {
  // The query back in component order first, so the loop below is plain
  // lane-wise arithmetic the compiler vectorises.
  thread_local std::vector<float> natural;
  natural.resize(stride);
  for (std::size_t i = 0; i < stride; i += kLanes) {
    for (std::size_t j = 0; j < kLanes; ++j) natural[i + j] = q[i + ApproxPos(j)];
  }
  for (std::size_t r = 0; r < rows; ++r) {
    const uint16_t* row = hi + r * stride;
    float sum[kLanes] = {};
    for (std::size_t i = 0; i < stride; i += kLanes) {
      for (std::size_t j = 0; j < kLanes; ++j) {
        sum[j] += std::bit_cast<float>(static_cast<uint32_t>(row[i + j]) << 16) * natural[i + j];
      }
    }
    for (std::size_t w = kLanes / 2; w > 0; w /= 2) {
      for (std::size_t j = 0; j < w; ++j) sum[j] += sum[j + w];
    }
    out[r] = sum[0];
  }
}

#if defined(__x86_64__)
// The upper halves of R rows at once, two sums of 8 floats per row: 8
// independent sums in flight for 4 rows, as the fused steps' latency
// needs. A 16-bit half shifted into the top of a 32-bit lane is the float
// with its lower 16 bits cleared, which one unpack against zero gives.
template <std::size_t R, bool kPrefetch>
[[gnu::target("avx2,fma"), gnu::always_inline]] inline void ApproxStepAvx2(const uint16_t* hi, std::size_t stride,
                                                                             const float* q, float* out) {
  __m256 lo[R], up[R];
#pragma GCC unroll 4
  for (std::size_t r = 0; r < R; ++r) lo[r] = up[r] = _mm256_setzero_ps();
  const __m256i zero = _mm256_setzero_si256();
  for (std::size_t i = 0; i < stride; i += kLanes) {
    const __m256 qa = _mm256_loadu_ps(q + i);
    const __m256 qb = _mm256_loadu_ps(q + i + 8);
#pragma GCC unroll 4
    for (std::size_t r = 0; r < R; ++r) {
      const uint16_t* p = hi + r * stride + i;
      if constexpr (kPrefetch) {
        // One line in two steps; an address, as it may lie past the matrix.
        if ((i & 31) == 0) {
          const std::uintptr_t ahead = reinterpret_cast<std::uintptr_t>(p) + R * stride * sizeof(uint16_t);
          _mm_prefetch(reinterpret_cast<const char*>(ahead), _MM_HINT_T0);
        }
      }
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      lo[r] = _mm256_fmadd_ps(_mm256_castsi256_ps(_mm256_unpacklo_epi16(zero, x)), qa, lo[r]);
      up[r] = _mm256_fmadd_ps(_mm256_castsi256_ps(_mm256_unpackhi_epi16(zero, x)), qb, up[r]);
    }
  }
#pragma GCC unroll 4
  for (std::size_t r = 0; r < R; ++r) {
    const __m256 s8 = _mm256_add_ps(lo[r], up[r]);
    __m128 s4 = _mm_add_ps(_mm256_castps256_ps128(s8), _mm256_extractf128_ps(s8, 1));
    s4 = _mm_add_ps(s4, _mm_movehl_ps(s4, s4));
    s4 = _mm_add_ss(s4, _mm_shuffle_ps(s4, s4, 1));
    out[r] = _mm_cvtss_f32(s4);
  }
}

[[gnu::target("avx2,fma")]] void ApproxRowsAvx2(const uint16_t* hi, std::size_t stride, std::size_t rows,
                                                const float* q, float* out) {
  std::size_t r = 0;
  for (; r + 4 <= rows; r += 4) ApproxStepAvx2<4, true>(hi + r * stride, stride, q, out + r);
  for (; r < rows; ++r) ApproxStepAvx2<1, false>(hi + r * stride, stride, q, out + r);
}

// GCC 12's AVX-512 intrinsics pass an undefined register as the unused
// merge source, which its own analysis then reports.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// The vector variants multiply and add in one fused step. That gives the
// bits of the separate product and sum only because the product is exact:
// a float times a double that holds a float (as the widened query does) has
// at most 48 significant bits, which a double holds, and no exponent of a
// float product leaves a double's range. What is left to round is the sum,
// rounded once either way. Half the arithmetic, one register per 8 lanes,
// so more rows share each load of the query.

// Lane j of the 16 is lane j % 8 of lo (j < 8) or hi; fold them as
// DotNormBody does (8, then 4, 2, 1), then the tail.
[[gnu::target("avx512f,fma"), gnu::always_inline]] inline double FoldAvx512(__m512d lo, __m512d hi,
                                                                              const float* row, const double* q,
                                                                              std::size_t i, std::size_t n) {
  const __m512d s8 = _mm512_add_pd(lo, hi);
  const __m256d s4 = _mm256_add_pd(_mm512_castpd512_pd256(s8), _mm512_extractf64x4_pd(s8, 1));
  const __m128d s2 = _mm_add_pd(_mm256_castpd256_pd128(s4), _mm256_extractf128_pd(s4, 1));
  double sum = _mm_cvtsd_f64(_mm_add_sd(s2, _mm_unpackhi_pd(s2, s2)));
  for (; i < n; ++i) {
    const double p = static_cast<double>(row[i]) * q[i];
    sum += p;
  }
  return sum;
}

// With kPrefetch, each line loaded asks for the line R rows on: the rows of
// the next step. A row is only 32 lines, too short a stream for the
// hardware prefetcher to reach full speed on, 8 of them at once.
template <std::size_t R, bool kPrefetch>
[[gnu::target("avx512f,fma"), gnu::always_inline]] inline void StepAvx512(const float* a, std::size_t stride,
                                                                            const double* q, std::size_t n,
                                                                            double* out) {
  __m512d lo[R], hi[R];
#pragma GCC unroll 8
  for (std::size_t r = 0; r < R; ++r) lo[r] = hi[r] = _mm512_setzero_pd();
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    const __m512d qlo = _mm512_loadu_pd(q + i);
    const __m512d qhi = _mm512_loadu_pd(q + i + 8);
#pragma GCC unroll 8
    for (std::size_t r = 0; r < R; ++r) {
      const float* p = a + r * stride + i;
      if constexpr (kPrefetch) {
        // An address, not a pointer: it may lie past the matrix.
        const std::uintptr_t ahead = reinterpret_cast<std::uintptr_t>(p) + R * stride * sizeof(float);
        _mm_prefetch(reinterpret_cast<const char*>(ahead), _MM_HINT_T0);
      }
      lo[r] = _mm512_fmadd_pd(_mm512_cvtps_pd(_mm256_loadu_ps(p)), qlo, lo[r]);
      hi[r] = _mm512_fmadd_pd(_mm512_cvtps_pd(_mm256_loadu_ps(p + 8)), qhi, hi[r]);
    }
  }
#pragma GCC unroll 8
  for (std::size_t r = 0; r < R; ++r) out[r] = FoldAvx512(lo[r], hi[r], a + r * stride, q, i, n);
}

// Lanes 0-3, 4-7, 8-11, 12-15 in v0 .. v3.
[[gnu::target("avx2,fma"), gnu::always_inline]] inline double FoldAvx2(__m256d v0, __m256d v1, __m256d v2,
                                                                         __m256d v3, const float* row,
                                                                         const double* q, std::size_t i,
                                                                         std::size_t n) {
  const __m256d s4 = _mm256_add_pd(_mm256_add_pd(v0, v2), _mm256_add_pd(v1, v3));
  const __m128d s2 = _mm_add_pd(_mm256_castpd256_pd128(s4), _mm256_extractf128_pd(s4, 1));
  double sum = _mm_cvtsd_f64(_mm_add_sd(s2, _mm_unpackhi_pd(s2, s2)));
  for (; i < n; ++i) {
    const double p = static_cast<double>(row[i]) * q[i];
    sum += p;
  }
  return sum;
}

// kPrefetch as in StepAvx512: each line loaded asks for the line R rows
// on. The hardware prefetcher alone, on three short streams at once, leaves
// part of the read bandwidth idle.
template <std::size_t R, bool kPrefetch>
[[gnu::target("avx2,fma"), gnu::always_inline]] inline void StepAvx2(const float* a, std::size_t stride,
                                                                       const double* q, std::size_t n,
                                                                       double* out) {
  __m256d v[R][4];
#pragma GCC unroll 4
  for (std::size_t r = 0; r < R; ++r) v[r][0] = v[r][1] = v[r][2] = v[r][3] = _mm256_setzero_pd();
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    if constexpr (kPrefetch) {
#pragma GCC unroll 4
      for (std::size_t r = 0; r < R; ++r) {
        const std::uintptr_t ahead =
            reinterpret_cast<std::uintptr_t>(a + r * stride + i) + R * stride * sizeof(float);
        _mm_prefetch(reinterpret_cast<const char*>(ahead), _MM_HINT_T0);
      }
    }
#pragma GCC unroll 4
    for (std::size_t h = 0; h < 4; ++h) {
      const __m256d qh = _mm256_loadu_pd(q + i + 4 * h);
#pragma GCC unroll 4
      for (std::size_t r = 0; r < R; ++r) {
        v[r][h] = _mm256_fmadd_pd(_mm256_cvtps_pd(_mm_loadu_ps(a + r * stride + i + 4 * h)), qh, v[r][h]);
      }
    }
  }
#pragma GCC unroll 4
  for (std::size_t r = 0; r < R; ++r) out[r] = FoldAvx2(v[r][0], v[r][1], v[r][2], v[r][3], a + r * stride, q, i, n);
}

// As many rows as the registers hold beside the query and a temporary: 2
// zmm sums per row in 32 zmm, 4 ymm per row in 16 ymm.
[[gnu::target("avx2,fma")]] void DotRowsAvx2(const float* a, std::size_t stride, std::size_t rows, const double* q,
                                             std::size_t n, double* out) {
  std::size_t r = 0;
  // Prefetching past the last row is harmless: a prefetch never faults.
  for (; r + 3 <= rows; r += 3) StepAvx2<3, true>(a + r * stride, stride, q, n, out + r);
  for (; r < rows; ++r) StepAvx2<1, false>(a + r * stride, stride, q, n, out + r);
}
[[gnu::target("avx512f,fma")]] void DotRowsAvx512(const float* a, std::size_t stride, std::size_t rows,
                                                  const double* q, std::size_t n, double* out) {
  std::size_t r = 0;
  // Prefetching past the last row is harmless: a prefetch never faults.
  for (; r + 8 <= rows; r += 8) StepAvx512<8, true>(a + r * stride, stride, q, n, out + r);
  for (; r + 4 <= rows; r += 4) StepAvx512<4, false>(a + r * stride, stride, q, n, out + r);
  for (; r < rows; ++r) StepAvx512<1, false>(a + r * stride, stride, q, n, out + r);
}
#pragma GCC diagnostic pop
#endif

}  // namespace

DotRowsFn DotRowsFor(Isa isa) {
  switch (isa) {
    case Isa::kDefault:
      return DotRowsDefault;
#if defined(__x86_64__)
    case Isa::kAvx2:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? DotRowsAvx2 : nullptr;
    case Isa::kAvx512:
      return __builtin_cpu_supports("avx512f") ? DotRowsAvx512 : nullptr;
#else
    case Isa::kAvx2:
    case Isa::kAvx512:
      return nullptr;
#endif
  }
  return nullptr;
}

DotRowsFn BestDotRows() {
  static const DotRowsFn best = [] {
    for (Isa isa : {Isa::kAvx512, Isa::kAvx2}) {
      if (DotRowsFn fn = DotRowsFor(isa)) return fn;
    }
    return DotRowsFor(Isa::kDefault);
  }();
  return best;
}

ApproxRowsFn ApproxRowsFor(Isa isa) {
  switch (isa) {
    case Isa::kDefault:
      return ApproxRowsDefault;
#if defined(__x86_64__)
    case Isa::kAvx2:
    case Isa::kAvx512:  // no wider variant: the pass is bound by memory, not arithmetic
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? ApproxRowsAvx2 : nullptr;
#else
    case Isa::kAvx2:
    case Isa::kAvx512:
      return nullptr;
#endif
  }
  return nullptr;
}

ApproxRowsFn BestApproxRows() {
  static const ApproxRowsFn best = [] {
    if (ApproxRowsFn fn = ApproxRowsFor(Isa::kAvx2)) return fn;
    return ApproxRowsFor(Isa::kDefault);
  }();
  return best;
}

void ApproxQuery(std::span<const float> q, std::size_t stride, float* out) {
  for (std::size_t i = 0; i < stride; ++i) out[i] = 0;
  for (std::size_t i = 0; i < q.size(); ++i) out[i / kLanes * kLanes + ApproxPos(i % kLanes)] = q[i];
}

double ApproxRoundingBound(std::size_t stride) {
  // Each product and sum rounds once (a fused step once for both): a term
  // passes through at most stride / 16 steps of its lane and the 4 of the
  // fold, and a product of its own; γ_m = m·u / (1 − m·u), u = 2⁻²⁴.
  const double m = static_cast<double>(stride / kLanes + 5);
  const double mu = m * 0x1p-24;
  return mu < 0.5 ? mu / (1 - mu) : 1e300;
}

DotNormFn DotNormFor(Isa isa) {
  switch (isa) {
    case Isa::kDefault:
      return DotNormDefault;
#if defined(__x86_64__)
    case Isa::kAvx2:
      return __builtin_cpu_supports("avx2") ? DotNormAvx2 : nullptr;
    case Isa::kAvx512:
      return __builtin_cpu_supports("avx512f") ? DotNormAvx512 : nullptr;
#else
    case Isa::kAvx2:
    case Isa::kAvx512:
      return nullptr;
#endif
  }
  return nullptr;
}

DotNormFn BestDotNorm() {
  static const DotNormFn best = [] {
    for (Isa isa : {Isa::kAvx512, Isa::kAvx2}) {
      if (DotNormFn fn = DotNormFor(isa)) return fn;
    }
    return DotNormFor(Isa::kDefault);
  }();
  return best;
}

const char* IsaName(Isa isa) {
  switch (isa) {
    case Isa::kDefault:
      return "default";
    case Isa::kAvx2:
      return "avx2";
    case Isa::kAvx512:
      return "avx512f";
  }
  return "?";
}

double SquaredNorm(std::span<const double> q) {
  // The dot-product kernel over the query with itself as float would round;
  // the same lane order in doubles keeps Σq² as exact as Σa².
  double sum[kLanes] = {};
  std::size_t i = 0;
  for (; i + kLanes <= q.size(); i += kLanes) {
    for (std::size_t j = 0; j < kLanes; ++j) sum[j] += q[i + j] * q[i + j];
  }
  for (std::size_t w = kLanes / 2; w > 0; w /= 2) {
    for (std::size_t j = 0; j < w; ++j) sum[j] += sum[j + w];
  }
  for (; i < q.size(); ++i) sum[0] += q[i] * q[i];
  return sum[0];
}

}  // namespace tavik::vsearch::internal
