#include "server/search/shot_cluster.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "server/search/frequent_shots.h"
#include "server/search/shot_cluster_reference.h"

namespace tavik::server {
namespace {

using testing::AdversarialShots;
using testing::BruteForce;
using testing::RandomShots;
using testing::MakeShot;

// The clusters as "id id | id" in creation order.
std::string Render(const std::vector<std::shared_ptr<ClipCluster>>& clusters) {
  std::string out;
  for (const auto& c : clusters) {
    if (!out.empty()) out += " | ";
    EXPECT_EQ(c->leader, c->shots.front());
    for (size_t i = 0; i < c->shots.size(); ++i) out += (i ? " " : "") + c->shots[i]->ShotID;
  }
  return out;
}

constexpr uint64_t kH = 0x0123456789ABCDEFull;
uint64_t Flip(int bits) { return kH ^ ((uint64_t{1} << bits) - 1); }

TEST(ClusterFrequentShotsTest, EdgeCases) {
  const struct {
    const char* name;
    std::vector<CandidateShotRef> shots;
    double w;
    std::string want;
  } cases[] = {
      {"empty", {}, 0.8, ""},
      {"nothing comparable", {MakeShot("a", "", "abc"), MakeShot("b", "", "!!")}, 0.8, ""},
      {"same still", {MakeShot("a", "s/x.jpg", "完全不同的动作", kH), MakeShot("b", "s/x.jpg", "另外一段文字", ~kH)}, 0.8, "a b"},
      {"same action", {MakeShot("a", "", "Run, jump!"), MakeShot("b", "", "run jump")}, 0.8, "a b"},
      {"same short action", {MakeShot("a", "", "abc", kH), MakeShot("b", "", "abc", ~kH)}, 0.8, "a | b"},
      {"6 bits", {MakeShot("a", "", "", kH), MakeShot("b", "", "", Flip(6))}, 0.8, "a b"},
      {"7 bits", {MakeShot("a", "", "", kH), MakeShot("b", "", "", Flip(7))}, 0.8, "a | b"},
      {"3 bits at 0.95", {MakeShot("a", "", "", kH), MakeShot("b", "", "", Flip(3))}, 0.95, "a b"},
      {"4 bits at 0.95", {MakeShot("a", "", "", kH), MakeShot("b", "", "", Flip(4))}, 0.95, "a | b"},
      {"5 bits at 0.921875", {MakeShot("a", "", "", kH), MakeShot("b", "", "", Flip(5))}, 0.921875, "a b"},
      {"6 bits at 0.921875", {MakeShot("a", "", "", kH), MakeShot("b", "", "", Flip(6))}, 0.921875, "a | b"},
      {"equal hashes at 1", {MakeShot("a", "", "", kH), MakeShot("b", "", "", kH)}, 1, "a b"},
      {"3/7 pairs", {MakeShot("a", "", "今天天气很好"), MakeShot("b", "", "今天天气不错")}, 0.8, "a | b"},
      // abcdefghijk and abcdefghijz: 10 pairs each, 9 shared, ratio 9/11.
      {"9/11 pairs", {MakeShot("a", "", "abcdefghijk"), MakeShot("b", "", "abcdefghijz")}, 0.8, "a b"},
      {"9/11 pairs at 0.85", {MakeShot("a", "", "abcdefghijk"), MakeShot("b", "", "abcdefghijz")}, 0.85, "a | b"},
      // c matches b (the second member) by still, not the leader a.
      {"joins through a member",
       {MakeShot("a", "", "aaaaaaaaaa", kH), MakeShot("b", "s/b.jpg", "", Flip(2)), MakeShot("c", "s/b.jpg", "", ~kH)},
       0.8, "a b c"},
      // c matches both a and b by the same hash: the first cluster wins.
      {"tie goes to the first",
       {MakeShot("a", "", "", kH), MakeShot("b", "", "", ~kH), MakeShot("c", "s/c.jpg", "", kH),
        MakeShot("d", "s/c.jpg", "", ~kH)},
       0.8, "a c d | b"},
      // c shares its action with a and its still with b: the earlier cluster wins.
      {"shared still and action in two clusters",
       {MakeShot("a", "", "abcdefgh", kH), MakeShot("b", "s/x.jpg", "zyxwvuts", ~kH),
        MakeShot("c", "s/x.jpg", "abcdefgh", ~kH)},
       0.8, "a c | b"},
      {"threshold 0 is 0.8", {MakeShot("a", "", "", kH), MakeShot("b", "", "", Flip(6))}, 0, "a b"},
      {"threshold below 0 is 0.8", {MakeShot("a", "", "", kH), MakeShot("b", "", "", Flip(6))}, -1, "a b"},
      {"above 1 nothing joins",
       {MakeShot("a", "s/x.jpg", "abcd", kH), MakeShot("b", "s/x.jpg", "abcd", kH)}, 1.2, "a | b"},
      // The longest cleaned action leads, the earlier among equals.
      {"longest first", {MakeShot("a", "s/x.jpg", "ab"), MakeShot("b", "s/x.jpg", "abcdef"), MakeShot("c", "s/x.jpg", "abcdeg")},
       0.8, "b c a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CandidateShotRef> in = c.shots;
    EXPECT_EQ(Render(ClusterFrequentShots(in, c.w)), c.want);
  }
}

// A text of n distinct characters from `first` on: n - 1 distinct pairs.
std::string Distinct(char32_t first, int n, char32_t last = 0) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    const char32_t c = i == n - 1 && last ? last : first + i;
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// Any positive threshold is valid: near 0 the pair windows of long texts
// and far above 1 the hash bound leave the int range, and must saturate.
TEST(ClusterFrequentShotsTest, ExtremeThresholdsStayInRange) {
  const std::string long_a = Distinct(0x4E00, 3000), long_b = Distinct(0x4E00, 3000, 0x9000);
  const std::string short_a = Distinct(0x4E00, 6), short_b = Distinct(0x4E00, 3) + Distinct(0x5E00, 3);
  const struct {
    const char* name;
    std::vector<CandidateShotRef> shots;
    double w;
    std::string want;
  } cases[] = {
      {"long texts at 1e-6", {MakeShot("a", "", long_a), MakeShot("b", "", long_b)}, 1e-6, "a b"},
      {"long texts at 1e-300", {MakeShot("a", "", long_a), MakeShot("b", "", long_b)}, 1e-300, "a b"},
      {"two shared pairs at 1e-6", {MakeShot("a", "", short_a), MakeShot("b", "", short_b)}, 1e-6, "a b"},
      {"two shared pairs at 0.8", {MakeShot("a", "", short_a), MakeShot("b", "", short_b)}, 0.8, "a | b"},
      {"equal hashes at 3.4e7", {MakeShot("a", "", "", kH), MakeShot("b", "", "", kH)}, 3.4e7, "a | b"},
      {"equal hashes at 1e300", {MakeShot("a", "", "", kH), MakeShot("b", "", "", kH)}, 1e300, "a | b"},
      {"long texts at 3.4e7", {MakeShot("a", "", long_a), MakeShot("b", "", long_b)}, 3.4e7, "a | b"},
      {"same still at infinity",
       {MakeShot("a", "s/x.jpg", "", kH), MakeShot("b", "s/x.jpg", "", kH)}, std::numeric_limits<double>::infinity(), "a | b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CandidateShotRef> in = c.shots;
    EXPECT_EQ(Render(ClusterFrequentShots(in, c.w)), c.want);
  }
}

TEST(ClusterFrequentShotsTest, ReordersOnlyTheCallersReferences) {
  std::vector<CandidateShotRef> in = {MakeShot("a", "", "ab"), MakeShot("b", "", "abcdef"), MakeShot("c", "", "abc")};
  const CandidateShot before = *in[0];
  ClusterFrequentShots(in, 0.8);
  ASSERT_EQ(in.size(), 3u);
  EXPECT_EQ(in[0]->ShotID, "b");
  EXPECT_EQ(in[1]->ShotID, "c");
  EXPECT_EQ(in[2]->ShotID, "a");
  EXPECT_EQ(in[2]->CleanAct, before.CleanAct);
}

// The clusters of ClusterFrequentShots against those of the reference at
// each threshold, and how many shots joined a cluster at each. The
// reference runs every threshold in one walk over the pairs.
std::vector<size_t> ExpectSameClusters(const std::vector<CandidateShotRef>& shots, const std::vector<double>& ws) {
  const auto wants = BruteForce(shots, ws);
  std::vector<size_t> joined(ws.size(), 0);
  for (size_t k = 0; k < ws.size(); ++k) {
    SCOPED_TRACE(ws[k]);
    const auto& want = wants[k];
    std::vector<CandidateShotRef> in = shots;
    const auto got = ClusterFrequentShots(in, ws[k]);
    EXPECT_EQ(got.size(), want.size());
    for (size_t c = 0; c < std::min(got.size(), want.size()); ++c) {
      std::vector<std::string> ids;
      for (const auto& s : got[c]->shots) ids.push_back(s->ShotID);
      EXPECT_EQ(ids, want[c]) << "cluster " << c;
      if (ids != want[c]) break;
      joined[k] += ids.size() - 1;
    }
  }
  return joined;
}

TEST(ClusterFrequentShotsTest, MatchesBruteForceReference) {
  const std::vector<CandidateShotRef> shots = RandomShots(10000, 42);
  const std::vector<double> ws = {0.8, 0.9, 0.95, 1.2};
  const std::vector<size_t> joined = ExpectSameClusters(shots, ws);
  for (size_t k = 0; k < ws.size(); ++k) {
    if (ws[k] <= 1) {
      EXPECT_GT(joined[k], 1000u) << ws[k];  // the data does exercise joining
    }
  }
}

// Thresholds on exact ratios (3/4, 4/5 of small counts), low ones whose
// text prefixes are long, and every hash bound from 6 down to 0.
TEST(ClusterFrequentShotsTest, MatchesBruteForceReferenceOnAdversarialShots) {
  const std::vector<CandidateShotRef> shots = AdversarialShots(2000, 7);
  const std::vector<double> ws = {0.3, 0.5, 0.75, 0.8, 0.85, 0.921875, 0.97, 1.0, 1.2};
  const std::vector<size_t> joined = ExpectSameClusters(shots, ws);
  for (size_t k = 0; k < ws.size(); ++k) {
    if (ws[k] <= 1) {
      EXPECT_GT(joined[k], 200u) << ws[k];
    }
  }
}

// Hashes exactly at the bound with the differing bits spread over the four
// quarters in every way the bound allows, and one bit past it.
TEST(ClusterFrequentShotsTest, FindsHashesAtTheBoundHoweverTheBitsFall) {
  const struct {
    double w;
    std::vector<int> per_quarter;  // differing bits in quarters 0..3
    bool joins;
  } cases[] = {
      {0.8, {2, 2, 1, 1}, true}, {0.8, {2, 2, 2, 0}, true},  {0.8, {6, 0, 0, 0}, true},
      {0.8, {0, 0, 0, 6}, true}, {0.8, {2, 2, 2, 1}, false}, {0.8, {4, 3, 0, 0}, false},
      {0.95, {1, 1, 1, 0}, true}, {0.95, {1, 1, 1, 1}, false}, {0.921875, {2, 1, 1, 1}, true},
      {0.99, {0, 0, 0, 0}, true}, {0.99, {0, 1, 0, 0}, false},
      // Bounds 4 and 5: no quarter equal, the one-bit quarters last.
      {0.9375, {1, 1, 1, 1}, true}, {0.9375, {2, 1, 1, 0}, true}, {0.9375, {2, 1, 1, 1}, false},
      {0.921875, {2, 2, 0, 1}, true}, {0.921875, {1, 1, 1, 2}, true}, {0.921875, {1, 2, 1, 1}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << " " << ::testing::PrintToString(c.per_quarter));
    uint64_t h = kH;
    for (int q = 0; q < 4; ++q) h ^= ((uint64_t{1} << c.per_quarter[q]) - 1) << (16 * q + 5);
    std::vector<CandidateShotRef> in = {MakeShot("a", "", "", kH), MakeShot("b", "", "", h)};
    EXPECT_EQ(Render(ClusterFrequentShots(in, c.w)), c.joins ? "a b" : "a | b");
  }
}

}  // namespace
}  // namespace tavik::server
