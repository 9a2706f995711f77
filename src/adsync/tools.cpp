/*
 * Describes two ad-sync tools to the MCP host and answers their calls. The field tables give the
 * record members their JSON names, the tool builders derive both schemas from the record types,
 * and addTools pairs each tool with a lambda that calls into the plugin. A call checks that the
 * manager exists, fills in defaults, asks the manager for the data and moves it into the reply,
 * with a note where one applies. Errors from the manager end the call and are passed on.
 */
#include "adsync/tools.h"

#include "adsync/plugin.h"
#include "mcptool/handler.h"
#include "mcptool/schema.h"

namespace tavik::adsync {

json::FieldTable JsonFields(const listAdCreativesArgs*) {
  return {{"Folder", {.name = "folder", .omit_empty = true, .description = "限定账号同步目标文件夹；空=全部"}},
          {"Platform",
           {.name = "platform",
            .omit_empty = true,
            .description = "平台过滤：meta / google / oceanengine / qianchuan / tencent；空=全部"}},
          {"Days", {.name = "days", .omit_empty = true, .description = "指标统计窗口天数（7/30/90），默认 7"}},
          {"OrderBy",
           {.name = "order_by",
            .omit_empty = true,
            .description = "排序：spend（消耗，默认）/ clicks / conversions / impressions / video_views"}},
          {"Limit", {.name = "limit", .omit_empty = true, .description = "返回条数上限，默认 50，最大 500"}}};
}

json::FieldTable JsonFields(const listAdCreativesOut*) {
  // Items has no omit_empty, so an empty result still shows its list; only the note may be left
  // out.
  return {{"Items", {.name = "items"}}, {"Note", {.name = "note", .omit_empty = true}}};
}

json::FieldTable JsonFields(const getAdInsightsArgs*) {
  // Scope and ScopeID lack omit_empty, unlike the other two. toolGetAdInsights still has to refuse
  // empty ones itself, since the host path only decodes the arguments.
  return {{"Scope",
           {.name = "scope",
            .description = "统计对象：asset（素材，scope_id=素材 id）/ ad（广告）/ campaign（广告系列）"}},
          {"ScopeID",
           {.name = "scope_id", .description = "对象 id：素材 id（list_ad_creatives 返回）或平台广告/系列 id"}},
          {"Folder",
           {.name = "folder", .omit_empty = true, .description = "限定账号同步目标文件夹；空=在全部目标中查找"}},
          {"Days", {.name = "days", .omit_empty = true, .description = "回看天数，默认 30"}}};
}

json::FieldTable JsonFields(const getAdInsightsOut*) {
  return {{"Points", {.name = "points"}}, {"Note", {.name = "note", .omit_empty = true}}};
}

mcp::Tool listAdCreativesTool() {
  return mcp::Tool{
      .name = "list_ad_creatives",
      .description = "列出广告账号同步到本地的素材（Meta / Google Ads / 巨量引擎 / 巨量千川 / "
                     "腾讯广告）及其投放数据：窗口内曝光、点击、消耗、转化与视频播放，按指标排序。返回素材 "
                     "id、名称、类型、本地文件路径 file_path 与关联视频 video_id（可与 get_video / search "
                     "联动分析素材内容）。需先在配置面板「广告素材」页配置账号并完成同步。",
      .input_schema = mcptool::ToolSchema<listAdCreativesArgs>(),
      .output_schema = mcptool::OutSchema<listAdCreativesOut>({{"items", mcptool::OutArray()}}),
  };
}

mcp::Tool getAdInsightsTool() {
  return mcp::Tool{
      .name = "get_ad_insights",
      .description = "查询单个素材 / 广告 / 广告系列的每日投放指标序列（曝光、点击、消耗、转化、视频播放），"
                     "用于趋势与生命周期分析。需先在配置面板「广告素材」页配置账号并完成同步。",
      .input_schema = mcptool::ToolSchema<getAdInsightsArgs>(),
      .output_schema = mcptool::OutSchema<getAdInsightsOut>({{"points", mcptool::OutArray()}}),
  };
}

void adsyncPlugin::addTools(plugin::Host& host) {
  // Both lambdas keep a bare this, so the plugin must outlive any call the host can still make to
  // them.
  host.AddTool(listAdCreativesTool(),
               mcptool::Handler<listAdCreativesArgs, listAdCreativesOut>(
                   [this](const Context& ctx, const mcp::CallToolRequest& req, const listAdCreativesArgs& args,
                          mcp::CallToolResult& result) { return toolListAdCreatives(ctx, req, args, result); }));
  host.AddTool(getAdInsightsTool(),
               mcptool::Handler<getAdInsightsArgs, getAdInsightsOut>(
                   [this](const Context& ctx, const mcp::CallToolRequest& req, const getAdInsightsArgs& args,
                          mcp::CallToolResult& result) { return toolGetAdInsights(ctx, req, args, result); }));
}

Result<listAdCreativesOut> adsyncPlugin::toolListAdCreatives(const Context&, const mcp::CallToolRequest&,
                                                             const listAdCreativesArgs& args, mcp::CallToolResult&) {
  if (!mgr_) return Fail(std::string(kToolsNotEnabledText));
  // An argument left out arrives as 0 and, like a negative one, becomes 7. Limit gets no default
  // here and is passed on as it came.
  const int64_t days = args.Days > 0 ? args.Days : 7;
  const std::string order = args.OrderBy.empty() ? "spend" : args.OrderBy;
  Result<std::vector<AssetView>> rows = mgr_->Assets(args.Folder, args.Platform, days, order, args.Limit);
  if (!rows) return Fail(rows.error());
  listAdCreativesOut out;
  out.Items = std::move(*rows);
  // Reads out.Items because *rows has been moved from by now. A note is set in both cases, unlike
  // for insights.
  out.Note = std::string(out.Items.empty() ? kNoCreativesNote : kCreativesNote);
  return out;
}

Result<getAdInsightsOut> adsyncPlugin::toolGetAdInsights(const Context&, const mcp::CallToolRequest&,
                                                         const getAdInsightsArgs& args, mcp::CallToolResult&) {
  if (!mgr_) return Fail(std::string(kToolsNotEnabledText));
  // Only emptiness is tested here; a scope text outside the three choices goes on to the manager.
  if (args.Scope.empty() || args.ScopeID.empty()) return Fail(std::string(kScopeRequiredText));
  const int64_t days = args.Days > 0 ? args.Days : 30;
  Result<std::vector<DailyPoint>> points = mgr_->Insights(args.Folder, args.Scope, args.ScopeID, days);
  if (!points) return Fail(points.error());
  getAdInsightsOut out;
  out.Points = std::move(*points);
  // Stays empty when there are points, and omit_empty then keeps it out of the JSON.
  if (out.Points.empty()) out.Note = std::string(kNoInsightsNote);
  return out;
}

}  // namespace tavik::adsync
