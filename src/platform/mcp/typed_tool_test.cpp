/*
 * Registers one typed tool, "add", with a Server and checks how calls to it are answered. Each
 * Fixture holds its own server, a count of handler runs and a flag telling whether the last run
 * was given its arguments as a tree. The handler reads "note" as a switch between success and
 * several kinds of failure, so a test picks the outcome through the arguments alone. Calls go in
 * either as a parsed tree (Call) or as raw text (CallText), and the tests require both ways to
 * give the same outcome.
 */
#include "platform/mcp/typed_tool.h"

#include <gtest/gtest.h>

#include "platform/json/parse.h"

namespace tavik::mcp::typed_testing {

// The inferred schema follows from this type and its JsonFields: a and b come out as required
// integers, while omit_empty takes note out of "required".
struct TypedAddArgs {
  int64_t a = 0;
  int64_t b = 0;
  std::string note;
};
BOOST_DESCRIBE_STRUCT(TypedAddArgs, (), (a, b, note))
inline json::FieldTable JsonFields(const TypedAddArgs*) { return {{"note", {.omit_empty = true}}}; }

// A handler that leaves extra at its default produces just {"sum":5}, since omit_empty drops the
// null. The table cases rely on that short form.
struct TypedAddOut {
  int64_t sum = 0;
  json::Value extra;  // free-form; overridden as an array in the schema
};
BOOST_DESCRIBE_STRUCT(TypedAddOut, (), (sum, extra))
inline json::FieldTable JsonFields(const TypedAddOut*) { return {{"extra", {.omit_empty = true}}}; }

// Bad text is recorded as a test failure and a default Value is returned, so the caller carries
// on. ASSERT_TRUE can't be used here because it needs a function returning void.
json::Value MustParseJSON(std::string_view text) {
  Result<json::Value> v = json::Parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// The registered handler captures this, so a Fixture has to stay where it was built and must
// outlive the calls made on its server.
struct Fixture {
  Server server{{.name = "t", .version = "1"}};
  int runs = 0;
  bool saw_tree = false;  // the last run's request carried the arguments' tree

  Fixture() {
    // Starts from the schema inferred for the type and replaces the entry for extra alone. That
    // makes the published schema stricter than the C++ type, which lets the handler return a value
    // that encodes but fails validation.
    json::Value out_schema = *json::SchemaOf<TypedAddOut>();
    (*out_schema.Find("properties"))["extra"] =
        json::Object{{"type", "array"}, {"items", json::Object{{"type", "object"}}}};
    Result<void> ok = AddTool<TypedAddArgs, TypedAddOut>(
        server, {.name = "add", .description = "adds", .output_schema = out_schema},
        [this](const Context&, const CallToolRequest& req, const TypedAddArgs& in,
               CallToolResult& result) -> Result<TypedAddOut> {
          // Counted before any branch, so runs that end in an error are counted too.
          ++runs;
          saw_tree = !req.arguments.is_null();
          if (in.note == "fail") {
            // Content added before a failure must not reach the client: the "handler error" case
            // expects the error text as the sole item.
            result.content.push_back(TextContent{"dropped"});
            return Fail("加法失败");
          }
          // The two bytes 01 02 appear as "AQI=" in base64. Because the handler supplied content
          // itself, no text copy of the output is added.
          if (in.note == "image") result.content.push_back(ImageContent{"\x01\x02", "image/png"});
          TypedAddOut out{in.a + in.b, {}};
          if (in.note == "bad output") out.extra = json::Object{{"not", "an array"}};
          // An array holding an object satisfies the schema for extra, so this output gets past
          // validation and fails only when NaN has to be written as JSON.
          if (in.note == "nan") out.extra = json::Array{json::Object{{"x", std::nan("")}}};
          return out;
        });
    EXPECT_TRUE(ok.has_value()) << ok.error().message();
  }

  RpcResult<std::string> Call(std::string_view args) {
    json::Value params = json::Object{{"name", "add"}};
    // Empty args leave the "arguments" key out altogether, which is a different request from
    // passing {}.
    if (!args.empty()) params["arguments"] = MustParseJSON(args);
    return server.Call({}, "tools/call", std::move(params), "s");
  }

  // The same call with its params as text, as the transport hands them on.
  RpcResult<std::string> CallText(std::string_view args) {
    // args is pasted in unparsed, so duplicate keys reach the server as written. For {"a":2,"b":3}
    // the params become {"name":"add","arguments":{"a":2,"b":3}}, with the last brace added in the
    // call below.
    std::string params = R"({"name":"add")";
    if (!args.empty()) params += R"(,"arguments":)" + std::string(args);
    return server.CallToolText({}, params + "}", "s");
  }
};

TEST(TypedToolTest, PublishesTheInferredAndGivenSchemas) {
  Fixture f;
  std::vector<Tool> tools = f.server.Tools();
  // Must be an ASSERT: the lines below index tools[0].
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0].input_schema, MustParseJSON(R"({"type":"object","properties":{"a":{"type":"integer"},
      "b":{"type":"integer"},"note":{"type":"string"}},"required":["a","b"],"additionalProperties":false})"));
  EXPECT_EQ(*tools[0].output_schema.Find("properties")->Find("extra"),
            MustParseJSON(R"({"type":"array","items":{"type":"object"}})"));
}

// One call and its expected outcome. A failure the tool reports is still a successful RPC whose
// result has isError set, so it is written as plain JSON in want; the "!" prefix is for calls that
// fail as RPCs.
struct CallCase {
  std::string_view name;
  std::string_view args;
  std::string_view want;  // the result JSON, or the protocol error's message after "!"
  bool runs;
};

