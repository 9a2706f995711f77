/*
 * Ties one SQLite transaction to an object that keeps the connection's raw handle for as long as
 * it still owes an ending. Rollback, a move and the destructor clear the handle at once, Commit
 * only when the transaction is over, and a null handle means nothing is left to do. Before ending
 * anything the code asks sqlite3_get_autocommit, where non-zero means that SQLite has no
 * transaction open.
 */
#include "platform/sqlite/transaction.h"

#include <sqlite3.h>

#include <utility>

#include "platform/sqlite/internal/errors.h"

namespace tavik::sqlite {

Result<Transaction> Transaction::Begin(Connection& conn, TxKind kind) {
  if (!conn.is_open()) return Fail(internal::Misuse("connection is closed"));
  auto r = conn.Exec(kind == TxKind::kImmediate ? "BEGIN IMMEDIATE" : "BEGIN");
  if (!r) return Fail(r.error());
  return Transaction(conn.handle());
}

Transaction::Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Transaction& Transaction::operator=(Transaction&& other) noexcept {
  if (this != &other) {
    // The target's own transaction must end first; overwriting db_ would leave it open with no
    // owner.
    RollbackQuietly();
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Transaction::~Transaction() { RollbackQuietly(); }

bool Transaction::active() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

Result<void> Transaction::Commit() {
  if (db_ == nullptr) return Fail(internal::Misuse("commit of a finished transaction"));
  if (sqlite3_get_autocommit(db_) != 0) {
    db_ = nullptr;
    return Fail(internal::Misuse("commit of a transaction SQLite already rolled back"));
  }
  const int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) {
    db_ = nullptr;
    return {};
  }
  Error err = internal::FromResult(db_, rc);
  // A busy COMMIT leaves autocommit at 0, so the handle stays and Commit can be called again.
  if (sqlite3_get_autocommit(db_) != 0) db_ = nullptr;
  return Fail(std::move(err));
}

Result<void> Transaction::Rollback() {
  if (db_ == nullptr) return Fail(internal::Misuse("rollback of a finished transaction"));
  // Cleared before the ROLLBACK runs, so the destructor does not try a failed one again.
  sqlite3* db = std::exchange(db_, nullptr);
  if (sqlite3_get_autocommit(db) != 0) return {};
  const int rc = sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return Fail(internal::FromResult(db, rc));
  return {};
}

void Transaction::RollbackQuietly() {
  sqlite3* db = std::exchange(db_, nullptr);
  if (db == nullptr || sqlite3_get_autocommit(db) != 0) return;
  (void)sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
}

}  // namespace tavik::sqlite
