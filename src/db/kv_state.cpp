/*
 * Gets and sets single entries of the catalogue's key-value table and counts catalogue rows for a
 * folder's tally. The queries run inside callbacks handed to Read or WriteStatement, which supply
 * the connection. What a read finds leaves through a local captured by reference, because the
 * callback itself returns just success or failure.
 */
#include "base/format.h"
#include "db/db.h"
#include "db/internal/rows.h"

namespace tavik::db {

// A missing key is a success holding nullopt, while a stored empty string comes back as a value.
// Statement errors go into out while the callback still reports success: they already carry the
// wording with the key, and returning them would add it a second time below.
Result<std::optional<std::string>> DB::KVGet(std::string_view key) const {
  const auto words = [key](const Error& e) { return Errorf("kv get %s: %w", key, e); };
  Result<std::optional<std::string>> out = std::nullopt;
  auto r = Read([&](sqlite::Connection& conn) -> Result<void> {
    auto st = internal::prepareBound(conn, "SELECT v FROM kv WHERE k = ?", words, key);
    if (!st) {
      out = Fail(st.error());
      return {};
    }
    auto value = internal::readOne(*st, words, [](const sqlite::Statement& row) {
      return std::optional<std::string>(row.ColumnText(0));
    });
    // Not found leaves the initial nullopt in place; a row or a different error replaces it.
    if (value || !Is(value.error(), ErrNotFound)) out = std::move(value);
    return {};
  });
  if (!r) return Fail(words(r.error()));
  return out;
}

Result<void> DB::KVSet(std::string_view key, std::string_view value) {
  const auto words = [key](const Error& e) { return Errorf("kv set %s: %w", key, e); };
  return WriteStatement([&](sqlite::Connection& conn) -> Result<void> {
    auto st = internal::prepareBound(
        conn, "INSERT INTO kv (k, v) VALUES (?, ?) ON CONFLICT(k) DO UPDATE SET v = excluded.v",
        words, key, value);
    if (!st) return Fail(st.error());
    // Run is not given the wording, so the key is added to its error here.
    if (auto r = st->Run(); !r) return Fail(words(r.error()));
    return {};
  });
}

namespace {

// An empty model skips the bind, so it suits only statements without a parameter. A statement that
// gives no row counts as 0.
Result<int64_t> countOf(sqlite::Connection& conn, std::string_view sql,
                        std::string_view model = {}) {
  auto st = conn.PrepareCached(sql);
  if (!st) return Fail(st.error());
  if (!model.empty()) {
    if (auto b = st->Bind(1, model); !b) return Fail(b.error());
  }
  auto row = st->Step();
  if (!row) return Fail(row.error());
  return *row ? st->ColumnInt64(0) : 0;
}

}  // namespace

Result<FolderStats> DB::Stats(std::string_view model) const {
  FolderStats stats;
  auto r = Read([&](sqlite::Connection& conn) -> Result<void> {
    auto st = internal::prepareBound(conn, "SELECT status, count(*) FROM videos GROUP BY status",
                                     internal::Words("统计 videos: %w"));
    if (!st) return Fail(st.error());
    auto rows = internal::readRows(*st, internal::Words("统计 videos: %w"),
                                   [](const sqlite::Statement& row) {
                                     return std::pair{row.ColumnText(0), row.ColumnInt64(1)};
                                   });
    if (!rows) return Fail(rows.error());
    // GROUP BY gives each status once, so insert meets no duplicate key and loses no count.
    stats.Videos.insert(rows->begin(), rows->end());
    auto segments = countOf(conn, "SELECT count(*) FROM segments");
    if (!segments) return Fail(segments.error());
    stats.Segments = *segments;
    auto shots = countOf(conn, "SELECT count(*) FROM shots");
    if (!shots) return Fail(shots.error());
    stats.Shots = *shots;
    // Returns before the embeddings table is touched, leaving Embeddings at 0.
    if (model.empty()) return {};
    auto vectors = countOf(conn, "SELECT count(*) FROM embeddings WHERE model = ?", model);
    if (!vectors) return Fail(vectors.error());
    stats.Embeddings = *vectors;
    return {};
  });
  if (!r) return Fail(r.error());
  return stats;
}

}  // namespace tavik::db
