/*
 * Drives the MCP endpoint over real loopback sockets with hand-written HTTP/1.1 text and checks
 * status codes, reply bytes and session lifetime. A Host runs the handler with three small tools
 * and a simulated clock, so expiry and eviction are stepped with Advance, not waited for.
 * PostText, Request and Call build a message, Exchange sends it on a new connection, and
 * Initialize yields the id that SessionHeader puts into later requests. Calls that must be in
 * progress use the "wait" tool and meet the test at a Gate. By default a loopback client is its
 * connection, so reusing a RawConn or not decides who owns a session.
 */
#include "platform/mcp/streamable_http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "base/base64.h"
#include "base/hash.h"
#include "base/simulated_clock.h"
#include "platform/http/server.h"
#include "platform/http/testing/raw_conn.h"
#include "platform/json/parse.h"
#include "platform/mcp/typed_tool.h"

namespace tavik::mcp::transport_testing {

using http::testing::RawConn;
using http::testing::RawReply;
using namespace std::chrono_literals;

struct AddArgs {
  int64_t a = 0;
  int64_t b = 0;
};
// Lists the members for Boost.Describe. A member added to the struct but not to this list stays
// invisible to code that walks the description.
BOOST_DESCRIBE_STRUCT(AddArgs, (), (a, b))
struct AddOut {
  int64_t sum = 0;
};
BOOST_DESCRIBE_STRUCT(AddOut, (), (sum))

struct PictureArgs {
  std::string image_base64;
};
BOOST_DESCRIBE_STRUCT(PictureArgs, (), (image_base64))
struct PictureOut {
  int64_t bytes = 0;
  std::string sha256;
};
BOOST_DESCRIBE_STRUCT(PictureOut, (), (bytes, sha256))

constexpr std::string_view kAccept = "application/json, text/event-stream";

// A call that waits until it is cancelled or released.
struct Gate {
  // Guards the three values below, which the HTTP threads running the tool and the test thread
  // share.
  std::mutex mu;
  // The _any variant is needed because only it has a wait_for that takes a stop token, which is
  // how a cancelled context wakes the waiting tool.
  std::condition_variable_any cv;
  // Calls inside the wait at this moment; it goes down again when a call leaves, whatever the
  // cause.
  int running = 0;
  // Calls that left without being released. It only grows, so a test can wait for it after the
  // call has gone.
  int cancelled = 0;
  bool released = false;

  // Blocks until at least n calls are inside the tool. Without it a cancel, a DELETE or a clock
  // step could reach the server before the call has started. A failed ASSERT_TRUE leaves only this
  // helper, so the test itself goes on.
  void WaitRunning(int n) {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return running >= n; }));
  }
  // Its 10 seconds are shorter than the 20 the tool waits on its own, so a call that merely runs
  // out of time does not pass for a cancelled one when the test starts waiting soon after the call
  // began.
  void WaitCancelled(int n) {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return cancelled >= n; }));
  }
  // The flag stays set, so this frees every call now waiting, and a "wait" call made later returns
  // at once.
  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

// The MCP layer on a loopback HTTP server, with a clock the test moves.
class Host {
 public:
  // Registers the tools before the server starts, so the first request already finds all three. A
  // clock set by the caller is replaced by the simulated one; the other options reach the handler
  // as given.
  explicit Host(StreamableHTTPOptions options = {}) {
    Result<void> ok = AddTool<AddArgs, AddOut>(
        server_, {.name = "add", .description = "a + b"},
        [](const Context&, const CallToolRequest&, const AddArgs& in, CallToolResult&) -> Result<AddOut> {
          return AddOut{in.a + in.b};
        });
    EXPECT_TRUE(ok.has_value());
    ok = AddTool<PictureArgs, PictureOut>(
        server_, {.name = "picture", .description = "bytes of a picture"},
        [](const Context&, const CallToolRequest&, const PictureArgs& in, CallToolResult&) -> Result<PictureOut> {
          // Text that is not valid Base64 becomes a failed call rather than a picture of some
          // other length.
          Result<std::string> raw = base64::Std.Decode(in.image_base64);
          if (!raw) return Fail(raw.error());
          return PictureOut{static_cast<int64_t>(raw->size()), Sha256Hex(*raw)};
        });
    EXPECT_TRUE(ok.has_value());
    // Takes no arguments and reads none, so a call may leave "arguments" out. It holds a pointer
    // to this Host, whose gate must therefore live as long as a call can run.
    server_.AddTool({.name = "wait", .description = "waits"},
                    [this](const Context& ctx, const CallToolRequest&) -> Result<CallToolResult> {
                      // Held for the whole body except while wait_for sleeps, so the counters and
                      // the flag change together for an observer at the gate.
                      std::unique_lock lock(gate.mu);
                      gate.running++;
                      gate.cv.notify_all();
                      // wait_for returns the value of the predicate: true once released, false
                      // when the token is stopped or 20 seconds have passed. A call both released
                      // and cancelled therefore counts as released. The 20 seconds keep a failed
                      // test from hanging for good.
                      bool cancelled = !gate.cv.wait_for(lock, ctx.token(), 20s, [&] { return gate.released; });
                      gate.running--;
                      if (cancelled) gate.cancelled++;
                      // Wakes the test again, since WaitCancelled sleeps on the same condition
                      // variable as the tool.
                      gate.cv.notify_all();
                      return ToolError(cancelled ? "cancelled" : "released");
                    });
    // The handler keeps using this pointer; clock_ is declared before http_ and so is destroyed
    // after it.
    options.clock = &clock_;
    auto started = http::Server::Start({}, StreamableHTTPHandler(server_, std::move(options)));
    EXPECT_TRUE(started.has_value());
    http_ = std::move(*started);
  }
  // Stops the server while the gate, the tools and the clock still exist, since a running call may
  // use all of them.
  ~Host() { http_->Shutdown(1s); }

