/*
 * Tests the vlm client by talking to a FakeService: a Responder scripts the reply, the client
 * built by New makes the call, and the test then checks both the returned text or error and the
 * requests the service recorded. Error messages are compared by their full text or their start, so
 * a change of wording in the client shows up here. Responders that capture by reference rely on
 * the captured objects being declared before the service, which makes them outlive it. Image tests
 * write small files into a TempDir; their bytes need not be real pictures, since the type follows
 * the file name's extension.
 */
#include "vlm/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "platform/json/parse.h"
#include "tests/support/fake_service.h"
#include "tests/support/programs.h"

namespace tavik::vlm {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;
using testsupport::CannedReply;
using testsupport::ChatReply;
using testsupport::FakeService;
using testsupport::RecordedRequest;

// The lambda keeps its own copy of the text, so the responder stays valid after this function
// returns and gives the same reply to each request.
FakeService::Responder Answer(std::string text) {
  return [text](const RecordedRequest&) { return CannedReply{.body = ChatReply(text)}; };
}

// The request's one message content.
json::Value ContentOf(const RecordedRequest& r) {
  // A body that does not parse, or has no non-empty messages array, yields a default Value instead
  // of a null dereference.
  Result<json::Value> v = json::Parse(r.body);
  if (!v) return json::Value();
  const json::Value* messages = v->Find("messages");
  if (messages == nullptr || !messages->is_array() || messages->if_array()->empty()) return {};
  const json::Value* content = (*messages->if_array())[0].Find("content");
  // The content is copied out because the pointer refers into v, which ends with this function.
  return content ? *content : json::Value();
}

// Uses EXPECT_TRUE rather than ASSERT_TRUE because gtest's fatal assertions work only in functions
// returning void; after a failed write the path is still returned.
std::string WriteImage(const testsupport::TempDir& dir, const std::string& name, std::string_view bytes) {
  const std::string path = dir.Join(name);
  EXPECT_TRUE(WriteFile(path, bytes).has_value());
  return path;
}

TEST(NewTest, BlankAddressOrModelGivesTheAbsentClient) {
  for (auto [base, model] : {std::pair{"http://x", "  "}, {" \t", "m"}, {"", "m"}, {"http://x", ""}}) {
    Client c = New(base, "k", model, "");
    EXPECT_FALSE(c.Enabled()) << base << "|" << model;
    // No image is expected at this path, so getting the configuration message rather than a read
    // error shows that the configuration is checked before the file is opened.
    Result<std::string> text = c.DescribeGrid("/no/grid.jpg", 0, 10, {});
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().message(), "vlm: 未配置");
    EXPECT_EQ(c.Chat("hi", {}, {}).error().message(), "vlm: 未配置");
  }
  // A default-constructed Client is the same absent client, and setting a timeout does not enable
  // it.
  EXPECT_FALSE(Client().Enabled());
  EXPECT_FALSE(Client().WithTimeout(1s).Enabled());
}

TEST(NewTest, TrailingSlashesGoBlanksStayThePromptIsTrimmed) {
  // Each argument has its own rule: the address loses all its trailing slashes, the key and model
  // keep their blanks, and only the prompt is trimmed. A model of blanks alone would still be
  // refused, as the test above shows.
  Client c = New("http://x/v1//", " key ", " m ", "  描述画面\n");
  ASSERT_TRUE(c.Enabled());
  EXPECT_EQ(c.BaseURL(), "http://x/v1");
  EXPECT_EQ(c.APIKey(), " key ");
  EXPECT_EQ(c.Model(), " m ");
  EXPECT_EQ(c.Prompt(), "描述画面");
  EXPECT_EQ(c.Timeout(), Duration::zero());
  // This address ends in a blank, not a slash, so nothing is stripped from it.
  EXPECT_EQ(New(" http://x/ ", "", "m", "").BaseURL(), " http://x/ ");
  EXPECT_EQ(c.WithTimeout(5s).Timeout(), 5s);
  EXPECT_EQ(c.WithTimeout(5s).Model(), " m ");
}

