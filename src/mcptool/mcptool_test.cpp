/*
 * Checks how argument and result structs turn into JSON schemas, and what those schemas do to a
 * call. The sample structs feed the schema tests directly, and also a service whose constructor
 * registers a table of tools on its own server. Calls then go through that server as JSON text, so
 * argument checks, decoding, the method and the output check run as one path. The last test
 * registers a plain function through the raw handler instead, where the same kinds of schema are
 * published but not enforced.
 */
#include <gtest/gtest.h>

#include "mcptool/handler.h"
#include "mcptool/registry.h"
#include "mcptool/schema.h"
#include "platform/json/parse.h"

namespace tavik::mcptool::testing_tools {

// Argument records shaped like the service's: required and optional
// folder lists, a folder, a video id, a limit and a nullable field list.
struct ListArgs {
  std::vector<std::string> folders;
};
BOOST_DESCRIBE_STRUCT(ListArgs, (), (folders))
inline json::FieldTable JsonFields(const ListArgs*) { return {{"folders", {.description = "来源目录"}}}; }

struct SearchArgs {
  std::vector<std::string> folders;
  std::string query;
  int limit = 0;
  std::vector<std::string> fields;
};
// The limit and fields entries below are marked omit_empty, which keeps them out of the schema's
// required list: a search with only folders and query passes.
BOOST_DESCRIBE_STRUCT(SearchArgs, (), (folders, query, limit, fields))
inline json::FieldTable JsonFields(const SearchArgs*) {
  return {{"limit", {.omit_empty = true}}, {"fields", {.omit_empty = true}}};
}

// Here folders may be left out, but when present it is held to the same rules as a required one:
// null and an empty list are both refused.
struct SimilarArgs {
  std::string folder;
  std::string video_id;
  std::vector<std::string> folders;
};
BOOST_DESCRIBE_STRUCT(SimilarArgs, (), (folder, video_id, folders))
inline json::FieldTable JsonFields(const SimilarArgs*) { return {{"folders", {.omit_empty = true}}}; }

// A json::Value field can hold any JSON, so its derived schema is the empty object. That lets a
// method return the wrong shape for videos, which only an override in the output schema can catch.
struct ListOut {
  json::Value videos;
  int total = 0;
};
BOOST_DESCRIBE_STRUCT(ListOut, (), (videos, total))

struct VideoOut {
  json::Value video;
  json::Value segments;
  std::string note;
};
BOOST_DESCRIBE_STRUCT(VideoOut, (), (video, segments, note))
inline json::FieldTable JsonFields(const VideoOut*) { return {{"note", {.omit_empty = true}}}; }

// EXPECT is used because ASSERT cannot return from a function that yields a value. On bad text the
// test is marked failed and carries on with a null value.
json::Value MustParse(std::string_view text) {
  Result<json::Value> v = json::Parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// The doubled backslash is JSON escaping, so the pattern is \S: one non-blank character anywhere
// is enough. It is unanchored, unlike the video_id pattern, which must match the whole string.
TEST(ToolSchemaTest, TightensSharedArgumentNames) {
  EXPECT_EQ(ToolSchema<ListArgs>(), MustParse(R"({"type":"object","properties":{
      "folders":{"type":"array","items":{"type":"string","pattern":"\\S"},"description":"来源目录","minItems":1}},
      "required":["folders"],"additionalProperties":false})"));
  EXPECT_EQ(ToolSchema<SimilarArgs>(), MustParse(R"({"type":"object","properties":{
      "folder":{"type":"string","pattern":"\\S"},
      "video_id":{"type":"string","pattern":"^[0-9a-f]{64}$"},
      "folders":{"type":"array","items":{"type":"string","pattern":"\\S"},"minItems":1}},
      "required":["folder","video_id"],"additionalProperties":false})"));
  // Lists other than folders keep null.
  EXPECT_EQ(*ToolSchema<SearchArgs>().Find("properties")->Find("fields"),
            MustParse(R"({"type":["null","array"],"items":{"type":"string"}})"));
}

