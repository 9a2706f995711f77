// The service's MCP endpoint: the one MCP server "tavik" and the handlers
// that serve it at /mcp. The Server object holds the MCP server from New on
// and builds its MCPHandler from these functions and its access gate.
//
//   std::unique_ptr<mcp::Server> mcp = server::NewMCPServer();
//   MCPEndpoints e = server::MCPEndpointHandlers(*mcp, cfg.Addr, MCPTransportOptions());
//   mux.Handle("/mcp", access.Gate(std::move(e.guarded), std::move(e.open)));
#pragma once

#include <memory>
#include <string>

#include "platform/http/response.h"
#include "platform/mcp/server.h"
#include "platform/mcp/streamable_http.h"

namespace tavik::server {

// The program version the MCP server announces (and the overview and the
// update status show): "dev" until the command line sets it at start.
// REQUIRES: set before any MCP server is built, never while serving.
extern std::string serverVersion;

inline constexpr std::string_view kMCPServerName = "tavik";

// An MCP server named "tavik" with version serverVersion, no instructions;
// only tools are ever added to it.
std::unique_ptr<mcp::Server> NewMCPServer();

// Sessions one client (one peer, or one access key) may hold at once: far
// more than an assistant application opens, and a tenth of the table.
inline constexpr size_t kMCPSessionsPerClient = 100;

// The transport's settings for the service: sessions closed after 30
// minutes without a request, at most kMCPSessionsPerClient per client, the
// rest as the transport has them.
mcp::StreamableHTTPOptions MCPTransportOptions();

// A new streamable HTTP transport over `mcp`, with a session table of its
// own, behind http::HostGuard for the listen address: without the guard any
// web page the user opens could drive every tool by DNS rebinding, so a
// foreign Host or Origin gets 403. `mcp` must outlive the handler.
http::Handler MCPEndpointHandler(const mcp::Server& mcp, std::string listen_addr,
                                 mcp::StreamableHTTPOptions transport = MCPTransportOptions());

// One transport (one session table) reached two ways: `guarded` behind
// http::HostGuard as above, `open` without it, for requests that carried a
// valid access key (a page driven by DNS rebinding has none).
struct MCPEndpoints {
  http::Handler guarded;
  http::Handler open;
};
MCPEndpoints MCPEndpointHandlers(const mcp::Server& mcp, std::string listen_addr,
                                 mcp::StreamableHTTPOptions transport = MCPTransportOptions());

}  // namespace tavik::server
