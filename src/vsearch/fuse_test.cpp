/*
 * Checks rank fusion on small hand-made lists whose scores can be worked out by hand. Most tests
 * fuse lists built with H and compare the order through Show, then check chosen scores against
 * sums of 1/61, 1/62 and 1/63, the shares of the first three positions.
 */
#include "vsearch/fuse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"

namespace tavik::vsearch {
namespace {

// The fields fusion reads, and some it must carry along untouched.
struct Hit {
  std::string Type;
  int64_t ID = 0;
  std::string Folder;
  std::string Text;
  double Score = 0;
};

Hit H(std::string type, int64_t id, std::string folder = "/v", std::string text = "", double score = 0) {
  return Hit{std::move(type), id, std::move(folder), std::move(text), score};
}

// Each hit becomes its type, ID and a trailing space, with the folder added only when it is not
// the default "/v": "segment4@/a " but "shot1 ".
std::string Show(const std::vector<Hit>& hits) {
  std::string out;
  for (const Hit& h : hits) out += Sprintf("%s%d%s ", h.Type, h.ID, h.Folder == "/v" ? "" : "@" + h.Folder);
  return out;
}

TEST(FuseTest, ScoresAreSumsOfReciprocalRanks) {
  const std::vector<Hit> first = {H("segment", 1), H("segment", 2)};  // A, B
  const std::vector<Hit> second = {H("segment", 2), H("segment", 3)};  // B, C
  const std::vector<Hit> fused = Fuse(10, first, second);
  EXPECT_EQ(Show(fused), "segment2 segment1 segment3 ");
  ASSERT_EQ(fused.size(), 3u);
  // Segment 2 is second in one list and first in the other, which beats a single first place.
  EXPECT_DOUBLE_EQ(fused[0].Score, 1.0 / 62 + 1.0 / 61);
  EXPECT_DOUBLE_EQ(fused[1].Score, 1.0 / 61);
  EXPECT_DOUBLE_EQ(fused[2].Score, 1.0 / 62);
}

TEST(FuseTest, CutsToNAndNothingBelowOne) {
  const std::vector<Hit> list = {H("shot", 1), H("shot", 2), H("shot", 3)};
  EXPECT_TRUE(Fuse(0, list).empty());
  EXPECT_TRUE(Fuse(-1, list).empty());
  EXPECT_EQ(Show(Fuse(2, list)), "shot1 shot2 ");
  EXPECT_TRUE(FuseLists<Hit>(5, {}).empty());
  EXPECT_TRUE(Fuse(5, std::vector<Hit>{}, std::vector<Hit>{}).empty());
}

TEST(FuseTest, IdentityIsTypeFolderAndID) {
  const std::vector<Hit> a = {H("segment", 4, "/a"), H("shot", 4, "/a")};
  const std::vector<Hit> b = {H("segment", 4, "/b"), H("segment", 4, "/a")};
  const std::vector<Hit> fused = Fuse(10, a, b);
  EXPECT_EQ(Show(fused), "segment4@/a segment4@/b shot4@/a ");
  // Only the segment in /a occurs in both lists, first and then second; the /b segment and the
  // shot share its ID but stay separate.
  EXPECT_DOUBLE_EQ(fused[0].Score, 1.0 / 61 + 1.0 / 62);
}

TEST(FuseTest, FirstCopyWinsAndTheListsScoresPlayNoPart) {
  // The keyword hit carries score 0 and the semantic ones nearly 1, so any use of the incoming
  // scores would change the order.
  const std::vector<Hit> keyword = {H("shot", 9, "/v", "keyword text", 0)};
  const std::vector<Hit> semantic = {H("segment", 1, "/v", "", 0.99), H("shot", 9, "/v", "semantic text", 0.98)};
  const std::vector<Hit> fused = Fuse(10, keyword, semantic);
  ASSERT_EQ(Show(fused), "shot9 segment1 ");
  EXPECT_EQ(fused[0].Text, "keyword text");
  EXPECT_DOUBLE_EQ(fused[0].Score, 1.0 / 61 + 1.0 / 62);
  EXPECT_DOUBLE_EQ(fused[1].Score, 1.0 / 61);
}

TEST(FuseTest, DuplicatesInOneListCountTwice) {
  const std::vector<Hit> list = {H("shot", 1), H("shot", 2), H("shot", 2)};
  const std::vector<Hit> fused = Fuse(10, list);
  EXPECT_EQ(Show(fused), "shot2 shot1 ");
  // Places two and three add up to about 0.032, which outranks the single first place at about
  // 0.016.
  EXPECT_DOUBLE_EQ(fused[0].Score, 1.0 / 62 + 1.0 / 63);
}

TEST(FuseTest, TiesKeepTheOrderFirstMet) {
  // Each identity at rank 1 of one list: all tie, in list order.
  const std::vector<Hit> a = {H("shot", 5)}, b = {H("segment", 3)}, c = {H("grid", 8)};
  EXPECT_EQ(Show(Fuse(10, a, b, c)), "shot5 segment3 grid8 ");
  // 1/61 + 1/63 and 1/63 + 1/61 are the same double; 2/62 is smaller.
  const std::vector<Hit> d = {H("shot", 1), H("shot", 2), H("shot", 3)};
  const std::vector<Hit> e = {H("shot", 3), H("shot", 2), H("shot", 1)};
  EXPECT_EQ(Show(Fuse(10, d, e)), "shot1 shot3 shot2 ");
  // Swapping the lists swaps the tied pair, since shot 3 is now met first.
  EXPECT_EQ(Show(Fuse(10, e, d)), "shot3 shot1 shot2 ");
}

}  // namespace
}  // namespace tavik::vsearch
