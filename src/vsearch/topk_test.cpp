/*
 * Checks TopK, ScanWorkers and MinScore, first on small inputs whose scores can be worked out by
 * hand, then on seeded rows compared with the long double scan in ReferenceTopK. The helpers give
 * rows a numbered video id, which ShowScaled turns back into that number, so one expected string
 * states the order, the score and which row of an item won. The largest test compares TopK with
 * itself, once below and once above the row count at which the scan goes parallel.
 */
#include "vsearch/topk.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/format.h"
#include "vsearch/test_vectors.h"

namespace tavik::vsearch {
namespace {

using testing::ReferenceTopK;
using testing::Seeded;

std::string Video(int n) { return Sprintf("%064x", n); }

// Chunks of one item are told apart in the results by `video`, since a hit carries the winning
// row's VideoID but not its chunk number.
db::EmbedRow Row(std::string kind, int64_t item, std::vector<float> vec, int video = 1, int64_t chunk = 0) {
  return db::EmbedRow{std::move(kind), item, chunk, Video(video), std::move(vec)};
}

// Hits as "kind/item@video=score" with the score to 6 places.
std::string ShowScaled(const std::vector<VectorHit>& hits) {
  std::string out;
  for (const VectorHit& h : hits) {
    // The last 8 of the 64 hex digits hold the number: Video(26) ends in 0000001a and prints as
    // 26. An id shorter than 56 characters makes substr throw, so only hits with ids made by Video
    // can be shown.
    out += Sprintf("%s/%d@%d=%.6f ", h.Kind, h.ItemID, std::stoi(h.VideoID.substr(56), nullptr, 16), h.Score);
  }
  return out;
}

void ExpectSameHits(const std::vector<VectorHit>& got, const std::vector<VectorHit>& want, double tolerance) {
  // A fatal failure returns from this helper, so the loop never indexes past the shorter list; the
  // calling test itself goes on.
  ASSERT_EQ(got.size(), want.size()) << ShowScaled(got) << "\n" << ShowScaled(want);
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].Kind, want[i].Kind);
    EXPECT_EQ(got[i].ItemID, want[i].ItemID);
    EXPECT_EQ(got[i].VideoID, want[i].VideoID);
    // NaN is near nothing, itself included, so an expected NaN needs a check of its own.
    if (std::isnan(want[i].Score)) {
      EXPECT_TRUE(std::isnan(got[i].Score));
    } else {
      EXPECT_NEAR(got[i].Score, want[i].Score, tolerance);
    }
  }
}

TEST(TopKTest, NothingToRankGivesNoHits) {
  const std::vector<db::EmbedRow> rows = {Row("shot", 1, {1, 0})};
  const std::vector<float> query = {1, 0};
  EXPECT_TRUE(TopK(rows, query, 0).empty());
  EXPECT_TRUE(TopK(rows, query, -3).empty());
  EXPECT_TRUE(TopK({}, query, 5).empty());
  EXPECT_TRUE(TopK(rows, {}, 5).empty());
  const std::vector<float> longer = {1, 0, 0};
  EXPECT_TRUE(TopK(rows, longer, 5).empty()) << "no row has the query's length";
}

TEST(TopKTest, RowsOfAnotherLengthAreSkipped) {
  const std::vector<db::EmbedRow> rows = {Row("shot", 1, {1, 0, 0}), Row("shot", 2, {0, 1}),
                                          Row("shot", 3, {1})};
  const std::vector<float> query = {0, 1};
  EXPECT_EQ(ShowScaled(TopK(rows, query, 10)), "shot/2@1=1.000000 ");
}

TEST(TopKTest, ChunksCollapseToTheirBestRowAndItsVideo) {
  // Against (1, 0), a unit vector (c, sqrt(1 - c²)) scores c.
  const auto at = [](float c) { return std::vector<float>{c, std::sqrt(1 - c * c)}; };
  // Item shot/7 meets 0.2, 0.7 and 0.7 in turn: the second row replaces the first, and the third
  // only ties, which ScoresBefore does not count as better, so video 2 stays.
  const std::vector<db::EmbedRow> rows = {
      Row("shot", 7, at(0.2f), 1, 0), Row("shot", 7, at(0.7f), 2, 1), Row("shot", 7, at(0.7f), 3, 2),
      Row("grid", 7, at(0.5f), 4),  // same item id, another kind: another item
      Row("segment", 9, at(-0.9f), 5),
  };
  const std::vector<float> query = {1, 0};
  EXPECT_EQ(ShowScaled(TopK(rows, query, 10)), "shot/7@2=0.700000 grid/7@4=0.500000 segment/9@5=-0.900000 ");
  EXPECT_EQ(ShowScaled(TopK(rows, query, 1)), "shot/7@2=0.700000 ");
}

