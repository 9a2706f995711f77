// A folder of indexed, unchanged videos shaped like a real library: each
// file's catalogue row "done" with its size and mtime, a transcript of many
// segments, a few shots with descriptions, and the text and picture vectors
// an indexed video holds. The files themselves are tiny: a rescan only
// lists and stats them. Shared by the rescan and idle-memory benches.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "bench/support/measure.h"
#include "db/db.h"

namespace tavik::benchsupport {

struct LibraryShape {
  int videos = 10000;
  int segments = 100;  // per video
  int shots = 10;      // per video
};

// The names the vectors are stored under; the rescan bench's engines take
// them.
inline constexpr const char* kLibraryTextModel = "bench-text";
inline constexpr const char* kLibraryPictureModel = "bench-clip";

// The path of video `i`'s file in `folder`: a hundred a directory.
inline std::string LibraryFile(const std::string& folder, int i) {
  return Sprintf("%s/d%03d/f%05d.mp4", folder, i / 100, i);
}

// Builds the library in `folder`, which must not hold one. One video in ten
// has a filler segment ("嗯"), which no engine embeds.
inline void BuildLibrary(const std::string& folder, const LibraryShape& shape) {
  auto d = Must(db::DB::Open(db::IndexDBPath(folder)), "catalogue");
  std::vector<db::EmbedItem> text_items, picture_items;
  for (int i = 0; i < shape.videos; ++i) {
    const std::string file = LibraryFile(folder, i);
    std::filesystem::create_directories(path::Dir(file));
    Must(WriteFile(file, Sprintf("%d", i)), "file");
    struct stat st {};
    ::stat(file.c_str(), &st);
    db::Video v;
    v.ID = Sprintf("%064x", i + 1);
    v.Filepath = file;
    v.Filename = path::Base(file);
    v.SizeBytes = st.st_size;
    v.Mtime = st.st_mtim.tv_sec;
    v.Duration = 4.0 * shape.segments;
    v.Status = std::string(db::kVideoDone);
    v.Meta = R"({"duration_sec":20,"width":320,"height":240,"video_codec":"h264","has_audio":true})";
    Must(d->UpsertVideo(v), "video");
    const bool filler = i % 10 == 0;
    std::vector<db::Segment> segs(shape.segments);
    for (int j = 0; j < shape.segments; ++j) {
      segs[j].Start = 4.0 * j;
      segs[j].End = 4.0 * j + 4;
      segs[j].Text = filler && j == shape.segments - 1
                         ? "嗯"
                         : Sprintf("第%d段 今天给大家介绍一款新手机，它的屏幕很大，价格也不贵 %d", j, i);
    }
    Must(d->ReplaceSegments(v.ID, segs), "segments");
    std::vector<db::Shot> shots(shape.shots);
    const double shot_len = v.Duration / std::max(1, shape.shots);
    for (int j = 0; j < shape.shots; ++j) {
      shots[j].Start = shot_len * j;
      shots[j].End = shot_len * (j + 1);
      shots[j].GridImage = Sprintf("frames/%s/grid_%03d.jpg", v.ID, j + 1);
      shots[j].Description = Sprintf("彩色测试图案，第%d个镜头", j + 1);
    }
    Must(d->ReplaceShots(v.ID, shots), "shots");
    for (const db::Segment& s : segs) {
      if (s.Text != "嗯") text_items.push_back({"segment", s.ID, 0, v.ID, {1, 0, 0, 0}});
    }
    for (const db::Shot& s : shots) {
      text_items.push_back({"shot", s.ID, 0, v.ID, {0, 1, 0, 0}});
      picture_items.push_back({"grid", s.ID, 0, v.ID, {0, 0, 1, 0}});
    }
    // Written in batches: one transaction for the whole library would hold
    // every vector in memory at once.
    if (text_items.size() >= 100000 || i + 1 == shape.videos) {
      Must(d->UpsertEmbeddings(kLibraryTextModel, text_items), "text vectors");
      Must(d->UpsertEmbeddings(kLibraryPictureModel, picture_items), "picture vectors");
      text_items.clear();
      picture_items.clear();
    }
  }
  Must(d->Close(), "close");
}

}  // namespace tavik::benchsupport
