/*
 * Builds the MCP server object and serves one streamable HTTP transport through two handlers, one
 * of them behind the host guard.
 */
#include "server/mcp_endpoint.h"

#include "platform/http/middleware.h"

namespace tavik::server {

std::string serverVersion = "dev";

std::unique_ptr<mcp::Server> NewMCPServer() {
  return std::make_unique<mcp::Server>(mcp::Implementation{std::string(kMCPServerName), serverVersion});
}

mcp::StreamableHTTPOptions MCPTransportOptions() {
  mcp::StreamableHTTPOptions o;
  o.idle_timeout = std::chrono::minutes(30);
  o.max_sessions_per_owner = kMCPSessionsPerClient;
  return o;
}

http::Handler MCPEndpointHandler(const mcp::Server& mcp, std::string listen_addr,
                                 mcp::StreamableHTTPOptions transport) {
  // The unguarded twin is dropped here, so this form offers no way round the guard.
  return MCPEndpointHandlers(mcp, std::move(listen_addr), std::move(transport)).guarded;
}

MCPEndpoints MCPEndpointHandlers(const mcp::Server& mcp, std::string listen_addr,
                                 mcp::StreamableHTTPOptions transport) {
  http::HostGuardOptions guard;
  guard.listen_addr = std::move(listen_addr);
  http::Handler open = mcp::StreamableHTTPHandler(mcp, std::move(transport));
  // `open` is named twice, not built twice: a second StreamableHTTPHandler call would give the two
  // handlers separate session tables.
  return {http::Chain(open, {http::HostGuard(std::move(guard))}), open};
}

}  // namespace tavik::server
