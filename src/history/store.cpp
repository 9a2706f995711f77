#include "history/store.h"

#include <cstddef>
#include <optional>
#include <span>
#include <utility>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "config/paths.h"
#include "platform/json/parse.h"
#include "platform/json/writer.h"
#include "platform/sqlite/error.h"
#include "platform/sqlite/migration.h"
#include "platform/sqlite/statement.h"

namespace tavik::history {

namespace {

// Steps run in order and bring an older file up to date, so a new column belongs in a new step and
// not in step 1, which existing files have already passed. The line breaks inside step 1 are
// needed: a "--" comment in SQL runs to the end of its line and would otherwise swallow the
// columns after it.
const sqlite::MigrationStep kMigrations[] = {
    {1,
     "CREATE TABLE IF NOT EXISTS tasks (\n"
     "  seq          INTEGER PRIMARY KEY AUTOINCREMENT, -- 提交序（新→旧排序键）\n"
     "  id           TEXT NOT NULL UNIQUE,              -- 任务 ID（t123，跨重启唯一）\n"
     "  kind         TEXT NOT NULL,\n"
     "  folder       TEXT NOT NULL DEFAULT '',\n"
     "  path         TEXT NOT NULL DEFAULT '',\n"
     "  video_id     TEXT NOT NULL DEFAULT '',\n"
     "  target       TEXT NOT NULL DEFAULT '',\n"
     "  no_vlm       INTEGER NOT NULL DEFAULT 0,\n"
     "  state        TEXT NOT NULL,\n"
     "  error        TEXT NOT NULL DEFAULT '',\n"
     "  total        INTEGER NOT NULL DEFAULT 0,\n"
     "  done         INTEGER NOT NULL DEFAULT 0,\n"
     "  skipped      INTEGER NOT NULL DEFAULT 0,\n"
     "  failed       INTEGER NOT NULL DEFAULT 0,\n"
     "  elapsed_ms   INTEGER NOT NULL DEFAULT 0,\n"
     "  current_file TEXT NOT NULL DEFAULT '',\n"
     "  logs         TEXT NOT NULL DEFAULT '[]',\n"
     "  started_at   TEXT NOT NULL DEFAULT '',\n"
     "  finished_at  TEXT NOT NULL DEFAULT ''\n"
     ");\n"
     "CREATE INDEX IF NOT EXISTS idx_tasks_state ON tasks(state);\n"
     "CREATE INDEX IF NOT EXISTS idx_tasks_kind ON tasks(kind);\n"
     "CREATE INDEX IF NOT EXISTS idx_tasks_folder ON tasks(folder);"},
    {2, "ALTER TABLE tasks ADD COLUMN created_at TEXT NOT NULL DEFAULT '';"},
};
// Stops the build when a step is added without raising kSchemaVersion, or the other way round.
static_assert(std::size(kMigrations) == kSchemaVersion);

// The journal mode is stored in the database file, but synchronous and busy_timeout belong to the
// connection and must be set at each opening.
constexpr std::string_view kPragmas[] = {
    "PRAGMA journal_mode=WAL",
    "PRAGMA synchronous=NORMAL",
    "PRAGMA busy_timeout=5000",
};

// The twenty columns, in the order of the insert and of every read.
constexpr std::string_view kColumns =
    "seq, id, kind, folder, path, video_id, target, no_vlm, state, error, total, done, skipped, "
    "failed, elapsed_ms, current_file, logs, created_at, started_at, finished_at";

// Kinds whose records outlive the removal of their file: they record it.
constexpr std::string_view kKeepRemovals = "kind NOT IN ('remove', 'remove_dir')";

// An empty list is stored as the text "null", which DecodeLogs reads back as no lines. If the
// writer reports an error the lines are dropped and "[]" is stored, so the record itself can still
// be saved.
std::string EncodeLogs(const std::vector<std::string>& logs) {
  if (logs.empty()) return "null";
  std::string out;
  json::Writer w(out);
  w.BeginArray();
  for (const std::string& line : logs) w.String(line);
  w.EndArray();
  if (w.error()) return "[]";
  return out;
}

// null and anything that is not an array of strings read as no lines.
std::vector<std::string> DecodeLogs(std::string_view text) {
  auto v = json::Parse(text);
  if (!v || !v->is_array()) return {};
  std::vector<std::string> logs;
  for (const json::Value& line : *v->if_array()) {
    const std::string* s = line.if_string();
    // One element that is not a string discards the whole list, including the lines already read.
    if (s == nullptr) return {};
    logs.push_back(*s);
  }
  return logs;
}

// Reads by position, so the indexes must follow kColumns. created_at is 17 here although the
// migration appended it as the table's last column, because the queries name their columns instead
// of using "*".
Record ReadRecord(const sqlite::Statement& st) {
  Record r;
  r.Seq = st.ColumnInt64(0);
  r.ID = st.ColumnText(1);
  r.Kind = st.ColumnText(2);
  r.Folder = st.ColumnText(3);
  r.Path = st.ColumnText(4);
  r.VideoID = st.ColumnText(5);
  r.Target = st.ColumnText(6);
  r.NoVLM = st.ColumnInt64(7) == 1;
  r.State = st.ColumnText(8);
  r.Error = st.ColumnText(9);
  r.Total = st.ColumnInt64(10);
  r.Done = st.ColumnInt64(11);
  r.Skipped = st.ColumnInt64(12);
  r.Failed = st.ColumnInt64(13);
  r.ElapsedMs = st.ColumnInt64(14);
  r.CurrentFile = st.ColumnText(15);
  r.Logs = DecodeLogs(st.ColumnTextView(16));
  r.CreatedAt = st.ColumnText(17);
  r.StartedAt = st.ColumnText(18);
  r.FinishedAt = st.ColumnText(19);
  return r;
}

// Gives a text's bytes so that it is bound as a BLOB. The span borrows the string's memory, so the
// string has to outlive it.
std::span<const std::byte> Bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// Opening and switching the journal mode can both fail inside one call; the error kind decides
// which of the two the message names.
Result<sqlite::Connection> OpenConnection(const std::string& path) {
  auto conn = sqlite::Connection::Open(path);
  if (conn) return conn;
  // Connection::Open also runs the journal pragma.
  if (sqlite::IsOpenFailure(conn.error())) {
    return Fail(Errorf("打开任务历史库 %s: %w", path, conn.error()));
  }
  return Fail(Errorf("执行 %s: %w", kPragmas[0], conn.error()));
}

}  // namespace

Result<std::unique_ptr<Store>> Store::Open(const std::string& file) {
  const std::string dir = path::Dir(file);
  // SQLite creates a missing database file but not a missing directory, so this has to come first.
  if (auto r = MakeDirs(dir, 0755); !r) return Fail(Errorf("创建目录 %s: %w", dir, r.error()));
  auto conn = OpenConnection(file);
  if (!conn) return Fail(conn.error());
  for (std::string_view pragma : kPragmas) {
    if (auto r = conn->Exec(pragma); !r) return Fail(Errorf("执行 %s: %w", pragma, r.error()));
  }
  // The three callbacks only word the errors; whether a file is too new or a step failed is
  // decided in Migrate.
  sqlite::MigrateOptions options;
  options.newer_schema = [](int found, int latest) {
    return Errorf("任务历史库 schema 版本 %d 高于当前支持的 %d（请升级 Tavik）", found, latest);
  };
  options.step_failed = [](int target, const tavik::Error& cause) {
    return Errorf("迁移到 v%d: %w", target, cause);
  };
  options.read_failed = [](const tavik::Error& cause) { return Errorf("读取 schema 版本: %w", cause); };
  if (auto r = sqlite::Migrate(*conn, kMigrations, options); !r) return Fail(r.error());
  return std::unique_ptr<Store>(new Store(std::move(*conn)));
}

// A destructor cannot return the result, so a caller who cares about a failed close has to call
// Close first.
Store::~Store() { (void)Close(); }

Result<void> Store::Close() {
  std::lock_guard lock(mu_);
  return conn_.Close();
}

Result<int64_t> Store::MaxSeq() {
  std::lock_guard lock(mu_);
  // MAX over an empty table yields one row holding NULL, which COALESCE turns into 0.
  auto st = conn_.PrepareCached("SELECT COALESCE(MAX(seq), 0) FROM tasks");
  if (!st) return Fail(Errorf("读取任务历史最大序号: %w", st.error()));
  auto row = st->Step();
  if (!row) return Fail(Errorf("读取任务历史最大序号: %w", row.error()));
  return *row ? st->ColumnInt64(0) : 0;
}

// The insert and the two prunings are separate statements without a transaction around them. An
// error from pruning therefore does not mean that the record is missing, and adding it again would
// fail on its unique id.
Result<void> Store::Add(const Record& r) {
  std::lock_guard lock(mu_);
  auto st = conn_.PrepareCached(Sprintf(
      "INSERT INTO tasks (%s) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)", kColumns));
  // Values are bound in the order of kColumns; a new column needs a place there, another "?" and a
  // decoding line in ReadRecord.
  Result<void> inserted = st ? st->BindAll(r.Seq, r.ID, r.Kind, r.Folder, r.Path, r.VideoID, r.Target,
                                           r.NoVLM, r.State, r.Error, r.Total, r.Done, r.Skipped,
                                           r.Failed, r.ElapsedMs, r.CurrentFile, EncodeLogs(r.Logs),
                                           r.CreatedAt, r.StartedAt, r.FinishedAt)
                             : Fail(st.error());
  if (inserted) inserted = st->Run();
  if (!inserted) return Fail(Errorf("落任务历史 %s: %w", r.ID, inserted.error()));
  if (auto p = Prune("done", kKeepDone); !p) return Fail(Errorf("清理任务历史(done): %w", p.error()));
  if (auto p = Prune("failed", kKeepFailed); !p) {
    return Fail(Errorf("清理任务历史(failed): %w", p.error()));
  }
  return {};
}

// The caller must already hold mu_, which is not recursive. OFFSET skips the newest `keep` rows,
// so with 1500 the subquery finds the 1501st newest, and that row and older ones of the same state
// go. With 1500 rows or fewer it yields NULL, the comparison is never true and nothing is deleted.
Result<void> Store::Prune(std::string_view state, int64_t keep) {
  auto st = conn_.PrepareCached(
      "DELETE FROM tasks WHERE state = ?1 AND seq <= "
      "(SELECT seq FROM tasks WHERE state = ?1 ORDER BY seq DESC LIMIT 1 OFFSET ?2)");
  if (!st) return Fail(st.error());
  if (auto b = st->BindAll(state, keep); !b) return b;
  return st->Run();
}

Result<int64_t> Store::Clear() {
  std::lock_guard lock(mu_);
  if (auto r = conn_.Exec("DELETE FROM tasks"); !r) return Fail(Errorf("清空任务历史: %w", r.error()));
  // Read under the same lock as the delete, since the connection only remembers the count of its
  // latest change.
  return conn_.Changes();
}

Result<int64_t> Store::DeleteByPath(std::string_view folder, std::string_view path,
                                    std::string_view video_id) {
  std::lock_guard lock(mu_);
  // Records may hold the folder and path as they were typed or in resolved form, so both spellings
  // are tried.
  const std::string canonical_folder = config::ResolvePath(folder);
  const std::string canonical_path = config::ResolvePath(path);
  // A "describe" record names its video by file name only, which other
  // videos may share; it is matched like every other record, by path or by
  // video id.
  auto st = conn_.Prepare(Sprintf(
      "DELETE FROM tasks WHERE folder IN (?1, ?2) AND %s "
      "AND (path IN (?3, ?4) OR (?5 <> '' AND video_id = ?5))",
      kKeepRemovals));
  Result<void> r = st ? st->BindAll(folder, canonical_folder, path, canonical_path, video_id)
                      : Fail(st.error());
  if (r) r = st->Run();
  if (!r) return Fail(Errorf("删除文件任务历史: %w", r.error()));
  return conn_.Changes();
}

Result<int64_t> Store::DeleteByDir(std::string_view folder, std::string_view dir) {
  std::lock_guard lock(mu_);
  const std::string canonical_folder = config::ResolvePath(folder);
  const std::string cleaned = path::Clean(dir);
  const std::string canonical = config::ResolvePath(cleaned);
  // The trailing slash keeps siblings out: for "/v/a" the prefix "/v/a/" matches "/v/a/x.mp4" but
  // not "/v/ab.mp4". The directory itself lacks the slash and is matched by the separate path IN
  // test.
  const std::string cleaned_prefix = cleaned + "/";
  const std::string canonical_prefix = canonical + "/";
  // Prefixes compared as bytes: LIKE or GLOB would give '%', '_', '*' and
  // '[' in a directory name a meaning.
  auto st = conn_.Prepare(Sprintf(
      "DELETE FROM tasks WHERE folder IN (?1, ?2) AND %s "
      "AND (path IN (?3, ?4) "
      "OR substr(CAST(path AS BLOB), 1, length(?5)) = ?5 "
      "OR substr(CAST(path AS BLOB), 1, length(?6)) = ?6)",
      kKeepRemovals));
  Result<void> r = st ? st->BindAll(folder, canonical_folder, cleaned, canonical, Bytes(cleaned_prefix),
                                    Bytes(canonical_prefix))
                      : Fail(st.error());
  if (r) r = st->Run();
  if (!r) return Fail(Errorf("删除目录任务历史: %w", r.error()));
  return conn_.Changes();
}

Result<Record> Store::Get(std::string_view id) {
  std::lock_guard lock(mu_);
  auto st = conn_.PrepareCached(Sprintf("SELECT %s FROM tasks WHERE id = ?", kColumns));
  Result<void> bound = st ? st->Bind(1, id) : Fail(st.error());
  if (!bound) return Fail(Errorf("查询任务历史: %w", bound.error()));
  auto row = st->Step();
  if (!row) return Fail(row.error());
  // Returned without a prefix, unlike a failure to prepare or bind, so "no such record" stays
  // distinct from a database error.
  if (!*row) return Fail(ErrNotFound);
  return ReadRecord(*st);
}

// Builds the WHERE clause from the fields that are set. States {"done","failed"} with folder "/v"
// give "WHERE state IN (?,?) AND folder = ?" and three arguments in that order.
Result<std::vector<Record>> Store::List(const Filter& filter) {
  std::vector<std::string> parts;
  // Views into the filter's own strings, which stay alive for the whole call.
  std::vector<std::string_view> args;
  // Adds a placeholder and its argument together, which keeps their order equal. Values only enter
  // through binding; the column name goes into the SQL text and must be a literal. An empty list
  // adds nothing, since an empty IN () would match no row.
  auto in_list = [&](std::string_view column, const std::vector<std::string>& values) {
    if (values.empty()) return;
    std::string part = std::string(column) + " IN (";
    for (size_t i = 0; i < values.size(); ++i) {
      part += i == 0 ? "?" : ",?";
      args.push_back(values[i]);
    }
    parts.push_back(part + ")");
  };
  in_list("state", filter.States);
  in_list("kind", filter.Kinds);
  if (!filter.Folder.empty()) {
    parts.emplace_back("folder = ?");
    args.push_back(filter.Folder);
  }
  std::string sql = Sprintf("SELECT %s FROM tasks", kColumns);
  for (size_t i = 0; i < parts.size(); ++i) {
    sql += i == 0 ? " WHERE " : " AND ";
    sql += parts[i];
  }
  sql += " ORDER BY seq DESC";

  std::lock_guard lock(mu_);
  // Not cached, because the text changes with the number of filter values.
  auto st = conn_.Prepare(sql);
  Result<void> bound = st ? Result<void>() : Fail(st.error());
  // SQLite numbers parameters from 1 while args starts at 0. The loop stops at the first failed
  // bind and keeps its error.
  for (size_t i = 0; bound && i < args.size(); ++i) bound = st->Bind(static_cast<int>(i) + 1, args[i]);
  if (!bound) return Fail(Errorf("查询任务历史: %w", bound.error()));
  std::vector<Record> records;
  for (;;) {
    auto row = st->Step();
    // A failure part way discards the records read so far, so a caller never takes a shortened
    // list for the full one.
    if (!row) return Fail(row.error());
    if (!*row) return records;
    records.push_back(ReadRecord(*st));
  }
}

// A state without records has no entry in the map, so callers must read a missing key as 0.
Result<std::map<std::string, int64_t>> Store::CountsByState() {
  std::lock_guard lock(mu_);
  auto st = conn_.PrepareCached("SELECT state, COUNT(*) FROM tasks GROUP BY state");
  if (!st) return Fail(Errorf("统计任务历史: %w", st.error()));
  std::map<std::string, int64_t> counts;
  for (;;) {
    auto row = st->Step();
    if (!row) return Fail(row.error());
    if (!*row) return counts;
    counts[st->ColumnText(0)] = st->ColumnInt64(1);
  }
}

}  // namespace tavik::history