  uint16_t port() const { return http_->port(); }
  // Moves session time only. The gate's limits run on real time, and so do keep-alive comments,
  // which arrive in the GET stream test although nothing advances this clock.
  void Advance(Duration d) { clock_.Advance(d); }

  Gate gate;

 private:
  // Must stay above http_: members are destroyed in reverse order, and the handler needs its
  // Server to the end.
  Server server_{{.name = "tavik", .version = "dev"}};
  SimulatedClock clock_;
  std::unique_ptr<http::Server> http_;
};

// Each extra header in headers must end with its own CRLF, because the blank line that ends the
// head follows directly. An empty accept leaves the Accept header out altogether, which is how the
// "no accept" row is made.
std::string PostText(std::string_view body, std::string_view headers = "", std::string_view accept = kAccept) {
  std::string out = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  if (!accept.empty()) out += "Accept: " + std::string(accept) + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += headers;
  out += "\r\n";
  out += body;
  return out;
}

// Gives a complete header line with its CRLF, ready to be joined with others or put before the
// blank line.
std::string SessionHeader(std::string_view id) { return "Mcp-Session-Id: " + std::string(id) + "\r\n"; }

// Opens a connection for this one request and closes it on return. Under the default owner, two
// sessions initialized this way belong to two different clients. When no reply comes, the test is
// marked failed and an empty reply is returned, so the caller can still read its status.
RawReply Exchange(uint16_t port, const std::string& request) {
  RawConn conn(port);
  EXPECT_TRUE(conn.Send(request));
  std::optional<RawReply> reply = conn.ReadReply();
  EXPECT_TRUE(reply.has_value());
  return reply ? *reply : RawReply{};
}

// The method and params are pasted in unescaped, so params must already be JSON text; some rows
// use this to send numbers the parser refuses.
std::string Request(int id, std::string_view method, std::string_view params = "{}") {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + std::string(method) +
         R"(","params":)" + std::string(params) + "}";
}

// Opens a session and returns its bare id, which SessionHeader turns into a header line. It sends
// no further request, so the session counts as never used until the test makes one, and that
// matters to which session a full table drops.
std::string Initialize(uint16_t port, std::string_view version = "2025-11-25") {
  RawReply r = Exchange(port, PostText(Request(1, "initialize", R"({"protocolVersion":")" + std::string(version) +
                                                                     R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}})")));
  EXPECT_EQ(r.status, 200) << r.body;
  return std::string(r.headers.Get("Mcp-Session-Id"));
}

// A body that does not parse fails the test and gives a default value, so a caller looking into it
// should be ready for null from Find.
json::Value Body(const RawReply& r) {
  Result<json::Value> v = json::Parse(r.body);
  EXPECT_TRUE(v.has_value()) << r.body;
  return v ? *v : json::Value();
}

// The args are JSON text of the whole arguments object, for example {"a":2,"b":3}.
std::string Call(int id, std::string_view tool, std::string_view args) {
  return Request(id, "tools/call", R"({"name":")" + std::string(tool) + R"(","arguments":)" + std::string(args) + "}");
}

TEST(StreamableHTTPTest, InitializeOpensASessionOf128RandomBits) {
  Host host;
  RawReply r = Exchange(host.port(), PostText(Request(7, "initialize", R"({"protocolVersion":"2025-06-18"})")));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  // Compared as parsed values, not as text; the version in the reply is the older one the client
  // asked for, not the newest.
  EXPECT_EQ(Body(r), *json::Parse(R"({"jsonrpc":"2.0","id":7,"result":{"protocolVersion":"2025-06-18",
      "capabilities":{"tools":{}},"serverInfo":{"name":"tavik","version":"dev"}}})"));
  std::string a(r.headers.Get("Mcp-Session-Id"));
  std::string b = Initialize(host.port());
  for (const std::string& id : {a, b}) {
    // 32 hexadecimal digits of 4 bits each make the 128 bits.
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
  EXPECT_NE(a, b);

  // Sent on a new connection: a session is found by its header alone and is not tied to the
  // connection that opened it.
  RawReply list = Exchange(host.port(), PostText(Request(2, "tools/list"), SessionHeader(a)));
  ASSERT_EQ(list.status, 200);
  const json::Value listed = Body(list);
  const json::Array* tools = listed.Find("result")->Find("tools")->if_array();
  ASSERT_NE(tools, nullptr);
  // The three tools are those the Host constructor adds: add, picture and wait.
  ASSERT_EQ(tools->size(), 3u);
  EXPECT_EQ((*tools)[0].Find("name")->AsString(), "add");
}

struct Row {
  std::string_view name;
  std::string request;
  int status;
  int rpc_code = 0;  // the JSON-RPC error code of the body; 0: none checked
};

