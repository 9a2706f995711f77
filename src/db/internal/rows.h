// Statement and row helpers of the catalogue's content tables (segments,
// shots, frames, sources), and the scans of segments and shots, which ShotAt
// shares with their own reads.
#pragma once

#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "db/db.h"
#include "db/segments.h"
#include "platform/sqlite/connection.h"
#include "platform/sqlite/statement.h"

namespace tavik::db::internal {

// The columns scanSegment and scanShot read, in field order.
inline constexpr std::string_view kSegmentSelect =
    "SELECT id, video_id, start, end, text FROM segments";
inline constexpr std::string_view kShotSelect =
    "SELECT id, video_id, start, end, grid_image, description FROM shots";

inline Segment scanSegment(const sqlite::Statement& st) {
  return Segment{.ID = st.ColumnInt64(0),
                 .VideoID = st.ColumnText(1),
                 .Start = st.ColumnDouble(2),
                 .End = st.ColumnDouble(3),
                 .Text = st.ColumnText(4)};
}

inline Shot scanShot(const sqlite::Statement& st) {
  return Shot{.ID = st.ColumnInt64(0),
              .VideoID = st.ColumnText(1),
              .Start = st.ColumnDouble(2),
              .End = st.ColumnDouble(3),
              .GridImage = st.ColumnText(4),
              .Description = st.ColumnText(5)};
}

// How a helper words a failure: a callable giving the error to report for
// a cause. User text (a video id) goes in as an operand, never as format.
template <typename F>
concept Wording = std::is_invocable_r_v<Error, const F&, const Error&>;

// The wording of a constant format with one %w.
inline auto Words(std::string_view format) {
  return [format](const Error& cause) { return Errorf(format, cause); };
}

// `sql` prepared on `conn` with `args` bound to ?1, ?2, ...
template <Wording W, typename... Args>
[[nodiscard]] Result<sqlite::Statement> prepareBound(sqlite::Connection& conn,
                                                     std::string_view sql, const W& wording,
                                                     const Args&... args) {
  auto st = conn.PrepareCached(sql);
  if (!st) return Fail(wording(st.error()));
  if (auto b = st->BindAll(args...); !b) return Fail(wording(b.error()));
  return std::move(*st);
}

// Every row of `st` through `scan`. A failure of the first step is the
// query's and is worded; one after rows were read comes back unwrapped.
template <Wording W, typename Scan>
[[nodiscard]] auto readRows(sqlite::Statement& st, const W& wording, Scan scan)
    -> Result<std::vector<decltype(scan(st))>> {
  std::vector<decltype(scan(st))> rows;
  for (bool first = true;; first = false) {
    auto row = st.Step();
    if (!row) return Fail(first ? wording(row.error()) : row.error());
    if (!*row) return rows;
    rows.push_back(scan(st));
  }
}

// The first row of `st` through `scan`: ErrNotFound itself when there is
// none.
template <Wording W, typename Scan>
[[nodiscard]] auto readOne(sqlite::Statement& st, const W& wording, Scan scan)
    -> Result<decltype(scan(st))> {
  auto row = st.Step();
  if (!row) return Fail(wording(row.error()));
  if (!*row) return Fail(ErrNotFound);
  return scan(st);
}

}  // namespace tavik::db::internal