// An override replaces the schema of the property it names and leaves the rest as derived, so
// total stays an integer and note stays optional.
TEST(OutSchemaTest, OverridesReplaceFreeFormProperties) {
  EXPECT_EQ(OutSchema<ListOut>({{"videos", OutArray()}}), MustParse(R"({"type":"object","properties":{
      "videos":{"type":"array","items":{"type":"object"}},"total":{"type":"integer"}},
      "required":["videos","total"],"additionalProperties":false})"));
  EXPECT_EQ(OutSchema<VideoOut>({{"video", OutObject()}, {"segments", OutNullableArray()}}),
            MustParse(R"({"type":"object","properties":{"video":{"type":"object"},
      "segments":{"type":["null","array"],"items":{"type":"object"}},"note":{"type":"string"}},
      "required":["video","segments"],"additionalProperties":false})"));
  // Without overrides a free-form field stays unconstrained.
  EXPECT_EQ(*OutSchema<ListOut>().Find("properties")->Find("videos"), json::Value(json::Object()));
}

// A service object with three tools in its table.
class Service {
 public:
  // The members declared further down, server and tools included, are already initialised when
  // this body runs, so registering here is sound.
  Service() {
    const std::vector<ToolRow<Service>> rows = {
        Row<ListArgs, ListOut>("list_videos", "列出视频", {{"videos", OutArray()}}, &Service::ListVideos),
        Row<SearchArgs, ListOut>("search", "搜索", {{"videos", OutArray()}}, &Service::Search),
        Row<SimilarArgs, VideoOut>("find_similar", "相似",
                                   {{"video", OutObject()}, {"segments", OutNullableArray()}},
                                   &Service::FindSimilar),
    };
    RegisterTools(*this, server, rows, tools);
  }

  // Reading folders[0] without a check relies on the schema's minItems of 1 being enforced before
  // the call. The total is the number of earlier successful calls, so the first answer carries 0.
  Result<ListOut> ListVideos(const Context&, const mcp::CallToolRequest&, const ListArgs& in,
                             mcp::CallToolResult&) {
    // Returns an object where the output schema wants an array, to provoke the output check. It
    // leaves calls untouched.
    if (in.folders[0] == "/broken") return ListOut{json::Object{{"not", "a list"}}, 0};
    return ListOut{json::Array{json::Object{{"folder", in.folders[0]}}}, calls++};
  }
  Result<ListOut> Search(const Context&, const mcp::CallToolRequest&, const SearchArgs& in, mcp::CallToolResult&) {
    if (in.query == "boom") return Fail("检索失败");
    return ListOut{json::Array(), in.limit};
  }
  // Supplies its own text, which must survive in place of the generated JSON. The default
  // json::Value is null, so segments exercises the nullable array, and the empty note is dropped
  // from the output.
  Result<VideoOut> FindSimilar(const Context&, const mcp::CallToolRequest&, const SimilarArgs&,
                               mcp::CallToolResult& result) {
    result.content.push_back(mcp::TextContent{"相似视频"});
    return VideoOut{json::Object(), json::Value(), ""};
  }

  // Empty args leave the arguments key out altogether, which is a different request from passing
  // an empty object. A tool's own failure still comes back as a successful RPC result with isError
  // set; only protocol-level failures make the returned result empty.
  mcp::RpcResult<std::string> Call(std::string_view tool, std::string_view args) {
    json::Value params = json::Object{{"name", tool}};
    if (!args.empty()) params["arguments"] = MustParse(args);
    return server.Call({}, "tools/call", std::move(params), "s");
  }

  mcp::Server server{{.name = "tavik", .version = "dev"}};
  std::vector<mcp::Tool> tools;
  int calls = 0;
};

TEST(RegisterToolsTest, KeepsTableOrderAndPublishesOnlyNameDescriptionAndSchemas) {
  Service s;
  ASSERT_EQ(s.tools.size(), 3u);
  EXPECT_EQ(s.tools[0].name, "list_videos");
  EXPECT_EQ(s.tools[1].name, "search");
  EXPECT_EQ(s.tools[2].name, "find_similar");
  EXPECT_EQ(s.tools[2].output_schema, OutSchema<VideoOut>({{"video", OutObject()}, {"segments", OutNullableArray()}}));
  mcp::RpcResult<std::string> list = s.server.Call({}, "tools/list", json::Value(), "s");
  ASSERT_TRUE(list.has_value());
  json::Value listed = MustParse(*list);
  // The size is asserted before the loop because published is indexed in step with s.tools.
  const json::Array& published = *listed.Find("tools")->if_array();
  ASSERT_EQ(published.size(), 3u);
  for (size_t i = 0; i < published.size(); ++i) {
    SCOPED_TRACE(s.tools[i].name);
    std::vector<std::string> keys;
    for (const json::Member& m : *published[i].if_object()) keys.push_back(m.key);
    // The comparison is exact and ordered, so an extra published key, or a changed order, fails
    // the test.
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "inputSchema", "outputSchema"}));
    EXPECT_EQ(*published[i].Find("inputSchema"), s.tools[i].input_schema);
    EXPECT_EQ(published[i].Find("inputSchema")->Find("type")->AsString(), "object");
  }
}

