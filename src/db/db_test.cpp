/*
 * Tests the catalogue handle against real files in temporary directories, from path layout and
 * opening through pool sizing and wait gauges to concurrent use. Must unwraps the results a test
 * takes for granted, while a result under test is kept and its error inspected, often by its exact
 * text, so the wording of messages is part of what is checked. Where the handle's own word is not
 * enough, the tests look at the file system, a raw connection or the sqlite3 program. The wait
 * gauges are shared by the whole process, so their test relies on earlier handles being gone.
 */
#include "db/db.h"

#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/context.h"
#include "base/file.h"
#include "db/internal/connections.h"
#include "db/test_support.h"
#include "obs/metrics.h"

namespace tavik::db {
namespace {

using namespace std::chrono_literals;
using testing::At;
using testing::ID;
using testing::Must;
using testing::TempDir;

// None of these folders is created here, so the expected paths follow from the text alone: a
// trailing slash makes no difference, "/v/./a/../b" folds to "/v/b", and a relative folder stays
// relative.
TEST(CatalogueFilesTest, LieInTheFoldersDataDirectory) {
  struct Case {
    std::string_view folder, index, vectors, frames;
  };
  const Case cases[] = {
      {"/v/movies", "/v/movies/.tavik/index.db", "/v/movies/.tavik/vectors.db",
       "/v/movies/.tavik/frames"},
      {"/v/movies/", "/v/movies/.tavik/index.db", "/v/movies/.tavik/vectors.db",
       "/v/movies/.tavik/frames"},
      {"/v/./a/../b", "/v/b/.tavik/index.db", "/v/b/.tavik/vectors.db", "/v/b/.tavik/frames"},
      {"rel", "rel/.tavik/index.db", "rel/.tavik/vectors.db", "rel/.tavik/frames"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(IndexDBPath(c.folder), c.index);
    EXPECT_EQ(VectorsDBPath(c.folder), c.vectors);
    EXPECT_EQ(FramesDir(c.folder), c.frames);
  }
}

// What the sqlite3 program says the file's schema version is.
std::string UserVersionBySqliteProgram(const std::string& file) {
  std::string cmd = "/usr/bin/sqlite3 '" + file + "' 'pragma user_version'";
  FILE* p = popen(cmd.c_str(), "r");
  // No version number equals this text, so the caller's comparison fails and shows the reason.
  if (p == nullptr) return "popen failed";
  char out[64] = {};
  size_t n = fread(out, 1, sizeof(out) - 1, p);
  pclose(p);
  // The newline that the program prints is kept, which is why the caller expects "8\n" and not
  // "8".
  return std::string(out, n);
}

TEST(OpenTest, CreatesTheDataDirectoryAndACurrentCatalogue) {
  // Checked first because popen starts a shell, which succeeds even when the program is missing;
  // the version would then just read as empty text.
  ASSERT_EQ(access("/usr/bin/sqlite3", X_OK), 0) << "the sqlite3 program is needed (apt-get install sqlite3)";
  TempDir dir;
  // With mask 022 a directory asked for with 0777 comes out as 0755, whatever mask the test was
  // started with. The mask belongs to the whole process, so it is put back before an assertion can
  // leave the test.
  const mode_t old_mask = umask(022);
  auto db = DB::Open(IndexDBPath(dir.path()));
  umask(old_mask);
  ASSERT_TRUE(db) << db.error().message();
  struct stat st {};
  ASSERT_EQ(stat((dir / ".tavik").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0755);
  EXPECT_TRUE((*db)->OpenWarnings().empty());
  ASSERT_TRUE((*db)->Close());
  EXPECT_EQ(UserVersionBySqliteProgram(IndexDBPath(dir.path())), "8\n");
}

TEST(OpenTest, ReopeningACurrentCatalogueChangesNoSchema) {
  TempDir dir;
  const std::string file = IndexDBPath(dir.path());
  {
    auto db = Must(DB::Open(file));
    Must(db->UpsertVideo(At(ID(1), "/v/a.mp4")));
  }
  auto raw = testing::Raw(file);
  // SQLite raises this counter when the schema changes, so an equal value after the second open
  // shows that no CREATE or ALTER was run again.
  const int64_t schema_version = testing::QueryInt(raw, "PRAGMA schema_version");
  auto db = Must(DB::Open(file));
  EXPECT_EQ(testing::QueryInt(raw, "PRAGMA schema_version"), schema_version);
  EXPECT_EQ(Must(db->GetVideo(ID(1))).Filepath, "/v/a.mp4");
}

TEST(OpenTest, OpenExistingCreatesNothingAndOpensWhatIsThere) {
  TempDir dir;
  const std::string file = IndexDBPath(dir.path());
  auto missing = DB::OpenExisting(file);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error())) << missing.error().message();
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // system's own reason after it open.
  EXPECT_EQ(missing.error().message().rfind("打开索引库 " + file + ": ", 0), 0u) << missing.error().message();
  struct stat st {};
  EXPECT_NE(stat((dir / ".tavik").c_str(), &st), 0) << "the data directory was created";
  {
    auto db = Must(DB::Open(file));
    Must(db->UpsertVideo(At(ID(1), "/v/a.mp4")));
  }
  auto db = Must(DB::OpenExisting(file));
  EXPECT_EQ(Must(db->GetVideo(ID(1))).Filepath, "/v/a.mp4");
}

// A folder's own open makes its data directory, but a folder that went
// stays gone: no empty shell holding only ".tavik" comes back.
TEST(OpenTest, OpenInFolderMakesTheDataDirectoryButNeverTheFolder) {
  TempDir dir;
  const std::string folder = dir / "videos";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  {
    auto db = Must(DB::OpenInFolder(folder));
    Must(db->UpsertVideo(At(ID(1), "/v/a.mp4")));
  }
  // The handle and the result are temporaries that live until the comparison has finished, so
  // Filepath is still there when it is read.
  EXPECT_EQ(Must(DB::OpenInFolder(folder))->GetVideo(ID(1))->Filepath, "/v/a.mp4");

  ASSERT_TRUE(RemoveAll(folder));
  auto gone = DB::OpenInFolder(folder);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsNotExist(gone.error())) << gone.error().message();
  // The message names the data directory and not the database file, because making that directory
  // is the first step that fails once the folder is gone.
  EXPECT_EQ(gone.error().message().rfind("创建索引目录 " + folder + "/.tavik: ", 0), 0u) << gone.error().message();
  struct stat st {};
  EXPECT_NE(stat(folder.c_str(), &st), 0) << "the folder was made again";
}

// Folder names come from outside; none of these may become connection
// parameters or a URI.
TEST(OpenTest, FolderNamesAreFileNamesNotURIs) {
  TempDir dir;
  // In a URI "?" starts the parameters, "#" starts a fragment and "%3F" stands for "?", so each
  // name would be cut or changed if it were parsed as one.
  for (std::string_view name : {"a?mode=ro", "b#frag", "file:c?mode=memory&cache=shared", "d%3F"}) {
    SCOPED_TRACE(name);
    const std::string folder = dir / name;
    {
      auto db = Must(DB::Open(IndexDBPath(folder)));
      Must(db->UpsertVideo(At(ID(7), folder + "/x.mp4")));
      Must(db->Close());
    }
    struct stat st {};
    // The file must be on disk under the literal name; an in-memory database or a shortened name
    // would leave nothing at this path.
    EXPECT_EQ(stat(IndexDBPath(folder).c_str(), &st), 0);
    auto db = Must(DB::Open(IndexDBPath(folder)));
    EXPECT_EQ(Must(db->GetVideo(ID(7))).Filepath, folder + "/x.mp4");
  }
}

// A real database file whose first page keeps its 100-byte header and has
// garbage after it: SQLite takes it for a database and then finds it broken.
std::string HeaderThenGarbage(const TempDir& dir) {
  const std::string good = dir / "good.db";
  {
    auto conn = Must(sqlite::Connection::Open(good));
    Must(conn.Exec("CREATE TABLE t (a); INSERT INTO t VALUES (1)"));
    // With a rollback journal the committed pages are in the main file and not in a -wal file
    // beside it, so the bytes read below are the whole database.
    Must(conn.Exec("PRAGMA journal_mode=DELETE"));
  }
  std::string bytes = Must(ReadFile(good));
  std::fill(bytes.begin() + 100, bytes.end(), '\x5a');
  return bytes;
}

// The file opens (SQLite opens lazily); the first statement on it fails.
TEST(OpenTest, CorruptFileFailsAtTheJournalPragmaAndStaysAsItWas) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  };
  // The two cases break at different depths. Without SQLite's header the file is no database at
  // all; with the header intact it is accepted as one, and its first page then proves malformed.
  const Case cases[] = {
      {"garbage", std::string(8192, '\x5a'), "执行 PRAGMA journal_mode=WAL: file is not a database"},
      {"header then garbage", HeaderThenGarbage(dir),
       "执行 PRAGMA journal_mode=WAL: database disk image is malformed"},
  };
  const std::string file = IndexDBPath(dir.path());
  Must(MakeDirs(dir / ".tavik"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Must(WriteFile(file, c.bytes));
    auto db = DB::Open(file);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().message(), c.want);
    // A failed open must not repair, empty or recreate the file, so the bytes are compared in
    // full.
    EXPECT_EQ(Must(ReadFile(file)), c.bytes);
  }
}

