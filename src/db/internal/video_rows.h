// Row-level helpers of the videos and video_paths tables, shared by the
// handle's methods and the legacy conversion.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/internal/tx.h"
#include "db/video.h"
#include "platform/sqlite/connection.h"
#include "platform/sqlite/statement.h"

namespace tavik::db::internal {

// The columns scanVideo reads, in Video's field order.
inline constexpr std::string_view kVideoColumns =
    "id, filepath, filename, size_bytes, mtime, duration, width, height, status, error, meta, "
    "indexed_at";

// Counts changes of what a video listing shows (a video's row, its source
// state); VideosFingerprint reads it.
inline constexpr std::string_view kVideoListVersionKey = "video_list_version";

// Notes that kVideoListVersionKey is to be raised by `tx`. Every write that
// changes a listed column of videos or sources calls it, only when a row
// really changed, so an unchanged catalogue keeps its fingerprint. Segments
// and shots need not: their row ids are never reused, so the count and the
// largest id that the fingerprint reads move with any change of a video's
// counts.
[[nodiscard]] Result<void> noteListChange(Tx& tx);
// Raises kVideoListVersionKey once if the unit noted a change. Whoever runs
// a unit calls it last before the commit.
[[nodiscard]] Result<void> flushListChange(Tx& tx);

// Exactly 64 characters, each 0-9 or a-f: a content hash as the catalogue
// stores it.
bool validVideoID(std::string_view id);
// A well-formed id and an absolute path.
[[nodiscard]] Result<void> validateVideo(const Video& video);

// The current row of `st`, whose columns are kVideoColumns in order.
Video scanVideo(const sqlite::Statement& st);
// Runs `st` (bound already) for one row: ErrNotFound itself when there is
// none.
[[nodiscard]] Result<Video> scanOneVideo(sqlite::Statement& st);
// Every row of `sql` (no parameters); `count_sql` counts them beforehand.
[[nodiscard]] Result<std::vector<Video>> listVideos(sqlite::Connection& conn, std::string_view sql,
                                                    std::string_view count_sql);

// Unlinks video.Filepath from the video it belongs to when that is another
// video (the file now holds other content); that video goes with its last
// path.
[[nodiscard]] Result<void> detachChangedPath(Tx& tx, const Video& video);
// Links video.Filepath (with its name, size and time) to video.ID, taking
// over the path's row if it exists, then refreshes the representative.
[[nodiscard]] Result<void> linkPath(Tx& tx, const Video& video);

// A video's representative as its row held it before a link, and whether
// that path was linked to the video with exactly those columns.
struct Representative {
  std::string filepath, filename;
  int64_t size_bytes = 0, mtime = 0;
  bool linked_as_is = false;
};
// linkPath when the video's representative before the link is known: the
// refresh then follows from it without reading the paths again.
[[nodiscard]] Result<void> linkPath(Tx& tx, const Video& video, const Representative& before);
// Copies the path columns of one of the video's paths into its row: the
// current representative while it is still linked, else the smallest path
// (byte order). Writes, and notes a list change, only when they differ.
[[nodiscard]] Result<void> refreshRepresentative(Tx& tx, std::string_view id);
// Deletes the video's vectors and frames, steps the embedding version and
// deletes its row (paths, transcript, shots and source state by cascade).
[[nodiscard]] Result<void> deleteVideo(Tx& tx, std::string_view id);
// Unlinks `path`; ErrNotFound when it is not linked.
[[nodiscard]] Result<DeletedVideoPath> deleteVideoPath(Tx& tx, std::string_view path);

}  // namespace tavik::db::internal
