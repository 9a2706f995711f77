// DB is the handle of one folder's catalogue, the SQLite file "index.db" in
// the folder's ".tavik" directory: videos and their paths, transcripts,
// shots, frames, vectors, source-file states and key-value state.
//
//   auto db = db::DB::Open(db::IndexDBPath(folder));
//   if (!db) return Fail(db.error());
//   auto video = (*db)->GetVideo(id);
//   if (!video && Is(video.error(), db::ErrNotFound)) ...
//   if (auto r = (*db)->Close(); !r) ...
//
// A handle owns one writer connection and a pool of query-only readers on
// the file. Every write is one unit of work on the writer, begun IMMEDIATE
// and held from the first statement to the commit, so the checks a write
// makes stay true until it commits; the writer's mutex serialises the
// handle's writers. Reads take a reader from the pool and see the last
// committed state without waiting for a write in progress. Several handles
// on one file (the service's, each task's, a command's, other processes')
// are normal: SQLite's locks and the 5000 ms busy time-out arbitrate.
//
// Thread-safe: any number of threads may call any method at once, Close
// included. The service hands one handle to many requests, and a folder can
// be detached while some still hold it: Close waits for the reads and the
// write already running, and every call that comes after it fails with
// ErrClosed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "db/embeddings.h"
#include "db/frames.h"
#include "db/keyword_search.h"
#include "db/kv_state.h"
#include "db/segments.h"
#include "db/sources.h"
#include "db/video.h"
#include "platform/sqlite/connection.h"
#include "platform/sqlite/read_pool.h"

namespace tavik {
class Clock;
}  // namespace tavik

namespace tavik::db {

// Given back, unwrapped, by single-row reads and path operations whose row
// does not exist.
inline const Error ErrNotFound = Error::Sentinel("db: 未找到");
// Given back, unwrapped, by every call on a handle once Close has begun.
inline const Error ErrClosed = Error::Sentinel("db: 索引库已关闭");

// The catalogue files of a folder.
[[nodiscard]] std::string IndexDBPath(std::string_view folder);
[[nodiscard]] std::string VectorsDBPath(std::string_view folder);
[[nodiscard]] std::string FramesDir(std::string_view folder);

namespace internal {
class Tx;
struct OpenCatalogues;
class KeywordRanker;
}  // namespace internal

class DB {
 public:
  // Opens the catalogue at `path`, creating it and its directory (0755) when
  // missing, and brings its schema to the current version before it returns.
  // A file of a newer schema is refused and left as it was. Warnings of a
  // legacy conversion are logged and kept (OpenWarnings). Failures:
  // "创建索引目录 <dir>: %w", "打开索引库 <path>: %w" for a file that cannot be
  // opened, "执行 PRAGMA journal_mode=WAL: %w" for one that is not a sound
  // database, and the migration's own.
  [[nodiscard]] static Result<std::unique_ptr<DB>> Open(const std::string& path);
  // Open for a catalogue that must already be there: nothing is created, and
  // a missing file fails with "打开索引库 <path>: %w" around the not-exist
  // error (IsNotExist). For work on a folder that may have lost its index
  // (removed, unmounted), which must not leave an empty catalogue behind.
  [[nodiscard]] static Result<std::unique_ptr<DB>> OpenExisting(const std::string& path);
  // Open of the catalogue of `folder` (IndexDBPath), creating its data
  // directory and file when missing but never the folder itself: a folder
  // that is gone (deleted, its disk unplugged) fails with "创建索引目录 <dir>:
  // %w" around the not-exist error (IsNotExist) and stays gone.
  [[nodiscard]] static Result<std::unique_ptr<DB>> OpenInFolder(std::string_view folder);

  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;
  // Closes the handle if Close was not called; its failure is dropped.
  ~DB();

  // Ends the handle: refuses new calls, waits for the running ones, then
  // closes the connections. Reports what closing the writer reports.
  // Calling it again does nothing. REQUIRES: not called from inside a call
  // on this handle.
  [[nodiscard]] Result<void> Close();
  // Empties the page caches of the connections no read or write holds and
  // hands the memory the process has free back to the system: for after a
  // pass over the whole catalogue that later reads will not repeat soon.
  void ReleaseMemory();

  // Whether Close has begun; once true it stays true. A caller that took a
  // failed read as "nothing there" asks this afterwards, to tell a handle
  // closed under it (its answer lacks that part) from a real absence.
  [[nodiscard]] bool Closed() const;

  // The warnings the schema migration gave when this handle was opened;
  // empty in the normal case.
  std::vector<std::string> OpenWarnings() const { return warnings_; }
  // The catalogue file, absolute.
  const std::string& path() const { return path_; }