TEST(StreamableHTTPTest, HttpRowsAnswerWithTheirStatus) {
  Host host;
  const std::string s = Initialize(host.port());
  const std::string session = SessionHeader(s);
  const std::string list = Request(2, "tools/list");
  // All rows with a valid session header share one session, so no row may end it; the DELETE row
  // carries no id for that reason. The oversized row declares 16777217 bytes, one more than 16 <<
  // 20, and sends none of them, so 413 has to come from the declared length alone. The row with
  // both an unknown session and a bad version fixes the order of checks: the session is looked up
  // first, hence 404.
  const Row rows[] = {
      {"accept without event streams", PostText(list, session, "application/json"), 406, kTransportError},
      {"accept of anything", PostText(list, session, "*/*"), 406},
      {"no accept", PostText(list, session, ""), 406},
      {"accept in another order, with parameters and case",
       PostText(list, session, "Text/Event-Stream;q=0.9 , APPLICATION/JSON"), 200},
      {"accept over two headers", PostText(list, session + "Accept: text/event-stream\r\n", "application/json"), 200},
      {"accept with a longer type", PostText(list, session, "application/json, text/event-streams"), 406},
      {"a text body",
       "POST /mcp HTTP/1.1\r\nHost: x\r\nAccept: application/json, text/event-stream\r\nContent-Type: "
       "text/plain\r\nContent-Length: 2\r\n" + session + "\r\n{}",
       415},
      {"not JSON", PostText("{\"jsonrpc\":", session), 400, kParseError},
      {"a number the parser refuses, in a tool's arguments",
       PostText(Call(5, "add", R"({"a":0.00e-2147483647,"b":1})"), session), 400, kParseError},
      {"a number the parser refuses, in a listing",
       PostText(Request(5, "tools/list", R"({"cursor":null,"x":0.00e-2147483647})"), session), 400, kParseError},
      {"a batch", PostText("[" + list + "]", session), 400, kInvalidRequest},
      {"no session", PostText(list), 400, kTransportError},
      {"unknown session", PostText(list, SessionHeader("0123456789abcdef0123456789abcdef")), 404, kSessionNotFound},
      {"unsupported protocol version", PostText(list, session + "MCP-Protocol-Version: 2024-01-01\r\n"), 400},
      {"unknown session and unsupported protocol version",
       PostText(list, SessionHeader("nope") + "MCP-Protocol-Version: 2024-01-01\r\n"), 404, kSessionNotFound},
      {"supported protocol version", PostText(list, session + "MCP-Protocol-Version: 2025-03-26\r\n"), 200},
      {"initialize inside a session",
       PostText(Request(3, "initialize", R"({"protocolVersion":"2025-11-25"})"), session), 400, kInvalidRequest},
      {"initialize without a version", PostText(Request(3, "initialize", "{}")), 200, kInvalidParams},
      {"unknown method", PostText(Request(4, "resources/list"), session), 200, kMethodNotFound},
      {"notification", PostText(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", session), 202},
      {"response", PostText(R"({"jsonrpc":"2.0","id":"s1","result":{}})", session), 202},
      {"notification without session", PostText(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"), 400},
      {"declared body over 16 MiB",
       "POST /mcp HTTP/1.1\r\nHost: x\r\nAccept: application/json, text/event-stream\r\nContent-Type: "
       "application/json\r\nContent-Length: 16777217\r\n" + session + "\r\n",
       413, kTransportError},
      {"GET without event streams", "GET /mcp HTTP/1.1\r\nHost: x\r\nAccept: application/json\r\n" + session + "\r\n",
       406},
      {"GET of an unknown session",
       "GET /mcp HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n" + SessionHeader("nope") + "\r\n", 404},
      {"PUT", "PUT /mcp HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n" + session + "\r\n", 405},
      {"DELETE without session", "DELETE /mcp HTTP/1.1\r\nHost: x\r\n\r\n", 400},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RawReply r = Exchange(host.port(), row.request);
    EXPECT_EQ(r.status, row.status) << r.body;
    if (row.rpc_code != 0) {
      const json::Value body = Body(r);
      // An unexpected success has no "error" member; the null then fails the assertion below with
      // the body shown, instead of being dereferenced.
      const json::Value* code = body.Find("error") ? body.Find("error")->Find("code") : nullptr;
      ASSERT_NE(code, nullptr) << r.body;
      EXPECT_EQ(*code, json::Value(row.rpc_code));
    }
    // A message that needs no answer must not carry even an empty JSON object.
    if (r.status == 202) {
      EXPECT_EQ(r.body, "");
    }
  }
  // Sent without a session, so the method is refused before any session is asked for.
  RawReply put = Exchange(host.port(), "PUT /mcp HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(put.headers.Get("Allow"), "GET, POST, DELETE");
}

// Tool calls, read without a tree where they can be, answer byte for byte
// as ever: ids echoed as sent, refusals as for any other request.
TEST(StreamableHTTPTest, ToolCallsAnswerAsTheyAlwaysHave) {
  Host host;
  const std::string session = SessionHeader(Initialize(host.port()));
  // The end of a successful reply to 2 + 3, from the result to the closing brace. Each row puts
  // its own beginning with the id before it, since the id is the part that varies.
  const std::string sum5 = R"("result":{"content":[{"type":"text","text":"{\"sum\":5}"}],"structuredContent":{"sum":5}}})";
  struct ToolRow {
    std::string_view name;
    std::string request;
    int status;
    std::string body;  // the whole reply; empty: only its JSON-RPC code is checked
    int rpc_code = 0;
  };
  const ToolRow rows[] = {
      {"the usual call", PostText(Call(5, "add", R"({"a":2,"b":3})"), session), 200,
       R"({"jsonrpc":"2.0","id":5,)" + sum5},
      {"members in another order, white space, an escaped id",
       PostText(R"( { "params" : { "arguments" : { "b" : 3 , "a" : 2 } , "name" : "add" } , "id" : "q\u00e9" ,)"
                R"( "method" : "tools/call" , "jsonrpc" : "2.0" } )",
                session),
       200, "{\"jsonrpc\":\"2.0\",\"id\":\"q\xc3\xa9\"," + sum5},
      {"an id as written", PostText(R"({"jsonrpc":"2.0","id":1.50,"method":"tools/call","params":{"name":"add","arguments":{"a":2,"b":3}}})", session),
       200, R"({"jsonrpc":"2.0","id":1.50,)" + sum5},
      {"an id given twice: the last",
       PostText(R"({"jsonrpc":"2.0","id":1,"id":2,"method":"tools/call","params":{"name":"add","arguments":{"a":2,"b":3}}})", session),
       200, R"({"jsonrpc":"2.0","id":2,)" + sum5},
      {"a number out of range",
       PostText(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"add","arguments":{"a":1e400,"b":3}}})", session),
       400, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: number out of range"}})"},
      {"text after the message", PostText(Call(5, "add", R"({"a":2,"b":3})") + " x", session), 400, "", kParseError},
      {"unknown tool", PostText(Call(6, "sub", R"({"a":2,"b":3})"), session), 200,
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"Unknown tool: sub"}})"},
      {"no session", PostText(Call(5, "add", R"({"a":2,"b":3})")), 400, "", kTransportError},
      {"unknown session", PostText(Call(5, "add", R"({"a":2,"b":3})"), SessionHeader("nope")), 404, "", kSessionNotFound},
      {"unsupported protocol version",
       PostText(Call(5, "add", R"({"a":2,"b":3})"), session + "MCP-Protocol-Version: 2024-01-01\r\n"), 400, "",
       kTransportError},
      {"content type with parameters",
       "POST /mcp HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream, application/json\r\nContent-Type: "
       "Application/JSON; charset=utf-8\r\nContent-Length: " + std::to_string(Call(5, "add", R"({"a":2,"b":3})").size()) +
           "\r\n" + session + "\r\n" + Call(5, "add", R"({"a":2,"b":3})"),
       200, R"({"jsonrpc":"2.0","id":5,)" + sum5},
  };
  for (const ToolRow& row : rows) {
    SCOPED_TRACE(row.name);
    RawReply r = Exchange(host.port(), row.request);
    EXPECT_EQ(r.status, row.status) << r.body;
    // Compared as bytes, so member order, spacing and the spelling of numbers are all part of what
    // is fixed here.
    if (!row.body.empty()) {
      EXPECT_EQ(r.body, row.body);
    }
    if (row.rpc_code != 0) {
      const json::Value body = Body(r);
      const json::Value* code = body.Find("error") ? body.Find("error")->Find("code") : nullptr;
      ASSERT_NE(code, nullptr) << r.body;
      EXPECT_EQ(*code, json::Value(row.rpc_code));
    }
  }
}

