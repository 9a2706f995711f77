/*
 * Exercises Connection through its public calls on database files under a TempDir that each test
 * declares for itself. Helpers such as Must and QueryInt carry the steps a test takes for granted,
 * while the call under test keeps its Result so that the error's code and text can be checked. The
 * mode and constraint tests are parameterised, so a new OpenMode or kind of failure is added as a
 * row. Declaration order matters: the TempDir comes before the Connection, and the Connection
 * before its Statements, so destruction runs statement, connection, directory.
 */
#include "platform/sqlite/connection.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/format.h"
#include "platform/sqlite/error.h"
#include "platform/sqlite/test_support.h"

namespace tavik::sqlite {
namespace {

using testing::Must;
using testing::QueryInt;
using testing::QueryText;
using testing::TempDir;

// Makes a WAL file with one table, so that every mode can open it.
void MakeFile(const std::string& path) {
  // Opening in the default mode writes WAL into the file header, where it outlasts this
  // connection. The connection closes on return, before the test opens its own.
  Connection conn = Must(Connection::Open(path));
  Must(conn.Exec("CREATE TABLE t (x INTEGER)"));
}

struct SettingsCase {
  const char* name;
  OpenMode mode;
  bool foreign_keys;
  int64_t want_foreign_keys;
  int64_t want_query_only;
};

// GoogleTest finds this by argument-dependent lookup. Without it a failure would dump the struct's
// raw bytes, pointer included.
void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

class ConnectionSettingsTest : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(ConnectionSettingsTest, EveryNewConnectionGetsTheSettings) {
  const SettingsCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.File("a.db");
  MakeFile(path);
  Connection conn = Must(Connection::Open(path, {.mode = c.mode, .foreign_keys = c.foreign_keys}));
  // In the ReadOnly case this value comes from the header MakeFile wrote, since SetupPragmas
  // leaves journal_mode out for that mode.
  EXPECT_EQ(QueryText(conn, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(QueryInt(conn, "PRAGMA synchronous"), 1);  // NORMAL
  // No case passes a busy_timeout, so this pins the default, kBusyTimeout.
  EXPECT_EQ(QueryInt(conn, "PRAGMA busy_timeout"), 5000);
  EXPECT_EQ(QueryInt(conn, "PRAGMA foreign_keys"), c.want_foreign_keys);
  EXPECT_EQ(QueryInt(conn, "PRAGMA query_only"), c.want_query_only);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ConnectionSettingsTest,
    ::testing::Values(SettingsCase{"Create", OpenMode::kReadWriteCreate, false, 0, 0},
                      SettingsCase{"CreateWithForeignKeys", OpenMode::kReadWriteCreate, true, 1, 0},
                      SettingsCase{"Existing", OpenMode::kReadWrite, true, 1, 0},
                      SettingsCase{"QueryOnly", OpenMode::kQueryOnly, true, 1, 1},
                      SettingsCase{"ReadOnly", OpenMode::kReadOnly, false, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConnectionTest, CreateModeMakesANewFileInWalMode) {
  TempDir dir;
  const std::string path = dir.File("new.db");
  Connection conn = Must(Connection::Open(path));
  // The write matters: opening alone does not prove that the log is in use.
  Must(conn.Exec("CREATE TABLE t (x)"));
  EXPECT_TRUE(PathExists(path));
  // Must be checked while `conn` is open, as SQLite normally deletes the log when the last
  // connection closes.
  EXPECT_TRUE(PathExists(path + "-wal"));
}

class ExistingOnlyTest : public ::testing::TestWithParam<OpenMode> {};

TEST_P(ExistingOnlyTest, RefusesAMissingFileAndCreatesNothing) {
  TempDir dir;
  const std::string path = dir.File("missing.db");
  auto conn = Connection::Open(path, {.mode = GetParam()});
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(PrimaryCode(conn.error()), SQLITE_CANTOPEN);
  EXPECT_EQ(conn.error().message(), "unable to open database file");
  // SQLite creates a file only when SQLITE_OPEN_CREATE is passed, and OpenFlags sets that for
  // kReadWriteCreate alone.
  EXPECT_FALSE(PathExists(path));
}

INSTANTIATE_TEST_SUITE_P(Modes, ExistingOnlyTest,
                         ::testing::Values(OpenMode::kReadWrite, OpenMode::kReadOnly,
                                           OpenMode::kQueryOnly));

class ReadOnlyModeTest : public ::testing::TestWithParam<OpenMode> {};

TEST_P(ReadOnlyModeTest, ReadsButRefusesWrites) {
  TempDir dir;
  const std::string path = dir.File("a.db");
  MakeFile(path);
  Connection conn = Must(Connection::Open(path, {.mode = GetParam()}));
  EXPECT_EQ(QueryInt(conn, "SELECT count(*) FROM t"), 0);
  auto r = conn.Exec("INSERT INTO t VALUES (1)");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsReadOnly(r.error())) << r.error().message();
  EXPECT_EQ(r.error().message(), "attempt to write a readonly database");
}

INSTANTIATE_TEST_SUITE_P(Modes, ReadOnlyModeTest,
                         ::testing::Values(OpenMode::kReadOnly, OpenMode::kQueryOnly));

TEST(ConnectionTest, ExecRunsAScriptInOrderAndStopsAtTheFirstFailure) {
  TempDir dir;
  Connection conn = Must(Connection::Open(dir.File("a.db")));
  // Every statement commits by itself here, so rows 1 and 2 survive the syntax error. Exec
  // prepares a statement just before running it, which is why the error does not surface until
  // both are stored, and 4 is not reached.
  auto r = conn.Exec(
      "CREATE TABLE t (x INTEGER);\n"
      "-- a comment between statements\n"
      "INSERT INTO t VALUES (1);\n"
      "INSERT INTO t VALUES (2);\n"
      "SELEC 3;\n"
      "INSERT INTO t VALUES (4);\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "near \"SELEC\": syntax error");
  EXPECT_EQ(ExtendedCode(r.error()), SQLITE_ERROR);
  EXPECT_EQ(QueryInt(conn, "SELECT count(*) FROM t"), 2);
  EXPECT_EQ(QueryInt(conn, "SELECT max(x) FROM t"), 2);
}

// The first three scripts hold nothing but separators and skip the loop in Exec. The two with
// comments reach sqlite3_prepare_v2, which yields a null statement, and Exec takes that as nothing
// to run.
TEST(ConnectionTest, ExecAcceptsEmptyAndCommentOnlyScripts) {
  TempDir dir;
  Connection conn = Must(Connection::Open(dir.File("a.db")));
  for (const char* script : {"", "  \n", ";;", "-- nothing", "/* nothing */ ; "}) {
    SCOPED_TRACE(script);
    EXPECT_TRUE(conn.Exec(script).has_value());
  }
}

// `code` is the extended result code; the primary code is the same for all the rows.
struct ConstraintCase {
  const char* name;
  const char* insert;
  int code;
  const char* message;
};

void PrintTo(const ConstraintCase& c, std::ostream* os) { *os << c.name; }

class ConstraintTest : public ::testing::TestWithParam<ConstraintCase> {};

TEST_P(ConstraintTest, FailuresCarryTheExtendedCodeThroughWrapping) {
  const ConstraintCase& c = GetParam();
  TempDir dir;
  // SQLite normally leaves foreign keys unenforced, and the ForeignKey row would then insert
  // without error.
  Connection conn = Must(Connection::Open(dir.File("a.db"), {.foreign_keys = true}));
  // The row (1, 'a') is what the Unique and PrimaryKey cases collide with. Cases that omit `n` get
  // its default, and an omitted `c` is NULL, which passes a CHECK, so an insert breaks just the
  // rule it is meant to.
  Must(conn.Exec(
      "CREATE TABLE p (id INTEGER PRIMARY KEY, u TEXT UNIQUE, n TEXT NOT NULL DEFAULT '',"
      "                c INTEGER CHECK (c > 0));"
      "CREATE TABLE k (pid INTEGER REFERENCES p(id));"
      "INSERT INTO p (id, u) VALUES (1, 'a');"));
  auto r = conn.Exec(c.insert);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), c.message);
  // The wrapper adds text around the cause, and FindCode must walk down to it. For Unique it finds
  // 2067, and 2067 & 0xff = 19, which is SQLITE_CONSTRAINT.
  Error wrapped = Errorf("写入 %s: %w", "x", r.error());
  EXPECT_TRUE(IsConstraint(wrapped));
  EXPECT_FALSE(IsBusy(wrapped));
  EXPECT_EQ(ExtendedCode(wrapped), c.code);
}

// A duplicate primary key is also worded as a UNIQUE failure, so the extended code is what
// separates the first two rows.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ConstraintTest,
    ::testing::Values(
        ConstraintCase{"Unique", "INSERT INTO p (id, u) VALUES (2, 'a')", SQLITE_CONSTRAINT_UNIQUE,
                       "UNIQUE constraint failed: p.u"},
        ConstraintCase{"PrimaryKey", "INSERT INTO p (id, u) VALUES (1, 'b')",
                       SQLITE_CONSTRAINT_PRIMARYKEY, "UNIQUE constraint failed: p.id"},
        ConstraintCase{"NotNull", "INSERT INTO p (id, n) VALUES (3, NULL)",
                       SQLITE_CONSTRAINT_NOTNULL, "NOT NULL constraint failed: p.n"},
        ConstraintCase{"Check", "INSERT INTO p (id, c) VALUES (4, 0)", SQLITE_CONSTRAINT_CHECK,
                       "CHECK constraint failed: c > 0"},
        ConstraintCase{"ForeignKey", "INSERT INTO k VALUES (99)", SQLITE_CONSTRAINT_FOREIGNKEY,
                       "FOREIGN KEY constraint failed"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConnectionTest, ReportsLastInsertRowidAndChanges) {
  TempDir dir;
  Connection conn = Must(Connection::Open(dir.File("a.db")));
  Must(conn.Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, x INTEGER)"));
  Must(conn.Exec("INSERT INTO t (id, x) VALUES (41, 0)"));
  Must(conn.Exec("INSERT INTO t (x) VALUES (0)"));
  // With 41 the largest id, SQLite assigns 42. The check has to precede the next INSERT, which
  // moves the value on.
  EXPECT_EQ(conn.LastInsertRowid(), 42);
  Must(conn.Exec("INSERT INTO t (x) VALUES (5)"));
  Must(conn.Exec("UPDATE t SET x = 1 WHERE x = 0"));
  // The rows hold 0, 0 and 5, so the UPDATE matches two of three. A count left from the INSERT
  // would be 1.
  EXPECT_EQ(conn.Changes(), 2);
}

struct PrepareCase {
  const char* sql;
  bool ok;
};

void PrintTo(const PrepareCase& c, std::ostream* os) { *os << c.sql; }

class PrepareTest : public ::testing::TestWithParam<PrepareCase> {};

TEST_P(PrepareTest, TakesExactlyOneStatement) {
  TempDir dir;
  Connection conn = Must(Connection::Open(dir.File("a.db")));
  auto st = conn.Prepare(GetParam().sql);
  EXPECT_EQ(st.has_value(), GetParam().ok) << (st ? "" : st.error().message());
}

// A trailing comment prepares to a null statement and is accepted. Text that fails to parse counts
// as a second statement, so "garbage" is refused as "SELECT 2" is.
INSTANTIATE_TEST_SUITE_P(Texts, PrepareTest,
                         ::testing::Values(PrepareCase{"SELECT 1", true},
                                           PrepareCase{"SELECT 1;", true},
                                           PrepareCase{"SELECT 1; -- why\n", true},
                                           PrepareCase{"SELECT 1; SELECT 2", false},
                                           PrepareCase{"SELECT 1; garbage", false},
                                           PrepareCase{"", false},
                                           PrepareCase{"-- only a comment", false}));

TEST(ConnectionTest, CloseFailsWhileAStatementIsAliveAndIsSafeAfterwards) {
  TempDir dir;
  Connection conn = Must(Connection::Open(dir.File("a.db")));
  {
    // `st` keeps the SQLite handle alive past the failed Close, and the end of this block releases
    // it. The Connection has given the handle up already, hence is_open() is false and the second
    // Close succeeds.
    Statement st = Must(conn.Prepare("SELECT 1"));
    auto closed = conn.Close();
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(PrimaryCode(closed.error()), SQLITE_BUSY);
    EXPECT_FALSE(conn.is_open());
  }
  EXPECT_TRUE(conn.Close().has_value());
  auto r = conn.Exec("SELECT 1");
  EXPECT_FALSE(r.has_value());
}

TEST(ConnectionTest, CloseWithOnlyCachedStatementsSucceeds) {
  TempDir dir;
  Connection conn = Must(Connection::Open(dir.File("a.db")));
  { Statement st = Must(conn.PrepareCached("SELECT 1")); }
  // A cached statement is still unfinalized and would make sqlite3_close report busy, so Close
  // empties the cache first.
  EXPECT_TRUE(conn.Close().has_value());
}

TEST(ConnectionTest, MovedConnectionKeepsItsStatementsWorking) {
  TempDir dir;
  Connection first = Must(Connection::Open(dir.File("a.db")));
  Statement st = Must(first.PrepareCached("SELECT 7"));
  // A cached Statement points at the ConnectionState, not at the Connection. Moving the unique_ptr
  // leaves that object at its address.
  Connection moved = std::move(first);
  EXPECT_TRUE(Must(st.Step()));
  EXPECT_EQ(st.ColumnInt64(0), 7);
  st = Statement();  // back into the moved connection's cache
  EXPECT_TRUE(moved.Close().has_value());
}

// With memory statistics on, every allocation of every connection takes
// one process-wide lock; concurrent searches then queue on it.
TEST(ConnectionTest, OpeningTurnsOffProcessWideMemoryStatistics) {
  TempDir dir;
  Connection conn = Must(Connection::Open(dir.File("a.db")));
  // hex() doubles 5000 bytes to 10000 characters, so SQLite has surely allocated memory by the
  // time the counters are read.
  Must(conn.Exec("CREATE TABLE t (x TEXT); INSERT INTO t VALUES (hex(randomblob(5000)))"));
  EXPECT_EQ(QueryInt(conn, "SELECT length(x) FROM t"), 10000);
  // Holds only if no other code in the process initialised SQLite before the first Open, because
  // sqlite3_config is refused after that.
  EXPECT_EQ(sqlite3_memory_used(), 0);
  EXPECT_EQ(sqlite3_memory_highwater(0), 0);
}

}  // namespace
}  // namespace tavik::sqlite
