// OverviewAPI: the dashboard summary (/api/overview) and the MCP tool list
// (GET /api/tools).
//
// Borrows the live settings, the folder registry, the task runner and the
// program version, which must outlive the routes; `tools` lists the MCP
// server's tools at the time of the call. Thread-safe: no state of its own.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/mcp/tool.h"
#include "server/core/folder_registry.h"
#include "server/core/live_settings.h"

namespace tavik::server {

class TaskRunner;

using ToolsFunc = std::function<std::vector<mcp::Tool>()>;

struct OverviewParts {
  const LiveSettings& settings;
  const FolderRegistry& folders;
  TaskRunner& tasks;
  std::chrono::system_clock::time_point started_at;
  const std::string& version;  // read at each request
  bool watching = false;  // the run has a folder watcher
  ToolsFunc tools;
};

class OverviewAPI {
 public:
  explicit OverviewAPI(OverviewParts parts) : p_(std::move(parts)) {}

  void Overview(http::ResponseWriter& w, http::Request& r);
  void Tools(http::ResponseWriter& w, http::Request& r);

 private:
  const OverviewParts p_;
};

}  // namespace tavik::server
