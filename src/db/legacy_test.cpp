// The conversion of version-1 and version-2 catalogues, with real files.
#include <memory>

#include <gtest/gtest.h>

#include "config/paths.h"
#include "db/db.h"
#include "db/file_hash.h"
#include "db/legacy_fixture.h"
#include "db/test_support.h"
#include "tests/support/process_state.h"

namespace tavik::db {
namespace {

using testing::LegacyCatalogue;
using testing::Must;
using testing::QueryInt;
using testing::QueryText;
using testing::TempDir;
using testing::VideoFile;

// Gives one string per row with the columns joined by "|", so a whole result can be compared at
// once. Rows keep the order of the query, so a query with several rows needs an ORDER BY to be
// comparable.
std::vector<std::string> Texts(sqlite::Connection& conn, const std::string& sql) {
  sqlite::Statement st = Must(conn.Prepare(sql));
  std::vector<std::string> out;
  while (Must(st.Step())) {
    std::string row;
    for (int c = 0; c < st.ColumnCount(); ++c) row += (c ? "|" : "") + st.ColumnText(c);
    out.push_back(row);
  }
  return out;
}

TEST(LegacyConversionTest, DuplicateContentBecomesOneVideoWithBothPaths) {
  TempDir dir;
  // The same bytes under two names; the "done" record wins although the
  // other has more segments.
  const std::string copy = VideoFile(dir, "videos/b-copy.mp4", 1);
  // The same length as the copy gives the same bytes, and so the same content hash for both
  // records.
  const std::string original = VideoFile(dir, "videos/a.mp4", 1);
  const std::string file = IndexDBPath(dir.path());
  int64_t winner_segment = 0, winner_shot = 0, loser_segment = 0;
  {
    // The block ends the legacy connection before DB::Open converts the file.
    LegacyCatalogue legacy(file, 2);
    const int64_t winner = legacy.VideoOf(original, "done");
    const int64_t loser = legacy.VideoOf(copy, "transcribed");
    winner_segment = legacy.Segment(winner, "胜出的记录");
    winner_shot = legacy.Shot(winner, "a red car");
    legacy.Segment(loser, "第一段文字");
    loser_segment = legacy.Segment(loser, "第二段文字", 1);
    // Goes with its record: vectors are copied by the old video id of the winner, and this one is
    // stored under the loser's.
    legacy.Vector("segment", loser_segment, loser);
    legacy.Vector("segment", winner_segment, winner);
    legacy.Vector("shot", winner_shot, winner);
    legacy.Vector("segment", 999, winner);              // no such segment
    legacy.Vector("frame", winner_shot, winner);        // a kind that is not carried over
    // Stored under the winner's video id, so it passes the filter on the video. It is still left
    // out, because its item is not among the segments now belonging to the winner.
    legacy.Vector("segment", loser_segment, winner, "m2");  // the other record's segment
    legacy.KV("embedding_model", "bge");
  }
  auto db = Must(DB::Open(file));
  EXPECT_TRUE(db->OpenWarnings().empty());
  const std::string hash = testing::Sha256sum(original);

  auto videos = Must(db->ListVideos());
  ASSERT_EQ(videos.size(), 1u);
  EXPECT_EQ(videos[0].ID, hash);
  EXPECT_EQ(videos[0].Filepath, config::ResolvePath(original));
  EXPECT_EQ(videos[0].Filename, "a.mp4");
  EXPECT_EQ(videos[0].Status, "done");
  // Duration and Meta are the fixed values the fixture writes into its rows; they show that the
  // probe results are carried over and not computed again.
  EXPECT_EQ(videos[0].Duration, 12.5);
  EXPECT_EQ(videos[0].Meta, "{\"probe\":1}");
  auto paths = Must(db->ListVideoPaths());
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[0].Filepath, config::ResolvePath(original));
  EXPECT_EQ(paths[1].Filepath, config::ResolvePath(copy));
  EXPECT_EQ(paths[1].ID, hash);