  // Videos and their paths. The path rules: a path belongs to at most one
  // video, every video has at least one path, and a video's own path columns
  // copy one of its paths, the representative, which changes only when it
  // stops being linked (then the smallest remaining path takes over).

  // Records `video` at its path: a new row, or for an id already recorded
  // new probe values (duration, picture size, status, error, meta) while its
  // representative path stays. A path that held other content moves to this
  // video; a video left without paths is deleted with everything it has.
  [[nodiscard]] Result<std::string> UpsertVideo(const Video& video);
  // Links another path (with its file's name, size and time) to the recorded
  // video `video.ID`; ErrNotFound when there is none.
  [[nodiscard]] Result<void> LinkVideoPath(const Video& video);
  // The video with its representative path; ErrNotFound when none.
  [[nodiscard]] Result<Video> GetVideo(std::string_view id) const;
  // The video at `path`, with that path's own columns; ErrNotFound when the
  // path is not linked.
  [[nodiscard]] Result<Video> GetVideoByPath(std::string_view path) const;
  // Every video with its representative path, by id.
  [[nodiscard]] Result<std::vector<Video>> ListVideos() const;
  // Every linked path as a video with that path's columns, by path.
  [[nodiscard]] Result<std::vector<Video>> ListVideoPaths() const;
  // The state of every linked path, by path: the columns a rescan's skips
  // read, without the rest of each video.
  [[nodiscard]] Result<std::unordered_map<std::string, PathState>> PathStates() const;
  // Every video id, in no particular order.
  [[nodiscard]] Result<std::vector<std::string>> VideoIDs() const;
  // A text that changes whenever anything a video listing shows changes:
  // a video added, deleted, renamed or re-probed, its status or error, its
  // segment or shot counts, or its source-file state.
  [[nodiscard]] Result<std::string> VideosFingerprint() const;
  // Sets status and error text (stored empty when it is only white space).
  // An id without a row changes nothing.
  [[nodiscard]] Result<void> SetVideoStatus(std::string_view id, std::string_view status,
                                            std::string_view error);
  // Deletes the video with its paths, transcript, shots, vectors, frames and
  // source-file state, and steps the embedding version. An id without a row
  // deletes nothing and succeeds.
  [[nodiscard]] Result<void> DeleteVideo(std::string_view id);
  // Unlinks `path`; the video goes with its last path. ErrNotFound when the
  // path is not linked.
  [[nodiscard]] Result<DeletedVideoPath> DeleteVideoPath(std::string_view path);

  // Transcript segments and shots. A replacement deletes every row of the
  // kind of `video_id` and inserts the given ones in list order, in one
  // transaction: readers see the old rows or the new ones, never a mix. On
  // success each element's ID holds its new row id (larger than any the
  // table has held) and its VideoID holds `video_id`; on failure the list is
  // left as it was. A video without a row fails at its first insert (the
  // foreign key) and changes nothing.
  [[nodiscard]] Result<void> ReplaceSegments(std::string_view video_id,
                                             std::span<Segment> segments);
  [[nodiscard]] Result<void> ReplaceShots(std::string_view video_id, std::span<Shot> shots);
  // Sets each listed shot's description, in order, in one transaction; ids
  // without a row change nothing. An empty list does not touch the file.
  [[nodiscard]] Result<void> SetShotDescriptions(std::span<const ShotDescUpdate> updates);
  [[nodiscard]] Result<void> SetShotDescription(int64_t shot_id, std::string_view description);
  // A video's rows by ascending start (equal starts in no fixed order).
  [[nodiscard]] Result<std::vector<Segment>> SegmentsOf(std::string_view video_id) const;
  [[nodiscard]] Result<std::vector<Shot>> ShotsOf(std::string_view video_id) const;
  // ErrNotFound itself when no row has the id.
  [[nodiscard]] Result<Segment> SegmentByID(int64_t id) const;
  [[nodiscard]] Result<Shot> ShotByID(int64_t id) const;
  // The video's shot with the smallest start; ErrNotFound when it has none.
  [[nodiscard]] Result<Shot> FirstShotOf(std::string_view video_id) const;
  [[nodiscard]] Result<ContentCountsByVideo> ContentCounts() const;
  // Four zeros for a video without rows.
  [[nodiscard]] Result<VideoContentCounts> VideoContentCountsOf(std::string_view video_id) const;
  // Hands `visit` the video's segment texts, then its shot descriptions, each
  // with whether it is a shot's, without copying rows it does not need.
  [[nodiscard]] Result<void> VisitContentTexts(
      std::string_view video_id, const std::function<void(bool shot, std::string_view text)>& visit) const;
  // The stored grid image text of every shot, duplicates included, in no
  // particular order.
  [[nodiscard]] Result<std::vector<std::string>> AllShotGridImages() const;

