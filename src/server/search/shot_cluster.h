// Groups candidate shots into clusters of shots that show the same clip:
// the same still, the same cleaned action, a nearly equal picture or a
// largely shared action text. One greedy pass; each shot is compared only
// with the placed shots that exact-match indexes or the hash scan bring up.
//
//   std::vector<CandidateShotRef> mine(shots->begin(), shots->end());
//   for (const auto& c : ClusterFrequentShots(mine, 0.8)) use(c->leader, c->shots);
#pragma once

#include <memory>
#include <vector>

#include "server/search/frequent_shots.h"

namespace tavik::server {

struct ClipCluster {
  CandidateShotRef leader;               // founded the cluster; represents it
  std::vector<CandidateShotRef> shots;  // in order of joining, leader first
};

// The clusters in order of creation; shots that are not comparable are in
// none. A threshold of 0 or less means 0.8. Reorders `shots` (longest
// cleaned action first, stable); the shots themselves are not changed.
std::vector<std::shared_ptr<ClipCluster>> ClusterFrequentShots(std::vector<CandidateShotRef>& shots,
                                                               double threshold);

}  // namespace tavik::server
