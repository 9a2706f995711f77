/*
 * Drives a Server through its public calls and pins the JSON it returns. Tests that need a server
 * build their own, register small lambda handlers where a tool is wanted, and go through Call or
 * Initialize; the encoder tests call EncodeCallToolResult directly. Replies are compared as parsed
 * trees where layout should not matter, and as exact strings where the bytes are the promise.
 */
#include "platform/mcp/server.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json/parse.h"

namespace tavik::mcp {
namespace {

// Bad text fails the test but still returns a null value, since a fatal ASSERT cannot be used in a
// function that returns something.
json::Value MustParse(std::string_view text) {
  Result<json::Value> v = json::Parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

ToolHandler Echo(std::string text) {
  // The text is captured by value, as the handler outlives this call.
  return [text](const Context&, const CallToolRequest&) -> Result<CallToolResult> {
    CallToolResult r;
    r.content.push_back(TextContent{text});
    return r;
  };
}

TEST(ServerTest, InitializeEchoesASupportedVersionElseTheNewest) {
  Server server({.name = "tavik", .version = "dev"});
  struct Case {
    std::string_view asked, got;
  };
  // The last two are unsupported from either side, one older than the list and one later than it;
  // both are answered with 2025-11-25.
  for (const Case& c : {Case{"2025-11-25", "2025-11-25"}, Case{"2025-06-18", "2025-06-18"},
                        Case{"2025-03-26", "2025-03-26"}, Case{"2024-11-05", "2025-11-25"},
                        Case{"2099-01-01", "2025-11-25"}}) {
    SCOPED_TRACE(c.asked);
    json::Value params = json::Object{{"protocolVersion", c.asked}, {"capabilities", json::Object()}};
    RpcResult<InitializeReply> r = server.Initialize(params);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->protocol_version, c.got);
    EXPECT_EQ(MustParse(r->result_json),
              MustParse(R"({"protocolVersion":")" + std::string(c.got) +
                        R"(","capabilities":{"tools":{}},"serverInfo":{"name":"tavik","version":"dev"}})"));
  }
  // Null params hold no protocolVersion, which is reported like one of the wrong type.
  RpcResult<InitializeReply> bad = server.Initialize(json::Value());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code, kInvalidParams);
}

TEST(ServerTest, ListsToolsInRegistrationOrderAndReplacesInPlace) {
  Server server({.name = "t", .version = "1"});
  server.AddTool({.name = "b", .description = "first"}, Echo("b1"));
  server.AddTool({.name = "a",
                  .description = "second",
                  .input_schema = json::Object{{"type", "object"}, {"properties", json::Object()}},
                  .output_schema = json::Object{{"type", "object"}}},
                 Echo("a"));
  // Registering b again must change its description and handler but leave it ahead of a.
  server.AddTool({.name = "b", .description = "first, again"}, Echo("b2"));
  RpcResult<std::string> list = server.Call({}, "tools/list", json::Value(), "s");
  ASSERT_TRUE(list.has_value());
  // Both sides are parsed because the expected text is spread over lines. b was given no input
  // schema and shows the default, and its missing output schema is left out.
  EXPECT_EQ(MustParse(*list), MustParse(R"({"tools":[
      {"name":"b","description":"first, again","inputSchema":{"type":"object"}},
      {"name":"a","description":"second","inputSchema":{"type":"object","properties":{}},
       "outputSchema":{"type":"object"}}]})"));
  RpcResult<std::string> call =
      server.Call({}, "tools/call", json::Object{{"name", "b"}}, "s");
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(*call, R"({"content":[{"type":"text","text":"b2"}]})");
}

TEST(ServerTest, AnswersPingAndRefusesOtherMethods) {
  Server server({.name = "t", .version = "1"});
  RpcResult<std::string> ping = server.Call({}, "ping", json::Value(), "s");
  ASSERT_TRUE(ping.has_value());
  EXPECT_EQ(*ping, "{}");
  for (std::string_view m : {"resources/list", "prompts/list", "logging/setLevel", "completion/complete"}) {
    RpcResult<std::string> r = server.Call({}, m, json::Value(), "s");
    ASSERT_FALSE(r.has_value()) << m;
    EXPECT_EQ(r.error().code, kMethodNotFound);
  }
  // initialize is a known method, so it gets kInvalidRequest where the unknown ones above get
  // kMethodNotFound.
  RpcResult<std::string> again = server.Call({}, "initialize", json::Value(), "s");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code, kInvalidRequest);
}

