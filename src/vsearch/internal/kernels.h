// The arithmetic of the exact scan, in one variant per instruction set.
//
// Every variant sums in the same order (16 lanes, lane j taking the
// components i ≡ j mod 16, the lanes folded pairwise, then the tail), so all
// give the same bits and a result does not depend on the machine that
// computed it. Products and sums are 64-bit; the build fuses none that a
// fused step would round differently.
#pragma once

#include <cstddef>
#include <cstdint>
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

// Σ a_r·q for `rows` rows of n components, row r starting at a + r·stride,
// into out[r]: each the bits of DotNorm's `dot` for that row. Rows are taken
// several at a time so one load of the query serves them all and the sums
// of different rows overlap in the pipeline. Every q[i] must be a float's
// value (a widened float query): the vector variants rely on it to fuse
// each product with its sum and still give those bits.
using DotRowsFn = void (*)(const float* a, std::size_t stride, std::size_t rows, const double* q,
                           std::size_t n, double* out);
DotRowsFn DotRowsFor(Isa isa);
DotRowsFn BestDotRows();

// The rejecting pass of the packed scan: for `rows` rows of a matrix of
// the upper 16 bits of floats (row r at hi + r·stride, stride a multiple of
// 16, the padding zero), Σ hi_i·q_i in float into out[r], in no defined
// order. q is the query as ApproxQuery lays it out. Each sum passes through
// at most stride / 16 + 4 roundings, so it lies within
// ApproxRoundingBound(stride)·‖hi‖·‖q‖ of the exact sum (no overflow as long
// as that product stays far below the float range).
using ApproxRowsFn = void (*)(const uint16_t* hi, std::size_t stride, std::size_t rows, const float* q,
                              float* out);
ApproxRowsFn ApproxRowsFor(Isa isa);
ApproxRowsFn BestApproxRows();
// The query of ApproxRows, padded with zeros to `stride` floats: in each
// group of 16 the components 0-3, 8-11, 4-7, 12-15, the order in which the
// vector variants widen the upper halves. Every variant takes this layout.
void ApproxQuery(std::span<const float> q, std::size_t stride, float* out);
// A bound on the relative error of ApproxRows' sums over Σ|hi_i·q_i|.
double ApproxRoundingBound(std::size_t stride);

// Σ q² in the same order as the dot products.
double SquaredNorm(std::span<const double> q);

}  // namespace tavik::vsearch::internal
