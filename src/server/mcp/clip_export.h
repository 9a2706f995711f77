// Clip export: a span of a video cut out as a stand-alone MP4 file, by the
// download_clip tool (MCPTools::ToolDownloadClip, written to disk) and by the
// panel's GET /api/videos/{id}/clip (ServeVideoClip, sent as a download from
// a temporary file). Both share the range check and the naming rule below.
//
//   auto range = server::ClampClipRange(25, 40, 30);   // {25, 30}
//   server::ClipFileName("/v/interview.mov", 12, 15.5); // "interview_12.0-15.5s.mp4"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/describe/class.hpp>

#include "base/error.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/json/record.h"
#include "server/core/folder_registry.h"

namespace tavik::server {

// Bounds of one clip's length, both allowed.
inline constexpr double kMinClipSeconds = 0.1;
inline constexpr int kMaxClipSeconds = 600;

struct ClipRange {
  double start = 0;
  double end = 0;
  bool operator==(const ClipRange&) const = default;
};

// The span to cut: `end` clamped to a known `duration` (above 0), checked
// against the length bounds; the first failing check is the answer.
[[nodiscard]] Result<ClipRange> ClampClipRange(double start, double end, double duration);  // clampClipRange

// "<stem>_<start>-<end>s.mp4" with one decimal, the stem the base name of
// `video_file` without its extension, "clip" when that leaves nothing.
[[nodiscard]] std::string ClipFileName(std::string_view video_file, double start, double end);

// The value of a Content-Disposition header "attachment" naming `filename`:
// a plain token, a quoted string, or, when the name holds bytes outside
// printable ASCII (control characters included), the RFC 2231 form
// filename*=utf-8''… so that no raw CR, LF or quote reaches the header.
[[nodiscard]] std::string AttachmentDisposition(std::string_view filename);

// Whether the first bytes of a file are those of an ISO base media file
// (MP4, MOV, …): a box type at offset 4 that such files begin with.
[[nodiscard]] bool LooksLikeMediaContainer(std::string_view head);

// What the registered folders' catalogues say of the entry `name` in the
// directory open as `dir_fd` (O_PATH will do) as the place of a clip. The
// entry, or the file it leads to, is kCatalogued when it is a video that
// any catalogue records, compared by device and inode with every catalogued
// path and the file it leads to (so links, hard links and bind mounts
// count). Where a catalogue's paths cannot be read, any name in that
// folder (the directory at or below the folder, found by walking up through
// ".." and comparing files), fresh or not, or a link to a file there is
// kUnreadable, with the folder. With nothing at `name`, only the catalogues
// of the folders the directory lies in are read.
// Takes the folder lock for reading, and reads the catalogues after
// releasing it.
struct ClipTargetCheck {
  enum Kind { kFree, kCatalogued, kUnreadable };
  Kind kind = kFree;
  std::string folder;  // kUnreadable: the folder whose catalogue could not be read
};
[[nodiscard]] ClipTargetCheck CheckClipTarget(const FolderRegistry& folders, int dir_fd, const std::string& name);

// GET /api/videos/{id}/clip?path=<folder>&start=<s>&end=<s>: the span as
// an MP4 download, cut into a temporary file that is gone afterwards.
void ServeVideoClip(FolderRegistry& folders, http::ResponseWriter& w, http::Request& r);

struct DownloadClipArgs {  // downloadClipArgs
  std::string Folder;
  std::string VideoID;
  double StartSec = 0;
  double EndSec = 0;
  std::string Output;  // a directory, or the clip file's path; empty: <folder>/.tavik/clips
};
BOOST_DESCRIBE_STRUCT(DownloadClipArgs, (), (Folder, VideoID, StartSec, EndSec, Output))

inline json::FieldTable JsonFields(const DownloadClipArgs*) {
  return {{"Folder", {.name = "folder", .description = "必填；单个已注册来源目录，不跨目录查找"}},
          {"VideoID", {.name = "video_id", .description = "64 位小写 SHA-256 内容哈希"}},
          {"StartSec", {.name = "start_sec", .description = "片段起点（秒）"}},
          {"EndSec", {.name = "end_sec", .description = "片段终点（秒），超出视频时长时自动夹取"}},
          {"Output",
           {.name = "output",
            .omit_empty = true,
            .description = "可选输出位置（已存在目录或完整 .mp4 文件路径）；缺省保存到该视频目录的 .tavik/clips/ 下"}}};
}

struct DownloadClipOut {  // downloadClipOut
  std::string Path;
  std::string Folder;
  std::string VideoID;
  std::string Filename;
  double StartSec = 0;
  double EndSec = 0;
  double DurationSec = 0;
  int64_t SizeBytes = 0;
};
BOOST_DESCRIBE_STRUCT(DownloadClipOut, (),
                      (Path, Folder, VideoID, Filename, StartSec, EndSec, DurationSec, SizeBytes))

inline json::FieldTable JsonFields(const DownloadClipOut*) {
  return {{"Path", {.name = "path"}},           {"Folder", {.name = "folder"}},
          {"VideoID", {.name = "video_id"}},    {"Filename", {.name = "filename"}},
          {"StartSec", {.name = "start_sec"}},  {"EndSec", {.name = "end_sec"}},
          {"DurationSec", {.name = "duration_sec"}}, {"SizeBytes", {.name = "size_bytes"}}};
}

}  // namespace tavik::server
