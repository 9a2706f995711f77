/*
 * Holds the SQL scripts of the catalogue's layouts and brings a database file up to the newest
 * one. The scripts for versions 1 and 2 are kept as text, the version-3 script is derived from
 * them by text replacement, and versions 4 to 8 are small additions on top. migrate() passes one
 * step per version to sqlite::Migrate, and a new file takes the same path from step 3 on, so new
 * and old files end in one layout. bumpEmbeddingVersion() keeps a counter and the moment of its
 * last rise in the kv table, and step 7 calls it after rebuilding the vectors.
 */
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "base/format.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "db/internal/schema.h"
#include "db/internal/video_rows.h"
#include "platform/sqlite/migration.h"

namespace tavik::db::internal {
namespace {

using namespace std::chrono_literals;

// Version 1: videos keyed by an integer row id, their transcript and shots
// with the full-text indexes. The alignment blanks matter: the version-3
// script finds "id         INTEGER PRIMARY KEY AUTOINCREMENT" (videos only;
// the other tables align their id differently), "video_id INTEGER" and
// "video_id    INTEGER".
constexpr std::string_view kCoreV1 = R"sql(CREATE TABLE IF NOT EXISTS videos (
    id         INTEGER PRIMARY KEY AUTOINCREMENT,
    filepath   TEXT NOT NULL UNIQUE,
    filename   TEXT NOT NULL,
    size_bytes INTEGER NOT NULL DEFAULT 0,
    mtime      INTEGER NOT NULL DEFAULT 0,
    duration   REAL NOT NULL DEFAULT 0,
    width      INTEGER NOT NULL DEFAULT 0,
    height     INTEGER NOT NULL DEFAULT 0,
    status     TEXT NOT NULL DEFAULT 'pending',
    error      TEXT NOT NULL DEFAULT '',
    meta       TEXT NOT NULL DEFAULT '{}',
    indexed_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime'))
);

CREATE TABLE IF NOT EXISTS segments (
    id       INTEGER PRIMARY KEY AUTOINCREMENT,
    video_id INTEGER NOT NULL REFERENCES videos(id) ON DELETE CASCADE,
    start    REAL NOT NULL,
    "end"    REAL NOT NULL,
    text     TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_segments_video ON segments(video_id, start);

CREATE TABLE IF NOT EXISTS shots (
    id          INTEGER PRIMARY KEY AUTOINCREMENT,
    video_id    INTEGER NOT NULL REFERENCES videos(id) ON DELETE CASCADE,
    start       REAL NOT NULL,
    "end"       REAL NOT NULL,
    grid_image  TEXT NOT NULL,
    description TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_shots_video ON shots(video_id, start);

CREATE VIRTUAL TABLE IF NOT EXISTS segments_fts USING fts5(
    text, content='segments', content_rowid='id', tokenize='trigram'
);
CREATE TRIGGER IF NOT EXISTS segments_ai AFTER INSERT ON segments BEGIN
    INSERT INTO segments_fts(rowid, text) VALUES (new.id, new.text);
END;
CREATE TRIGGER IF NOT EXISTS segments_ad AFTER DELETE ON segments BEGIN
    INSERT INTO segments_fts(segments_fts, rowid, text) VALUES ('delete', old.id, old.text);
END;
CREATE TRIGGER IF NOT EXISTS segments_au AFTER UPDATE OF text ON segments BEGIN
    INSERT INTO segments_fts(segments_fts, rowid, text) VALUES ('delete', old.id, old.text);
    INSERT INTO segments_fts(rowid, text) VALUES (new.id, new.text);
END;

CREATE VIRTUAL TABLE IF NOT EXISTS shots_fts USING fts5(
    description, content='shots', content_rowid='id', tokenize='trigram'
);
CREATE TRIGGER IF NOT EXISTS shots_ai AFTER INSERT ON shots BEGIN
    INSERT INTO shots_fts(rowid, description) VALUES (new.id, new.description);
END;
CREATE TRIGGER IF NOT EXISTS shots_ad AFTER DELETE ON shots BEGIN
    INSERT INTO shots_fts(shots_fts, rowid, description) VALUES ('delete', old.id, old.description);
END;
CREATE TRIGGER IF NOT EXISTS shots_au AFTER UPDATE OF description ON shots BEGIN
    INSERT INTO shots_fts(shots_fts, rowid, description) VALUES ('delete', old.id, old.description);
    INSERT INTO shots_fts(rowid, description) VALUES (new.id, new.description);
END;
)sql";

// What version 2 added: vectors (no chunks yet) and key-value state. The
// legacy conversion runs it alone on a version-1 file.
constexpr std::string_view kVectorsV2 = R"sql(
CREATE TABLE IF NOT EXISTS embeddings (
    kind     TEXT NOT NULL,
    item_id  INTEGER NOT NULL,
    video_id INTEGER NOT NULL,
    model    TEXT NOT NULL,
    dim      INTEGER NOT NULL,
    vec      BLOB NOT NULL,
    PRIMARY KEY (kind, item_id, model)
);
CREATE INDEX IF NOT EXISTS idx_embeddings_model ON embeddings(model, video_id);

CREATE TABLE IF NOT EXISTS kv (
    k TEXT PRIMARY KEY,
    v TEXT NOT NULL
);
)sql";

// The path is the key, so one path belongs to one video while a video may have several paths.
// BuildV3 appends this after its replacements, which is why video_id is already TEXT here.
constexpr std::string_view kVideoPathsV3 = R"sql(
CREATE TABLE IF NOT EXISTS video_paths (
    filepath   TEXT PRIMARY KEY NOT NULL,
    video_id   TEXT NOT NULL REFERENCES videos(id) ON DELETE CASCADE,
    filename   TEXT NOT NULL,
    size_bytes INTEGER NOT NULL DEFAULT 0,
    mtime      INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_video_paths_video ON video_paths(video_id);
)sql";

// video_id has no REFERENCES clause, so deleting a videos row does not cascade to these rows.
constexpr std::string_view kFramesV4 = R"sql(
CREATE TABLE IF NOT EXISTS frames (
    id       INTEGER PRIMARY KEY AUTOINCREMENT,
    video_id TEXT NOT NULL,
    seq      INTEGER NOT NULL,
    ts       REAL NOT NULL,
    UNIQUE (video_id, seq)
);
CREATE INDEX IF NOT EXISTS idx_frames_video ON frames(video_id);
)sql";

