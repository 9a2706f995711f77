/*
 * Runs the finder and the loader against the real vec0.so from the build directory. The tests
 * check that the extension works in the connection it was loaded into, that a second connection to
 * the same database file gains nothing, and that the loading switch reads 0 after a good load and
 * after a failed one.
 */
#include "platform/sqlite/sqlite_vec.h"

#include <sqlite3.h>
#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/sqlite/test_support.h"

namespace tavik::sqlite {
namespace {

using testing::Must;
using testing::QueryText;
using testing::TempDir;

// Where the build copies the pinned extension.
const std::string kVec0 = TAVIK_BIN_DIR "/vec0.so";

// Resolves symbolic links, so two spellings of one file compare equal. A path that can't be
// resolved gives "", which is why the caller asserts a non-empty result before comparing.
std::string RealPath(const std::string& p) {
  char* resolved = realpath(p.c_str(), nullptr);
  std::string out = resolved != nullptr ? resolved : "";
  free(resolved);
  return out;
}

// The connection's C-API loading switch, as SQLite reports it.
int LoadingEnabled(Connection& conn) {
  // Passing -1 below asks for the setting without changing it. Starting from -1 keeps a query that
  // wrote nothing distinct from "off".
  int enabled = -1;
  sqlite3_db_config(conn.handle(), SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, -1, &enabled);
  return enabled;
}

std::string ErrorOf(Connection& conn, std::string_view sql) {
  auto st = conn.Prepare(sql);
  // An unknown function or module already fails in Prepare, while a refused load_extension() fails
  // only when it runs, so both stages are tried. Success gives "".
  if (!st) return st.error().message();
  auto row = st->Step();
  return row ? "" : row.error().message();
}

TEST(SqliteVecTest, FindsTheExtensionBesideTheExecutable) {
  std::string found = Must(FindSqliteVec());
  ASSERT_FALSE(RealPath(kVec0).empty()) << kVec0 << " is missing; run scripts/setup";
  EXPECT_EQ(RealPath(found), RealPath(kVec0));
}

TEST(SqliteVecTest, LoadsIntoTheOneConnectionOnly) {
  TempDir dir;
  const std::string path = dir.File("vectors.db");
  Connection vectors = Must(Connection::Open(path));
  // Both connections open one file, so catalogue sees vec_d2 in the schema and fails on the
  // missing module, not on a missing table.
  Connection catalogue = Must(Connection::Open(path));
  Must(LoadSqliteVec(vectors, kVec0));
  EXPECT_EQ(LoadingEnabled(vectors), 0);

  EXPECT_EQ(QueryText(vectors, "SELECT vec_version()"), "v0.1.9");
  Must(vectors.Exec(
      "CREATE VIRTUAL TABLE vec_d2 USING vec0(embedding float[2] distance_metric=cosine);"
      "INSERT INTO vec_d2 (rowid, embedding) VALUES (1, '[1, 0]'), (2, '[0, 1]');"));
  // Cosine distance from [0.1, 0.9] is about 0.006 to [0, 1] and about 0.89 to [1, 0], so the
  // single nearest row is 2.
  EXPECT_EQ(QueryText(vectors,
                      "SELECT rowid FROM vec_d2 WHERE embedding MATCH '[0.1, 0.9]' AND k = 1"),
            "2");

  EXPECT_EQ(ErrorOf(catalogue, "SELECT vec_version()"), "no such function: vec_version");
  EXPECT_EQ(ErrorOf(catalogue, "SELECT count(*) FROM vec_d2"), "no such module: vec0");
  const std::string load = "SELECT load_extension('" + kVec0 + "')";
  EXPECT_EQ(ErrorOf(vectors, load), "not authorized");
  EXPECT_EQ(ErrorOf(catalogue, load), "not authorized");
}

TEST(SqliteVecTest, FailedLoadLeavesLoadingOff) {
  TempDir dir;
  Connection conn = Must(Connection::Open(dir.File("v.db")));
  auto r = LoadSqliteVec(conn, dir.File("vec0.so"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(LoadingEnabled(conn), 0);
  EXPECT_NE(r.error().message().find("vec0.so"), std::string::npos) << r.error().message();
  EXPECT_EQ(ErrorOf(conn, "SELECT load_extension('" + kVec0 + "')"), "not authorized");
  EXPECT_EQ(ErrorOf(conn, "SELECT vec_version()"), "no such function: vec_version");
}

}  // namespace
}  // namespace tavik::sqlite
