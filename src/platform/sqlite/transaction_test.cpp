/*
 * Checks transactions against real database files in a temporary directory, so that two
 * connections to one file can compete for its write lock. The parameterised tests run the drop and
 * commit cases for both kinds of BEGIN; the next ones cover early return, explicit rollback,
 * nesting and moves. The busy tests pair a lock holder with a second connection, whose time-out
 * decides between an error and a wait.
 */
#include "platform/sqlite/transaction.h"

#include <chrono>
#include <initializer_list>
#include <thread>

#include <gtest/gtest.h>

#include "platform/sqlite/connection.h"
#include "platform/sqlite/error.h"
#include "platform/sqlite/test_support.h"

namespace tavik::sqlite {
namespace {

using namespace std::chrono_literals;
using testing::Must;
using testing::QueryInt;
using testing::TempDir;

// IF NOT EXISTS lets a second connection to the same file come through this helper too. Since k is
// the primary key, inserting a key twice is a constraint error, which the unit-of-work test relies
// on.
Connection KeysDb(const std::string& path, OpenOptions options = {}) {
  Connection conn = Must(Connection::Open(path, options));
  Must(conn.Exec("CREATE TABLE IF NOT EXISTS t (k INTEGER PRIMARY KEY)"));
  return conn;
}

class TxKindTest : public ::testing::TestWithParam<TxKind> {};

TEST_P(TxKindTest, DroppedWithoutCommitRollsBack) {
  TempDir dir;
  Connection conn = KeysDb(dir.File("a.db"));
  {
    Transaction tx = Must(Transaction::Begin(conn, GetParam()));
    Must(conn.Exec("INSERT INTO t VALUES (1), (2)"));
    EXPECT_EQ(QueryInt(conn, "SELECT count(*) FROM t"), 2);
  }
  EXPECT_FALSE(conn.InTransaction());
  EXPECT_EQ(QueryInt(conn, "SELECT count(*) FROM t"), 0);
}

TEST_P(TxKindTest, CommitIsSeenByOtherConnections) {
  TempDir dir;
  Connection conn = KeysDb(dir.File("a.db"));
  Connection other = Must(Connection::Open(dir.File("a.db")));
  {
    Transaction tx = Must(Transaction::Begin(conn, GetParam()));
    Must(conn.Exec("INSERT INTO t VALUES (1)"));
    // The row is not committed yet, so the other connection still counts 0; after the commit it
    // counts 1.
    EXPECT_EQ(QueryInt(other, "SELECT count(*) FROM t"), 0);
    Must(tx.Commit());
    EXPECT_FALSE(tx.active());
  }
  EXPECT_EQ(QueryInt(other, "SELECT count(*) FROM t"), 1);
}

INSTANTIATE_TEST_SUITE_P(Kinds, TxKindTest,
                         ::testing::Values(TxKind::kDeferred, TxKind::kImmediate));

// The usual shape of a unit of work: return early on the first failure.
Result<void> InsertAll(Connection& conn, std::initializer_list<int> keys) {
  auto tx = Transaction::Begin(conn, TxKind::kImmediate);
  if (!tx) return Fail(tx.error());
  for (int k : keys) {
    auto st = conn.PrepareCached("INSERT INTO t VALUES (?1)");
    if (!st) return Fail(st.error());
    if (auto r = st->Bind(1, k); !r) return r;
    if (auto r = st->Run(); !r) return r;
  }
  return tx->Commit();
}

TEST(TransactionTest, FailureMidwayRollsBackTheWholeUnit) {
  TempDir dir;
  Connection conn = KeysDb(dir.File("a.db"));
  Must(InsertAll(conn, {10}));
  // Keys 1 and 2 go in, 10 collides with the row committed above, and 3 is not tried. The early
  // return destroys tx, which takes 1 and 2 back, so the count stays 1.
  auto r = InsertAll(conn, {1, 2, 10, 3});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsConstraint(r.error()));
  EXPECT_EQ(QueryInt(conn, "SELECT count(*) FROM t"), 1);
  // Works only if nothing of the failed unit is left, as 1 and 2 would collide otherwise. With 10
  // that makes 4 rows.
  Must(InsertAll(conn, {1, 2, 3}));
  EXPECT_EQ(QueryInt(conn, "SELECT count(*) FROM t"), 4);
}

TEST(TransactionTest, ExplicitRollbackEndsIt) {
  TempDir dir;
  Connection conn = KeysDb(dir.File("a.db"));
  Transaction tx = Must(Transaction::Begin(conn));
  Must(conn.Exec("INSERT INTO t VALUES (1)"));
  Must(tx.Rollback());
  EXPECT_FALSE(tx.active());
  // Rollback cleared the handle, so this Commit fails as misuse without running any SQL.
  EXPECT_FALSE(tx.Commit().has_value());
  EXPECT_EQ(QueryInt(conn, "SELECT count(*) FROM t"), 0);
}

TEST(TransactionTest, DoesNotNest) {
  TempDir dir;
  Connection conn = KeysDb(dir.File("a.db"));
  Transaction outer = Must(Transaction::Begin(conn));
  // The second BEGIN fails before a Transaction object exists, so there is no destructor that
  // could roll back the outer one.
  auto inner = Transaction::Begin(conn);
  ASSERT_FALSE(inner.has_value());
  EXPECT_EQ(inner.error().message(), "cannot start a transaction within a transaction");
  EXPECT_TRUE(outer.active());
}

TEST(TransactionTest, MovedTransactionRollsBackOnce) {
  TempDir dir;
  Connection conn = KeysDb(dir.File("a.db"));
  {
    Transaction first = Must(Transaction::Begin(conn));
    Must(conn.Exec("INSERT INTO t VALUES (1)"));
    // The move nulls the handle in `first`. At the end of the block `second` is destroyed first
    // and rolls back; `first` then has nothing to do.
    Transaction second = std::move(first);
    EXPECT_FALSE(first.active());
    EXPECT_TRUE(second.active());
  }
  EXPECT_EQ(QueryInt(conn, "SELECT count(*) FROM t"), 0);
}

TEST(BusyTest, SecondWriterTimesOutWithABusyError) {
  TempDir dir;
  Connection a = KeysDb(dir.File("a.db"));
  Connection b = KeysDb(dir.File("a.db"), {.busy_timeout = 100ms});
  Transaction held = Must(Transaction::Begin(a, TxKind::kImmediate));
  auto r = Transaction::Begin(b, TxKind::kImmediate);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsBusy(r.error()));
  EXPECT_EQ(r.error().message(), "database is locked");
  // A plain read is not held up by the writer.
  EXPECT_EQ(QueryInt(b, "SELECT count(*) FROM t"), 0);
}

