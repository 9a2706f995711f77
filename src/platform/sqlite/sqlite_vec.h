// sqlite-vec, loaded into one chosen connection.
//
//   auto so = sqlite::FindSqliteVec();
//   if (!so) return Fail(so.error());
//   if (auto r = sqlite::LoadSqliteVec(vectors, *so); !r) return Fail(r.error());
//
// Loading is switched on for the C API alone, for the one call, and off
// again, so SQL's load_extension() stays "not authorized" on every
// connection and no other connection sees vec0. The extension comes only
// from beside the running executable, or the private library directory of an
// installed one, where the build and the packages put the pinned vec0.so.
#pragma once

#include <string>

#include "base/error.h"
#include "platform/sqlite/connection.h"

namespace tavik::sqlite {

inline constexpr char kSqliteVecFile[] = "vec0.so";

// Loads the extension at `so_path` into `conn` through its entry point
// sqlite3_vec_init. Fails with SQLite's message when the file is missing or
// is not the extension.
[[nodiscard]] Result<void> LoadSqliteVec(Connection& conn, const std::string& so_path);

// The path of vec0.so beside the running executable (/proc/self/exe), or in
// the private library directory of an installed program (CompanionFile);
// fails when the file is not there.
[[nodiscard]] Result<std::string> FindSqliteVec();

}  // namespace tavik::sqlite
