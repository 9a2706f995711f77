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
  return o;
}

http::Handler MCPEndpointHandler(const mcp::Server& mcp, std::string listen_addr,
                                 mcp::StreamableHTTPOptions transport) {
  http::HostGuardOptions guard;
  guard.listen_addr = std::move(listen_addr);
  return http::Chain(mcp::StreamableHTTPHandler(mcp, std::move(transport)), {http::HostGuard(std::move(guard))});
}

http::Handler MCPGatedHandler(http::Handler endpoint, const http::Middleware& gate) {
  if (!gate) return endpoint;
  return gate(std::move(endpoint));
}

}  // namespace tavik::server
