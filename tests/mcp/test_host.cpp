/*
 * Runs an MCP server inside the test process and serves it over HTTP at /mcp, with tools that
 * return known results, errors and deliberately malformed output. Start builds the Impl on the
 * heap, registers the tools, points the transport at the Impl's simulated clock and only then
 * opens the listener, so the first client already finds the full tool list. Calls share state
 * through the Impl: the wait tool updates counters that the stats tool reads under the same mutex,
 * and advance_clock moves the clock by which idle sessions expire.
 */
#include "tests/mcp/test_host.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "base/file.h"
#include "base/simulated_clock.h"
#include "mcptool/handler.h"
#include "mcptool/registry.h"
#include "mcptool/schema.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/image/codec.h"
#include "platform/image/image.h"
#include "platform/mcp/typed_tool.h"
#include "server/mcp_endpoint.h"

namespace tavik::testhost {

namespace {

struct AddArgs {
  int64_t a = 0;
  int64_t b = 0;
};
// Boost.Describe takes the type, its bases and then its members; a field added to the struct but
// not to this list stays invisible to code that walks the description.
BOOST_DESCRIBE_STRUCT(AddArgs, (), (a, b))
inline json::FieldTable JsonFields(const AddArgs*) {
  return {{"a", {.description = "first addend"}}, {"b", {.description = "second addend"}}};
}

struct AddOut {
  int64_t sum = 0;
};
BOOST_DESCRIBE_STRUCT(AddOut, (), (sum))

struct NoArgs {};
BOOST_DESCRIBE_STRUCT(NoArgs, (), ())

struct PictureArgs {
  std::string path;
};
BOOST_DESCRIBE_STRUCT(PictureArgs, (), (path))

struct PictureOut {
  int64_t bytes = 0;
  std::string mime_type;
};
BOOST_DESCRIBE_STRUCT(PictureOut, (), (bytes, mime_type))

struct VideosOut {
  // Left as a raw JSON value so that a handler can return something other than the array which the
  // output schemas in Register declare.
  json::Value videos;
};
BOOST_DESCRIBE_STRUCT(VideosOut, (), (videos))

struct Stats {
  int running = 0;
  int cancelled = 0;
};
BOOST_DESCRIBE_STRUCT(Stats, (), (running, cancelled))

struct AdvanceArgs {
  int64_t seconds = 0;
};
BOOST_DESCRIBE_STRUCT(AdvanceArgs, (), (seconds))

struct AdvanceOut {
  int64_t ahead_seconds = 0;
};
BOOST_DESCRIBE_STRUCT(AdvanceOut, (), (ahead_seconds))

}  // namespace

struct TestHost::Impl {
  Result<AddOut> Add(const Context&, const mcp::CallToolRequest&, const AddArgs& in, mcp::CallToolResult&) {
    return AddOut{in.a + in.b};
  }
  Result<AddOut> Failing(const Context&, const mcp::CallToolRequest&, const NoArgs&, mcp::CallToolResult&) {
    return Fail("故意失败");
  }
  Result<PictureOut> Picture(const Context&, const mcp::CallToolRequest&, const PictureArgs& in,
                             mcp::CallToolResult& result) {
    // A file that cannot be read ends the call with the read error, before anything is added to
    // the result.
    Result<std::string> bytes = ReadFile(in.path);
    if (!bytes) return Fail(bytes.error());
    // The size is taken before the bytes are moved into the image item below; swapping the two
    // steps would report the size of a moved-from string.
    PictureOut out{static_cast<int64_t>(bytes->size()), "image/png"};
    result.content.push_back(mcp::ImageContent{std::move(*bytes), out.mime_type});
    return out;
  }
  Result<VideosOut> Broken(const Context&, const mcp::CallToolRequest&, const NoArgs&, mcp::CallToolResult&) {
    // An object stands where the schema promises an array, so the output converts to JSON but does
    // not fit its schema.
    return VideosOut{json::Object{{"not", "a list"}}};
  }

  Result<mcp::CallToolResult> Wait(const Context& ctx) {
    // The wait releases mu while it sleeps, so the stats tool can read the running count in the
    // meantime and several wait calls can overlap.
    std::unique_lock lock(mu);
    stats.running++;
    // The predicate is constant false and nothing notifies wake, so a spurious wakeup goes back to
    // sleep; only the context's token or the 20 second limit ends the wait.
    bool cancelled = !wake.wait_for(lock, ctx.token(), std::chrono::seconds(20), [] { return false; });
    stats.running--;
    if (cancelled) stats.cancelled++;
    return mcp::ToolError(cancelled ? "cancelled" : "not cancelled within 20 s");
  }