struct SchemaRow {
  std::string tool;
  std::string args;
  std::string refusal;  // after "validating \"arguments\": "; "" when the call passes
};

TEST(RegisterToolsTest, SchemaTablesRefuseBadArgumentsBeforeTheHandler) {
  const std::string id(64, 'a');
  const std::string folder_and = R"({"folder":"/v","video_id":")";
  // 63 letters plus F make the right length of 64, so only the upper-case letter can be refused.
  // The next two ids have 63 and 65 valid characters, so there only the length is wrong.
  const std::string upper = folder_and + std::string(63, 'a') + "F\"}";
  const std::string short_id = folder_and + id.substr(1) + "\"}";
  const std::string long_id = folder_and + id + "0\"}";
  const std::string good_id = folder_and + id + "\"}";
  // Starts with the quote that closes the refused value, so each row appends it straight after the
  // id.
  const std::string id_refusal = R"(" does not match pattern "^[0-9a-f]{64}$")";
  const SchemaRow rows[] = {
      {"list_videos", R"({"folders":["/v"]})", ""},
      {"list_videos", R"({"folders":null})", "/folders: got null, want array"},
      {"list_videos", R"({"folders":[]})", "/folders: has 0 items, want at least 1"},
      {"list_videos", R"({"folders":["  "]})", R"(/folders/0: "  " does not match pattern "\\S")"},
      {"list_videos", "", R"(/: missing required property "folders")"},
      {"list_videos", R"({"folders":["/v"],"extra":1})", R"(/: property "extra" is not allowed)"},
      {"search", R"({"folders":["/v"],"query":"q","limit":2.5})", "/limit: got number 2.5, want integer"},
      {"search", R"({"folders":["/v"],"query":"q","limit":"5"})", "/limit: got string, want integer"},
      {"search", R"({"folders":["/v"],"query":"q","fields":null})", ""},
      {"search", R"({"folders":[],"query":"q"})", "/folders: has 0 items, want at least 1"},
      {"find_similar", good_id, ""},
      {"find_similar", upper, "/video_id: \"" + std::string(63, 'a') + "F" + std::string(id_refusal)},
      {"find_similar", short_id, "/video_id: \"" + id.substr(1) + std::string(id_refusal)},
      {"find_similar", long_id, "/video_id: \"" + id + "0" + std::string(id_refusal)},
      {"find_similar", R"({"folder":" ","video_id":")" + id + "\"}", R"(/folder: " " does not match pattern "\\S")"},
      {"find_similar", R"({"folder":"/v","video_id":")" + id + R"(","folders":null})",
       "/folders: got null, want array"},
      {"find_similar", R"({"folder":"/v","video_id":")" + id + R"(","folders":["/w"]})", ""},
  };
  for (const SchemaRow& row : rows) {
    SCOPED_TRACE(row.tool + " " + row.args);
    // A new service for each row starts calls at 0, so the check at the end of the loop speaks for
    // this row alone.
    Service s;
    mcp::RpcResult<std::string> r = s.Call(row.tool, row.args);
    // A schema refusal is a tool result and not an RPC error, so every row must have a value here.
    ASSERT_TRUE(r.has_value()) << r.error().message;
    json::Value result = MustParse(*r);
    if (row.refusal.empty()) {
      EXPECT_EQ(result.Find("isError"), nullptr) << *r;
      EXPECT_NE(result.Find("structuredContent"), nullptr) << *r;
    } else {
      // The message is serialized before being spliced into the JSON text, since it holds quotes
      // and backslashes. The \\S in a refusal becomes \\\\S in the text and parses back to \\S.
      EXPECT_EQ(result, MustParse(R"({"content":[{"type":"text","text":)" +
                                  *json::Serialize("validating \"arguments\": " + row.refusal) +
                                  R"(}],"isError":true})"));
      // Only ListVideos moves this counter, so zero shows that a refused list_videos call never
      // got as far as its method.
      EXPECT_EQ(s.calls, 0);
    }
  }
}

