/*
 * Writes and reads the segments and shots of videos and keeps a tally of their rows per video. A
 * replacement goes through ReplaceContent, which deletes the old rows, lets a callback insert the
 * new ones and adds a record to the unit, all within one Write call. noteContentWrites applies
 * such records to the kept tallies, and ContentCounts hands those out while the writer's data
 * version stands still. The kept tallies, their version and the write counter are shared state
 * under counts_mu_. Reads fill a captured variable from inside a Read callback.
 */
#include <utility>

#include "base/format.h"
#include "db/db.h"
#include "db/internal/rows.h"
#include "db/internal/tx.h"

namespace tavik::db {
namespace {

constexpr std::string_view kBeginWords = "开启事务: %w";
constexpr std::string_view kCommitWords = "提交事务: %w";

// Runs the insert `sql` with `args` and gives the new row id.
template <typename... Args>
Result<int64_t> insertRow(sqlite::Connection& conn, std::string_view sql, std::string_view words,
                          const Args&... args) {
  // The same wording serves both failures. prepareBound receives it, so its error is passed on as
  // it is, while an error from Run is worded here.
  const auto wording = internal::Words(words);
  auto st = internal::prepareBound(conn, sql, wording, args...);
  if (!st) return Fail(st.error());
  if (auto r = st->Run(); !r) return Fail(wording(r.error()));
  // SQLite keeps the last row id per connection, so it has to be read before the next insert on
  // `conn`.
  return conn.LastInsertRowid();
}

}  // namespace

// Swaps the rows of one video in one table. `insert` runs in the same unit as the delete, so its
// failure also undoes the delete. `rows` must equal the number of rows `insert` adds: it goes into
// the kept tally without being counted again.
Result<void> DB::ReplaceContent(std::string_view table, std::string_view video_id, int64_t rows,
                                const std::function<Result<void>(internal::Tx&)>& insert) {
  // The name becomes SQL text, so only the two content tables pass.
  if (table != "segments" && table != "shots") return Fail(Sprintf("非法表名: %s", table));
  const std::string del = Sprintf("DELETE FROM %s WHERE video_id = ?", table);
  const auto wording = [table](const Error& e) { return Errorf("清理旧 %s: %w", table, e); };
  return Write(
      [&](internal::Tx& tx) -> Result<void> {
        // The delete has to come first: it selects by video_id alone and would otherwise take the
        // new rows as well.
        auto st = internal::prepareBound(tx.conn(), del, wording, video_id);
        if (!st) return Fail(st.error());
        if (auto r = st->Run(); !r) return Fail(wording(r.error()));
        if (auto r = insert(tx); !r) return r;
        // Recorded only after the insert succeeded. Three new shots give {true, id, 3}, an emptied
        // segment list gives {false, id, 0}.
        tx.replaced.push_back({.shots = table == "shots", .video_id = std::string(video_id), .rows = rows});
        return {};
      },
      {kBeginWords, kCommitWords});
}

// Replaces the video's segments and fills in ID and VideoID of the caller's list on success.
// Values already in those two fields are not read. An empty list just deletes the old rows.
Result<void> DB::ReplaceSegments(std::string_view video_id, std::span<Segment> segments) {
  // The new ids reach the caller's list only once they are committed: ids of
  // rolled-back rows could otherwise be taken for real ones.
  std::vector<int64_t> ids;
  ids.reserve(segments.size());
  auto r = ReplaceContent("segments", video_id, std::ssize(segments), [&](internal::Tx& tx) -> Result<void> {
    // Rows go in by list order, and each success adds one id, so ids[i] belongs to segments[i] in
    // the loop after the commit.
    for (const Segment& s : segments) {
      auto id = insertRow(tx.conn(),
                          "INSERT INTO segments (video_id, start, end, text) VALUES (?, ?, ?, ?)",
                          "插入 segment: %w", video_id, s.Start, s.End, s.Text);
      if (!id) return Fail(id.error());
      ids.push_back(*id);
    }
    return {};
  });
  if (!r) return r;
  for (size_t i = 0; i < segments.size(); ++i) {
    segments[i].ID = ids[i];
    segments[i].VideoID = video_id;
  }
  return {};
}

// Works like ReplaceSegments, including the ids held back until the write succeeded. Descriptions
// come from the list too: a shot passed with an empty one does not inherit the text of the row it
// replaces.
Result<void> DB::ReplaceShots(std::string_view video_id, std::span<Shot> shots) {
  std::vector<int64_t> ids;
  ids.reserve(shots.size());
  auto r = ReplaceContent("shots", video_id, std::ssize(shots), [&](internal::Tx& tx) -> Result<void> {
    for (const Shot& s : shots) {
      auto id = insertRow(tx.conn(),
                          "INSERT INTO shots (video_id, start, end, grid_image, description) "
                          "VALUES (?, ?, ?, ?, ?)",
                          "插入 shot: %w", video_id, s.Start, s.End, s.GridImage, s.Description);
      if (!id) return Fail(id.error());
      ids.push_back(*id);
    }
    return {};
  });
  if (!r) return r;
  for (size_t i = 0; i < shots.size(); ++i) {
    shots[i].ID = ids[i];
    shots[i].VideoID = video_id;
  }
  return {};
}

// Writes the descriptions in one unit, and the first failure ends the batch. An id without a row
// updates nothing and is no error. No record goes into `replaced`, since row counts stay the same.
Result<void> DB::SetShotDescriptions(std::span<const ShotDescUpdate> updates) {
  // Returns before Write, so an empty batch never waits for the write lock.
  if (updates.empty()) return {};
  return Write(
      [&](internal::Tx& tx) -> Result<void> {
        // Prepared once for the whole batch.
        auto st = tx.conn().PrepareCached("UPDATE shots SET description = ? WHERE id = ?");
        if (!st) return Fail(Errorf("准备回填: %w", st.error()));
        for (const ShotDescUpdate& u : updates) {
          // SQLite refuses new bindings on a statement that has been stepped and not reset.
          st->Reset();
          auto r = st->BindAll(u.Desc, u.ID);
          // Runs only if the binding worked; the check below then covers both steps.
          if (r) r = st->Run();
          if (!r) return Fail(Errorf("回填 shot %d 描述: %w", u.ID, r.error()));
        }
        return {};
      },
      {kBeginWords, kCommitWords});
}

Result<void> DB::SetShotDescription(int64_t shot_id, std::string_view description) {
  const ShotDescUpdate update{.ID = shot_id, .Desc = std::string(description)};
  return SetShotDescriptions(std::span(&update, 1));
}

// Gives the segments by start time, or an empty list if the video has none. Segments with equal
// starts come in no fixed order.
Result<std::vector<Segment>> DB::SegmentsOf(std::string_view video_id) const {
  const auto kWords = internal::Words("查询 segments: %w");
  Result<std::vector<Segment>> out;
  auto r = Read([&](sqlite::Connection& conn) -> Result<void> {
    auto st = internal::prepareBound(
        conn, Sprintf("%s WHERE video_id = ? ORDER BY start", internal::kSegmentSelect), kWords,
        video_id);
    // A query error travels in `out`, already worded, while the callback reports success. Returned
    // from here instead, it would get the same prefix a second time below.
    out = st ? internal::readRows(*st, kWords, internal::scanSegment) : Fail(st.error());
    return {};
  });
  if (!r) return Fail(kWords(r.error()));
  return out;
}

Result<std::vector<Shot>> DB::ShotsOf(std::string_view video_id) const {
  const auto kWords = internal::Words("查询 shots: %w");
  Result<std::vector<Shot>> out;
  auto r = Read([&](sqlite::Connection& conn) -> Result<void> {
    auto st = internal::prepareBound(
        conn, Sprintf("%s WHERE video_id = ? ORDER BY start", internal::kShotSelect), kWords,
        video_id);
    out = st ? internal::readRows(*st, kWords, internal::scanShot) : Fail(st.error());
    return {};
  });
  if (!r) return Fail(kWords(r.error()));
  return out;
}

// A missing row comes back as ErrNotFound itself, so callers can tell it from a failed query.
Result<Segment> DB::SegmentByID(int64_t id) const {
  const auto words = [id](const Error& e) { return Errorf("查询 segment %d: %w", id, e); };
  Result<Segment> out = Fail(ErrNotFound);
  auto r = Read([&](sqlite::Connection& conn) -> Result<void> {
    auto st = internal::prepareBound(conn, Sprintf("%s WHERE id = ?", internal::kSegmentSelect),
                                     words, id);
    out = st ? internal::readOne(*st, words, internal::scanSegment) : Fail(st.error());
    return {};
  });
  if (!r) return Fail(words(r.error()));
  return out;
}

Result<Shot> DB::ShotByID(int64_t id) const {
  const auto words = [id](const Error& e) { return Errorf("查询 shot %d: %w", id, e); };
  Result<Shot> out = Fail(ErrNotFound);
  auto r = Read([&](sqlite::Connection& conn) -> Result<void> {
    auto st = internal::prepareBound(conn, Sprintf("%s WHERE id = ?", internal::kShotSelect),
                                     words, id);
    out = st ? internal::readOne(*st, words, internal::scanShot) : Fail(st.error());
    return {};
  });
  if (!r) return Fail(words(r.error()));
  return out;
}

// The first shot is the one with the smallest start, whatever the insertion order: of shots
// starting at 10 and 0 it gives the latter. A video without shots gives ErrNotFound.
Result<Shot> DB::FirstShotOf(std::string_view video_id) const {
  const auto words = [video_id](const Error& e) {
    return Errorf("查询 video %s 首画面段: %w", video_id, e);
  };
  Result<Shot> out = Fail(ErrNotFound);
  auto r = Read([&](sqlite::Connection& conn) -> Result<void> {
    auto st = internal::prepareBound(
        conn, Sprintf("%s WHERE video_id = ? ORDER BY start LIMIT 1", internal::kShotSelect),
        words, video_id);
    out = st ? internal::readOne(*st, words, internal::scanShot) : Fail(st.error());
    return {};
  });
  if (!r) return Fail(words(r.error()));
  return out;
}

Result<ContentCountsByVideo> DB::ContentCounts() const {
  // The two GROUP BY scans read every segment and shot, so their answer is
  // kept and brought up to date by this handle's own replacements; a commit
  // from any other connection moves the writer's data_version and the next
  // call scans again.
  const auto version = WriterDataVersion();
  // Read under the same lock as the kept tallies and before the scan, so that a replacement noted
  // during the scan shows up as a difference.
  uint64_t writes = 0;
  if (version) {
    std::lock_guard lock(counts_mu_);
    if (counts_ && counts_version_ == *version) return *counts_;
    writes = content_writes_;
  }
  auto fresh = scanContentCounts();
  // Without a version there is no way to tell later whether the tallies are stale, so the result
  // is returned but not kept.
  if (!fresh || !version) return fresh;
  // Kept only when nothing committed since the version was read: the
  // scan's snapshot began after it, so it holds every earlier commit.
  if (WriterDataVersion() == version) {
    std::lock_guard lock(counts_mu_);
    // The writer's own commits do not move its data_version, so the counter covers them. If it
    // went from 4 to 5 during the scan, the result may lack that write and is not kept.
    if (content_writes_ == writes) {
      counts_ = *fresh;
      counts_version_ = *version;
    }
  }
  return fresh;
}

// Brings the kept tallies up to date with a unit. The unit must have committed, as the records of
// a rolled-back one describe rows that do not exist.
void DB::noteContentWrites(const internal::Tx& unit) {
  if (unit.replaced.empty() && !unit.videos_removed) return;
  std::lock_guard lock(counts_mu_);
  // Counted even when no tallies are kept, because a scan may be under way and must not store its
  // older result.
  ++content_writes_;
  if (!counts_) return;
  // Which rows a removal took is not known here: the next call scans.
  if (unit.videos_removed) {
    counts_.reset();
    return;
  }
  for (const internal::Tx::Replaced& r : unit.replaced) {
    std::map<std::string, int64_t>& of = r.shots ? counts_->Shots : counts_->Segments;
    if (r.rows > 0) {
      // `rows` is the whole new count, not a difference: replacing 3 rows by 2 leaves 2.
      of.insert_or_assign(r.video_id, r.rows);
    } else {
      // GROUP BY yields no row for such a video, so a zero entry would differ from a fresh scan.
      of.erase(r.video_id);
    }
  }
}

Result<ContentCountsByVideo> DB::scanContentCounts() const {
  ContentCountsByVideo counts;
  auto r = Read([&](sqlite::Connection& conn) -> Result<void> {
    for (auto [table, into] : {std::pair{std::string_view("segments"), &counts.Segments},
                               std::pair{std::string_view("shots"), &counts.Shots}}) {
      const auto words = [table](const Error& e) { return Errorf("聚合 %s: %w", table, e); };
      auto st = internal::prepareBound(
          conn, Sprintf("SELECT video_id, COUNT(*) FROM %s GROUP BY video_id", table), words);
      if (!st) return Fail(st.error());
      auto rows = internal::readRows(*st, words, [](const sqlite::Statement& row) {
        return std::pair{row.ColumnText(0), row.ColumnInt64(1)};
      });
      if (!rows) return Fail(rows.error());
      // GROUP BY gives each video_id once, so no insert meets an existing key.
      into->insert(std::make_move_iterator(rows->begin()), std::make_move_iterator(rows->end()));
    }
    return {};
  });
  if (!r) return Fail(r.error());
  return counts;
}

// One statement takes the four counts, so they describe the same state of the file. An unknown
// video gives zeros, not an error.
Result<VideoContentCounts> DB::VideoContentCountsOf(std::string_view video_id) const {
  VideoContentCounts counts;
  auto r = Read([&](sqlite::Connection& conn) -> Result<void> {
    auto st = internal::prepareBound(
        conn,
        "SELECT (SELECT count(*) FROM segments WHERE video_id = ?1), "
        "(SELECT count(*) FROM segments WHERE video_id = ?1 AND trim(text) <> ''), "
        "(SELECT count(*) FROM shots WHERE video_id = ?1), "
        "(SELECT count(*) FROM shots WHERE video_id = ?1 AND trim(description) <> '')",
        [](const Error& e) { return e; }, video_id);
    if (!st) return Fail(st.error());
    auto row = st->Step();
    if (!row) return Fail(row.error());
    if (*row) {
      counts = {st->ColumnInt64(0), st->ColumnInt64(1), st->ColumnInt64(2), st->ColumnInt64(3)};
    }
    return {};
  });
  if (!r) return Fail(Errorf("统计 video %s 内容: %w", video_id, r.error()));
  return counts;
}

// Hands over the texts row by row without collecting them. `text` is valid only during the call,
// so `visit` must copy what it keeps. No order is promised, and after an error some rows may
// already have been visited.
Result<void> DB::VisitContentTexts(std::string_view video_id,
                                   const std::function<void(bool shot, std::string_view text)>& visit) const {
  const auto words = [video_id](const Error& e) { return Errorf("查询 video %s 文本: %w", video_id, e); };
  auto r = Read([&](sqlite::Connection& conn) -> Result<void> {
    auto st = internal::prepareBound(conn,
                                     "SELECT 0, text FROM segments WHERE video_id = ?1 "
                                     "UNION ALL SELECT 1, description FROM shots WHERE video_id = ?1",
                                     words, video_id);
    if (!st) return Fail(st.error());
    for (;;) {
      auto row = st->Step();
      if (!row) return Fail(words(row.error()));
      if (!*row) return {};
      visit(st->ColumnInt64(0) != 0, st->ColumnTextView(1));
    }
  });
  if (!r) return Fail(r.error());
  return {};
}

// Gives one entry per shot, in no fixed order, so an image shared by two shots appears twice.
Result<std::vector<std::string>> DB::AllShotGridImages() const {
  const auto kWords = internal::Words("查询网格图清单: %w");
  Result<std::vector<std::string>> out;
  auto r = Read([&](sqlite::Connection& conn) -> Result<void> {
    auto st = internal::prepareBound(conn, "SELECT grid_image FROM shots", kWords);
    if (!st) return Fail(st.error());
    out = internal::readRows(*st, kWords,
                             [](const sqlite::Statement& row) { return row.ColumnText(0); });
    return {};
  });
  if (!r) return Fail(kWords(r.error()));
  return out;
}

}  // namespace tavik::db