TEST(StreamableHTTPTest, DeletedSessionsAreGone) {
  Host host;
  const std::string session = SessionHeader(Initialize(host.port()));
  const std::string del = "DELETE /mcp HTTP/1.1\r\nHost: x\r\nAccept: */*\r\n" + session + "\r\n";
  EXPECT_EQ(Exchange(host.port(), del).status, 204);
  EXPECT_EQ(Exchange(host.port(), PostText(Request(2, "ping"), session)).status, 404);
  // Deleting twice is not a silent success: the second DELETE finds no session.
  EXPECT_EQ(Exchange(host.port(), del).status, 404);
}

TEST(StreamableHTTPTest, SseModeAnswersWithOneMessageEvent) {
  Host host({.json_response = false});
  const std::string session = SessionHeader(Initialize(host.port()));
  RawReply r = Exchange(host.port(), PostText(Call(5, "add", R"({"a":1,"b":2})"), session));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/event-stream");
  // The blank line ends the event; a client that reads the stream would not deliver the message
  // without it.
  EXPECT_EQ(r.body,
            "event: message\ndata: "
            R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"text","text":"{\"sum\":3}"}],)"
            R"("structuredContent":{"sum":3}}})"
            "\n\n");
  // A notification has no response to wrap in an event, so this mode changes nothing for it.
  EXPECT_EQ(Exchange(host.port(), PostText(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", session)).status,
            202);
}

TEST(StreamableHTTPTest, GetStreamKeepsAliveUntilTheSessionEnds) {
  // A short real-time interval, so the loop below sees its first comment quickly.
  Host host({.keep_alive = 50ms});
  const std::string session = SessionHeader(Initialize(host.port()));
  const std::string get = "GET /mcp HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n" + session + "\r\n";
  RawConn stream(host.port());
  ASSERT_TRUE(stream.Send(get));
  while (stream.pending().find(": keep-alive\n\n") == std::string::npos) ASSERT_TRUE(stream.Fill(5000));
  // The buffer still holds everything received, so the head can be checked after the first comment
  // has arrived.
  EXPECT_NE(stream.pending().find("HTTP/1.1 200"), std::string::npos);
  EXPECT_NE(stream.pending().find("Content-Type: text/event-stream"), std::string::npos);

  // The first stream is still open at this point, which is what makes a second one a conflict.
  EXPECT_EQ(Exchange(host.port(), get).status, 409);
  // Ending the session must also end its stream: the loop below waits for the zero-length chunk
  // that closes a chunked body.
  EXPECT_EQ(Exchange(host.port(), "DELETE /mcp HTTP/1.1\r\nHost: x\r\n" + session + "\r\n").status, 204);
  while (stream.pending().find("\r\n0\r\n\r\n") == std::string::npos) ASSERT_TRUE(stream.Fill(5000));
}

TEST(StreamableHTTPTest, GetIsRefusedWhenOff) {
  Host host({.allow_get = false});
  const std::string session = SessionHeader(Initialize(host.port()));
  RawReply r = Exchange(host.port(), "GET /mcp HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n" + session + "\r\n");
  EXPECT_EQ(r.status, 405);
  // The Allow list follows the option and no longer names GET.
  EXPECT_EQ(r.headers.Get("Allow"), "POST, DELETE");
}

TEST(StreamableHTTPTest, SessionsExpireWhenIdleButNotDuringACall) {
  Host host;
  const std::string session = SessionHeader(Initialize(host.port()));
  // One minute short of the default 30. The ping that follows starts the idle time anew.
  host.Advance(29min);
  EXPECT_EQ(Exchange(host.port(), PostText(Request(2, "ping"), session)).status, 200);

  // A call longer than the idle time keeps its session.
  RawConn call(host.port());
  ASSERT_TRUE(call.Send(PostText(Call(3, "wait", "{}"), session)));
  host.gate.WaitRunning(1);
  // Four times the idle timeout passes with no request but the running call, and the ping after it
  // still finds the session.
  host.Advance(2h);
  EXPECT_EQ(Exchange(host.port(), PostText(Request(4, "ping"), session)).status, 200);
  host.gate.Release();
  std::optional<RawReply> done = call.ReadReply();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 200);

  host.Advance(29min);
  EXPECT_EQ(Exchange(host.port(), PostText(Request(5, "ping"), session)).status, 200);
  // Exactly the timeout, counted from the ping just before: the limit itself already counts as
  // expired, while 29 minutes did not.
  host.Advance(30min);
  EXPECT_EQ(Exchange(host.port(), PostText(Request(6, "ping"), session)).status, 404);
}

