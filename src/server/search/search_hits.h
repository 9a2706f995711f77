// The shapes every search of the service ends in: the hit record, the
// projection of hits to requested fields, and the builders that turn vector
// matches into catalogue hits.
//
//   auto videos = VideoMap(*src.db);                          // once per folder and leg
//   auto h = BuildSemanticHit(*src.db, src.folder, m.Kind, m.ItemID, m.VideoID, videos, m.Score);
//   if (!h) continue;                                         // dropped silently
//   Result<ShapedHits> out = ShapeHits(fused, sources, fields);
//
// A hit names a moment of one video (a transcript segment, a shot, a shot
// grid or an audio span). Searches collect db::Hit records and turn them
// into `hit` at the end, which adds the video's source-file state.
//
// Pure functions of their arguments apart from catalogue reads and, for
// "vsx", reads of source files; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/describe/class.hpp>

#include "base/error.h"
#include "db/db.h"
#include "platform/json/record.h"
#include "platform/json/value.h"
#include "server/core/folder_source.h"

namespace tavik::server {

// One search hit as MCP clients and the panel receive it.
struct Hit {  // hit
  std::string Folder;  // canonical path of the registered folder
  std::string VideoID;
  std::string Filename;
  std::string Filepath;
  std::string Type;  // "segment", "shot", "grid" or "audio"
  int64_t ID = 0;    // row id of the segment or shot
  double Start = 0;  // seconds
  double End = 0;
  std::string Text;
  double Score = 0;       // fused score, or similarity in image search; left out at 0
  std::string GridImage;  // left out when empty
  std::string Source;     // the video's source-file state; left out when empty
};
BOOST_DESCRIBE_STRUCT(Hit, (), (Folder, VideoID, Filename, Filepath, Type, ID, Start, End, Text,
                                Score, GridImage, Source))

inline json::FieldTable JsonFields(const Hit*) {
  return {{"Folder", {.name = "folder"}},
          {"VideoID", {.name = "video_id"}},
          {"Filename", {.name = "filename"}},
          {"Filepath", {.name = "filepath"}},
          {"Type", {.name = "type"}},
          {"ID", {.name = "id"}},
          {"Start", {.name = "start_sec"}},
          {"End", {.name = "end_sec"}},
          {"Text", {.name = "text"}},
          {"Score", {.name = "score", .omit_empty = true}},
          {"GridImage", {.name = "grid_image", .omit_empty = true}},
          {"Source", {.name = "source", .omit_empty = true}}};
}

// The hit list of a search as it is returned: the full records, or, when
// fields were requested, one object per hit holding exactly those members.
struct ShapedHits {
  std::vector<Hit> records;
  std::optional<std::vector<json::Object>> projected;

  size_t size() const { return projected ? projected->size() : records.size(); }
};

// The thirteen projectable names in the projection table's order: the hit's
// twelve keys and "vsx", the video's source-file text, which only a
// projection carries.
[[nodiscard]] std::span<const std::string_view> ProjectableFields();

// Fails at the first requested name not among `allowed` (exact comparison)
// with "未知字段 %q；可选：%s", the allowed names joined by ", " in the
// caller's order. An empty request passes.
[[nodiscard]] Result<void> ValidateFields(std::span<const std::string> requested,
                                          std::span<const std::string_view> allowed);

// Video id → record for one catalogue; empty when the listing fails, so
// that every match of that folder is dropped.
using VideoTable = std::unordered_map<std::string, db::Video>;
[[nodiscard]] VideoTable VideoMap(const db::DB& catalogue);

// The text of the video's finished source file: its record must say "done"
// with a path, which must lead to a regular file inside the folder's data
// directory. Empty in every other case; nothing is reported.
[[nodiscard]] std::string VSXTextFor(const db::DB& catalogue, std::string_view folder,
                                     std::string_view video_id);

// A match of the text or multimodal vector space as a hit. Fails with
// "video 不存在", "未知向量类型 %q", a failed shot or segment read, or
// ErrSkipMeaningless for a segment whose text means nothing to a search.
[[nodiscard]] Result<db::Hit> BuildSemanticHit(const db::DB& catalogue, std::string_view folder,
                                               std::string_view kind, int64_t item_id,
                                               std::string_view video_id, const VideoTable& videos,
                                               double score);
// A match of the CLIP space as a hit: kind "grid" only ("未知视觉向量类型
// %q" otherwise), the shot's description as it is.
[[nodiscard]] Result<db::Hit> BuildVisualHit(const db::DB& catalogue, std::string_view folder,
                                             std::string_view kind, int64_t item_id,
                                             std::string_view video_id, const VideoTable& videos,
                                             double score);

// Internal to the hit builders; callers drop such matches like any other.
inline const Error ErrSkipMeaningless = Error::Sentinel("片段无检索意义");

// The last stage of every search: each hit, in order, with its video's
// source-file state (read once per folder), projected to `fields` when any
// are requested. Fails only for an unknown field name.
[[nodiscard]] Result<ShapedHits> ShapeHits(const std::vector<db::Hit>& hits,
                                           std::span<const FolderSource> sources,
                                           std::span<const std::string> fields);

}  // namespace tavik::server

namespace tavik::json {

// An array of the records or of the projected objects.
template <>
struct Codec<server::ShapedHits> {
  static constexpr std::string_view kName = "array";
  static void Encode(Writer& w, const server::ShapedHits& v) {
    if (!v.projected) return Codec<std::vector<server::Hit>>::Encode(w, v.records);
    w.BeginArray();
    for (const Object& o : *v.projected) w.Write(Value(o));
    w.EndArray();
  }
  static bool Empty(const server::ShapedHits& v) { return v.size() == 0; }
  // Read back as full records.
  static Result<void> Decode(const Value& v, server::ShapedHits& out, internal::DecodeState& st) {
    out.projected.reset();
    return Codec<std::vector<server::Hit>>::Decode(v, out.records, st);
  }
  // A projected object holds any of the members, so items are only objects.
  static Result<Value> Schema(internal::SchemaState&) {
    return Value(Object{{"type", Array{"null", "array"}}, {"items", Object{{"type", "object"}}}});
  }
};

}  // namespace tavik::json
