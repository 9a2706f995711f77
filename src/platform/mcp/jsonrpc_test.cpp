/*
 * Checks how text becomes a Message, how replies are encoded and when two ids count as the same.
 * Bodies go through ParseMessage, and the parsed id is then handed to EncodeResult, EncodeError or
 * IdKey, so the trip from request text to reply text is covered. The last test runs ParseToolCall,
 * which builds no tree, beside ParseMessage on the same body and demands the same id, name and
 * arguments. The tests share no state.
 */
#include "platform/mcp/jsonrpc.h"

#include <gtest/gtest.h>

namespace tavik::mcp {
namespace {

TEST(JsonRpcTest, RequestIdsAreEchoedExactlyAsSent) {
  // Some of these would not survive being turned into a plain number and back: 1.50 could return
  // as 1.5, 1e2 as 100, and 18446744073709551616 is 2^64, one past the largest unsigned 64-bit
  // value. The expected replies are therefore built from the same id text as the request.
  for (std::string_view id : {R"("abc")", R"("")", "7", "-3", "1.50", "1e2", "18446744073709551616", "0"}) {
    SCOPED_TRACE(id);
    std::string body = R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":"ping"})";
    RpcResult<Message> m = ParseMessage(body);
    ASSERT_TRUE(m.has_value()) << m.error().message;
    EXPECT_EQ(m->kind, Message::Kind::kRequest);
    EXPECT_EQ(EncodeResult(m->id, "{}"), R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"result":{}})");
    EXPECT_EQ(EncodeError(m->id, {kMethodNotFound, "no"}),
              R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"error":{"code":-32601,"message":"no"}})");
  }
  // A body that cannot be parsed yields no id to echo, so a default json::Value is passed and
  // written as null.
  EXPECT_EQ(EncodeError(json::Value(), {kParseError, "bad"}),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"bad"}})");
}

TEST(JsonRpcTest, ClassifiesMessagesAndNormalisesParams) {
  RpcResult<Message> n = ParseMessage(
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3,"n":[1.5,2]}})");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->kind, Message::Kind::kNotification);
  EXPECT_EQ(n->method, "notifications/cancelled");
  ASSERT_NE(n->params.Find("requestId"), nullptr);
  EXPECT_EQ(*n->params.Find("requestId"), json::Value(3));
  EXPECT_EQ(*n->params.Find("n"), json::Value(json::Array{1.5, 2}));

  // An id without a method makes a response, whether it carries a result or an error; the kind
  // does not tell the two apart.
  RpcResult<Message> r = ParseMessage(R"({"jsonrpc":"2.0","id":"x","result":{}})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->kind, Message::Kind::kResponse);
  RpcResult<Message> e = ParseMessage(R"({"jsonrpc":"2.0","id":4,"error":{"code":1,"message":"m"}})");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->kind, Message::Kind::kResponse);
  RpcResult<Message> no_params = ParseMessage(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  ASSERT_TRUE(no_params.has_value());
  // Missing params are given as a null value and not as an error.
  EXPECT_TRUE(no_params->params.is_null());
}

TEST(JsonRpcTest, RefusesWhatIsNotOneMessage) {
  struct Bad {
    std::string_view body;
    int code;
  };
  // The codes split on where reading fails. Text that is not JSON gives kParseError, and so does
  // 1e999, which is well formed but too large for a double. JSON of the wrong shape gives
  // kInvalidRequest: a batch array, a version that is not the string "2.0", a null or object id,
  // an empty or numeric method, array params.
  for (const Bad& c : {
           Bad{"", kParseError},
           Bad{"{", kParseError},
           Bad{R"({"jsonrpc":"2.0","id":1,"method":"x","params":{"n":1e999}})", kParseError},
           Bad{R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", kInvalidRequest},
           Bad{R"("ping")", kInvalidRequest},
           Bad{R"({"id":1,"method":"ping"})", kInvalidRequest},
           Bad{R"({"jsonrpc":"1.0","id":1,"method":"ping"})", kInvalidRequest},
           Bad{R"({"jsonrpc":2.0,"id":1,"method":"ping"})", kInvalidRequest},
           Bad{R"({"jsonrpc":"2.0","id":null,"method":"ping"})", kInvalidRequest},
           Bad{R"({"jsonrpc":"2.0","id":{},"method":"ping"})", kInvalidRequest},
           Bad{R"({"jsonrpc":"2.0","id":1,"method":""})", kInvalidRequest},
           Bad{R"({"jsonrpc":"2.0","id":1,"method":7})", kInvalidRequest},
           Bad{R"({"jsonrpc":"2.0","id":1,"method":"ping","params":[1]})", kInvalidRequest},
           Bad{R"({"jsonrpc":"2.0","id":1})", kInvalidRequest},
           Bad{R"({"jsonrpc":"2.0","result":{}})", kInvalidRequest},
       }) {
    SCOPED_TRACE(c.body);
    RpcResult<Message> m = ParseMessage(c.body);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().code, c.code) << m.error().message;
  }
}