  auto raw = testing::Raw(file);
  // The segment keeps its old row id while its video id becomes the hash, which is what keeps the
  // vectors below pointing at the right item.
  EXPECT_EQ(Texts(raw, "SELECT id, video_id, text FROM segments"),
            std::vector<std::string>{Sprintf("%d|%s|胜出的记录", winner_segment, hash)});
  EXPECT_EQ(Texts(raw, "SELECT id, description FROM shots"),
            std::vector<std::string>{Sprintf("%d|a red car", winner_shot)});
  EXPECT_EQ(Texts(raw, "SELECT kind, item_id, chunk, video_id FROM embeddings ORDER BY kind"),
            (std::vector<std::string>{Sprintf("segment|%d|0|%s", winner_segment, hash),
                                      Sprintf("shot|%d|0|%s", winner_shot, hash)}));
  // The conversion drops the full-text tables and builds the new schema, so the index must find
  // the winner's text and nothing of the loser's.
  EXPECT_EQ(QueryInt(raw, "SELECT count(*) FROM segments_fts WHERE segments_fts MATCH '\"胜出的\"'"), 1);
  EXPECT_EQ(QueryInt(raw, "SELECT count(*) FROM segments_fts WHERE segments_fts MATCH '\"第一段\"'"), 0);
  EXPECT_EQ(QueryText(raw, "SELECT v FROM kv WHERE k = 'embedding_model'"), "bge");
  EXPECT_EQ(QueryText(raw, "SELECT v FROM kv WHERE k = 'embedding_version'"), "1");
  EXPECT_EQ(Texts(raw, "SELECT name FROM sqlite_temp_master WHERE name LIKE 'legacy_%'"),
            std::vector<std::string>{});

