/*
 * Exercises Statement against real database files in temporary directories. The first group binds
 * values and lets SQLite or a stored table say what arrived; the next covers parameter names,
 * column data, rewinding and reuse through the statement cache. The cancellation tests run queries
 * that never end by themselves and stop them by a cancel from a second thread or by a deadline,
 * then check the error, the rollback and that the connection still works.
 */
#include "platform/sqlite/statement.h"

#include <sqlite3.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "platform/sqlite/connection.h"
#include "platform/sqlite/error.h"
#include "platform/sqlite/test_support.h"
#include "platform/sqlite/transaction.h"

namespace tavik::sqlite {
namespace {

using namespace std::chrono_literals;
using testing::Must;
using testing::QueryInt;
using testing::TempDir;

// std::byte has no implicit conversion from int, so each value is cast; the cast keeps the low
// eight bits, and 0xff stays 0xff.
std::vector<std::byte> Bytes(std::initializer_list<int> values) {
  std::vector<std::byte> out;
  for (int v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}

// One row of the binding table. The bind member is a callable and not a value, so each case picks
// its Bind overload at compile time from the argument type it passes.
struct BindCase {
  const char* name;
  std::function<Result<void>(Statement&)> bind;  // binds parameter 1
  const char* want_type;                         // SQLite's typeof()
  const char* want_quoted;                       // SQLite's quote()
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in BindCase's namespace.
// Failure output then shows the case's name and not a dump of the struct's bytes.
void PrintTo(const BindCase& c, std::ostream* os) { *os << c.name; }

class BindTest : public ::testing::TestWithParam<BindCase> {};

// SQLite itself says what was bound: its typeof() and quote() of the
// parameter.
TEST_P(BindTest, BindsTheValueSqliteReportsBack) {
  const BindCase& c = GetParam();
  TempDir dir;
  Connection conn = Must(Connection::Open(dir.File("a.db")));
  // Both columns use ?1, so one bind feeds typeof() and quote() alike.
  Statement st = Must(conn.Prepare("SELECT typeof(?1), quote(?1)"));
  Must(c.bind(st));
  ASSERT_TRUE(Must(st.Step()));
  EXPECT_EQ(st.ColumnText(0), c.want_type);
  EXPECT_EQ(st.ColumnText(1), c.want_quoted);
}

// The values sit on edges: 4000000000 is above the 32-bit signed maximum of 2147483647 and would
// come out negative if narrowed to int, and the apostrophe in "it's" is doubled by quote(). The
// final lambda turns each name into part of the test's name, so names must be unique and hold only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Values, BindTest,
    ::testing::Values(
        BindCase{"Int64Max", [](Statement& s) { return s.Bind(1, INT64_MAX); }, "integer",
                 "9223372036854775807"},
        BindCase{"Int64Min", [](Statement& s) { return s.Bind(1, INT64_MIN); }, "integer",
                 "-9223372036854775808"},
        BindCase{"Unsigned32", [](Statement& s) { return s.Bind(1, uint32_t{4000000000}); },
                 "integer", "4000000000"},
        BindCase{"Bool", [](Statement& s) { return s.Bind(1, true); }, "integer", "1"},
        BindCase{"Double", [](Statement& s) { return s.Bind(1, 0.5); }, "real", "0.5"},
        BindCase{"Text", [](Statement& s) { return s.Bind(1, "it's"); }, "text", "'it''s'"},
        BindCase{"Utf8Text", [](Statement& s) { return s.Bind(1, std::string("视频")); },
                 "text", "'视频'"},
        BindCase{"EmptyTextIsNotNull", [](Statement& s) { return s.Bind(1, std::string_view()); },
                 "text", "''"},
        BindCase{"Blob", [](Statement& s) { return s.Bind(1, Bytes({0x00, 0xff, 0x10})); },
                 "blob", "X'00FF10'"},
        BindCase{"EmptyBlobIsNotNull",
                 [](Statement& s) { return s.Bind(1, std::span<const std::byte>()); }, "blob",
                 "X''"},
        BindCase{"Null", [](Statement& s) { return s.Bind(1, nullptr); }, "null", "NULL"},
        BindCase{"AbsentOptional",
                 [](Statement& s) { return s.Bind(1, std::optional<int64_t>()); }, "null", "NULL"},
        BindCase{"PresentOptional",
                 [](Statement& s) { return s.Bind(1, std::optional<std::string>("x")); }, "text",
                 "'x'"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StatementTest, StoredValuesReadBackByteForByte) {
  TempDir dir;
  Connection conn = Must(Connection::Open(dir.File("a.db")));
  // Columns without a declared type have no conversion preference, so each value keeps the storage
  // class it was bound with and the Type checks below are about binding alone.
  Must(conn.Exec("CREATE TABLE t (i, r, s, b, e, n)"));
  // The length is explicit because the plain char* constructor would stop after "a". The six bytes
  // are a, NUL, b and one three-byte UTF-8 character.
  const std::string text("a\0b\xe8\xa7\x86", 6);  // an inner NUL, then UTF-8
  const std::vector<std::byte> blob = Bytes({0x00, 0x01, 0x00, 0xfe});
  {
    Statement insert = Must(conn.Prepare("INSERT INTO t VALUES (?, ?, ?, ?, ?, ?)"));
    // The arguments land on parameters 1 to 6 in order, and each takes its own overload, nullptr
    // and the empty span included.
    Must(insert.BindAll(int64_t{-7}, 1e-300, text, blob, std::span<const std::byte>(), nullptr));
    Must(insert.Run());
  }
  Statement st = Must(conn.Prepare("SELECT i, r, s, b, e, n FROM t"));
  ASSERT_TRUE(Must(st.Step()));
  EXPECT_EQ(st.Type(0), ColumnType::kInteger);
  EXPECT_EQ(st.ColumnInt64(0), -7);
  EXPECT_EQ(st.Type(1), ColumnType::kFloat);
  EXPECT_EQ(st.ColumnDouble(1), 1e-300);
  EXPECT_EQ(st.Type(2), ColumnType::kText);
  EXPECT_EQ(st.ColumnText(2), text);
  EXPECT_EQ(st.Type(3), ColumnType::kBlob);
  EXPECT_EQ(st.ColumnBlob(3), blob);
  EXPECT_EQ(st.Type(4), ColumnType::kBlob);
  // Columns 4 and 5 both read as empty, so only IsNull and Type can show that the empty blob was
  // not stored as NULL.
  EXPECT_FALSE(st.IsNull(4));
  EXPECT_TRUE(st.ColumnBlob(4).empty());
  EXPECT_TRUE(st.IsNull(5));
  EXPECT_EQ(st.ColumnText(5), "");
  EXPECT_FALSE(Must(st.Step()));
}

TEST(StatementTest, UnsignedAboveInt64MaxIsRefusedNotWrapped) {
  TempDir dir;
  Connection conn = Must(Connection::Open(dir.File("a.db")));
  Statement st = Must(conn.Prepare("SELECT ?1"));
  // A plain cast would turn UINT64_MAX into -1. The next line binds exactly INT64_MAX from the
  // same unsigned type, the largest value the strict comparison lets through.
  EXPECT_FALSE(st.Bind(1, UINT64_MAX).has_value());
  Must(st.Bind(1, uint64_t{INT64_MAX}));
  ASSERT_TRUE(Must(st.Step()));
  EXPECT_EQ(st.ColumnInt64(0), INT64_MAX);
}

TEST(StatementTest, BindsByNameWithAnyPrefix) {
  TempDir dir;
  Connection conn = Must(Connection::Open(dir.File("a.db")));
  Statement st = Must(conn.Prepare("SELECT :a, @b, $c, :a"));
  Must(st.Bind(":a", 1));
  Must(st.Bind("@b", "two"));
  Must(st.Bind("$c", std::optional<double>()));
  ASSERT_TRUE(Must(st.Step()));
  EXPECT_EQ(st.ColumnInt64(0), 1);
  EXPECT_EQ(st.ColumnText(1), "two");
  EXPECT_TRUE(st.IsNull(2));
  EXPECT_EQ(st.ColumnInt64(3), 1);
  // The repeated :a shares one index, so four result columns need only three parameters, and the
  // single bind of 1 shows up in columns 0 and 3.
  EXPECT_EQ(st.ParameterCount(), 3);
}

TEST(StatementTest, BindingAnUnknownParameterFails) {
  TempDir dir;
  Connection conn = Must(Connection::Open(dir.File("a.db")));
  Statement st = Must(conn.Prepare("SELECT :a"));
  EXPECT_FALSE(st.Bind(":b", 1).has_value());
  EXPECT_FALSE(st.Bind("a", 1).has_value());  // the prefix is part of the name
  // The statement has one parameter, so index 2 is out of range. SQLite's message speaks of a
  // "column index" even though a parameter is meant.
  auto r = st.Bind(2, 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(ExtendedCode(r.error()), SQLITE_RANGE);
  EXPECT_EQ(r.error().message(), "column index out of range");
}

TEST(StatementTest, ReportsColumnNamesAndCount) {
  TempDir dir;
  Connection conn = Must(Connection::Open(dir.File("a.db")));
  Statement st = Must(conn.Prepare("SELECT 1 AS one, 'x' AS \"二\""));
  ASSERT_EQ(st.ColumnCount(), 2);
  EXPECT_EQ(st.ColumnName(0), "one");
  EXPECT_EQ(st.ColumnName(1), "二");
}

// Follows one statement through three rewinds: 21 * 2 gives 42 twice, as Reset keeps the binding,
// then 5 * 2 gives 10. After ClearBindings the parameter is NULL, and NULL * 2 is NULL. Each new
// bind comes after a Reset because SQLite refuses to bind on a statement that is in the middle of
// its rows.
TEST(StatementTest, ResetRunsAgainWithTheBindingsKept) {
  TempDir dir;
  Connection conn = Must(Connection::Open(dir.File("a.db")));
  Statement st = Must(conn.Prepare("SELECT ?1 * 2"));
  Must(st.Bind(1, 21));
  ASSERT_TRUE(Must(st.Step()));
  EXPECT_EQ(st.ColumnInt64(0), 42);
  st.Reset();
  ASSERT_TRUE(Must(st.Step()));
  EXPECT_EQ(st.ColumnInt64(0), 42);
  st.Reset();
  Must(st.Bind(1, 5));
  ASSERT_TRUE(Must(st.Step()));
  EXPECT_EQ(st.ColumnInt64(0), 10);
  st.Reset();
  st.ClearBindings();
  ASSERT_TRUE(Must(st.Step()));
  EXPECT_TRUE(st.IsNull(0));
}

// Gives the cache tests a table holding 1, 2 and 3, few enough that each expected row can be read
// off the query.
Connection NumbersDb(const TempDir& dir) {
  Connection conn = Must(Connection::Open(dir.File("n.db")));
  Must(conn.Exec("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1), (2), (3);"));
  return conn;
}

TEST(StatementTest, CachedStatementComesBackRewoundAndUnbound) {
  TempDir dir;
  Connection conn = NumbersDb(dir);
  constexpr std::string_view kSql = "SELECT x FROM t WHERE x >= ?1 ORDER BY x";
  {
    // The inner scope matters: its end destroys st while it still stands on row 2, and that is
    // what hands the statement back to the cache.
    Statement st = Must(conn.PrepareCached(kSql));
    Must(st.Bind(1, 2));
    ASSERT_TRUE(Must(st.Step()));
    EXPECT_EQ(st.ColumnInt64(0), 2);  // left mid-way
  }
  Statement again = Must(conn.PrepareCached(kSql));
  // A leftover binding of 2 would produce a row here, so getting none proves that it was cleared.
  EXPECT_FALSE(Must(again.Step()));  // x >= NULL: no row, so the old binding is gone
  again.Reset();
  Must(again.Bind(1, 1));
  ASSERT_TRUE(Must(again.Step()));
  EXPECT_EQ(again.ColumnInt64(0), 1);  // from the start, not where the last use stopped
}

TEST(StatementTest, SameCachedTextMayBeInUseTwiceAtOnce) {
  TempDir dir;
  Connection conn = NumbersDb(dir);
  constexpr std::string_view kSql = "SELECT x FROM t WHERE x = ?1";
  Statement outer = Must(conn.PrepareCached(kSql));
  // Asked for while outer is still alive, so it must be a separate statement. Sharing one handle
  // would let the bind of 3 replace the 1, and the two steps would move a single cursor.
  Statement inner = Must(conn.PrepareCached(kSql));
  Must(outer.Bind(1, 1));
  Must(inner.Bind(1, 3));
  ASSERT_TRUE(Must(outer.Step()));
  ASSERT_TRUE(Must(inner.Step()));
  EXPECT_EQ(outer.ColumnInt64(0), 1);
  EXPECT_EQ(inner.ColumnInt64(0), 3);
}

// Counts without end; only an interruption stops it.
constexpr std::string_view kEndless =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";

TEST(CancellationTest, CancelInterruptsALongQuery) {
  TempDir dir;
  Connection conn = Must(Connection::Open(dir.File("a.db")));
  CancelSource source;
  // Declared after source, so it is destroyed first; its destructor joins the thread, and the
  // captured reference to source stays valid until then.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(50ms);
    source.Cancel();
  });
  Statement st = Must(conn.Prepare(kEndless));
  // count(*) yields no row until its input ends, so this one call would run forever and has to be
  // broken off from inside. Should the cancel land before the step begins, the check at the start
  // of Step gives the same ErrCanceled, so the test does not hang on timing.
  auto r = st.Step(source.context());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrCanceled)) << r.error().message();
}

// Covers the other way a context ends, a deadline with no second thread, and goes through Exec in
// place of a prepared Statement.
TEST(CancellationTest, DeadlineInterruptsExec) {
  TempDir dir;
  Connection conn = Must(Connection::Open(dir.File("a.db")));
  auto r = conn.Exec(kEndless, Context().WithTimeout(50ms));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded)) << r.error().message();
}

