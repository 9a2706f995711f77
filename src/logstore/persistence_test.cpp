// The hub with "logs.db": attach, numbering across runs, refusals, batches,
// retention, queries over file and memory, clearing, export and close.
#include <condition_variable>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/format.h"
#include "base/simulated_clock.h"
#include "base/strings.h"
#include "logstore/hub.h"
#include "logstore/test_support.h"
#include "platform/sqlite/connection.h"
#include "platform/sqlite/test_support.h"

namespace tavik::logstore {
namespace {

using namespace std::chrono_literals;
using sqlite::testing::Must;
using sqlite::testing::QueryInt;
using sqlite::testing::QueryText;
using sqlite::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Emit;
using testing::FromMillis;
using testing::kSomeTimeMs;
using testing::NowMillis;
using testing::Info;
using testing::NewHub;
using testing::Seqs;

// A file with `n` rows numbered 1..n, each `age` old at `clock`'s time.
void SeedRows(const std::string& path, int n, SimulatedClock& clock, std::chrono::milliseconds age) {
  // This hub is attached and closed only to create the schema; the rows are then written directly,
  // which lets the caller choose their numbers and age.
  SimulatedClock other{FromMillis(NowMillis(clock))};
  auto hub = NewHub(other);
  Must(hub->AttachDB(path));
  Must(hub->Close());
  sqlite::Connection conn = Must(sqlite::Connection::Open(path));
  // One transaction around the loop, since otherwise each insert would be a commit of its own,
  // 10005 of them in the largest use.
  Must(conn.Exec("BEGIN"));
  sqlite::Statement st = Must(conn.Prepare("INSERT INTO logs (seq, ts, level, msg) VALUES (?, ?, 'info', ?)"));
  for (int i = 1; i <= n; ++i) {
    st.Reset();
    Must(st.BindAll(i, NowMillis(clock) - age.count(), Sprintf("seed %d", i)));
    Must(st.Run());
  }
  Must(conn.Exec("COMMIT"));
}

// Counts through a connection of its own, so it sees committed rows only. The condition is pasted
// into the SQL as it stands and must include the word WHERE.
int64_t Rows(const std::string& path, std::string_view where = "") {
  sqlite::Connection conn = Must(sqlite::Connection::Open(path));
  return QueryInt(conn, "SELECT COUNT(*) FROM logs " + std::string(where));
}

// Blocks the flush thread inside the batch that begins with `first_seq`,
// after its rows are written and before COMMIT, until Release.
class BatchGate {
 public:
  // The number must begin just one batch: a second match would count the latch down below zero,
  // which is undefined.
  explicit BatchGate(int64_t first_seq) : first_(first_seq) {}
  std::function<void(int64_t, int64_t)> Hook() {
    // Runs on whichever thread stores the batch, with the hub's db_mu_ held. It captures this, so
    // the gate must outlive the hub's last store.
    return [this](int64_t first, int64_t last) {
      {
        // Released before the wait below, so that WaitBatches and Batches can be called while a
        // batch is held.
        std::lock_guard lock(mu_);
        batches_.emplace_back(first, last);
      }
      reached_.notify_all();
      // Batches with another first number are recorded and go straight on to their commit.
      if (first != first_) return;
      entered_.count_down();
      released_.wait();
    };
  }
  void WaitEntered() { entered_.wait(); }
  void Release() { released_.count_down(); }
  // Waits until `n` batches have reached their commit.
  void WaitBatches(size_t n) {
    std::unique_lock lock(mu_);
    // The predicate covers batches recorded before the wait began. A counted batch has reached the
    // hook, but its commit may still be running.
    reached_.wait(lock, [&] { return batches_.size() >= n; });
  }
  std::vector<std::pair<int64_t, int64_t>> Batches() {
    std::lock_guard lock(mu_);
    return batches_;
  }

