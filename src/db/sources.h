// Where the generation of a video's source file (a VSX document written with
// the help of a language model) stands: one row per video, gone with its
// video. DB (db.h) reads and writes it.
#pragma once

#include <string>
#include <string_view>

namespace tavik::db {

using SourceStatus = std::string;
inline constexpr std::string_view kSourcePending = "pending";  // the column default
inline constexpr std::string_view kSourceRunning = "running";
inline constexpr std::string_view kSourceDone = "done";
inline constexpr std::string_view kSourceFailed = "failed";

struct Source {
  std::string VideoID;
  SourceStatus Status{kSourcePending};
  std::string Engine;  // the model or models, several joined with "+"
  std::string Err;     // reason of the last failed generation
  // The file, relative to the folder's ".tavik" directory. Comes from the
  // catalogue file and may be hostile: open it only through
  // ResolveStoredPath (stored_path.h).
  std::string Path;
  std::string Title;
  // Local "YYYY-MM-DD HH:MM:SS" of the row's last write; set by the
  // catalogue, ignored when writing.
  std::string UpdatedAt;
};

}  // namespace tavik::db
