// LogDb: the SQL of "logs.db" (one table `logs`, schema version 1). The hub
// decides what to store and when; this class only talks to the file.
//
// Thread-compatible: the hub calls it under its connection lock.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "logstore/hub.h"
#include "platform/sqlite/connection.h"
#include "platform/sqlite/transaction.h"

namespace tavik::logstore::internal {

// Where storing a batch failed; the hub words the line it writes.
struct StoreFailure {
  enum class Stage { kBegin, kPrepare, kInsert, kCommit };
  Stage stage;
  Error cause;
};

class LogDb {
 public:
  struct Opened {
    std::unique_ptr<LogDb> db;
    int64_t max_seq = 0;  // of the rows already stored
  };

  // Creates the directory, opens, checks the pragmas, migrates and reads
  // the largest stored number. Nothing stays open on failure.
  [[nodiscard]] static Result<Opened> Open(const std::string& path);

  // Inserts `batch` in one transaction; `before_commit` (may be empty) runs
  // after the rows were written. Nothing is stored on failure.
  // Another process may share the file and have stored numbers this batch
  // also holds: inside the write transaction, when the batch's first number
  // is not above the largest stored one, `renumber` (given that largest
  // number) hands back the batch numbered after it, and that is stored.
  using Renumber = std::function<std::vector<Entry>(int64_t stored_max)>;
  [[nodiscard]] std::expected<void, StoreFailure> Store(
      std::span<const Entry* const> batch, const std::function<void(int64_t, int64_t)>& before_commit,
      const Renumber& renumber = {});

  // Deletes the rows beyond the newest `keep`.
  [[nodiscard]] Result<void> DeleteBeyondNewest(int64_t keep);
  // Deletes the rows whose time is before `ts_ms`.
  [[nodiscard]] Result<void> DeleteOlderThan(int64_t ts_ms);
  [[nodiscard]] Result<void> DeleteAll();

  // A transaction so that the reads that follow see one state of the file.
  [[nodiscard]] Result<sqlite::Transaction> BeginRead();
  // Rows per level matching the filter without its level part.
  [[nodiscard]] Result<std::map<std::string, int64_t>> CountByLevel(const Filter& filter);
  // Rows matching the whole filter.
  [[nodiscard]] Result<int64_t> Count(const Filter& filter);
  [[nodiscard]] Result<int64_t> MaxSeq();
  // The newest `limit` rows matching the whole filter, newest first.
  [[nodiscard]] Result<std::vector<Entry>> Newest(const Filter& filter, int64_t limit);
  // Every row matching the whole filter, oldest first, handed to `fn`. A
  // query that cannot start fails with "查询待导出日志: %w"; failures of
  // reading rows and of `fn` come back unchanged.
  [[nodiscard]] Result<void> ForEachOldestFirst(const Filter& filter,
                                                const std::function<Result<void>(const Entry&)>& fn);

  // Frees the connection's cached pages, for a hub gone quiet after a burst.
  void ReleaseMemory() { conn_.ReleaseMemory(); }

  [[nodiscard]] Result<void> Close() { return conn_.Close(); }

 private:
  explicit LogDb(sqlite::Connection conn) : conn_(std::move(conn)) {}

  sqlite::Connection conn_;
};

}  // namespace tavik::logstore::internal
