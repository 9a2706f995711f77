/*
 * Tests the storing, reading and counting of segments and shots against a real database file in a
 * temporary directory. The fixture opens a handle and registers two videos, since content rows
 * need an existing video. Tests change content mostly through that handle and check it there or
 * through a separate raw connection, which sees only what was committed. Later tests add a second
 * handle and a reader thread to check the kept tallies and the isolation of reads.
 */
#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "db/db.h"
#include "db/test_support.h"
#include "platform/sqlite/error.h"

namespace tavik::db {
namespace {

using testing::At;
using testing::ID;
using testing::Must;
using testing::QueryInt;
using testing::TempDir;

// Used as a start time to make one insert fail in the middle of a replacement.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Gives each test its own file with the videos a_ and b_ and no content.
class ContentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = Must(DB::Open(file()));
    Must(db_->UpsertVideo(At(a_, "/v/a.mp4")));
    Must(db_->UpsertVideo(At(b_, "/v/b.mp4")));
  }
  std::string file() const { return IndexDBPath(dir_.path()); }
  // For lists the test does not look at afterwards.
  Result<void> ReplaceSegments(const std::string& id, std::vector<Segment> rows) {
    // `rows` is this call's own copy, so the ids written back into it are dropped.
    return db_->ReplaceSegments(id, rows);
  }
  Result<void> ReplaceShots(const std::string& id, std::vector<Shot> rows) {
    return db_->ReplaceShots(id, rows);
  }
  // Full-text entries matching `word`, counted from outside the handle.
  int64_t Indexed(std::string_view table, std::string_view word) {
    // A fresh connection per call, so uncommitted changes of db_ would not be counted.
    auto raw = testing::Raw(file());
    return QueryInt(raw, Sprintf("SELECT count(*) FROM %s WHERE %s MATCH '%s'", table, table, word));
  }

  // Declared before db_ and so destroyed after it: the handle closes while its directory still
  // exists.
  TempDir dir_;
  std::unique_ptr<DB> db_;
  const std::string a_ = ID(0xa);
  const std::string b_ = ID(0xb);
};

// Segments one second long.
std::vector<Segment> Segments(std::initializer_list<std::pair<double, std::string>> rows) {
  std::vector<Segment> out;
  for (const auto& [start, text] : rows) {
    Segment& s = out.emplace_back();
    s.Start = start;
    // A start of 5 gives an end of 6; a NaN start makes the end NaN as well.
    s.End = start + 1;
    s.Text = text;
  }
  return out;
}

Shot MakeShot(double start, double end, std::string grid, std::string description = "") {
  Shot s;
  s.Start = start;
  s.End = end;
  s.GridImage = std::move(grid);
  s.Description = std::move(description);
  return s;
}


TEST_F(ContentTest, ReplacementGivesFreshIdsInListOrder) {
  auto first = Segments({{0, "alpha one"}, {1, "alpha two"}, {2, "alpha three"}});
  Must(db_->ReplaceSegments(a_, first));
  // Delete the rows holding the highest ids: AUTOINCREMENT must still not
  // hand them out again.
  Must(ReplaceSegments(a_, std::vector<Segment>{}));

  // The later start comes first in the list, so insertion order and time order differ and the
  // checks below can tell them apart.
  auto second = Segments({{5, "beta"}, {3, "gamma"}});
  second[0].ID = 1;  // stale values the replacement must not read
  second[0].VideoID = b_;
  Must(db_->ReplaceSegments(a_, second));
  // If the first list got ids 1 to 3, this one must get 4 and 5, although no row was left in
  // between.
  EXPECT_EQ(second[0].ID, first[2].ID + 1);
  EXPECT_EQ(second[1].ID, first[2].ID + 2);
  EXPECT_EQ(second[0].VideoID, a_);
  EXPECT_EQ(second[1].VideoID, a_);

  auto read = Must(db_->SegmentsOf(a_));
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].Text, "gamma");  // by start, not by insertion
  EXPECT_EQ(read[0].ID, second[1].ID);
  EXPECT_EQ(read[1].Text, "beta");
  EXPECT_EQ(read[1].Start, 5);
  EXPECT_EQ(read[1].End, 6);
  // The full-text index has to follow the replacement too: the words of the deleted rows are gone
  // and those of the new rows can be found.
  EXPECT_EQ(Indexed("segments_fts", "alpha"), 0);
  EXPECT_EQ(Indexed("segments_fts", "gamma"), 1);
}