TEST(OpenTest, FileThatCannotBeOpenedFailsNamingIt) {
  TempDir dir;
  const std::string file = IndexDBPath(dir.path());
  Must(MakeDirs(file));  // a directory where the file should be
  // The .tavik directory was made along with the false file, so the directory step passes and the
  // error has to come from opening the file.
  auto db = DB::Open(file);
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().message().starts_with("打开索引库 " + file + ": ")) << db.error().message();
}

TEST(OpenTest, DataDirectoryThatCannotBeMadeFailsNamingIt) {
  TempDir dir;
  Must(WriteFile(dir / "plain-file", "x"));
  const std::string folder = dir / "plain-file";
  // Nothing can be created below a plain file, even by root, so this fails in the same way for
  // whichever user runs the tests.
  auto db = DB::Open(IndexDBPath(folder));
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().message().starts_with("创建索引目录 " + folder + "/.tavik: "))
      << db.error().message();
}

TEST(OpenTest, MissingRowsGiveErrNotFoundItself) {
  TempDir dir;
  auto db = Must(DB::Open(IndexDBPath(dir.path())));
  auto video = db->GetVideo(ID(1));
  ASSERT_FALSE(video);
  EXPECT_TRUE(video.error().SameAs(ErrNotFound));
  // The text is compared whole, so context wrapped round the error, as other failures carry, would
  // show up here.
  EXPECT_EQ(video.error().message(), "db: 未找到");
}

