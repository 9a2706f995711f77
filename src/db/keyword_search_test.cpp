#include <algorithm>

#include <gtest/gtest.h>

#include "db/db.h"
#include "db/test_support.h"

namespace tavik::db {
namespace {

using testing::At;
using testing::ID;
using testing::Must;
using testing::TempDir;

class KeywordSearchTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = Must(DB::Open(file())); }
  std::string file() const { return IndexDBPath(dir_.path()); }

  // Records a video at /v/<name>.mp4 with segments and shots of the given
  // texts, one per second (shots five seconds each), in list order.
  void AddVideo(const std::string& id, const std::string& name, std::vector<std::string> segments,
                std::vector<std::string> shots = {}) {
    Must(db_->UpsertVideo(At(id, "/v/" + name + ".mp4")));
    std::vector<Segment> seg_rows;
    for (size_t i = 0; i < segments.size(); ++i) {
      Segment& s = seg_rows.emplace_back();
      s.Start = i;
      s.End = i + 1;
      s.Text = segments[i];
    }
    Must(db_->ReplaceSegments(id, seg_rows));
    std::vector<Shot> shot_rows;
    for (size_t i = 0; i < shots.size(); ++i) {
      Shot& s = shot_rows.emplace_back();
      s.Start = 5.0 * i;
      s.End = 5.0 * (i + 1);
      s.GridImage = Sprintf("frames/%s/%d.jpg", id, i);
      s.Description = shots[i];
    }
    Must(db_->ReplaceShots(id, shot_rows));
  }

  // Each hit as "segment:<text>" or "shot:<text>", in hit order.
  std::vector<std::string> Search(std::string_view query, int64_t limit = 50) {
    std::vector<std::string> out;
    for (const Hit& h : Must(db_->SearchKeyword(query, limit))) out.push_back(h.Type + ":" + h.Text);
    return out;
  }

  TempDir dir_;
  std::unique_ptr<DB> db_;
};

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST_F(KeywordSearchTest, FindsEveryTermWhateverItsLengthOrCharacters) {
  AddVideo(ID(0xa), "a",
           {"今天天气很好，我们去公园散步", "Café au lait is served hot",
            "The NEAR future AND the past", "rate 5% off today", "rate 50 off",
            "He said \"hello\" loudly", "file_name with underscore", "filename without",
            "back\\slash path", "Über alles and ÉCOLE", "la robe est créée",
            "star* power: x^2"});
  AddVideo(ID(0xb), "b", {}, {"一只红色的风筝在天空飞", "a red kite over the café", ""});

  struct Case {
    std::string_view query;
    std::vector<std::string> want;  // in any order
  };
  const Case cases[] = {
      // Chinese: one character by substring, four by the full-text index.
      {"天", {"segment:今天天气很好，我们去公园散步", "shot:一只红色的风筝在天空飞"}},
      {"天气很好", {"segment:今天天气很好，我们去公园散步"}},
      {"红色 风筝", {"shot:一只红色的风筝在天空飞"}},
      // Ideographic space, tab and line break separate terms too.
      {"红色\u3000风筝", {"shot:一只红色的风筝在天空飞"}},
      {"公园\t今天", {"segment:今天天气很好，我们去公园散步"}},
      {"今天\n散步", {"segment:今天天气很好，我们去公园散步"}},
      {"天气很好 天空", {}},
      // Accented Latin: "éé" is two code points in four bytes, so short.
      {"é", {"segment:Café au lait is served hot", "segment:la robe est créée",
             "shot:a red kite over the café"}},
      {"éé", {"segment:la robe est créée"}},
      {"créée", {"segment:la robe est créée"}},
      // LIKE's own characters match only themselves.
      {"5%", {"segment:rate 5% off today"}},
      {"_", {"segment:file_name with underscore"}},
      {"\\", {"segment:back\\slash path"}},
      // Quotes and operator words of the full-text syntax are text.
      {"\"", {"segment:He said \"hello\" loudly"}},
      {"\"hello\"", {"segment:He said \"hello\" loudly"}},
      {"AND", {"segment:The NEAR future AND the past", "segment:Über alles and ÉCOLE"}},
      {"NEAR", {"segment:The NEAR future AND the past"}},
      {"NOT", {}},
      {"NEAR(", {}},
      {"star*", {"segment:star* power: x^2"}},
      {"x^2", {"segment:star* power: x^2"}},
      {"power:", {"segment:star* power: x^2"}},
      {"OR", {"segment:file_name with underscore"}},  // ASCII case folds in LIKE
      // Mixed: the long term by the index, the short one in any letter case.
      {"future ne", {"segment:The NEAR future AND the past"}},
      {"café AU", {"segment:Café au lait is served hot"}},
      {"école üb", {"segment:Über alles and ÉCOLE"}},
      {"kite", {"shot:a red kite over the café"}},
      {"nothing here zz", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto hits = db_->SearchKeyword(c.query, 50);
    ASSERT_TRUE(hits) << hits.error().message();
    std::vector<std::string> got;
    for (const Hit& h : *hits) got.push_back(h.Type + ":" + h.Text);
    EXPECT_EQ(Sorted(got), Sorted(c.want));
  }
}

TEST_F(KeywordSearchTest, HitsCarryTheVideoAndNoScoreOrGrid) {
  const std::string a = ID(0xa);
  AddVideo(a, "clip", {"first line", "the kite line"}, {"sky", "a kite in the sky"});
  const auto hits = Must(db_->SearchKeyword("kite", 10));
  ASSERT_EQ(hits.size(), 2u);
  const Segment seg = Must(db_->SegmentsOf(a))[1];
  const Shot shot = Must(db_->ShotsOf(a))[1];
  struct Want {
    std::string_view type;
    int64_t id;
    double start, end;
    std::string_view text;
  };
  const Want want[] = {{"segment", seg.ID, 1, 2, "the kite line"},
                       {"shot", shot.ID, 5, 10, "a kite in the sky"}};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const Hit& h = hits[i];
    EXPECT_EQ(h.Type, want[i].type);
    EXPECT_EQ(h.ID, want[i].id);
    EXPECT_EQ(h.VideoID, a);
    EXPECT_EQ(h.Filename, "clip.mp4");
    EXPECT_EQ(h.Filepath, "/v/clip.mp4");
    EXPECT_EQ(h.Start, want[i].start);
    EXPECT_EQ(h.End, want[i].end);
    EXPECT_EQ(h.Text, want[i].text);
    EXPECT_EQ(h.Score, 0);
    EXPECT_EQ(h.Folder, "");
    EXPECT_EQ(h.GridImage, "");
  }
}

