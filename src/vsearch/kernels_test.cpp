#include "vsearch/internal/kernels.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "vsearch/test_vectors.h"

namespace tavik::vsearch::internal {
namespace {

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
      std::vector<float> a(21, 0.5f);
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

}  // namespace
}  // namespace tavik::vsearch::internal
