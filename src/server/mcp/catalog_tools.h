// The argument and result records of the MCP catalogue tools: index_folder,
// index_status, list_videos, get_video, get_frames, remove_video and
// get_video_source. The handlers are methods of MCPTools (catalog_tools.cpp);
// tools.cpp registers them.
//
// Every record field carries its JSON key; an omit_empty field is left out
// of the JSON when empty and is not required by the input schema. Argument
// fields carry the schema descriptions that clients read.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "db/sources.h"
#include "db/video.h"
#include "platform/json/record.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"
#include "server/tasks/task_view.h"

namespace tavik::server {

inline constexpr std::string_view kVideoIDDescription =
    "list_videos 返回的视频内容 SHA-256：64 位小写十六进制字符串";
inline constexpr std::string_view kOneFolderDescription = "必填来源目录；仅查询此已注册目录，不跨目录查找";

struct IndexFolderArgs {  // indexFolderArgs
  std::string Folder;
  bool NoVLM = false;
};
BOOST_DESCRIBE_STRUCT(IndexFolderArgs, (), (Folder, NoVLM))

inline json::FieldTable JsonFields(const IndexFolderArgs*) {
  return {{"Folder", {.name = "folder", .description = "要索引的视频目录（绝对或相对路径）"}},
          {"NoVLM",
           {.name = "no_vlm",
            .omit_empty = true,
            .description = "为 true 时跳过画面描述（不调用 AI 看图服务，只做转写+抽帧）"}}};
}

struct IndexFolderOut {  // indexFolderOut
  std::string TaskID;
  std::string State;
  std::string Note;
};
BOOST_DESCRIBE_STRUCT(IndexFolderOut, (), (TaskID, State, Note))

inline json::FieldTable JsonFields(const IndexFolderOut*) {
  return {{"TaskID", {.name = "task_id"}}, {"State", {.name = "state"}}, {"Note", {.name = "note"}}};
}

struct IndexStatusArgs {  // indexStatusArgs
  std::string TaskID;
};
BOOST_DESCRIBE_STRUCT(IndexStatusArgs, (), (TaskID))

inline json::FieldTable JsonFields(const IndexStatusArgs*) {
  return {{"TaskID", {.name = "task_id", .omit_empty = true, .description = "要查询的任务 id；省略则返回全部任务"}}};
}

struct IndexStatusOut {  // indexStatusOut
  // Null when the asked id names no task; [] when there are no tasks.
  std::optional<std::vector<TaskView>> Tasks;
};
BOOST_DESCRIBE_STRUCT(IndexStatusOut, (), (Tasks))

inline json::FieldTable JsonFields(const IndexStatusOut*) { return {{"Tasks", {.name = "tasks"}}}; }

struct ListVideosArgs {  // listVideosArgs
  std::vector<std::string> Folders;
  std::vector<std::string> Fields;
};
BOOST_DESCRIBE_STRUCT(ListVideosArgs, (), (Folders, Fields))

inline json::FieldTable JsonFields(const ListVideosArgs*) {
  return {{"Folders", {.name = "folders", .description = "必填来源目录列表；至少一个已注册目录，仅查询指定来源"}},
          {"Fields",
           {.name = "fields",
            .omit_empty = true,
            .description = "可选：选择每个视频要返回的字段（folder/video_id/filename/filepath/duration_sec/status/"
                           "size_bytes/segments/shots/indexed_at/source）；缺省返回全部"}}};
}

// One video of a listing.
struct VideoBrief {  // videoBrief
  std::string Folder;  // canonical
  std::string VideoID;
  std::string Filename;
  std::string Filepath;
  double DurationSec = 0;
  std::string Status;  // the catalogue's
  int64_t SizeBytes = 0;
  int64_t Segments = 0;
  int64_t Shots = 0;
  std::string IndexedAt;  // as stored
  std::string Source;     // the source-file state's status; left out when none
};
BOOST_DESCRIBE_STRUCT(VideoBrief, (),
                      (Folder, VideoID, Filename, Filepath, DurationSec, Status, SizeBytes, Segments, Shots,
                       IndexedAt, Source))

inline json::FieldTable JsonFields(const VideoBrief*) {
  return {{"Folder", {.name = "folder"}},          {"VideoID", {.name = "video_id"}},
          {"Filename", {.name = "filename"}},      {"Filepath", {.name = "filepath"}},
          {"DurationSec", {.name = "duration_sec"}}, {"Status", {.name = "status"}},
          {"SizeBytes", {.name = "size_bytes"}},   {"Segments", {.name = "segments"}},
          {"Shots", {.name = "shots"}},            {"IndexedAt", {.name = "indexed_at"}},
          {"Source", {.name = "source", .omit_empty = true}}};
}

// A listing as the catalogue read it: each folder's videos and source-file
// states, and rows in answer order that point into them. Rows are written
// from the reads themselves, since a listing of thousands would otherwise
// copy every string of every video once more, and its folder once per row.
// Move-only: rows point into `folders`, whose elements a move keeps.
struct VideoListing {
  struct Folder {
    json::QuotedText folder;  // canonical
    std::vector<db::Video> videos;
    std::map<std::string, db::Source> states;  // by video id
  };
  struct Row {
    const db::Video* video;
    const db::Source* state;  // null when the video has none
    int64_t segments = 0;
    int64_t shots = 0;
    uint32_t folder = 0;  // index into folders
  };

