// The tool side of the MCP layer: what a tool is, what a call brings and
// what it answers. A handler receives the call's context (cancelled when the
// client cancels the call, drops its connection or ends its session, and
// when the server shuts down) and the request, and returns a result or an
// error:
//
//   mcp::ToolHandler h = [](const Context& ctx, const mcp::CallToolRequest& req)
//       -> Result<mcp::CallToolResult> {
//     mcp::CallToolResult r;
//     r.content.push_back(mcp::TextContent{"hello"});
//     r.content.push_back(mcp::ImageContent{jpeg_bytes, "image/jpeg"});
//     return r;
//   };
//
// A result with is_error set is a tool error: the call succeeded at the
// protocol level and the client (or its model) reads the message. An Error
// returned instead fails the call as a JSON-RPC internal error, for faults
// that are not the tool's answer (its output broke its own schema).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/json/value.h"

namespace tavik::mcp {

// A tool as clients list it.
struct Tool {
  std::string name = {};
  std::string description = {};
  // A schema of type "object"; null is sent as {"type": "object"}.
  json::Value input_schema = {};
  // A schema of type "object", or null for none.
  json::Value output_schema = {};
};

struct TextContent {
  std::string text;
};

// Raw bytes; sent in standard padded Base64.
struct ImageContent {
  std::string data = {};
  std::string mime_type = {};
};

using Content = std::variant<TextContent, ImageContent>;

struct CallToolRequest {
  std::string session_id;
  std::string name;
  // The arguments object as sent; null when the call has none, and for a
  // DirectToolHandler, which reads them from their text.
  json::Value arguments;
};

struct CallToolResult {
  std::vector<Content> content;
  std::optional<json::Value> structured_content;
  // The structured content as JSON text, as the typed layer wrote and
  // checked it; sent as it is, in place of structured_content. Empty
  // otherwise.
  std::string structured_text;
  // The one text item is structured_text itself (content is then empty):
  // a listing's megabytes are held once, not copied into an item.
  bool text_is_structured = false;
  // structured_text was written whole by a json::Writer, with no Raw text
  // in it, and may be quoted with json::Writer::WrittenString.
  bool structured_text_written = false;
  bool is_error = false;
};

// A result with the error flag and one text item holding `message`.
CallToolResult ToolError(std::string message);

// Called on the HTTP server's threads, any number at once.
using ToolHandler = std::function<Result<CallToolResult>(const Context&, const CallToolRequest&)>;

// A way in that reads `arguments`, the JSON text of an object, straight
// into what the tool takes, answering as its ToolHandler would answer their
// tree; nothing when it cannot tell, before the tool runs, and the
// ToolHandler then answers.
using DirectToolHandler = std::function<std::optional<Result<CallToolResult>>(
    const Context&, const CallToolRequest&, std::string_view arguments)>;

}  // namespace tavik::mcp