TEST(ChatTest, SendsTheDocumentedRequest) {
  FakeService svc(Answer("  一只猫在沙发上。\n"));
  // All three spellings of the base must lead to the same target, without a doubled slash before
  // chat/completions.
  for (std::string suffix : {"/v1", "/v1/", "/v1//"}) {
    Client c = New(svc.url() + suffix, "sk-vlm", "qwen-vl", "");
    Result<std::string> text = c.Chat("描述一下", {}, {});
    ASSERT_TRUE(text.has_value()) << text.error().message();
    EXPECT_EQ(*text, "一只猫在沙发上。");
  }
  std::vector<RecordedRequest> reqs = svc.requests();
  // Asserting the count first keeps the loop below from passing over an empty list.
  ASSERT_EQ(reqs.size(), 3u);
  for (const RecordedRequest& r : reqs) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v1/chat/completions");
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(r.headers.Get("Authorization"), "Bearer sk-vlm");
    // Without images the content is the text itself, not a list.
    EXPECT_EQ(r.body, R"({"model":"qwen-vl","messages":[{"role":"user","content":"描述一下"}]})");
  }
}

TEST(ChatTest, AnEmptyKeySendsNoAuthorization) {
  FakeService svc(Answer("好"));
  ASSERT_TRUE(New(svc.url(), "", "m", "").Chat("hi", {}, {}).has_value());
  // The header must be missing altogether, not sent as a Bearer with nothing after it.
  EXPECT_FALSE(svc.requests().at(0).headers.Has("Authorization"));
}

TEST(ChatTest, ImagesTravelAsBase64DataURLsAfterTheText) {
  testsupport::TempDir dir;
  // RFC 4648's test vectors, one for each padding.
  const std::string images[] = {WriteImage(dir, "a.jpg", "f"), WriteImage(dir, "b.PNG", "fo"),
                                WriteImage(dir, "c.JPEG", "foo"), WriteImage(dir, "d.webp", "foobar"),
                                WriteImage(dir, "e.Jpg", "\xff\xd8\xff\xe0")};
  FakeService svc(Answer("五张图"));
  Client c = New(svc.url(), "k", "m", "");
  ASSERT_TRUE(c.Chat("看图", images, {}).has_value());
  ASSERT_EQ(svc.requests().size(), 1u);
  // The parts follow the order of the images, and extensions match in any case: PNG, JPEG and Jpg
  // all pass. The last image's bytes ff d8 ff e0 encode to /9j/4A==, which pins the standard
  // base64 alphabet, since the URL-safe one has no slash, and checks that bytes above 0x7f are not
  // sign-extended.
  EXPECT_EQ(svc.requests()[0].body,
            R"({"model":"m","messages":[{"role":"user","content":[)"
            R"({"type":"text","text":"看图"},)"
            R"({"type":"image_url","image_url":{"url":"data:image/jpeg;base64,Zg=="}},)"
            R"({"type":"image_url","image_url":{"url":"data:image/png;base64,Zm8="}},)"
            R"({"type":"image_url","image_url":{"url":"data:image/jpeg;base64,Zm9v"}},)"
            R"({"type":"image_url","image_url":{"url":"data:image/webp;base64,Zm9vYmFy"}},)"
            R"({"type":"image_url","image_url":{"url":"data:image/jpeg;base64,/9j/4A=="}}]}]})");

  // An empty text part leaves out "text".
  ASSERT_TRUE(c.Chat("", std::span(images, 1), {}).has_value());
  json::Value content = ContentOf(svc.requests().at(1));
  ASSERT_TRUE(content.is_array());
  // Comparing the whole object also rules out a "text" member holding an empty string.
  EXPECT_EQ((*content.if_array())[0], json::Value(json::Object{{"type", "text"}}));
}

TEST(ChatTest, ABadImageEndsTheCallBeforeAnythingIsSent) {
  testsupport::TempDir dir;
  const std::string good = WriteImage(dir, "a.jpg", "jpeg");
  const std::string gif = WriteImage(dir, "b.gif", "GIF89a");
  const std::string bare = WriteImage(dir, "noext", "x");
  const std::string missing_gif = dir.Join("missing.gif");
  FakeService svc(Answer("不该有"));
  Client c = New(svc.url(), "k", "m", "");

  struct Case {
    std::vector<std::string> images;
    std::string want;
  };
  // In the first case a good image comes before the bad one, so one valid image is not enough to
  // start a request. In the last, both images are bad and the message names the first, so checking
  // stops there.
  const Case cases[] = {
      {{good, gif}, "vlm: 不支持的图片类型: " + gif},
      {{bare}, "vlm: 不支持的图片类型: " + bare},
      // The file is read before its type is judged.
      {{missing_gif, gif},
       "vlm: 读取网格图 " + missing_gif + ": open " + missing_gif + ": no such file or directory"},
  };
  for (const Case& k : cases) {
    Result<std::string> text = c.Chat("看", k.images, {});
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().message(), k.want);
  }
  EXPECT_TRUE(svc.requests().empty());
}