// Replaces and then empties a_ while b_ holds a row. A delete not limited to its video would show
// up as a missing row or index entry of b_.
TEST_F(ContentTest, ReplacementTouchesOnlyItsVideo) {
  Must(ReplaceSegments(b_, Segments({{0, "other video"}})));
  Must(ReplaceSegments(a_, Segments({{0, "first"}})));
  Must(ReplaceSegments(a_, std::vector<Segment>{}));
  EXPECT_TRUE(Must(db_->SegmentsOf(a_)).empty());
  EXPECT_EQ(Must(db_->SegmentsOf(b_)).size(), 1u);
  EXPECT_EQ(Indexed("segments_fts", "first"), 0);
  EXPECT_EQ(Indexed("segments_fts", "other"), 1);
}

TEST_F(ContentTest, FailedInsertLeavesTheOldRowsAndTheListAsTheyWere) {
  Must(ReplaceSegments(a_, Segments({{0, "survivor sentence"}})));
  // The id is compared later: the same text under a new id would mean that the row was rewritten
  // rather than kept.
  const int64_t kept = Must(db_->SegmentsOf(a_))[0].ID;
  // A NaN time is stored as NULL, which the NOT NULL column refuses.
  auto bad = Segments({{0, "new one"}, {kNaN, "new two"}, {2, "new three"}});
  // The second of three rows fails, at a point where the old row is deleted and "new one" is
  // inserted. Both steps have to be undone.
  auto r = db_->ReplaceSegments(a_, bad);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("插入 segment: ")) << r.error().message();
  EXPECT_TRUE(sqlite::IsConstraint(r.error()));
  // "new one" did get an id inside the unit, but it must not reach the list.
  for (const Segment& s : bad) EXPECT_EQ(s.ID, 0);

  auto read = Must(db_->SegmentsOf(a_));
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].ID, kept);
  // Searching shows that the index entry of the old row survived along with the row.
  auto hits = Must(db_->SearchKeyword("survivor", 10));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].ID, kept);

  std::vector<Shot> shots{MakeShot(0, 1, "g"), MakeShot(kNaN, 2, "g")};
  auto rs = db_->ReplaceShots(a_, shots);
  ASSERT_FALSE(rs);
  EXPECT_TRUE(rs.error().message().starts_with("插入 shot: ")) << rs.error().message();
}

TEST_F(ContentTest, UnknownVideoFailsOnTheForeignKeyUnlessTheListIsEmpty) {
  const std::string unknown = ID(0xdead);
  auto r = ReplaceSegments(unknown, Segments({{0, "orphan"}}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("插入 segment: ")) << r.error().message();
  EXPECT_TRUE(sqlite::IsConstraint(r.error()));
  std::vector<Shot> shots{MakeShot(0, 1, "g")};
  EXPECT_FALSE(db_->ReplaceShots(unknown, shots));
  // With no rows to insert only the delete runs. It matches nothing, so the foreign key is never
  // checked.
  EXPECT_TRUE(ReplaceSegments(unknown, std::vector<Segment>{}));
  EXPECT_TRUE(ReplaceShots(unknown, std::vector<Shot>{}));
}

TEST_F(ContentTest, ShotsKeepTheirGridAndDescription) {
  // Listed against time order: shots[1] starts at 0 and so must be read back first, which also
  // makes it the answer of FirstShotOf.
  std::vector<Shot> shots{MakeShot(10, 20, "frames/x/0002.jpg"),
                          MakeShot(0, 10, "frames/x/0001.jpg", "一只风筝")};
  Must(db_->ReplaceShots(a_, shots));
  auto read = Must(db_->ShotsOf(a_));
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].ID, shots[1].ID);
  EXPECT_EQ(read[0].GridImage, "frames/x/0001.jpg");
  EXPECT_EQ(read[0].Description, "一只风筝");
  EXPECT_EQ(read[1].Description, "");
  EXPECT_EQ(read[1].VideoID, a_);

  EXPECT_EQ(Must(db_->FirstShotOf(a_)).ID, shots[1].ID);
  const Shot by_id = Must(db_->ShotByID(shots[0].ID));
  EXPECT_EQ(by_id.GridImage, "frames/x/0002.jpg");
  EXPECT_EQ(by_id.Start, 10);
  EXPECT_EQ(by_id.End, 20);
}

TEST_F(ContentTest, MissingRowsGiveErrNotFoundItself) {
  Must(ReplaceSegments(a_, Segments({{0, "x"}})));
  const int64_t id = Must(db_->SegmentsOf(a_))[0].ID;
  struct Case {
    std::string_view name;
    Result<void> got;
  };
  // Drops the value and keeps the error, so that results of different types fit into one table.
  auto status = [](const auto& r) -> Result<void> {
    if (r) return {};
    return Fail(r.error());
  };
  // Each lookup misses for its own reason: an id past the only segment, a shot id while no shots
  // are stored, and a video that has segments but no shots.
  const Case cases[] = {
      {"SegmentByID", status(db_->SegmentByID(id + 1))},
      {"ShotByID", status(db_->ShotByID(1))},
      {"FirstShotOf", status(db_->FirstShotOf(a_))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got);
    EXPECT_TRUE(c.got.error().SameAs(ErrNotFound)) << c.got.error().message();
  }
  // The row that does exist is still found, so the misses above are not simply a lookup that fails
  // for everything.
  EXPECT_EQ(Must(db_->SegmentByID(id)).Text, "x");
}

