// A raw tool handler made from a typed tool function, for tools that reach
// the MCP server through the plugin host rather than typed registration.
//
//   host.AddTool({.name = "list_ad_creatives", .description = d,
//                 .input_schema = mcptool::ToolSchema<listArgs>(),
//                 .output_schema = mcptool::OutSchema<listOut>({{"items", mcptool::OutArray()}})},
//                mcptool::Handler<listArgs, listOut>(fn));
//
// The handler decodes the arguments into a value-initialised In (absent or
// null arguments leave it so; a decoding failure is the tool error
// "unmarshaling arguments: " and the decoder's message), calls the function,
// turns its error into a tool error (one text item, no structured content),
// and sets the encoded result as structured content ("marshaling output: "
// fails the call when it cannot be encoded), adding it as the one text item
// when the function supplied no content. It checks neither the arguments
// nor the result against the tool's schemas.
#pragma once

#include <utility>

#include "platform/json/record.h"
#include "platform/mcp/tool.h"
#include "platform/mcp/typed_tool.h"

namespace tavik::mcptool {

template <typename In, typename Out>
mcp::ToolHandler Handler(mcp::TypedToolHandler<In, Out> fn) {
  return [fn = std::move(fn)](const Context& ctx, const mcp::CallToolRequest& req) -> Result<mcp::CallToolResult> {
    In in{};
    if (!req.arguments.is_null()) {
      if (Result<void> decoded = json::Decode(req.arguments, in); !decoded) {
        return mcp::ToolError("unmarshaling arguments: " + decoded.error().message());
      }
    }
    mcp::CallToolResult result;
    Result<Out> out = fn(ctx, req, in, result);
    if (!out) return mcp::ToolError(out.error().message());
    return mcp::internal::FinishStructured(json::Marshal(*out), std::move(result), nullptr);
  };
}

}  // namespace tavik::mcptool
