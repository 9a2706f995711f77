/*
 * Exercises the task history store against real SQLite files in temporary directories: creation
 * and upgrade of the schema, refusal of unsuitable files, record round trips, pruning, filtered
 * lists, deletions, concurrent use and a killed writer. Tests fill a store through Add, usually
 * with records from Task, and then compare ids, counts or whole records. Lists come back with the
 * highest seq first, so expected id vectors run downwards. Where the stored form matters, a second
 * plain connection reads or writes the same file.
 */
#include "history/store.h"

#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/format.h"
#include "base/owned_fd.h"
#include "base/strings.h"
#include "platform/sqlite/connection.h"
#include "platform/sqlite/test_support.h"

namespace tavik::history {
namespace {

using sqlite::testing::Must;
using sqlite::testing::QueryInt;
using sqlite::testing::QueryText;
using sqlite::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The id is derived from seq, so Task(7, ...) is "t7" and tests can name records by number. A test
// that needs the two to disagree overwrites ID afterwards.
Record Task(int64_t seq, std::string kind, std::string state, std::string folder = "/v",
            std::string path = "") {
  Record r;
  r.Seq = seq;
  r.ID = Sprintf("t%d", seq);
  r.Kind = std::move(kind);
  r.State = std::move(state);
  r.Folder = std::move(folder);
  r.Path = std::move(path);
  return r;
}

// Keeps the order of `records`, so comparing the result checks the sort order as well as the
// membership.
std::vector<std::string> Ids(const std::vector<Record>& records) {
  std::vector<std::string> ids;
  for (const Record& r : records) ids.push_back(r.ID);
  return ids;
}

std::vector<std::string> AllIds(Store& store) { return Ids(Must(store.List({}))); }

// Ordering by cid gives the order of declaration, which lets the callers check that created_at
// stands last.
std::vector<std::string> Columns(sqlite::Connection& conn) {
  std::vector<std::string> names;
  sqlite::Statement st = Must(conn.Prepare("SELECT name FROM pragma_table_info('tasks') ORDER BY cid"));
  while (Must(st.Step())) names.push_back(st.ColumnText(0));
  return names;
}

TEST(OpenTest, NewFileGetsVersion2WithCreatedAtLastAndThreeIndexes) {
  TempDir dir;
  // Neither cfg nor cfg/deep exists yet, so Open has to create the whole chain of parents.
  const std::string path = dir.File("cfg/deep/history.db");
  auto store = Store::Open(path);
  ASSERT_TRUE(store.has_value()) << store.error().message();
  Must((*store)->Close());

  sqlite::Connection conn = Must(sqlite::Connection::Open(path));
  EXPECT_EQ(QueryInt(conn, "PRAGMA user_version"), 2);
  EXPECT_EQ(QueryText(conn, "PRAGMA journal_mode"), "wal");
  EXPECT_THAT(Columns(conn),
              ElementsAre("seq", "id", "kind", "folder", "path", "video_id", "target", "no_vlm", "state", "error",
                          "total", "done", "skipped", "failed", "elapsed_ms", "current_file", "logs", "started_at",
                          "finished_at", "created_at"));
  EXPECT_EQ(QueryInt(conn, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN "
                           "('idx_tasks_state', 'idx_tasks_kind', 'idx_tasks_folder')"),
            3);
  // sqlite_master keeps the text of the CREATE statement with its comments. The checks below
  // therefore pin wording and spacing: realigning the DDL is enough to fail them.
  const std::string schema = QueryText(conn, "SELECT sql FROM sqlite_master WHERE name = 'tasks'");
  EXPECT_THAT(schema, HasSubstr("AUTOINCREMENT, -- 提交序（新→旧排序键）"));
  EXPECT_THAT(schema, HasSubstr("UNIQUE,              -- 任务 ID（t123，跨重启唯一）"));
}

// Builds a version 1 file by hand, 19 columns without created_at and one row, and checks that
// opening it adds the column, raises the version and keeps the row.
TEST(OpenTest, Version1FileGainsCreatedAt) {
  TempDir dir;
  const std::string path = dir.File("history.db");
  {
    // The inner scope destroys this connection before Store::Open gets the file.
    sqlite::Connection conn = Must(sqlite::Connection::Open(path));
    Must(conn.Exec(
        "CREATE TABLE tasks (seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE, kind TEXT NOT NULL, "
        "folder TEXT NOT NULL DEFAULT '', path TEXT NOT NULL DEFAULT '', video_id TEXT NOT NULL DEFAULT '', "
        "target TEXT NOT NULL DEFAULT '', no_vlm INTEGER NOT NULL DEFAULT 0, state TEXT NOT NULL, "
        "error TEXT NOT NULL DEFAULT '', total INTEGER NOT NULL DEFAULT 0, done INTEGER NOT NULL DEFAULT 0, "
        "skipped INTEGER NOT NULL DEFAULT 0, failed INTEGER NOT NULL DEFAULT 0, elapsed_ms INTEGER NOT NULL "
        "DEFAULT 0, current_file TEXT NOT NULL DEFAULT '', logs TEXT NOT NULL DEFAULT '[]', started_at TEXT NOT "
        "NULL DEFAULT '', finished_at TEXT NOT NULL DEFAULT '');"
        "INSERT INTO tasks (seq, id, kind, state, started_at) VALUES (7, 't7', 'file', 'done', 'x');"
        "PRAGMA user_version=1;"));
  }
  auto store = Must(Store::Open(path));
  Record old = Must(store->Get("t7"));
  // The row is older than the column, so it must read as an empty text and not fail as a missing
  // value.
  EXPECT_EQ(old.CreatedAt, "");
  EXPECT_EQ(old.StartedAt, "x");
  EXPECT_TRUE(old.Logs.empty());
  Must(store->Close());
  sqlite::Connection conn = Must(sqlite::Connection::Open(path));
  EXPECT_EQ(QueryInt(conn, "PRAGMA user_version"), 2);
  // The upgraded table ends with the same column as a newly created one.
  EXPECT_EQ(Columns(conn).back(), "created_at");
}

// One file that Open must turn down: `prepare` builds it at the given path and `want` is the
// entire error message, not a part of it.
struct RefusalCase {
  const char* name;
  std::function<void(const std::string& path)> prepare;
  std::string want;  // "{path}" stands for the file's path
};

// GoogleTest finds this by argument-dependent lookup and prints the name of a failing case instead
// of the raw bytes of the struct.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RefusalTest, GivesTheMessageAndLeavesTheFileAlone) {
  const RefusalCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.File("history.db");
  c.prepare(path);
  // Taken after prepare and before Open, so the comparison at the end shows whether a refused Open
  // wrote to the database file.
  const std::string before = Must(ReadFile(path));
  auto store = Store::Open(path);
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().message(), strings::ReplaceAll(c.want, "{path}", path));
  EXPECT_EQ(Must(ReadFile(path)), before);
}

