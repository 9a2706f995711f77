/*
 * Tests the reader pool against real files, with a separate writer connection supplying the data.
 * Single-threaded tests check what a leased connection can see and do, and what becomes of it when
 * the lease ends. The threaded ones make callers queue for a pool whose connections are all lent
 * out, then check the order of service, giving up and the reported waiting time. Results written
 * by other threads are read after those threads are joined.
 */
#include "platform/sqlite/read_pool.h"

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "platform/sqlite/error.h"
#include "platform/sqlite/test_support.h"
#include "platform/sqlite/transaction.h"

namespace tavik::sqlite {
namespace {

using namespace std::chrono_literals;
using testing::Must;
using testing::QueryInt;
using testing::TempDir;

// Creates the file as well as the table, so it has to run before a pool's first Acquire. Every
// call adds one row, which is the 1 that the counts below start from.
Connection Writer(const std::string& path) {
  Connection conn = Must(Connection::Open(path, {.foreign_keys = true}));
  Must(conn.Exec("CREATE TABLE IF NOT EXISTS t (x INTEGER); INSERT INTO t VALUES (1);"));
  return conn;
}

// The lease is declared before the statement, so the statement is destroyed first and the
// connection goes back to the pool with none of this function's statements left on it.
Result<int64_t> Count(ReadPool& pool) {
  auto lease = pool.Acquire();
  if (!lease) return Fail(lease.error());
  auto st = (*lease)->PrepareCached("SELECT count(*) FROM t");
  if (!st) return Fail(st.error());
  auto row = st->Step();
  if (!row) return Fail(row.error());
  return st->ColumnInt64(0);
}

// The page cache of a connection, in bytes.
int CacheUsed(Connection& conn) {
  int used = 0, highwater = 0;
  // The last argument, 0, asks SQLite not to reset its high-water mark, so measuring changes
  // nothing.
  sqlite3_db_status(conn.handle(), SQLITE_DBSTATUS_CACHE_USED, &used, &highwater, 0);
  return used;
}

TEST(ReadPoolTest, ReleasingEmptiesIdleCachesOnlyAndReadsGoOn) {
  TempDir dir;
  const std::string path = dir.File("a.db");
  Connection writer = Writer(path);
  Must(writer.Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
                   "INSERT INTO t SELECT i FROM n"));
  ReadPool pool(path, {.size = 2});
  // Held throughout, so with a size of 2 the inner blocks must both get the other connection,
  // which is the only one idle when the caches are released.
  auto held = Must(pool.Acquire());
  {
    auto idle = Must(pool.Acquire());
    // The row from Writer plus 1 to 20000, so 1 + 200010000. Reading every row also fills this
    // connection's cache, giving the release something to empty.
    EXPECT_EQ(QueryInt(*idle, "SELECT sum(x) FROM t"), 1 + 20000LL * 20001 / 2);
  }
  EXPECT_EQ(QueryInt(*held, "SELECT count(*) FROM t"), 20001);
  const int held_before = CacheUsed(*held);
  pool.ReleaseIdleMemory();
  EXPECT_EQ(CacheUsed(*held), held_before);  // a leased connection keeps its pages
  {
    auto idle = Must(pool.Acquire());
    // The held connection has read the same table, so its cache serves as the measure of a full
    // one.
    EXPECT_LT(CacheUsed(*idle), held_before / 4);
    EXPECT_EQ(QueryInt(*idle, "SELECT count(*) FROM t"), 20001);
  }
}

TEST(ReadPoolTest, ReadersSeeCommittedDataWhileAWriteIsOpen) {
  TempDir dir;
  const std::string path = dir.File("a.db");
  Connection writer = Writer(path);
  ReadPool pool(path, {.size = 4});
  Transaction tx = Must(Transaction::Begin(writer, TxKind::kImmediate));
  Must(writer.Exec("INSERT INTO t VALUES (2)"));

  // Four readers at once, all while the write transaction stays open; each
  // holds its lease until all have read, so four connections are in use.
  std::atomic<int> reading{0};
  // One element per reader, so the threads write to separate places and need no lock.
  std::vector<Result<int64_t>> counts(4);
  {
    std::vector<std::jthread> readers;
    for (int i = 0; i < 4; ++i) {
      readers.emplace_back([&, i] {
        auto lease = pool.Acquire();
        if (!lease) {
          counts[i] = Fail(lease.error());
          // A reader that failed must be counted too, or the others would spin forever waiting for
          // four.
          ++reading;
          return;
        }
        counts[i] = QueryInt(**lease, "SELECT count(*) FROM t");
        ++reading;
        while (reading.load() < 4) std::this_thread::yield();
      });
    }
  }
  for (const auto& c : counts) {
    ASSERT_TRUE(c.has_value()) << c.error().message();
    // The writer's second row is not committed yet, so each reader sees only the first.
    EXPECT_EQ(*c, 1);
  }
  // Four places for four readers: nobody queues, and the total grows only when a caller has
  // queued.
  EXPECT_EQ(pool.TotalWait(), 0ns);
  Must(tx.Commit());
  EXPECT_EQ(Must(Count(pool)), 2);
}

TEST(ReadPoolTest, ConnectionsAreQueryOnly) {
  TempDir dir;
  const std::string path = dir.File("a.db");
  Connection writer = Writer(path);
  ReadPool pool(path, {.size = 2, .foreign_keys = true});
  auto lease = Must(pool.Acquire());
  EXPECT_EQ(QueryInt(*lease, "PRAGMA query_only"), 1);
  EXPECT_EQ(QueryInt(*lease, "PRAGMA foreign_keys"), 1);
  for (const char* write : {"INSERT INTO t VALUES (5)", "DELETE FROM t", "CREATE TABLE u (y)"}) {
    SCOPED_TRACE(write);
    auto r = lease->Exec(write);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(IsReadOnly(r.error())) << r.error().message();
  }
  // Counted through the writer, so the result does not depend on the connection whose writes were
  // refused.
  EXPECT_EQ(QueryInt(writer, "SELECT count(*) FROM t"), 1);
}

TEST(ReadPoolTest, AcquireWaitsForALeaseToComeBackAndReportsTheWait) {
  TempDir dir;
  const std::string path = dir.File("a.db");
  Connection writer = Writer(path);
  std::vector<std::chrono::nanoseconds> waits;  // written by the waiting thread only
  ReadPool pool(path, {.size = 1, .on_wait = [&](std::chrono::nanoseconds d) { waits.push_back(d); }});
  std::optional<ReadPool::Lease> held = Must(pool.Acquire());

  std::atomic<bool> acquired{false};
  Result<int64_t> count = 0;
  std::jthread waiter([&] {
    count = Count(pool);
    acquired = true;
  });
  // Gives the thread time to get in line. The wait must have begun before the lease is returned,
  // as on_wait is not called for an Acquire that is served at once.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(acquired.load());  // the only connection is still lent out
  held.reset();
  waiter.join();
  ASSERT_TRUE(count.has_value()) << count.error().message();
  EXPECT_EQ(*count, 1);
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_GT(waits[0], 0ns);
  // The pool adds up and reports the same measured duration, so with a single wait the two are
  // exactly equal.
  EXPECT_EQ(pool.TotalWait(), waits[0]);
}

// A pool of one connection, lent out, for callers to queue for.
struct OneLentOut {
  // The order of the members matters: the writer creates the file before the pool opens it, and
  // destruction runs backwards, so the lease goes back before the pool is gone.
  TempDir dir;
  std::string path = dir.File("a.db");
  Connection writer = Writer(path);
  ReadPool pool{path, {.size = 1}};
  std::optional<ReadPool::Lease> held = Must(pool.Acquire());