TEST(DescribeGridTest, SendsTheSpanInWholeSecondsAndThePrompt) {
  testsupport::TempDir dir;
  const std::string grid = WriteImage(dir, "grid_0001.jpg", "foo");
  FakeService svc(Answer("画面描述"));
  // With an empty prompt the built-in kGridPrompt follows the span line, and 39.6 shows up as 40
  // seconds. The second call gives its own prompt, which replaces the built-in one after trimming.
  Result<std::string> text = New(svc.url(), "", "m", "").DescribeGrid(grid, 0, 39.6, {});
  ASSERT_TRUE(text.has_value()) << text.error().message();
  EXPECT_EQ(*text, "画面描述");
  ASSERT_TRUE(New(svc.url(), "", "m", "  只列出人物  ").DescribeGrid(grid, 12.4, 20.5, {}).has_value());

  std::vector<RecordedRequest> reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 2u);
  const json::Object want_image{{"type", "image_url"},
                                {"image_url", json::Object{{"url", "data:image/jpeg;base64,Zm9v"}}}};
  json::Value first = ContentOf(reqs[0]);
  ASSERT_TRUE(first.is_array());
  ASSERT_EQ(first.if_array()->size(), 2u);
  EXPECT_EQ((*first.if_array())[0].Find("text")->AsString(),
            "（该网格覆盖视频的 0 秒至 40 秒）\n" + std::string(kGridPrompt));
  EXPECT_EQ((*first.if_array())[1], json::Value(want_image));
  json::Value second = ContentOf(reqs[1]);
  // Halves round to even, as the format's rounding does.
  EXPECT_EQ((*second.if_array())[0].Find("text")->AsString(),
            "（该网格覆盖视频的 12 秒至 20 秒）\n只列出人物");
}

// Returns n characters of three UTF-8 bytes each, so Chinese(500) is 1500 bytes and a prefix of
// Chinese(1000). A limit counted in bytes, or a cut inside a character, would therefore give a
// different string from the one expected.
std::string Chinese(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i % 3 == 0 ? "网" : i % 3 == 1 ? "关" : "错";
  return out;
}

// One scripted reply and the error it must lead to. The name becomes part of the test's name, so
// it must be unique and made of letters and digits; PrintTo makes gtest show it instead of dumping
// the fields.
struct BadReplyCase {
  std::string name;
  CannedReply reply;
  std::string want;  // the whole message, or its start when it ends in "…"
  friend void PrintTo(const BadReplyCase& c, std::ostream* os) { *os << c.name; }
};

class ChatBadReplyTest : public testing::TestWithParam<BadReplyCase> {};

TEST_P(ChatBadReplyTest, FailsWithItsOwnMessage) {
  const BadReplyCase& c = GetParam();
  FakeService svc([&](const RecordedRequest&) { return c.reply; });
  Result<std::string> text = New(svc.url(), "k", "m", "").Chat("hi", {}, {});
  ASSERT_FALSE(text.has_value());
  // The service answered, if badly.
  EXPECT_FALSE(Is(text.error(), ErrNoReply));
  if (c.want.ends_with("…")) {
    // The ellipsis takes three bytes in UTF-8, so dropping three bytes leaves the expected start.
    EXPECT_THAT(text.error().message(), StartsWith(c.want.substr(0, c.want.size() - 3)));
  } else {
    EXPECT_EQ(text.error().message(), c.want);
  }
}

