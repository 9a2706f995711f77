// Seeded vectors and a plain reference scan for the tests of the vector
// engines: the reference widens to long double and sums in index order, so
// it shares nothing with the kernels it checks.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "db/embeddings.h"
#include "vsearch/topk.h"

namespace tavik::vsearch::testing {

// splitmix64: the same numbers on every platform and library.
class Seeded {
 public:
  explicit Seeded(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  // Uniform in [-1, 1).
  float Unit() { return static_cast<float>(static_cast<double>(Next() >> 11) / 4503599627370496.0 - 1.0); }
  std::vector<float> Vector(std::size_t dim) {
    std::vector<float> v(dim);
    for (float& x : v) x = Unit();
    return v;
  }

 private:
  uint64_t state_;
};

inline double ReferenceCosine(std::span<const float> a, std::span<const float> b) {
  long double dot = 0, aa = 0, bb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += static_cast<long double>(a[i]) * b[i];
    aa += static_cast<long double>(a[i]) * a[i];
    bb += static_cast<long double>(b[i]) * b[i];
  }
  if (aa == 0 || bb == 0) return 0;
  return static_cast<double>(dot / (std::sqrt(aa) * std::sqrt(bb)));
}

// Brute force: score every row, keep per item the first row of the best
// score (NaN below every number), best first with NaN last, equal scores by
// first row.
inline std::vector<VectorHit> ReferenceTopK(std::span<const db::EmbedRow> rows,
                                            std::span<const float> query, std::size_t k) {
  std::map<std::pair<std::string, int64_t>, std::pair<std::size_t, VectorHit>> items;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const db::EmbedRow& r = rows[i];
    if (r.Vec.size() != query.size()) continue;
    VectorHit hit{r.Kind, r.ItemID, r.VideoID, ReferenceCosine(r.Vec, query)};
    auto [it, fresh] = items.try_emplace({r.Kind, r.ItemID}, i, hit);
    const double kept = it->second.second.Score;
    if (!fresh && !std::isnan(hit.Score) && (std::isnan(kept) || hit.Score > kept)) it->second.second = hit;
  }
  std::vector<std::pair<std::size_t, VectorHit>> all;
  for (auto& [key, entry] : items) all.push_back(entry);
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
    if (std::isnan(a.second.Score)) return false;
    if (std::isnan(b.second.Score)) return true;
    if (a.second.Score != b.second.Score) return a.second.Score > b.second.Score;
    return a.first < b.first;
  });
  std::vector<VectorHit> out;
  for (std::size_t i = 0; i < all.size() && i < k; ++i) out.push_back(all[i].second);
  return out;
}

}  // namespace tavik::vsearch::testing
