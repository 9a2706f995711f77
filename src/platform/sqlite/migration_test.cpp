/*
 * Exercises the migration runner on real database files in temporary directories, mostly through
 * parameterized cases that cover both transaction modes. Steps record what they were given or how
 * often they ran, and the tests compare those records with user_version and the tables left in the
 * file. The cases cover normal upgrades, refused versions, failing steps, bad step lists and two
 * connections migrating one file at the same time.
 */
#include "platform/sqlite/migration.h"

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/format.h"
#include "platform/sqlite/error.h"
#include "platform/sqlite/test_support.h"

namespace tavik::sqlite {
namespace {

using namespace std::chrono_literals;
using testing::Must;
using testing::QueryInt;
using testing::TempDir;

// Asks the schema table, so it also shows whether a CREATE TABLE was rolled back. The name is
// bound as a value, and the count is 0 or 1 because table names are unique within a database.
bool HasTable(Connection& conn, std::string_view name) {
  Statement st = Must(conn.Prepare("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?1"));
  Must(st.Bind(1, name));
  Must(st.Step());
  return st.ColumnInt64(0) == 1;
}

// Three steps: SQL, code that records the version it started from, SQL.
std::vector<MigrationStep> ThreeSteps(std::vector<int>* froms) {
  return {
      {1, "CREATE TABLE a (x INTEGER); INSERT INTO a VALUES (1);"},
      {2,
       [froms](Connection& conn, int from) -> Result<void> {
         // Recorded before the SQL runs, so the list shows that the step was called even if its
         // statement fails.
         froms->push_back(from);
         return conn.Exec("ALTER TABLE a ADD COLUMN y TEXT NOT NULL DEFAULT 'old'");
       }},
      {3, "CREATE TABLE c (z BLOB)"},
  };
}

// `start` is the version the file is brought to beforehand, 0 meaning a new file. `want_froms` is
// what step 2, the only step that records, must have seen in the run under test.
struct ApplyCase {
  const char* name;
  bool all_in_one;
  int start;
  std::vector<int> want_froms;
};

void PrintTo(const ApplyCase& c, std::ostream* os) { *os << c.name; }

class MigrateApplyTest : public ::testing::TestWithParam<ApplyCase> {};

TEST_P(MigrateApplyTest, RunsTheStepsAboveTheFileVersionInOrder) {
  const ApplyCase& c = GetParam();
  TempDir dir;
  Connection conn = Must(Connection::Open(dir.File("a.db")));
  std::vector<int> froms;
  std::vector<MigrationStep> steps = ThreeSteps(&froms);
  if (c.start > 0) {
    // The versions 1, 2, 3 match the positions in the list, so the first `start` steps bring the
    // file to exactly that version. For start = 2 this already runs the recording step, hence the
    // clear that follows.
    Must(Migrate(conn, std::span(steps).first(c.start)));
    froms.clear();
  }
  MigrationResult result = Must(Migrate(conn, steps, {.all_in_one = c.all_in_one}));
  EXPECT_EQ(result.from, c.start);
  EXPECT_EQ(result.to, 3);
  EXPECT_EQ(Must(UserVersion(conn)), 3);
  EXPECT_EQ(froms, c.want_froms);
  // Step 1 inserts the single row and step 2 gives it y = 'old', so a count of 1 shows that both
  // ran, in that order, and that the insert was not repeated.
  EXPECT_EQ(QueryInt(conn, "SELECT count(*) FROM a WHERE y = 'old'"), 1);
  EXPECT_TRUE(HasTable(conn, "c"));
  // Once at the latest version nothing runs again.
  froms.clear();
  result = Must(Migrate(conn, steps, {.all_in_one = c.all_in_one}));
  EXPECT_EQ(result.from, 3);
  EXPECT_TRUE(froms.empty());
}

// Step 2 sees 1 in both modes, even in all-in-one from a new file, where user_version itself still
// reads 0 at that moment. From version 2 only step 3 is left, so nothing is recorded.
INSTANTIATE_TEST_SUITE_P(
    Starts, MigrateApplyTest,
    ::testing::Values(ApplyCase{"NewFileStepByStep", false, 0, {1}},
                      ApplyCase{"NewFileAllInOne", true, 0, {1}},
                      ApplyCase{"FromOneStepByStep", false, 1, {1}},
                      ApplyCase{"FromOneAllInOne", true, 1, {1}},
                      ApplyCase{"FromTwo", false, 2, {}}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefuseCase {
  const char* name;
  int version;
  bool all_in_one;
};

void PrintTo(const RefuseCase& c, std::ostream* os) { *os << c.name; }

class MigrateRefuseTest : public ::testing::TestWithParam<RefuseCase> {};

// The file gets a table of its own and a version outside 0 to 3. After the refusal that table and
// version must still be there, and no step may have left a trace.
TEST_P(MigrateRefuseTest, RefusesAnUnknownVersionAndLeavesTheFileAlone) {
  const RefuseCase& c = GetParam();
  TempDir dir;
  Connection conn = Must(Connection::Open(dir.File("a.db")));
  Must(conn.Exec("CREATE TABLE future (x)"));
  Must(SetUserVersion(conn, c.version));
  std::vector<int> froms;
  int seen_found = 0, seen_latest = 0;
  MigrateOptions options{.all_in_one = c.all_in_one};
  options.newer_schema = [&](int found, int latest) {
    seen_found = found;
    seen_latest = latest;
    return Errorf("任务历史库 schema 版本 %d 高于当前支持的 %d（请升级 Tavik）", found, latest);
  };
  auto r = Migrate(conn, ThreeSteps(&froms), options);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrNewerSchema));
  EXPECT_EQ(seen_found, c.version);
  EXPECT_EQ(seen_latest, 3);
  // Compares the whole message, so any text added by wrapping ErrNewerSchema would show up here.
  EXPECT_EQ(r.error().message(), Sprintf("任务历史库 schema 版本 %d 高于当前支持的 3（请升级 Tavik）",
                                         c.version));
  EXPECT_EQ(Must(UserVersion(conn)), c.version);
  EXPECT_FALSE(HasTable(conn, "a"));
  EXPECT_TRUE(HasTable(conn, "future"));
  EXPECT_TRUE(froms.empty());
}

INSTANTIATE_TEST_SUITE_P(Versions, MigrateRefuseTest,
                         ::testing::Values(RefuseCase{"Newer", 4, false},
                                           RefuseCase{"NewerAllInOne", 9, true},
                                           RefuseCase{"Negative", -1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MigrateTest, DefaultRefusalStillNamesBothVersions) {
  TempDir dir;
  Connection conn = Must(Connection::Open(dir.File("a.db")));
  Must(SetUserVersion(conn, 5));
  std::vector<int> froms;
  auto r = Migrate(conn, ThreeSteps(&froms));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrNewerSchema));
  EXPECT_EQ(r.error().message(), "sqlite: schema version 5 is newer than the supported 3");
}

// The wanted state differs by mode: step by step, step 1 is already committed when step 2 fails,
// so version 1 and table a remain; all-in-one falls back to version 0 with no table.
struct FailCase {
  const char* name;
  bool all_in_one;
  int want_version;
  bool want_table_a;
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class MigrateFailTest : public ::testing::TestWithParam<FailCase> {};

TEST_P(MigrateFailTest, FailingStepKeepsWhatItsModePromises) {
  const FailCase& c = GetParam();
  TempDir dir;
  Connection conn = Must(Connection::Open(dir.File("a.db")));
  // Step 2 creates b before its second statement fails, so the absence of b shows that a
  // half-finished script is rolled back. Step 3 would succeed, so the absence of c shows that the
  // run stopped.
  const std::vector<MigrationStep> steps = {
      {1, "CREATE TABLE a (x INTEGER)"},
      {2, "CREATE TABLE b (x INTEGER); INSERT INTO nowhere VALUES (1);"},
      {3, "CREATE TABLE c (x INTEGER)"},
  };
  MigrateOptions options{.all_in_one = c.all_in_one};
  int failed_target = 0;
  options.step_failed = [&](int target, const Error& cause) {
    failed_target = target;
    return Errorf("迁移到 v%d: %w", target, cause);
  };
  auto r = Migrate(conn, steps, options);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(failed_target, 2);
  EXPECT_EQ(r.error().message(), "迁移到 v2: no such table: nowhere");
  // The %w in the wording keeps the cause wrapped, so SQLite's code can still be read from the
  // reworded error.
  EXPECT_EQ(ExtendedCode(r.error()), SQLITE_ERROR);
  EXPECT_EQ(Must(UserVersion(conn)), c.want_version);
  EXPECT_EQ(HasTable(conn, "a"), c.want_table_a);
  EXPECT_FALSE(HasTable(conn, "b"));
  EXPECT_FALSE(HasTable(conn, "c"));
  EXPECT_FALSE(conn.InTransaction());
}

INSTANTIATE_TEST_SUITE_P(Modes, MigrateFailTest,
                         ::testing::Values(FailCase{"StepByStepKeepsEarlierSteps", false, 1, true},
                                           FailCase{"AllInOneKeepsTheOldVersion", true, 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The step's own SQL succeeds, so the failure comes from the InTransaction check after it. The run
// stops before the version is written, which leaves it at 0.
TEST(MigrateTest, StepThatEndsTheTransactionFails) {
  TempDir dir;
  Connection conn = Must(Connection::Open(dir.File("a.db")));
  const std::vector<MigrationStep> steps = {
      {1, [](Connection& c, int) { return c.Exec("CREATE TABLE a (x); COMMIT;"); }},
  };
  auto r = Migrate(conn, steps);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(Must(UserVersion(conn)), 0);
}

TEST(MigrateTest, RejectsBadStepLists) {
  TempDir dir;
  Connection conn = Must(Connection::Open(dir.File("a.db")));
  // In turn: no steps, falling versions, a repeated version, and a first version below 1. Each
  // must be rejected before any SQL runs, so table a never appears.
  const std::vector<std::vector<MigrationStep>> lists = {
      {},
      {{2, "CREATE TABLE a (x)"}, {1, "CREATE TABLE b (x)"}},
      {{1, "CREATE TABLE a (x)"}, {1, "CREATE TABLE b (x)"}},
      {{0, "CREATE TABLE a (x)"}},
  };
  for (std::size_t i = 0; i < lists.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(Migrate(conn, lists[i]).has_value());
    EXPECT_FALSE(HasTable(conn, "a"));
  }
}

// The parameter is all_in_one.
class ConcurrentMigrateTest : public ::testing::TestWithParam<bool> {};

// Two openers of one new file: each step runs once (a second run would fail
// on CREATE TABLE), and both end at the latest version.
TEST_P(ConcurrentMigrateTest, EachStepRunsOnce) {
  TempDir dir;
  const std::string path = dir.File("a.db");
  // Atomic because both threads may run steps: step by step, the two connections can share the
  // list between them, one running step 1 and the other step 2.
  std::atomic<int> runs[3] = {0, 0, 0};
  std::vector<MigrationStep> steps;
  for (int v = 1; v <= 3; ++v) {
    steps.emplace_back(v, [&runs, v](Connection& conn, int) -> Result<void> {
      ++runs[v - 1];
      std::this_thread::sleep_for(20ms);  // widen the window for the other opener
      return conn.Exec(Sprintf("CREATE TABLE t%d (x)", v));
    });
  }
  // The files exist (in WAL) before either starts, as after Open.
  Connection a = Must(Connection::Open(path));
  Connection b = Must(Connection::Open(path));
  Result<MigrationResult> ra, rb;
  {
    // Both threads are joined at the end of this block, so ra and rb can be read after it without
    // a lock.
    std::jthread ta([&] { ra = Migrate(a, steps, {.all_in_one = GetParam()}); });
    std::jthread tb([&] { rb = Migrate(b, steps, {.all_in_one = GetParam()}); });
  }
  ASSERT_TRUE(ra.has_value()) << ra.error().message();
  ASSERT_TRUE(rb.has_value()) << rb.error().message();
  for (int v = 0; v < 3; ++v) EXPECT_EQ(runs[v].load(), 1) << "step " << v + 1;
  EXPECT_EQ(Must(UserVersion(a)), 3);
}

INSTANTIATE_TEST_SUITE_P(Modes, ConcurrentMigrateTest, ::testing::Bool());

}  // namespace
}  // namespace tavik::sqlite