  VideoListing() = default;
  VideoListing(VideoListing&&) = default;
  VideoListing& operator=(VideoListing&&) = default;

  std::vector<Folder> folders;
  std::vector<Row> rows;
};

// Writes the listing's rows as the array of their VideoBrief records.
void EncodeListing(json::Writer& w, const VideoListing& listing);

// The rows of a listing: the full records (from `listing`, else `records`),
// or, when fields were asked for, one object per video holding exactly
// those keys.
struct VideoRows {
  std::vector<VideoBrief> records;
  std::optional<VideoListing> listing;
  std::optional<std::vector<json::Object>> projected;

  size_t size() const {
    if (projected) return projected->size();
    return listing ? listing->rows.size() : records.size();
  }
};

struct ListVideosOut {  // listVideosOut
  VideoRows Videos;
};
BOOST_DESCRIBE_STRUCT(ListVideosOut, (), (Videos))

inline json::FieldTable JsonFields(const ListVideosOut*) { return {{"Videos", {.name = "videos"}}}; }

struct GetVideoArgs {  // getVideoArgs
  std::string VideoID;
  std::string Folder;
  std::vector<std::string> Fields;
};
BOOST_DESCRIBE_STRUCT(GetVideoArgs, (), (VideoID, Folder, Fields))

inline json::FieldTable JsonFields(const GetVideoArgs*) {
  return {{"VideoID", {.name = "video_id", .description = kVideoIDDescription}},
          {"Folder", {.name = "folder", .description = kOneFolderDescription}},
          {"Fields",
           {.name = "fields",
            .omit_empty = true,
            .description = "可选：选择要返回的顶层字段（folder/video/meta/segments/shots）；缺省返回全部"}}};
}

struct SegmentView {  // segmentView
  double StartSec = 0;
  double EndSec = 0;
  std::string Text;
};
BOOST_DESCRIBE_STRUCT(SegmentView, (), (StartSec, EndSec, Text))

inline json::FieldTable JsonFields(const SegmentView*) {
  return {{"StartSec", {.name = "start_sec"}}, {"EndSec", {.name = "end_sec"}}, {"Text", {.name = "text"}}};
}

struct ShotView {  // shotView
  double StartSec = 0;
  double EndSec = 0;
  std::string GridImage;  // relative to the folder's ".tavik"
  std::string Description;
};
BOOST_DESCRIBE_STRUCT(ShotView, (), (StartSec, EndSec, GridImage, Description))

inline json::FieldTable JsonFields(const ShotView*) {
  return {{"StartSec", {.name = "start_sec"}},
          {"EndSec", {.name = "end_sec"}},
          {"GridImage", {.name = "grid_image"}},
          {"Description", {.name = "description"}}};
}

struct GetVideoOut {  // getVideoOut
  std::string Folder;  // empty in the projected form
  json::Value Video;   // a VideoBrief, or the projected object
  std::string Meta;    // left out when empty
  std::optional<std::vector<SegmentView>> Segments;  // null in the projected form
  std::optional<std::vector<ShotView>> Shots;
};
BOOST_DESCRIBE_STRUCT(GetVideoOut, (), (Folder, Video, Meta, Segments, Shots))

inline json::FieldTable JsonFields(const GetVideoOut*) {
  return {{"Folder", {.name = "folder"}},
          {"Video", {.name = "video"}},
          {"Meta", {.name = "meta", .omit_empty = true}},
          {"Segments", {.name = "segments"}},
          {"Shots", {.name = "shots"}}};
}

struct GetFramesArgs {  // getFramesArgs
  std::string VideoID;
  double StartSec = 0;
  double EndSec = 0;
  std::string Folder;
};
BOOST_DESCRIBE_STRUCT(GetFramesArgs, (), (VideoID, StartSec, EndSec, Folder))

inline json::FieldTable JsonFields(const GetFramesArgs*) {
  return {{"VideoID", {.name = "video_id", .description = kVideoIDDescription}},
          {"StartSec", {.name = "start_sec", .description = "起始时间（秒）"}},
          {"EndSec",
           {.name = "end_sec", .omit_empty = true, .description = "结束时间（秒）；省略则只返回起点所在网格"}},
          {"Folder", {.name = "folder", .description = kOneFolderDescription}}};
}

struct FrameRef {  // frameRef
  std::string GridImage;
  double StartSec = 0;
  double EndSec = 0;
};
BOOST_DESCRIBE_STRUCT(FrameRef, (), (GridImage, StartSec, EndSec))

inline json::FieldTable JsonFields(const FrameRef*) {
  return {{"GridImage", {.name = "grid_image"}}, {"StartSec", {.name = "start_sec"}}, {"EndSec", {.name = "end_sec"}}};
}

struct GetFramesOut {  // getFramesOut
  std::string VideoID;
  std::string Folder;
  std::optional<std::vector<FrameRef>> Images;  // null when no grid was selected
  std::string Note;
};
BOOST_DESCRIBE_STRUCT(GetFramesOut, (), (VideoID, Folder, Images, Note))

inline json::FieldTable JsonFields(const GetFramesOut*) {
  return {{"VideoID", {.name = "video_id"}},
          {"Folder", {.name = "folder"}},
          {"Images", {.name = "images"}},
          {"Note", {.name = "note"}}};
}

struct RemoveVideoArgs {  // removeVideoArgs
  std::string VideoID;
  std::string Folder;
};
BOOST_DESCRIBE_STRUCT(RemoveVideoArgs, (), (VideoID, Folder))

inline json::FieldTable JsonFields(const RemoveVideoArgs*) {
  return {{"VideoID", {.name = "video_id", .description = kVideoIDDescription}},
          {"Folder", {.name = "folder", .description = kOneFolderDescription}}};
}

struct RemoveVideoOut {  // removeVideoOut
  bool Removed = false;
  std::string Note;
};
BOOST_DESCRIBE_STRUCT(RemoveVideoOut, (), (Removed, Note))

inline json::FieldTable JsonFields(const RemoveVideoOut*) {
  return {{"Removed", {.name = "removed"}}, {"Note", {.name = "note"}}};
}

struct GetVideoSourceArgs {  // getVideoSourceArgs
  std::string VideoID;
  std::string Folder;
  std::vector<std::string> Fields;  // accepted, and the answer is whole whatever it holds
};
BOOST_DESCRIBE_STRUCT(GetVideoSourceArgs, (), (VideoID, Folder, Fields))

inline json::FieldTable JsonFields(const GetVideoSourceArgs*) {
  return {{"VideoID", {.name = "video_id", .description = kVideoIDDescription}},
          {"Folder", {.name = "folder", .description = kOneFolderDescription}},
          {"Fields",
           {.name = "fields",
            .omit_empty = true,
            .description = "可选：选择要返回的顶层字段（folder/video_id/filename/status/engine/error/updated_at/"
                           "xml）；缺省返回全部"}}};
}

struct VideoSourceView {  // videoSourceView
  std::string Status;
  std::string Engine;
  std::string Error;
  std::string UpdatedAt;
  std::string XML;  // the whole source file
};
BOOST_DESCRIBE_STRUCT(VideoSourceView, (), (Status, Engine, Error, UpdatedAt, XML))

inline json::FieldTable JsonFields(const VideoSourceView*) {
  return {{"Status", {.name = "status"}},
          {"Engine", {.name = "engine", .omit_empty = true}},
          {"Error", {.name = "error", .omit_empty = true}},
          {"UpdatedAt", {.name = "updated_at", .omit_empty = true}},
          {"XML", {.name = "xml"}}};
}

struct GetVideoSourceOut {  // getVideoSourceOut
  std::string Folder;
  std::string VideoID;
  std::string Filename;
  VideoSourceView Source;
};
BOOST_DESCRIBE_STRUCT(GetVideoSourceOut, (), (Folder, VideoID, Filename, Source))

inline json::FieldTable JsonFields(const GetVideoSourceOut*) {
  return {{"Folder", {.name = "folder"}},
          {"VideoID", {.name = "video_id"}},
          {"Filename", {.name = "filename"}},
          {"Source", {.name = "source"}}};
}

inline constexpr std::string_view kIndexSubmittedNote =
    "索引已提交，用 index_status 查询进度；期间 list_videos/search 可查已有数据";
inline constexpr std::string_view kNoGridsText = "该时间段没有帧网格（可能尚未索引或时间超出时长）";
inline constexpr std::string_view kFramesLimitNote = "已达单次返回上限，请缩小时间段获取更多网格";
inline constexpr std::string_view kNoSourceText =
    "该视频尚未生成视频源文件（在配置面板开启自动生成，或在「视频」页手动生成后重试）";
// At most this many grids per get_frames call.
inline constexpr size_t kMaxFrameGrids = 3;

}  // namespace tavik::server

namespace tavik::json {

template <>
struct Codec<server::VideoRows> {
  static constexpr std::string_view kName = "array";
  static void Encode(Writer& w, const server::VideoRows& v) {
    if (v.listing && !v.projected) return server::EncodeListing(w, *v.listing);
    if (!v.projected) return Codec<std::vector<server::VideoBrief>>::Encode(w, v.records);
    w.BeginArray();
    for (const Object& o : *v.projected) w.Write(Value(o));
    w.EndArray();
  }
  static bool Empty(const server::VideoRows& v) { return v.size() == 0; }
  // Read back as full records.
  static Result<void> Decode(const Value& v, server::VideoRows& out, internal::DecodeState& st) {
    out.projected.reset();
    out.listing.reset();
    return Codec<std::vector<server::VideoBrief>>::Decode(v, out.records, st);
  }
  static Result<Value> Schema(internal::SchemaState&) {
    return Value(Object{{"type", "array"}, {"items", Object{{"type", "object"}}}});
  }
};

}  // namespace tavik::json