TEST(CancellationTest, StopBeforeTheCallRunsNothing) {
  TempDir dir;
  Connection conn = Must(Connection::Open(dir.File("a.db")));
  Must(conn.Exec("CREATE TABLE t (x)"));
  CancelSource source;
  source.Cancel();
  // A one-row insert is so short that it might finish before any progress poll, so the count of 0
  // depends on the context being looked at before the SQL runs.
  auto r = conn.Exec("INSERT INTO t VALUES (1)", source.context());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
  EXPECT_EQ(QueryInt(conn, "SELECT count(*) FROM t"), 0);
}

TEST(CancellationTest, InterruptedWriteRollsBackAndTheConnectionGoesOn) {
  TempDir dir;
  Connection conn = Must(Connection::Open(dir.File("a.db")));
  Must(conn.Exec("CREATE TABLE t (x)"));
  {
    Transaction tx = Must(Transaction::Begin(conn, TxKind::kImmediate));
    // This insert completes before the cancelled one. The final count of 0 therefore shows that
    // the whole transaction was undone and not just the interrupted statement.
    Must(conn.Exec("INSERT INTO t VALUES (-1)"));
    CancelSource source;
    std::jthread canceller([&] {
      std::this_thread::sleep_for(50ms);
      source.Cancel();
    });
    // The recursive select feeds the insert without end, so the interrupt arrives while rows are
    // being written.
    auto r = conn.Exec(
        "INSERT INTO t WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
        "SELECT x FROM c",
        source.context());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), ErrCanceled));
    EXPECT_FALSE(tx.active());  // SQLite rolled it back; the destructor has nothing to do
  }
  EXPECT_EQ(QueryInt(conn, "SELECT count(*) FROM t"), 0);
  // The watch on the finished context is gone: a later query runs to its end.
  EXPECT_EQ(QueryInt(conn,
                     "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                     "WHERE x < 200000) SELECT count(*) FROM c"),
            200000);
  // BEGIN fails inside an open transaction, so a second Begin and Commit on this connection show
  // that the interrupted one left nothing open.
  Transaction again = Must(Transaction::Begin(conn, TxKind::kImmediate));
  Must(again.Commit());
}

}  // namespace
}  // namespace tavik::sqlite
