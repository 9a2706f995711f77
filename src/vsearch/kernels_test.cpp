/*
 * Checks the vector kernels variant by variant, fetching each by Isa and skipping those whose
 * lookup gives null. The dot-and-norm kernels must agree bit for bit with the kDefault one, which
 * is itself held to a long double sum, and must carry NaN and infinity through. The approximate
 * row kernels need not agree with each other, only stay within a computed error bound of the exact
 * sum. Inputs come from generators with fixed seeds.
 */
#include "vsearch/internal/kernels.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "vsearch/test_vectors.h"

namespace tavik::vsearch::internal {
namespace {

// Tests only DotNormFor, so a caller may use that lookup's result unchecked but must check any
// other kernel's lookup itself.
std::vector<Isa> Supported() {
  std::vector<Isa> out;
  for (Isa isa : {Isa::kDefault, Isa::kAvx2, Isa::kAvx512}) {
    if (DotNormFor(isa) != nullptr) out.push_back(isa);
  }
  return out;
}

TEST(KernelsTest, EveryVariantGivesTheSameBitsAndMatchesAPlainSum) {
  testing::Seeded rng(7);
  // Lengths around the 16-lane step, and the engines' usual dimensions.
  for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 31u, 33u, 384u, 515u}) {
    SCOPED_TRACE(n);
    const std::vector<float> a = rng.Vector(n);
    const std::vector<float> qf = rng.Vector(n);
    const std::vector<double> q(qf.begin(), qf.end());
    long double dot = 0, norm = 0;
    for (std::size_t i = 0; i < n; ++i) {
      dot += static_cast<long double>(a[i]) * q[i];
      norm += static_cast<long double>(a[i]) * a[i];
    }
    const DotNorm first = DotNormFor(Isa::kDefault)(a.data(), q.data(), n);
    EXPECT_NEAR(first.dot, static_cast<double>(dot), 1e-12);
    EXPECT_NEAR(first.norm, static_cast<double>(norm), 1e-12);
    for (Isa isa : Supported()) {
      SCOPED_TRACE(IsaName(isa));
      const DotNorm got = DotNormFor(isa)(a.data(), q.data(), n);
      // Comparing bits is stricter than comparing doubles, where 0.0 equals -0.0.
      EXPECT_EQ(std::bit_cast<uint64_t>(got.dot), std::bit_cast<uint64_t>(first.dot));
      EXPECT_EQ(std::bit_cast<uint64_t>(got.norm), std::bit_cast<uint64_t>(first.norm));
    }
  }
}

TEST(KernelsTest, NonFiniteComponentsReachTheSums) {
  const float inf = std::numeric_limits<float>::infinity();
  for (Isa isa : Supported()) {
    SCOPED_TRACE(IsaName(isa));
    for (std::size_t at : {0u, 5u, 16u, 20u}) {  // in the lanes and in the tail
      // 21 is one step of 16 and a tail of 5, so positions 0 and 5 fall in the step, 16 and 20 in
      // the tail.
      std::vector<float> a(21, 0.5f);
      // All ones, since a zero here would turn infinity into NaN in the dot product.
      const std::vector<double> q(21, 1.0);
      a[at] = std::nanf("");
      DotNorm dn = DotNormFor(isa)(a.data(), q.data(), a.size());
      EXPECT_TRUE(std::isnan(dn.dot) && std::isnan(dn.norm)) << at;
      a[at] = inf;
      dn = DotNormFor(isa)(a.data(), q.data(), a.size());
      EXPECT_TRUE(std::isinf(dn.dot) && std::isinf(dn.norm)) << at;
    }
  }
}

// The rejecting pass may sum in any order, but never further from the
// exact Σ hi·q than its stated bound, for every row of a step of 4 and the
// rows after it, and whatever the lengths' padding.
TEST(ApproxRowsTest, EveryVariantStaysWithinItsBound) {
  testing::Seeded rng(13);
  struct Case {
    const char* name;
    std::size_t dim, stride;
    float scale;  // of the rows' components
  };
  // Every stride is a multiple of 16 and at least dim; 16 and 48 are not multiples of 32.
  const Case cases[] = {
      {"one group", 16, 16, 1},          {"a tail of 1", 17, 32, 1},
      {"a tail of 15", 31, 32, 1},        {"512", 512, 512, 1},
      {"513 padded to a line", 513, 544, 1}, {"large components", 100, 128, 1e18f},
      {"subnormal components", 40, 48, 1e-40f},
  };
  for (const Case& c : cases) {
    for (std::size_t rows : {1u, 3u, 4u, 5u, 9u}) {
      SCOPED_TRACE(::testing::Message() << c.name << " rows=" << rows);
      std::vector<uint16_t> hi(rows * c.stride, 0);
      for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t i = 0; i < c.dim; ++i) {
          // Keeps the float's sign, exponent and top 7 mantissa bits: 1.0f, 0x3f800000, becomes
          // 0x3f80.
          hi[r * c.stride + i] = static_cast<uint16_t>(std::bit_cast<uint32_t>(rng.Unit() * c.scale) >> 16);
        }
      }
      const std::vector<float> q = rng.Vector(c.dim);
      std::vector<float> arranged(c.stride, -1);
      ApproxQuery(q, c.stride, arranged.data());
      for (Isa isa : {Isa::kDefault, Isa::kAvx2, Isa::kAvx512}) {
        const ApproxRowsFn fn = ApproxRowsFor(isa);
        if (fn == nullptr) continue;
        SCOPED_TRACE(IsaName(isa));
        // A row the kernel leaves unwritten stays NaN, which fails the comparison below.
        std::vector<float> out(rows, std::nanf(""));
        fn(hi.data(), c.stride, rows, arranged.data(), out.data());
        for (std::size_t r = 0; r < rows; ++r) {
          long double exact = 0, magnitude = 0;
          for (std::size_t i = 0; i < c.dim; ++i) {
            const long double x =
                static_cast<long double>(std::bit_cast<float>(static_cast<uint32_t>(hi[r * c.stride + i]) << 16)) * q[i];
            exact += x;
            magnitude += std::fabs(x);
          }
          // Subnormal float sums round in absolute steps of 2^-149.
          const long double bound = ApproxRoundingBound(c.stride) * magnitude + (c.stride + 5) * 0x1p-149L;
          EXPECT_LE(std::fabs(static_cast<long double>(out[r]) - exact), bound) << r;
        }
      }
    }
  }
}

}  // namespace
}  // namespace tavik::vsearch::internal