TEST(ReadPoolTest, SizeFollowsTheProcessorsClamped) {
  // Each pair is a processor count and the expected pool size, with both limits covered: 2 is
  // raised to 4, 5 stays 5, and 32 is cut to 16.
  const std::pair<int, int> cases[] = {{1, 4}, {2, 4}, {4, 4}, {5, 5}, {8, 8}, {16, 16}, {32, 16}};
  for (auto [processors, want] : cases) {
    EXPECT_EQ(internal::readPoolSize(processors), want) << processors << " processors";
  }
}

// The pool is sized from the processors this process may use, not from the
// machine's: a thread bound to one processor opens a handle with 4 readers.
TEST(ReadPoolTest, SizeComesFromTheAffinityMask) {
  TempDir dir;
  int size = 0;
  // On Linux the affinity set with pid 0 is that of the calling thread, so the binding ends with
  // this thread and does not reach later tests. If the assertion inside leaves the lambda early,
  // size stays 0 and the check below fails too.
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    // The processor the thread is running on is one it may use, whereas a fixed number such as 0
    // could be outside the allowed set.
    CPU_SET(sched_getcpu(), &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    auto db = Must(DB::Open(IndexDBPath(dir.path())));
    size = db->ReadPoolSizeForTesting();
  }).join();
  EXPECT_EQ(size, 4);
}

// The value of an unlabelled gauge in the process registry's text.
double Gauge(std::string_view name) {
  std::istringstream text(obs::defaultRegistry().Text());
  for (std::string line; std::getline(text, line);) {
    // The space after the name makes it match whole: a longer name with the same beginning, or a
    // labelled series with "{" there, is passed over. A line of the name followed by " 0.25" gives
    // 0.25.
    if (line.starts_with(std::string(name) + " ")) return std::stod(line.substr(name.size() + 1));
  }
  ADD_FAILURE() << "no gauge " << name;
  return -1;
}

constexpr std::string_view kWriteWait = "tavik_db_write_wait_seconds_total";
constexpr std::string_view kReadWait = "tavik_db_read_wait_seconds_total";