  // The dropped record held the highest segment id; it is not handed out
  // again.
  Must(raw.Exec("INSERT INTO segments (video_id, start, \"end\", text) VALUES ('" + hash + "', 5, 6, 'new')"));
  // The winner's segment has id 1 and the loser's 2 and 3, so the next id is 4. Without the
  // restored sequence the surviving row 1 would make it 2.
  EXPECT_EQ(raw.LastInsertRowid(), loser_segment + 1);
}

// Two records of one content that differ in one key of the winner order;
// the one listed second, with the higher row id, must win unless only the
// row id differs.
struct WinnerCase {
  // Also names the directory of the case's catalogue, so it must be unique among the cases.
  std::string name;
  std::string first_status, second_status;
  // Blank descriptions such as "" and "  " count as shots but not as described shots, because the
  // order trims them first.
  std::vector<std::string> first_shots, second_shots;  // descriptions
  int first_segments = 0, second_segments = 0;
  // Vectors hang on a record's first segment, so a record with vectors needs at least one segment.
  int first_vectors = 0, second_vectors = 0;
  bool second_wins = true;
};

// In the cases the second record should win, the keys before the deciding one tie and the later
// ones tie or favour the first. With "more segments", for example, described shots tie at 1,
// segments are 1 against 2, and the first has 2 vectors to none. A key out of place would
// therefore change the winner.
TEST(LegacyConversionTest, WinnerFollowsTheSevenKeys) {
  const WinnerCase cases[] = {
      {"done first", "failed", "done", {"x", "y"}, {}, 3, 0, 2, 0},
      {"more described shots", "done", "done", {"", "  "}, {"a", " "}, 2, 0, 2, 0},
      {"more segments", "done", "done", {"a"}, {"b"}, 1, 2, 2, 0},
      {"more shots", "done", "done", {""}, {"", ""}, 1, 1, 2, 0},
      {"more vectors", "done", "done", {}, {}, 1, 1, 0, 1},
      {"analyzing over transcribed", "transcribed", "analyzing", {}, {}, 0, 0, 0, 0},
      {"transcribed over failed", "failed", "transcribed", {}, {}, 0, 0, 0, 0},
      {"failed over pending", "pending", "failed", {}, {}, 0, 0, 0, 0},
      {"failed over an unknown status", "weird", "failed", {}, {}, 0, 0, 0, 0},
      {"lower row id when all else is equal", "done", "done", {"a"}, {"b"}, 1, 1, 0, 0, false},
  };
  TempDir dir;
  // Both files hold the same bytes and are shared by the cases; the conversion just reads them, so
  // each case can start from a new catalogue.
  const std::string first_file = VideoFile(dir, "one.mp4", 1);
  const std::string second_file = VideoFile(dir, "two.mp4", 1);
  for (const WinnerCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir / (c.name + "/index.db");
    {
      LegacyCatalogue legacy(file, 2);
      auto add = [&](const std::string& video_file, const std::string& status,
                     const std::vector<std::string>& shots, int segments, int vectors) {
        const int64_t id = legacy.VideoOf(video_file, status);
        for (size_t i = 0; i < shots.size(); ++i) legacy.Shot(id, shots[i], double(i));
        int64_t first_segment = 0;
        for (int i = 0; i < segments; ++i) {
          const int64_t s = legacy.Segment(id, Sprintf("%s 的第 %d 段", video_file, i), i);
          if (i == 0) first_segment = s;
        }
        // Item ids count up from the first segment and may run past the record's last one. The
        // winner order counts vectors by video id, so such a vector still weighs in.
        for (int i = 0; i < vectors; ++i) legacy.Vector("segment", first_segment + i, id, Sprintf("m%d", i));
      };
      add(first_file, c.first_status, c.first_shots, c.first_segments, c.first_vectors);
      add(second_file, c.second_status, c.second_shots, c.second_segments, c.second_vectors);
    }
    auto db = Must(DB::Open(file));
    auto videos = Must(db->ListVideos());
    ASSERT_EQ(videos.size(), 1u);
    // Both records have the same hash, so the id cannot tell which one won; the path and status
    // can.
    const std::string winner = c.second_wins ? second_file : first_file;
    EXPECT_EQ(videos[0].Filepath, config::ResolvePath(winner));
    EXPECT_EQ(videos[0].Status, c.second_wins ? c.second_status : c.first_status);
    // The losing record still leaves its path behind, whichever side wins.
    EXPECT_EQ(Must(db->ListVideoPaths()).size(), 2u);
  }
}

// Each dropped record fails for a different reason: a wrong time, a wrong size, or no file at all.
// None of them stops the conversion, and the intact record is still converted.
TEST(LegacyConversionTest, RecordsOfGoneOrRewrittenFilesAreDroppedWithAWarning) {
  TempDir dir;
  const std::string kept = VideoFile(dir, "kept.mp4", 1);
  const std::string touched = VideoFile(dir, "touched.mp4", 2, 1600000000);
  const std::string resized = VideoFile(dir, "resized.mp4", 3);
  const std::string gone = dir / "gone.mp4";
  const std::string file = IndexDBPath(dir.path());
  {
    LegacyCatalogue legacy(file, 1);
    legacy.Segment(legacy.VideoOf(kept), "留下");
    // The size is the real one and the recorded time is one second later than the file's, so the
    // time alone causes the mismatch.
    legacy.Video(touched, Must(ReadFile(touched)).size(), 1600000001, "done");
    // Here the time is right and the size of 10 bytes is wrong.
    legacy.Video(resized, 10, 1600000000, "failed");
    // The file was never created, so hashing fails on opening it and the recorded size and time
    // are not compared.
    legacy.Segment(legacy.Video(gone, 10, 1600000000, "transcribed"), "消失");
  }
  auto log = std::make_unique<testsupport::CapturedLog>();
  auto db = DB::Open(file);
  // Copied right after the opening, so later log lines cannot mix into the comparison.
  const std::vector<std::string> lines = log->Messages();
  log.reset();  // the opening's lines only
  ASSERT_TRUE(db) << db.error().message();

  const std::string changed = "文件已变化，请等待文件写入完成后重试";
  // Warnings follow the winner order, not the order of insertion: done, then transcribed, then
  // failed. The transcribed record was inserted last but is reported second.
  const std::vector<std::string> want = {
      Sprintf("旧记录 %s（done）的源文件已不存在或已被改写，跳过该记录的索引（下次扫描会按现有文件重建）: "
              "%s 的大小或修改时间与旧索引不一致: %s", touched, touched, changed),
      Sprintf("旧记录 %s（transcribed）的源文件已不存在或已被改写，跳过该记录的索引（下次扫描会按现有文件重建）: "
              "打开待哈希文件 %s: open %s: no such file or directory", gone, gone, gone),
      Sprintf("旧记录 %s（failed）的源文件已不存在或已被改写，跳过该记录的索引（下次扫描会按现有文件重建）: "
              "%s 的大小或修改时间与旧索引不一致: %s", resized, resized, changed),
  };
  EXPECT_EQ((*db)->OpenWarnings(), want);
  std::vector<std::string> logged;
  for (const std::string& w : want) logged.push_back(Sprintf("tavik: %s：%s", file, w));
  EXPECT_EQ(lines, logged);

  auto videos = Must((*db)->ListVideos());
  ASSERT_EQ(videos.size(), 1u);
  EXPECT_EQ(videos[0].ID, testing::Sha256sum(kept));
  auto raw = testing::Raw(file);
  EXPECT_EQ(Texts(raw, "SELECT text FROM segments"), std::vector<std::string>{"留下"});
  // A version-1 catalogue has neither table, so finding both shows that the conversion supplied
  // them.
  EXPECT_EQ(Texts(raw, "SELECT name FROM sqlite_master WHERE name IN ('embeddings', 'kv')").size(), 2u);
}

// A directory is neither a missing nor a changed file, so it does not count as a record to drop.
// The error ends the whole conversion, and the catalogue must be left as it was.
TEST(LegacyConversionTest, RecordOfADirectoryFailsAndKeepsTheOldCatalogue) {
  TempDir dir;
  const std::string kept = VideoFile(dir, "kept.mp4", 1);
  const std::string folder = dir / "not-a-file.mp4";
  Must(MakeDirs(folder));
  const std::string file = IndexDBPath(dir.path());
  {
    LegacyCatalogue legacy(file, 2);
    legacy.VideoOf(kept);
    legacy.Video(folder, 4096, 1600000000);
  }
  auto db = DB::Open(file);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message(),
            "迁移 v2→v8 失败，旧库已保留；请确认索引目录可读后重新打开索引: 待哈希路径不是普通文件: " + folder);
  auto raw = testing::Raw(file);
  // The old version number, both rows and the integer id column together show that nothing of the
  // conversion was kept.
  EXPECT_EQ(QueryInt(raw, "PRAGMA user_version"), 2);
  EXPECT_EQ(QueryInt(raw, "SELECT count(*) FROM videos"), 2);
  EXPECT_EQ(QueryText(raw, "SELECT type FROM pragma_table_info('videos') WHERE name = 'id'"), "INTEGER");
}

