// Similarity: for one video, or one shot of it, the other videos of the
// library that reuse its shots, and those shots. Candidate shots are
// compared pairwise by still, cleaned action, picture hash and shared
// character pairs. The search is Searches::ExecuteSimilar (similar.cpp); the
// records here are its arguments (also the MCP tool's input) and answer.
//
//   FindSimilarArgs args{.Folder = "/videos", .VideoID = id};
//   Result<FindSimilarOut> out = searches.ExecuteSimilar(ctx, args);
//   auto [matched, score] = CompareShotVisual(a, b, 0.8);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/describe/class.hpp>

#include "platform/json/record.h"
#include "server/search/frequent_shots.h"

namespace tavik::server {

struct FindSimilarArgs {
  std::string Folder;
  std::string VideoID;
  std::string ShotID;  // given: shot mode
  std::string Target;  // "all" (default), "videos", "clips"
  int64_t Limit = 0;   // below 1: 10; at most 50
  std::vector<std::string> Folders;  // empty: every registered folder
  double MinScore = 0;  // 0 or less: the SimilarityThreshold setting
};
BOOST_DESCRIBE_STRUCT(FindSimilarArgs, (), (Folder, VideoID, ShotID, Target, Limit, Folders, MinScore))

inline json::FieldTable JsonFields(const FindSimilarArgs*) {
  return {{"Folder", {.name = "folder", .description = "视频所在目录路径"}},
          {"VideoID", {.name = "video_id", .description = "目标视频的 SHA-256 ID"}},
          {"ShotID", {.name = "shot_id", .omit_empty = true,
                      .description = "可选镜头 ID（如 sc1-sh1）；指定时精准检索与该镜头相似的片段"}},
          {"Target", {.name = "target", .omit_empty = true,
                      .description = "检索目标：all（默认，返回相似视频与片段）、videos（仅相似视频）、clips（仅相似片段）"}},
          {"Limit", {.name = "limit", .omit_empty = true, .description = "最多返回条数（默认 10，最大 50）"}},
          {"Folders", {.name = "folders", .omit_empty = true,
                       .description = "可选限定检索来源目录列表；默认在所有已注册目录中检索"}},
          {"MinScore", {.name = "min_score", .omit_empty = true,
                        .description = "相似度下限（0~1，默认使用系统相似度阈值 0.8 即 80%）"}}};
}

struct SimilarVideoItem {
  std::string Folder;
  std::string VideoID;
  std::string Filename;
  std::string Title;
  double Score = 0;
  double DurationSec = 0;
  int64_t ShotsCount = 0;
  int64_t MatchedShots = 0;
  std::string MatchReason;
  double MatchedTime = 0;
  std::string GridImage;
};
BOOST_DESCRIBE_STRUCT(SimilarVideoItem, (),
                      (Folder, VideoID, Filename, Title, Score, DurationSec, ShotsCount, MatchedShots, MatchReason,
                       MatchedTime, GridImage))

inline json::FieldTable JsonFields(const SimilarVideoItem*) {
  return {{"Folder", {.name = "folder"}},
          {"VideoID", {.name = "video_id"}},
          {"Filename", {.name = "filename"}},
          {"Title", {.name = "title", .omit_empty = true}},
          {"Score", {.name = "score"}},
          {"DurationSec", {.name = "duration_sec"}},
          {"ShotsCount", {.name = "shots_count"}},
          {"MatchedShots", {.name = "matched_shots", .omit_empty = true}},
          {"MatchReason", {.name = "match_reason", .omit_empty = true}},
          {"MatchedTime", {.name = "matched_time", .omit_empty = true}},
          {"GridImage", {.name = "grid_image", .omit_empty = true}}};
}

struct SimilarClipItem {
  std::string Folder;
  std::string VideoID;
  std::string Filename;
  std::string Type = "shot";
  int64_t ID = 0;  // the shot's OrderIndex
  double StartSec = 0;
  double EndSec = 0;
  double Score = 0;
  std::string Text;  // the action, or the dialogue when there is none
  std::string GridImage;
};
BOOST_DESCRIBE_STRUCT(SimilarClipItem, (), (Folder, VideoID, Filename, Type, ID, StartSec, EndSec, Score, Text, GridImage))

inline json::FieldTable JsonFields(const SimilarClipItem*) {
  return {{"Folder", {.name = "folder"}},
          {"VideoID", {.name = "video_id"}},
          {"Filename", {.name = "filename"}},
          {"Type", {.name = "type"}},
          {"ID", {.name = "id"}},
          {"StartSec", {.name = "start_sec"}},
          {"EndSec", {.name = "end_sec"}},
          {"Score", {.name = "score"}},
          {"Text", {.name = "text"}},
          {"GridImage", {.name = "grid_image", .omit_empty = true}}};
}

struct FindSimilarOut {
  std::string Folder;
  std::string VideoID;
  std::string Filename;
  std::string TargetShotID;
  std::string QuerySummary;
  // Null when the folders searched held no match, [] when not asked for
  // (or when no folder is registered).
  std::optional<std::vector<SimilarVideoItem>> SimilarVideos;
  std::optional<std::vector<SimilarClipItem>> SimilarClips;
};
BOOST_DESCRIBE_STRUCT(FindSimilarOut, (),
                      (Folder, VideoID, Filename, TargetShotID, QuerySummary, SimilarVideos, SimilarClips))

inline json::FieldTable JsonFields(const FindSimilarOut*) {
  return {{"Folder", {.name = "folder"}},
          {"VideoID", {.name = "video_id"}},
          {"Filename", {.name = "filename"}},
          {"TargetShotID", {.name = "target_shot_id", .omit_empty = true}},
          {"QuerySummary", {.name = "query_summary"}},
          {"SimilarVideos", {.name = "similar_videos"}},
          {"SimilarClips", {.name = "similar_clips"}}};
}

// Whether two shots match at threshold `w` (0 or less: 0.8), and their
// score rounded to 0.01; (false, 0) when they do not.
[[nodiscard]] std::pair<bool, double> CompareShotVisual(const CandidateShot& a, const CandidateShot& b, double w);

namespace internal {
// The summary text of the MCP tool find_similar, one line per video and
// clip.
[[nodiscard]] std::string SimilarSummary(const FindSimilarOut& out);
}  // namespace internal

}  // namespace tavik::server
