// Conversion of version-1 and version-2 catalogues, which keyed videos by an
// integer row id, to content-hash identities with a table of paths.
#include <optional>
#include <set>
#include <utility>

#include "base/context.h"
#include "base/format.h"
#include "base/path.h"
#include "config/paths.h"
#include "db/file_hash.h"
#include "db/internal/schema.h"
#include "db/internal/video_rows.h"

namespace tavik::db::internal {
namespace {

struct legacyVideo {
  int64_t oldID = 0;
  Video video;  // id, path and file name already converted once kept
  std::optional<FileStatus> snapshot;
};

// The legacy rows in the order that decides which record of one content
// wins: finished first, then more described shots, more segments, more
// shots, more vectors, the further status, the older row. Version 1 has no
// vectors: that key is 0 for every row and drops out.
constexpr std::string_view kLegacyOrderV2 = R"sql(
SELECT v.id, v.id, v.filepath, v.filename, v.size_bytes, v.mtime, v.duration, v.width, v.height,
       v.status, v.error, v.meta, v.indexed_at
FROM videos v
ORDER BY (v.status = 'done') DESC,
         (SELECT count(*) FROM shots s WHERE s.video_id = v.id AND trim(s.description) <> '') DESC,
         (SELECT count(*) FROM segments s WHERE s.video_id = v.id) DESC,
         (SELECT count(*) FROM shots s WHERE s.video_id = v.id) DESC,
         (SELECT count(*) FROM embeddings e WHERE e.video_id = v.id) DESC,
         CASE v.status WHEN 'analyzing' THEN 3 WHEN 'transcribed' THEN 2 WHEN 'failed' THEN 1
                       ELSE 0 END DESC,
         v.id ASC
)sql";

constexpr std::string_view kLegacyOrderV1 = R"sql(
SELECT v.id, v.id, v.filepath, v.filename, v.size_bytes, v.mtime, v.duration, v.width, v.height,
       v.status, v.error, v.meta, v.indexed_at
FROM videos v
ORDER BY (v.status = 'done') DESC,
         (SELECT count(*) FROM shots s WHERE s.video_id = v.id AND trim(s.description) <> '') DESC,
         (SELECT count(*) FROM segments s WHERE s.video_id = v.id) DESC,
         (SELECT count(*) FROM shots s WHERE s.video_id = v.id) DESC,
         CASE v.status WHEN 'analyzing' THEN 3 WHEN 'transcribed' THEN 2 WHEN 'failed' THEN 1
                       ELSE 0 END DESC,
         v.id ASC
)sql";

constexpr std::string_view kSetAside = R"sql(
CREATE TEMP TABLE legacy_segments AS SELECT * FROM segments;
CREATE TEMP TABLE legacy_shots AS SELECT * FROM shots;
CREATE TEMP TABLE legacy_embeddings AS SELECT * FROM embeddings;
CREATE TEMP TABLE legacy_kv AS SELECT * FROM kv;
DROP TABLE segments;
DROP TABLE shots;
DROP TABLE segments_fts;
DROP TABLE shots_fts;
DROP TABLE embeddings;
DROP TABLE kv;
DROP TABLE videos;
)sql";

constexpr std::string_view kRestoreKV = R"sql(
INSERT INTO kv (k, v) SELECT k, v FROM legacy_kv;
DROP TABLE legacy_segments;
DROP TABLE legacy_shots;
DROP TABLE legacy_embeddings;
DROP TABLE legacy_kv;
)sql";

Result<std::vector<legacyVideo>> readLegacyRows(Tx& tx, int version) {
  auto st = tx.conn().Prepare(version == 1 ? kLegacyOrderV1 : kLegacyOrderV2);
  if (!st) return Fail(st.error());
  std::vector<legacyVideo> rows;
  for (;;) {
    auto row = st->Step();
    if (!row) return Fail(row.error());
    if (!*row) return rows;
    legacyVideo legacy;
    legacy.oldID = st->ColumnInt64(0);
    legacy.video.ID = st->ColumnText(1);
    legacy.video.Filepath = st->ColumnText(2);
    legacy.video.Filename = st->ColumnText(3);
    legacy.video.SizeBytes = st->ColumnInt64(4);
    legacy.video.Mtime = st->ColumnInt64(5);
    legacy.video.Duration = st->ColumnDouble(6);
    legacy.video.Width = static_cast<int>(st->ColumnInt64(7));
    legacy.video.Height = static_cast<int>(st->ColumnInt64(8));
    legacy.video.Status = st->ColumnText(9);
    legacy.video.Err = st->ColumnText(10);
    legacy.video.Meta = st->ColumnText(11);
    legacy.video.IndexedAt = st->ColumnText(12);
    rows.push_back(std::move(legacy));
  }
}

