#include "server/tools.h"

namespace tavik::server {

std::vector<mcptool::ToolRow<Server>> ToolRows() { return {}; }

void RegisterTools(Server& owner, mcp::Server& mcp, std::vector<mcp::Tool>& tools) {
  mcptool::RegisterTools(owner, mcp, ToolRows(), tools);
}

}  // namespace tavik::server
