#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "db/db.h"
#include "db/internal/schema.h"
#include "db/internal/video_rows.h"

namespace tavik::db {
namespace internal {

bool validVideoID(std::string_view id) {
  if (id.size() != 64) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Result<void> validateVideo(const Video& video) {
  if (!validVideoID(video.ID)) {
    return Fail("video ID 必须是完整文件内容哈希（64 位小写十六进制）");
  }
  if (!video.Filepath.starts_with('/')) {
    return Fail(Sprintf("filepath 必须为绝对路径: %s", video.Filepath));
  }
  return {};
}

Video scanVideo(const sqlite::Statement& st) {
  Video v;
  v.ID = st.ColumnText(0);
  v.Filepath = st.ColumnText(1);
  v.Filename = st.ColumnText(2);
  v.SizeBytes = st.ColumnInt64(3);
  v.Mtime = st.ColumnInt64(4);
  v.Duration = st.ColumnDouble(5);
  v.Width = static_cast<int>(st.ColumnInt64(6));
  v.Height = static_cast<int>(st.ColumnInt64(7));
  v.Status = st.ColumnText(8);
  v.Err = st.ColumnText(9);
  v.Meta = st.ColumnText(10);
  v.IndexedAt = st.ColumnText(11);
  return v;
}

Result<Video> scanOneVideo(sqlite::Statement& st) {
  auto row = st.Step();
  if (!row) return Fail(row.error());
  if (!*row) return Fail(ErrNotFound);
  return scanVideo(st);
}

Result<std::vector<Video>> listVideos(sqlite::Connection& conn, std::string_view sql,
                                      std::string_view count_sql) {
  std::vector<Video> videos;
  {
    // Listings run to 100k rows: growing the vector step by step would
    // allocate and move most of them twice. A count taken apart from the
    // rows is only a capacity hint.
    auto count = conn.PrepareCached(count_sql);
    if (!count) return Fail(count.error());
    auto row = count->Step();
    if (!row) return Fail(row.error());
    if (*row) videos.reserve(static_cast<size_t>(count->ColumnInt64(0)));
  }
  auto st = conn.PrepareCached(sql);
  if (!st) return Fail(st.error());
  for (;;) {
    auto row = st->Step();
    if (!row) return Fail(row.error());
    if (!*row) return videos;
    videos.push_back(scanVideo(*st));
  }
}

namespace {

// The video `path` is linked to; ErrNotFound when none.
Result<std::string> pathOwner(Tx& tx, std::string_view path) {
  auto st = tx.conn().PrepareCached("SELECT video_id FROM video_paths WHERE filepath = ?1");
  if (!st) return Fail(st.error());
  if (auto r = st->Bind(1, path); !r) return Fail(r.error());
  auto row = st->Step();
  if (!row) return Fail(row.error());
  if (!*row) return Fail(ErrNotFound);
  return st->ColumnText(0);
}

// Runs `sql` with `id` bound to ?1, for its effect.
Result<void> runWithID(Tx& tx, std::string_view sql, std::string_view id) {
  auto st = tx.conn().PrepareCached(sql);
  if (!st) return Fail(st.error());
  if (auto r = st->Bind(1, id); !r) return r;
  return st->Run();
}

}  // namespace

namespace {

// Runs the write `st` (bound already) and notes a list change when it
// changed a row.
Result<void> runNoting(Tx& tx, sqlite::Statement& st) {
  if (auto r = st.Run(); !r) return r;
  if (tx.conn().Changes() == 0) return {};
  return noteListChange(tx);
}

}  // namespace

Result<void> detachChangedPath(Tx& tx, const Video& video) {
  auto owner = pathOwner(tx, video.Filepath);
  if (!owner) return Is(owner.error(), ErrNotFound) ? Result<void>() : Fail(owner.error());
  if (*owner == video.ID) return {};
  if (auto r = deleteVideoPath(tx, video.Filepath); !r) return Fail(r.error());
  return {};
}

namespace {

// Writes video.Filepath's row of video_paths; a row that already says the
// same is left alone, so an unchanged link dirties no page.
Result<void> writePath(Tx& tx, const Video& video) {
  auto st = tx.conn().PrepareCached(
      "INSERT INTO video_paths (filepath, video_id, filename, size_bytes, mtime) "
      "VALUES (?1, ?2, ?3, ?4, ?5) "
      "ON CONFLICT(filepath) DO UPDATE SET video_id = excluded.video_id, "
      "filename = excluded.filename, size_bytes = excluded.size_bytes, mtime = excluded.mtime "
      "WHERE (video_id, filename, size_bytes, mtime) IS NOT "
      "(excluded.video_id, excluded.filename, excluded.size_bytes, excluded.mtime)");
  if (!st) return Fail(st.error());
  if (auto r = st->BindAll(video.Filepath, video.ID, video.Filename, video.SizeBytes, video.Mtime);
      !r) {
    return r;
  }
  return st->Run();
}

}  // namespace

Result<void> linkPath(Tx& tx, const Video& video) {
  if (auto r = writePath(tx, video); !r) return r;
  return refreshRepresentative(tx, video.ID);
}

Result<void> linkPath(Tx& tx, const Video& video, const Representative& before) {
  if (auto r = writePath(tx, video); !r) return r;
  if (video.Filepath == before.filepath) {
    // The representative is still linked, now with the record's columns,
    // and stays the representative: its row takes them when they differ.
    if (video.Filename == before.filename && video.SizeBytes == before.size_bytes &&
        video.Mtime == before.mtime) {
      return {};
    }
    auto st = tx.conn().PrepareCached(
        "UPDATE videos SET filepath = ?2, filename = ?3, size_bytes = ?4, mtime = ?5 WHERE id = ?1");
    if (!st) return Fail(st.error());
    if (auto r = st->BindAll(video.ID, video.Filepath, video.Filename, video.SizeBytes, video.Mtime); !r) {
      return r;
    }
    return runNoting(tx, *st);
  }
  // Another path was linked: a representative that was linked as its row
  // says stays so, and the row stays as it is.
  if (before.linked_as_is) return {};
  return refreshRepresentative(tx, video.ID);
}

Result<void> noteListChange(Tx& tx) {
  tx.list_changed = true;
  return {};
}

Result<void> flushListChange(Tx& tx) {
  if (!tx.list_changed) return {};
  auto st = tx.conn().PrepareCached(
      "INSERT INTO kv (k, v) VALUES ('video_list_version', '1') "
      "ON CONFLICT(k) DO UPDATE SET v = CAST(CAST(v AS INTEGER) + 1 AS TEXT)");
  if (!st) return Fail(st.error());
  if (auto r = st->Run(); !r) return r;
  tx.list_changed = false;
  return {};
}

Result<void> refreshRepresentative(Tx& tx, std::string_view id) {
  // The current representative while it is linked, else the smallest path;
  // and whether the video's row already holds exactly its columns.
  auto pick = tx.conn().PrepareCached(
      "SELECT p.filepath, p.filename, p.size_bytes, p.mtime, "
      "(p.filepath, p.filename, p.size_bytes, p.mtime) IS "
      "(v.filepath, v.filename, v.size_bytes, v.mtime) "
      "FROM video_paths p JOIN videos v ON v.id = p.video_id WHERE p.video_id = ?1 "
      "ORDER BY (p.filepath = v.filepath) DESC, p.filepath LIMIT 1");
  if (!pick) return Fail(pick.error());
  if (auto r = pick->Bind(1, id); !r) return r;
  auto row = pick->Step();
  if (!row) return Fail(row.error());
  // Rewriting equal values would still dirty the page and the listing.
  if (!*row || pick->ColumnInt64(4) != 0) return {};
  auto st = tx.conn().PrepareCached(
      "UPDATE videos SET filepath = ?2, filename = ?3, size_bytes = ?4, mtime = ?5 WHERE id = ?1");
  if (!st) return Fail(st.error());
  if (auto r = st->BindAll(id, pick->ColumnTextView(0), pick->ColumnTextView(1),
                           pick->ColumnInt64(2), pick->ColumnInt64(3));
      !r) {
    return r;
  }
  return runNoting(tx, *st);
}

Result<void> deleteVideo(Tx& tx, std::string_view id) {
  if (auto r = runWithID(tx, "DELETE FROM embeddings WHERE video_id = ?1", id); !r) return r;
  if (auto r = runWithID(tx, "DELETE FROM frames WHERE video_id = ?1", id); !r) return r;
  if (auto r = bumpEmbeddingVersion(tx); !r) return r;
  auto st = tx.conn().PrepareCached("DELETE FROM videos WHERE id = ?1");
  if (!st) return Fail(st.error());
  if (auto r = st->Bind(1, id); !r) return r;
  tx.videos_removed = true;
  return runNoting(tx, *st);
}

Result<DeletedVideoPath> deleteVideoPath(Tx& tx, std::string_view path) {
  auto owner = pathOwner(tx, path);
  if (!owner) return Fail(owner.error());
  {
    auto st = tx.conn().PrepareCached("DELETE FROM video_paths WHERE filepath = ?1");
    if (!st) return Fail(st.error());
    if (auto r = st->Bind(1, path); !r) return Fail(r.error());
    if (auto r = st->Run(); !r) return Fail(r.error());
  }
  int64_t remaining = 0;
  {
    auto st = tx.conn().PrepareCached("SELECT count(*) FROM video_paths WHERE video_id = ?1");
    if (!st) return Fail(st.error());
    if (auto r = st->Bind(1, *owner); !r) return Fail(r.error());
    auto row = st->Step();
    if (!row) return Fail(row.error());
    if (*row) remaining = st->ColumnInt64(0);
  }
  if (remaining > 0) {
    if (auto r = refreshRepresentative(tx, *owner); !r) return Fail(r.error());
    return DeletedVideoPath{*owner, false};
  }
  if (auto r = deleteVideo(tx, *owner); !r) return Fail(r.error());
  return DeletedVideoPath{*owner, true};
}

}  // namespace internal

Result<std::string> DB::UpsertVideo(const Video& video) {
  if (auto r = internal::validateVideo(video); !r) return Fail(r.error());
  auto r = Write([&](internal::Tx& tx) -> Result<void> {
    if (auto d = internal::detachChangedPath(tx, video); !d) return d;
    // The row as the statement left it, when it wrote one: a fresh row, or
    // one whose probe values changed. Its path columns are the
    // representative's, which spares linkPath reading them again.
    auto st = tx.conn().PrepareCached(
        "INSERT INTO videos (id, filepath, filename, size_bytes, mtime, duration, width, height, "
        "status, error, meta) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) "
        "ON CONFLICT(id) DO UPDATE SET duration = excluded.duration, width = excluded.width, "
        "height = excluded.height, status = excluded.status, error = excluded.error, "
        "meta = excluded.meta "
        "WHERE (duration, width, height, status, error, meta) IS NOT "
        "(excluded.duration, excluded.width, excluded.height, excluded.status, excluded.error, "
        "excluded.meta) "
        "RETURNING filepath, filename, size_bytes, mtime");
    if (!st) return Fail(Errorf("upsert video %s: %w", video.Filepath, st.error()));
    auto bound = st->BindAll(video.ID, video.Filepath, video.Filename, video.SizeBytes,
                             video.Mtime, video.Duration, video.Width, video.Height, video.Status,
                             video.Err, video.Meta);
    if (!bound) return Fail(Errorf("upsert video %s: %w", video.Filepath, bound.error()));
    auto row = st->Step();
    if (!row) return Fail(Errorf("upsert video %s: %w", video.Filepath, row.error()));
    const bool written = *row;
    internal::Representative before;
    if (written) {
      before = {std::string(st->ColumnTextView(0)), std::string(st->ColumnTextView(1)), st->ColumnInt64(2),
                st->ColumnInt64(3), false};
      if (auto done = st->Step(); !done) {
        return Fail(Errorf("upsert video %s: %w", video.Filepath, done.error()));
      }
    }
    st->Reset();
    if (!written) return internal::linkPath(tx, video);
    if (auto noted = internal::noteListChange(tx); !noted) return noted;
    // Only a representative equal to the record is known to be linked as
    // the row says once the record's path is linked; otherwise read.
    if (before.filepath != video.Filepath) return internal::linkPath(tx, video);
    return internal::linkPath(tx, video, before);
  });
  if (!r) return Fail(r.error());
  return video.ID;
}

Result<void> DB::LinkVideoPath(const Video& video) {
  if (auto r = internal::validateVideo(video); !r) return r;
  return Write([&](internal::Tx& tx) -> Result<void> {
    // Whether the video exists, and with it its representative and whether
    // that path is linked as the row says: unlinking the path from another
    // video below leaves all of this video's rows as they are.
    internal::Representative before;
    {
      auto st = tx.conn().PrepareCached(
          "SELECT v.filepath, v.filename, v.size_bytes, v.mtime, "
          "p.filepath IS NOT NULL AND (p.filename, p.size_bytes, p.mtime) IS "
          "(v.filename, v.size_bytes, v.mtime) "
          "FROM videos v LEFT JOIN video_paths p ON p.filepath = v.filepath AND p.video_id = v.id "
          "WHERE v.id = ?1");
      if (!st) return Fail(st.error());
      if (auto r = st->Bind(1, video.ID); !r) return r;
      auto row = st->Step();
      if (!row) return Fail(row.error());
      if (!*row) return Fail(ErrNotFound);
      before = {std::string(st->ColumnTextView(0)), std::string(st->ColumnTextView(1)), st->ColumnInt64(2),
                st->ColumnInt64(3), st->ColumnInt64(4) != 0};
    }
    if (auto r = internal::detachChangedPath(tx, video); !r) return r;
    return internal::linkPath(tx, video, before);
  });
}

Result<Video> DB::GetVideo(std::string_view id) const {
  Result<Video> video = Fail(ErrNotFound);
  auto r = Read([&](sqlite::Connection& conn) -> Result<void> {
    static const std::string sql = Sprintf("SELECT %s FROM videos WHERE id = ?1", internal::kVideoColumns);
    auto st = conn.PrepareCached(sql);
    if (!st) return Fail(st.error());
    if (auto b = st->Bind(1, id); !b) return b;
    video = internal::scanOneVideo(*st);
    return {};
  });
  if (!r) return Fail(r.error());
  return video;
}

namespace {

// A path's own columns with the rest from its video, in Video's field order.
constexpr std::string_view kPathVideoSelect =
    "SELECT v.id, p.filepath, p.filename, p.size_bytes, p.mtime, v.duration, v.width, v.height, "
    "v.status, v.error, v.meta, v.indexed_at FROM video_paths p JOIN videos v ON v.id = p.video_id";

}  // namespace

Result<Video> DB::GetVideoByPath(std::string_view path) const {
  Result<Video> video = Fail(ErrNotFound);
  auto r = Read([&](sqlite::Connection& conn) -> Result<void> {
    static const std::string sql = std::string(kPathVideoSelect) + " WHERE p.filepath = ?1";
    auto st = conn.PrepareCached(sql);
    if (!st) return Fail(st.error());
    if (auto b = st->Bind(1, path); !b) return b;
    video = internal::scanOneVideo(*st);
    return {};
  });
  if (!r) return Fail(r.error());
  return video;
}

Result<std::vector<Video>> DB::ListVideos() const {
  Result<std::vector<Video>> videos;
  auto r = Read([&](sqlite::Connection& conn) -> Result<void> {
    static const std::string sql = Sprintf("SELECT %s FROM videos ORDER BY id", internal::kVideoColumns);
    videos = internal::listVideos(conn, sql, "SELECT count(*) FROM videos");
    return {};
  });
  if (!r) return Fail(r.error());
  return videos;
}

Result<std::vector<Video>> DB::ListVideoPaths() const {
  Result<std::vector<Video>> videos;
  auto r = Read([&](sqlite::Connection& conn) -> Result<void> {
    static const std::string sql = std::string(kPathVideoSelect) + " ORDER BY p.filepath";
    videos = internal::listVideos(conn, sql, "SELECT count(*) FROM video_paths");
    return {};
  });
  if (!r) return Fail(r.error());
  return videos;
}

Result<std::unordered_map<std::string, PathState>> DB::PathStates() const {
  std::unordered_map<std::string, PathState> states;
  auto r = Read([&](sqlite::Connection& conn) -> Result<void> {
    auto count = conn.PrepareCached("SELECT count(*) FROM video_paths");
    if (!count) return Fail(count.error());
    auto counted = count->Step();
    if (!counted) return Fail(counted.error());
    if (*counted) states.reserve(static_cast<size_t>(count->ColumnInt64(0)));
    auto st = conn.PrepareCached(
        "SELECT p.filepath, v.id, v.status, p.size_bytes, p.mtime, v.duration "
        "FROM video_paths p JOIN videos v ON v.id = p.video_id");
    if (!st) return Fail(st.error());
    for (;;) {
      auto row = st->Step();
      if (!row) return Fail(row.error());
      if (!*row) return {};
      states.try_emplace(std::string(st->ColumnTextView(0)),
                         PathState{.VideoID = std::string(st->ColumnTextView(1)),
                                   .Status = std::string(st->ColumnTextView(2)),
                                   .SizeBytes = st->ColumnInt64(3),
                                   .Mtime = st->ColumnInt64(4),
                                   .Duration = st->ColumnDouble(5)});
    }
  });
  if (!r) return Fail(r.error());
  return states;
}

Result<std::vector<std::string>> DB::VideoIDs() const {
  std::vector<std::string> ids;
  auto r = Read([&](sqlite::Connection& conn) -> Result<void> {
    auto st = conn.PrepareCached("SELECT id FROM videos");
    if (!st) return Fail(st.error());
    for (;;) {
      auto row = st->Step();
      if (!row) return Fail(row.error());
      if (!*row) return {};
      ids.push_back(st->ColumnText(0));
    }
  });
  if (!r) return Fail(r.error());
  return ids;
}

Result<std::string> DB::VideosFingerprint() const {
  // The first five values alone miss renames, status changes other than to
  // "done", error texts, new probe values, source states written within one
  // second and new transcripts, so a cached listing would look current. The
  // writer's change counter covers the video and source rows; segments and
  // shots never reuse a row id, so their count and largest id move whenever
  // any video's count does. The three values of the videos come from one
  // pass over the table.
  std::string fingerprint;
  auto r = Read([&](sqlite::Connection& conn) -> Result<void> {
    auto st = conn.PrepareCached(
        "SELECT v.n, v.done, v.last, "
        "(SELECT count(*) FROM sources), "
        "(SELECT coalesce(max(updated_at), '') FROM sources), "
        "coalesce((SELECT v FROM kv WHERE k = 'video_list_version'), '0'), "
        "(SELECT count(*) FROM segments), (SELECT coalesce(max(id), 0) FROM segments), "
        "(SELECT count(*) FROM shots), (SELECT coalesce(max(id), 0) FROM shots) "
        "FROM (SELECT count(*) AS n, count(CASE WHEN status = 'done' THEN 1 END) AS done, "
        "coalesce(max(indexed_at), '') AS last FROM videos) v");
    if (!st) return Fail(st.error());
    auto row = st->Step();
    if (!row) return Fail(row.error());
    if (!*row) return Fail("no row");
    fingerprint = Sprintf("v2/%d/%d/%s/%d/%s/%s/%d/%d/%d/%d", st->ColumnInt64(0),
                          st->ColumnInt64(1), st->ColumnText(2), st->ColumnInt64(3),
                          st->ColumnText(4), st->ColumnText(5), st->ColumnInt64(6),
                          st->ColumnInt64(7), st->ColumnInt64(8), st->ColumnInt64(9));
    return {};
  });
  if (!r) return Fail(Errorf("统计目录指纹: %w", r.error()));
  return fingerprint;
}

Result<void> DB::SetVideoStatus(std::string_view id, std::string_view status,
                                std::string_view error) {
  const std::string_view stored = strings::TrimSpace(error).empty() ? std::string_view() : error;
  return Write([&](internal::Tx& tx) -> Result<void> {
    auto st = tx.conn().PrepareCached(
        "UPDATE videos SET status=?1, error=?2 WHERE id=?3 AND (status, error) IS NOT (?1, ?2)");
    if (!st) return Fail(st.error());
    if (auto r = st->BindAll(status, stored, id); !r) return r;
    return internal::runNoting(tx, *st);
  });
}

Result<void> DB::DeleteVideo(std::string_view id) {
  return Write([&](internal::Tx& tx) { return internal::deleteVideo(tx, id); });
}

Result<DeletedVideoPath> DB::DeleteVideoPath(std::string_view path) {
  DeletedVideoPath removed;
  auto r = Write([&](internal::Tx& tx) -> Result<void> {
    auto d = internal::deleteVideoPath(tx, path);
    if (!d) return Fail(d.error());
    removed = std::move(*d);
    return {};
  });
  if (!r) return Fail(r.error());
  return removed;
}

}  // namespace tavik::db
