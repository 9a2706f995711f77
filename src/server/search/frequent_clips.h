// The frequent-clip analysis: the shots the library's videos reuse, found
// by clustering the candidate shots of every video in a time window,
// filtered, ranked and returned with the videos and occurrences that use
// them. The analysis is Searches::ExecuteFrequentClips (frequent_clips.cpp);
// the records here are its arguments (also the MCP tool's input) and its
// answer.
//
//   FrequentClipsArgs args;
//   args.Days = 30;
//   Result<FrequentClipsResult> out = searches.ExecuteFrequentClips(ctx, args);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/describe/class.hpp>

#include "platform/json/record.h"

namespace date {
class time_zone;
}

namespace tavik::server {

struct FrequentClipsArgs {
  std::vector<std::string> Folders;  // empty: every registered folder
  int64_t Days = 0;                  // 0 or less: no such bound
  std::string StartDate;             // YYYY-MM-DD, inclusive; replaces Days
  std::string EndDate;               // YYYY-MM-DD, inclusive
  std::string Order;                 // "all", "first", "top3", "mid", "late"
  std::string Position;              // "all", "hook_3s", "early_10s", "mid_30s", "late_30s_plus"
  std::string Query;
  int64_t MinCount = 0;  // below 1: 2
  std::string SortBy;    // "materials" (default) or "frequency"
  int64_t Limit = 0;     // below 1: 20; at most 100
};
BOOST_DESCRIBE_STRUCT(FrequentClipsArgs, (),
                      (Folders, Days, StartDate, EndDate, Order, Position, Query, MinCount, SortBy, Limit))

inline json::FieldTable JsonFields(const FrequentClipsArgs*) {
  return {{"Folders", {.name = "folders", .omit_empty = true,
                       .description = "可选限定检索来源目录列表；默认在所有已注册目录中检索"}},
          {"Days", {.name = "days", .omit_empty = true,
                    .description = "可选时间跨度天数（如 7、30、90）；按视频文件修改时间筛选；0 为不限"}},
          {"StartDate", {.name = "start_date", .omit_empty = true, .description = "可选开始日期（格式 YYYY-MM-DD，包含）"}},
          {"EndDate", {.name = "end_date", .omit_empty = true, .description = "可选结束日期（格式 YYYY-MM-DD，包含）"}},
          {"Order", {.name = "order", .omit_empty = true,
                     .description = "可选片段平均顺位筛选：all（全部）、first（首发镜头第1位）、top3（前3位）、mid（中前段第4-6位）、"
                                    "late（尾段第7位及以上）"}},
          {"Position", {.name = "position", .omit_empty = true,
                        .description = "可选片段平均时间点筛选：all（全部）、hook_3s（黄金前3秒 0-3s）、early_10s（前中段 3-10s）、"
                                       "mid_30s（中段 10-30s）、late_30s_plus（尾段 30s+）"}},
          {"Query", {.name = "query", .omit_empty = true, .description = "可选台词或画面动作关键词过滤"}},
          {"MinCount", {.name = "min_count", .omit_empty = true, .description = "可选最低使用频次阈值（默认 2）"}},
          {"SortBy", {.name = "sort_by", .omit_empty = true,
                      .description = "排序方式：materials（按关联素材数降序）、frequency（按使用频次降序），默认 materials"}},
          {"Limit", {.name = "limit", .omit_empty = true, .description = "最多返回高频片段数（默认 20，最大 100）"}}};
}

struct FrequentRelatedVideo {
  std::string VideoID;
  std::string Folder;
  std::string Filename;
  std::string GridImage;
  int64_t Count = 0;  // uses of the clip in this video
};
BOOST_DESCRIBE_STRUCT(FrequentRelatedVideo, (), (VideoID, Folder, Filename, GridImage, Count))

inline json::FieldTable JsonFields(const FrequentRelatedVideo*) {
  return {{"VideoID", {.name = "video_id"}},
          {"Folder", {.name = "folder"}},
          {"Filename", {.name = "filename"}},
          {"GridImage", {.name = "grid_image", .omit_empty = true}},
          {"Count", {.name = "count"}}};
}

struct FrequentClipOccurrence {
  std::string Folder;
  std::string VideoID;
  std::string Filename;
  std::string ShotID;
  int64_t OrderIndex = 0;
  double StartSec = 0;
  double EndSec = 0;
  double DurationSec = 0;
  std::string Dialogue;
  std::string Action;
  std::string GridImage;
  int64_t Mtime = 0;
};
BOOST_DESCRIBE_STRUCT(FrequentClipOccurrence, (),
                      (Folder, VideoID, Filename, ShotID, OrderIndex, StartSec, EndSec, DurationSec, Dialogue,
                       Action, GridImage, Mtime))

inline json::FieldTable JsonFields(const FrequentClipOccurrence*) {
  return {{"Folder", {.name = "folder"}},
          {"VideoID", {.name = "video_id"}},
          {"Filename", {.name = "filename"}},
          {"ShotID", {.name = "shot_id", .omit_empty = true}},
          {"OrderIndex", {.name = "order_index"}},
          {"StartSec", {.name = "start_sec"}},
          {"EndSec", {.name = "end_sec"}},
          {"DurationSec", {.name = "duration_sec"}},
          {"Dialogue", {.name = "dialogue", .omit_empty = true}},
          {"Action", {.name = "action", .omit_empty = true}},
          {"GridImage", {.name = "grid_image", .omit_empty = true}},
          {"Mtime", {.name = "mtime"}}};
}

struct FrequentClipItem {
  std::string ID;  // "clip-%03d" by rank
  std::string Dialogue;
  std::string Action;
  std::string GridImage;
  std::string VideoID;
  std::string Folder;
  double AvgDurationSec = 0;
  double AvgOrder = 0;
  double AvgPositionSec = 0;
  int64_t MaterialCount = 0;
  int64_t FrequencyCount = 0;
  std::vector<FrequentRelatedVideo> RelatedVideos;
  std::vector<FrequentClipOccurrence> Occurrences;
};
BOOST_DESCRIBE_STRUCT(FrequentClipItem, (),
                      (ID, Dialogue, Action, GridImage, VideoID, Folder, AvgDurationSec, AvgOrder, AvgPositionSec,
                       MaterialCount, FrequencyCount, RelatedVideos, Occurrences))

inline json::FieldTable JsonFields(const FrequentClipItem*) {
  return {{"ID", {.name = "id"}},
          {"Dialogue", {.name = "dialogue"}},
          {"Action", {.name = "action"}},
          {"GridImage", {.name = "grid_image", .omit_empty = true}},
          {"VideoID", {.name = "video_id"}},
          {"Folder", {.name = "folder"}},
          {"AvgDurationSec", {.name = "avg_duration_sec"}},
          {"AvgOrder", {.name = "avg_order"}},
          {"AvgPositionSec", {.name = "avg_position_sec"}},
          {"MaterialCount", {.name = "material_count"}},
          {"FrequencyCount", {.name = "frequency_count"}},
          {"RelatedVideos", {.name = "related_videos"}},
          {"Occurrences", {.name = "occurrences"}}};
}

struct FrequentClipsResult {
  int64_t TotalClips = 0;      // clusters that passed every filter, before the limit
  int64_t TotalMaterials = 0;  // videos in the window, with or without a source file
  // [] when no folder is registered; null when the folders gave no clip.
  std::optional<std::vector<FrequentClipItem>> Items;
};
BOOST_DESCRIBE_STRUCT(FrequentClipsResult, (), (TotalClips, TotalMaterials, Items))

inline json::FieldTable JsonFields(const FrequentClipsResult*) {
  return {{"TotalClips", {.name = "total_clips"}},
          {"TotalMaterials", {.name = "total_materials"}},
          {"Items", {.name = "items"}}};
}

namespace internal {

// The window [lo, hi] of video modification times, Unix seconds, for
// `days` back from `now` and the local calendar days `start_date` and
// `end_date` in `zone` (null: UTC). A date that does not read as a real
// YYYY-MM-DD day sets no bound.
[[nodiscard]] std::pair<int64_t, int64_t> FrequentWindow(int64_t days, std::string_view start_date,
                                                         std::string_view end_date, int64_t now,
                                                         const date::time_zone* zone);

// x to the nearest multiple of 0.1, halves away from zero.
[[nodiscard]] double RoundTenth(double x);

// The Markdown ranking text of the MCP tool.
[[nodiscard]] std::string FrequentClipsMarkdown(const FrequentClipsResult& result);

}  // namespace internal
}  // namespace tavik::server
