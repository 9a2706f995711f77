#include "platform/sqlite/connection.h"

#include <sqlite3.h>

#include <climits>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/sqlite/internal/connection_state.h"
#include "platform/sqlite/internal/errors.h"

namespace tavik::sqlite {
namespace internal {

ConnectionState::~ConnectionState() {
  FinalizeCache();
  // close_v2 never fails on a valid handle; a statement still alive (a
  // caller's bug) keeps the handle until it is finalized.
  if (db != nullptr) sqlite3_close_v2(db);
}

sqlite3_stmt* ConnectionState::TakeCached(std::string_view sql) {
  auto it = cache.find(sql);
  if (it == cache.end()) return nullptr;
  sqlite3_stmt* stmt = it->second;
  cache.erase(it);
  return stmt;
}

void ConnectionState::ReturnCached(std::string key, sqlite3_stmt* stmt) {
  // Reset first: a statement left mid-way would hold its read snapshot (and
  // with it the WAL) for as long as it sits in the cache.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  if (db != nullptr && cache.size() < kMaxCachedStatements && !cache.contains(key)) {
    cache.emplace(std::move(key), stmt);
    return;
  }
  sqlite3_finalize(stmt);
}

void ConnectionState::FinalizeCache() {
  for (auto& [sql, stmt] : cache) sqlite3_finalize(stmt);
  cache.clear();
}

}  // namespace internal

namespace {

int OpenFlags(OpenMode mode) {
  // Extended codes from sqlite3_open_v2 itself, not only after it.
  int flags = SQLITE_OPEN_EXRESCODE;
  switch (mode) {
    case OpenMode::kReadWriteCreate:
      return flags | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    case OpenMode::kReadWrite:
    case OpenMode::kQueryOnly:
      return flags | SQLITE_OPEN_READWRITE;
    case OpenMode::kReadOnly:
      return flags | SQLITE_OPEN_READONLY;
  }
  return flags | SQLITE_OPEN_READONLY;
}

std::vector<std::string_view> SetupPragmas(const OpenOptions& options) {
  std::vector<std::string_view> pragmas;
  // Turning WAL on is a write to the file header; a read-only connection
  // takes the file's mode as it is.
  if (options.mode != OpenMode::kReadOnly) pragmas.push_back("PRAGMA journal_mode=WAL");
  pragmas.push_back("PRAGMA synchronous=NORMAL");
  if (options.foreign_keys) pragmas.push_back("PRAGMA foreign_keys=ON");
  // Last, so the pragmas before it may still write.
  if (options.mode == OpenMode::kQueryOnly) pragmas.push_back("PRAGMA query_only=1");
  return pragmas;
}

// Process-wide settings, made once before SQLite initialises (it refuses
// them afterwards). Memory statistics are off: with them on, every
// allocation SQLite makes takes one process-wide mutex, which serialises
// concurrent queries on separate connections. Nothing here reads the
// statistics or sets a heap limit, the only users of them.
void ConfigureProcess() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Refused when something else in the process initialised SQLite first;
    // its settings then stand.
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    (void)sqlite3_initialize();
  });
}

bool OnlySeparators(std::string_view sql) {
  return sql.find_first_not_of(" \t\r\n;") == std::string_view::npos;
}

}  // namespace

Connection::Connection(std::unique_ptr<internal::ConnectionState> state) : state_(std::move(state)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

Result<Connection> Connection::Open(const std::string& path, const OpenOptions& options) {
  ConfigureProcess();
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, OpenFlags(options.mode), nullptr);
  if (rc != SQLITE_OK) {
    Error err = internal::FromResult(db, rc);
    sqlite3_close(db);  // a handle comes back even on failure; null is fine too
    return Fail(std::move(err));
  }
  Connection conn(std::make_unique<internal::ConnectionState>(db, path));
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, static_cast<int>(options.busy_timeout.count()));
  for (std::string_view pragma : SetupPragmas(options)) {
    if (auto r = conn.Exec(pragma); !r) return Fail(r.error());
  }
  if (options.cache_kib > 0) {
    if (auto r = conn.Exec("PRAGMA cache_size=-" + std::to_string(options.cache_kib)); !r) return Fail(r.error());
  }
  return conn;
}