TEST(ServerTest, ToolCallParamsAreChecked) {
  Server server({.name = "t", .version = "1"});
  CallToolRequest seen;
  server.AddTool({.name = "t"}, [&](const Context&, const CallToolRequest& req) -> Result<CallToolResult> {
    // Copied out so that the request can be examined after Call returns.
    seen = req;
    return CallToolResult{};
  });
  // None of these reaches the handler: the name is missing, not a string or unknown, or the
  // arguments are a list or a string.
  for (std::string_view params : {R"({})", R"({"name":3})", R"({"name":"nope"})",
                                  R"({"name":"t","arguments":[1]})", R"({"name":"t","arguments":"x"})"}) {
    SCOPED_TRACE(params);
    RpcResult<std::string> r = server.Call({}, "tools/call", MustParse(params), "s");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, kInvalidParams);
  }
  RpcResult<std::string> ok =
      server.Call({}, "tools/call", MustParse(R"({"name":"t","arguments":{"k":[1]}})"), "sess");
  ASSERT_TRUE(ok.has_value());
  // The content list is written even when it has no items.
  EXPECT_EQ(*ok, R"({"content":[]})");
  EXPECT_EQ(seen.session_id, "sess");
  EXPECT_EQ(seen.name, "t");
  EXPECT_EQ(seen.arguments, MustParse(R"({"k":[1]})"));
}

TEST(ServerTest, EncodesResultsWithPaddedBase64Images) {
  CallToolResult r;
  r.content.push_back(TextContent{"caption \"x\""});
  // The length is given because the fourth byte is zero and would otherwise end the string. Three
  // bytes encode to /9j/ and the lone fourth to AA==, which brings out the padding.
  r.content.push_back(ImageContent{std::string("\xff\xd8\xff\x00", 4), "image/jpeg"});
  r.structured_content = json::Object{{"n", 1}};
  r.is_error = true;
  EXPECT_EQ(EncodeCallToolResult(r),
            R"({"content":[{"type":"text","text":"caption \"x\""},)"
            R"({"type":"image","data":"/9j/AA==","mimeType":"image/jpeg"}],)"
            R"("structuredContent":{"n":1},"isError":true})");
}

// A result handed over whole may be encoded in its structured text's
// buffer; whatever its shape, the reply is the same as the general form's.
TEST(ServerTest, AResultHandedOverEncodesAsTheGeneralForm) {
  struct Case {
    std::string_view name;
    CallToolResult result;
  };
  const auto structured = [](std::string text, bool as_item, bool written) {
    CallToolResult r;
    r.structured_text = std::move(text);
    r.text_is_structured = as_item;
    r.structured_text_written = written;
    return r;
  };
  // Only the first two meet the conditions for encoding in place; each of the others breaks at
  // least one, by its flags, its error or its lack of text.
  std::vector<Case> cases;
  cases.push_back({"written", structured(R"({"a":"q\"b\\","n":[1,2]})", true, true)});
  cases.push_back({"long", structured(R"({"v":")" + std::string(5000, 'x') + R"(\"","w":"中"})", true, true)});
  cases.push_back({"not written", structured(R"({"a":"q\"b"})", true, false)});
  cases.push_back({"not the item", structured(R"({"a":1})", false, true)});
  Case with_item{"own item", structured(R"({"a":1})", false, true)};
  with_item.result.content.push_back(TextContent{"说明"});
  cases.push_back(std::move(with_item));
  Case error{"error", structured(R"({"a":1})", true, true)};
  error.result.is_error = true;
  cases.push_back(std::move(error));
  cases.push_back({"nothing", CallToolResult{}});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The general form has to be taken first, because the next line gives the result away and may
    // leave it empty.
    const std::string general = EncodeCallToolResult(c.result);
    EXPECT_EQ(EncodeCallToolResult(std::move(c.result)), general);
  }
  // The loop only compares the two forms with each other, so this fixes the actual bytes. A quote
  // escaped as \" in the structured text becomes \\\" inside the text item and stays \" in
  // structuredContent.
  EXPECT_EQ(EncodeCallToolResult(structured(R"({"a":"q\"b"})", true, true)),
            R"({"content":[{"type":"text","text":"{\"a\":\"q\\\"b\"}"}],"structuredContent":{"a":"q\"b"}})");
}

TEST(ServerTest, HandlerErrorsAreProtocolErrors) {
  Server server({.name = "t", .version = "1"});
  server.AddTool({.name = "t"}, [](const Context&, const CallToolRequest&) -> Result<CallToolResult> {
    // A failed handler yields an error with its message unchanged, not a result with isError.
    return Fail("validating tool output: /n: got string, want integer");
  });
  RpcResult<std::string> r = server.Call({}, "tools/call", json::Object{{"name", "t"}}, "s");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, kInternalError);
  EXPECT_EQ(r.error().message, "validating tool output: /n: got string, want integer");
}

}  // namespace
}  // namespace tavik::mcp
