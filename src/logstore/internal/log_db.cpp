/*
 * Holds the SQL for the log table and runs it on the one connection that a LogDb owns. Open
 * prepares the file step by step, and a failure at any step ends it with an error. The filtered
 * reads share a path: BuildCondition turns the filter into text and arguments, PrepareWith binds
 * them in that order, and stepping the statement yields the result. Store writes a batch in one
 * transaction and may renumber it there, so its MaxSeq read and its inserts must stay under the
 * same write lock.
 */
#include "logstore/internal/log_db.h"

#include <string_view>
#include <variant>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "platform/sqlite/error.h"
#include "platform/sqlite/migration.h"

namespace tavik::logstore::internal {

namespace {

// Open's static_assert ties this to the number of migration steps, so a new step needs a raise
// here too.
constexpr int kSchemaVersion = 1;

// The comments stay in the stored schema, where they document the columns.
const sqlite::MigrationStep kMigrations[] = {
    {1,
     "CREATE TABLE IF NOT EXISTS logs (\n"
     "  seq   INTEGER PRIMARY KEY AUTOINCREMENT, -- 全局递增序号（排序/增量游标）\n"
     "  ts    INTEGER NOT NULL,                  -- Unix 毫秒\n"
     "  level TEXT NOT NULL,                     -- error | warn | info\n"
     "  msg   TEXT NOT NULL\n"
     ");\n"
     "CREATE INDEX IF NOT EXISTS idx_logs_level ON logs(level);"},
};

constexpr std::string_view kPragmas[] = {
    "PRAGMA journal_mode=WAL",
    "PRAGMA synchronous=NORMAL",
    "PRAGMA busy_timeout=5000",
};

// A filter as SQL: "WHERE ..." (or nothing) and its arguments in order.
struct Condition {
  std::string sql;
  std::vector<std::variant<std::string, int64_t>> args;
};

// LIKE with '\' as its escape, so '%' and '_' in the text match themselves.
std::string LikeContains(std::string_view q) {
  // The text 5%_a gives the pattern %5\%\_a%: the outer signs are wildcards, the inner ones
  // literal.
  std::string out = "%";
  for (char c : q) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

// Levels error and warn, Q x and SinceSeq 5 give WHERE level IN (?,?) AND msg LIKE ? ESCAPE '\'
// AND seq > ? with the arguments error, warn, %x%, 5. Binding goes by position, so each part must
// add its arguments in the order of its placeholders. Limit and Offset are not looked at.
Condition BuildCondition(const Filter& filter, bool with_levels) {
  Condition cond;
  std::vector<std::string> parts;
  if (with_levels && !filter.Levels.empty()) {
    std::string in = "level IN (";
    for (size_t i = 0; i < filter.Levels.size(); ++i) {
      if (i > 0) in += ',';
      in += '?';
      cond.args.emplace_back(filter.Levels[i]);
    }
    in += ')';
    parts.push_back(std::move(in));
  }
  if (!filter.Q.empty()) {
    parts.emplace_back("msg LIKE ? ESCAPE '\\'");
    cond.args.emplace_back(LikeContains(filter.Q));
  }
  if (filter.SinceSeq > 0) {
    parts.emplace_back("seq > ?");
    cond.args.emplace_back(filter.SinceSeq);
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    cond.sql += i == 0 ? "WHERE " : " AND ";
    cond.sql += parts[i];
  }
  return cond;
}

// Prepares `sql` and binds the condition's arguments from parameter 1 on.
Result<sqlite::Statement> PrepareWith(sqlite::Connection& conn, const std::string& sql,
                                      const Condition& cond) {
  auto st = conn.Prepare(sql);
  if (!st) return Fail(st.error());
  // SQLite numbers parameters from 1, so the index is raised before each bind.
  int index = 0;
  for (const auto& arg : cond.args) {
    Result<void> r = std::visit([&](const auto& v) { return st->Bind(++index, v); }, arg);
    if (!r) return Fail(r.error());
  }
  return st;
}

// Reads by position, so a SELECT used with it must list seq, ts, level, msg in this order.
Entry ReadEntry(const sqlite::Statement& st) {
  return Entry{st.ColumnInt64(0), st.ColumnInt64(1), st.ColumnText(2), st.ColumnText(3)};
}

Result<int64_t> SingleInt(sqlite::Statement& st) {
  auto row = st.Step();
  if (!row) return Fail(row.error());
  return *row ? st.ColumnInt64(0) : 0;  // MAX and COUNT always give a row; NULL reads 0
}

Result<sqlite::Connection> OpenConnection(const std::string& path) {
  auto conn = sqlite::Connection::Open(path);
  if (conn) return conn;
  // Connection::Open also runs the journal pragma.
  if (sqlite::IsOpenFailure(conn.error())) {
    return Fail(Errorf("打开引擎日志库 %s: %w", path, conn.error()));
  }
  return Fail(Errorf("执行 %s: %w", kPragmas[0], conn.error()));
}

}  // namespace

Result<LogDb::Opened> LogDb::Open(const std::string& file) {
  // SQLite creates a missing file but not its missing parent directories.
  const std::string dir = path::Dir(file);
  if (auto r = MakeDirs(dir, 0755); !r) return Fail(Errorf("创建目录 %s: %w", dir, r.error()));
  auto conn = OpenConnection(file);
  if (!conn) return Fail(conn.error());
  for (std::string_view pragma : kPragmas) {
    if (auto r = conn->Exec(pragma); !r) return Fail(Errorf("执行 %s: %w", pragma, r.error()));
  }

  sqlite::MigrateOptions options;
  options.newer_schema = [](int found, int latest) {
    return Errorf("引擎日志库 schema 版本 %d 高于当前支持的 %d（请升级 Tavik）", found, latest);
  };
  options.step_failed = [](int target, const Error& cause) {
    return Errorf("迁移到 v%d: %w", target, cause);
  };
  options.read_failed = [](const Error& cause) { return Errorf("读取 schema 版本: %w", cause); };
  static_assert(std::size(kMigrations) == kSchemaVersion);
  if (auto r = sqlite::Migrate(*conn, kMigrations, options); !r) return Fail(r.error());

  std::unique_ptr<LogDb> db(new LogDb(std::move(*conn)));
  // Read after the migration, which creates the table in a new file; an empty table gives 0.
  auto max = db->MaxSeq();
  if (!max) return Fail(Errorf("读取引擎日志最大序号: %w", max.error()));
  return Opened{std::move(db), *max};
}

std::expected<void, StoreFailure> LogDb::Store(
    std::span<const Entry* const> batch, const std::function<void(int64_t, int64_t)>& before_commit,
    const Renumber& renumber) {
  using Stage = StoreFailure::Stage;
  auto tx = sqlite::Transaction::Begin(conn_, sqlite::TxKind::kImmediate);
  if (!tx) return std::unexpected(StoreFailure{Stage::kBegin, tx.error()});
  {
    // Prepared first: a statement that fails below must not spoil it.
    auto insert = conn_.PrepareCached("INSERT INTO logs (seq, ts, level, msg) VALUES (?,?,?,?)");
    if (!insert) return std::unexpected(StoreFailure{Stage::kPrepare, insert.error()});
    // The write lock is held from here to the commit, so no other process
    // stores a row between this look and the inserts.
    std::vector<Entry> renumbered;
    // Points into renumbered, so both are declared outside the branch and last until the inserts
    // are done.
    std::vector<const Entry*> moved;
    if (renumber && !batch.empty()) {
      // Unreadable, the inserts below fail with the cause.
      if (auto max_seq = MaxSeq(); max_seq && batch.front()->Seq <= *max_seq) {
        // With stored rows up to 8, a batch numbered 4 to 6 comes back as 9 to 11. Checking the
        // first number is enough because the hub's batches are in ascending order.
        renumbered = renumber(*max_seq);
        for (const Entry& e : renumbered) moved.push_back(&e);
        batch = moved;
      }
    }
    for (const Entry* e : batch) {
      // SQLite refuses to bind to a statement that has been run and not reset.
      insert->Reset();
      Result<void> r = insert->BindAll(e->Seq, e->Ts, e->Level, e->Msg);
      if (r) r = insert->Run();
      if (!r) return std::unexpected(StoreFailure{Stage::kInsert, r.error()});
    }
  }
  if (before_commit && !batch.empty()) before_commit(batch.front()->Seq, batch.back()->Seq);
  if (auto r = tx->Commit(); !r) return std::unexpected(StoreFailure{Stage::kCommit, r.error()});
  return {};
}

// With rows 1 to 5 and keep 3, the subquery skips 5, 4, 3 and yields 2, so 1 and 2 go. With keep
// rows or fewer it yields NULL, the comparison is never true and nothing is deleted.
Result<void> LogDb::DeleteBeyondNewest(int64_t keep) {
  auto st = conn_.PrepareCached(
      "DELETE FROM logs WHERE seq <= (SELECT seq FROM logs ORDER BY seq DESC LIMIT 1 OFFSET ?)");
  if (!st) return Fail(st.error());
  if (auto r = st->Bind(1, keep); !r) return r;
  return st->Run();
}

Result<void> LogDb::DeleteOlderThan(int64_t ts_ms) {
  auto st = conn_.PrepareCached("DELETE FROM logs WHERE ts < ?");
  if (!st) return Fail(st.error());
  if (auto r = st->Bind(1, ts_ms); !r) return r;
  return st->Run();
}

// MaxSeq looks at the rows present, so after this it gives 0 and a later attach numbers from 1
// again.
Result<void> LogDb::DeleteAll() { return conn_.Exec("DELETE FROM logs"); }

// A deferred transaction takes its snapshot at the first read, not here, and the caller must keep
// it alive until its last read.
Result<sqlite::Transaction> LogDb::BeginRead() {
  return sqlite::Transaction::Begin(conn_, sqlite::TxKind::kDeferred);
}

Result<std::map<std::string, int64_t>> LogDb::CountByLevel(const Filter& filter) {
  const Condition cond = BuildCondition(filter, false);
  auto st = PrepareWith(conn_, "SELECT level, COUNT(*) FROM logs " + cond.sql + " GROUP BY level", cond);
  if (!st) return Fail(st.error());
  // A level without matching rows gets no key here, not a zero.
  std::map<std::string, int64_t> counts;
  for (;;) {
    auto row = st->Step();
    if (!row) return Fail(row.error());
    if (!*row) break;
    counts[st->ColumnText(0)] = st->ColumnInt64(1);
  }
  return counts;
}

Result<int64_t> LogDb::Count(const Filter& filter) {
  const Condition cond = BuildCondition(filter, true);
  auto st = PrepareWith(conn_, "SELECT COUNT(*) FROM logs " + cond.sql, cond);
  if (!st) return Fail(st.error());
  return SingleInt(*st);
}

Result<int64_t> LogDb::MaxSeq() {
  auto st = conn_.PrepareCached("SELECT MAX(seq) FROM logs");
  if (!st) return Fail(st.error());
  return SingleInt(*st);
}

Result<std::vector<Entry>> LogDb::Newest(const Filter& filter, int64_t limit) {
  Condition cond = BuildCondition(filter, true);
  // Goes last because its placeholder follows those of the WHERE clause. There is no OFFSET, so a
  // caller that pages asks for limit plus offset rows and skips the first ones itself.
  cond.args.emplace_back(limit);
  auto st = PrepareWith(
      conn_, "SELECT seq, ts, level, msg FROM logs " + cond.sql + " ORDER BY seq DESC LIMIT ?", cond);
  if (!st) return Fail(st.error());
  std::vector<Entry> rows;
  for (;;) {
    auto row = st->Step();
    if (!row) return Fail(row.error());
    if (!*row) break;
    rows.push_back(ReadEntry(*st));
  }
  return rows;
}

Result<void> LogDb::ForEachOldestFirst(const Filter& filter,
                                       const std::function<Result<void>(const Entry&)>& fn) {
  const Condition cond = BuildCondition(filter, true);
  auto st = PrepareWith(conn_, "SELECT seq, ts, level, msg FROM logs " + cond.sql + " ORDER BY seq ASC",
                        cond);
  if (!st) return Fail(Errorf("查询待导出日志: %w", st.error()));
  for (;;) {
    auto row = st->Step();
    if (!row) return Fail(row.error());
    if (!*row) return {};
    // The entry is a temporary, so fn must copy what it keeps; its first failure ends the walk.
    if (auto r = fn(ReadEntry(*st)); !r) return r;
  }
}

}  // namespace tavik::logstore::internal