Result<void> Connection::Exec(std::string_view sql) { return Exec(sql, Context()); }

Result<void> Connection::Exec(std::string_view sql, const Context& ctx) {
  if (!is_open()) return Fail(internal::Misuse("connection is closed"));
  sqlite3* db = state_->db;
  const char* next = sql.data();
  const char* const end = sql.data() + sql.size();
  while (next < end && !OnlySeparators(std::string_view(next, end - next))) {
    if (end - next > INT_MAX) return Fail(internal::FromResult(nullptr, SQLITE_TOOBIG));
    const char* const start = next;
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v2(db, start, static_cast<int>(end - start), &raw, &next);
    if (rc != SQLITE_OK) return Fail(internal::FromResult(db, rc));
    if (raw == nullptr) {
      if (next == start) break;  // nothing consumed: only white space was left
      continue;                  // a comment
    }
    Statement stmt(raw, nullptr, {});
    if (auto r = stmt.Run(ctx); !r) return r;
  }
  return {};
}

Result<Statement> Connection::Prepare(std::string_view sql) { return PrepareOne(sql, false); }

Result<Statement> Connection::PrepareCached(std::string_view sql) { return PrepareOne(sql, true); }

Result<Statement> Connection::PrepareOne(std::string_view sql, bool cached) {
  if (!is_open()) return Fail(internal::Misuse("connection is closed"));
  if (cached) {
    if (sqlite3_stmt* idle = state_->TakeCached(sql)) {
      return Statement(idle, state_.get(), std::string(sql));
    }
  }
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) {
    return Fail(internal::FromResult(nullptr, SQLITE_TOOBIG));
  }
  sqlite3* db = state_->db;
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  if (rc != SQLITE_OK) return Fail(internal::FromResult(db, rc));
  if (raw == nullptr) return Fail(internal::Misuse("no statement in the SQL text"));
  Statement stmt(raw, cached ? state_.get() : nullptr, cached ? std::string(sql) : std::string());

  // SQLite prepares the first statement and ignores the rest; a silently
  // dropped second statement is a bug, so it is refused here.
  std::string_view rest(tail, sql.data() + sql.size() - tail);
  if (!OnlySeparators(rest)) {
    sqlite3_stmt* second = nullptr;
    const int rest_rc =
        sqlite3_prepare_v2(db, rest.data(), static_cast<int>(rest.size()), &second, nullptr);
    sqlite3_finalize(second);
    if (rest_rc != SQLITE_OK || second != nullptr) {
      return Fail(internal::Misuse("more than one statement in the SQL text"));
    }
  }
  return stmt;
}

int64_t Connection::LastInsertRowid() const { return sqlite3_last_insert_rowid(state_->db); }

int64_t Connection::Changes() const { return sqlite3_changes64(state_->db); }

bool Connection::InTransaction() const { return sqlite3_get_autocommit(state_->db) == 0; }

Result<void> Connection::Close() {
  if (!is_open()) return {};
  state_->FinalizeCache();
  sqlite3* db = std::exchange(state_->db, nullptr);
  const int rc = sqlite3_close(db);
  if (rc == SQLITE_OK) return {};
  Error err = internal::FromResult(db, rc);
  sqlite3_close_v2(db);  // freed once the last statement is finalized
  return Fail(std::move(err));
}

bool Connection::is_open() const { return state_ != nullptr && state_->db != nullptr; }

const std::string& Connection::path() const { return state_->path; }

sqlite3* Connection::handle() const { return state_->db; }

void Connection::ReleaseMemory() { sqlite3_db_release_memory(state_->db); }

}  // namespace tavik::sqlite