TEST(WaitGaugesTest, RiseUnderContentionAndDropWithTheHandle) {
  EXPECT_EQ(Gauge(kWriteWait), 0);
  EXPECT_EQ(Gauge(kReadWait), 0);
  TempDir dir;
  auto db = Must(DB::Open(IndexDBPath(dir.path())));
  // The clock is read inside DeleteVideo's unit of work, with the writer
  // held: it lets the first writer keep it until a second one is blocked.
  std::atomic<bool> holding{false};
  class HoldingClock final : public Clock {
   public:
    HoldingClock(DB& db, std::atomic<bool>& holding) : db_(db), holding_(holding) {}
    WallTime Now() const override {
      // exchange returns the old value, so only the first call waits. If later calls waited as
      // well, the second writer would hold the lock for a third that never comes.
      if (!holding_.exchange(true)) {
        while (db_.WritersWaitingForTesting() == 0) std::this_thread::yield();
      }
      return SystemClock().Now();
    }
    SteadyTime SteadyNow() const override { return SystemClock().SteadyNow(); }
    const date::time_zone* Zone() const override { return SystemClock().Zone(); }
    void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, SteadyTime deadline) override {
      SystemClock().WaitUntil(cv, lock, deadline);
    }

   private:
    DB& db_;
    std::atomic<bool>& holding_;
  } clock(*db, holding);
  db->SetClockForTesting(clock);
  Result<void> held;
  std::thread holder([&] { held = db->DeleteVideo(ID(1)); });
  while (!holding) std::this_thread::yield();
  // By now the first writer is inside its unit of work, so this call has to queue, and its
  // queueing is what lets the first writer go on.
  Must(db->UpsertVideo(At(ID(2), "/v/b.mp4")));
  holder.join();
  // Video 1 was never stored, so this also shows that deleting a missing video is no error.
  // Reading held is sound only after the join.
  EXPECT_TRUE(held) << held.error().message();
  EXPECT_GT(Gauge(kWriteWait), 0);

  // Every reader lent out: the next one waits until it gives up.
  sqlite::ReadPool& pool = db->ReadPoolForTesting();
  std::vector<sqlite::ReadPool::Lease> leases;
  for (int i = 0; i < db->ReadPoolSizeForTesting(); ++i) leases.push_back(Must(pool.Acquire()));
  auto extra = pool.Acquire(Context().WithTimeout(20ms));
  ASSERT_FALSE(extra);
  EXPECT_TRUE(Is(extra.error(), ErrDeadlineExceeded));
  EXPECT_GT(Gauge(kReadWait), 0);
  // The readers must be back before the next line, since ListVideos needs one of them. The single
  // video it finds is number 2.
  leases.clear();
  EXPECT_EQ(Must(db->ListVideos()).size(), 1u);

  Must(db->Close());
  // Closing takes the handle's waiting time out of the gauges, so these values can fall although
  // their names end in "total".
  EXPECT_EQ(Gauge(kWriteWait), 0);
  EXPECT_EQ(Gauge(kReadWait), 0);
}

TEST(ConcurrencyTest, TwoHandlesWriteOneFileAtOnce) {
  TempDir dir;
  const std::string file = IndexDBPath(dir.path());
  auto first = Must(DB::Open(file));
  auto second = Must(DB::Open(file));
  // The ranges 0 to 199 and 200 to 399 do not overlap, so neither writer replaces the other's rows
  // and 400 must be there at the end.
  constexpr int kEach = 200;
  // The first failure of each writer; a busy error would show here.
  auto writer = [](DB& db, int from, std::string& failure) {
    for (int n = from; n < from + kEach && failure.empty(); ++n) {
      if (auto r = db.UpsertVideo(At(ID(n), Sprintf("/v/%d.mp4", n))); !r) failure = r.error().message();
      if (auto r = db.SetVideoStatus(ID(n), "done", ""); !r) failure = r.error().message();
    }
  };
  std::string failure_a, failure_b;
  // std::thread copies its arguments; std::ref makes it work on the handle and the failure text of
  // this test.
  std::thread a(writer, std::ref(*first), 0, std::ref(failure_a));
  std::thread b(writer, std::ref(*second), kEach, std::ref(failure_b));
  a.join();
  b.join();
  EXPECT_EQ(failure_a, "");
  EXPECT_EQ(failure_b, "");
  auto third = Must(DB::Open(file));
  EXPECT_EQ(Must(third->VideoIDs()).size(), 2u * kEach);
}