// A kept file that changes after it was hashed, before the conversion ends,
// would be recorded under a hash it no longer has.
TEST(LegacyConversionTest, FileChangedDuringTheConversionFailsIt) {
  TempDir dir;
  const std::string first = VideoFile(dir, "first.mp4", 1);
  const std::string second = VideoFile(dir, "second.mp4", 2);
  const std::string file = IndexDBPath(dir.path());
  {
    LegacyCatalogue legacy(file, 2);
    // Both records are done and have no segments, shots or vectors, so the row id decides and this
    // file is hashed first.
    legacy.VideoOf(first);
    legacy.VideoOf(second);
  }
  internal::MigrationHooksForTesting hooks;
  // Runs after a file is hashed. Once the second is done, the first already has its snapshot, and
  // moving its time makes the final snapshot check fail although its own hashing succeeded.
  hooks.after_hash = [&](const std::string& hashed) {
    if (hashed == second) testing::SetMtime(first, 1700000000);
  };
  internal::SetMigrationHooksForTesting(hooks);
  auto db = DB::Open(file);
  // Cleared before the first assertion, which may leave the test early: the hook refers to locals
  // of this test, and the second opening must run without it.
  internal::SetMigrationHooksForTesting({});
  ASSERT_FALSE(db);
  EXPECT_TRUE(IsFileChanged(db.error())) << db.error().message();
  EXPECT_EQ(db.error().message(),
            "迁移 v2→v8 失败，旧库已保留；请确认索引目录可读后重新打开索引: " +
                config::ResolvePath(first) + ": 文件已变化，请等待文件写入完成后重试");
  auto raw = testing::Raw(file);
  EXPECT_EQ(QueryInt(raw, "PRAGMA user_version"), 2);

  // Once the files hold still, the next opening converts what is there;
  // the touched file no longer matches its record.
  auto again = Must(DB::Open(file));
  // The first file's time is now 1700000000 against a recorded 1600000000, so it is dropped with
  // the one warning. The second still matches and is the one video left.
  EXPECT_EQ(again->OpenWarnings().size(), 1u);
  EXPECT_EQ(Must(again->ListVideos()).size(), 1u);
}

}  // namespace
}  // namespace tavik::db