TEST(JsonRpcTest, IdKeysMatchIdsJsonRpcCountsEqual) {
  // The check is EXPECT because a fatal ASSERT returns without a value, which a lambda returning a
  // string cannot do. A body that fails gives an empty key.
  auto key = [](std::string_view id) {
    RpcResult<Message> m = ParseMessage(R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":"x"})");
    EXPECT_TRUE(m.has_value());
    return m ? IdKey(m->id) : std::string();
  };
  // Keys compare numbers by value although replies echo their spelling, so a cancellation can find
  // its call even when it writes the id differently.
  EXPECT_EQ(key("1"), key("1.0"));
  EXPECT_EQ(key("1"), IdKey(json::Value(1)));
  EXPECT_EQ(key("100"), key("1e2"));
  // The type counts too: the string "1" and the number 1 are different ids.
  EXPECT_NE(key("1"), key(R"("1")"));
  EXPECT_NE(key("1"), key("2"));
  EXPECT_EQ(key("1.5"), IdKey(json::Value(1.5)));
}

// A tools/call read without a tree is the message ParseMessage reads, or
// is left to ParseMessage, which has the words for what is wrong.
TEST(JsonRpcTest, ToolCallsReadWithoutATreeAreTheSameMessage) {
  // A false read does not mean the body is invalid: the tools/list request and the notification
  // are good messages that are merely left to ParseMessage.
  struct Case {
    std::string_view body;
    bool read;
  };
  // Members in any order, an escape in the id, outer spaces and unknown members are accepted;
  // repeated members are not. The zeros with huge exponents test a limit on the exponent itself,
  // as their value is 0 either way. 0e2147483647 is read and 0e2147483648 is not. With fraction
  // digits subtracted, -0.0E-2147483647 comes to -2147483648 and is read, while 0.00e-2147483647
  // comes to -2147483649 and is not.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"add","arguments":{"a":1}}})", true},
      {R"({"params":{"name":"x"},"method":"tools/call","id":"q\u00e9","jsonrpc":"2.0"})", true},
      {R"( {"jsonrpc":"2.0","id":1.50,"method":"tools/call","params":{"name":"add"},"extra":[1,{"b":null}]} )", true},
      {R"({"jsonrpc":"2.0","id":18446744073709551616,"method":"tools/call","params":{"name":"add","n":-0.5e3,"arguments":{"x":[1.5,{}]}}})", true},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"arguments":{}}})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":7}})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"a","name":"b"}})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"a","arguments":[]}})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"a","arguments":null}})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"a","arguments":{},"arguments":{}}})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"name":"add"}})", false},
      {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"add"}})", false},
      {R"({"jsonrpc":"2.0","id":null,"method":"tools/call","params":{"name":"add"}})", false},
      {R"({"jsonrpc":"2.0","id":true,"method":"tools/call","params":{"name":"add"}})", false},
      {R"({"jsonrpc":"1.0","id":1,"method":"tools/call","params":{"name":"add"}})", false},
      {R"({"jsonrpc":2,"id":1,"method":"tools/call","params":{"name":"add"}})", false},
      {R"({"id":1,"method":"tools/call","params":{"name":"add"}})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":null})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":[]})", false},
      {R"({"jsonrpc":"2.0","id":1,"id":2,"method":"tools/call","params":{"name":"add"}})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"add"},"params":{"name":"add"}})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"add","a":1e400}})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"add","arguments":{"min_score":0e2147483648}}})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"add","arguments":{"a":-0E+2147483648}}})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"add","_meta":{"a":0e-2147483648}}})", false},
      {R"({"jsonrpc":"2.0","id":0.0e99999999999999999999,"method":"tools/call","params":{"name":"add"}})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"add","arguments":{"a":0e2147483647}}})", true},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"add","arguments":{"a":0.00e-2147483647}}})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"add","arguments":{"a":[-0.00000000000000000000e-2147483630]}}})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"add","_meta":{"a":0.00e-2147483647}}})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"add","arguments":{"a":12.5e2147483646}}})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"add","arguments":{"a":-0.0E-2147483647}}})", true},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"add","a":"\ud800"}})", false},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"add\",\"a\":\"\xff\"}}", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"add"}} x)", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"add"})", false},
      {R"([{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"add"}}])", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    std::optional<ToolCallMessage> call = ParseToolCall(c.body);
    EXPECT_EQ(call.has_value(), c.read);
    // Nothing more is asked of a body that was turned down, since ParseMessage takes some of those
    // and refuses others.
    if (!call) continue;
    RpcResult<Message> m = ParseMessage(c.body);
    ASSERT_TRUE(m.has_value()) << m.error().message;
    EXPECT_EQ(m->method, "tools/call");
    // Encoding both ids compares their exact spelling, which equal keys alone would not prove.
    EXPECT_EQ(EncodeResult(call->id, "{}"), EncodeResult(m->id, "{}"));
    EXPECT_EQ(IdKey(call->id), IdKey(m->id));
    EXPECT_EQ(json::Value(call->params.name), *m->params.Find("name"));
    const json::Value* arguments = m->params.Find("arguments");
    // Empty text stands for absent arguments only; a given {} is two characters long.
    EXPECT_EQ(call->params.arguments.empty(), arguments == nullptr);
    if (arguments != nullptr) {
      // The arguments come as raw text and need parsing before they can be compared with the tree.
      RpcResult<json::Value> read = ParseParams(call->params.arguments);
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(*read, *arguments);
    }
  }
}

}  // namespace
}  // namespace tavik::mcp
