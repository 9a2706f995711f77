/*
 * Groups shots that share a still or an action text, or come close in action text or visual hash,
 * in one greedy pass, longest action first. Each comparable shot collects candidates among the
 * shots already placed, scores them from 0 to 1, and joins the cluster holding its best match or
 * opens a new one as leader. The stamp, raised once per comparable shot, marks leftover scores and
 * overlaps as stale, so nothing is reset between shots. A shot enters the indexes after its
 * placement and so cannot match itself.
 */
#include "server/shot_cluster.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace tavik::server {
namespace {

struct clusterState {
  double best = 0;
  int64_t stamp = 0;
};

struct entry {
  const candidateShot* shot;
  int32_t cluster;
  int32_t lo, hi;  // pair counts that can reach the threshold with this entry
  int32_t overlap = 0;
  int64_t stamp = 0;
};

}  // namespace

std::vector<std::shared_ptr<clipCluster>> clusterFrequentShots(std::vector<candidateShotRef>& shots,
                                                               double threshold) {
  const double w = threshold > 0 ? threshold : 0.8;
  // Allowed hash distance in bits: 0.8 gives floor(6.4) = 6, 0.95 gives floor(3.2) = 3. A
  // threshold above 1 can make it negative, which turns hash matching off. The 1e-9 absorbs
  // rounding just below a whole number.
  const int bound = static_cast<int>(std::floor((1 - std::max(w, 0.9)) * 64 + 1e-9));

  std::stable_sort(shots.begin(), shots.end(),
                   [](const candidateShotRef& a, const candidateShotRef& b) { return a->ActRunes > b->ActRunes; });

  std::vector<std::shared_ptr<clipCluster>> clusters;
  std::vector<clusterState> cstate;
  std::vector<entry> entries;
  std::vector<int32_t> hashed;
  std::vector<uint64_t> hashes;  // of `hashed`, side by side for the scan
  // The string_view keys point into the shots, which the references in `shots` keep alive for the
  // whole call.
  std::unordered_map<std::string_view, std::vector<int32_t>> by_still, by_action;
  std::unordered_map<uint64_t, std::vector<int32_t>> by_pair;
  int64_t stamp = 0;
  std::vector<int32_t> cands, touched;

  for (const candidateShotRef& ref : shots) {
    const candidateShot& s = *ref;
    if (!comparable(s)) continue;
    ++stamp;
    cands.clear();
    const bool long_text = s.ActRunes >= 4;
    if (s.HasVisual && bound >= 0) {
      for (size_t i = 0; i < hashed.size(); ++i) {
        if (std::popcount(hashes[i] ^ s.VisualHash) <= bound) cands.push_back(hashed[i]);
      }
    }
    if (!s.GridImage.empty()) {
      if (auto it = by_still.find(s.GridImage); it != by_still.end())
        cands.insert(cands.end(), it->second.begin(), it->second.end());
    }
    if (long_text) {
      if (auto it = by_action.find(s.CleanAct); it != by_action.end())
        cands.insert(cands.end(), it->second.begin(), it->second.end());
      const auto p = static_cast<int32_t>(s.BigramAct.size());
      for (uint64_t pair : s.BigramAct) {
        auto it = by_pair.find(pair);
        if (it == by_pair.end()) continue;
        for (int32_t n : it->second) {
          entry& e = entries[n];
          if (p < e.lo || p > e.hi) continue;
          // Counts shared pairs one posting at a time, which relies on BigramAct listing each pair
          // once per shot.
          if (e.stamp == stamp) {
            ++e.overlap;
          } else {
            e.stamp = stamp;
            e.overlap = 1;
            cands.push_back(n);
          }
        }
      }
    }
    std::sort(cands.begin(), cands.end());
    cands.erase(std::unique(cands.begin(), cands.end()), cands.end());

    touched.clear();
    for (int32_t n : cands) {
      const entry& e = entries[n];
      const candidateShot& o = *e.shot;
      double u = 0;
      if (!o.GridImage.empty() && o.GridImage == s.GridImage) {
        u = 1;
      } else if (long_text && o.ActRunes >= 4 && o.CleanAct == s.CleanAct) {
        u = 1;
      }
      if (u < 1 && o.HasVisual && s.HasVisual) {
        const int d = std::popcount(o.VisualHash ^ s.VisualHash);
        if (d <= bound) u = std::max(u, 1 - d / 64.0);
      }
      if (u < 1 && long_text && o.ActRunes >= 4 && e.stamp == stamp) {
        const auto a = static_cast<int32_t>(o.BigramAct.size());
        const auto b = static_cast<int32_t>(s.BigramAct.size());
        // Size of the union: 10 and 10 pairs with 9 shared give 11, so the score is 9/11.
        const int32_t un = a + b - e.overlap;
        u = std::max(u, static_cast<double>(e.overlap) / un);
      }
      clusterState& c = cstate[e.cluster];
      if (c.stamp == stamp) {
        c.best = std::max(c.best, u);
      } else {
        c.stamp = stamp;
        c.best = u;
        touched.push_back(e.cluster);
      }
    }
    std::sort(touched.begin(), touched.end());
    int32_t winner = -1;
    double win_score = 0;
    for (int32_t c : touched) {
      // Strictly greater over ascending cluster numbers, so the oldest cluster wins a tie.
      if (cstate[c].best > win_score) {
        winner = c;
        win_score = cstate[c].best;
        if (win_score >= 1) break;
      }
    }
    if (winner >= 0 && win_score >= w) {
      clusters[winner]->shots.push_back(ref);
    } else {
      winner = static_cast<int32_t>(clusters.size());
      clusters.push_back(std::make_shared<clipCluster>(clipCluster{ref, {ref}}));
      // Grows in step with `clusters`, since one number indexes both.
      cstate.push_back({});
    }

    const auto n = static_cast<int32_t>(entries.size());
    const auto pairs = static_cast<double>(s.BigramAct.size());
    entry e{&s, winner, 0, 0};
    if (!s.BigramAct.empty()) {
      // Shared over union cannot exceed the smaller count over the larger, so other counts are
      // hopeless. With w = 0.8 and 10 pairs the window is 8 to 12.
      e.lo = static_cast<int32_t>(std::ceil(w * pairs - 1e-9));
      e.hi = static_cast<int32_t>(std::floor(pairs / w + 1e-9));
    }
    entries.push_back(e);
    if (s.HasVisual) {
      hashed.push_back(n);
      hashes.push_back(s.VisualHash);
    }
    if (long_text) {
      for (uint64_t pair : s.BigramAct) by_pair[pair].push_back(n);
      by_action[s.CleanAct].push_back(n);
    }
    if (!s.GridImage.empty()) by_still[s.GridImage].push_back(n);
  }
  return clusters;
}

}  // namespace tavik::server