TEST(ConcurrencyTest, TwoProcessesWriteOneFileAtOnce) {
  TempDir dir;
  const std::string file = IndexDBPath(dir.path());
  auto db = Must(DB::Open(file));
  constexpr int kEach = 300;
  testing::Child child({"write", file, std::to_string(kEach), std::to_string(kEach)});
  // Waiting for the child's 'r' before sending 'g' keeps its start-up time out of the race, so
  // that the two write loops overlap.
  ASSERT_EQ(child.Read(), 'r');
  child.Send('g');
  for (int n = 0; n < kEach; ++n) Must(db->UpsertVideo(At(ID(n), Sprintf("/videos/%d.mp4", n))));
  EXPECT_EQ(child.Wait(), 0);
  auto videos = Must(db->ListVideos());
  ASSERT_EQ(videos.size(), 2u * kEach);
  // This process writes only 0 to 299, so 599 in last place shows that the child's rows arrived.
  EXPECT_EQ(videos.back().Filepath, Sprintf("/videos/%d.mp4", 2 * kEach - 1));
}

// Threads that still hold the handle while another closes it, as the
// service's requests do when a folder is detached: a call either runs to its
// end or fails with ErrClosed, never on a freed connection.
TEST(ConcurrencyTest, CallsRacingCloseRunOrFailWithErrClosed) {
  TempDir dir;
  auto db = Must(DB::Open(IndexDBPath(dir.path())));
  // Videos 0 to 19 exist before the threads start, so looking up 0 to 3 or setting the status of 0
  // and 1 gives no missing-row error that would be mistaken for a failure.
  for (int n = 0; n < 20; ++n) Must(db->UpsertVideo(At(ID(n), Sprintf("/v/%d.mp4", n))));
  constexpr int kReaders = 4;
  constexpr int kWriters = 2;
  std::atomic<int> started{0};
  // One slot per thread, readers in 0 to 3 and writers in 4 and 5, so no lock is needed.
  std::vector<std::string> failures(kReaders + kWriters);
  // Keeps a thread's first failure other than ErrClosed.
  auto check = [](const Error& e, std::string& failure) {
    if (!Is(e, ErrClosed) && failure.empty()) failure = e.message();
  };
  {
    // A jthread joins when it is destroyed, so the end of this block waits for all six before
    // failures is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kReaders; ++t) {
      threads.emplace_back([&, t] {
        bool counted = false;
        // The loop ends after 50 errors of whatever kind, so an unexpected one cannot keep it
        // running. Once the handle is closed a round adds three, which makes 17 rounds at most
        // from then on.
        for (int closed = 0; closed < 50;) {
          auto videos = db->ListVideos();
          auto one = db->GetVideo(ID(t));
          auto hits = db->SearchKeyword("x", 5);
          for (const Error* e : {videos ? nullptr : &videos.error(), one ? nullptr : &one.error(),
                                 hits ? nullptr : &hits.error()}) {
            if (e == nullptr) continue;
            check(*e, failures[t]);
            ++closed;
          }
          // Counted once, after a full round, so that Close starts only when every thread is
          // already in the middle of its calls.
          if (!counted) started.fetch_add(1), counted = true;
        }
      });
    }
    for (int t = 0; t < kWriters; ++t) {
      threads.emplace_back([&, t] {
        bool counted = false;
        for (int n = 0, closed = 0; closed < 50; ++n) {
          // New IDs start at 1000 for one writer and 2000 for the other, clear of the videos
          // stored at the start.
          auto r = db->UpsertVideo(At(ID(1000 * (t + 1) + n), Sprintf("/w/%d-%d.mp4", t, n)));
          if (!r) check(r.error(), failures[kReaders + t]), ++closed;
          auto s = db->SetVideoStatus(ID(t), "done", "");
          if (!s) check(s.error(), failures[kReaders + t]), ++closed;
          if (!counted) started.fetch_add(1), counted = true;
        }
      });
    }
    while (started.load() < kReaders + kWriters) std::this_thread::yield();
    EXPECT_TRUE(db->Close());
  }
  for (const std::string& f : failures) EXPECT_EQ(f, "");
  auto after = db->GetVideo(ID(1));
  ASSERT_FALSE(after);
  EXPECT_TRUE(Is(after.error(), ErrClosed));
  auto write = db->KVSet("k", "v");
  ASSERT_FALSE(write);
  EXPECT_TRUE(Is(write.error(), ErrClosed));
  EXPECT_EQ(write.error().message(), "db: 索引库已关闭");
  // A second Close on the same handle must succeed as well.
  EXPECT_TRUE(db->Close());
}

}  // namespace
}  // namespace tavik::db