TEST(StreamableHTTPTest, CancelledNotificationCancelsThatCallOnly) {
  Host host;
  const std::string session = SessionHeader(Initialize(host.port()));
  RawConn first(host.port());
  RawConn second(host.port());
  ASSERT_TRUE(first.Send(PostText(Call(10, "wait", "{}"), session)));
  // A string id beside the number 10, to show that the cancel picks one call out of two in the
  // same session.
  ASSERT_TRUE(second.Send(PostText(R"({"jsonrpc":"2.0","id":"ten","method":"tools/call","params":{"name":"wait"}})",
                                   session)));
  host.gate.WaitRunning(2);
  // The id is written 10.0 here and 10 in the call; the two match as numbers, not as text.
  RawReply cancel = Exchange(
      host.port(),
      PostText(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":10.0,"reason":"x"}})",
               session));
  EXPECT_EQ(cancel.status, 202);
  host.gate.WaitCancelled(1);
  std::optional<RawReply> r1 = first.ReadReply();
  ASSERT_TRUE(r1);
  // The tool did return a result after it was cancelled, but the client sees none of it.
  EXPECT_EQ(r1->status, 202);
  EXPECT_EQ(r1->body, "");

  host.gate.Release();
  std::optional<RawReply> r2 = second.ReadReply();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->status, 200);
  EXPECT_NE(r2->body.find("released"), std::string::npos) << r2->body;
  // The second call ended by release, so the count stays at the one cancelled call.
  EXPECT_EQ(host.gate.cancelled, 1);
}

TEST(StreamableHTTPTest, EndingASessionCancelsItsCalls) {
  Host host;
  const std::string session = SessionHeader(Initialize(host.port()));
  RawConn call(host.port());
  ASSERT_TRUE(call.Send(PostText(Call(1, "wait", "{}"), session)));
  host.gate.WaitRunning(1);
  // The gate is never released in this test, so only the end of the session can free the call in
  // time.
  EXPECT_EQ(Exchange(host.port(), "DELETE /mcp HTTP/1.1\r\nHost: x\r\n" + session + "\r\n").status, 204);
  host.gate.WaitCancelled(1);
  std::optional<RawReply> r = call.ReadReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 202);
}

// Every session here comes from its own connection, so each client holds one and the cap plays no
// part. With a opened at 0 s, b at 1 s, a used at 2 s and c arriving at 3 s, b is both idle for
// longer and never used, and so it goes.
TEST(StreamableHTTPTest, AFullTableDropsTheSessionIdleLongest) {
  Host host({.max_sessions = 2});
  const std::string a = SessionHeader(Initialize(host.port()));
  host.Advance(1s);
  const std::string b = SessionHeader(Initialize(host.port()));
  host.Advance(1s);
  EXPECT_EQ(Exchange(host.port(), PostText(Request(2, "ping"), a)).status, 200);  // b is now the idlest
  host.Advance(1s);
  const std::string c = SessionHeader(Initialize(host.port()));
  EXPECT_EQ(Exchange(host.port(), PostText(Request(3, "ping"), b)).status, 404);
  EXPECT_EQ(Exchange(host.port(), PostText(Request(4, "ping"), a)).status, 200);
  EXPECT_EQ(Exchange(host.port(), PostText(Request(5, "ping"), c)).status, 200);

  // With a call running in each, nothing can go.
  RawConn call_a(host.port());
  RawConn call_c(host.port());
  ASSERT_TRUE(call_a.Send(PostText(Call(6, "wait", "{}"), a)));
  ASSERT_TRUE(call_c.Send(PostText(Call(7, "wait", "{}"), c)));
  host.gate.WaitRunning(2);
  // The table is full and both sessions have a call running, so the new one is refused rather than
  // ending either.
  RawReply full = Exchange(host.port(), PostText(Request(8, "initialize", R"({"protocolVersion":"2025-11-25"})")));
  EXPECT_EQ(full.status, 503);
  EXPECT_FALSE(full.headers.Has("Mcp-Session-Id"));
  host.gate.Release();
  EXPECT_TRUE(call_a.ReadReply());
  EXPECT_TRUE(call_c.ReadReply());
}

