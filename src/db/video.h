// A video as the catalogue records it: one row per distinct file content,
// keyed by the content hash, with one of its file paths as its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavik::db {

// Where a video's indexing stands. The indexing pipeline moves a video through
// these; the catalogue stores whatever it is given.
using VideoStatus = std::string;
inline constexpr std::string_view kVideoPending = "pending";  // recorded, not yet transcribed
inline constexpr std::string_view kVideoTranscribed = "transcribed";
inline constexpr std::string_view kVideoAnalyzing = "analyzing";
inline constexpr std::string_view kVideoDone = "done";
inline constexpr std::string_view kVideoFailed = "failed";

// A plain value. Read from the videos table, the path fields are those of the
// video's representative path; read through a path (GetVideoByPath,
// ListVideoPaths), they are that path's own.
struct Video {
  std::string ID;        // SHA-256 of the content, 64 lowercase hexadecimal characters
  std::string Filepath;  // canonical absolute path
  std::string Filename;  // last element of Filepath
  int64_t SizeBytes = 0;
  int64_t Mtime = 0;     // whole seconds since the Unix epoch
  double Duration = 0;   // seconds
  int Width = 0;
  int Height = 0;
  VideoStatus Status{kVideoPending};
  std::string Err;        // the last indexing failure, empty when none
  std::string Meta = "{}";  // JSON probe result
  std::string IndexedAt;  // local "YYYY-MM-DD HH:MM:SS" of the first insert; set by the catalogue
};

// What a rescan needs of one linked path to tell an unchanged, finished
// video: the path's own size and time, its video's id, status and length.
struct PathState {
  std::string VideoID;
  VideoStatus Status{kVideoPending};
  int64_t SizeBytes = 0;
  int64_t Mtime = 0;
  double Duration = 0;
};

// What DeleteVideoPath did: the video the path belonged to, and whether that
// was its last path, so that the video went with it.
struct DeletedVideoPath {
  std::string VideoID;
  bool VideoDeleted = false;
};

}  // namespace tavik::db