TEST(RegisterToolsTest, AnswersCarryTheirJsonAsTextUnlessTheHandlerGaveContent) {
  Service s;
  mcp::RpcResult<std::string> list = s.Call("list_videos", R"({"folders":["/v"]})");
  ASSERT_TRUE(list.has_value());
  json::Value result = MustParse(*list);
  // The text item is itself a JSON document, so it is parsed before being compared with the
  // structured content.
  EXPECT_EQ(MustParse(result.Find("content")->if_array()->at(0).Find("text")->AsString()),
            *result.Find("structuredContent"));

  // Sixty-four zeros satisfy the id pattern. In the answer segments stays as an explicit null,
  // while note is absent.
  mcp::RpcResult<std::string> similar = s.Call("find_similar", R"({"folder":"/v","video_id":")" + std::string(64, '0') + "\"}");
  ASSERT_TRUE(similar.has_value());
  EXPECT_EQ(MustParse(*similar), MustParse(R"({"content":[{"type":"text","text":"相似视频"}],
      "structuredContent":{"video":{},"segments":null}})"));

  // An error returned by the method becomes a tool error carrying only its message, with no
  // structured content.
  mcp::RpcResult<std::string> failed = s.Call("search", R"({"folders":["/v"],"query":"boom"})");
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(MustParse(*failed), MustParse(R"({"content":[{"type":"text","text":"检索失败"}],"isError":true})"));

  // Output that breaks its schema fails the whole RPC with an internal error, unlike the tool
  // error for bad arguments or a failing method.
  mcp::RpcResult<std::string> broken = s.Call("list_videos", R"({"folders":["/broken"]})");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().code, mcp::kInternalError);
  EXPECT_EQ(broken.error().message, "validating tool output: /videos: got object, want array");
}

// Both schemas are given to AddTool, yet calls that violate them must still go through, because
// this route only decodes and encodes.
TEST(HandlerTest, WrapsATypedFunctionWithoutSchemaChecks) {
  mcp::Server server({.name = "t", .version = "1"});
  mcp::TypedToolHandler<SearchArgs, ListOut> fn = [](const Context&, const mcp::CallToolRequest&,
                                                     const SearchArgs& in, mcp::CallToolResult&) -> Result<ListOut> {
    if (in.query == "boom") return Fail("失败了");
    if (in.query == "odd") return ListOut{json::Object{{"not", "a list"}}, 1};
    // The folder count shows what was decoded: 0 for missing arguments as well as for an empty
    // list.
    return ListOut{json::Array(), static_cast<int>(in.folders.size())};
  };
  server.AddTool({.name = "raw",
                  .input_schema = ToolSchema<SearchArgs>(),
                  .output_schema = OutSchema<ListOut>({{"videos", OutArray()}})},
                 Handler<SearchArgs, ListOut>(fn));
  // Each call is expected to succeed at the RPC level, even when the tool reports an error. A
  // failed one yields null, so the comparisons after it fail without a crash.
  auto call = [&](std::string_view args) {
    json::Value params = json::Object{{"name", "raw"}};
    if (!args.empty()) params["arguments"] = MustParse(args);
    mcp::RpcResult<std::string> r = server.Call({}, "tools/call", std::move(params), "s");
    EXPECT_TRUE(r.has_value());
    return r ? MustParse(*r) : json::Value();
  };
  // No arguments, an unknown key and an empty list all reach the function.
  EXPECT_EQ(call(""), MustParse(R"({"content":[{"type":"text","text":"{\"videos\":[],\"total\":0}"}],
      "structuredContent":{"videos":[],"total":0}})"));
  // The typed route would refuse this twice, for the empty folders and for the unknown key; here
  // the decoder ignores colour and accepts the empty list.
  EXPECT_EQ(*call(R"({"folders":[],"query":"q","colour":1})").Find("structuredContent"),
            MustParse(R"({"videos":[],"total":0})"));
  // A result its schema would refuse still goes out.
  EXPECT_EQ(*call(R"({"query":"odd"})").Find("structuredContent"), MustParse(R"({"videos":{"not":"a list"},"total":1})"));
  EXPECT_EQ(call(R"({"query":"boom"})"), MustParse(R"({"content":[{"type":"text","text":"失败了"}],"isError":true})"));
  // The wrong type is caught by the decoder, not by the schema, so the message names the field and
  // has the unmarshaling prefix, where the typed route says "/limit: got string, want integer".
  EXPECT_EQ(call(R"({"limit":"5"})"),
            MustParse(R"({"content":[{"type":"text","text":
      "unmarshaling arguments: json: cannot unmarshal string into field \"limit\" of type integer"}],"isError":true})"));
}

}  // namespace tavik::mcptool::testing_tools
