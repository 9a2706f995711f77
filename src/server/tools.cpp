/*
 * Ties MCP tool names and their client-facing descriptions to the Server member functions that
 * answer them. ToolRows builds the table, pairing each handler with its argument and result types,
 * and RegisterTools passes it with the owning Server to the shared registry code. No state is kept
 * here: the table is built anew on each call. The descriptions are part of the contract with
 * clients, so a change in a handler's behaviour may need a change in its text.
 */
#include "server/tools.h"

#include "server/server.h"

namespace tavik::server {

namespace {

// Tells clients that the work runs in the background and that the returned task_id is what
// index_status takes, so the two texts belong together.
constexpr std::string_view kIndexFolderText =
    "对一个本地视频目录建索引（语音转写 + 抽帧拼图 + 可选 AI 画面描述）。异步执行，返回 task_id；用 index_status "
    "查询进度。目录首次使用会自动注册。";
constexpr std::string_view kIndexStatusText = "查询索引任务进度；不带 task_id 返回全部任务。";
constexpr std::string_view kListVideosText =
    "列出 folders 指定的一个或多个已注册来源目录中已索引的视频（SHA-256 字符串 video_id、状态、时长、转写/"
    "画面段数量、视频源文件生成状态）。folders 必填且非空；不会查询其他目录。";
// The opening sentence on `folder` and `video_id` is repeated word for word in the four texts that
// follow; change all five together.
constexpr std::string_view kGetVideoText =
    "必填 folder 指定单个已注册来源目录，video_id 为 64 位小写 SHA-256；不跨目录查找。获取单个视频详情：元数据、"
    "完整带时间戳转写、画面描述时间线。";
constexpr std::string_view kGetFramesText =
    "必填 folder 指定单个已注册来源目录，video_id 为 64 位小写 SHA-256；不跨目录查找。返回某视频指定时间段的关键帧"
    "网格图（JPEG 图片内容），网格内每帧右下角印有时间戳水印，可直接查看画面。";
constexpr std::string_view kRemoveVideoText =
    "必填 folder 指定单个已注册来源目录，video_id 为 64 位小写 SHA-256；不跨目录查找。把某个视频从索引中移除"
    "（删除其转写/画面数据与帧图，不动原视频文件）。";
// Names the panel's menu path for generating the source file, so renaming those entries means
// editing this text too.
constexpr std::string_view kGetVideoSourceText =
    "必填 folder 指定单个已注册来源目录，video_id 为 64 位小写 SHA-256；不跨目录查找。获取视频的 VSX 源文件全文"
    "（.vsx XML）：镜头时间轴、台词、人物/场景/道具与整体风格的分层描述，可编辑后作为重新生成视频的输入。需先生成"
    "源文件（面板「设置 → 画面理解 → 自动生成视频源文件」，或在「视频」页手动生成）。";
// The 600-second limit and the default folder are only stated here; nothing in this table enforces
// them, so they must match what toolDownloadClip does.
constexpr std::string_view kDownloadClipText =
    "必填 folder 指定单个已注册来源目录，video_id 为 64 位小写 SHA-256；不跨目录查找。把视频的 [start_sec, "
    "end_sec] 秒区间精确剪出为独立 mp4 文件（重编码保证起点精度，无音轨视频自动只处理画面），返回落盘路径；output "
    "可指定保存位置（目录或文件路径），缺省存到该视频目录 .tavik/clips/。单段最长 600 秒。";

}  // namespace

// The braces in the third argument name result fields and the output shape declared for them; {}
// declares none. `segments` and `shots` are declared nullable, unlike `videos`. The texts are
// wrapped in std::string because a string_view does not convert to one implicitly.
std::vector<mcptool::ToolRow<Server>> ToolRows() {
  using mcptool::Row;
  return {
      Row<indexFolderArgs, indexFolderOut>("index_folder", std::string(kIndexFolderText), {},
                                           &Server::toolIndexFolder),
      Row<indexStatusArgs, indexStatusOut>("index_status", std::string(kIndexStatusText), {},
                                           &Server::toolIndexStatus),
      Row<listVideosArgs, listVideosOut>("list_videos", std::string(kListVideosText),
                                         {{"videos", mcptool::OutArray()}}, &Server::toolListVideos),
      Row<getVideoArgs, getVideoOut>("get_video", std::string(kGetVideoText),
                                     {{"video", mcptool::OutObject()},
                                      {"segments", mcptool::OutNullableArray()},
                                      {"shots", mcptool::OutNullableArray()}},
                                     &Server::toolGetVideo),
      Row<getFramesArgs, getFramesOut>("get_frames", std::string(kGetFramesText), {}, &Server::toolGetFrames),
      Row<removeVideoArgs, removeVideoOut>("remove_video", std::string(kRemoveVideoText), {},
                                           &Server::toolRemoveVideo),
      Row<getVideoSourceArgs, getVideoSourceOut>("get_video_source", std::string(kGetVideoSourceText),
                                                 {{"source", mcptool::OutObject()}}, &Server::toolGetVideoSource),
      Row<downloadClipArgs, downloadClipOut>("download_clip", std::string(kDownloadClipText), {},
                                             &Server::toolDownloadClip),
  };
}

// The table is a temporary that is gone once this statement ends; `tools` is the caller's list,
// filled through the reference.
void RegisterTools(Server& owner, mcp::Server& mcp, std::vector<mcp::Tool>& tools) {
  mcptool::RegisterTools(owner, mcp, ToolRows(), tools);
}

}  // namespace tavik::server
