// Transaction: BEGIN on construction, ROLLBACK on destruction unless
// Commit() succeeded.
//
//   auto tx = sqlite::Transaction::Begin(writer, sqlite::TxKind::kImmediate);
//   if (!tx) return Fail(tx.error());
//   if (auto r = insert.Run(); !r) return r;   // the transaction rolls back
//   return tx->Commit();
//
// Writers begin IMMEDIATE: the write lock is taken at BEGIN, waiting up to
// the busy time-out for another writer. A DEFERRED transaction that reads
// first and writes later can instead fail at its first write with a busy
// error that no waiting cures (its snapshot is older than another writer's
// commit), so DEFERRED is for reads that want one consistent snapshot.
//
// SQLite ends some transactions by itself (an interrupted write, a full
// disk); the destructor then has nothing to roll back. Commit takes no
// context: once a commit has begun it is not interrupted.
//
// Must be destroyed before its Connection; one thread at a time, the
// connection's thread. Move-only. Transactions do not nest.
#pragma once

#include "base/error.h"
#include "platform/sqlite/connection.h"

struct sqlite3;

namespace tavik::sqlite {

enum class TxKind { kDeferred, kImmediate };

class Transaction {
 public:
  [[nodiscard]] static Result<Transaction> Begin(Connection& conn,
                                                 TxKind kind = TxKind::kDeferred);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&& other) noexcept;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  // Rolls back when still open; a failing rollback is ignored, as there is
  // no one to tell (SQLite then rolls back when the connection closes).
  ~Transaction();

  // COMMIT. On failure the transaction is still open when SQLite left it so
  // (a busy commit) and the destructor rolls it back.
  [[nodiscard]] Result<void> Commit();
  [[nodiscard]] Result<void> Rollback();
  // False after a successful Commit or Rollback, or once SQLite ended the
  // transaction on its own.
  bool active() const;

 private:
  explicit Transaction(sqlite3* db) : db_(db) {}
  void RollbackQuietly();

  sqlite3* db_ = nullptr;  // null once committed, rolled back or moved from
};

}  // namespace tavik::sqlite
