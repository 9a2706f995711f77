/*
 * Starts an HTTP server on the loopback address for each test and checks what a client gets back
 * from routes built on ReadJSON and WriteJSON. POST /read decodes a Folder and echoes it, so one
 * request covers both directions, and the GET routes cover replies alone. Bodies are compared byte
 * for byte, including the final line feed.
 */
#include "httpx/httpx.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "platform/http/client.h"
#include "platform/http/router.h"
#include "platform/http/server.h"

namespace tavik::httpx::testing_records {

struct Folder {
  std::string name;
  std::vector<std::string> tags;
  double score = 0;
};
// Describes the members for Boost.Describe, which needs this in the namespace of the struct. The
// expected replies list the fields in this order.
BOOST_DESCRIBE_STRUCT(Folder, (), (name, tags, score))

}  // namespace tavik::httpx::testing_records

namespace tavik::httpx {
namespace {

using testing_records::Folder;

class HttpxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.Handle("POST /read", [](http::ResponseWriter& w, http::Request& r) {
      Folder f;
      f.score = 7;  // what the body does not mention stays
      // On false the 400 has already been sent, so the handler must not write anything more.
      if (!ReadJSON(w, r, f)) return;
      WriteJSON(w, f);
    });
    router_.Handle("GET /created", [](http::ResponseWriter& w, http::Request&) {
      // WriteJSON has to replace this type, although it runs only after WriteHeader(201).
      w.header().Set("Content-Type", "text/html");
      w.WriteHeader(201);
      WriteJSON(w, Folder{"<a&b>", {}, 0.5});
    });
    router_.Handle("GET /plain", [](http::ResponseWriter& w, http::Request&) {
      WriteJSON(w, json::Value(json::Object{{"ok", true}}));
    });
    router_.Handle("GET /nan", [](http::ResponseWriter& w, http::Request&) {
      WriteJSON(w, Folder{"x", {}, std::numeric_limits<double>::quiet_NaN()});
    });
    auto s = http::Server::Start({}, router_.AsHandler());
    ASSERT_TRUE(s.has_value());
    server_ = std::move(*s);
    base_ = "http://127.0.0.1:" + std::to_string(server_->port());
  }

  http::ClientResponse Post(std::string body) {
    Result<http::ClientResponse> r = client_.Do({.method = "POST", .url = base_ + "/read", .body = std::move(body)});
    EXPECT_TRUE(r.has_value()) << r.error().message();
    // A transport failure is recorded and gives an empty response, so the test goes on without
    // touching a missing value.
    return r.value_or(http::ClientResponse{});
  }

  http::ClientResponse Fetch(std::string_view path) {
    Result<http::ClientResponse> r = client_.Do({.url = base_ + std::string(path)});
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.value_or(http::ClientResponse{});
  }

  // Declared before server_, so it is destroyed later and outlives the server that calls its
  // handlers.
  http::Router router_;
  std::unique_ptr<http::Server> server_;
  http::Client client_{{.proxy = http::ProxyConfig{}}};
  std::string base_;
};

// {"name":"xxx..."} padded to `size` bytes.
std::string BodyOfSize(size_t size) {
  // The frame takes 9 + 2 = 11 bytes and the rest is filled with x. `size` must be at least 11, or
  // the unsigned subtraction wraps around.
  const std::string open = R"({"name":")";
  const std::string close = R"("})";
  return open + std::string(size - open.size() - close.size(), 'x') + close;
}

struct ReadCase {
  std::string_view name;
  std::string body;
  int status;
  std::string want;  // the reply body
};

TEST_F(HttpxTest, ReadJSONAnswers400ForBadBodies) {
  // The 2 MiB body is accepted because its value ends within the first read and nothing more is
  // asked for. BodyOfSize((1 << 20) + 1) fails because its closing brace lies one byte past the
  // limit.
  const ReadCase cases[] = {
      {"one value", R"({"name":"a","tags":["t"],"other":{"x":1}})", 200,
       R"({"name":"a","tags":["t"],"score":7})" "\n"},
      {"a second value follows", R"({"name":"a"} {"name":"b"})", 200, R"({"name":"a","tags":[],"score":7})" "\n"},
      {"a long body after a short value", R"({"name":"a"})" + std::string(2 << 20, ' ') + "x", 200,
       R"({"name":"a","tags":[],"score":7})" "\n"},
      {"empty", "", 400, "请求体解析失败: json: unexpected end of input\n"},
      {"malformed", R"({"name":})", 400, "请求体解析失败: json: syntax error at offset 8\n"},
      {"wrong type", R"({"name":5})", 400,
       "请求体解析失败: json: cannot unmarshal number 5 into field \"name\" of type string\n"},
      {"one byte too many", BodyOfSize((1 << 20) + 1), 400, "请求体解析失败: http: request body too large\n"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    http::ClientResponse r = Post(c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.want);
    EXPECT_EQ(r.headers.Get("Content-Type"),
              c.status == 200 ? "application/json; charset=utf-8" : "text/plain; charset=utf-8");
  }
}

TEST_F(HttpxTest, ReadJSONTakesAValueOfExactlyTheLimit) {
  http::ClientResponse r = Post(BodyOfSize(1 << 20));
  EXPECT_EQ(r.status, 200);
  Result<Folder> back = json::Unmarshal<Folder>(r.body);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->name.size(), (1u << 20) - 11);

  // A number needs the end of input to be complete: still within the limit.
  std::string number = "1." + std::string((1 << 20) - 2, '0');
  // Only the end of input completes a number, so after exactly 1 MiB the reader must ask once more
  // and find nothing. The complaint is then about the type, not the size.
  http::ClientResponse n = Post(number);
  EXPECT_EQ(n.status, 400);  // valid JSON, but not a record
  EXPECT_EQ(n.body, "请求体解析失败: json: cannot unmarshal number 1 into value of type object\n");
  // One more zero, and that last request finds a byte beyond the limit.
  http::ClientResponse longer = Post(number + "0");
  EXPECT_EQ(longer.body, "请求体解析失败: http: request body too large\n");
}

TEST_F(HttpxTest, WriteJSONKeepsTheStatusAndSetsTheType) {
  http::ClientResponse created = Fetch("/created");
  EXPECT_EQ(created.status, 201);
  EXPECT_EQ(created.headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(created.body, R"({"name":"\u003ca\u0026b\u003e","tags":[],"score":0.5})" "\n");

  http::ClientResponse plain = Fetch("/plain");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, "{\"ok\":true}\n");

  http::ClientResponse nan = Fetch("/nan");
  // NaN has no JSON form, so WriteJSON gives up before writing and the default status goes out
  // with an empty body.
  EXPECT_EQ(nan.status, 200);
  EXPECT_EQ(nan.body, "");
}

}  // namespace
}  // namespace tavik::httpx