TEST(TypedToolTest, DoesItsFiveDutiesInOrder) {
  // The runs column shows how far each call gets. Schema and decoding failures stop before the
  // handler, so runs is false; failures in the output come after it, so runs is true. The value
  // 2.0 separates the first two steps: the schema accepts it as an integer because it has no
  // fraction, but the decoder refuses to put it in an int64_t field.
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
    for (bool text : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (text ? " (as text)" : " (as a tree)"));
      // A fresh Fixture for each way of calling, so that runs starts from 0.
      Fixture f;
      RpcResult<std::string> r = text ? f.CallText(c.args) : f.Call(c.args);
      EXPECT_EQ(f.runs, c.runs ? 1 : 0);
      if (c.want.starts_with("!")) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().code, kInternalError);
        EXPECT_EQ(r.error().message, c.want.substr(1));
      } else {
        ASSERT_TRUE(r.has_value()) << r.error().message;
        // Both sides are parsed before comparing, so spacing in the answer doesn't matter here.
        // The byte-for-byte check is in ParamsAsTextAnswerAsTheirTree.
        EXPECT_EQ(MustParseJSON(*r), MustParseJSON(c.want)) << *r;
      }
    }
  }
}

// The usual call is decoded from its text; one the decoder cannot vouch
// for is decoded from its tree, to the same effect.
TEST(TypedToolTest, TheUsualCallIsReadWithoutATree) {
  Fixture f;
  ASSERT_TRUE(f.CallText(R"({"a":2,"b":3})").has_value());
  EXPECT_EQ(f.runs, 1);
  EXPECT_FALSE(f.saw_tree);
  // The repeated key forces the tree, where the last value wins: 4 + 1 = 5. The count going from 1
  // to 2 also shows that falling back does not run the handler twice.
  RpcResult<std::string> twice = f.CallText(R"({"a":1,"a":4,"b":1})");
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(f.runs, 2);
  EXPECT_TRUE(f.saw_tree);
  EXPECT_NE(twice->find(R"("structuredContent":{"sum":5})"), std::string::npos) << *twice;
}

// Params as text are answered byte for byte as their tree is: the usual
// ones read straight into the arguments, the rest by the tree's own words.
TEST(TypedToolTest, ParamsAsTextAnswerAsTheirTree) {
  const std::string_view params[] = {
      R"({"name":"add","arguments":{"a":2,"b":3}})",
      R"({"arguments":{"b":3,"a":2},"name":"add","_meta":{"progressToken":1}})",
      R"( { "name" : "add" , "arguments" : { "a" : -2 , "b" : 3 , "note" : "" } } )",
      R"({"name":"\u0061dd","arguments":{"a":1,"b":1,"note":"\u00e9\ud83d\ude00 \"q\""}})",
      R"({"name":"add"})",
      R"({"name":"add","arguments":null})",
      R"({"name":"add","arguments":[]})",
      R"({"name":"add","arguments":"x"})",
      R"({"name":7,"arguments":{}})",
      R"({"arguments":{"a":1,"b":1}})",
      R"({"name":"sub","arguments":{"a":1,"b":1}})",
      R"({"name":"add","name":"sub","arguments":{"a":1,"b":1}})",
      R"({"name":"add","arguments":{"a":1,"b":1},"arguments":{"a":5,"b":5}})",
      R"({"name":"add","arguments":{"a":1,"a":4,"b":1}})",
      R"({"name":"add","arguments":{"a":1,"b":1,"c":null}})",
      R"({"name":"add","arguments":{"a":"1","b":1}})",
      R"({"name":"add","arguments":{"a":1}})",
      R"({"name":"add","arguments":{"a":9223372036854775807,"b":0}})",
      R"({"name":"add","arguments":{"a":9223372036854775808,"b":0}})",
      R"({"name":"add","arguments":{"a":1e400,"b":0}})",
      R"({"name":"add","arguments":{"a":1e-400,"b":0}})",
      R"({"name":"add","arguments":{"a":1,"b":1,"note":7}})",
      R"({"name":"add","arguments":{"a":1,"b":1,"note":null}})",
      R"({"name":"add","arguments":{"a":1,"b":1,"note":"\ud800"}})",
      R"({"name":"add","arguments":{"a":1,"b":1,"note":"fail"}})",
      R"({"name":"add","arguments":{"a":1,"b":1,"note":"bad output"}})",
      R"({"name":"add","arguments":{"a":1,"b":[[[[{"x":[]}]]]]}})",
      R"({"name":"add","arguments":{"a":1,"b":1})",
      R"({"name":"add","arguments":{"a":1,"b":1},})",
      R"([{"name":"add"}])",
  };
  for (std::string_view p : params) {
    SCOPED_TRACE(p);
    // Two servers, so that each side's handler runs are counted apart.
    Fixture tree_side;
    Fixture text_side;
    // Params that do not parse never reach the tree side's server; the parse error itself becomes
    // the answer the text side has to match.
    RpcResult<json::Value> tree = ParseParams(p);
    RpcResult<std::string> want = tree ? tree_side.server.Call({}, "tools/call", *tree, "s")
                                       : RpcResult<std::string>(std::unexpected(tree.error()));
    RpcResult<std::string> got = text_side.server.CallToolText({}, p, "s");
    EXPECT_EQ(text_side.runs, tree_side.runs);
    ASSERT_EQ(got.has_value(), want.has_value());
    if (want) {
      EXPECT_EQ(*got, *want);
    } else {
      EXPECT_EQ(got.error().code, want.error().code);
      EXPECT_EQ(got.error().message, want.error().message);
    }
  }
}

TEST(TypedToolTest, RefusesSchemasItCannotCheck) {
  // A keyword the validator does not support makes registration fail instead of being ignored, and
  // the failed AddTool must leave no tool behind. The handler is there only to satisfy the
  // signature.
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