INSTANTIATE_TEST_SUITE_P(
    Files, RefusalTest,
    ::testing::Values(
        RefusalCase{"newer schema",
                    [](const std::string& path) {
                      sqlite::Connection conn = Must(sqlite::Connection::Open(path));
                      // Version 3 is one above the supported 2. The file has no tasks table
                      // either, yet the message must be about the version.
                      Must(conn.Exec("CREATE TABLE other (x); PRAGMA user_version=3"));
                      // Moves any write-ahead log into the database file and empties it, so the
                      // bytes the test reads as `before` already contain version 3.
                      Must(conn.Exec("PRAGMA wal_checkpoint(TRUNCATE)"));
                    },
                    "任务历史库 schema 版本 3 高于当前支持的 2（请升级 Tavik）"},
        RefusalCase{"not a database",
                    [](const std::string& path) { Must(WriteFile(path, std::string(4096, 'z'))); },
                    "执行 PRAGMA journal_mode=WAL: file is not a database"}));

// "plain" is a regular file, so it cannot serve as the parent directory. Only the start of the
// message is compared, because the rest is the reason for the failure. The parameterized tests
// register as Files/RefusalTest, so this plain TEST can share the name.
TEST(RefusalTest, ParentThatCannotBeMade) {
  TempDir dir;
  Must(WriteFile(dir.File("plain"), "x"));
  auto store = Store::Open(dir.File("plain/history.db"));
  ASSERT_FALSE(store.has_value());
  EXPECT_THAT(store.error().message(), ::testing::StartsWith("创建目录 " + dir.File("plain") + ": "));
}