// One client opening sessions without end replaces only its own; at a full
// table the client holding the most gives way, never a small one.
TEST(StreamableHTTPTest, OneClientCannotEndAnothersSession) {
  // The owner is read from a header the test sets, so sessions can be given to clients whatever
  // connection they use. The returned string turns into a SessionOwner that is held to the cap.
  Host host({.max_sessions = 5,
             .max_sessions_per_owner = 3,
             .session_owner = [](const http::Request& r) { return std::string(r.Header("X-Client")); }});
  // Steps the clock after each session, so no two have the same idle time and "the idlest" names
  // exactly one.
  auto open = [&](std::string_view client) {
    RawReply r = Exchange(host.port(), PostText(Request(1, "initialize", R"({"protocolVersion":"2025-11-25"})"),
                                                "X-Client: " + std::string(client) + "\r\n"));
    EXPECT_EQ(r.status, 200) << r.body;
    host.Advance(1s);
    return SessionHeader(r.headers.Get("Mcp-Session-Id"));
  };
  // The check is itself a request: it restarts the idle time of a session that is alive. The order
  // in which a test asks therefore changes which session is the idlest later.
  auto alive = [&](const std::string& session) {
    const bool ok = Exchange(host.port(), PostText(Request(2, "ping"), session)).status == 200;
    host.Advance(1s);
    return ok;
  };
  const std::string b = open("b");
  std::vector<std::string> a;
  // With a cap of 3, the 4th and each later session replaces the oldest of a's own. The table
  // never holds more than 4 of its 5, so b is not even considered.
  for (int i = 0; i < 50; ++i) a.push_back(open("a"));
  EXPECT_TRUE(alive(b)) << "b's session outlived a's flood";
  // a keeps its three newest.
  for (int i = 0; i < 47; ++i) EXPECT_FALSE(alive(a[i])) << i;
  for (int i = 47; i < 50; ++i) EXPECT_TRUE(alive(a[i])) << i;

  // The table full (a 3, b 1, c 1): d's session replaces one of a's,
  // though b's and c's have been idle longer.
  const std::string c = open("c");
  // Makes b and c clearly idler than a's sessions, which the loop below renews in order, leaving
  // a[47] the idlest of the three. When d arrives b has been idle for 65 s, yet the number a
  // client holds decides first, and a holds the most.
  host.Advance(10s);
  for (int i = 47; i < 50; ++i) EXPECT_TRUE(alive(a[i])) << i;
  const std::string d = open("d");
  EXPECT_FALSE(alive(a[47])) << "a's idlest went";
  for (const std::string& s : {b, c, d, a[48], a[49]}) EXPECT_TRUE(alive(s));

}

TEST(StreamableHTTPTest, AClientWhoseSessionsAreAllBusyGets503) {
  // The table keeps its default of 1000, so the refusal below comes from the cap of 2 alone.
  Host host({.max_sessions_per_owner = 2, .session_owner = [](const http::Request&) { return std::string("one"); }});
  const std::string a = SessionHeader(Initialize(host.port()));
  const std::string b = SessionHeader(Initialize(host.port()));
  RawConn call_a(host.port());
  RawConn call_b(host.port());
  ASSERT_TRUE(call_a.Send(PostText(Call(6, "wait", "{}"), a)));
  ASSERT_TRUE(call_b.Send(PostText(Call(7, "wait", "{}"), b)));
  host.gate.WaitRunning(2);
  RawReply full = Exchange(host.port(), PostText(Request(8, "initialize", R"({"protocolVersion":"2025-11-25"})")));
  EXPECT_EQ(full.status, 503);
  EXPECT_FALSE(full.headers.Has("Mcp-Session-Id"));
  host.gate.Release();
  EXPECT_TRUE(call_a.ReadReply());
  EXPECT_TRUE(call_b.ReadReply());
}

// Every program on this machine comes from 127.0.0.1, so there a client is
// its connection. One opening sessions over and over, on one connection or
// on a new one each time, ends only its own, its oldest first; a client
// that used its session keeps it, though it has been idle longer.
TEST(StreamableHTTPTest, ALoopbackFloodEndsOnlyItsOwnSessions) {
  const std::string init = PostText(Request(1, "initialize", R"({"protocolVersion":"2025-11-25"})"));
  for (bool one_connection : {true, false}) {
    SCOPED_TRACE(one_connection ? "over one connection" : "a connection each");
    // A connection is not held to the per-client cap, so the 5 does not limit the flood over one
    // connection; the bound of 20 is what makes sessions give way.
    Host host({.max_sessions = 20, .max_sessions_per_owner = 5});
    const std::string mine = SessionHeader(Initialize(host.port()));
    // One request after the initialize makes this a used session. A full table drops the never
    // used ones of equally small clients first.
    EXPECT_EQ(Exchange(host.port(), PostText(Request(2, "tools/list"), mine)).status, 200);
    host.Advance(20s);  // idle, but not yet left behind
    RawConn flooder(host.port());
    std::vector<std::string> flood;
    // With my session in the table, 19 of the flood fit and the other 101 each replace one. Over
    // one connection the flooder holds the most and loses its own; with a connection each, its
    // sessions are never used and so go first. The flood lasts 30 s, so with the 20 s before it my
    // session stays under the minute after which it would count as left behind.
    for (int i = 0; i < 120; ++i) {
      std::optional<RawReply> r;
      if (one_connection) {
        ASSERT_TRUE(flooder.Send(init));
        r = flooder.ReadReply();
      } else {
        r = Exchange(host.port(), init);
      }
      ASSERT_TRUE(r && r->status == 200) << i;
      flood.push_back(SessionHeader(r->headers.Get("Mcp-Session-Id")));
      host.Advance(250ms);
    }
    EXPECT_EQ(Exchange(host.port(), PostText(Request(3, "ping"), mine)).status, 200) << "the flood ended my session";
    EXPECT_EQ(Exchange(host.port(), PostText(Request(4, "ping"), flood.back())).status, 200);
    EXPECT_EQ(Exchange(host.port(), PostText(Request(5, "ping"), flood.front())).status, 404);
  }
}