TEST_F(KeywordSearchTest, SegmentAndShotHitsAlternateUpToTheLimit) {
  std::vector<std::string> segs, shots;
  for (int i = 0; i < 5; ++i) {
    segs.push_back(Sprintf("zebra 斑马 segment %d", i));
    shots.push_back(Sprintf("zebra 斑马 shot %d", i));
  }
  for (int i = 0; i < 10; ++i) shots.push_back(Sprintf("yak 牦牛 shot %d", i));
  segs.push_back("yak 牦牛 segment");
  AddVideo(ID(1), "z", segs, shots);

  auto types = [&](std::string_view query, int64_t limit) {
    std::string out;
    for (const Hit& h : Must(db_->SearchKeyword(query, limit))) out += h.Type == "segment" ? 'g' : 'h';
    return out;
  };
  EXPECT_EQ(types("zebra", 3), "ghg");
  EXPECT_EQ(types("zebra", 10), "ghghghghgh");
  EXPECT_EQ(types("yak", 5), "ghhhh");
  // Substring hits come in the order of their video and time.
  EXPECT_EQ(Search("斑马", 3), (std::vector<std::string>{"segment:zebra 斑马 segment 0",
                                                        "shot:zebra 斑马 shot 0",
                                                        "segment:zebra 斑马 segment 1"}));
  EXPECT_EQ(types("牦牛", 5), "ghhhh");
}

// A mixed query filters at most 8 × limit full-text hits per table, and never
// more than 2000, so a match ranked beyond that is not found.
TEST_F(KeywordSearchTest, MixedQueriesFilterABoundedFullTextStage) {
  std::vector<std::string> segs;
  for (int i = 0; i < 2100; ++i) segs.push_back(Sprintf("fox %d", i));
  // Longest, so it ranks last for "fox".
  segs.push_back("fox QQ with a great many more words after it to make it the longest of all");
  AddVideo(ID(1), "f", segs);
  EXPECT_EQ(Search("fox qq", 300).size(), 0u);  // 2000 of 2101, not 2400

  // With few enough rows the 8 × limit window decides.
  segs.resize(30);
  segs.push_back("fox qq with a great many more words after it to make it the longest of all");
  AddVideo(ID(1), "f", segs);
  EXPECT_EQ(Search("fox qq", 3).size(), 0u);  // 24 of 31
  EXPECT_EQ(Search("fox qq", 4).size(), 1u);  // 32 of 31
  EXPECT_EQ(Search("fox 1", 2).size(), 2u);   // at most the limit
}

TEST_F(KeywordSearchTest, EmptyQueryOrNoLimitGivesNothingWithoutTheFile) {
  AddVideo(ID(1), "a", {"kite"});
  // With the index gone a real search fails, naming the hit type.
  auto raw = testing::Raw(file());
  Must(raw.Exec("DROP TABLE segments_fts"));
  auto broken = db_->SearchKeyword("kite", 5);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("检索 segment: ")) << broken.error().message();

  for (auto [query, limit] : {std::pair{std::string_view(" \t\u3000\n"), int64_t{5}},
                              std::pair{std::string_view("kite"), int64_t{0}},
                              std::pair{std::string_view("kite"), int64_t{-1}}}) {
    SCOPED_TRACE(query);
    SCOPED_TRACE(limit);
    auto hits = db_->SearchKeyword(query, limit);
    ASSERT_TRUE(hits) << hits.error().message();
    EXPECT_TRUE(hits->empty());
  }
}

}  // namespace
}  // namespace tavik::db