  // Sampled frames. Gives the row id of frame seq i of `video_id` at
  // position i, registering the frames not seen before; a frame already
  // registered keeps its id and takes the new time. Rows beyond the list
  // stay. The video id is not checked against the videos table.
  [[nodiscard]] Result<std::vector<int64_t>> EnsureFrames(std::string_view video_id,
                                                          std::span<const double> times);
  // ErrNotFound itself when no frame has the id.
  [[nodiscard]] Result<Frame> FrameByID(int64_t id) const;
  [[nodiscard]] Result<void> DeleteFramesByVideo(std::string_view video_id);
  // The number of frame rows registered for `video_id`; 0 when none.
  [[nodiscard]] Result<int64_t> FrameCountOf(std::string_view video_id) const;
  // The video's shot with start <= t < end (the earliest when several
  // overlap): a time equal to a shot's end belongs to the next shot.
  // ErrNotFound itself when no shot holds `t`.
  [[nodiscard]] Result<Shot> ShotAt(std::string_view video_id, double t) const;

  // Source-file states. Writes all five fields of the video's row and stamps
  // it with the local time now; the video must be recorded.
  [[nodiscard]] Result<void> UpsertSource(const Source& source);
  // ErrNotFound itself when the video has no row.
  [[nodiscard]] Result<Source> GetSource(std::string_view video_id) const;
  // Every row, by video id; empty when there are none.
  [[nodiscard]] Result<std::map<std::string, Source>> SourcesByVideo() const;

  // At most `limit` hits whose text holds every term of `query`, segment and
  // shot hits alternating (see keyword_search.h). A query of white space only,
  // or a limit below 1, gives no hits without touching the file.
  [[nodiscard]] Result<std::vector<Hit>> SearchKeyword(std::string_view query,
                                                       int64_t limit) const;

  // Key-value state. KVGet gives no value (not a failure) for a key never
  // set. KVSet inserts or replaces, as its own transaction; the embedding
  // version's keys are the version step's alone.
  [[nodiscard]] Result<std::optional<std::string>> KVGet(std::string_view key) const;
  [[nodiscard]] Result<void> KVSet(std::string_view key, std::string_view value);
  // Counts of videos by status, segments, shots, and the vector rows of
  // `model` (not counted when it is empty). Separate statements: a write
  // between them can make them disagree by that write.
  [[nodiscard]] Result<FolderStats> Stats(std::string_view model) const;

  // Vectors (embeddings.h). Every write is one transaction that also steps
  // the embedding version; a failure anywhere leaves table and version as
  // they were. Reads name one model: vectors of different models never mix.

  // Replaces, for `model`, every vector of each (kind, item id) named in
  // `items` by the items' vectors, all chunks at once; the item's vectors
  // under other models stay. An empty model, a video id that is not a
  // content hash, an empty vector or two items with equal kind, item id and
  // chunk fail the whole call.
  [[nodiscard]] Result<void> UpsertEmbeddings(std::string_view model,
                                              std::span<const EmbedItem> items);
  // Every vector of the video, of every kind and model.
  [[nodiscard]] Result<void> DeleteEmbeddingsByVideo(std::string_view video_id);
  // The video's vectors of the given kinds, of every model; no kinds: nothing
  // happens and the version stays.
  [[nodiscard]] Result<void> DeleteEmbeddingsByKinds(std::string_view video_id,
                                                     const std::vector<EmbedKind>& kinds);
  [[nodiscard]] Result<void> DeleteEmbeddingsByKind(std::string_view video_id,
                                                    std::string_view kind);
  // Every vector of the model, for a store that is being refilled.
  [[nodiscard]] Result<void> DeleteEmbeddingsByModel(std::string_view model);
  // The distinct model names, ascending by bytes.
  [[nodiscard]] Result<std::vector<std::string>> EmbedModels() const;
  // Every vector of the model, only of `kinds` when any are given, in no
  // defined order.
  [[nodiscard]] Result<std::vector<EmbedRow>> EmbeddingsForModel(
      std::string_view model, const std::vector<EmbedKind>& kinds) const;
  // The video's vectors of the model by kind, item id, chunk. Model first.
  [[nodiscard]] Result<std::vector<EmbedRow>> EmbeddingsForVideo(std::string_view model,
                                                                 std::string_view video_id) const;
  // Vector rows (chunks one each) of the model.
  [[nodiscard]] Result<int64_t> EmbeddingCount(std::string_view model) const;
  // The video's rows per kind under the model; kinds without rows are absent.
  [[nodiscard]] Result<std::map<EmbedKind, int64_t>> EmbeddingCountsForVideo(
      std::string_view model, std::string_view video_id) const;
  // EmbeddingCountsForVideo of every video under the model, in one read.
  [[nodiscard]] Result<EmbedCountsByVideo> EmbeddingCountsByVideo(std::string_view model) const;