TEST(TopKTest, ZeroVectorsScoreZeroAndNaNSortsLast) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // An infinite component ends as NaN too: {inf, 0} gives inf / inf, and {0, inf} already has inf
  // * 0 in its dot product. Items shot/5 and grid/6 both score 1/√2, and row order puts shot/5
  // first.
  const std::vector<db::EmbedRow> rows = {
      Row("shot", 1, {nan, 1}),  Row("shot", 2, {0, 0}),  Row("shot", 3, {-1, 0}),
      Row("shot", 4, {inf, 0}),  Row("shot", 5, {1, 1}),
      // A chunk that scores NaN gives way to the item's numeric chunks,
      // whichever comes first.
      Row("grid", 6, {nan, 0}, 1), Row("grid", 6, {0.5f, 0.5f}, 2), Row("grid", 7, {1, 0}, 3),
      Row("grid", 7, {nan, 0}, 4), Row("grid", 8, {nan, 0}, 5), Row("grid", 8, {0, inf}, 6),
  };
  const std::vector<float> query = {1, 0};
  const std::vector<VectorHit> hits = TopK(rows, query, 10);
  ASSERT_EQ(hits.size(), 8u);
  EXPECT_EQ(ShowScaled({hits.begin(), hits.begin() + 5}),
            "grid/7@3=1.000000 shot/5@1=0.707107 grid/6@2=0.707107 shot/2@1=0.000000 shot/3@1=-1.000000 ");
  for (std::size_t i = 5; i < hits.size(); ++i) EXPECT_TRUE(std::isnan(hits[i].Score)) << ShowScaled(hits);
  EXPECT_EQ(hits.back().VideoID, Video(5)) << "an all-NaN item keeps its first row";

  // With a zero query the squared norm is 0 and ScoreRange picks 0 without dividing. Items 1, 4
  // and 8, whose rows all hold a NaN or infinite component, are left out of the check.
  const std::vector<float> zero = {0, 0};
  for (const VectorHit& h : TopK(rows, zero, 10)) {
    if (h.ItemID != 1 && h.ItemID != 4 && h.ItemID != 8) {
      EXPECT_EQ(h.Score, 0) << "a zero query scores 0, not NaN";
    }
  }
}

TEST(TopKTest, KAboveTheItemCountGivesEveryItem) {
  Seeded rng(3);
  std::vector<db::EmbedRow> rows;
  // Fifty rows over 20 items: items 0 to 9 get three chunks and 10 to 19 get two, so k = 1000 is
  // cut to 20 hits.
  for (int i = 0; i < 50; ++i) rows.push_back(Row("segment", i % 20, rng.Vector(8), i, i / 20));
  const std::vector<float> query = rng.Vector(8);
  ExpectSameHits(TopK(rows, query, 1000), ReferenceTopK(rows, query, 1000), 1e-12);
}

TEST(TopKTest, ScanThreadRule) {
  struct Case {
    std::size_t rows;
    int processors, want;
  };
  // The threshold is inclusive, 4095 rows giving 0 and 4096 a count clamped to 1 through 8: 32
  // processors still give 8. One processor gives 1, not 0, because the caller is counted.
  for (const Case& c : {Case{0, 8, 0}, Case{4095, 8, 0}, Case{4096, 8, 8}, Case{4096, 1, 1},
                        Case{4096, 3, 3}, Case{100000, 32, 8}}) {
    EXPECT_EQ(internal::ScanWorkers(c.rows, c.processors), c.want) << c.rows << " rows, " << c.processors;
  }
}