TEST(RecordTest, EveryFieldRoundTrips) {
  TempDir dir;
  auto store = Must(Store::Open(dir.File("history.db")));
  // Every field gets a value other than its default, so one that is not written or not read back
  // breaks the equality. ElapsedMs does not fit in 32 bits, and the log lines carry leading
  // blanks, quotes and a line feed that the stored JSON must preserve. A new field belongs here
  // too.
  Record r{.Seq = 42,
           .ID = "t42",
           .Kind = "file",
           .Folder = "/v",
           .Path = "/v/a.mp4",
           .VideoID = "ab12",
           .Target = "a.mp4",
           .NoVLM = true,
           .State = "failed",
           .Error = "转写失败: \"x\"",
           .Total = 3,
           .Done = 1,
           .Skipped = 1,
           .Failed = 1,
           .ElapsedMs = 1234567890123,
           .CurrentFile = "/v/a.mp4",
           .Logs = {"  ✅ 第一行", "第二行 \"引号\"\n"},
           .CreatedAt = "2024-05-01T10:00:00+08:00",
           .StartedAt = "2024-05-01T10:00:01+08:00",
           .FinishedAt = "2024-05-01T10:00:02+08:00"};
  ASSERT_TRUE(store->Add(r).has_value());
  EXPECT_EQ(Must(store->Get("t42")), r);
  EXPECT_EQ(Must(store->List({})), std::vector<Record>{r});
}

TEST(RecordTest, NoLogLinesAreStoredAsNullAndReadBackEmpty) {
  TempDir dir;
  const std::string path = dir.File("history.db");
  auto store = Must(Store::Open(path));
  Must(store->Add(Task(1, "file", "done")));
  // Opened while the store still holds the file, to see the raw column and to plant rows that Add
  // would not produce.
  sqlite::Connection conn = Must(sqlite::Connection::Open(path));
  EXPECT_EQ(QueryText(conn, "SELECT logs FROM tasks WHERE id = 't1'"), "null");
  // Values that do not decode as a list of texts read as no lines.
  Must(conn.Exec("INSERT INTO tasks (id, kind, state, logs, no_vlm) VALUES ('t2', 'file', 'done', '[1,2]', 2),"
                 "('t3', 'file', 'done', 'not json', 1)"));
  // '[1,2]' is valid JSON with elements of the wrong type, while 'not json' does not parse at all.
  // Both must give a readable record, not an error.
  Record two = Must(store->Get("t2"));
  EXPECT_TRUE(two.Logs.empty());
  // A stored 2 reads as false and a stored 1 as true, so the column is not simply tested for being
  // nonzero.
  EXPECT_FALSE(two.NoVLM);
  Record three = Must(store->Get("t3"));
  EXPECT_TRUE(three.Logs.empty());
  EXPECT_TRUE(three.NoVLM);
  EXPECT_TRUE(Must(store->Get("t1")).Logs.empty());
}

TEST(RecordTest, GetOfAnUnknownIdIsNotFound) {
  TempDir dir;
  auto store = Must(Store::Open(dir.File("history.db")));
  auto r = store->Get("t9");
  ASSERT_FALSE(r.has_value());
  // Callers recognise a missing record by this error value. The retention test relies on it to
  // tell pruned records from other failures.
  EXPECT_TRUE(Is(r.error(), ErrNotFound));
  EXPECT_EQ(r.error().message(), "history: 未找到");
}

// Breaks each of the two uniqueness rules on its own. Add must report the collision under the id
// of the new record and must not replace the stored row.
TEST(RecordTest, StoredIdOrSeqFailsTheInsertAndChangesNothing) {
  TempDir dir;
  auto store = Must(Store::Open(dir.File("history.db")));
  Must(store->Add(Task(1, "file", "done")));
  Record same_id = Task(2, "folder", "failed");
  // Seq 2 is free, so only the id collides.
  same_id.ID = "t1";
  auto r = store->Add(same_id);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "落任务历史 t1: UNIQUE constraint failed: tasks.id");
  Record same_seq = Task(1, "folder", "failed");
  // The id t99 is free, so only the seq collides.
  same_seq.ID = "t99";
  r = store->Add(same_seq);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "落任务历史 t99: UNIQUE constraint failed: tasks.seq");
  std::vector<Record> all = Must(store->List({}));
  ASSERT_EQ(all.size(), 1u);
  // The rejected records had another kind and state, so an insert that overwrote the row would
  // show here.
  EXPECT_EQ(all[0], Task(1, "file", "done"));
}

