#include "platform/mcp/typed_tool.h"

#include <gtest/gtest.h>

#include "platform/json/parse.h"

namespace tavik::mcp::typed_testing {

struct TypedAddArgs {
  int64_t a = 0;
  int64_t b = 0;
  std::string note;
};
BOOST_DESCRIBE_STRUCT(TypedAddArgs, (), (a, b, note))
inline json::FieldTable JsonFields(const TypedAddArgs*) { return {{"note", {.omit_empty = true}}}; }

struct TypedAddOut {
  int64_t sum = 0;
  json::Value extra;  // free-form; overridden as an array in the schema
};
BOOST_DESCRIBE_STRUCT(TypedAddOut, (), (sum, extra))
inline json::FieldTable JsonFields(const TypedAddOut*) { return {{"extra", {.omit_empty = true}}}; }

json::Value MustParseJSON(std::string_view text) {
  Result<json::Value> v = json::Parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

struct Fixture {
  Server server{{.name = "t", .version = "1"}};
  int runs = 0;

  Fixture() {
    json::Value out_schema = *json::SchemaOf<TypedAddOut>();
    (*out_schema.Find("properties"))["extra"] =
        json::Object{{"type", "array"}, {"items", json::Object{{"type", "object"}}}};
    Result<void> ok = AddTool<TypedAddArgs, TypedAddOut>(
        server, {.name = "add", .description = "adds", .output_schema = out_schema},
        [this](const Context&, const CallToolRequest&, const TypedAddArgs& in,
               CallToolResult& result) -> Result<TypedAddOut> {
          ++runs;
          if (in.note == "fail") {
            result.content.push_back(TextContent{"dropped"});
            return Fail("加法失败");
          }
          if (in.note == "image") result.content.push_back(ImageContent{"\x01\x02", "image/png"});
          TypedAddOut out{in.a + in.b, {}};
          if (in.note == "bad output") out.extra = json::Object{{"not", "an array"}};
          if (in.note == "nan") out.extra = json::Array{json::Object{{"x", std::nan("")}}};
          return out;
        });
    EXPECT_TRUE(ok.has_value()) << ok.error().message();
  }

  RpcResult<std::string> Call(std::string_view args) {
    json::Value params = json::Object{{"name", "add"}};
    if (!args.empty()) params["arguments"] = MustParseJSON(args);
    return server.Call({}, "tools/call", std::move(params), "s");
  }
};

TEST(TypedToolTest, PublishesTheInferredAndGivenSchemas) {
  Fixture f;
  std::vector<Tool> tools = f.server.Tools();
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0].input_schema, MustParseJSON(R"({"type":"object","properties":{"a":{"type":"integer"},
      "b":{"type":"integer"},"note":{"type":"string"}},"required":["a","b"],"additionalProperties":false})"));
  EXPECT_EQ(*tools[0].output_schema.Find("properties")->Find("extra"),
            MustParseJSON(R"({"type":"array","items":{"type":"object"}})"));
}

struct CallCase {
  std::string_view name;
  std::string_view args;
  std::string_view want;  // the result JSON, or the protocol error's message after "!"
  bool runs;
};

TEST(TypedToolTest, DoesItsFiveDutiesInOrder) {
  const CallCase cases[] = {
      {"success: text equals structured content", R"({"a":2,"b":3})",
       R"({"content":[{"type":"text","text":"{\"sum\":5}"}],"structuredContent":{"sum":5}})", true},
      {"handler content stays", R"({"a":1,"b":1,"note":"image"})",
       R"({"content":[{"type":"image","data":"AQI=","mimeType":"image/png"}],"structuredContent":{"sum":2}})",
       true},
      {"missing arguments count as {}", "",
       R"({"content":[{"type":"text","text":"validating \"arguments\": /: missing required property \"a\""}],)"
       R"("isError":true})",
       false},
      {"unknown key", R"({"a":1,"b":2,"c":3})",
       R"({"content":[{"type":"text","text":"validating \"arguments\": /: property \"c\" is not allowed"}],)"
       R"("isError":true})",
       false},
      {"fraction for an integer", R"({"a":2.5,"b":2})",
       R"({"content":[{"type":"text","text":"validating \"arguments\": /a: got number 2.5, want integer"}],)"
       R"("isError":true})",
       false},
      {"passes the schema, fails decoding", R"({"a":2.0,"b":2})",
       R"({"content":[{"type":"text","text":"json: cannot unmarshal number 2 into field \"a\" of type integer"}],)"
       R"("isError":true})",
       false},
      {"handler error", R"({"a":1,"b":1,"note":"fail"})",
       R"({"content":[{"type":"text","text":"加法失败"}],"isError":true})", true},
      {"output against its schema", R"({"a":1,"b":1,"note":"bad output"})",
       "!validating tool output: /extra: got object, want array", true},
      {"output that cannot be encoded", R"({"a":1,"b":1,"note":"nan"})",
       "!marshaling output: json: unsupported value: NaN", true},
  };
  for (const CallCase& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    RpcResult<std::string> r = f.Call(c.args);
    EXPECT_EQ(f.runs, c.runs ? 1 : 0);
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().code, kInternalError);
      EXPECT_EQ(r.error().message, c.want.substr(1));
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(MustParseJSON(*r), MustParseJSON(c.want)) << *r;
    }
  }
}

TEST(TypedToolTest, RefusesSchemasItCannotCheck) {
  Server server({.name = "t", .version = "1"});
  Result<void> r = AddTool<TypedAddArgs, TypedAddOut>(
      server, {.name = "x", .input_schema = MustParseJSON(R"({"type":"object","maxProperties":2})")},
      [](const Context&, const CallToolRequest&, const TypedAddArgs&, CallToolResult&) -> Result<TypedAddOut> {
        return TypedAddOut{};
      });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "tool x: input schema: json schema: /: unsupported schema keyword \"maxProperties\"");
  EXPECT_TRUE(server.Tools().empty());
}

}  // namespace tavik::mcp::typed_testing