// The parallel scan must give exactly the serial scan's answer: rows of the
// query's length are spread over every worker's slice, between rows of
// another length that the scan skips, and items have chunks in several
// slices. The same scored rows packed together go through the serial path.
TEST(TopKTest, ParallelScanGivesTheSerialAnswerBitForBit) {
  struct Case {
    std::size_t total;  // rows in the spread-out input
    std::size_t every;  // one row in `every` has the query's length
  };
  constexpr std::size_t kDim = 24;
  // The scored rows number 4095, 2048 and 4000, each below kParallelScanRows, so the packed copy
  // stays on the serial path in every case.
  for (const Case& c : {Case{4095, 1}, Case{4096, 2}, Case{100000, 25}}) {
    SCOPED_TRACE(c.total);
    Seeded rng(c.total);
    std::vector<db::EmbedRow> spread, packed;
    for (std::size_t i = 0; i < c.total; ++i) {
      const bool scored = i % c.every == 0;
      const int64_t item = static_cast<int64_t>(i / c.every) % 1500;  // ~3 chunks per item
      db::EmbedRow row = Row(item % 3 == 0 ? "grid" : "frame", item, rng.Vector(scored ? kDim : kDim - 1),
                             static_cast<int>(i));
      if (i % 997 == 0) row.Vec.assign(row.Vec.size(), 0.0f);
      // Comes after the zeroing, so row 0, which meets both conditions, scores NaN rather than 0.
      if (i % 1999 == 0 && scored) row.Vec[1] = std::nanf("");
      if (i == 7 * c.every) row.Vec = spread[c.every].Vec;  // an exact tie with an earlier item
      // Copied before the move below takes the row's contents. Packing keeps the rows in order, so
      // ties broken by row index fall the same way in both inputs.
      if (scored) packed.push_back(row);
      spread.push_back(std::move(row));
    }
    ASSERT_LT(packed.size(), kParallelScanRows);
    EXPECT_EQ(internal::ScanWorkers(spread.size(), kMaxScanWorkers) > 0, c.total >= kParallelScanRows);
    const std::vector<float> query = rng.Vector(kDim);
    // There are at most 1500 items, so this k compares every one of them, not just the top.
    const std::vector<VectorHit> serial = TopK(packed, query, 100000);
    const std::vector<VectorHit> parallel = TopK(spread, query, 100000);
    ASSERT_EQ(parallel.size(), serial.size());
    for (std::size_t i = 0; i < serial.size(); ++i) {
      ASSERT_EQ(parallel[i].Kind, serial[i].Kind) << i;
      ASSERT_EQ(parallel[i].ItemID, serial[i].ItemID) << i;
      ASSERT_EQ(parallel[i].VideoID, serial[i].VideoID) << i;
      // Comparing bits lets equal NaNs match and tells -0 from 0, neither of which == does.
      ASSERT_EQ(std::bit_cast<uint64_t>(parallel[i].Score), std::bit_cast<uint64_t>(serial[i].Score)) << i;
    }
    // Two scans that agree could share an error; the reference sums separately, hence a tolerance
    // here instead of equal bits.
    ExpectSameHits(TopK(spread, query, 10), ReferenceTopK(spread, query, 10), 1e-12);
  }
}

TEST(MinScoreTest, KeepsHitsAtOrAboveTheFloorInOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<VectorHit> hits = {{"shot", 1, "", 0.5},  {"shot", 2, "", 0.3499}, {"shot", 3, "", 0.35},
                                       {"shot", 4, "", nan},  {"shot", 5, "", -0.2},   {"shot", 6, "", 0.9}};
  const auto ids = [](const std::vector<VectorHit>& hs) {
    std::string out;
    for (const VectorHit& h : hs) out += std::to_string(h.ItemID);
    return out;
  };
  struct Case {
    double floor;
    std::string want;
  };
  // A floor of 0 or -1 returns before the filter, so even the NaN hit stays. At 0.35 the exact
  // match passes and 0.3499 goes. A NaN floor makes each comparison false and drops all hits.
  for (const Case& c : {Case{0, "123456"}, Case{-1, "123456"}, Case{0.35, "136"}, Case{0.95, ""},
                        Case{nan, ""}}) {
    SCOPED_TRACE(c.floor);
    EXPECT_EQ(ids(MinScore(hits, c.floor)), c.want);
  }
  std::vector<VectorHit> in = hits;
  // Taken before the move, as `in` gives up its buffer to the parameter. The cases above pass the
  // const `hits`, which is copied, and so could not show this.
  const VectorHit* storage = in.data();
  EXPECT_EQ(MinScore(std::move(in), 0.35).data(), storage) << "filters in place";
}

}  // namespace
}  // namespace tavik::vsearch
