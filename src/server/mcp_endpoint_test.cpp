/*
 * Puts the endpoint behind a real HTTP server and talks to it in hand-written HTTP/1.1 requests,
 * so that the Host, Origin and session headers are exactly what each case sets. Initialize builds
 * the opening request, and Exchange sends one request over a connection of its own and returns the
 * reply. The cases cover the announced name and version, the guard's refusals, and sessions that
 * belong to one handler.
 */
#include "server/mcp_endpoint.h"

#include <gtest/gtest.h>

#include "platform/http/server.h"
#include "platform/http/testing/raw_conn.h"

namespace tavik::server {
namespace {

using http::testing::RawConn;
using http::testing::RawReply;

std::string Initialize(std::string_view host, std::string_view origin = "") {
  const std::string body =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
      R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
  std::string req = "POST /mcp HTTP/1.1\r\nHost: " + std::string(host) +
                    "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n";
  // An empty origin leaves the header out altogether, which is a different case from the literal
  // Origin "null" below.
  if (!origin.empty()) req += "Origin: " + std::string(origin) + "\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return req;
}

RawReply Exchange(uint16_t port, const std::string& request) {
  RawConn conn(port);
  EXPECT_TRUE(conn.Send(request));
  std::optional<RawReply> r = conn.ReadReply();
  EXPECT_TRUE(r.has_value());
  // EXPECT_TRUE does not end the function, so a missing reply still gets here and must not be
  // dereferenced.
  return r ? *r : RawReply{};
}

TEST(MCPEndpointTest, AnnouncesTavikWithTheProgramVersion) {
  auto mcp = NewMCPServer();
  EXPECT_EQ(mcp->implementation().name, "tavik");
  EXPECT_EQ(mcp->implementation().version, "dev");
  serverVersion = "1.4.0";
  EXPECT_EQ(NewMCPServer()->implementation().version, "1.4.0");
  // The version is a global of the whole test program, so later tests need "dev" put back.
  serverVersion = "dev";
  EXPECT_EQ(MCPTransportOptions().idle_timeout, std::chrono::minutes(30));
}

TEST(MCPEndpointTest, RefusesForeignHostsAndOriginsWith403) {
  auto mcp = NewMCPServer();
  auto http = http::Server::Start({}, MCPEndpointHandler(*mcp, "127.0.0.1:8765"));
  ASSERT_TRUE(http.has_value());
  const uint16_t port = (*http)->port();
  const std::string self = "127.0.0.1:" + std::to_string(port);
  struct Row {
    std::string host, origin;
    int status;
  };
  // A localhost Origin passes even on another port (5173), while "null" is refused although its
  // Host is right. A good Host does not make up for a foreign Origin.
  for (const Row& row : {Row{self, "", 200}, Row{"localhost:" + std::to_string(port), "http://localhost:5173", 200},
                         Row{self, "http://" + self, 200}, Row{"evil.example.com", "http://evil.example.com", 403},
                         Row{"evil.example.com", "", 403}, Row{self, "http://evil.example.com", 403},
                         Row{self, "null", 403}}) {
    SCOPED_TRACE(row.host + " " + row.origin);
    RawReply r = Exchange(port, Initialize(row.host, row.origin));
    EXPECT_EQ(r.status, row.status) << r.body;
    // A session id on a 403 would mean that the refused request had still opened a session.
    EXPECT_EQ(r.headers.Has("Mcp-Session-Id"), row.status == 200);
  }
  (*http)->Shutdown(std::chrono::seconds(1));
}

TEST(MCPEndpointTest, EachHandlerHasItsOwnSessions) {
  auto mcp = NewMCPServer();
  auto a = http::Server::Start({}, MCPEndpointHandler(*mcp, "127.0.0.1:0"));
  auto b = http::Server::Start({}, MCPEndpointHandler(*mcp, "127.0.0.1:0"));
  ASSERT_TRUE(a.has_value() && b.has_value());
  RawReply init = Exchange((*a)->port(), Initialize("127.0.0.1"));
  ASSERT_EQ(init.status, 200);
  const std::string ping = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";
  auto ping_on = [&](uint16_t port) {
    return Exchange(port, "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nAccept: "
                          "application/json, text/event-stream\r\nMcp-Session-Id: " +
                              std::string(init.headers.Get("Mcp-Session-Id")) +
                              "\r\nContent-Length: " + std::to_string(ping.size()) + "\r\n\r\n" + ping)
        .status;
  };
  EXPECT_EQ(ping_on((*a)->port()), 200);
  // The id was issued by the first handler; to the second it is an unknown session, hence 404,
  // although both serve the same MCP server.
  EXPECT_EQ(ping_on((*b)->port()), 404);
  (*a)->Shutdown(std::chrono::seconds(1));
  (*b)->Shutdown(std::chrono::seconds(1));
}

}  // namespace
}  // namespace tavik::server
