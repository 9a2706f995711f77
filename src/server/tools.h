// The built-in MCP tools of the service, in the order clients list them:
// index_folder, index_status, list_videos, search, search_by_image,
// get_video, get_frames, remove_video, get_video_source, find_similar,
// get_frequent_clips, download_clip. Each row comes with its tool's handler.
#pragma once

#include <vector>

#include "mcptool/registry.h"
#include "platform/mcp/server.h"

namespace tavik::server {

class Server;

// The table, in registration order.
std::vector<mcptool::ToolRow<Server>> ToolRows();

// Registers every row on `mcp` with its handler bound to `owner` and appends
// each tool to `tools`. Called once while the Server is built, before any
// request is served.
void RegisterTools(Server& owner, mcp::Server& mcp, std::vector<mcp::Tool>& tools);

}  // namespace tavik::server
