/*
 * Checks how BuildShots turns cuts, speech segments and a duration into spans. A table pins the
 * exact outcome at the limits for snapping, merging and splitting, one rule or a small combination
 * per row. A second test takes uneven numbers and checks only what must hold for the whole list:
 * full cover, no gaps, bounded length.
 */
#include "vsx/shots.h"

#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavik::vsx {
namespace {

using ::testing::ElementsAreArray;

// Sets just the two fields BuildShots reads.
db::Segment ShotSeg(double start, double end) {
  db::Segment s;
  s.Start = start;
  s.End = end;
  return s;
}

// Rows fill these fields by position, so their order matters.
struct Case {
  std::string name;
  std::vector<double> cuts;
  std::vector<db::Segment> segments;
  double duration;
  std::vector<Span> want;
};

// The last row runs through all the steps: cuts 0.5 and 30 in 31 s give spans of 0.5, 29.5 and 1
// s; the last folds back, the first joins its successor, and the resulting 31 s split into
// floor(31 / 20) + 1 = 2 parts of 15.5 s.
const Case kCases[] = {
    {"zero duration", {3}, {}, 0, {}},
    {"negative duration", {}, {}, -5, {}},
    {"endless duration", {3}, {}, std::numeric_limits<double>::infinity(), {}},
    {"no cuts", {}, {}, 12, {{0, 12}}},
    {"exactly 20 s stays whole", {}, {}, 20, {{0, 20}}},
    {"40 s gives three parts", {}, {}, 40, {{0, 40.0 / 3}, {40.0 / 3, 80.0 / 3}, {80.0 / 3, 40}}},
    {"50 s gives three parts", {}, {}, 50, {{0, 50.0 / 3}, {50.0 / 3, 100.0 / 3}, {100.0 / 3, 50}}},
    {"cuts outside the video ignored", {0, 10, 12, -1}, {}, 10, {{0, 10}}},
    {"unsorted cuts", {7, 3}, {}, 10, {{0, 3}, {3, 7}, {7, 10}}},
    {"cut 0.3 s into speech snaps to its start",
     {10.3},
     {ShotSeg(10.0, 12.0)},
     20,
     {{0, 10}, {10, 20}}},
    {"cut 0.04 s into speech stays", {10.04}, {ShotSeg(10.0, 12.0)}, 20, {{0, 10.04}, {10.04, 20}}},
    {"cut 1 s into speech stays", {11.0}, {ShotSeg(10.0, 12.0)}, 20, {{0, 11}, {11, 20}}},
    {"cut near the end of its segment stays",
     {10.47},
     {ShotSeg(10.0, 10.5)},
     20,
     {{0, 10.47}, {10.47, 20}}},
    {"first matching segment wins",
     {10.3},
     {ShotSeg(9.0, 9.5), ShotSeg(10.2, 11), ShotSeg(10.0, 12.0)},
     20,
     {{0, 10.2}, {10.2, 20}}},
    {"two cuts snapping to one start give one cut",
     {10.3, 10.6, 10.0},
     {ShotSeg(10.0, 12.0)},
     20,
     {{0, 10}, {10, 20}}},
    {"cut snapped to a segment at 0 is dropped", {0.5, 5}, {ShotSeg(0, 3)}, 10, {{0, 5}, {5, 10}}},
    {"only span never merged", {}, {}, 1.2, {{0, 1.2}}},
    {"short first span joins the second", {0.5, 5.0}, {}, 10, {{0, 5}, {5, 10}}},
    {"short spans extend the one before", {4.0, 4.6, 5.0}, {}, 10, {{0, 5}, {5, 10}}},
    {"short last span extends the one before", {8.9}, {}, 10, {{0, 10}}},
    {"span of exactly 1.5 s opens", {1.5, 3.0}, {}, 10, {{0, 1.5}, {1.5, 3}, {3, 10}}},
    {"merged span split when long", {0.5, 30}, {}, 31, {{0, 15.5}, {15.5, 31}}},
};

TEST(BuildShotsTest, SpansAtTheCutBoundaries) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<Span> got = BuildShots(c.cuts, c.segments, c.duration);
    // Stops here on a mismatch, since the loop indexes both lists.
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_DOUBLE_EQ(got[i].Start, c.want[i].Start);
      EXPECT_DOUBLE_EQ(got[i].End, c.want[i].End);
    }
  }
}

TEST(BuildShotsTest, SpansCoverTheVideoWithoutGaps) {
  // Awkward lengths whose equal parts do not add up exactly in binary.
  const std::vector<double> cuts = {0.7, 23.3, 61.1, 61.9, 100.1, 143.37};
  const double duration = 200.03;
  // Cuts 61.1 and 61.9 both snap to 61.0 and count once.
  std::vector<Span> got = BuildShots(cuts, std::vector<db::Segment>{ShotSeg(61.0, 62.5)}, duration);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front().Start, 0);
  EXPECT_EQ(got.back().End, duration);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_LT(got[i].Start, got[i].End);
    EXPECT_LE(got[i].End - got[i].Start, kMaxShot);
    if (i > 0) {
      // Neighbouring parts compute their shared boundary by the same expression, so equality can
      // be exact.
      EXPECT_EQ(got[i].Start, got[i - 1].End) << i;  // exact, not near
    }
  }
}

}  // namespace
}  // namespace tavik::vsx
