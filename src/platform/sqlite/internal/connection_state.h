// The state behind a Connection, shared with its statements and
// transactions. It lives on the heap so that its address survives moves of
// the Connection that owns it.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace tavik::sqlite::internal {

// Idle statements kept per connection. The SQL texts of a program are few;
// a text beyond the limit (say one built with a varying IN list) is simply
// not cached.
inline constexpr std::size_t kMaxCachedStatements = 64;

struct ConnectionState {
  ConnectionState(sqlite3* handle, std::string file) : db(handle), path(std::move(file)) {}
  ConnectionState(const ConnectionState&) = delete;
  ConnectionState& operator=(const ConnectionState&) = delete;
  ~ConnectionState();

  // Takes the idle statement for `sql` out of the cache, or null.
  sqlite3_stmt* TakeCached(std::string_view sql);
  // Gives a statement back: reset, unbound, and kept unless the cache is
  // full, already holds one for `sql`, or the connection is closed.
  void ReturnCached(std::string key, sqlite3_stmt* stmt);
  void FinalizeCache();

  sqlite3* db;  // null once closed
  const std::string path;
  std::map<std::string, sqlite3_stmt*, std::less<>> cache;
};

}  // namespace tavik::sqlite::internal
