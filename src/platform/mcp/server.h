// The MCP server: who it is, the tools it offers and the protocol methods,
// one message at a time. Sessions, HTTP and cancellation belong to the
// transport (streamable_http.h), which hands every message here.
//
//   mcp::Server server({.name = "tavik", .version = "1.2.0"});
//   server.AddTool({.name = "ping_tool", .description = "..."}, handler);
//   http::Handler h = mcp::StreamableHTTPHandler(server, {});
//
// Methods: "initialize" (the client's protocol version when supported,
// else the newest; capabilities {"tools": {}}; no instructions), "ping",
// "tools/list" (registration order, in one page) and "tools/call". Anything
// else is kMethodNotFound. The server offers only tools: no prompts,
// resources, logging or completions.
//
// Thread-safe: tools may be added while calls run; a call that has begun
// keeps the handler it found.
#pragma once

#include <array>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "platform/json/value.h"
#include "platform/mcp/jsonrpc.h"
#include "platform/mcp/tool.h"

namespace tavik::mcp {

// Newest first.
inline constexpr std::array<std::string_view, 3> kProtocolVersions = {"2025-11-25", "2025-06-18",
                                                                      "2025-03-26"};
// Assumed for requests that name no version.
inline constexpr std::string_view kFallbackProtocolVersion = "2025-03-26";

bool SupportedProtocolVersion(std::string_view version);

struct Implementation {
  std::string name;
  std::string version;
};

struct InitializeReply {
  std::string result_json;
  std::string protocol_version;
};

class Server {
 public:
  explicit Server(Implementation impl);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const Implementation& implementation() const { return impl_; }

  // Adds the tool, or replaces the tool of the same name in its place.
  // With `direct`, calls whose arguments come as text go to it first.
  void AddTool(Tool tool, ToolHandler handler, DirectToolHandler direct = {});
  // In registration order.
  std::vector<Tool> Tools() const;

  // The result of "initialize" for these params.
  [[nodiscard]] RpcResult<InitializeReply> Initialize(const json::Value& params) const;
  // Any other request; the result as JSON text.
  [[nodiscard]] RpcResult<std::string> Call(const Context& ctx, std::string_view method,
                                            json::Value params, std::string_view session_id) const;
  // "tools/call" with its params as JSON text (an object), answered as Call
  // answers their tree.
  [[nodiscard]] RpcResult<std::string> CallToolText(const Context& ctx, std::string_view params,
                                                    std::string_view session_id) const;
  // The same for the usual params, read already.
  [[nodiscard]] RpcResult<std::string> CallTool(const Context& ctx, const ToolCallParams& params,
                                                std::string_view session_id) const;

 private:
  struct Entry {
    Tool tool;
    ToolHandler handler;
    DirectToolHandler direct;
  };
  RpcResult<std::string> ListTools() const;
  RpcResult<std::string> CallTool(const Context& ctx, json::Value params,
                                  std::string_view session_id) const;
  std::shared_ptr<const Entry> Find(std::string_view name) const;

  const Implementation impl_;
  mutable std::shared_mutex mu_;  // guards tools_
  std::vector<std::shared_ptr<const Entry>> tools_;
};

// The JSON text of a tools/call result. The second form may make it in the
// buffer of the result's structured text.
std::string EncodeCallToolResult(const CallToolResult& result);
std::string EncodeCallToolResult(CallToolResult&& result);

}  // namespace tavik::mcp
