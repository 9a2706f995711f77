/*
 * Checks the key-value calls and the folder tally against a fresh catalogue in a temporary
 * directory for each test. Values are written and read through DB, while a second, raw connection
 * to the same file counts stored rows, inserts rows directly or drops a table to show which
 * queries depend on it.
 */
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

class KVStateTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = Must(DB::Open(file())); }
  std::string file() const { return IndexDBPath(dir_.path()); }

  // Declared before db_ and so destroyed after it: the catalogue is released before its directory
  // object goes.
  TempDir dir_;
  std::unique_ptr<DB> db_;
};

// Callers can tell a key never written from one set to the empty string, so the two reads must
// differ.
TEST_F(KVStateTest, MissingKeyIsNoValueAndEmptyValueIsAValue) {
  EXPECT_EQ(Must(db_->KVGet(kVectorEngineKey)), std::nullopt);
  Must(db_->KVSet(kVectorEngineKey, ""));
  EXPECT_EQ(Must(db_->KVGet(kVectorEngineKey)), std::optional<std::string>(""));
}

TEST_F(KVStateTest, SecondWriteReplacesTheFirst) {
  Must(db_->KVSet(kClipModelKey, "clip-vit-b-32"));
  Must(db_->KVSet(kClipModelKey, "中文-clip"));
  EXPECT_EQ(Must(db_->KVGet(kClipModelKey)), std::optional<std::string>("中文-clip"));
  auto raw = testing::Raw(file());
  // A count of 1 shows that the second write updated the row instead of adding another. The
  // literal key also pins the text behind kClipModelKey.
  EXPECT_EQ(QueryInt(raw, "SELECT count(*) FROM kv WHERE k = 'clip_model'"), 1);
}

TEST_F(KVStateTest, StatsOfAnEmptyCatalogue) {
  const FolderStats s = Must(db_->Stats("m"));
  EXPECT_TRUE(s.Videos.empty());
  EXPECT_EQ(s.Segments, 0);
  EXPECT_EQ(s.Shots, 0);
  EXPECT_EQ(s.Embeddings, 0);
  EXPECT_EQ(s.TotalVideos(), 0);
}

TEST_F(KVStateTest, StatsCountEverythingOfTheCatalogue) {
  for (int i = 1; i <= 3; ++i) Must(db_->UpsertVideo(At(ID(i), Sprintf("/v/%d.mp4", i))));
  Must(db_->SetVideoStatus(ID(1), kVideoDone, ""));
  Must(db_->SetVideoStatus(ID(2), kVideoDone, ""));
  Must(db_->SetVideoStatus(ID(3), kVideoFailed, "boom"));
  auto raw = testing::Raw(file());
  // The ids fill the placeholders in order: segments for videos 1, 1 and 2, a shot for video 3,
  // then three vectors for video 1. Two of those are chunks 0 and 1 of one item under model m, the
  // third belongs to another model.
  Must(raw.Exec(Sprintf(
      "INSERT INTO segments (video_id, start, \"end\", text) VALUES ('%s', 0, 1, 'a'), ('%s', 1, 2, 'b'), ('%s', 0, 1, 'c');"
      "INSERT INTO shots (video_id, start, \"end\", grid_image) VALUES ('%s', 0, 5, 'g');"
      "INSERT INTO embeddings (kind, item_id, chunk, video_id, model, dim, vec) VALUES "
      "('segment', 1, 0, '%s', 'm', 1, x'00000000'), ('segment', 1, 1, '%s', 'm', 1, x'00000000'), "
      "('segment', 1, 0, '%s', 'other', 1, x'00000000');",
      ID(1), ID(1), ID(2), ID(3), ID(1), ID(1), ID(1))));

  const FolderStats s = Must(db_->Stats("m"));
  // Video 3 went from done's rival status to its own entry: two done and one failed add up to the
  // total of 3.
  EXPECT_EQ(s.Videos, (std::map<std::string, int64_t>{{"done", 2}, {"failed", 1}}));
  EXPECT_EQ(s.TotalVideos(), 3);
  EXPECT_EQ(s.Segments, 3);
  EXPECT_EQ(s.Shots, 1);
  EXPECT_EQ(s.Embeddings, 2);  // both chunks of model m
}

// Without a model the embeddings table is not read at all: with it gone,
// only the call naming a model fails.
TEST_F(KVStateTest, StatsWithoutAModelDoNotQueryTheVectors) {
  auto raw = testing::Raw(file());
  Must(raw.Exec("DROP TABLE embeddings"));
  EXPECT_EQ(Must(db_->Stats("")).Embeddings, 0);
  EXPECT_FALSE(db_->Stats("m"));
}

}  // namespace
}  // namespace tavik::db