TEST(BusyTest, DeferredBeginTakesNoLockButImmediateDoes) {
  TempDir dir;
  Connection a = KeysDb(dir.File("a.db"));
  Connection b = KeysDb(dir.File("a.db"), {.busy_timeout = 100ms});
  {
    Transaction reading = Must(Transaction::Begin(a, TxKind::kDeferred));
    // The read makes the deferred transaction really start, and it stays open while b takes the
    // write lock.
    EXPECT_EQ(QueryInt(a, "SELECT count(*) FROM t"), 0);
    Transaction writing = Must(Transaction::Begin(b, TxKind::kImmediate));
    Must(writing.Commit());
  }
}

TEST(BusyTest, SecondWriterWaitsForTheFirstToCommit) {
  TempDir dir;
  Connection a = KeysDb(dir.File("a.db"));
  Connection b = KeysDb(dir.File("a.db"));  // the default 5000 ms
  Transaction held = Must(Transaction::Begin(a, TxKind::kImmediate));
  Must(a.Exec("INSERT INTO t VALUES (1)"));
  Result<void> committed;
  // The sleep gives the main thread time to reach its own BEGIN while the lock is held. Until the
  // join only this thread uses `a` and `held`. Being declared after them, the jthread is also
  // joined before they are destroyed if an exception leaves the test.
  std::jthread committer([&] {
    std::this_thread::sleep_for(100ms);
    committed = held.Commit();
  });
  Transaction waited = Must(Transaction::Begin(b, TxKind::kImmediate));
  // Must come before `committed` is read and `a` is used again, since the other thread writes to
  // both.
  committer.join();
  Must(committed);
  Must(b.Exec("INSERT INTO t VALUES (2)"));
  Must(waited.Commit());
  EXPECT_EQ(QueryInt(a, "SELECT count(*) FROM t"), 2);
}

}  // namespace
}  // namespace tavik::sqlite