// The limits count per state: adding a done record pushes out the oldest done one, whatever the
// other states hold. By the end seq has run to 2003 while 1500 + 500 + 1 = 2001 records remain,
// only t3 and t1 having been pruned.
TEST(RetentionTest, KeepsTheNewest1500DoneAnd500Failed) {
  TempDir dir;
  auto store = Must(Store::Open(dir.File("history.db")));
  int64_t seq = 0;
  Must(store->Add(Task(++seq, "file", "failed")));  // t1, oldest failed
  Must(store->Add(Task(++seq, "file", "running")));  // other states are never pruned
  for (int i = 0; i < 1500; ++i) Must(store->Add(Task(++seq, "file", "done")));  // t3..t1502
  EXPECT_EQ(Must(store->CountsByState()), (std::map<std::string, int64_t>{{"done", 1500}, {"failed", 1}, {"running", 1}}));
  Must(store->Add(Task(++seq, "file", "done")));  // the 1501st
  // t1 is older than t3 but failed, so it stays. The new record is t1503, and t4 becomes the
  // oldest done one.
  EXPECT_TRUE(Is(store->Get("t3").error(), ErrNotFound));
  EXPECT_TRUE(store->Get("t4").has_value());
  EXPECT_EQ(Must(store->CountsByState()), (std::map<std::string, int64_t>{{"done", 1500}, {"failed", 1}, {"running", 1}}));
  // With t1 this makes exactly 500 failed records, t1504 to t2002 being the new ones, so nothing
  // may go yet.
  for (int i = 0; i < 499; ++i) Must(store->Add(Task(++seq, "file", "failed")));
  EXPECT_TRUE(store->Get("t1").has_value());
  Must(store->Add(Task(++seq, "file", "failed")));  // the 501st
  EXPECT_TRUE(Is(store->Get("t1").error(), ErrNotFound));
  EXPECT_EQ(Must(store->CountsByState()), (std::map<std::string, int64_t>{{"done", 1500}, {"failed", 500}, {"running", 1}}));
  // The highest seq, 2003, and not the number of rows, 2001.
  EXPECT_EQ(Must(store->MaxSeq()), seq);
}

