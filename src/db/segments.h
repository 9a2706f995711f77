// The timed content of a video: transcript segments (one recognised sentence
// each) and shots (fixed time slices with a grid image and, once a vision
// model has looked at them, a description). Plain values, copied in and out;
// DB (db.h) reads and writes them.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace tavik::db {

struct Segment {
  int64_t ID = 0;       // row id in segments; never reused
  std::string VideoID;  // content hash of the video
  double Start = 0;     // seconds from the start of the video
  double End = 0;
  std::string Text;
};

struct Shot {
  int64_t ID = 0;  // row id in shots; never reused
  std::string VideoID;
  double Start = 0;  // seconds
  double End = 0;
  // The grid image, relative to the folder's ".tavik" directory, as stored.
  // The text comes from the catalogue file and may be hostile: open it only
  // through ResolveStoredPath (stored_path.h).
  std::string GridImage;
  std::string Description;  // empty until the shot has been described
};

// One description to write.
struct ShotDescUpdate {
  int64_t ID = 0;  // shot row id
  std::string Desc;
};

// The content tally of one video. Blank means empty after SQL trim(), which
// strips spaces only: a text of tabs or line breaks is not blank.
struct VideoContentCounts {
  int64_t Segments = 0;
  int64_t SegmentsNonEmpty = 0;
  int64_t Shots = 0;
  int64_t ShotsNonEmpty = 0;
};

// Rows per video over the whole catalogue; a video without rows of a kind is
// absent from that map.
struct ContentCountsByVideo {
  std::map<std::string, int64_t> Segments;
  std::map<std::string, int64_t> Shots;
};

}  // namespace tavik::db
