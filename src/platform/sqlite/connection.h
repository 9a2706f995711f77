// Connection: one open SQLite database file, the base of every database of
// the system.
//
//   sqlite::OpenOptions options;
//   options.foreign_keys = true;
//   auto conn = sqlite::Connection::Open(path, options);
//   if (!conn) return Fail(Errorf("打开索引库 %s: %w", path, conn.error()));
//   if (auto r = conn->Exec("CREATE TABLE IF NOT EXISTS kv (k TEXT PRIMARY KEY, v TEXT)"); !r) ...
//
// Every new connection is set up the same way: extended result codes, the
// busy time-out (5000 ms unless told), journal_mode=WAL (except read-only
// connections, which cannot change it), synchronous=NORMAL, foreign_keys=ON
// when asked, and query_only=1 for query-only connections. With WAL one
// writer and any number of readers work on a file at once; a second writer
// waits for up to the busy time-out and then fails with SQLite's busy error
// (IsBusy).
//
// A Connection owns its sqlite3 handle and a small cache of prepared
// statements. Statements and Transactions made from it must be destroyed
// before it. Thread-compatible: one thread at a time (a ReadPool hands
// connections between threads); moving it does not disturb its statements.
// Errors carry SQLite's message and extended code (see error.h).
//
// The first Open in the process turns SQLite's memory statistics off before
// SQLite initialises (sqlite3_memory_used stays 0): they cost every
// allocation a process-wide lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "platform/sqlite/statement.h"

struct sqlite3;

namespace tavik::sqlite {

inline constexpr std::chrono::milliseconds kBusyTimeout{5000};

enum class OpenMode {
  kReadWriteCreate,  // read-write, the file created when missing
  kReadWrite,        // read-write, the file must exist
  kReadOnly,         // SQLite's read-only open; the file must exist
  kQueryOnly,        // read-write open with query_only=1: every write fails
};

struct OpenOptions {
  OpenMode mode = OpenMode::kReadWriteCreate;
  bool foreign_keys = false;
  std::chrono::milliseconds busy_timeout = kBusyTimeout;
  // The page cache's limit in KiB; 0 keeps SQLite's default (2 MiB).
  int cache_kib = 0;
};

class Connection {
 public:
  // Opens `path` and applies the settings above; any failure leaves nothing
  // open.
  [[nodiscard]] static Result<Connection> Open(const std::string& path,
                                               const OpenOptions& options = {});

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs a script of any number of statements in order, each to completion;
  // stops at the first failure (statements before it keep their effect
  // unless a transaction around them is rolled back). See Statement::Step
  // for how `ctx` interrupts.
  [[nodiscard]] Result<void> Exec(std::string_view sql);
  [[nodiscard]] Result<void> Exec(std::string_view sql, const Context& ctx);

  // Prepares exactly one statement; empty SQL or a second statement fails.
  [[nodiscard]] Result<Statement> Prepare(std::string_view sql);
  // As Prepare, but reuses an idle statement of the same text, and the
  // Statement goes back to the cache (reset, unbound) when destroyed. The
  // same text may be in use more than once at a time.
  [[nodiscard]] Result<Statement> PrepareCached(std::string_view sql);

  // Of the most recent successful INSERT on this connection.
  int64_t LastInsertRowid() const;
  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  int64_t Changes() const;
  // True between BEGIN and its COMMIT or ROLLBACK (also when SQLite has not
  // yet ended a transaction that failed).
  bool InTransaction() const;
  // Frees the page cache's unused pages; they are read from the file again
  // when next needed. For a connection about to sit idle after a burst.
  void ReleaseMemory();

  // Finalizes the cached statements and closes the handle. Fails when
  // statements of this connection are still alive (the handle is then freed
  // when the last of them is destroyed). Calling it again does nothing.
  [[nodiscard]] Result<void> Close();
  bool is_open() const;

  const std::string& path() const;
  // The C handle, for what this layer does not wrap (loading sqlite-vec).
  // REQUIRES: is_open().
  sqlite3* handle() const;

 private:
  explicit Connection(std::unique_ptr<internal::ConnectionState> state);
  [[nodiscard]] Result<Statement> PrepareOne(std::string_view sql, bool cached);

  std::unique_ptr<internal::ConnectionState> state_;
};

}  // namespace tavik::sqlite