TEST(QueryTest, MaxSeqListAndCounts) {
  TempDir dir;
  auto store = Must(Store::Open(dir.File("history.db")));
  // An empty table gives 0 and not an error, so a caller can count on from it in a new file.
  EXPECT_EQ(Must(store->MaxSeq()), 0);
  EXPECT_TRUE(Must(store->CountsByState()).empty());
  // The seqs go in as 3, 1, 7, 5, 9, so the expected order can only come from sorting by seq and
  // not from the order of insertion.
  Must(store->Add(Task(3, "file", "done", "/a")));
  Must(store->Add(Task(1, "folder", "failed", "/a")));
  Must(store->Add(Task(7, "file", "failed", "/b")));
  // The trailing slash makes this another folder for List, which compares the text as stored: the
  // filter "/a" must not find t5.
  Must(store->Add(Task(5, "describe", "done", "/a/")));
  Must(store->Add(Task(9, "file", "running", "/a")));
  EXPECT_EQ(Must(store->MaxSeq()), 9);

  struct Case {
    const char* name;
    Filter filter;
    std::vector<std::string> want;
  };
  // Values within one field are alternatives, different fields must all hold, and an empty field
  // restricts nothing. With states done or failed and kind file, t9 drops out as running, t5 and
  // t1 by their kind, which leaves t7 and t3.
  const Case cases[] = {
      {"everything, newest first", {}, {"t9", "t7", "t5", "t3", "t1"}},
      {"states and kind together", {.States = {"done", "failed"}, .Kinds = {"file"}}, {"t7", "t3"}},
      {"one kind", {.Kinds = {"describe"}}, {"t5"}},
      {"folder exactly, not canonical", {.Folder = "/a"}, {"t9", "t3", "t1"}},
      {"all three", {.States = {"failed"}, .Kinds = {"folder", "file"}, .Folder = "/a"}, {"t1"}},
      {"no match", {.States = {"queued"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Ids(Must(store->List(c.filter))), c.want);
  }
  EXPECT_EQ(Must(store->CountsByState()),
            (std::map<std::string, int64_t>{{"done", 2}, {"failed", 2}, {"running", 1}}));
  // Clear returns how many records it removed.
  EXPECT_EQ(Must(store->Clear()), 5);
  EXPECT_TRUE(AllIds(*store).empty());
  // MaxSeq does not remember the 9 reached before Clear.
  EXPECT_EQ(Must(store->MaxSeq()), 0);
}

// A real folder with a link to it, so canonical forms differ from given ones.
class DeleteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only these directories exist. The tests never create the files or other folders they name,
    // so the canonical form has to be found for paths whose last parts are missing.
    Must(MakeDirs(dir_.File("videos/a")));
    Must(MakeDirs(dir_.File("videos/b")));
    char canonical[PATH_MAX];
    // The temporary directory may itself lie behind a link, so its path is resolved first. Without
    // that, folder_ might not be canonical and the comparisons would test something else.
    ASSERT_NE(realpath(dir_.File("videos").c_str(), canonical), nullptr);
    folder_ = canonical;
    link_ = dir_.File("link");
    // From here link_ + "/a" and folder_ + "/a" name the same directory under different texts.
    ASSERT_EQ(symlink(folder_.c_str(), link_.c_str()), 0);
    store_ = Must(Store::Open(dir_.File("history.db")));
  }

  // An empty `folder` stands for folder_. The state is fixed to done, since the deletions here are
  // told apart by kind, path, video and folder.
  void Add(int64_t seq, std::string kind, std::string path, std::string video_id = "", std::string target = "",
           std::string folder = "") {
    Record r = Task(seq, std::move(kind), "done", folder.empty() ? folder_ : folder, std::move(path));
    r.VideoID = std::move(video_id);
    r.Target = std::move(target);
    Must(store_->Add(r));
  }

  // Declared before store_, so it is destroyed after it and the directory outlives the open store.
  TempDir dir_;
  std::string folder_;
  std::string link_;
  std::unique_ptr<Store> store_;
};

// A record goes when its folder matches and either its path or its video id does, unless it is
// itself a removal. That takes t1 by path and t4 and t7 by video, hence the count of 3.
TEST_F(DeleteTest, ByPathMatchesPathOrVideoAndKeepsRemovals) {
  const std::string clip = folder_ + "/a/clip.mp4";
  Add(1, "file", clip);
  Add(2, "remove", clip);
  Add(3, "remove_dir", clip);
  // Description records here have no path, and t4 and t5 even share their target name. Only the
  // video id tells them apart.
  Add(4, "describe", "", "vid-a", "clip.mp4");
  Add(5, "describe", "", "vid-b", "clip.mp4");    // b/clip.mp4: same name, other video
  Add(6, "file", folder_ + "/b/clip.mp4", "vid-b");
  Add(7, "file", "", "vid-a");                    // the same video under another task
  Add(8, "file", clip, "", "", dir_.File("other"));  // same path, other folder
  Add(9, "folder", "");

  // Given through the link: folder and path match in canonical form.
  EXPECT_EQ(Must(store_->DeleteByPath(link_, link_ + "/a/clip.mp4", "vid-a")), 3);
  EXPECT_EQ(AllIds(*store_), (std::vector<std::string>{"t9", "t8", "t6", "t5", "t3", "t2"}));
}

// An empty video id must not act as a match: t2 has one as well and stays. The path has to be
// equal as a whole, so clip.mp4.bak stays although it begins with the given path.
TEST_F(DeleteTest, ByPathWithoutVideoIdMatchesOnlyThePath) {
  const std::string clip = folder_ + "/a/clip.mp4";
  Add(1, "file", clip, "vid-a");
  Add(2, "file", "", "");
  Add(3, "file", folder_ + "/a/clip.mp4.bak");
  EXPECT_EQ(Must(store_->DeleteByPath(folder_, clip, "")), 1);
  EXPECT_EQ(AllIds(*store_), (std::vector<std::string>{"t3", "t2"}));
}

