/*
 * Locates the vec0 library through CompanionFile and loads it into a single open SQLite
 * connection. The caller gets the path first and hands it to the load, which opens the
 * connection's extension switch, makes one load call and closes the switch before it looks at the
 * outcome.
 */
#include "platform/sqlite/sqlite_vec.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/companion.h"
#include "base/path.h"
#include "platform/sqlite/error.h"
#include "platform/sqlite/internal/errors.h"

namespace tavik::sqlite {

Result<void> LoadSqliteVec(Connection& conn, const std::string& so_path) {
  if (!conn.is_open()) return Fail(internal::Misuse("connection is closed"));
  sqlite3* db = conn.handle();
  int rc = sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, nullptr);
  if (rc != SQLITE_OK) return Fail(internal::FromResult(db, rc));
  char* message = nullptr;
  rc = sqlite3_load_extension(db, so_path.c_str(), "sqlite3_vec_init", &message);
  // Off again before anything else runs on the connection, whatever the
  // load gave; turning it off cannot fail on an open handle.
  (void)sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  if (rc == SQLITE_OK) return {};
  // SQLite can fail without setting a message; the result code and the handle then supply the
  // error. A message it does set is SQLite's allocation, so it is read here and released with
  // sqlite3_free afterwards.
  Error err = message != nullptr ? Error(message, std::error_code(rc, ErrorCategory()))
                                 : internal::FromResult(db, rc);
  sqlite3_free(message);
  return Fail(std::move(err));
}

Result<std::string> FindSqliteVec() {
  std::string so = CompanionFile(kSqliteVecFile);
  struct stat st;
  if (stat(so.c_str(), &st) != 0) return Fail(Error::FromErrno("stat", so, errno));
  return so;
}

}  // namespace tavik::sqlite
