// The built-in MCP tools of the service, in the order clients list them:
// index_folder, index_status, list_videos, search, search_by_image,
// get_video, get_frames, remove_video, get_video_source, find_similar,
// get_frequent_clips, download_clip. MCPTools holds their handlers; the
// table binds each row to one of them.
//
//   MCPTools tools(registry, searches, {.attach = ..., .submit_index = ..., .task_views = ...});
//   RegisterTools(tools, mcp, registered);   // once, before serving
//
// Ownership: borrows the folder registry and the searches, which must
// outlive it and the MCP server the tools are registered on; the hooks are
// called, never kept past the object.
//
// Thread-safe: every handler may run on any thread at once; none holds a
// lock of its own. The hooks are set at construction. Handlers take the
// folder lock through the resolution (core/folder_resolution.h) and the
// searches' locks through them, in the order those parts state.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "mcptool/registry.h"
#include "platform/mcp/server.h"
#include "platform/mcp/tool.h"
#include "server/core/folder_registry.h"
#include "server/mcp/catalog_tools.h"
#include "server/mcp/clip_export.h"
#include "server/search/searches.h"
#include "server/tasks/task.h"
#include "server/tasks/task_view.h"

namespace tavik::server {

// What index_folder and index_status need of the service beyond the
// folders: the folder's registration and the task runner.
struct MCPToolHooks {
  // Registers the folder as given (watched, and announced to whoever keeps
  // the folder list), answering its canonical path or the registration's
  // error.
  std::function<Result<std::string>(std::string_view folder, bool no_vlm)> attach;
  // Submits the folder's index task.
  std::function<TaskSnapshot(std::string folder, bool no_vlm)> submit_index;
  // The views of every task, or of the one task with this id.
  std::function<std::vector<TaskView>(const std::string& task_id)> task_views;
};

class MCPTools {
 public:
  MCPTools(FolderRegistry& folders, Searches& searches, MCPToolHooks hooks);
  MCPTools(const MCPTools&) = delete;
  MCPTools& operator=(const MCPTools&) = delete;

  // The catalogue tools (catalog_tools.cpp) and download_clip
  // (clip_export.cpp). An error becomes the tool error.
  // toolIndexFolder
  [[nodiscard]] Result<IndexFolderOut> ToolIndexFolder(const Context& ctx, const mcp::CallToolRequest& req,
                                                       const IndexFolderArgs& args, mcp::CallToolResult& result);
  // toolIndexStatus
  [[nodiscard]] Result<IndexStatusOut> ToolIndexStatus(const Context& ctx, const mcp::CallToolRequest& req,
                                                       const IndexStatusArgs& args, mcp::CallToolResult& result);
  // toolListVideos
  [[nodiscard]] Result<ListVideosOut> ToolListVideos(const Context& ctx, const mcp::CallToolRequest& req,
                                                     const ListVideosArgs& args, mcp::CallToolResult& result);
  // toolGetVideo
  [[nodiscard]] Result<GetVideoOut> ToolGetVideo(const Context& ctx, const mcp::CallToolRequest& req,
                                                 const GetVideoArgs& args, mcp::CallToolResult& result);
  // toolGetFrames
  [[nodiscard]] Result<GetFramesOut> ToolGetFrames(const Context& ctx, const mcp::CallToolRequest& req,
                                                   const GetFramesArgs& args, mcp::CallToolResult& result);
  // toolRemoveVideo
  [[nodiscard]] Result<RemoveVideoOut> ToolRemoveVideo(const Context& ctx, const mcp::CallToolRequest& req,
                                                       const RemoveVideoArgs& args, mcp::CallToolResult& result);
  // toolGetVideoSource
  [[nodiscard]] Result<GetVideoSourceOut> ToolGetVideoSource(const Context& ctx, const mcp::CallToolRequest& req,
                                                             const GetVideoSourceArgs& args,
                                                             mcp::CallToolResult& result);
  // toolDownloadClip
  [[nodiscard]] Result<DownloadClipOut> ToolDownloadClip(const Context& ctx, const mcp::CallToolRequest& req,
                                                         const DownloadClipArgs& args, mcp::CallToolResult& result);

  // The tools search, search_by_image, find_similar and get_frequent_clips
  // (search_tools.cpp): the searches with the arguments as received, and
  // the tools' own text where they have one.
  // toolSearch
  [[nodiscard]] Result<SearchOut> ToolSearch(const Context& ctx, const mcp::CallToolRequest& req,
                                             const SearchArgs& args, mcp::CallToolResult& result);
  // toolSearchByImage
  [[nodiscard]] Result<SearchByImageOut> ToolSearchByImage(const Context& ctx, const mcp::CallToolRequest& req,
                                                           const SearchByImageArgs& args,
                                                           mcp::CallToolResult& result);
  // toolFindSimilar
  [[nodiscard]] Result<FindSimilarOut> ToolFindSimilar(const Context& ctx, const mcp::CallToolRequest& req,
                                                       const FindSimilarArgs& args, mcp::CallToolResult& result);
  // toolGetFrequentClips
  [[nodiscard]] Result<FrequentClipsResult> ToolGetFrequentClips(const Context& ctx,
                                                                 const mcp::CallToolRequest& req,
                                                                 const FrequentClipsArgs& args,
                                                                 mcp::CallToolResult& result);

 private:
  FolderRegistry& folders_;
  Searches& searches_;
  const MCPToolHooks hooks_;
};

// The table, in registration order.
std::vector<mcptool::ToolRow<MCPTools>> ToolRows();

// Registers every row on `mcp` with its handler bound to `owner` and appends
// each tool to `tools`. Called once while the Server is built, before any
// request is served.
void RegisterTools(MCPTools& owner, mcp::Server& mcp, std::vector<mcp::Tool>& tools);

}  // namespace tavik::server
