/*
 * Exercises source rows through a DB opened on a fresh catalogue, with one video already recorded.
 * The tests write with UpsertSource and read back with GetSource or SourcesByVideo; a second, raw
 * connection ages the row and counts rows from outside the handle.
 */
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

class SourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = Must(DB::Open(file()));
    // A source row is refused unless its video exists, so the tests need this one first.
    Must(db_->UpsertVideo(At(a_, "/v/a.mp4")));
  }
  std::string file() const { return IndexDBPath(dir_.path()); }

  // Declared before db_, so the directory outlives the handle when the fixture is destroyed.
  TempDir dir_;
  std::unique_ptr<DB> db_;
  const std::string a_ = ID(0xa);
};

// Fills every writable field but Err, so that a sparser write over it shows which fields were
// cleared.
Source Done(const std::string& id) {
  Source s;
  s.VideoID = id;
  s.Status = kSourceDone;
  s.Engine = "qwen-vl+deepseek";
  s.Path = "sources/" + id + ".vsx";
  s.Title = "海边的一天";
  return s;
}

TEST_F(SourcesTest, EveryWriteReplacesAllFieldsAndRestampsTheRow) {
  Must(db_->UpsertSource(Done(a_)));
  const Source done = Must(db_->GetSource(a_));
  EXPECT_EQ(done.Status, "done");
  EXPECT_EQ(done.Engine, "qwen-vl+deepseek");
  EXPECT_EQ(done.Path, "sources/" + a_ + ".vsx");
  EXPECT_EQ(done.Title, "海边的一天");

  // Backdate the row, then write "running" over it.
  auto raw = testing::Raw(file());
  // Stamps hold whole seconds: without backdating, two writes within one second would look alike
  // and the restamp could not be seen.
  Must(raw.Exec("UPDATE sources SET updated_at = '2000-01-01 00:00:00'"));
  Source running;
  running.VideoID = a_;
  running.Status = kSourceRunning;
  running.UpdatedAt = "1999-01-01 00:00:00";  // ignored
  Must(db_->UpsertSource(running));

  const Source now = Must(db_->GetSource(a_));
  EXPECT_EQ(now.Status, "running");
  EXPECT_EQ(now.Engine, "");
  EXPECT_EQ(now.Path, "");
  EXPECT_EQ(now.Title, "");
  EXPECT_EQ(QueryInt(raw, "SELECT count(*) FROM sources"), 1);
  // Local time now, as SQLite gives it.
  sqlite::Statement st = Must(raw.Prepare(
      "SELECT abs(strftime('%s', ?1) - strftime('%s', datetime('now', 'localtime')))"));
  Must(st.Bind(1, now.UpdatedAt));
  ASSERT_TRUE(Must(st.Step()));
  // Both texts are local times and strftime reads both as UTC, so the zone offset cancels and the
  // difference is in elapsed seconds. The margin of 5 allows for a slow run.
  EXPECT_LE(st.ColumnInt64(0), 5) << now.UpdatedAt;
}

TEST_F(SourcesTest, RefusedWritesLeaveNoRow) {
  Source bad = Done(a_);
  // Dropping one character leaves 63, which fails the length check in validVideoID.
  bad.VideoID = a_.substr(1);
  auto r = db_->UpsertSource(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "video ID 必须是完整文件内容哈希（64 位小写十六进制）");

  // Well formed but never recorded: it passes the id check and is refused by the database, and the
  // constraint error must stay recognisable under the added prefix.
  const std::string unknown = ID(0xdead);
  r = db_->UpsertSource(Done(unknown));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("upsert source " + unknown + ": "))
      << r.error().message();
  EXPECT_TRUE(sqlite::IsConstraint(r.error()));
  EXPECT_TRUE(Must(db_->SourcesByVideo()).empty());
}

TEST_F(SourcesTest, ReadsByVideoAndAll) {
  // The video exists but has no source: GetSource reports ErrNotFound, while the map is simply
  // empty.
  auto missing = db_->GetSource(a_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().SameAs(ErrNotFound));
  EXPECT_TRUE(Must(db_->SourcesByVideo()).empty());

  const std::string b = ID(0xb);
  Must(db_->UpsertVideo(At(b, "/v/b.mp4")));
  Must(db_->UpsertSource(Done(a_)));
  Source failed;
  failed.VideoID = b;
  failed.Status = kSourceFailed;
  failed.Err = "模型超时";
  Must(db_->UpsertSource(failed));
  const auto all = Must(db_->SourcesByVideo());
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all.at(a_).Title, "海边的一天");
  EXPECT_EQ(all.at(b).Err, "模型超时");
  EXPECT_EQ(all.at(b).VideoID, b);
}

TEST_F(SourcesTest, GoesWithItsVideo) {
  Must(db_->UpsertSource(Done(a_)));
  // deleteVideo has no statement naming sources, so this pins that the row goes along with the
  // videos row.
  Must(db_->DeleteVideo(a_));
  auto gone = db_->GetSource(a_);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().SameAs(ErrNotFound));
}

}  // namespace
}  // namespace tavik::db
