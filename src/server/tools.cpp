#include "server/tools.h"

#include "server/server.h"

namespace tavik::server {

namespace {

constexpr const char* kSearchText =
    "仅在 folders 指定的一个或多个已注册来源目录中跨视频联合搜索语音转写文本与 AI 画面描述（folders 必填且非空，不查询其他目录），"
    "返回带时间戳的命中片段；用于回答「哪个视频的哪个时间讲了什么/出现了什么」。多词查询按词 AND（各词均须出现）；"
    "语义与画面两条检索路径都有相关度下限（低于阈值的相似结果会被过滤），mode=keyword 时只走关键词、不附加画面匹配。";
constexpr const char* kSearchByImageText =
    "以图搜图：用一张查询图在 folders 必填指定的已注册来源目录中找相似画面（画面与文字在同一向量空间直接比对，不查询其他目录）。"
    "image_path 与 image_base64 二选一；返回命中的视频、时间段与网格图路径，配合 get_frames 查看画面。"
    "需已启用画面匹配模型（CLIP）并完成索引。";
constexpr const char* kFindSimilarText =
    "必填 folder 指定单个已注册来源目录，video_id 为 64 位小写 SHA-256；不跨目录查找。基于视频的 VSX 语义源文件（或特定镜头特征），"
    "在索引库中寻找语义/视觉相似的视频或片段。支持全片语义推荐与特定镜头「以镜找镜」。";
constexpr const char* kFrequentClipsText =
    "分析已索引视频库中被高频使用的片段/镜头榜单（按画面相似度聚类，台词不参与相似判定）。"
    "支持按视频修改时间区间（days/start_date/end_date）、片段平均顺位（order：all/first/top3/mid/late）"
    "及时间轴位置（position：all/hook_3s/early_10s/mid_30s/late_30s_plus）进行统计筛选，返回代表性台词、动作、关联视频与详细出现记录。";

}  // namespace

std::vector<mcptool::ToolRow<Server>> ToolRows() {
  return {
      // 4, 5
      mcptool::Row<searchArgs, searchOut>("search", kSearchText, {{"hits", mcptool::OutArray()}}, &Server::toolSearch),
      mcptool::Row<searchByImageArgs, searchByImageOut>("search_by_image", kSearchByImageText,
                                                        {{"hits", mcptool::OutArray()}}, &Server::toolSearchByImage),
      // 10, 11
      mcptool::Row<findSimilarArgs, findSimilarOut>("find_similar", kFindSimilarText, {}, &Server::toolFindSimilar),
      mcptool::Row<frequentClipsArgs, FrequentClipsResult>("get_frequent_clips", kFrequentClipsText, {},
                                                           &Server::toolGetFrequentClips),
  };
}

void RegisterTools(Server& owner, mcp::Server& mcp, std::vector<mcp::Tool>& tools) {
  mcptool::RegisterTools(owner, mcp, ToolRows(), tools);
}

}  // namespace tavik::server