 private:
  const int64_t first_;
  std::latch entered_{1};
  std::latch released_{1};
  std::mutex mu_;  // guards batches_
  std::condition_variable reached_;
  std::vector<std::pair<int64_t, int64_t>> batches_;
};

TEST(AttachTest, FirstStartCreatesTheFileAndNumbersFromOne) {
  TempDir dir;
  const std::string path = dir.File("config/sub/logs.db");
  SimulatedClock clock{FromMillis(kSomeTimeMs)};
  auto hub = NewHub(clock);
  // These two live in memory until the attach, which numbers them after the stored maximum of 0,
  // as 1 and 2, and queues them for the file.
  Info(*hub, "startup 1");
  Info(*hub, "startup 2");
  ASSERT_TRUE(hub->AttachDB(path).has_value());
  Info(*hub, "attached");
  // Querying an attached hub stores its queue first, so this does not depend on how far the flush
  // thread has come.
  Page page = hub->Query({});
  EXPECT_TRUE(page.Persisted);
  EXPECT_EQ(page.BootSeq, 1);
  EXPECT_THAT(Seqs(page), ElementsAre(3, 2, 1));
  Must(hub->Close());

  sqlite::Connection conn = Must(sqlite::Connection::Open(path));
  EXPECT_EQ(QueryInt(conn, "PRAGMA user_version"), 1);
  EXPECT_EQ(QueryText(conn, "PRAGMA journal_mode"), "wal");
  // SQLite keeps the column list of the CREATE statement as written, comments included, which is
  // what the three checks below rely on.
  const std::string schema = QueryText(conn, "SELECT sql FROM sqlite_master WHERE name = 'logs'");
  EXPECT_THAT(schema, HasSubstr("AUTOINCREMENT, -- 全局递增序号（排序/增量游标）"));
  EXPECT_THAT(schema, HasSubstr("-- Unix 毫秒"));
  EXPECT_THAT(schema, HasSubstr("-- error | warn | info"));
  EXPECT_EQ(QueryInt(conn, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = 'idx_logs_level'"), 1);
  EXPECT_EQ(QueryInt(conn, "SELECT COUNT(*) FROM logs"), 3);
}

TEST(AttachTest, SecondStartContinuesAfterTheStoredRows) {
  TempDir dir;
  const std::string path = dir.File("logs.db");
  SimulatedClock clock{FromMillis(kSomeTimeMs)};
  {
    auto first = NewHub(clock);
    ASSERT_TRUE(first->AttachDB(path).has_value());
    for (int i = 0; i < 120; ++i) Info(*first, "run 1");
    Must(first->Close());
  }
  auto second = NewHub(clock);
  Info(*second, "run 2 before attach");
  // Without a file the hub counts from 1. The attach then finds 120 stored rows and moves this
  // entry to 121, which also becomes the boot number.
  EXPECT_EQ(second->Query({}).Logs.front().Seq, 1);
  ASSERT_TRUE(second->AttachDB(path).has_value());
  // The limit exceeds the 121 rows, so the last entry of the page is the oldest row of the first
  // run.
  Page page = second->Query({.Limit = 1000});
  EXPECT_EQ(page.BootSeq, 121);
  EXPECT_EQ(page.Total, 121);
  EXPECT_EQ(page.Logs.front().Seq, 121);
  EXPECT_EQ(page.Logs.front().Msg, "run 2 before attach");
  EXPECT_EQ(page.Logs.back().Seq, 1);
}

// Two processes on one file, as a second instance or a desktop window beside
// a service: both number from the same start, and neither loses a batch.
TEST(SharedFileTest, TwoWritersOnOneFileKeepEveryEntryInOrder) {
  TempDir dir;
  const std::string path = dir.File("logs.db");
  SimulatedClock clock{FromMillis(kSomeTimeMs)};
  auto errors = std::make_shared<log::StringWriter>();
  auto a = NewHub(clock, errors);
  auto b = NewHub(clock, errors);
  Info(*b, "b before attach");
  ASSERT_TRUE(a->AttachDB(path).has_value());
  ASSERT_TRUE(b->AttachDB(path).has_value());  // both saw an empty file
  for (int round = 0; round < 3; ++round) {
    // The flush threads store too, so which hub's rows get the lower numbers varies from run to
    // run. The checks below therefore look at contents and order and not at fixed numbers.
    for (int i = 0; i < 3; ++i) Info(*a, Sprintf("a %d.%d", round, i));
    (void)a->Query({});  // stores a's queue now
    for (int i = 0; i < 2; ++i) Info(*b, Sprintf("b %d.%d", round, i));
    (void)b->Query({});
  }
  Page page = b->Query({.Limit = 1000});
  Must(a->Close());
  Must(b->Close());
  // A dropped batch would have left a line here.
  EXPECT_EQ(errors->Contents(), "");
  // One entry of b before the attach, three rounds of three from a and three rounds of two from b
  // make 16, of which b owns 7.
  EXPECT_EQ(Rows(path), 1 + 9 + 6);
  EXPECT_EQ(Rows(path, "WHERE msg LIKE 'a %'"), 9);
  EXPECT_EQ(Rows(path, "WHERE msg LIKE 'b %'"), 7);
  // b's page holds every stored row once, newest first, with b's numbers
  // moved after a's and its boot number with them.
  EXPECT_EQ(page.Total, 16);
  ASSERT_EQ(page.Logs.size(), 16u);
  // Strictly falling numbers also rule out an entry that shows up twice, once from the file and
  // once from memory.
  for (size_t i = 1; i < page.Logs.size(); ++i) EXPECT_GT(page.Logs[i - 1].Seq, page.Logs[i].Seq);
  EXPECT_EQ(page.Logs.front().Msg, "b 2.1");
  sqlite::Connection conn = Must(sqlite::Connection::Open(path));
  // When a renumbering moves b's first entry, the boot number has to move by the same shift, or it
  // would point at a row of a.
  EXPECT_EQ(QueryText(conn, "SELECT msg FROM logs WHERE seq = " + std::to_string(page.BootSeq)), "b before attach");
  EXPECT_EQ(QueryInt(conn, "SELECT MIN(seq) FROM logs WHERE msg LIKE 'b %'"), page.BootSeq);
}

TEST(AttachTest, SecondAttachKeepsTheFirstFile) {
  TempDir dir;
  SimulatedClock clock{FromMillis(kSomeTimeMs)};
  auto hub = NewHub(clock);
  ASSERT_TRUE(hub->AttachDB(dir.File("a.db")).has_value());
  // The second file is opened and migrated before the hub notices that it already has one. It then
  // closes the new handle and reports success, so b.db exists with an empty table and the count
  // below is 0 instead of an error.
  ASSERT_TRUE(hub->AttachDB(dir.File("b.db")).has_value());
  Info(*hub, "x");
  Must(hub->Close());
  EXPECT_EQ(Rows(dir.File("a.db")), 1);
  EXPECT_EQ(Rows(dir.File("b.db")), 0);
}

TEST(AttachTest, AfterCloseAttachFailsAndCloseAgainDoesNothing) {
  TempDir dir;
  SimulatedClock clock{FromMillis(kSomeTimeMs)};
  auto hub = NewHub(clock);
  Must(hub->Close());
  // The closed flag is checked before the file is touched, so the refusal does not depend on the
  // path.
  auto r = hub->AttachDB(dir.File("logs.db"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrClosed));
  EXPECT_EQ(r.error().message(), "logstore: 已关闭");
  // The second call returns at the closed flag, with no thread left to join and no handle to
  // close.
  EXPECT_TRUE(hub->Close().has_value());
}

// One way to make the attach fail: prepare puts the obstacle at the path before the hub tries to
// open it.
struct RefusalCase {
  const char* name;
  std::function<void(const std::string& path)> prepare;
  std::string want;  // the message, "{path}" standing for the file's path
};

// GoogleTest finds this overload by argument lookup and prints the name for a failing case instead
// of the raw bytes of the struct.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RefusalTest, KeepsTheHubInMemory) {
  const RefusalCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.File("logs.db");
  c.prepare(path);
  SimulatedClock clock{FromMillis(kSomeTimeMs)};
  auto hub = NewHub(clock);
  Info(*hub, "before");
  auto r = hub->AttachDB(path);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), strings::ReplaceAll(c.want, "{path}", path));
  // A failed attach changes neither the ring nor the numbering, so this entry becomes 2 and both
  // stay readable from memory.
  Info(*hub, "after");
  Page page = hub->Query({});
  EXPECT_FALSE(page.Persisted);
  EXPECT_THAT(Seqs(page), ElementsAre(2, 1));
  EXPECT_TRUE(hub->Close().has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Files, RefusalTest,
    ::testing::Values(
        RefusalCase{"newer schema",
                    [](const std::string& path) {
                      sqlite::Connection conn = Must(sqlite::Connection::Open(path));
                      // One above the newest migration step, which makes the migration refuse the
                      // file.
                      Must(conn.Exec("PRAGMA user_version=2"));
                    },
                    "引擎日志库 schema 版本 2 高于当前支持的 1（请升级 Tavik）"},
        RefusalCase{"not a database",
                    [](const std::string& path) {
                      Must(WriteFile(path, std::string(8192, 'x')));
                    },
                    "执行 PRAGMA journal_mode=WAL: file is not a database"},
        RefusalCase{"directory in the way of the file",
                    [](const std::string& path) { Must(MakeDirs(path)); },
                    "打开引擎日志库 {path}: unable to open database file"}));

// A plain TEST can share the suite name because the parameterized cases are registered under the
// prefix Files.
TEST(RefusalTest, DirectoryThatCannotBeMade) {
  TempDir dir;
  Must(WriteFile(dir.File("plain"), "x"));
  SimulatedClock clock{FromMillis(kSomeTimeMs)};
  auto hub = NewHub(clock);
  // A regular file stands where a parent directory is needed, so the attach ends at creating the
  // directory, before SQLite is involved. The cause after the colon comes from the system, so only
  // the beginning is compared.
  auto r = hub->AttachDB(dir.File("plain/sub/logs.db"));
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("创建目录 " + dir.File("plain/sub") + ": "));
  EXPECT_FALSE(hub->Query({}).Persisted);
}

TEST(FlushTest, TwoHundredAndFiftyWaitingGoAsTwoHundredThenFifty) {
  TempDir dir;
  SimulatedClock clock{FromMillis(kSomeTimeMs)};
  auto hub = NewHub(clock);
  BatchGate gate(1);
  // Set before the attach, which starts the flush thread that uses the hook.
  hub->SetBeforeCommitForTesting(gate.Hook());
  ASSERT_TRUE(hub->AttachDB(dir.File("logs.db")).has_value());
  Info(*hub, "first");
  // Makes sure the first batch has been taken with one entry in it; otherwise some of the 250
  // could join it and shift the expected ranges.
  gate.WaitEntered();
  for (int i = 0; i < 250; ++i) Info(*hub, "waiting");
  gate.Release();
  // Closing earlier could find entries still waiting, and the final store takes everything at
  // once: 2 to 251 might then arrive as one batch instead of 200 and 50.
  gate.WaitBatches(3);
  Must(hub->Close());
  EXPECT_THAT(gate.Batches(), ElementsAre(std::pair<int64_t, int64_t>{1, 1}, std::pair<int64_t, int64_t>{2, 201},
                                          std::pair<int64_t, int64_t>{202, 251}));
  EXPECT_EQ(Rows(dir.File("logs.db")), 251);
}

// While the flush thread holds batch 1 uncommitted, a query must not answer
// without it: batches land in the order they were taken.
TEST(FlushTest, QueryWaitsForTheBatchTheFlusherHolds) {
  TempDir dir;
  SimulatedClock clock{FromMillis(kSomeTimeMs)};
  auto hub = NewHub(clock);
  BatchGate gate(1);
  hub->SetBeforeCommitForTesting(gate.Hook());
  ASSERT_TRUE(hub->AttachDB(dir.File("logs.db")).has_value());
  Info(*hub, "held by the flusher");
  gate.WaitEntered();
  Info(*hub, "queued 2");
  Info(*hub, "queued 3");
  // Query needs the connection lock that the flush thread holds inside the gate. Called on this
  // thread before the release, it would block forever.
  auto page = std::async(std::launch::async, [&] { return hub->Query({}); });
  gate.Release();
  Page got = page.get();
  // The release may come before or after the query starts waiting; the answer has to be the same
  // either way.
  EXPECT_THAT(Seqs(got), ElementsAre(3, 2, 1));
  EXPECT_EQ(got.Total, 3);
}

TEST(FlushTest, CloseStoresWhatIsStillQueued) {
  TempDir dir;
  SimulatedClock clock{FromMillis(kSomeTimeMs)};
  auto hub = NewHub(clock);
  BatchGate gate(1);
  hub->SetBeforeCommitForTesting(gate.Hook());
  ASSERT_TRUE(hub->AttachDB(dir.File("logs.db")).has_value());
  Info(*hub, "1");
  gate.WaitEntered();
  for (int i = 0; i < 300; ++i) Info(*hub, "queued");
  // Close joins the flush thread, which is stuck in the gate, so the release has to come from
  // another thread.
  std::thread release([&] { gate.Release(); });
  Must(hub->Close());
  release.join();
  // The held entry plus the 300 queued ones, which the flush thread stores before it ends.
  EXPECT_EQ(Rows(dir.File("logs.db")), 301);
}

// Batch 1 held by the flush thread; 2..4097 fill the queue; 4098..4105 find
// it full and live in memory only. Levels cycle error, warn, info by number.
struct Overflowed {
  SimulatedClock clock{FromMillis(kSomeTimeMs)};
  TempDir dir;
  // Referenced by the hub's hook, so it has to outlive the hub; members are destroyed in reverse
  // order of declaration.
  BatchGate gate{1};
  std::shared_ptr<Hub> hub;  // last: closed before the rest goes
};

std::unique_ptr<Overflowed> OverflowedHub() {
  // On the heap, so the gate keeps its address when the result is handed to the caller; the hook
  // holds a pointer to it.
  auto o = std::make_unique<Overflowed>();
  o->hub = NewHub(o->clock);
  BatchGate* gate = &o->gate;
  o->hub->SetBeforeCommitForTesting(gate->Hook());
  Must(o->hub->AttachDB(o->dir.File("logs.db")));
  // Indexed by number modulo 3: 0 is info, 1 is error, 2 is warn.
  const log::Level levels[] = {log::Level::kInfo, log::Level::kError, log::Level::kWarn};
  Emit(*o->hub, levels[1 % 3], "n1");
  gate->WaitEntered();
  // The text carries the entry's number, so n17 is number 17 and its level follows from 17 % 3 =
  // 2, a warning.
  for (int i = 2; i <= 4105; ++i) Emit(*o->hub, levels[i % 3], Sprintf("n%d", i));
  gate->Release();
  return o;
}

TEST(StoredAndPendingTest, OverflowStaysInMemoryButShowsInQueries) {
  auto o = OverflowedHub();
  // The offset skips 4105 to 4101. The page then crosses the border between the two sources: 4100
  // to 4098 come from memory and 4097 to 4091 from the file.
  Page page = o->hub->Query({.Limit = 10, .Offset = 5});
  EXPECT_EQ(page.Total, 4105);
  EXPECT_EQ(Seqs(page), (std::vector<int64_t>{4100, 4099, 4098, 4097, 4096, 4095, 4094, 4093, 4092, 4091}));
  Must(o->hub->Close());
  // Close stores what is queued, and the last eight entries never entered the queue, so the file
  // ends at 4097.
  EXPECT_EQ(Rows(o->dir.File("logs.db")), 4097);
  EXPECT_EQ(Rows(o->dir.File("logs.db"), "WHERE seq > 4097"), 0);
}

TEST(StoredAndPendingTest, CountsCoverStoredAndPendingEntries) {
  auto o = OverflowedHub();
  // Numbers n with n % 3 == 1 are errors: 1, 4, ..., 4105 (1369 of them);
  // 0 → info (1368), 2 → warn (1368). Since 4090 leaves 4091..4105: errors
  // 4093, 4096, ..., 4105 (5), infos 4092, ..., 4104 (5), warns 4091, ..., 4103 (5).
  Page page = o->hub->Query({.Levels = {"error"}});
  // 1366 errors are in the file, and 4099, 4102 and 4105 are added from memory.
  EXPECT_EQ(page.Total, 1369);
  // Counts leaves out the level condition, so the other two levels keep their numbers although
  // only errors are listed.
  EXPECT_EQ(page.Counts, (std::map<std::string, int64_t>{{"error", 1369}, {"info", 1368}, {"warn", 1368}}));
  EXPECT_EQ(page.Logs.front().Seq, 4105);
  EXPECT_EQ(page.Logs.front().Level, "error");

  Page recent = o->hub->Query({.Levels = {"error"}, .SinceSeq = 4090});
  EXPECT_THAT(Seqs(recent), ElementsAre(4105, 4102, 4099, 4096, 4093));
  // The sequence condition does apply to Counts, so each level shows just its five entries above
  // 4090.
  EXPECT_EQ(recent.Counts, (std::map<std::string, int64_t>{{"error", 5}, {"info", 5}, {"warn", 5}}));
}

// The same 1500 entries page alike from memory and from the file.
TEST(StoredPagingTest, PagesMatchTheMemoryPages) {
  TempDir dir;
  SimulatedClock clock{FromMillis(kSomeTimeMs)};
  auto memory = NewHub(clock);
  auto stored = NewHub(clock);
  ASSERT_TRUE(stored->AttachDB(dir.File("logs.db")).has_value());
  // Both hubs share a clock that stands still, so entry by entry the times agree too and whole
  // pages can be compared.
  for (int i = 1; i <= 1500; ++i) {
    Info(*memory, Sprintf("m%d", i));
    Info(*stored, Sprintf("m%d", i));
  }
  // Covers a zero, a negative and a very large limit, a negative offset, a last page with five
  // entries left and an offset just past the end, which gives an empty page.
  const std::pair<int, int> cases[] = {{0, 0}, {-5, 0}, {5000, 0}, {10, -3}, {10, 5}, {10, 1495}, {10, 1500}};
  for (auto [limit, offset] : cases) {
    SCOPED_TRACE(Sprintf("limit %d offset %d", limit, offset));
    Page want = memory->Query({.Limit = limit, .Offset = offset});
    Page got = stored->Query({.Limit = limit, .Offset = offset});
    EXPECT_EQ(got.Logs, want.Logs);
    EXPECT_EQ(got.Total, 1500);
  }
}

TEST(StoredQueryTest, TextFilterMatchesPercentUnderscoreAndBackslashLiterally) {
  TempDir dir;
  SimulatedClock clock{FromMillis(kSomeTimeMs)};
  auto hub = NewHub(clock);
  ASSERT_TRUE(hub->AttachDB(dir.File("logs.db")).has_value());
  // Numbered 1 to 9 in this order; the expected results below refer to these numbers.
  for (const char* msg : {"100% done", "1000 done", "a_b", "axb", "back\\slash", "backslash", "ALL DONE", "  lead", "lead"}) {
    Info(*hub, msg);
  }
  struct Case {
    const char* q;
    std::vector<int64_t> want;
  };
  // Taken as a wildcard, "0%" would also find number 2 and "a_b" number 4. "Done" matches in any
  // letter case, and the leading space in " lead" counts, so number 9 is not found.
  const Case cases[] = {{"0%", {1}}, {"a_b", {3}}, {"\\", {5}}, {"Done", {7, 2, 1}}, {" lead", {8}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.q);
    EXPECT_EQ(Seqs(hub->Query({.Q = c.q})), c.want);
  }
}

TEST(RetentionTest, AttachKeepsTheNewest10000) {
  TempDir dir;
  const std::string path = dir.File("logs.db");
  SimulatedClock clock{FromMillis(kSomeTimeMs)};
  // Age zero keeps the age rule out of it, so the row limit alone decides.
  SeedRows(path, 10005, clock, 0ms);
  auto hub = NewHub(clock);
  ASSERT_TRUE(hub->AttachDB(path).has_value());
  Must(hub->Close());
  sqlite::Connection conn = Must(sqlite::Connection::Open(path));
  EXPECT_EQ(QueryInt(conn, "SELECT COUNT(*) FROM logs"), 10000);
  // Of 10005 rows the newest 10000 stay, so 1 to 5 are gone. The forced pass at Close finds
  // nothing more to delete.
  EXPECT_EQ(QueryInt(conn, "SELECT MIN(seq) FROM logs"), 6);
}

TEST(RetentionTest, AttachDeletesRowsOlderThan30Days) {
  TempDir dir;
  const std::string path = dir.File("logs.db");
  SimulatedClock clock{FromMillis(kSomeTimeMs)};
  // One millisecond past the limit, so these three rows fall just before the cutoff.
  SeedRows(path, 3, clock, std::chrono::hours(24 * 30) + 1ms);
  {
    sqlite::Connection conn = Must(sqlite::Connection::Open(path));
    // This row's time equals the cutoff, and the delete takes only earlier times, so it stays.
    Must(conn.Exec(Sprintf("INSERT INTO logs VALUES (4, %d, 'info', 'exactly 30 days')",
                           NowMillis(clock) - std::chrono::milliseconds(std::chrono::hours(24 * 30)).count())));
  }
  auto hub = NewHub(clock);
  ASSERT_TRUE(hub->AttachDB(path).has_value());
  Page page = hub->Query({});
  EXPECT_THAT(Seqs(page), ElementsAre(4));
  EXPECT_EQ(page.BootSeq, 5);  // numbering followed the rows present at the attach
}

TEST(RetentionTest, TickPassRunsAtMostOnceAnHour) {
  TempDir dir;
  const std::string path = dir.File("logs.db");
  SimulatedClock clock{FromMillis(kSomeTimeMs)};
  auto hub = NewHub(clock);
  ASSERT_TRUE(hub->AttachDB(path).has_value());  // a forced pass, now
  sqlite::Connection other = Must(sqlite::Connection::Open(path));
  auto insert_old = [&](int seq) {
    // Time 0 puts the row past the age limit, so the next pass that really runs deletes it.
    Must(other.Exec(Sprintf("INSERT INTO logs VALUES (%d, 0, 'info', 'old')", seq)));
  };
  insert_old(1);
  clock.Advance(59min);
  // The interval is measured on the simulated clock. The flush thread's own tick uses the same
  // clock, so it cannot delete the row early either.
  hub->RetainForTesting(false);
  EXPECT_EQ(QueryInt(other, "SELECT COUNT(*) FROM logs"), 1);
  // Exactly one hour since the pass at the attach: the check skips only shorter gaps, so this pass
  // runs.
  clock.Advance(1min);
  hub->RetainForTesting(false);
  EXPECT_EQ(QueryInt(other, "SELECT COUNT(*) FROM logs"), 0);
  insert_old(2);
  // The hour now counts from the last pass, so half an hour later the row survives until the
  // forced pass.
  clock.Advance(30min);
  hub->RetainForTesting(false);
  EXPECT_EQ(QueryInt(other, "SELECT COUNT(*) FROM logs"), 1);
  hub->RetainForTesting(true);
  EXPECT_EQ(QueryInt(other, "SELECT COUNT(*) FROM logs"), 0);
}

TEST(StorageFailureTest, BatchIsDroppedWithALineOnTheErrorWriter) {
  TempDir dir;
  const std::string path = dir.File("logs.db");
  SimulatedClock clock{FromMillis(kSomeTimeMs)};
  auto errors = std::make_shared<log::StringWriter>();
  auto hub = NewHub(clock, errors);
  ASSERT_TRUE(hub->AttachDB(path).has_value());
  {
    sqlite::Connection other = Must(sqlite::Connection::Open(path));
    // Dropped through a second connection, so the hub learns of it only when a statement of its
    // own runs.
    Must(other.Exec("DROP TABLE logs"));
  }
  Info(*hub, "lost");
  Page page = hub->Query({});  // stores the queue first, on this thread
  // The count over the missing table fails, and the page is returned before entries from memory
  // are merged in.
  EXPECT_TRUE(page.Logs.empty());
  // Both cleanups are tried even though the first one fails, which gives one line each.
  hub->RetainForTesting(true);
  // The statement prepares against the schema the connection knew; the
  // missing table shows when the row is written.
  EXPECT_EQ(errors->Contents(),
            "[logstore] 落库失败（丢弃 1 条待写日志）: no such table: logs\n"
            "[logstore] 按条数清理失败: no such table: logs\n"
            "[logstore] 按时效清理失败: no such table: logs\n");
  {
    sqlite::Connection other = Must(sqlite::Connection::Open(path));
    Must(other.Exec("CREATE TABLE logs (seq INTEGER PRIMARY KEY AUTOINCREMENT, ts INTEGER NOT NULL, "
                    "level TEXT NOT NULL, msg TEXT NOT NULL)"));
  }
  Info(*hub, "next");
  // The lost entry has number 1, below the stored maximum of 2. Memory adds only entries above
  // that maximum, so it does not show here.
  EXPECT_THAT(Seqs(hub->Query({})), ElementsAre(2));
  Must(hub->Close());
  // With the file closed the query reads the ring alone, which still holds both entries.
  EXPECT_THAT(Seqs(hub->Query({})), ElementsAre(2, 1));  // the dropped one stayed in memory
}

TEST(ClearTest, EmptiesFileAndMemoryAndNumberingGoesOn) {
  TempDir dir;
  const std::string path = dir.File("logs.db");
  SimulatedClock clock{FromMillis(kSomeTimeMs)};
  auto hub = NewHub(clock);
  BatchGate gate(1);
  hub->SetBeforeCommitForTesting(gate.Hook());
  ASSERT_TRUE(hub->AttachDB(path).has_value());
  Info(*hub, "held by the flusher");
  gate.WaitEntered();
  // These take numbers 2 to 6 and wait in the queue while number 1 is written but not committed.
  for (int i = 0; i < 5; ++i) Info(*hub, "queued");
  // Whether Clear's memory part runs before or after the flush thread goes
  // on, nothing logged before it may survive in the file.
  auto cleared = std::async(std::launch::async, [&] { return hub->Clear(); });
  // Clear raises the generation first, so queued entries taken after that are skipped, and its
  // delete waits for the connection lock, so it also removes the batch held here.
  gate.Release();
  ASSERT_TRUE(cleared.get().has_value());
  Page page = hub->Query({});
  EXPECT_TRUE(page.Logs.empty());
  EXPECT_EQ(page.Total, 0);
  Info(*hub, "after");
  // Six numbers were used before the clear and the hub's counter is not reset, so the next entry
  // is 7.
  EXPECT_THAT(Seqs(hub->Query({})), ElementsAre(7));
  Must(hub->Clear());
  Must(hub->Close());
  EXPECT_EQ(Rows(path), 0);

  auto next_run = NewHub(clock);
  ASSERT_TRUE(next_run->AttachDB(path).has_value());
  Info(*next_run, "again");
  // A new hub takes its start from the rows in the file. There are none, so it begins at 1 again.
  EXPECT_THAT(Seqs(next_run->Query({})), ElementsAre(1));
}

TEST(StoredExportTest, WritesEveryMatchingEntryBeyondAPageOldestFirst) {
  auto o = OverflowedHub();
  log::StringWriter out;
  // Export heeds the level but neither Limit nor Offset, so all the warnings are expected and not
  // just five.
  ASSERT_TRUE(o->hub->Export(out, {.Levels = {"warn"}, .Limit = 5, .Offset = 7}).has_value());
  const std::vector<std::string> lines = [&] {
    std::vector<std::string> v;
    std::string all = out.Contents();
    for (size_t at = 0; at < all.size();) {
      // Each exported line ends with a newline, which this loop needs: a missing one would send it
      // back to the start of the text.
      size_t nl = all.find('\n', at);
      v.push_back(all.substr(at, nl - at));
      at = nl + 1;
    }
    return v;
  }();
  // Warnings are the numbers n % 3 == 2: 2, 5, ..., 4103, stored and pending.
  ASSERT_EQ(lines.size(), 1368u);
  // Only the end is compared because the line starts with a time in the machine's local zone.
  EXPECT_THAT(lines.front(), ::testing::EndsWith(" [警告] n2"));
  EXPECT_THAT(lines.back(), ::testing::EndsWith(" [警告] n4103"));
}

}  // namespace
}  // namespace tavik::logstore
