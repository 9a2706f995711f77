// Candidate shots: one video's finished source file turned into shots
// prepared for fast comparison (cleaned action text, its character pairs, a
// 64-bit difference hash of the shot's still). The searches cache the list per
// folder and video (Searches::FrequentShotsForVideo); the frequent-clip
// analysis, the similarity search and the shot clustering read it.
//
//   auto shots = ParseFrequentVSXShots(folder, video, "/data/.tavik/sources/x.vsx");
//   for (const auto& s : *shots) if (comparable(*s)) ...
//
// Everything here is thread-safe; candidate shots and lists never change
// once built and are shared read-only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/video.h"
#include "platform/image/image.h"

namespace tavik::server {

struct CandidateShot {
  std::string Folder;    // the registered folder (canonical path)
  std::string VideoID;
  std::string Filename;  // as the catalogue records it
  std::string ShotID;
  int OrderIndex = 0;    // 1-based, counted over the shots of all scenes
  double StartSec = 0;
  double EndSec = 0;
  double DurationSec = 0;
  std::string Dialogue;
  std::string Action;
  std::string GridImage;  // the still, relative to ".tavik"; empty when none
  int64_t Mtime = 0;      // of the video file, from the catalogue
  std::string CleanAct;   // CleanText(Action)
  int ActRunes = 0;       // code points of CleanAct
  // The distinct pairs of consecutive code points of CleanAct, each packed
  // as (first << 32) | second, sorted ascending.
  std::vector<uint64_t> BigramAct;
  bool HasVisual = false;
  uint64_t VisualHash = 0;  // 0 unless HasVisual
};

using CandidateShotRef = std::shared_ptr<const CandidateShot>;
// One video's shots in document order; shared, never changed.
using CandidateShotList = std::shared_ptr<const std::vector<CandidateShotRef>>;

// Shots that are neither hashed, nor long enough in text, nor have a still
// take no part in comparisons.
inline bool Comparable(const CandidateShot& s) { return s.HasVisual || s.ActRunes >= 4 || !s.GridImage.empty(); }

struct FrequentShotCacheEntry {
  int64_t size = 0;   // of the source file when it was parsed
  int64_t mtime = 0;  // of the source file, whole Unix seconds
  std::string videoSig;
  CandidateShotList shots;
};

// folder, NUL, video id.
std::string FrequentShotCacheKey(std::string_view folder, std::string_view video_id);
// "%d|%d|%s" of Mtime, SizeBytes and Filename.
std::string FrequentVideoSig(const db::Video& video);

// The shots of the source file at `path` (absolute), or an empty list when
// it cannot be read, is not a regular file, or fails parsing or validation.
// Never null.
CandidateShotList ParseFrequentVSXShots(const std::string& folder, const db::Video& video, const std::string& path);

CandidateShot NewCandidateShot(const std::string& folder, const db::Video& video, std::string shot_id,
                               int order_index, std::string dialogue, double start, double end, double duration,
                               std::string action, std::string still);

// Lower-cased by the Unicode simple mapping, then only letters (category L)
// and decimal digits (Nd) kept.
std::string CleanText(std::string_view text);

// The path names one of the indexer's shot-grid images, never a still.
bool IsGridImage(std::string_view path);

// The still `path` (relative to the folder's ".tavik", or to its "sources")
// as an absolute path of an existing entry inside ".tavik", or empty. A
// path that leads out of the data directory, lexically or through a link,
// is not found.
std::string ResolveShotImagePath(const std::string& folder, const std::string& path);

// Stills above this many pixels are refused before decoding.
inline constexpr int64_t kMaxStillPixels = 50'000'000;

// The 64-bit difference hash of the regular image file at `path` (JPEG,
// PNG or WebP). Fails for anything else, a flat or an almost black image.
std::pair<uint64_t, bool> ComputeDHash(const std::string& path);
// The same on an image already decoded.
std::pair<uint64_t, bool> ComputeDHashOfImage(const image::Image& img);

}  // namespace tavik::server
