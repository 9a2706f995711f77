// The arithmetic of the exact scan, in one variant per instruction set.
//
// Every variant sums in the same order (16 lanes, lane j taking the
// components i ≡ j mod 16, the lanes folded pairwise, then the tail), so all
// give the same bits and a result does not depend on the machine that
// computed it. Products and sums are 64-bit; the build keeps them unfused.
#pragma once

#include <cstddef>
#include <span>

namespace tavik::vsearch::internal {

struct DotNorm {
  double dot = 0;   // Σ a·q
  double norm = 0;  // Σ a²
};

using DotNormFn = DotNorm (*)(const float* a, const double* q, std::size_t n);

enum class Isa { kDefault, kAvx2, kAvx512 };

// The variant for `isa`, or nullptr when this CPU (or this build's target)
// lacks it.
DotNormFn DotNormFor(Isa isa);
// The best variant this CPU runs, chosen once.
DotNormFn BestDotNorm();
const char* IsaName(Isa isa);

// Σ q² in the same order as the dot products.
double SquaredNorm(std::span<const double> q);

}  // namespace tavik::vsearch::internal