  // Blocks until `n` callers wait in the pool.
  void AwaitWaiters(size_t n) const {
    while (pool.WaitingForTesting() < n) std::this_thread::yield();
  }
};

TEST(ReadPoolTest, WaitersAreServedInTheOrderTheyCameAndNoNewcomerGoesFirst) {
  OneLentOut one;
  ReadPool& pool = one.pool;

  std::mutex mu;
  std::vector<int> order;
  auto take = [&](int who) {
    auto lease = Must(pool.Acquire());
    // The lease is still held while the number is recorded, and there is only one connection, so
    // the list shows the true order of service.
    std::lock_guard lock(mu);
    order.push_back(who);
  };
  {
    std::vector<std::jthread> waiters;
    for (int who = 0; who < 3; ++who) {
      waiters.emplace_back(take, who);
      // Each caller must be seen in line before the next one starts; otherwise the threads could
      // queue in any order.
      one.AwaitWaiters(static_cast<size_t>(who) + 1);
    }
    // Back while three wait: the caller right after it must not take it.
    one.held.reset();
    take(3);
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(ReadPoolTest, AWaiterThatGivesUpLeavesTheLine) {
  OneLentOut one;
  ReadPool& pool = one.pool;

  CancelSource first;
  // Holds an error until the thread assigns its result. Should it ever hold a lease, it is
  // destroyed before `one`, and so before the pool.
  Result<ReadPool::Lease> gave_up = Fail(Error("not run"));
  std::jthread quitter([&] { gave_up = pool.Acquire(first.context()); });
  one.AwaitWaiters(1);
  Result<int64_t> count = 0;
  std::jthread behind([&] { count = Count(pool); });
  one.AwaitWaiters(2);
  first.Cancel();
  quitter.join();
  // The first caller has removed its own entry and the second keeps its place. A leftover entry
  // would be the oldest and would be handed the connection next.
  EXPECT_EQ(pool.WaitingForTesting(), 1u);
  one.held.reset();  // goes to the one still in line
  behind.join();
  ASSERT_FALSE(gave_up.has_value());
  EXPECT_TRUE(Is(gave_up.error(), ErrCanceled)) << gave_up.error().message();
  ASSERT_TRUE(count.has_value()) << count.error().message();
  EXPECT_EQ(*count, 1);
  EXPECT_EQ(pool.WaitingForTesting(), 0u);
}

struct GiveUpCase {
  const char* name;
  bool cancel;  // else a deadline
};

void PrintTo(const GiveUpCase& c, std::ostream* os) { *os << c.name; }

class ReadPoolGiveUpTest : public ::testing::TestWithParam<GiveUpCase> {};

// The lease is held to the end, so the context is the only thing that can end the wait. A wait
// that was given up must still be reported and added to the total.
TEST_P(ReadPoolGiveUpTest, WaitEndsWithTheContext) {
  TempDir dir;
  const std::string path = dir.File("a.db");
  Connection writer = Writer(path);
  int waits = 0;
  ReadPool pool(path, {.size = 1, .on_wait = [&](std::chrono::nanoseconds) { ++waits; }});
  auto held = Must(pool.Acquire());

  CancelSource source;
  Context ctx = source.context();
  // Declared after the source, so it is joined before the source it cancels is destroyed.
  std::jthread canceller;
  if (GetParam().cancel) {
    canceller = std::jthread([&] {
      std::this_thread::sleep_for(50ms);
      source.Cancel();
    });
  } else {
    ctx = ctx.WithTimeout(50ms);
  }
  auto r = pool.Acquire(ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), GetParam().cancel ? ErrCanceled : ErrDeadlineExceeded))
      << r.error().message();
  EXPECT_EQ(waits, 1);
  EXPECT_GT(pool.TotalWait(), 0ns);
}

INSTANTIATE_TEST_SUITE_P(Ends, ReadPoolGiveUpTest,
                         ::testing::Values(GiveUpCase{"Cancel", true},
                                           GiveUpCase{"Deadline", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The directory does not exist at first, so the open itself fails. The failed attempt had already
// been counted in open_, and with a size of 1 the second Acquire can only open a connection if
// that count went back to 0.
TEST(ReadPoolTest, FailedOpenFreesItsPlace) {
  TempDir dir;
  const std::string path = dir.File("later/a.db");
  ReadPool pool(path, {.size = 1});  // opens nothing yet, so no failure here
  auto r = pool.Acquire();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(PrimaryCode(r.error()), SQLITE_CANTOPEN);

  Must(MakeDirs(dir.File("later")));
  Connection writer = Writer(path);
  // Bounded, so a leaked place shows as a failure rather than a hang.
  auto lease = Must(pool.Acquire(Context().WithTimeout(5s)));
  EXPECT_EQ(QueryInt(*lease, "SELECT count(*) FROM t"), 1);
}

TEST(ReadPoolTest, LeaseEndedInsideATransactionDoesNotPinAnOldSnapshot) {
  TempDir dir;
  const std::string path = dir.File("a.db");
  Connection writer = Writer(path);
  ReadPool pool(path, {.size = 1});
  {
    auto lease = Must(pool.Acquire());
    Must(lease->Exec("BEGIN"));
    // BEGIN alone takes no snapshot in SQLite; this first read does, and the lease then ends with
    // the transaction still open.
    EXPECT_EQ(QueryInt(*lease, "SELECT count(*) FROM t"), 1);
  }
  Must(writer.Exec("INSERT INTO t VALUES (2)"));
  auto lease = Must(pool.Acquire());
  EXPECT_FALSE(lease->InTransaction());
  // With a size of 1 this is the same connection. Had the pool not rolled it back, the old
  // snapshot would still give 1 here.
  EXPECT_EQ(QueryInt(*lease, "SELECT count(*) FROM t"), 2);
}

TEST(ReadPoolTest, ClosedConnectionIsReplaced) {
  TempDir dir;
  const std::string path = dir.File("a.db");
  Connection writer = Writer(path);
  ReadPool pool(path, {.size = 1});
  {
    auto lease = Must(pool.Acquire());
    // The lease then returns a closed connection, which the pool drops instead of keeping it idle.
    // Its place becomes free, so the Count below opens a new connection rather than waiting for
    // one.
    Must(lease->Close());
  }
  EXPECT_EQ(Must(Count(pool)), 1);
}

}  // namespace
}  // namespace tavik::sqlite
