/*
 * Registers the sampled frames of a video, reads and deletes them, and finds the shot covering a
 * moment. EnsureFrames numbers the times by position and hands back row ids; FrameByID turns such
 * an id into a video and a time, which ShotAt takes to find the shot. The reads share one scheme:
 * the callback given to Read puts its outcome in `out` and returns success, so ErrNotFound and
 * errors worded inside it reach the caller as they are.
 */
#include <unordered_map>

#include "base/format.h"
#include "db/db.h"
#include "db/internal/rows.h"
#include "db/internal/tx.h"

namespace tavik::db {

Result<std::vector<int64_t>> DB::EnsureFrames(std::string_view video_id,
                                              std::span<const double> times) {
  if (times.empty()) return std::vector<int64_t>{};
  std::unordered_map<int64_t, int64_t> id_of_seq;
  auto r = Write(
      [&](internal::Tx& tx) -> Result<void> {
        // A frame seen before keeps its row id, which its vectors carry, but
        // takes the new time: after the sampling interval changes, the old
        // time would send a frame hit to the wrong moment.
        auto insert = tx.conn().PrepareCached(
            "INSERT INTO frames (video_id, seq, ts) VALUES (?, ?, ?) "
            "ON CONFLICT(video_id, seq) DO UPDATE SET ts = excluded.ts");
        if (!insert) return Fail(Errorf("准备登记 frames: %w", insert.error()));
        for (size_t i = 0; i < times.size(); ++i) {
          // SQLite takes new bindings on a stepped statement only after a reset.
          insert->Reset();
          auto done = insert->BindAll(video_id, i, times[i]);
          if (done) done = insert->Run();
          if (!done) return Fail(Errorf("登记 frame %s/%d: %w", video_id, i, done.error()));
        }
        const auto words = internal::Words("查询 frames: %w");
        // The ids are read back rather than taken from the last insert: SQLite's last-insert row
        // id does not move when the upsert takes its UPDATE branch.
        auto rows = internal::prepareBound(
            tx.conn(), "SELECT id, seq FROM frames WHERE video_id = ?", words, video_id);
        if (!rows) return Fail(rows.error());
        auto read = internal::readRows(*rows, words, [](const sqlite::Statement& st) {
          return std::pair{st.ColumnInt64(1), st.ColumnInt64(0)};
        });
        if (!read) return Fail(read.error());
        id_of_seq.insert(read->begin(), read->end());
        return {};
      },
      {"开启事务: %w", "提交事务: %w"});
  if (!r) return Fail(r.error());
  std::vector<int64_t> ids;
  ids.reserve(times.size());
  // The map may hold more than was asked for: with seqs 0 to 4 stored and two times given, it has
  // five entries, and only the ids of seqs 0 and 1 are returned.
  for (size_t j = 0; j < times.size(); ++j) {
    auto it = id_of_seq.find(static_cast<int64_t>(j));
    if (it == id_of_seq.end()) return Fail(Sprintf("frame %s/%d 登记后未找到行 id", video_id, j));
    ids.push_back(it->second);
  }
  return ids;
}

Result<Frame> DB::FrameByID(int64_t id) const {
  const auto words = [id](const Error& e) { return Errorf("查询 frame %d: %w", id, e); };
  Result<Frame> out = Fail(ErrNotFound);
  auto r = Read([&](sqlite::Connection& conn) -> Result<void> {
    auto st = internal::prepareBound(conn, "SELECT id, video_id, seq, ts FROM frames WHERE id = ?",
                                     words, id);
    out = st ? internal::readOne(*st, words,
                                 [](const sqlite::Statement& row) {
                                   return Frame{.ID = row.ColumnInt64(0),
                                                .VideoID = row.ColumnText(1),
                                                .Seq = static_cast<int>(row.ColumnInt64(2)),
                                                .TS = row.ColumnDouble(3)};
                                 })
             : Fail(st.error());
    return {};
  });
  // Only failures of Read itself arrive here; one from the query is in `out` with its wording on,
  // and would be worded twice if the callback returned it.
  if (!r) return Fail(words(r.error()));
  return out;
}

Result<void> DB::DeleteFramesByVideo(std::string_view video_id) {
  const auto words = [video_id](const Error& e) {
    return Errorf("清理 video %s 的帧行: %w", video_id, e);
  };
  // Only the frames rows go; vectors carrying their ids are not touched here.
  return WriteStatement([&](sqlite::Connection& conn) -> Result<void> {
    auto st = internal::prepareBound(conn, "DELETE FROM frames WHERE video_id = ?", words, video_id);
    if (!st) return Fail(st.error());
    if (auto r = st->Run(); !r) return Fail(words(r.error()));
    return {};
  });
}

Result<int64_t> DB::FrameCountOf(std::string_view video_id) const {
  const auto words = [video_id](const Error& e) {
    return Errorf("统计 video %s 的帧行: %w", video_id, e);
  };
  Result<int64_t> out = int64_t{0};
  auto r = Read([&](sqlite::Connection& conn) -> Result<void> {
    auto st = internal::prepareBound(conn, "SELECT count(*) FROM frames WHERE video_id = ?", words,
                                     video_id);
    // count(*) without GROUP BY gives one row even when nothing matches, so an unknown video
    // yields 0, not ErrNotFound.
    out = st ? internal::readOne(*st, words, [](const sqlite::Statement& row) { return row.ColumnInt64(0); })
             : Fail(st.error());
    return {};
  });
  if (!r) return Fail(words(r.error()));
  return out;
}

Result<Shot> DB::ShotAt(std::string_view video_id, double t) const {
  const auto words = [t](const Error& e) { return Errorf("查询 shot@%v: %w", t, e); };
  Result<Shot> out = Fail(ErrNotFound);
  auto r = Read([&](sqlite::Connection& conn) -> Result<void> {
    // A shot holds its start but not its end: with shots 0-5 and 5-10, t = 5 gives the second.
    // Where shots overlap the earliest start wins, so 16 falls to 12-20 and not to 15-18. A moment
    // in no shot gives no row, hence ErrNotFound.
    auto st = internal::prepareBound(
        conn,
        Sprintf("%s WHERE video_id = ?1 AND start <= ?2 AND end > ?2 ORDER BY start LIMIT 1",
                internal::kShotSelect),
        words, video_id, t);
    out = st ? internal::readOne(*st, words, internal::scanShot) : Fail(st.error());
    return {};
  });
  if (!r) return Fail(words(r.error()));
  return out;
}

}  // namespace tavik::db