// A flood that uses each of its sessions once, each opened on a connection
// of its own, looks like a crowd of small clients that all used theirs: a
// client that was here before it keeps its session, idle for some seconds,
// and a session the flood loses answers 404 until its client initializes
// again.
TEST(StreamableHTTPTest, AFloodOfUsedOneConnectionSessionsSparesAnOlderOne) {
  Host host;  // the service's table: 1000 sessions
  const std::string init = PostText(Request(1, "initialize", R"({"protocolVersion":"2025-11-25"})"));
  const std::string mine = SessionHeader(Initialize(host.port()));
  EXPECT_EQ(Exchange(host.port(), PostText(Call(2, "add", R"({"a":1,"b":2})"), mine)).status, 200);
  host.Advance(5s);
  std::vector<std::string> flood;
  // My session and flood[0] to flood[998] fill the 1000 places. All are used, each client holds
  // one and none has been idle for a minute, so the client that came last gives way: flood[999]
  // replaces flood[998], then flood[1000] replaces flood[999].
  for (int i = 0; i < 1001; ++i) {
    RawConn conn(host.port());
    ASSERT_TRUE(conn.Send(init));
    std::optional<RawReply> r = conn.ReadReply();
    ASSERT_TRUE(r && r->status == 200) << i;
    flood.push_back(SessionHeader(r->headers.Get("Mcp-Session-Id")));
    // Uses the session on the connection that opened it. Without this call it would be dropped as
    // never used, and the rule for used sessions would go untested.
    ASSERT_TRUE(conn.Send(PostText(Call(3, "add", R"({"a":1,"b":2})"), flood.back())));
    r = conn.ReadReply();
    ASSERT_TRUE(r && r->status == 200) << i;
    host.Advance(10ms);
  }
  EXPECT_EQ(Exchange(host.port(), PostText(Request(4, "ping"), mine)).status, 200) << "the flood ended my session";
  EXPECT_EQ(Exchange(host.port(), PostText(Request(5, "ping"), flood.back())).status, 200);
  EXPECT_EQ(Exchange(host.port(), PostText(Request(6, "ping"), flood[999])).status, 404) << "the newest gave way";
  // A client that lost its session recovers by a plain initialize, even with the table still full.
  const std::string again = SessionHeader(Initialize(host.port()));
  EXPECT_EQ(Exchange(host.port(), PostText(Request(7, "ping"), again)).status, 200);
}

// A program that opens a session per call and never ends it leaves a full
// table of sessions used once and then idle. Clients that come later and
// keep calling outlive those, which go the idlest first; one that lost its
// session answers 404 until it initializes again.
TEST(StreamableHTTPTest, AbandonedSessionsGoBeforeClientsAtWork) {
  Host host;  // the service's table: 1000 sessions
  std::vector<std::string> abandoned;
  // One fewer than the table holds, so the next session fills it without dropping any. The 10 ms
  // steps give each a different idle time, with abandoned[0] the idlest.
  for (int i = 0; i < 999; ++i) {
    RawConn conn(host.port());
    ASSERT_TRUE(conn.Send(PostText(Request(1, "initialize", R"({"protocolVersion":"2025-11-25"})"))));
    std::optional<RawReply> r = conn.ReadReply();
    ASSERT_TRUE(r && r->status == 200) << i;
    abandoned.push_back(SessionHeader(r->headers.Get("Mcp-Session-Id")));
    ASSERT_TRUE(conn.Send(PostText(Request(2, "tools/list"), abandoned.back())));
    r = conn.ReadReply();
    ASSERT_TRUE(r && r->status == 200) << i;
    host.Advance(10ms);
  }
  // Puts even the newest of them past the minute, so all 999 count as left behind while the
  // clients that follow do not.
  host.Advance(65s);
  int id = 10;
  // Makes a real tool call, so asking also keeps the session in recent use, just as a working
  // client would.
  auto alive = [&](const std::string& session) {
    const int status = Exchange(host.port(), PostText(Call(++id, "add", R"({"a":1,"b":2})"), session)).status;
    host.Advance(1s);
    return status == 200;
  };
  const std::string a = SessionHeader(Initialize(host.port()));  // the table is now full
  EXPECT_TRUE(alive(a));
  EXPECT_TRUE(alive(a));
  // The table is full now, so this arrival must drop one: abandoned[0] goes, and abandoned[1]
  // follows when c arrives.
  const std::string b = SessionHeader(Initialize(host.port()));
  EXPECT_TRUE(alive(a)) << "b's arrival ended a's session";
  EXPECT_TRUE(alive(b));
  const std::string c = SessionHeader(Initialize(host.port()));
  EXPECT_TRUE(alive(b)) << "c's arrival ended b's session";
  EXPECT_TRUE(alive(a));
  EXPECT_TRUE(alive(c));
  EXPECT_FALSE(alive(abandoned[0])) << "the idlest went first";
  EXPECT_FALSE(alive(abandoned[1]));
  // Only two arrivals found the table full, so exactly two were dropped and the third is still
  // there.
  EXPECT_TRUE(alive(abandoned[2]));
  const std::string again = SessionHeader(Initialize(host.port()));
  EXPECT_TRUE(alive(again));
}

// A session with its GET stream open is in use: a full table drops another,
// though that one has been idle for less time.
TEST(StreamableHTTPTest, ASessionWithItsStreamOpenIsNotDropped) {
  Host host({.max_sessions = 2});
  const std::string streaming = SessionHeader(Initialize(host.port()));
  RawConn stream(host.port());
  ASSERT_TRUE(stream.Send("GET /mcp HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n" + streaming + "\r\n"));
  // Reads the head only, since the body of a stream does not end while the session lives. Once the
  // head is here the stream is open and counts as use.
  std::optional<RawReply> opened = stream.ReadReply(/*head=*/true);
  ASSERT_TRUE(opened);
  ASSERT_EQ(opened->status, 200);
  host.Advance(1s);
  const std::string other = SessionHeader(Initialize(host.port()));
  EXPECT_EQ(Exchange(host.port(), PostText(Request(2, "ping"), other)).status, 200);
  host.Advance(1s);
  // Needs a place in a table of two. By idle time alone the streaming session would go, as it is 2
  // s old against 1 s since the other's ping.
  Initialize(host.port());
  EXPECT_EQ(Exchange(host.port(), PostText(Request(3, "ping"), streaming)).status, 200);
  EXPECT_EQ(Exchange(host.port(), PostText(Request(4, "ping"), other)).status, 404);
}

