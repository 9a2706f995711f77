#include "vsearch/internal/kernels.h"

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

// As many rows as the registers hold: 2 zmm sums per row in 32 zmm, 4 ymm
// per row in 16 ymm, 8 xmm per row in 16 xmm.
void DotRowsDefault(const float* a, std::size_t stride, std::size_t rows, const double* q, std::size_t n,
                    double* out) {
  DotRowsBody<1>(a, stride, rows, q, n, out);
}

#if defined(__x86_64__)
[[gnu::target("avx2")]] void DotRowsAvx2(const float* a, std::size_t stride, std::size_t rows, const double* q,
                                         std::size_t n, double* out) {
  DotRowsBody<2>(a, stride, rows, q, n, out);
}
[[gnu::target("avx512f")]] void DotRowsAvx512(const float* a, std::size_t stride, std::size_t rows,
                                              const double* q, std::size_t n, double* out) {
  DotRowsBody<4>(a, stride, rows, q, n, out);
}
#endif

}  // namespace

DotRowsFn DotRowsFor(Isa isa) {
  switch (isa) {
    case Isa::kDefault:
      return DotRowsDefault;
#if defined(__x86_64__)
    case Isa::kAvx2:
      return __builtin_cpu_supports("avx2") ? DotRowsAvx2 : nullptr;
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