// Hashes the recorded file. Gives false when the row is to be dropped (its
// warning appended), true when it is kept and converted.
Result<bool> rehash(legacyVideo& legacy, std::vector<std::string>& warnings) {
  const std::string recorded = legacy.video.Filepath;
  auto hashed = hashFile(Context(), recorded);
  if (auto hook = MigrationHooks().after_hash) hook(recorded);
  std::optional<Error> failure;
  if (!hashed) {
    failure = hashed.error();
  } else if (hashed->status.size != legacy.video.SizeBytes ||
             hashed->status.mtime_sec != legacy.video.Mtime) {
    failure = Errorf("%s 的大小或修改时间与旧索引不一致: %w", recorded, errFileChanged);
  }
  if (failure) {
    if (!IsNotExist(*failure) && !IsFileChanged(*failure)) return Fail(*failure);
    warnings.push_back(Sprintf(
        "旧记录 %s（%s）的源文件已不存在或已被改写，跳过该记录的索引（下次扫描会按现有文件重建）: %v",
        recorded, legacy.video.Status, *failure));
    return false;
  }
  legacy.video.ID = hashed->hash;
  legacy.video.Filepath = config::ResolvePath(recorded);
  legacy.video.Filename = path::Base(legacy.video.Filepath);
  legacy.snapshot = hashed->status;
  return true;
}

// Runs `sql` with the new id as ?1 and the old one as ?2.
// Uncached: these statements name tables that last only for the conversion.
Result<void> copyRows(Tx& tx, std::string_view sql, const legacyVideo& legacy) {
  auto st = tx.conn().Prepare(sql);
  if (!st) return Fail(st.error());
  if (auto r = st->BindAll(legacy.video.ID, legacy.oldID); !r) return r;
  return st->Run();
}

