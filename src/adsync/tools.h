// The ad-sync MCP tools: list_ad_creatives (the synced creatives with their
// metrics over a window, ranked) and get_ad_insights (one asset's, ad's or
// campaign's daily series). The plugin registers both in Init through the
// host; their functions are members of the plugin (plugin.h) and only read.
//
//   host.AddTool(listAdCreativesTool(), mcptool::Handler<listAdCreativesArgs, listAdCreativesOut>(fn));
//
// The host path decodes a call's arguments into the record and nothing
// more: the schemas inform the assistant, the functions check what matters.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "adsync/views.h"
#include "platform/json/record.h"
#include "platform/mcp/tool.h"

namespace tavik::adsync {

inline constexpr std::string_view kToolsNotEnabledText =
    "广告素材同步未启用：请先在配置面板「广告素材」页添加广告账号并完成一次同步";
inline constexpr std::string_view kScopeRequiredText = "scope 与 scope_id 必填（asset / ad / campaign）";
inline constexpr std::string_view kCreativesNote =
    "video_id（content_sha256）可与 get_video / search 联动查询素材内容；file_path 为本地文件绝对路径";
inline constexpr std::string_view kNoCreativesNote = "没有素材数据：确认账号已配置并完成过一次同步（面板「广告素材」页）";
inline constexpr std::string_view kNoInsightsNote = "窗口内无投放数据（可能素材未投放或未完成同步）";

struct listAdCreativesArgs {
  std::string Folder;
  std::string Platform;
  int64_t Days = 0;
  std::string OrderBy;
  int64_t Limit = 0;
};
BOOST_DESCRIBE_STRUCT(listAdCreativesArgs, (), (Folder, Platform, Days, OrderBy, Limit))
json::FieldTable JsonFields(const listAdCreativesArgs*);

struct listAdCreativesOut {
  std::vector<AssetView> Items;  // never null
  std::string Note;
};
BOOST_DESCRIBE_STRUCT(listAdCreativesOut, (), (Items, Note))
json::FieldTable JsonFields(const listAdCreativesOut*);

struct getAdInsightsArgs {
  std::string Scope;
  std::string ScopeID;
  std::string Folder;
  int64_t Days = 0;
};
BOOST_DESCRIBE_STRUCT(getAdInsightsArgs, (), (Scope, ScopeID, Folder, Days))
json::FieldTable JsonFields(const getAdInsightsArgs*);

struct getAdInsightsOut {
  std::vector<DailyPoint> Points;  // never null
  std::string Note;
};
BOOST_DESCRIBE_STRUCT(getAdInsightsOut, (), (Points, Note))
json::FieldTable JsonFields(const getAdInsightsOut*);

// Name, description and both schemas of each tool.
[[nodiscard]] mcp::Tool listAdCreativesTool();
[[nodiscard]] mcp::Tool getAdInsightsTool();

}  // namespace tavik::adsync
