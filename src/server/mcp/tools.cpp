/*
 * Holds the catalogue of built-in MCP tools: what clients are told about each one and which
 * handler answers it. ToolRows joins a description from the constants with a tool name, its
 * argument and result types and a pointer to an MCPTools member. RegisterTools hands those rows to
 * mcptool together with the object the handlers run on. The order of the rows is the order of
 * registration.
 */
#include "server/mcp/tools.h"

namespace tavik::server {

namespace {

// Adjacent literals are joined with nothing between them, so a sentence may break across lines
// anywhere. Tool names mentioned in these texts, such as index_status here, have to match the
// names in ToolRows.
constexpr std::string_view kIndexFolderText =
    "对一个本地视频目录建索引（语音转写 + 抽帧拼图 + 可选 AI 画面描述）。异步执行，返回 task_id；用 index_status "
    "查询进度。目录首次使用会自动注册。";
constexpr std::string_view kIndexStatusText = "查询索引任务进度；不带 task_id 返回全部任务。";
constexpr std::string_view kListVideosText =
    "列出 folders 指定的一个或多个已注册来源目录中已索引的视频（SHA-256 字符串 video_id、状态、时长、转写/"
    "画面段数量、视频源文件生成状态）。folders 必填且非空；不会查询其他目录。";
constexpr std::string_view kGetVideoText =
    "必填 folder 指定单个已注册来源目录，video_id 为 64 位小写 SHA-256；不跨目录查找。获取单个视频详情：元数据、"
    "完整带时间戳转写、画面描述时间线。";
constexpr std::string_view kGetFramesText =
    "必填 folder 指定单个已注册来源目录，video_id 为 64 位小写 SHA-256；不跨目录查找。返回某视频指定时间段的关键帧"
    "网格图（JPEG 图片内容），网格内每帧右下角印有时间戳水印，可直接查看画面。";
constexpr std::string_view kRemoveVideoText =
    "必填 folder 指定单个已注册来源目录，video_id 为 64 位小写 SHA-256；不跨目录查找。把某个视频从索引中移除"
    "（删除其转写/画面数据与帧图，不动原视频文件）。";
constexpr std::string_view kGetVideoSourceText =
    "必填 folder 指定单个已注册来源目录，video_id 为 64 位小写 SHA-256；不跨目录查找。获取视频的 VSX 源文件全文"
    "（.vsx XML）：镜头时间轴、台词、人物/场景/道具与整体风格的分层描述，可编辑后作为重新生成视频的输入。需先生成"
    "源文件（面板「设置 → 画面理解 → 自动生成视频源文件」，或在「视频」页手动生成）。";
// The 600 second limit and the default .tavik/clips/ location are only described here; the table
// does not apply them, so this text must change along with the export code.
constexpr std::string_view kDownloadClipText =
    "必填 folder 指定单个已注册来源目录，video_id 为 64 位小写 SHA-256；不跨目录查找。把视频的 [start_sec, "
    "end_sec] 秒区间精确剪出为独立 mp4 文件（重编码保证起点精度，无音轨视频自动只处理画面），返回落盘路径；output "
    "可指定保存位置（目录或文件路径），缺省存到该视频目录 .tavik/clips/。单段最长 600 秒。";
// The rule that `folders` is required and not empty is the one ToolSearch checks; change the two
// together.
constexpr std::string_view kSearchText =
    "仅在 folders 指定的一个或多个已注册来源目录中跨视频联合搜索语音转写文本与 AI 画面描述（folders 必填且非空，不查询其他目录），"
    "返回带时间戳的命中片段；用于回答「哪个视频的哪个时间讲了什么/出现了什么」。多词查询按词 AND（各词均须出现）；"
    "语义与画面两条检索路径都有相关度下限（低于阈值的相似结果会被过滤），mode=keyword 时只走关键词、不附加画面匹配。";
constexpr std::string_view kSearchByImageText =
    "以图搜图：用一张查询图在 folders 必填指定的已注册来源目录中找相似画面（画面与文字在同一向量空间直接比对，不查询其他目录）。"
    "image_path 与 image_base64 二选一；返回命中的视频、时间段与网格图路径，配合 get_frames 查看画面。"
    "需已启用画面匹配模型（CLIP）并完成索引。";
constexpr std::string_view kFindSimilarText =
    "必填 folder 指定单个已注册来源目录，video_id 为 64 位小写 SHA-256；不跨目录查找。基于视频的 VSX 语义源文件（或特定镜头特征），"
    "在索引库中寻找语义/视觉相似的视频或片段。支持全片语义推荐与特定镜头「以镜找镜」。";
// The values listed for `order` and `position` are what clients will copy into their calls, so
// they have to follow what the frequent clips search accepts.
constexpr std::string_view kFrequentClipsText =
    "分析已索引视频库中被高频使用的片段/镜头榜单（按画面相似度聚类，台词不参与相似判定）。"
    "支持按视频修改时间区间（days/start_date/end_date）、片段平均顺位（order：all/first/top3/mid/late）"
    "及时间轴位置（position：all/hook_3s/early_10s/mid_30s/late_30s_plus）进行统计筛选，返回代表性台词、动作、关联视频与详细出现记录。";

}  // namespace

// Builds a fresh table on every call, copying each description into a std::string. In every row
// the two template types are the handler's argument type and the type inside its Result.
std::vector<mcptool::ToolRow<MCPTools>> ToolRows() {
  using mcptool::Row;
  // The braces after the description name result fields with a stated output form: `hits` and
  // `videos` are arrays, while `segments` and `shots` of get_video may also be null. Empty braces
  // state none. Moving a row changes the order clients see, and the tests pin search,
  // search_by_image, find_similar and get_frequent_clips in that sequence.
  return {
      Row<IndexFolderArgs, IndexFolderOut>("index_folder", std::string(kIndexFolderText), {},
                                           &MCPTools::ToolIndexFolder),
      Row<IndexStatusArgs, IndexStatusOut>("index_status", std::string(kIndexStatusText), {},
                                           &MCPTools::ToolIndexStatus),
      Row<ListVideosArgs, ListVideosOut>("list_videos", std::string(kListVideosText),
                                         {{"videos", mcptool::OutArray()}}, &MCPTools::ToolListVideos),
      Row<SearchArgs, SearchOut>("search", std::string(kSearchText), {{"hits", mcptool::OutArray()}}, &MCPTools::ToolSearch),
      Row<SearchByImageArgs, SearchByImageOut>("search_by_image", std::string(kSearchByImageText), {{"hits", mcptool::OutArray()}},
                                               &MCPTools::ToolSearchByImage),
      Row<GetVideoArgs, GetVideoOut>("get_video", std::string(kGetVideoText),
                                     {{"video", mcptool::OutObject()},
                                      {"segments", mcptool::OutNullableArray()},
                                      {"shots", mcptool::OutNullableArray()}},
                                     &MCPTools::ToolGetVideo),
      Row<GetFramesArgs, GetFramesOut>("get_frames", std::string(kGetFramesText), {}, &MCPTools::ToolGetFrames),
      Row<RemoveVideoArgs, RemoveVideoOut>("remove_video", std::string(kRemoveVideoText), {},
                                           &MCPTools::ToolRemoveVideo),
      Row<GetVideoSourceArgs, GetVideoSourceOut>("get_video_source", std::string(kGetVideoSourceText),
                                                 {{"source", mcptool::OutObject()}}, &MCPTools::ToolGetVideoSource),
      Row<FindSimilarArgs, FindSimilarOut>("find_similar", std::string(kFindSimilarText), {}, &MCPTools::ToolFindSimilar),
      Row<FrequentClipsArgs, FrequentClipsResult>("get_frequent_clips", std::string(kFrequentClipsText), {},
                                                  &MCPTools::ToolGetFrequentClips),
      Row<DownloadClipArgs, DownloadClipOut>("download_clip", std::string(kDownloadClipText), {},
                                             &MCPTools::ToolDownloadClip),
  };
}

void RegisterTools(MCPTools& owner, mcp::Server& mcp, std::vector<mcp::Tool>& tools) {
  // The table is a temporary that lives until this call returns, so a handler can rely on `owner`
  // later but not on the rows themselves.
  mcptool::RegisterTools(owner, mcp, ToolRows(), tools);
}

}  // namespace tavik::server