// At most one row per video, removed with the video by the cascade. The title column must stay out
// of this script: step 6 adds it on new files too, and adding a column that exists is an error.
constexpr std::string_view kSourcesV5 = R"sql(
CREATE TABLE IF NOT EXISTS sources (
    video_id   TEXT PRIMARY KEY REFERENCES videos(id) ON DELETE CASCADE,
    status     TEXT NOT NULL DEFAULT 'pending',
    engine     TEXT NOT NULL DEFAULT '',
    error      TEXT NOT NULL DEFAULT '',
    path       TEXT NOT NULL DEFAULT '',
    updated_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime'))
);
)sql";

// SQLite accepts a NOT NULL column in ADD COLUMN only with a non-null default, which the existing
// rows then take. The statement cannot run twice on one file; the stored schema version prevents
// that.
constexpr std::string_view kSourceTitleV6 =
    "ALTER TABLE sources ADD COLUMN title TEXT NOT NULL DEFAULT '';";

// SQLite cannot change a primary key in place, so the rows are copied to a new table that takes
// over the name. Vectors stored so far become chunk 0. Dropping the old table also drops its
// index, so the index is created last; any earlier, IF NOT EXISTS would find the old one and
// create nothing.
constexpr std::string_view kChunkedEmbeddingsV7 = R"sql(
CREATE TABLE embeddings_new (
    kind     TEXT NOT NULL,
    item_id  INTEGER NOT NULL,
    chunk    INTEGER NOT NULL DEFAULT 0,
    video_id TEXT NOT NULL,
    model    TEXT NOT NULL,
    dim      INTEGER NOT NULL,
    vec      BLOB NOT NULL,
    PRIMARY KEY (kind, item_id, chunk, model)
);
INSERT INTO embeddings_new (kind, item_id, chunk, video_id, model, dim, vec)
    SELECT kind, item_id, 0, video_id, model, dim, vec FROM embeddings;
DROP TABLE embeddings;
ALTER TABLE embeddings_new RENAME TO embeddings;
CREATE INDEX IF NOT EXISTS idx_embeddings_model ON embeddings(model, video_id);
)sql";

