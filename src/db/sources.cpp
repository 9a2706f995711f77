/*
 * Keeps one row per video in the sources table. A write checks the id, then runs a single upsert
 * and the list-change note inside one Write transaction; the reads run a SELECT inside Read and
 * turn rows into Source values through scanSource. The `words` callables put the query's context
 * around an error, so each failure names the operation it came from.
 */
#include "base/format.h"
#include "db/db.h"
#include "db/internal/rows.h"
#include "db/internal/tx.h"
#include "db/internal/video_rows.h"

namespace tavik::db {
namespace {

// Columns are read by position, in the order kSourceSelect lists them; change the two together.
Source scanSource(const sqlite::Statement& st) {
  return Source{.VideoID = st.ColumnText(0),
                .Status = st.ColumnText(1),
                .Engine = st.ColumnText(2),
                .Err = st.ColumnText(3),
                .Path = st.ColumnText(4),
                .Title = st.ColumnText(5),
                .UpdatedAt = st.ColumnText(6)};
}

constexpr std::string_view kSourceSelect =
    "SELECT video_id, status, engine, error, path, title, updated_at FROM sources";

}  // namespace

Result<void> DB::UpsertSource(const Source& source) {
  // Checked before Write, so a malformed id never starts a transaction.
  if (!internal::validVideoID(source.VideoID)) {
    return Fail("video ID 必须是完整文件内容哈希（64 位小写十六进制）");
  }
  const auto words = [&](const Error& e) {
    return Errorf("upsert source %s: %w", source.VideoID, e);
  };
  // With the listing's change counter in the same transaction: a state
  // written within the second of the last one leaves updated_at as it was.
  return Write([&](internal::Tx& tx) -> Result<void> {
    // On a conflict every column but the key is overwritten, so an empty field in `source` clears
    // what the row held. source.UpdatedAt is not bound; an update takes the time from SQLite.
    auto st = internal::prepareBound(
        tx.conn(),
        "INSERT INTO sources (video_id, status, engine, error, path, title) "
        "VALUES (?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(video_id) DO UPDATE SET status = excluded.status, "
        "engine = excluded.engine, error = excluded.error, path = excluded.path, "
        "title = excluded.title, updated_at = datetime('now','localtime')",
        words, source.VideoID, source.Status, source.Engine, source.Err, source.Path,
        source.Title);
    if (!st) return Fail(st.error());
    if (auto r = st->Run(); !r) return Fail(words(r.error()));
    return internal::noteListChange(tx);
  });
}

Result<Source> DB::GetSource(std::string_view video_id) const {
  const auto words = [video_id](const Error& e) {
    return Errorf("查询 source %s: %w", video_id, e);
  };
  Result<Source> out = Fail(ErrNotFound);
  auto r = Read([&](sqlite::Connection& conn) -> Result<void> {
    auto st = internal::prepareBound(conn, Sprintf("%s WHERE video_id=?", kSourceSelect), words,
                                     video_id);
    // The query's outcome goes into `out` and the callback reports success, so `r` fails only when
    // Read itself does. A missing row thus reaches the caller as ErrNotFound without the wrapping
    // below.
    out = st ? internal::readOne(*st, words, scanSource) : Fail(st.error());
    return {};
  });
  if (!r) return Fail(words(r.error()));
  return out;
}

Result<std::map<std::string, Source>> DB::SourcesByVideo() const {
  const auto words = internal::Words("查询 sources: %w");
  std::map<std::string, Source> out;
  auto r = Read([&](sqlite::Connection& conn) -> Result<void> {
    auto st = internal::prepareBound(conn, kSourceSelect, words);
    if (!st) return Fail(st.error());
    auto rows = internal::readRows(*st, words, scanSource);
    if (!rows) return Fail(rows.error());
    for (Source& s : *rows) {
      // Copied, because the map key and VideoID must both hold the id after `s` is moved.
      std::string id = s.VideoID;
      out.emplace(std::move(id), std::move(s));
    }
    return {};
  });
  if (!r) return Fail(r.error());
  return out;
}

}  // namespace tavik::db
