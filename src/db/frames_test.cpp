/*
 * Checks frame registration and shot lookup against a catalogue opened in a temporary directory
 * for each test. Calls go through the DB handle, with Must unwrapping results that have to
 * succeed, while the total of frame rows is counted straight from the file. Frames are registered
 * for ids that have no videos row, as they have no key to one; the shot test records its videos
 * first.
 */
#include <optional>

#include <gtest/gtest.h>

#include "db/db.h"
#include "db/test_support.h"

namespace tavik::db {
namespace {

using testing::At;
using testing::ID;
using testing::Must;
using testing::QueryInt;
using testing::TempDir;

class FramesTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = Must(DB::Open(file())); }
  std::string file() const { return IndexDBPath(dir_.path()); }
  int64_t FrameRows() {
    auto raw = testing::Raw(file());
    return QueryInt(raw, "SELECT count(*) FROM frames");
  }

  // Members are destroyed in reverse order, so the handle goes before the directory that holds its
  // file.
  TempDir dir_;
  std::unique_ptr<DB> db_;
};

TEST_F(FramesTest, KnownFramesKeepTheirIdsAndTakeTheNewTimes) {
  const std::string v = ID(1);
  const std::vector<double> every_two{0, 2, 4};
  const auto first = Must(db_->EnsureFrames(v, every_two));
  ASSERT_EQ(first.size(), 3u);
  EXPECT_LT(first[0], first[1]);
  EXPECT_LT(first[1], first[2]);

  // The sampling interval changed from 2 s to 1.5 s.
  const std::vector<double> every_one_and_half{0, 1.5, 3, 4.5, 6};
  const auto second = Must(db_->EnsureFrames(v, every_one_and_half));
  ASSERT_EQ(second.size(), 5u);
  // Seqs 0 to 2 keep their ids while seq 1 moves from 2 s to 1.5 and seq 2 from 4 to 3; seqs 3 and
  // 4 are new rows.
  EXPECT_EQ(std::vector<int64_t>(second.begin(), second.begin() + 3), first);
  EXPECT_GT(second[3], first[2]);
  EXPECT_GT(second[4], second[3]);
  for (size_t i = 0; i < second.size(); ++i) {
    SCOPED_TRACE(i);
    const Frame f = Must(db_->FrameByID(second[i]));
    EXPECT_EQ(f.VideoID, v);
    EXPECT_EQ(f.Seq, static_cast<int>(i));
    // Exact comparison works because these times are multiples of a half, which a double holds
    // without rounding.
    EXPECT_EQ(f.TS, every_one_and_half[i]);
  }

  // A shorter sampling leaves the rows beyond it alone.
  const std::vector<double> two{0, 9};
  EXPECT_EQ(Must(db_->EnsureFrames(v, two)), std::vector<int64_t>(second.begin(), second.begin() + 2));
  // Seq 4 is past the two-entry list and keeps 6; seq 1 is in it and moves from 1.5 to 9.
  EXPECT_EQ(Must(db_->FrameByID(second[4])).TS, 6);
  EXPECT_EQ(Must(db_->FrameByID(second[1])).TS, 9);
  EXPECT_EQ(FrameRows(), 5);
}

TEST_F(FramesTest, EmptyListWritesNothing) {
  EXPECT_TRUE(Must(db_->EnsureFrames(ID(1), {})).empty());
  EXPECT_EQ(FrameRows(), 0);
}

TEST_F(FramesTest, DeletedFramesAreNotFoundAndOtherVideosKeepTheirs) {
  const std::vector<double> times{0, 1};
  const auto gone = Must(db_->EnsureFrames(ID(1), times));
  const auto kept = Must(db_->EnsureFrames(ID(2), times));
  EXPECT_EQ(Must(db_->FrameCountOf(ID(1))), 2);
  Must(db_->DeleteFramesByVideo(ID(1)));
  Must(db_->DeleteFramesByVideo(ID(3)));  // no rows: no failure
  EXPECT_EQ(Must(db_->FrameCountOf(ID(1))), 0);
  EXPECT_EQ(Must(db_->FrameCountOf(ID(2))), 2);
  auto missing = db_->FrameByID(gone[0]);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().SameAs(ErrNotFound)) << missing.error().message();
  EXPECT_EQ(Must(db_->FrameByID(kept[1])).VideoID, ID(2));
  // Registered again, the frames get new ids: their old vectors must not
  // attach to them.
  const auto again = Must(db_->EnsureFrames(ID(1), times));
  // kept[1] is the largest id handed out before this, so a greater one cannot be either of `gone`.
  EXPECT_GT(again[0], kept[1]);
}

TEST_F(FramesTest, ShotAtFindsTheShotHoldingTheTime) {
  const std::string v = ID(1);
  Must(db_->UpsertVideo(At(v, "/v/a.mp4")));
  Must(db_->UpsertVideo(At(ID(2), "/v/b.mp4")));
  auto shot = [](double start, double end, std::string grid) {
    Shot s;
    s.Start = start;
    s.End = end;
    s.GridImage = std::move(grid);
    return s;
  };
  // A gap from 10 to 12, and a shot lying inside another from 15 to 18.
  std::vector<Shot> shots{shot(0, 5, "a"), shot(5, 10, "b"), shot(12, 20, "c"), shot(15, 18, "d")};
  Must(db_->ReplaceShots(v, shots));
  // This shot fills the gap in v, so a lookup at 10 or 11 that ignored the video id would return
  // it instead of failing.
  std::vector<Shot> elsewhere{shot(10, 12, "other video")};
  Must(db_->ReplaceShots(ID(2), elsewhere));

  struct Case {
    double t;
    std::optional<std::string> grid;  // none: not found
  };
  // The edges matter most: 5 belongs to b because a's end is excluded, 10 and 20 are ends with no
  // shot of v starting there, and 16 lies in both c and d but goes to c, which starts earlier.
  const Case cases[] = {
      {-1, std::nullopt}, {0, "a"},  {4.999, "a"},      {5, "b"},          {9.5, "b"},
      {10, std::nullopt}, {11, std::nullopt},           {12, "c"},         {16, "c"},
      {19.9, "c"},        {20, std::nullopt},           {1e9, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    auto got = db_->ShotAt(v, c.t);
    if (!c.grid) {
      ASSERT_FALSE(got) << got->GridImage;
      EXPECT_TRUE(got.error().SameAs(ErrNotFound)) << got.error().message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->GridImage, *c.grid);
    EXPECT_EQ(got->VideoID, v);
  }
  // A video with no shots gives the same ErrNotFound as a gap.
  auto none = db_->ShotAt(ID(3), 1);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().SameAs(ErrNotFound));
}

}  // namespace
}  // namespace tavik::db
