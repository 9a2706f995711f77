/*
 * Checks clusterFrequentShots in two ways: a table of small hand-made cases, and a comparison with
 * bruteForce, which applies the same rules to every pair of shots without candidate indexes. Both
 * rest on shot(), which builds a candidate from plain values. The random data is generated from a
 * fixed seed and tuned to land near the thresholds, where an index that drops a candidate would
 * show up as a different cluster.
 */
#include "server/shot_cluster.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "server/frequent_shots.h"

namespace tavik::server {
namespace {

// A shot with the given still, action text and hash (none when `hash` is
// unset); no file is looked at.
candidateShotRef shot(const std::string& id, const std::string& still, const std::string& action,
                      std::optional<uint64_t> hash = std::nullopt) {
  db::Video v;
  v.ID = "v";
  candidateShot s = newCandidateShot("/nonexistent-folder", v, id, 1, "", 0, 1, 1, action, "");
  s.GridImage = still;
  if (hash) {
    // Set by hand after construction, so a case can choose any hash without an image behind it.
    s.HasVisual = true;
    s.VisualHash = *hash;
  }
  return std::make_shared<const candidateShot>(std::move(s));
}

// The clusters as "id id | id" in creation order.
std::string render(const std::vector<std::shared_ptr<clipCluster>>& clusters) {
  std::string out;
  for (const auto& c : clusters) {
    if (!out.empty()) out += " | ";
    // Checked for each cluster rendered: the leader is also its first member.
    EXPECT_EQ(c->leader, c->shots.front());
    for (size_t i = 0; i < c->shots.size(); ++i) out += (i ? " " : "") + c->shots[i]->ShotID;
  }
  return out;
}

constexpr uint64_t kH = 0x0123456789ABCDEFull;
// Inverts the lowest `bits` bits of kH, giving a hash at exactly that distance from it. `bits`
// must stay below 64, as a wider shift is undefined.
uint64_t flip(int bits) { return kH ^ ((uint64_t{1} << bits) - 1); }

// The bit cases sit on both sides of floor((1 - max(w, 0.9)) * 64): 6 at 0.8, 3 at 0.95 and
// exactly 5 at 0.921875. ~kH differs from kH in all 64 bits, so such shots can meet only by still
// or action. In "3/7 pairs" each text has 5 pairs and 3 are shared, so the union is 5 + 5 - 3 = 7.
// The ratio 9/11 is about 0.818, which passes 0.8 and fails 0.85.
TEST(ClusterFrequentShotsTest, EdgeCases) {
  const struct {
    const char* name;
    std::vector<candidateShotRef> shots;
    double w;
    std::string want;
  } cases[] = {
      {"empty", {}, 0.8, ""},
      {"nothing comparable", {shot("a", "", "abc"), shot("b", "", "!!")}, 0.8, ""},
      {"same still", {shot("a", "s/x.jpg", "完全不同的动作", kH), shot("b", "s/x.jpg", "另外一段文字", ~kH)}, 0.8, "a b"},
      {"same action", {shot("a", "", "Run, jump!"), shot("b", "", "run jump")}, 0.8, "a b"},
      {"same short action", {shot("a", "", "abc", kH), shot("b", "", "abc", ~kH)}, 0.8, "a | b"},
      {"6 bits", {shot("a", "", "", kH), shot("b", "", "", flip(6))}, 0.8, "a b"},
      {"7 bits", {shot("a", "", "", kH), shot("b", "", "", flip(7))}, 0.8, "a | b"},
      {"3 bits at 0.95", {shot("a", "", "", kH), shot("b", "", "", flip(3))}, 0.95, "a b"},
      {"4 bits at 0.95", {shot("a", "", "", kH), shot("b", "", "", flip(4))}, 0.95, "a | b"},
      {"5 bits at 0.921875", {shot("a", "", "", kH), shot("b", "", "", flip(5))}, 0.921875, "a b"},
      {"6 bits at 0.921875", {shot("a", "", "", kH), shot("b", "", "", flip(6))}, 0.921875, "a | b"},
      {"equal hashes at 1", {shot("a", "", "", kH), shot("b", "", "", kH)}, 1, "a b"},
      {"3/7 pairs", {shot("a", "", "今天天气很好"), shot("b", "", "今天天气不错")}, 0.8, "a | b"},
      // abcdefghijk and abcdefghijz: 10 pairs each, 9 shared, ratio 9/11.
      {"9/11 pairs", {shot("a", "", "abcdefghijk"), shot("b", "", "abcdefghijz")}, 0.8, "a b"},
      {"9/11 pairs at 0.85", {shot("a", "", "abcdefghijk"), shot("b", "", "abcdefghijz")}, 0.85, "a | b"},
      // c matches b (the second member) by still, not the leader a.
      {"joins through a member",
       {shot("a", "", "aaaaaaaaaa", kH), shot("b", "s/b.jpg", "", flip(2)), shot("c", "s/b.jpg", "", ~kH)},
       0.8, "a b c"},
      // c matches both a and b by the same hash: the first cluster wins.
      {"tie goes to the first",
       {shot("a", "", "", kH), shot("b", "", "", ~kH), shot("c", "s/c.jpg", "", kH),
        shot("d", "s/c.jpg", "", ~kH)},
       0.8, "a c d | b"},
      {"threshold 0 is 0.8", {shot("a", "", "", kH), shot("b", "", "", flip(6))}, 0, "a b"},
      {"threshold below 0 is 0.8", {shot("a", "", "", kH), shot("b", "", "", flip(6))}, -1, "a b"},
      {"above 1 nothing joins",
       {shot("a", "s/x.jpg", "abcd", kH), shot("b", "s/x.jpg", "abcd", kH)}, 1.2, "a | b"},
      // The longest cleaned action leads, the earlier among equals.
      {"longest first", {shot("a", "s/x.jpg", "ab"), shot("b", "s/x.jpg", "abcdef"), shot("c", "s/x.jpg", "abcdeg")},
       0.8, "b c a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The call sorts its argument, and the table is const, so each case works on a copy.
    std::vector<candidateShotRef> in = c.shots;
    EXPECT_EQ(render(clusterFrequentShots(in, c.w)), c.want);
  }
}

TEST(ClusterFrequentShotsTest, ReordersOnlyTheCallersReferences) {
  // Cleaned lengths are 2, 6 and 3, hence the order b, c, a. Shots too short to be compared are
  // sorted along with the rest.
  std::vector<candidateShotRef> in = {shot("a", "", "ab"), shot("b", "", "abcdef"), shot("c", "", "abc")};
  const candidateShot before = *in[0];
  clusterFrequentShots(in, 0.8);
  ASSERT_EQ(in.size(), 3u);
  EXPECT_EQ(in[0]->ShotID, "b");
  EXPECT_EQ(in[1]->ShotID, "c");
  EXPECT_EQ(in[2]->ShotID, "a");
  EXPECT_EQ(in[2]->CleanAct, before.CleanAct);
}

// Scores every placed shot by the same rules, without any index.
std::vector<std::vector<std::string>> bruteForce(std::vector<candidateShotRef> shots, double threshold) {
  // The threshold default, bit bound and sort order must stay equal to those of
  // clusterFrequentShots, or the comparison fails for reasons other than the indexes.
  const double w = threshold > 0 ? threshold : 0.8;
  const int bound = static_cast<int>(std::floor((1 - std::max(w, 0.9)) * 64 + 1e-9));
  std::stable_sort(shots.begin(), shots.end(), [](const auto& a, const auto& b) { return a->ActRunes > b->ActRunes; });
  std::vector<std::vector<std::string>> clusters;
  struct placedShot {
    // Stays valid because `shots` is this function's own copy of the references and holds them
    // until it returns.
    const candidateShot* shot;
    size_t cluster;
    int lo, hi;  // the pair window
  };
  std::vector<placedShot> placed;
  for (const auto& ref : shots) {
    const candidateShot& s = *ref;
    if (!comparable(s)) continue;
    // One slot per cluster open so far; a cluster this shot opens needs none until the next shot.
    std::vector<double> best(clusters.size(), 0);
    for (const auto& [o, c, lo, hi] : placed) {
      double u = 0;
      if (!o->GridImage.empty() && o->GridImage == s.GridImage) u = 1;
      if (u < 1 && s.ActRunes >= 4 && o->ActRunes >= 4 && s.CleanAct == o->CleanAct) u = 1;
      if (u < 1 && s.HasVisual && o->HasVisual) {
        const int d = std::popcount(s.VisualHash ^ o->VisualHash);
        if (d <= bound) u = std::max(u, 1 - d / 64.0);
      }
      const int p = static_cast<int>(s.BigramAct.size());
      const int n = static_cast<int>(o->BigramAct.size());
      if (u < 1 && s.ActRunes >= 4 && o->ActRunes >= 4 && lo <= p && p <= hi) {
        int shared = 0;
        // Merge walk over both pair lists: the smaller side advances, and equal pairs count once.
        // It needs BigramAct sorted ascending and free of duplicates.
        for (size_t i = 0, j = 0; i < s.BigramAct.size() && j < o->BigramAct.size();) {
          if (s.BigramAct[i] < o->BigramAct[j]) {
            ++i;
          } else if (o->BigramAct[j] < s.BigramAct[i]) {
            ++j;
          } else {
            ++shared, ++i, ++j;
          }
        }
        // The union is n + p - shared. Requiring a shared pair also avoids dividing zero by zero
        // when neither shot has pairs.
        if (shared > 0) u = std::max(u, static_cast<double>(shared) / (n + p - shared));
      }
      best[c] = std::max(best[c], u);
    }
    size_t winner = clusters.size();
    double score = 0;
    for (size_t c = 0; c < best.size(); ++c) {
      if (best[c] > score) {
        winner = c;
        score = best[c];
      }
    }
    // `winner` still equals clusters.size() when no score rose above 0; a best score below w opens
    // a new cluster just the same.
    if (winner == clusters.size() || score < w) {
      winner = clusters.size();
      clusters.emplace_back();
    }
    clusters[winner].push_back(s.ShotID);
    const int n = static_cast<int>(s.BigramAct.size());
    placed.push_back({&s, winner, n ? static_cast<int>(std::ceil(w * n - 1e-9)) : 0,
                      n ? static_cast<int>(std::floor(n / w + 1e-9)) : 0});
  }
  return clusters;
}

// Random shots with many near matches: stills from a small pool, hashes a
// few bits from a few bases, actions a character or two away from a few
// base texts over a 30-letter alphabet (and some short ones).
std::vector<candidateShotRef> randomShots(size_t n, uint32_t seed) {
  // The standard fixes the output of this generator, so a seed yields the same numbers on each
  // run.
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> bases(n / 30 + 1);
  for (auto& b : bases) b = rng();
  auto letter = [&] {
    std::string out;
    const char32_t c = 0x4E00 + static_cast<char32_t>(rng() % 30);
    // Encodes the character as three UTF-8 bytes, which fits the whole range used: 0x4E00 becomes
    // E4 B8 80.
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
    return out;
  };
  std::vector<std::vector<std::string>> texts(n / 10 + 1);
  for (auto& t : texts) {
    // At least one letter, so the replacement below never takes a remainder by zero. Lengths under
    // 4 exercise the rule that short actions do not match by text.
    const size_t len = 1 + rng() % 12;
    for (size_t k = 0; k < len; ++k) t.push_back(letter());
  }
  std::vector<candidateShotRef> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::string still = rng() % 4 == 0 ? "s/" + std::to_string(rng() % (n / 20 + 1)) + ".jpg" : "";
    std::vector<std::string> t = texts[rng() % texts.size()];
    // Replaces none, one or two letters in a copy, leaving the base text as it was.
    for (int k = static_cast<int>(rng() % 3); k > 0; --k) t[rng() % t.size()] = letter();
    std::string action;
    for (const auto& c : t) action += c;
    std::optional<uint64_t> hash;
    if (rng() % 2 == 0) {
      uint64_t h = bases[rng() % bases.size()];
      // Up to 8 flips around the limit of 6 bits at 0.8, so some hashes of one base match and some
      // do not. A bit drawn twice flips back.
      for (int k = static_cast<int>(rng() % 9); k > 0; --k) h ^= uint64_t{1} << (rng() % 64);
      hash = h;
    }
    out.push_back(shot(std::to_string(i), still, action, hash));
  }
  return out;
}

TEST(ClusterFrequentShotsTest, MatchesBruteForceReference) {
  const std::vector<candidateShotRef> shots = randomShots(10000, 42);
  // The first two thresholds share the 6-bit hash limit but differ in the pair ratio; at 1.2 each
  // comparable shot must end up alone.
  for (double w : {0.8, 0.9, 0.95, 1.2}) {
    SCOPED_TRACE(w);
    std::vector<candidateShotRef> in = shots;
    const auto got = clusterFrequentShots(in, w);
    const auto want = bruteForce(shots, w);
    ASSERT_EQ(got.size(), want.size());
    size_t joined = 0;
    for (size_t c = 0; c < got.size(); ++c) {
      std::vector<std::string> ids;
      for (const auto& s : got[c]->shots) ids.push_back(s->ShotID);
      // Compares members in order as well as the sets, so the leader and the order of joining must
      // agree too.
      ASSERT_EQ(ids, want[c]) << "cluster " << c;
      // Counts the members beyond each cluster's leader.
      joined += ids.size() - 1;
    }
    if (w <= 1) EXPECT_GT(joined, 1000u);  // the data does exercise joining
  }
}

}  // namespace
}  // namespace tavik::server