// Each name contains characters that mean something to LIKE, GLOB or SQL quoting, along with
// neighbours that a pattern or a bare text prefix would wrongly take. For "a_b", axb/z.mp4 would
// fall to a wildcard and a_bc/z.mp4 to a prefix that does not stop at a slash.
TEST_F(DeleteTest, ByDirIsALiteralPrefixOfWholeNames) {
  struct Case {
    const char* name;
    std::string dir;                 // below the folder
    std::vector<std::string> paths;  // below the folder; those starting with "+" must go
  };
  const Case cases[] = {
      {"underscore", "a_b", {"+a_b", "+a_b/x.mp4", "+a_b/sub/y.mp4", "axb/z.mp4", "a_bc/z.mp4", "a_b.mp4"}},
      {"percent", "50%", {"+50%/x.mp4", "500/x.mp4", "50x/y.mp4", "50%off/z.mp4"}},
      {"quotes", "it's \"q\"", {"+it's \"q\"/x.mp4", "it's/x.mp4", "its \"q\"/x.mp4"}},
      {"backslash and brackets", "a\\[1]*", {"+a\\[1]*/x.mp4", "a\\1/x.mp4", "a[1]x/y.mp4"}},
      {"trailing slash and dots given", "d/./e/../e//", {"+d/e/x.mp4", "+d/e", "d/ee/x.mp4", "d/x.mp4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The store is shared by all cases, so each starts empty and numbers its records from t1
    // again.
    Must(store_->Clear());
    int64_t seq = 0;
    std::vector<std::string> want;
    for (const std::string& p : c.paths) {
      const bool goes = p.front() == '+';
      const std::string path = folder_ + "/" + (goes ? p.substr(1) : p);
      Add(++seq, "file", path);
      // Inserted at the front because List returns the newest first while the records are added
      // oldest first.
      if (!goes) want.insert(want.begin(), Sprintf("t%d", seq));
    }
    // Names the directory itself, yet it has to survive: the record of a removal is not deleted by
    // that removal.
    Add(++seq, "remove_dir", folder_ + "/" + c.dir);
    want.insert(want.begin(), Sprintf("t%d", seq));
    // All records less those kept. For "a_b" that is 6 paths + 1 removal - 4 kept = 3.
    EXPECT_EQ(Must(store_->DeleteByDir(folder_, folder_ + "/" + c.dir)),
              static_cast<int64_t>(c.paths.size() + 1 - want.size()));
    EXPECT_EQ(AllIds(*store_), want);
  }
}

// Both sides are brought to canonical form: the link given as argument and the path in the record.
// t2 was stored through the link and still goes, while t3 lies in another directory and t4 belongs
// to another folder.
TEST_F(DeleteTest, ByDirThroughALinkMatchesCanonicalPaths) {
  Add(1, "file", folder_ + "/a/x.mp4");
  Add(2, "file", link_ + "/a/y.mp4");  // recorded as given, not canonical
  Add(3, "file", folder_ + "/b/z.mp4");
  Add(4, "file", folder_ + "/a/w.mp4", "", "", dir_.File("other"));
  EXPECT_EQ(Must(store_->DeleteByDir(link_, link_ + "/a")), 2);
  EXPECT_EQ(AllIds(*store_), (std::vector<std::string>{"t4", "t3"}));
}

TEST(ConcurrencyTest, WritersAndReadersFromManyThreads) {
  TempDir dir;
  auto store = Must(Store::Open(dir.File("history.db")));
  // Each writer adds 100 done and 100 failed records, 400 of either in total. Both stay below the
  // retention limits of 1500 and 500, so pruning cannot disturb the final count. Check this again
  // before raising the numbers.
  constexpr int kWriters = 4;
  constexpr int kEach = 200;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // `w` is captured by value, because the loop changes it while the threads are running.
    threads.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        // Gives every writer its own block, 1 to 200, 201 to 400 and so on, so no two threads
        // collide on seq or id.
        const int64_t seq = 1 + w * kEach + i;
        ASSERT_TRUE(store->Add(Task(seq, "file", i % 2 ? "done" : "failed", "/v", Sprintf("/v/%d", seq))).has_value());
        if (i % 50 == 0) {
          // Removes exactly the record just added, whose path equals the directory given. "/v/1"
          // does not take "/v/10", since whole names are compared.
          ASSERT_TRUE(store->DeleteByDir("/v", Sprintf("/v/%d", seq)).has_value());
        }
      }
    });
  }
  // The readers check only that the calls succeed. What they see depends on the timing.
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(store->List({.States = {"done"}}).has_value());
        ASSERT_TRUE(store->CountsByState().has_value());
        ASSERT_TRUE(store->MaxSeq().has_value());
      }
    });
  }
  // The threads use the store by reference, so all must end before the counts are taken and the
  // store goes.
  for (std::thread& t : threads) t.join();
  auto counts = Must(store->CountsByState());
  // Each writer deletes at i = 0, 50, 100 and 150, so 800 - 4 * 4 = 784 records remain.
  EXPECT_EQ(counts["done"] + counts["failed"], kWriters * kEach - kWriters * (kEach / 50));
}

