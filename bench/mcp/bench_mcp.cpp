// tools/call of a trivial typed tool over loopback keep-alive connections.
//
//   bench_mcp serve [json|sse]           serve the MCP layer as the service
//                                        mounts it; prints "listening <url>"
//                                        and runs until SIGINT or SIGTERM
//   bench_mcp drive <port> <connections> <seconds> <server pid>
//                                        one session and one thread per
//                                        connection, calling "add" back to
//                                        back after a one-second warm-up;
//                                        prints "result <calls/s> <p50 us>
//                                        <p99 us> <errors> <calls per server
//                                        CPU-second> <server CPUs busy>"
//   bench_mcp drive-plain <port> <connections> <seconds> <server pid>
//                                        the same over the plain JSON route
//                                        /add of the same server, no session
//
// bench/mcp/run drives this server and the MCP SDK's own server in one run.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/mcp/client.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/mcp/typed_tool.h"
#include "server/mcp_endpoint.h"

namespace bench {

using namespace tavik;

struct AddArgs {
  int64_t a = 0;
  int64_t b = 0;
};
BOOST_DESCRIBE_STRUCT(AddArgs, (), (a, b))
struct AddOut {
  int64_t sum = 0;
};
BOOST_DESCRIBE_STRUCT(AddOut, (), (sum))

int Serve(bool sse) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::unique_ptr<mcp::Server> mcp = server::NewMCPServer();
  Result<void> ok = mcp::AddTool<AddArgs, AddOut>(
      *mcp, {.name = "add", .description = "Adds two integers."},
      [](const Context&, const mcp::CallToolRequest&, const AddArgs& in, mcp::CallToolResult&) -> Result<AddOut> {
        return AddOut{in.a + in.b};
      });
  if (!ok) return 1;
  mcp::StreamableHTTPOptions transport = server::MCPTransportOptions();
  transport.json_response = !sse;
  http::Router router;
  router.Handle("/mcp", server::MCPEndpointHandler(*mcp, "127.0.0.1:0", transport));
  // The anchor: the same work on a plain JSON route, the arguments decoded
  // and the answer encoded the same way, no MCP around it.
  router.Handle("/add", [](http::ResponseWriter& w, http::Request& r) {
    Result<std::string> body = r.ReadAll(1 << 20);
    Result<AddArgs> in = body ? json::Unmarshal<AddArgs>(*body) : Result<AddArgs>(Fail(body.error()));
    Result<std::string> out = in ? json::Marshal(AddOut{in->a + in->b}) : Result<std::string>(Fail(in.error()));
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(out ? 200 : 400);
    (void)w.Write(out ? *out : std::string("{}"));
  });
  auto srv = http::Server::Start({.addr = "127.0.0.1:0"}, router.AsHandler());
  if (!srv) {
    std::fprintf(stderr, "bench_mcp: %s\n", srv.error().message().c_str());
    return 1;
  }
  std::printf("listening http://%s/mcp\n", (*srv)->addr().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  (*srv)->Shutdown(std::chrono::seconds(1));
  return 0;
}

int Drive(uint16_t port, int connections, int seconds, int server_pid, bool plain) {
  if (plain) {
    return Drive(port, connections, seconds, server_pid,
                 {.body = [](int t, int64_t) { return R"({"a":)" + std::to_string(t) + R"(,"b":1})"; },
                  .ok =
                      [](int t, int64_t, const std::string& reply) {
                        return reply == R"({"sum":)" + std::to_string(t + 1) + "}";
                      },
                  .plain_path = "/add"});
  }
  return Drive(port, connections, seconds, server_pid,
               {.body =
                    [](int t, int64_t id) {
                      return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                             R"(,"method":"tools/call","params":{"name":"add","arguments":{"a":)" +
                             std::to_string(t) + R"(,"b":1}}})";
                    },
                .ok =
                    [](int t, int64_t, const std::string& reply) {
                      return reply.find("\"structuredContent\":{\"sum\":" + std::to_string(t + 1) + "}") !=
                             std::string::npos;
                    },
                .plain_path = {}});
}

}  // namespace bench

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve") return bench::Serve(argc > 2 && std::string(argv[2]) == "sse");
  if ((mode == "drive" || mode == "drive-plain") && argc == 6) {
    return bench::Drive(static_cast<uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]), std::atoi(argv[4]),
                        std::atoi(argv[5]), mode == "drive-plain");
  }
  std::fprintf(stderr,
               "usage: bench_mcp serve [json|sse] | bench_mcp drive|drive-plain <port> <connections> <seconds> <server pid>\n");
  return 2;
}
