// The tool table of a service object: one row per tool, registered in table
// order with typed registration and kept in the service's tool list.
//
//   std::vector<mcptool::ToolRow<MCPTools>> rows = {
//       mcptool::Row<ListVideosArgs, ListVideosOut>("list_videos", kListVideosText,
//                                                   {{"videos", mcptool::OutArray()}},
//                                                   &MCPTools::ToolListVideos),
//   };
//   mcptool::RegisterTools(owner, mcp, rows, tools);
//
// Each row's tool carries its name, its description, ToolSchema of its
// argument record and OutSchema of its result record with the row's
// overrides, and nothing else (no title, annotations or icons). Its handler
// is the row's method bound to the owner, which must outlive the MCP server.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "mcptool/schema.h"
#include "platform/mcp/server.h"
#include "platform/mcp/typed_tool.h"

namespace tavik::mcptool {

template <typename Owner>
struct ToolRow {
  std::string name;
  std::string description;
  // Registers the tool on the server with its handler bound to the owner.
  std::function<Result<mcp::Tool>(Owner&, mcp::Server&, const ToolRow&)> add;
};

template <typename Owner, typename Args, typename Out>
using ToolMethod = Result<Out> (Owner::*)(const Context&, const mcp::CallToolRequest&, const Args&,
                                          mcp::CallToolResult&);

template <typename Args, typename Out, typename Owner>
ToolRow<Owner> Row(std::string name, std::string description, std::map<std::string, json::Value> overrides,
                   ToolMethod<Owner, Args, Out> method) {
  return ToolRow<Owner>{
      std::move(name), std::move(description),
      [overrides = std::move(overrides), method](Owner& owner, mcp::Server& server,
                                                 const ToolRow<Owner>& row) -> Result<mcp::Tool> {
        mcp::Tool tool{.name = row.name,
                       .description = row.description,
                       .input_schema = ToolSchema<Args>(),
                       .output_schema = OutSchema<Out>(overrides)};
        Owner* bound = &owner;
        Result<void> ok = mcp::AddTool<Args, Out>(
            server, tool,
            [bound, method](const Context& ctx, const mcp::CallToolRequest& req, const Args& args,
                            mcp::CallToolResult& result) -> Result<Out> {
              return (bound->*method)(ctx, req, args, result);
            });
        if (!ok) return Fail(ok.error());
        return tool;
      }};
}

// Registers every row in order and appends its tool to `tools`. A row whose
// schema cannot be checked is a fault of the table, not of any input: it
// aborts with a message.
template <typename Owner>
void RegisterTools(Owner& owner, mcp::Server& server, const std::vector<ToolRow<Owner>>& rows,
                   std::vector<mcp::Tool>& tools) {
  for (const ToolRow<Owner>& row : rows) {
    Result<mcp::Tool> tool = row.add(owner, server, row);
    if (!tool) {
      std::fprintf(stderr, "mcptool: tool %s cannot be registered: %s\n", row.name.c_str(),
                   tool.error().message().c_str());
      std::abort();
    }
    tools.push_back(std::move(*tool));
  }
}

}  // namespace tavik::mcptool
