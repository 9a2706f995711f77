// Building errors from SQLite result codes; shared by this component's files.
#pragma once

#include <string_view>

#include "base/error.h"

struct sqlite3;

namespace tavik::sqlite::internal {

// The error of a call on `db` that returned `rc`: SQLite's message for it
// and the extended code. `db` may be null (then only the code's text).
Error FromResult(sqlite3* db, int rc);
// An error of this layer's own (misuse, not a SQLite result).
Error Misuse(std::string_view message);

}  // namespace tavik::sqlite::internal