Result<void> insertWinner(Tx& tx, const legacyVideo& legacy) {
  auto st = tx.conn().Prepare(
      "INSERT INTO videos (id, filepath, filename, size_bytes, mtime, duration, width, height, "
      "status, error, meta, indexed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
  if (!st) return Fail(st.error());
  const Video& v = legacy.video;
  if (auto r = st->BindAll(v.ID, v.Filepath, v.Filename, v.SizeBytes, v.Mtime, v.Duration, v.Width,
                           v.Height, v.Status, v.Err, v.Meta, v.IndexedAt);
      !r) {
    return r;
  }
  if (auto r = st->Run(); !r) return r;
  // Row ids kept, so vectors and stored references to them stay valid.
  if (auto r = copyRows(tx,
                        "INSERT INTO segments (id, video_id, start, \"end\", text) "
                        "SELECT id, ?1, start, \"end\", text FROM legacy_segments "
                        "WHERE video_id = ?2 ORDER BY id",
                        legacy);
      !r) {
    return r;
  }
  if (auto r = copyRows(tx,
                        "INSERT INTO shots (id, video_id, start, \"end\", grid_image, description) "
                        "SELECT id, ?1, start, \"end\", grid_image, description FROM legacy_shots "
                        "WHERE video_id = ?2 ORDER BY id",
                        legacy);
      !r) {
    return r;
  }
  // Only vectors whose item is now this video's segment or shot survive.
  return copyRows(
      tx,
      "INSERT INTO embeddings (kind, item_id, video_id, model, dim, vec) "
      "SELECT e.kind, e.item_id, ?1, e.model, e.dim, e.vec FROM legacy_embeddings e "
      "WHERE e.video_id = ?2 AND ("
      "(e.kind = 'segment' AND e.item_id IN (SELECT id FROM segments WHERE video_id = ?1)) OR "
      "(e.kind = 'shot' AND e.item_id IN (SELECT id FROM shots WHERE video_id = ?1)))",
      legacy);
}

// The AUTOINCREMENT high-water marks of segments and shots. Dropping the
// tables forgets them, and rows of dropped records may have held the highest
// ids; carrying them over keeps ids from ever being handed out twice.
Result<std::vector<std::pair<std::string, int64_t>>> readSequences(Tx& tx) {
  auto st = tx.conn().Prepare(
      "SELECT name, seq FROM sqlite_sequence WHERE name IN ('segments', 'shots')");
  if (!st) return Fail(st.error());
  std::vector<std::pair<std::string, int64_t>> seqs;
  for (;;) {
    auto row = st->Step();
    if (!row) return Fail(row.error());
    if (!*row) return seqs;
    seqs.emplace_back(st->ColumnText(0), st->ColumnInt64(1));
  }
}

Result<void> restoreSequences(Tx& tx, const std::vector<std::pair<std::string, int64_t>>& seqs) {
  for (const auto& [name, seq] : seqs) {
    auto update = tx.conn().Prepare(
        "UPDATE sqlite_sequence SET seq = max(seq, ?2) WHERE name = ?1");
    if (!update) return Fail(update.error());
    if (auto r = update->BindAll(name, seq); !r) return r;
    if (auto r = update->Run(); !r) return r;
    if (tx.conn().Changes() > 0) continue;
    auto insert = tx.conn().Prepare("INSERT INTO sqlite_sequence (name, seq) VALUES (?1, ?2)");
    if (!insert) return Fail(insert.error());
    if (auto r = insert->BindAll(name, seq); !r) return r;
    if (auto r = insert->Run(); !r) return r;
  }
  return {};
}

Result<void> checkForeignKeys(Tx& tx) {
  auto st = tx.conn().Prepare("PRAGMA foreign_key_check");
  if (!st) return Fail(st.error());
  auto row = st->Step();
  if (!row) return Fail(row.error());
  if (*row) return Fail("迁移后外键校验失败");
  return {};
}

}  // namespace

Result<std::vector<std::string>> migrateLegacy(Tx& tx, int version) {
  std::vector<std::string> warnings;
  auto rows = readLegacyRows(tx, version);
  if (!rows) return Fail(rows.error());
  std::vector<legacyVideo> kept;
  for (legacyVideo& legacy : *rows) {
    auto keep = rehash(legacy, warnings);
    if (!keep) return Fail(keep.error());
    if (*keep) kept.push_back(std::move(legacy));
  }

  if (version == 1) {
    // The tables version 2 added, empty, so both versions go on alike.
    if (auto r = tx.conn().Exec(legacyV2Additions()); !r) return Fail(r.error());
  }
  auto seqs = readSequences(tx);
  if (!seqs) return Fail(seqs.error());
  if (auto r = tx.conn().Exec(kSetAside); !r) return Fail(r.error());
  if (auto r = tx.conn().Exec(schemaV3Script()); !r) return Fail(r.error());

  std::set<std::string> inserted;
  for (const legacyVideo& legacy : kept) {
    if (inserted.insert(legacy.video.ID).second) {
      if (auto r = insertWinner(tx, legacy); !r) return Fail(r.error());
    }
    // A duplicate adds its path only; the first inserted path stays the
    // representative.
    if (auto r = linkPath(tx, legacy.video); !r) return Fail(r.error());
  }
  if (auto r = restoreSequences(tx, *seqs); !r) return Fail(r.error());
  if (auto r = tx.conn().Exec(kRestoreKV); !r) return Fail(r.error());

  // The files were read before any of this; one changed meanwhile would be
  // recorded under a hash it no longer has.
  for (const legacyVideo& legacy : kept) {
    if (auto r = checkFileSnapshot(legacy.video.Filepath, *legacy.snapshot); !r) return Fail(r.error());
  }
  if (auto r = checkForeignKeys(tx); !r) return Fail(r.error());
  return warnings;
}

}  // namespace tavik::db::internal