// The opening {"error":" is 10 characters, so an excerpt of 200 characters holds those and 190 of
// the 300 Chinese ones, as the ChoicesMissing case expects.
const std::string kNoChoicesLong = R"({"error":")" + Chinese(300) + R"("})";

// Error statuses quote up to 500 characters of the body, while a reply without choices quotes up
// to 200. Status201 carries a perfectly good answer and must still fail. Missing or empty choices
// count as a malformed reply, but a choice whose message is missing, or whose content is null or
// blank, counts as empty content.
INSTANTIATE_TEST_SUITE_P(
    Replies, ChatBadReplyTest,
    testing::Values(
        BadReplyCase{"Status500", {.status = 500, .body = Chinese(1000)},
                     "vlm: HTTP 500: " + Chinese(500)},
        BadReplyCase{"Status401", {.status = 401, .body = R"({"error":"bad key"})"},
                     R"(vlm: HTTP 401: {"error":"bad key"})"},
        BadReplyCase{"Status201", {.status = 201, .body = ChatReply("好")},
                     "vlm: HTTP 201: " + ChatReply("好")},
        BadReplyCase{"Status204", {.status = 204, .content_type = ""}, "vlm: HTTP 204: "},
        BadReplyCase{"NotJSON", {.body = "<html>wrong endpoint</html>"}, "vlm: 解析响应: …"},
        BadReplyCase{"ContentNotText",
                     {.body = R"({"choices":[{"message":{"content":[{"type":"text"}]}}]})"},
                     "vlm: 解析响应: …"},
        BadReplyCase{"NoChoices", {.body = R"({"choices": []})"},
                     R"(vlm: 响应格式异常（缺少内容字段）: {"choices": []})"},
        BadReplyCase{"ChoicesMissing", {.body = kNoChoicesLong},
                     "vlm: 响应格式异常（缺少内容字段）: " + kNoChoicesLong.substr(0, 10) + Chinese(190)},
        BadReplyCase{"BlankContent", {.body = ChatReply(" \n\t ")}, "vlm: 响应内容为空"},
        BadReplyCase{"NullContent", {.body = R"({"choices":[{"message":{"content":null}}]})"},
                     "vlm: 响应内容为空"},
        BadReplyCase{"NoMessage", {.body = R"({"choices":[{"index":0}]})"}, "vlm: 响应内容为空"}),
    [](const testing::TestParamInfo<BadReplyCase>& info) { return info.param.name; });

TEST(ChatTest, RepliesAreReadUpTo8MiB) {
  const std::string good = ChatReply("大回复");
  // Newlines after the JSON value are legal whitespace, so they bring the body to exactly
  // kMaxReply bytes without changing its meaning.
  const std::string at_limit = good + std::string(kMaxReply - good.size(), '\n');
  // The content alone fills kMaxReply, so a cut at the limit falls inside the string and the
  // failure appears as a parse error, not as a separate size error.
  const std::string over = R"({"choices":[{"message":{"content":")" + std::string(kMaxReply, 'x') + R"("}}]})";
  FakeService svc([&](const RecordedRequest& r) {
    return CannedReply{.body = r.body.find("at limit") != std::string::npos ? at_limit : over};
  });
  Client c = New(svc.url(), "k", "m", "");
  Result<std::string> ok = c.Chat("at limit", {}, {});
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(*ok, "大回复");
  Result<std::string> cut = c.Chat("over", {}, {});
  ASSERT_FALSE(cut.has_value());
  EXPECT_THAT(cut.error().message(), StartsWith("vlm: 解析响应: "));
}

TEST(ChatTest, TheDeadlineAndTheCallersContextEndTheCall) {
  FakeService svc([](const RecordedRequest&) { return CannedReply{.hang = true}; });
  // The service never answers, so only the 200 ms deadline can end this call. The error must match
  // both its cause and ErrNoReply.
  Client c = New(svc.url(), "k", "m", "").WithTimeout(200ms);
  Result<std::string> text = c.Chat("hi", {}, {});
  ASSERT_FALSE(text.has_value());
  EXPECT_THAT(text.error().message(), StartsWith("vlm: 请求失败: "));
  EXPECT_TRUE(Is(text.error(), ErrDeadlineExceeded)) << text.error().message();
  EXPECT_TRUE(Is(text.error(), ErrNoReply));

  CancelSource src;
  std::jthread canceller([&] {
    // The first request came from the timed-out call above, so the second means that the call
    // below has reached the service and is cancelled in flight, not before sending.
    svc.WaitForRequests(2);
    src.Cancel();
  });
  text = New(svc.url(), "k", "m", "").Chat("hi", {}, src.context());
  ASSERT_FALSE(text.has_value());
  EXPECT_THAT(text.error().message(), StartsWith("vlm: 请求失败: "));
  EXPECT_TRUE(Is(text.error(), ErrCanceled)) << text.error().message();
  EXPECT_TRUE(Is(text.error(), ErrNoReply));
}

TEST(ChatTest, FailuresNameNeitherThePasswordNorTheKey) {
  // An address that does not parse is refused before anything is sent.
  Result<std::string> text = New("http://user:hunter2@[::1", "sk-secret", "m", "").Chat("hi", {}, {});
  ASSERT_FALSE(text.has_value());
  // The address lacks its closing bracket. The parse error quotes it with the password masked and,
  // unlike the other failures, carries no "vlm:" prefix.
  EXPECT_THAT(text.error().message(), StartsWith(R"(parse "http://user:***@[::1/chat/completions": )"));

  FakeService* gone = new FakeService(Answer("x"));
  const std::string hostport = gone->url().substr(7);
  delete gone;
  text = New("http://user:hunter2@" + hostport, "sk-secret", "m", "").Chat("hi", {}, {});
  ASSERT_FALSE(text.has_value());
  EXPECT_THAT(text.error().message(), StartsWith("vlm: 请求失败: "));
  EXPECT_TRUE(Is(text.error(), ErrNoReply));  // no connection
  EXPECT_THAT(text.error().message(), Not(HasSubstr("hunter2")));
  EXPECT_THAT(text.error().message(), Not(HasSubstr("sk-secret")));
}

TEST(ChatTest, TheKeyStaysWithItsHostOnARedirect) {
  FakeService other(Answer("别处的回答"));
  const std::string elsewhere = "http://localhost:" + std::to_string(other.port()) + "/v2/chat/completions";
  FakeService svc([&](const RecordedRequest&) {
    // A 308 has the client repeat the same method and body at the new address, so the chat request
    // arrives there whole and can be answered.
    CannedReply r{.status = 308};
    r.headers.Set("Location", elsewhere);
    return r;
  });
  Result<std::string> text = New(svc.url() + "/v1", "sk-vlm", "m", "").Chat("hi", {}, {});
  ASSERT_TRUE(text.has_value()) << text.error().message();
  EXPECT_EQ(*text, "别处的回答");
  EXPECT_EQ(svc.requests().at(0).headers.Get("Authorization"), "Bearer sk-vlm");
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_FALSE(other.requests()[0].headers.Has("Authorization"));
}

// The indexer describes several grids of one file at once on one client.
TEST(ChatConcurrencyTest, ConcurrentCallsGetTheirOwnAnswers) {
  testsupport::TempDir dir;
  const std::string grid = WriteImage(dir, "g.jpg", "grid bytes");
  // Echoing the prompt makes each answer unique to its call, so a reply handed to the wrong thread
  // is noticed. Content is a list when an image is sent and a plain string otherwise.
  FakeService svc([](const RecordedRequest& r) {
    json::Value content = ContentOf(r);
    std::string text = content.is_array() ? std::string((*content.if_array())[0].Find("text")->AsString())
                                          : std::string(content.AsString());
    return CannedReply{.body = ChatReply("答：" + text)};
  });
  const Client c = New(svc.url(), "k", "m", "");
  // The count must equal the number of threads started below, or they would wait forever; it
  // releases them together so that their calls overlap.
  std::latch go(8);
  std::vector<std::jthread> callers;
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&, t] {
      go.arrive_and_wait();
      for (int i = 0; i < 15; ++i) {
        const std::string prompt = "线程" + std::to_string(t) + "第" + std::to_string(i) + "次";
        // Even rounds send the image and odd ones text alone, so both request shapes are mixed on
        // the shared client.
        Result<std::string> text = i % 2 ? c.Chat(prompt, {}, {}) : c.Chat(prompt, std::span(&grid, 1), {});
        ASSERT_TRUE(text.has_value()) << text.error().message();
        EXPECT_EQ(*text, "答：" + prompt);
      }
    });
  }
  // Destroying the jthreads joins them, so all 120 calls are finished before the requests are
  // counted.
  callers.clear();
  EXPECT_EQ(svc.requests().size(), 8u * 15u);
}

}  // namespace
}  // namespace tavik::vlm
