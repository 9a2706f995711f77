// The asset catalogue of GET /api/assets: the characters, locations and
// props that the finished source files of the registered folders declare,
// each with the shots it occurs in and one frame to show for it.
//
//   auto views = BuildAssetViews(folder, video, doc);   // one document
//   std::sort(all.begin(), all.end(), [](auto& a, auto& b) { return CompareAssetViews(a, b) < 0; });
//
// Plain values: thread-compatible. Paths in the views are relative to the
// folder's ".tavik" directory.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/video.h"
#include "platform/json/record.h"
#include "vsx/doc.h"

namespace tavik::server {

struct AssetFrameView {  // assetFrameView
  std::string Role;    // the anchor's role, or "reference"
  std::string File;    // relative to ".tavik"
  double At = 0;       // seconds; 0 for a reference image
  std::string ShotID;  // empty for a reference image
};
BOOST_DESCRIBE_STRUCT(AssetFrameView, (), (Role, File, At, ShotID))
inline json::FieldTable JsonFields(const AssetFrameView*) {
  return {{"Role", {.name = "role", .omit_empty = true}},
          {"File", {.name = "file"}},
          {"At", {.name = "at"}},
          {"ShotID", {.name = "shot_id", .omit_empty = true}}};
}

struct AssetAppearanceView {  // assetAppearanceView
  std::string SceneID;
  std::string ShotID;
  double Start = 0;
  double End = 0;   // start plus duration
  std::string Via;  // "refs", "speaker" or "refs+speaker"
  std::vector<AssetFrameView> Frames;  // the shot's stills that exist
};
BOOST_DESCRIBE_STRUCT(AssetAppearanceView, (), (SceneID, ShotID, Start, End, Via, Frames))
inline json::FieldTable JsonFields(const AssetAppearanceView*) {
  return {{"SceneID", {.name = "scene_id"}}, {"ShotID", {.name = "shot_id"}}, {"Start", {.name = "start"}},
          {"End", {.name = "end"}},          {"Via", {.name = "via"}},         {"Frames", {.name = "frames"}}};
}

struct AssetView {  // assetView
  std::string Folder;
  std::string VideoID;
  std::string Filename;
  std::string VideoTitle;
  std::string Kind;  // "character", "location" or "prop"
  std::string ID;
  std::string Name;
  std::string Text;
  std::string Voice;
  std::string Wardrobe;
  std::string Reference;  // "sources/<reference>", empty when that file is not there
  std::optional<AssetFrameView> Frame;
  std::vector<AssetAppearanceView> Appearances;  // never empty
};
BOOST_DESCRIBE_STRUCT(AssetView, (),
                      (Folder, VideoID, Filename, VideoTitle, Kind, ID, Name, Text, Voice, Wardrobe, Reference, Frame,
                       Appearances))
inline json::FieldTable JsonFields(const AssetView*) {
  return {{"Folder", {.name = "folder"}},
          {"VideoID", {.name = "video_id"}},
          {"Filename", {.name = "filename"}},
          {"VideoTitle", {.name = "video_title", .omit_empty = true}},
          {"Kind", {.name = "kind"}},
          {"ID", {.name = "id"}},
          {"Name", {.name = "name", .omit_empty = true}},
          {"Text", {.name = "text", .omit_empty = true}},
          {"Voice", {.name = "voice", .omit_empty = true}},
          {"Wardrobe", {.name = "wardrobe", .omit_empty = true}},
          {"Reference", {.name = "reference", .omit_empty = true}},
          {"Frame", {.name = "frame", .omit_empty = true}},
          {"Appearances", {.name = "appearances"}}};
}

// One video's views, each with its JSON text as the reply writes it, so a
// repeated request only sorts and joins what earlier ones encoded.
struct AssetViewSet {
  std::vector<AssetView> views;
  std::vector<std::string> json;  // json[i] encodes views[i]
};
using AssetViewList = std::shared_ptr<const AssetViewSet>;

// One video's views, valid while its source file keeps this size and
// modification time (to the nanosecond).
struct AssetCacheEntry {  // assetCacheEntry
  int64_t size = 0;
  int64_t mtimeNanos = 0;
  AssetViewList views;
};

// The views of one parsed document of `folder` (canonical) for `video`, in
// order of each asset's first appearance. Looks at the file system for the
// reference images and anchor stills, which count only as regular files
// inside the folder's ".tavik".
// buildAssetViews
[[nodiscard]] std::vector<AssetView> BuildAssetViews(const std::string& folder, const db::Video& video,
                                                     const vsx::Doc& doc);
// Negative, zero or positive: by folder, file name (bytes), kind
// (character, location, prop; any other as character), id.
[[nodiscard]] int CompareAssetViews(const AssetView& a, const AssetView& b);  // compareAssetViews

}  // namespace tavik::server