TEST_F(ContentTest, DescriptionsAreWrittenInOneBatch) {
  std::vector<Shot> shots{MakeShot(0, 1, "g1", "old words"), MakeShot(1, 2, "g2")};
  Must(db_->ReplaceShots(a_, shots));
  // The unknown id stands in the middle, so the check of the third update shows that the batch
  // went on past it.
  const std::vector<ShotDescUpdate> updates{
      {.ID = shots[0].ID, .Desc = "a red kite"},
      {.ID = shots[1].ID + 1000, .Desc = "no such shot"},
      {.ID = shots[1].ID, .Desc = "一只风筝"},
  };
  Must(db_->SetShotDescriptions(updates));
  auto read = Must(db_->ShotsOf(a_));
  EXPECT_EQ(read[0].Description, "a red kite");
  EXPECT_EQ(read[1].Description, "一只风筝");
  // "old" came from the replaced description, so the index must drop it. "kite" matches once, as
  // the second description is in Chinese.
  EXPECT_EQ(Indexed("shots_fts", "old"), 0);
  EXPECT_EQ(Indexed("shots_fts", "kite"), 1);

  Must(db_->SetShotDescription(shots[0].ID, "a blue kite"));
  EXPECT_EQ(Must(db_->ShotByID(shots[0].ID)).Description, "a blue kite");
}

// An empty batch must not even begin a transaction: with another connection
// holding the write lock it returns at once instead of waiting it out.
TEST_F(ContentTest, EmptyDescriptionBatchDoesNotTouchTheFile) {
  auto raw = testing::Raw(file());
  // IMMEDIATE takes the write lock at once rather than at the first write.
  Must(raw.Exec("BEGIN IMMEDIATE"));
  EXPECT_TRUE(db_->SetShotDescriptions({}));
  Must(raw.Exec("ROLLBACK"));
}

TEST_F(ContentTest, CountsTellBlankFromNonBlank) {
  Must(ReplaceSegments(a_, Segments({{0, "words"}, {1, "   "}, {2, "\t"}, {3, ""}})));
  std::vector<Shot> shots{MakeShot(0, 1, "g", " "), MakeShot(1, 2, "g", "\n"),
                          MakeShot(2, 3, "g", "seen")};
  Must(db_->ReplaceShots(a_, shots));
  const VideoContentCounts c = Must(db_->VideoContentCountsOf(a_));
  EXPECT_EQ(c.Segments, 4);
  EXPECT_EQ(c.SegmentsNonEmpty, 2);  // "words" and the tab
  EXPECT_EQ(c.Shots, 3);
  EXPECT_EQ(c.ShotsNonEmpty, 2);  // the line break and "seen"

  // No count can be negative, so a sum of 0 proves that all four are 0.
  const VideoContentCounts none = Must(db_->VideoContentCountsOf(ID(0xdead)));
  EXPECT_EQ(none.Segments + none.SegmentsNonEmpty + none.Shots + none.ShotsNonEmpty, 0);
}

TEST_F(ContentTest, CatalogueTalliesListOnlyVideosWithRows) {
  // a_ gets only segments and b_ only shots, so each must be absent from the other map.
  Must(ReplaceSegments(a_, Segments({{0, "x"}, {1, "y"}})));
  std::vector<Shot> shots{MakeShot(0, 1, "frames/b/1.jpg"), MakeShot(1, 2, "frames/b/1.jpg"),
                          MakeShot(2, 3, "frames/b/2.jpg")};
  Must(db_->ReplaceShots(b_, shots));
  const ContentCountsByVideo counts = Must(db_->ContentCounts());
  EXPECT_EQ(counts.Segments, (std::map<std::string, int64_t>{{a_, 2}}));
  EXPECT_EQ(counts.Shots, (std::map<std::string, int64_t>{{b_, 3}}));

  auto grids = Must(db_->AllShotGridImages());
  // The query sets no order, hence the sort. The repeated path has to stay in the list.
  std::sort(grids.begin(), grids.end());
  EXPECT_EQ(grids, (std::vector<std::string>{"frames/b/1.jpg", "frames/b/1.jpg", "frames/b/2.jpg"}));
}

