// A sampled frame of a video. Its row id is the item id of the frame's
// vectors; search turns a frame hit back into a moment of the video
// (DB::FrameByID) and then into the shot holding it (DB::ShotAt).
#pragma once

#include <cstdint>
#include <string>

namespace tavik::db {

struct Frame {
  int64_t ID = 0;       // row id in frames
  std::string VideoID;  // content hash; frames have no key to videos
  int Seq = 0;          // position in the video's sampling, from 0
  double TS = 0;        // time in the video, seconds
};

}  // namespace tavik::db
