// Reciprocal-rank fusion of ranked hit lists.
//
//   std::vector<db::Hit> hits = vsearch::Fuse(20, keyword, semantic, visual);
//
// A hit at position p (from 0) of a list adds 1 / (60 + p + 1) to its
// identity's fused score; the identity is (Type, Folder, ID). Only positions
// count: the scores the lists carried play no part. The result holds the
// first copy met of each identity (so the earlier list's text, times and
// file name win), its Score replaced by the fused score, best first; ties
// keep the order in which identities were first met. An identity twice in
// one list counts twice.
//
// Works on any hit record with the fields Type, Folder, ID and Score (the
// catalogue's search Hit). Pure; safe from any thread.
#pragma once

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tavik::vsearch {

template <typename H>
concept FusableHit = std::copyable<H> && requires(H h) {
  { h.Type } -> std::convertible_to<std::string_view>;
  { h.Folder } -> std::convertible_to<std::string_view>;
  { h.ID } -> std::convertible_to<int64_t>;
  h.Score = 0.0;
};

inline constexpr double kFuseRankConstant = 60;

namespace internal {

struct FuseIdentity {
  std::string type;
  std::string folder;
  int64_t id;
  bool operator==(const FuseIdentity&) const = default;
};

struct FuseIdentityHash {
  std::size_t operator()(const FuseIdentity& k) const {
    const std::hash<std::string_view> h;
    return h(k.type) ^ (h(k.folder) * 31) ^ (static_cast<std::size_t>(k.id) * 0x9e3779b97f4a7c15ull);
  }
};

}  // namespace internal

// The fusion of `lists`, each ranked best first, cut to `n` entries; empty
// for n < 1.
template <FusableHit H>
[[nodiscard]] std::vector<H> FuseLists(int64_t n, std::span<const std::vector<H>* const> lists) {
  if (n < 1) return {};
  struct Entry {
    H hit;
    double score = 0;
  };
  std::vector<Entry> entries;
  std::unordered_map<internal::FuseIdentity, std::size_t, internal::FuseIdentityHash> seen;
  for (const std::vector<H>* list : lists) {
    for (std::size_t p = 0; p < list->size(); ++p) {
      const H& hit = (*list)[p];
      auto [it, fresh] = seen.try_emplace(
          internal::FuseIdentity{std::string(hit.Type), std::string(hit.Folder), hit.ID}, entries.size());
      if (fresh) entries.push_back(Entry{hit, 0});
      entries[it->second].score += 1.0 / (static_cast<double>(p + 1) + kFuseRankConstant);
    }
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (std::isnan(a.score)) return false;
    if (std::isnan(b.score)) return true;
    return a.score > b.score;
  });
  const std::size_t keep = std::min<std::size_t>(entries.size(), static_cast<uint64_t>(n));
  std::vector<H> out;
  out.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) {
    out.push_back(std::move(entries[i].hit));
    out.back().Score = entries[i].score;
  }
  return out;
}

template <FusableHit H, typename... More>
  requires(std::same_as<More, std::vector<H>> && ...)
[[nodiscard]] std::vector<H> Fuse(int64_t n, const std::vector<H>& first, const More&... more) {
  const std::vector<H>* lists[] = {&first, &more...};
  return FuseLists<H>(n, lists);
}

}  // namespace tavik::vsearch