// The tallies are kept between calls: after each change, by this handle,
// another handle or a bare connection, they equal a fresh count.
TEST_F(ContentTest, CatalogueTalliesFollowEveryChange) {
  auto other = Must(DB::Open(file()));
  auto raw = testing::Raw(file());
  struct Step {
    const char* what;
    std::function<void()> change;
  };
  const std::string c = ID(0xc);
  // The steps build on each other. b_ holds two shots and one segment when it is removed, so both
  // maps must lose an entry, and the last delete needs the rows of c that the other handle wrote.
  const std::vector<Step> steps{
      {"first read", [] {}},
      {"segments replaced", [&] { Must(ReplaceSegments(a_, Segments({{0, "x"}, {1, "y"}, {2, "z"}}))); }},
      {"shots replaced", [&] { Must(ReplaceShots(b_, {MakeShot(0, 1, "g"), MakeShot(1, 2, "g")})); }},
      {"segments emptied", [&] { Must(ReplaceSegments(a_, {})); }},
      {"a failed replacement", [&] { EXPECT_FALSE(ReplaceSegments(b_, Segments({{kNaN, "x"}}))); }},
      {"another handle's rows",
       [&] {
         Must(other->UpsertVideo(At(c, "/v/c.mp4")));
         std::vector<Segment> rows = Segments({{0, "c"}});
         Must(other->ReplaceSegments(c, rows));
       }},
      {"segments again", [&] { Must(ReplaceSegments(b_, Segments({{0, "b"}}))); }},
      {"a video removed", [&] { Must(db_->DeleteVideo(b_)); }},
      {"a bare connection's delete", [&] { Must(raw.Exec("DELETE FROM segments WHERE video_id = '" + c + "'")); }},
  };
  // Counts the rows directly for the three videos in use and leaves out zeros, to match the form
  // of ContentCounts.
  auto fresh = [&](std::string_view table) {
    std::map<std::string, int64_t> out;
    for (const std::string& id : {a_, b_, c}) {
      const int64_t n =
          QueryInt(raw, Sprintf("SELECT count(*) FROM %s WHERE video_id = '%s'", table, id));
      if (n > 0) out[id] = n;
    }
    return out;
  };
  for (const Step& step : steps) {
    step.change();
    for (int read = 0; read < 2; ++read) {  // the scan, then what was kept
      const ContentCountsByVideo counts = Must(db_->ContentCounts());
      EXPECT_EQ(counts.Segments, fresh("segments")) << step.what;
      EXPECT_EQ(counts.Shots, fresh("shots")) << step.what;
    }
  }
}

// A reader running beside replacements sees a video's old rows or its new
// ones, never a mix or a half-written list.
TEST_F(ContentTest, ConcurrentReaderSeesOldOrNewNeverHalf) {
  constexpr int kRounds = 60;
  auto version = [](int round) {
    std::vector<Segment> s;
    // Even rounds have 40 lines and odd ones 25, so a list mixed from two rounds can be caught by
    // its length as well as by its texts.
    const int n = round % 2 == 0 ? 40 : 25;  // the two versions differ in length too
    for (int i = 0; i < n; ++i) {
      Segment& row = s.emplace_back();
      row.Start = i;
      row.End = i + 1;
      row.Text = Sprintf("round%d line %d", round, i);
    }
    return s;
  };
  // Stored before the reader starts, because the reader takes an empty list for a failure.
  auto initial = version(0);
  Must(db_->ReplaceSegments(a_, initial));

  std::atomic<bool> done{false}, failed{false};
  std::atomic<int> reads{0};
  std::string broken;  // written by the reader before it sets `failed`
  std::thread reader([&] {
    // Goes on until at least 10 reads are done, even if the writer finishes sooner, so the test
    // cannot pass without having read anything.
    while (!done.load() || reads.load() < 10) {
      auto got = db_->SegmentsOf(a_);
      if (!got || got->empty()) {
        broken = got ? "no rows" : got.error().message();
        failed = true;
        return;
      }
      ++reads;
      const std::string prefix = (*got)[0].Text.substr(0, (*got)[0].Text.find(' '));
      const int round = std::stoi(prefix.substr(5));
      const size_t want = round % 2 == 0 ? 40 : 25;
      bool same_round = true;
      // The added space matters: without it "round1" would also match the lines of "round10".
      for (const Segment& s : *got) same_round = same_round && s.Text.starts_with(prefix + " ");
      if (got->size() != want || !same_round) {
        broken = Sprintf("round %d: %d rows, one round: %t", round, got->size(), same_round);
        failed = true;
        return;
      }
    }
  });
  // Stops early once the reader has failed, as further rounds would add nothing.
  for (int round = 1; round <= kRounds && !failed.load(); ++round) {
    auto rows = version(round);
    Must(db_->ReplaceSegments(a_, rows));
  }
  // Must be set before the join, or a reader without a failure would loop forever.
  done = true;
  reader.join();
  // Read only after the join, so the reader can no longer be writing to it.
  EXPECT_EQ(broken, "");
  EXPECT_GE(reads.load(), 10);
}

}  // namespace
}  // namespace tavik::db