  // The clock of the embedding version's 5-second rule; it outlives the
  // handle. Call before the handle is shared.
  void SetClockForTesting(const Clock& clock);
  int ReadPoolSizeForTesting() const { return read_pool_size_; }
  sqlite::ReadPool& ReadPoolForTesting() const { return *readers_; }
  // Callers blocked right now waiting for the writer.
  int WritersWaitingForTesting() const { return writers_waiting_.load(); }

 private:
  // How open treats a missing file: refused, created with every missing
  // directory above it, or created inside a folder that must exist.
  enum class openMode { kExisting, kCreate, kCreateInFolder };
  [[nodiscard]] static Result<std::unique_ptr<DB>> open(const std::string& path, openMode mode);
  // How a unit of work words failures of its own BEGIN and COMMIT: a format
  // with one %w, or empty to give SQLite's error unchanged.
  struct TxMessages {
    std::string_view begin;
    std::string_view commit;
  };

  DB(std::string path, sqlite::Connection writer, int read_pool_size,
     std::vector<std::string> warnings);

  // Runs `fn` in one BEGIN IMMEDIATE transaction on the writer, holding the
  // writer's mutex throughout; commits when `fn` succeeds, else rolls back
  // and gives its failure. Every read `fn` makes goes through the Tx.
  [[nodiscard]] Result<void> Write(const std::function<Result<void>(internal::Tx&)>& fn,
                                   TxMessages messages = {});
  // Runs `fn` on the writer outside any explicit transaction, for writes of
  // one statement, each its own transaction.
  [[nodiscard]] Result<void> WriteStatement(
      const std::function<Result<void>(sqlite::Connection&)>& fn);
  // Runs `fn` on a reader of the pool.
  [[nodiscard]] Result<void> Read(
      const std::function<Result<void>(sqlite::Connection&)>& fn) const;

  std::unique_lock<std::mutex> LockWriter();

  // Deletes `video_id`'s rows of `table` ("segments" or "shots") and runs
  // `insert` in the same unit of work.
  [[nodiscard]] Result<void> ReplaceContent(
      std::string_view table, std::string_view video_id, int64_t rows,
      const std::function<Result<void>(internal::Tx&)>& insert);
  // The rows per video as the catalogue holds them now, read afresh.
  [[nodiscard]] Result<ContentCountsByVideo> scanContentCounts() const;
  // Brings the kept rows per video up to date with a unit just committed.
  void noteContentWrites(const internal::Tx& unit);
  // The writer's PRAGMA data_version; none while a unit of work holds the
  // writer, once closed, or when unreadable.
  std::optional<int64_t> WriterDataVersion() const;

  // The wait gauges read the two totals of every open handle.
  friend struct internal::OpenCatalogues;
  double WriteWaitSeconds() const;
  double ReadWaitSeconds() const;

  const std::string path_;
  const std::vector<std::string> warnings_;
  const int read_pool_size_;
  // Locks for itself. Reset by Close only once no Read holds it.
  std::unique_ptr<sqlite::ReadPool> readers_;
  // Ranks keyword searches, with the document sizes it keeps; shared by the
  // readers.
  const std::unique_ptr<internal::KeywordRanker> ranker_;

  mutable std::mutex reads_mu_;  // guards what follows
  mutable std::condition_variable reads_done_;
  mutable int reads_running_ = 0;
  bool reads_closed_ = false;

  std::mutex writer_mu_;  // guards what follows, held for a whole unit of work
  sqlite::Connection writer_;
  bool writer_closed_ = false;
  const Clock* clock_;

  // The last rows per video ContentCounts read, kept current by this
  // handle's commits, and the writer's data_version it holds for.
  mutable std::mutex counts_mu_;  // guards what follows
  mutable std::optional<ContentCountsByVideo> counts_;
  mutable int64_t counts_version_ = 0;
  uint64_t content_writes_ = 0;  // commits that replaced or removed content

  // Time callers spent blocked on writer_mu_, for the write-wait gauge.
  std::atomic<int64_t> writer_wait_ns_{0};
  std::atomic<int> writers_waiting_{0};
};

}  // namespace tavik::db