  void Register() {
    const std::vector<mcptool::ToolRow<Impl>> rows = {
        mcptool::Row<AddArgs, AddOut>("add", "Adds two integers.", {}, &Impl::Add),
        mcptool::Row<NoArgs, AddOut>("fail", "Always fails.", {}, &Impl::Failing),
        mcptool::Row<PictureArgs, PictureOut>("picture", "Returns the PNG file at path.", {}, &Impl::Picture),
    };
    mcptool::RegisterTools(*this, *mcp, rows, tools);

    // One handler serves both of the next two tools, so they differ only in how they are
    // registered: wrapped by mcptool::Handler for the server's own AddTool, or passed to the typed
    // mcp::AddTool.
    mcp::TypedToolHandler<NoArgs, VideosOut> broken = [this](const Context& c, const mcp::CallToolRequest& r,
                                                            const NoArgs& a, mcp::CallToolResult& res) {
      return Broken(c, r, a, res);
    };
    mcp->AddTool({.name = "wrong_output",
                  .description = "Returns structured content its output schema refuses (unchecked).",
                  .input_schema = mcptool::ToolSchema<NoArgs>(),
                  .output_schema = mcptool::OutSchema<VideosOut>({{"videos", mcptool::OutArray()}})},
                 mcptool::Handler<NoArgs, VideosOut>(broken));
    Result<void> ok = mcp::AddTool<NoArgs, VideosOut>(
        *mcp,
        {.name = "broken_output",
         .description = "Returns structured content its output schema refuses (checked).",
         .input_schema = mcptool::ToolSchema<NoArgs>(),
         .output_schema = mcptool::OutSchema<VideosOut>({{"videos", mcptool::OutArray()}})},
        broken);
    // A host that lacks one of its tools would make later client checks fail in confusing ways, so
    // a refused registration stops the process at once.
    if (!ok) std::abort();

    mcp->AddTool({.name = "wait", .description = "Waits until the call is cancelled."},
                 [this](const Context& ctx, const mcp::CallToolRequest&) { return Wait(ctx); });
    mcp::TypedToolHandler<NoArgs, Stats> stats_fn = [this](const Context&, const mcp::CallToolRequest&,
                                                           const NoArgs&, mcp::CallToolResult&) -> Result<Stats> {
      std::lock_guard lock(mu);
      return stats;
    };
    ok = mcp::AddTool<NoArgs, Stats>(*mcp, {.name = "stats", .description = "Counts of the wait tool."}, stats_fn);
    if (!ok) std::abort();
    // Session expiry is tested by moving the sessions' clock, not by waiting.
    mcp::TypedToolHandler<AdvanceArgs, AdvanceOut> advance_fn =
        [this](const Context&, const mcp::CallToolRequest&, const AdvanceArgs& in,
               mcp::CallToolResult&) -> Result<AdvanceOut> {
      clock.Advance(std::chrono::seconds(in.seconds));
      // The atomic addition yields the new total, so the reply is the sum of all advances and not
      // the last step: calls with 60 and then 30 return 60 and then 90.
      return AdvanceOut{ahead_seconds += in.seconds};
    };
    ok = mcp::AddTool<AdvanceArgs, AdvanceOut>(
        *mcp, {.name = "advance_clock", .description = "Moves the clock of session expiry ahead."}, advance_fn);
    if (!ok) std::abort();

    mcp->AddTool({.name = "test_simple_text", .description = "Returns simple text."},
                 [](const Context&, const mcp::CallToolRequest&) -> Result<mcp::CallToolResult> {
                   mcp::CallToolResult r;
                   r.content.push_back(mcp::TextContent{"This is a simple text response for testing."});
                   return r;
                 });
    // The picture is encoded once, here, and the handler keeps its own copy of the bytes, because
    // the local png is gone when calls arrive.
    image::Image red(1, 1);
    red.Set(0, 0, {255, 0, 0, 255});
    Result<std::string> png = image::EncodePNG(red);
    if (!png) std::abort();
    mcp->AddTool({.name = "test_image_content", .description = "Returns a 1x1 red PNG."},
                 [png = *png](const Context&, const mcp::CallToolRequest&) -> Result<mcp::CallToolResult> {
                   mcp::CallToolResult r;
                   r.content.push_back(mcp::ImageContent{png, "image/png"});
                   return r;
                 });
    mcp->AddTool({.name = "test_error_handling", .description = "Always returns a tool error."},
                 [](const Context&, const mcp::CallToolRequest&) -> Result<mcp::CallToolResult> {
                   return mcp::ToolError("This tool intentionally returns an error for testing");
                 });
  }

  std::unique_ptr<mcp::Server> mcp = server::NewMCPServer();
  std::vector<mcp::Tool> tools;
  SimulatedClock clock;  // session expiry; outlives the server
  http::Router router;
  // Null until Start has a listener. A TestHost is constructed only after that, which is why its
  // methods dereference this without a check. Being declared after mcp, clock and router, it is
  // destroyed before them.
  std::unique_ptr<http::Server> http;
  std::mutex mu;  // guards stats
  std::condition_variable_any wake;
  Stats stats;
  std::atomic<int64_t> ahead_seconds{0};
};

Result<std::unique_ptr<TestHost>> TestHost::Start(TestHostOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->Register();
  // Starts from the service's own transport options and overrides only what a test may vary, so
  // everything else behaves as in the service.
  mcp::StreamableHTTPOptions transport = server::MCPTransportOptions();
  transport.json_response = !options.sse;
  transport.allow_get = options.allow_get;
  transport.idle_timeout = options.idle_timeout;
  // The pointer stays valid when the Impl is handed to the TestHost, since moving the unique_ptr
  // does not move the object it owns.
  transport.clock = &impl->clock;
  impl->router.Handle("/mcp", server::MCPEndpointHandler(*impl->mcp, options.addr, transport));
  // Registering a route does not report failure directly; the router holds the error, so it is
  // checked before the listener opens.
  if (impl->router.error()) return Fail(*impl->router.error());
  auto http = http::Server::Start({.addr = options.addr}, impl->router.AsHandler());
  if (!http) return Fail(http.error());
  impl->http = std::move(*http);
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<TestHost>(new TestHost(std::move(impl)));
}

TestHost::TestHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Also runs after an explicit Shutdown, so the HTTP server's Shutdown has to accept a second call.
TestHost::~TestHost() { Shutdown(); }

// Uses the address the listener reports and not the configured one, so a host started on port 0
// still gives a URL that clients can reach.
std::string TestHost::url() const { return "http://" + impl_->http->addr() + "/mcp"; }

uint16_t TestHost::port() const { return impl_->http->port(); }

void TestHost::Shutdown() { impl_->http->Shutdown(std::chrono::seconds(2)); }

}  // namespace tavik::testhost