// Adds records without end, reporting each id once Add returned.
[[noreturn]] void RunAdder(const std::string& path, int out) {
  auto store = Store::Open(path);
  if (!store) _exit(2);
  for (int64_t seq = 1;; ++seq) {
    Record r = Task(seq, "file", seq % 3 ? "done" : "failed", "/v", Sprintf("/v/%d.mp4", seq));
    r.Logs = {"一行", "两行"};
    if (!(*store)->Add(r)) _exit(3);
    const std::string line = r.ID + "\n";
    // Must come after Add: an id reported earlier could be missing after the kill without the
    // store having lost anything.
    if (write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(4);
  }
}

TEST(CrashTest, KillDuringAddsKeepsEveryAddedRecord) {
  TempDir dir;
  const std::string path = dir.File("history.db");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  OwnedFd from_child(fds[0]), to_parent(fds[1]);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    from_child.reset();
    RunAdder(path, to_parent.get());
  }
  // The parent has to give up its copy of the write end. Otherwise read would never report the end
  // of input if the child died early, and the loop below would hang.
  to_parent.reset();
  std::vector<std::string> added;
  std::string buf;
  char chunk[256];
  while (added.size() < 300) {
    const ssize_t got = read(from_child.get(), chunk, sizeof chunk);
    // The child has ended or the read failed. The checks after the kill then report it, as too few
    // ids were collected.
    if (got <= 0) break;
    buf.append(chunk, static_cast<size_t>(got));
    // A read may end inside an id, so whatever follows the last line feed waits in buf. If one
    // chunk ends in "t5" and the next starts with "7\n", the id comes out as t57.
    for (size_t nl; (nl = buf.find('\n')) != std::string::npos; buf.erase(0, nl + 1)) {
      added.push_back(buf.substr(0, nl));
    }
  }
  // SIGKILL cannot be caught, so the child gets no chance to close the store or finish a write in
  // progress.
  kill(pid, SIGKILL);
  int status = 0;
  // Waits until the child is really gone, so that its locks on the file are released before the
  // store is opened again.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  from_child.reset();
  // A child that stopped by itself with one of its exit codes fails here, as the test is about
  // being killed in the middle of adding.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  ASSERT_GE(added.size(), 300u);

  auto store = Store::Open(path);
  ASSERT_TRUE(store.has_value()) << store.error().message();
  for (const std::string& id : added) {
    auto r = (*store)->Get(id);
    ASSERT_TRUE(r.has_value()) << id;
    EXPECT_EQ(r->Logs, (std::vector<std::string>{"一行", "两行"}));
  }
  // Ids start at t1 without gaps, so the highest seq is at least the number reported. It may be
  // higher, because the child can add records whose ids were never read.
  EXPECT_GE(Must((*store)->MaxSeq()), static_cast<int64_t>(added.size()));
  Must((*store)->Close());
  sqlite::Connection conn = Must(sqlite::Connection::Open(path));
  EXPECT_EQ(QueryText(conn, "PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace tavik::history