// The request of a picture call, built without copies of its 14 MB.
std::string PictureCall(std::string_view session, std::string_view base64_text, bool chunked) {
  constexpr std::string_view kHead = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"picture",)"
                                     R"("arguments":{"image_base64":")";
  constexpr std::string_view kTail = R"("}}})";
  const size_t n = kHead.size() + base64_text.size() + kTail.size();
  std::string out;
  // Room for the body and, in the spare 512 bytes, for the request head and the chunk framing, so
  // the large string is not moved while it grows.
  out.reserve(n + 512);
  out += "POST /mcp HTTP/1.1\r\nHost: x\r\nAccept: application/json, text/event-stream\r\n";
  out += "Content-Type: application/json\r\n";
  out += session;
  if (chunked) {
    char size_line[32];
    // Chunk sizes are written in hexadecimal, unlike Content-Length.
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
    out += "Transfer-Encoding: chunked\r\n\r\n";
    out += size_line;
  } else {
    out += "Content-Length: " + std::to_string(n) + "\r\n\r\n";
  }
  out += kHead;
  out += base64_text;
  out += kTail;
  // The first CRLF ends the chunk's data; the zero-length chunk and the blank line then end the
  // body.
  if (chunked) out += "\r\n0\r\n\r\n";
  return out;
}

TEST(StreamableHTTPTest, BodyLimitAdmitsATenMebibytePicture) {
  Host host;
  const std::string session = SessionHeader(Initialize(host.port()));
  std::string picture(10 << 20, '\0');
  // Varied bytes that are the same on every run, so a lost or misplaced part of the body would
  // show in the hash.
  for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::string encoded = base64::Std.Encode(picture);
  // 10485760 bytes become 13981016 characters of Base64, below the limit of 16777216; the 200
  // stands for the JSON around them.
  ASSERT_LT(encoded.size() + 200, size_t{16} << 20);
  RawReply r = Exchange(host.port(), PictureCall(session, encoded, false));
  ASSERT_EQ(r.status, 200);
  const json::Value reply = Body(r);
  const json::Value* out = reply.Find("result")->Find("structuredContent");
  ASSERT_NE(out, nullptr) << r.body;
  EXPECT_EQ(*out->Find("bytes"), json::Value(10 << 20));
  EXPECT_EQ(out->Find("sha256")->AsString(), Sha256Hex(picture));

  // A longer body sent without a declared length is cut off at the limit.
  EXPECT_EQ(Exchange(host.port(), PictureCall(session, std::string((16 << 20) + 10, 'A'), true)).status, 413);
}

// Many clients at once, each with its own session from start to end.
TEST(StreamableHTTPConcurrencyTest, TwoHundredSessionsAtOnce) {
  Host host;
  constexpr int kThreads = 8;
  constexpr int kSessionsPerThread = 25;
  std::mutex mu;
  std::set<std::string> ids;
  std::atomic<int> failures{0};
  {
    // Lives in a block of its own because a jthread joins when destroyed: after the block all
    // clients have finished, and the totals can be read.
    std::vector<std::jthread> clients;
    for (int t = 0; t < kThreads; ++t) {
      clients.emplace_back([&, t] {
        std::vector<std::string> mine;
        // Opens all of its sessions before using the first, so many are alive together. The 200 in
        // total stay below the default table size, so none is dropped.
        for (int i = 0; i < kSessionsPerThread; ++i) mine.push_back(Initialize(host.port()));
        for (int i = 0; i < kSessionsPerThread; ++i) {
          const std::string session = SessionHeader(mine[i]);
          // Different for each session, so a reply that went to the wrong one shows as a wrong
          // sum: thread 3 at i = 7 sends 3007 and expects 3008. The request id is just i, so the
          // same ids are in use in several sessions at once.
          const int a = t * 1000 + i;
          RawReply r = Exchange(host.port(), PostText(Call(i, "add", R"({"a":)" + std::to_string(a) + R"(,"b":1})"), session));
          const json::Value reply = r.status == 200 ? Body(r) : json::Value();
          const json::Value* result = reply.Find("result");
          const json::Value* sum = result ? result->Find("structuredContent") : nullptr;
          // The null check comes first: a refused request leaves no sum to look into and is
          // counted as a failure.
          if (sum == nullptr || *sum->Find("sum") != json::Value(a + 1)) failures++;
          if (Exchange(host.port(), PostText(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", session))
                  .status != 202) {
            failures++;
          }
        }
        for (int i = 0; i < kSessionsPerThread; ++i) {
          if (Exchange(host.port(), "DELETE /mcp HTTP/1.1\r\nHost: x\r\n" + SessionHeader(mine[i]) + "\r\n").status != 204) {
            failures++;
          }
        }
        // Each thread adds its ids only once, at the end, so the lock does not slow the requests
        // that are meant to overlap.
        std::lock_guard lock(mu);
        ids.insert(mine.begin(), mine.end());
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  // A set keeps one copy of equal ids, so the full 200 means that no two sessions were given the
  // same one.
  EXPECT_EQ(ids.size(), size_t{kThreads * kSessionsPerThread});
}

}  // namespace tavik::mcp::transport_testing