// The index on (model, video_id) does not help a search by video alone, since model comes first.
// This has to follow version 7, whose table rebuild would drop it.
constexpr std::string_view kEmbeddingsByVideoV8 =
    "CREATE INDEX IF NOT EXISTS idx_embeddings_video ON embeddings(video_id, kind);";

// Replaces every occurrence of `from`; each must occur at least once, or the
// kept script and this code no longer agree.
std::string ReplaceEvery(std::string text, std::string_view from, std::string_view to) {
  // An empty `from` must not be passed: it matches at each position and the loop would not end.
  std::size_t at = text.find(from);
  if (at == std::string::npos) std::abort();
  // The search resumes behind the inserted text, so a `to` that contains `from` is not replaced
  // again.
  for (; at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Works on its own copy of the version-2 script, so the shared string stays as it is for the
// legacy code.
std::string BuildV3() {
  std::string script = legacySchemaScript(2);
  // The GLOB pattern matches an id with any character outside 0-9 and a-f, so with the length test
  // just 64 lowercase hex digits pass. NOT NULL is needed because SQLite allows NULL in a TEXT
  // primary key and a CHECK that yields NULL passes.
  script = ReplaceEvery(std::move(script), "id         INTEGER PRIMARY KEY AUTOINCREMENT",
                        "id         TEXT PRIMARY KEY NOT NULL CHECK(length(id)=64 AND id NOT "
                        "GLOB '*[^0-9a-f]*')");
  // With one blank this matches the columns of segments and embeddings; the next call handles
  // shots, which pads with four.
  script = ReplaceEvery(std::move(script), "video_id INTEGER", "video_id TEXT");
  script = ReplaceEvery(std::move(script), "video_id    INTEGER", "video_id    TEXT");
  script += kVideoPathsV3;
  return script;
}

// Allocated once and not freed, so it stays usable while other static objects are destroyed at
// exit.
std::mutex& HookMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

// Callers must hold HookMutex() for as long as they use the reference.
MigrationHooksForTesting& Hooks() {
  static auto* hooks = new MigrationHooksForTesting;
  return *hooks;
}

// `format` needs a single %w, which receives the SQL error.
Result<void> ExecWrapped(sqlite::Connection& conn, std::string_view sql, std::string_view format) {
  if (auto r = conn.Exec(sql); !r) return Fail(Errorf(format, r.error()));
  return {};
}

}  // namespace

// Any version other than 1 yields the version-2 script. The strings are built on the first call
// and the references stay valid until the program ends.
const std::string& legacySchemaScript(int version) {
  static const std::string v1(kCoreV1);
  static const std::string v2 = std::string(kCoreV1) + std::string(kVectorsV2);
  return version == 1 ? v1 : v2;
}

const std::string& legacyV2Additions() {
  static const std::string added(kVectorsV2);
  return added;
}

const std::string& schemaV3Script() {
  static const std::string v3 = BuildV3();
  return v3;
}

void SetMigrationHooksForTesting(MigrationHooksForTesting hooks) {
  std::lock_guard lock(HookMutex());
  Hooks() = std::move(hooks);
}

// Returns a copy, so the caller runs the hook without the lock and a hook may block or install
// other hooks without a deadlock.
MigrationHooksForTesting MigrationHooks() {
  std::lock_guard lock(HookMutex());
  return Hooks();
}

// The returned warnings come from the legacy conversion in step 3, so the list is empty for a new
// file or one already at version 3 or later.
Result<std::vector<std::string>> migrate(sqlite::Connection& writer) {
  std::vector<std::string> warnings;

  // Each step checks in with the hook once it has done its work.
  auto step = [](int version, auto body) {
    return sqlite::MigrationStep(version, [version, body](sqlite::Connection& conn,
                                                          int from) -> Result<void> {
      if (auto r = body(conn, from); !r) return r;
      if (auto hook = MigrationHooks().after_step) hook(version);
      return {};
    });
  };
  // There are no steps 1 and 2: files of those versions are converted straight to version 3, and
  // `from` tells step 3 which one it has.
  const sqlite::MigrationStep steps[] = {
      step(3,
           [&](sqlite::Connection& conn, int from) -> Result<void> {
             // Version 0 is a new file with no rows to convert, so the script alone is enough.
             if (from == 0) return ExecWrapped(conn, schemaV3Script(), "创建 schema v3: %w");
             Tx tx(conn, SystemClock());
             auto legacy = migrateLegacy(tx, from);
             if (!legacy) {
               return Fail(Errorf(
                   "迁移 v%d→v%d 失败，旧库已保留；请确认索引目录可读后重新打开索引: %w", from,
                   kSchemaVersion, legacy.error()));
             }
             warnings = std::move(*legacy);
             return flushListChange(tx);
           }),
      step(4,
           [](sqlite::Connection& conn, int) { return ExecWrapped(conn, kFramesV4, "迁移 v3→v4: %w"); }),
      step(5,
           [](sqlite::Connection& conn, int) { return ExecWrapped(conn, kSourcesV5, "迁移 v4→v5: %w"); }),
      step(6,
           [](sqlite::Connection& conn, int) {
             return ExecWrapped(conn, kSourceTitleV6, "迁移 v5→v6: %w");
           }),
      step(7,
           [&](sqlite::Connection& conn, int) -> Result<void> {
             // The counter rises after the rebuild. It needs the kv table, which the version-3
             // script contains.
             if (auto r = ExecWrapped(conn, kChunkedEmbeddingsV7, "迁移 v6→v7: %w"); !r) return r;
             Tx tx(conn, SystemClock());
             return bumpEmbeddingVersion(tx);
           }),
      step(8,
           [](sqlite::Connection& conn, int) {
             return ExecWrapped(conn, kEmbeddingsByVideoV8, "迁移 v7→v8: %w");
           }),
  };
  sqlite::MigrateOptions options;
  // The pending steps share one transaction: a version-2 file interrupted after step 5 is still at
  // version 2, not 5.
  options.all_in_one = true;
  // A negative version is refused through this message as well, not just one above the latest.
  options.newer_schema = [](int found, int latest) {
    return Errorf("不支持索引库版本 %d，最高支持 %d，请升级 Tavik", found, latest);
  };
  if (auto r = sqlite::Migrate(writer, steps, options); !r) return Fail(r.error());
  return warnings;
}

// Raises the counter unless the stored moment is less than five seconds old. The caller must have
// a transaction open: if the moment were kept without the raised counter, the next call would be
// held back for a change nobody was told of.
Result<void> bumpEmbeddingVersion(Tx& tx) {
  const auto now = tx.Now();
  {
    auto st = tx.conn().PrepareCached("SELECT v FROM kv WHERE k = 'embedding_version_at'");
    if (!st) return Fail(st.error());
    auto row = st->Step();
    if (!row) return Fail(row.error());
    if (*row) {
      // Text that is not a number counts as no moment at all, and the counter is raised.
      auto at = strconv::Atoi(st->ColumnTextView(0));
      if (at) {
        // The stored moment is in whole seconds while `now` has fractions. With 1000 stored,
        // 1004.99 is held back and 1005.0 raises. A raise at 1000.9 is also stored as 1000, so the
        // real gap can be as short as 4.1 seconds.
        const auto since = now - std::chrono::system_clock::time_point(std::chrono::seconds(*at));
        // A moment ahead of the clock (set back, or a file from another
        // machine) would hold the version still until the clock caught up.
        if (since >= 0s && since < 5s) return {};
      }
    }
  }
  const int64_t unix_now =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  {
    auto st = tx.conn().PrepareCached(
        "INSERT INTO kv (k, v) VALUES ('embedding_version_at', ?1) "
        "ON CONFLICT(k) DO UPDATE SET v = excluded.v");
    if (!st) return Fail(Errorf("记录向量版本时刻: %w", st.error()));
    if (auto r = st->Bind(1, Sprintf("%d", unix_now)); !r) return Fail(Errorf("记录向量版本时刻: %w", r.error()));
    if (auto r = st->Run(); !r) return Fail(Errorf("记录向量版本时刻: %w", r.error()));
  }
  // A missing row starts at 1. The inner CAST reads leading digits and gives 0 without any, so
  // "12abc" becomes 13 and "abc" becomes 1.
  auto st = tx.conn().PrepareCached(
      "INSERT INTO kv (k, v) VALUES ('embedding_version', '1') "
      "ON CONFLICT(k) DO UPDATE SET v = CAST(CAST(v AS INTEGER) + 1 AS TEXT)");
  if (!st) return Fail(Errorf("递增向量版本: %w", st.error()));
  if (auto r = st->Run(); !r) return Fail(Errorf("递增向量版本: %w", r.error()));
  return {};
}

}  // namespace tavik::db::internal
