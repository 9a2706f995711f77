// The request and result records of the service's searches (by text and by
// image), shared by the MCP tools and the admin endpoints. The searches
// themselves are methods of Searches (searches.h): ExecuteSearch,
// ExecuteSearchByImage, and their handlers HandleSearch and
// HandleSearchImage.
//
//   Result<SearchOut> out = searches.ExecuteSearch(ctx, "会议", "auto", 20, {"/videos"}, {});
//   Result<SearchByImageOut> img =
//       searches.ExecuteSearchByImage(ctx, {}, "/tmp/q.png", "", 10, {"video_id", "score"});
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "platform/json/record.h"
#include "server/search/search_hits.h"

namespace tavik::server {

// Hits a search returns when the request names no limit (or one below 1).
inline constexpr int64_t kDefaultSearchLimit = 20;
// The most hits a GET search returns.
inline constexpr int64_t kMaxGetSearchLimit = 100;
// The most any search returns: every leg asks every folder for `limit`
// matches, so an unbounded limit from a client would scan and hold that
// many per folder.
inline constexpr int64_t kMaxSearchLimit = 1000;

inline constexpr std::string_view kFoldersRequiredText = "必填来源目录列表；至少一个已注册目录，仅查询指定来源";

// A text search: MCP tool arguments and the POST body of /api/search.
struct SearchArgs {
  std::string Query;
  std::string Mode;  // "auto" (also when empty), "keyword", "semantic", "hybrid"; any case
  int64_t Limit = 0;  // below 1: kDefaultSearchLimit
  std::vector<std::string> Folders;  // empty: every registered folder
  std::vector<std::string> Fields;   // empty: full hit records
};
BOOST_DESCRIBE_STRUCT(SearchArgs, (), (Query, Mode, Limit, Folders, Fields))

inline json::FieldTable JsonFields(const SearchArgs*) {
  return {{"Query", {.name = "query", .description = "搜索关键词或语义描述（如「锻炼身体」可找到「运动跑步」）"}},
          {"Mode", {.name = "mode", .omit_empty = true,
                    .description = "搜索模式：auto（默认，智能）/keyword（关键词）/semantic（语义）/hybrid（混合）"}},
          {"Limit", {.name = "limit", .omit_empty = true, .description = "最多返回条数（默认 20）"}},
          {"Folders", {.name = "folders", .description = kFoldersRequiredText}},
          {"Fields", {.name = "fields", .omit_empty = true,
                      .description = "可选：选择每个命中要返回的字段（folder/video_id/filename/filepath/type/id/start_sec/"
                                     "end_sec/text/score/grid_image/source/vsx），source 为该视频源文件生成状态、vsx "
                                     "为源文件全文；缺省返回全部字段（不含 vsx）"}}};
}

struct SearchOut {
  std::string Query;  // trimmed
  std::string Mode;   // the effective mode
  int64_t Total = 0;
  ShapedHits Hits;
};
BOOST_DESCRIBE_STRUCT(SearchOut, (), (Query, Mode, Total, Hits))

inline json::FieldTable JsonFields(const SearchOut*) {
  return {{"Query", {.name = "query"}},
          {"Mode", {.name = "mode"}},
          {"Total", {.name = "total"}},
          {"Hits", {.name = "hits"}}};
}

// A search by image: MCP tool arguments and the JSON body of
// /api/search/image. Exactly one of the two pictures.
struct SearchByImageArgs {
  std::vector<std::string> Folders;
  std::string ImagePath;
  std::string ImageBase64;
  int64_t Limit = 0;
  std::vector<std::string> Fields;
};
BOOST_DESCRIBE_STRUCT(SearchByImageArgs, (), (Folders, ImagePath, ImageBase64, Limit, Fields))

inline json::FieldTable JsonFields(const SearchByImageArgs*) {
  return {{"Folders", {.name = "folders", .description = kFoldersRequiredText}},
          {"ImagePath", {.name = "image_path", .omit_empty = true,
                         .description = "查询图片的本地路径（与 image_base64 二选一）"}},
          {"ImageBase64", {.name = "image_base64", .omit_empty = true,
                           .description = "查询图片内容的 base64 编码（与 image_path 二选一）"}},
          {"Limit", {.name = "limit", .omit_empty = true, .description = "最多返回条数（默认 20）"}},
          {"Fields", {.name = "fields", .omit_empty = true,
                      .description = "可选：选择每个命中要返回的字段（同 search 的 fields，含 source/vsx）；缺省返回全部"}}};
}

inline constexpr std::string_view kNoVisualMatchNote =
    "没有匹配结果；确认目录已用当前画面匹配模型建过画面数据（运行 index_folder 增量补齐）";

struct SearchByImageOut {
  std::string Mode = "visual";
  int64_t Total = 0;
  ShapedHits Hits;
  std::string Note;  // kNoVisualMatchNote when a search found nothing
};
BOOST_DESCRIBE_STRUCT(SearchByImageOut, (), (Mode, Total, Hits, Note))

inline json::FieldTable JsonFields(const SearchByImageOut*) {
  return {{"Mode", {.name = "mode"}},
          {"Total", {.name = "total"}},
          {"Hits", {.name = "hits"}},
          {"Note", {.name = "note", .omit_empty = true}}};
}

namespace internal {

// The folder list of the query and form parameters: `folder` when not
// empty, then the items of `folders` split at commas, trimmed, empty items
// dropped.
[[nodiscard]] std::vector<std::string> FolderParams(std::string_view folder, std::string_view folders);
// The limit of the query and form parameters: kDefaultSearchLimit when
// absent, not an integer or below 1; at most kMaxGetSearchLimit.
[[nodiscard]] int64_t FormLimit(std::string_view text);

}  // namespace internal
}  // namespace tavik::server
