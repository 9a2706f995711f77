/*
 * Drives a real HTTP engine against a FakeService, which records the requests and answers with
 * canned replies. GoodService answers each text with a few facts about it as the vector, so a test
 * can compute the expected result with VectorFor and notice a vector that went to the wrong text.
 * HTTPEngineFor builds the engine through NewHTTP, as settings would. The tests cover the request
 * sent, chunking and batching, refused replies, the learnt dimension, cancellation, redirects and
 * closing, the last also with several threads. Responders that capture locals by reference need
 * those to stay alive while the service answers.
 */
#include "embedding/http_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "config/settings.h"
#include "platform/json/parse.h"
#include "tests/support/fake_service.h"

namespace tavik::embedding {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;
using testsupport::CannedReply;
using testsupport::FakeService;
using testsupport::RecordedRequest;

using Entries = std::vector<std::pair<int64_t, std::vector<float>>>;

// The texts of an embeddings request.
std::vector<std::string> InputsOf(const RecordedRequest& r) {
  // A body that does not parse, or has no "input" array, gives an empty list, so the comparison in
  // the test fails and not this helper.
  Result<json::Value> v = json::Parse(r.body);
  std::vector<std::string> out;
  if (!v) return out;
  if (const json::Value* input = v->Find("input"); input && input->is_array()) {
    for (const json::Value& t : *input->if_array()) out.emplace_back(t.AsString());
  }
  return out;
}

// What the fake service answers for a text: its characters, its bytes, its
// first byte and 1.
std::vector<float> VectorFor(std::string_view t) {
  // "你好世界" gives {4, 12, 228, 1}: four characters of three bytes, the first byte being 0xE4. The
  // length is always 4, which is the Dim() the tests expect.
  return {static_cast<float>(utf8::RuneCount(t)), static_cast<float>(t.size()),
          t.empty() ? 0.0f : static_cast<float>(static_cast<unsigned char>(t[0])), 1.0f};
}

// A service that answers every input, in the order `arrange` leaves them.
FakeService::Responder GoodService(std::function<void(Entries&)> arrange = {}) {
  // arrange is copied into the responder. Each entry keeps its index next to its vector, so
  // arrange can change the order without changing which text a vector belongs to.
  return [arrange](const RecordedRequest& r) {
    std::vector<std::string> inputs = InputsOf(r);
    Entries entries;
    for (size_t i = 0; i < inputs.size(); ++i) entries.emplace_back(i, VectorFor(inputs[i]));
    if (arrange) arrange(entries);
    return CannedReply{.body = testsupport::EmbeddingsReply(entries)};
  };
}

std::unique_ptr<HTTP> HTTPEngineFor(const std::string& base, std::string key = "sk-test",
                                std::string model = "text-embedding-3-small") {
  config::Config cfg;
  cfg.EmbedBaseURL = base;
  cfg.EmbedAPIKey = std::move(key);
  cfg.EmbedModel = std::move(model);
  Result<std::unique_ptr<HTTP>> e = NewHTTP(cfg);
  // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns a
  // value; on failure the caller gets null.
  EXPECT_TRUE(e.has_value()) << e.error().message();
  return e ? std::move(*e) : nullptr;
}

TEST(HTTPEngineTest, NeedsAnAddressAndAModel) {
  const std::string want = "embedding: http 后端需配置 TAVIK_EMBED_BASE_URL 与 TAVIK_EMBED_MODEL";
  // "///" is not empty as given, but NewHTTP strips it to nothing and refuses it like a missing
  // address.
  for (auto [base, model] : {std::pair{"", "m"}, {"http://x", ""}, {"///", "m"}}) {
    config::Config cfg;
    cfg.EmbedBaseURL = base;
    cfg.EmbedModel = model;
    Result<std::unique_ptr<HTTP>> e = NewHTTP(cfg);
    ASSERT_FALSE(e.has_value()) << base;
    EXPECT_EQ(e.error().message(), want);
  }
}

TEST(HTTPEngineTest, SendsTheDocumentedRequest) {
  FakeService svc(GoodService());
  for (std::string suffix : {"/v1", "/v1/", "/v1//"}) {
    SCOPED_TRACE(suffix);
    std::unique_ptr<HTTP> e = HTTPEngineFor(svc.url() + suffix);
    EXPECT_EQ(e->Name(), "text-embedding-3-small");
    EXPECT_DOUBLE_EQ(e->SemanticMin(), 0.4);
    ASSERT_TRUE(e->EmbedQuery("你好世界", {}).has_value());
  }
  std::vector<RecordedRequest> reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const RecordedRequest& r : reqs) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v1/embeddings");
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(r.headers.Get("Authorization"), "Bearer sk-test");
    EXPECT_EQ(r.body, R"({"model":"text-embedding-3-small","input":["你好世界"]})");
  }
}

TEST(HTTPEngineTest, AnEmptyKeySendsNoAuthorization) {
  FakeService svc(GoodService());
  std::unique_ptr<HTTP> e = HTTPEngineFor(svc.url(), "");
  ASSERT_TRUE(e->EmbedQuery("hello world", {}).has_value());
  EXPECT_FALSE(svc.requests().at(0).headers.Has("Authorization"));
}

TEST(HTTPEngineTest, TextsWithoutMeaningAreNotSent) {
  FakeService svc(GoodService());
  std::unique_ptr<HTTP> e = HTTPEngineFor(svc.url());
  // The middle text is skipped, yet keeps its place in the result as an empty entry; otherwise the
  // third text's vectors would move to the second.
  const std::string texts[] = {"你好世界", "嗯", "第三段话"};
  Result<DocumentVectors> docs = e->EmbedDocuments(texts, {});
  ASSERT_TRUE(docs.has_value()) << docs.error().message();
  ASSERT_EQ(docs->size(), 3u);
  EXPECT_THAT((*docs)[0], ElementsAre(VectorFor("你好世界")));
  EXPECT_TRUE((*docs)[1].empty());
  EXPECT_THAT((*docs)[2], ElementsAre(VectorFor("第三段话")));
  ASSERT_EQ(svc.requests().size(), 1u);
  EXPECT_THAT(InputsOf(svc.requests()[0]), ElementsAre("你好世界", "第三段话"));

  // The query goes out as it is, meaning or not.
  Result<Vector> q = e->EmbedQuery("嗯", {});
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(*q, VectorFor("嗯"));
  EXPECT_THAT(InputsOf(svc.requests().at(1)), ElementsAre("嗯"));
}

TEST(HTTPEngineTest, NoTextsNoRequest) {
  FakeService svc(GoodService());
  std::unique_ptr<HTTP> e = HTTPEngineFor(svc.url());
  Result<DocumentVectors> docs = e->EmbedDocuments({}, {});
  ASSERT_TRUE(docs.has_value());
  EXPECT_TRUE(docs->empty());
  EXPECT_TRUE(svc.requests().empty());
}

TEST(HTTPEngineTest, VectorsArePlacedByIndex) {
  // The service lists index 2, 1, 0. The texts have 10, 2 and 14 characters, so vectors taken in
  // the order of the reply would not match.
  FakeService svc(GoodService([](Entries& e) { std::reverse(e.begin(), e.end()); }));
  std::unique_ptr<HTTP> e = HTTPEngineFor(svc.url());
  const std::string texts[] = {"first text", "第二", "third one here"};
  Result<DocumentVectors> docs = e->EmbedDocuments(texts, {});
  ASSERT_TRUE(docs.has_value()) << docs.error().message();
  for (size_t i = 0; i < 3; ++i) EXPECT_THAT((*docs)[i], ElementsAre(VectorFor(texts[i])));
}

TEST(HTTPEngineTest, LongTextsAreChunkedAndSent64ToARequest) {
  FakeService svc(GoodService());
  std::unique_ptr<HTTP> e = HTTPEngineFor(svc.url());
  std::vector<std::string> texts;
  // 129 short texts of one chunk each and three chunks of the long one make 132, sent as 64, 64
  // and 4.
  for (int i = 0; i < 129; ++i) texts.push_back("短句 " + std::to_string(i));
  // 1000 characters with a full stop at 383: chunks of 384, 384, 232.
  std::string long_text;
  for (int i = 0; i < 1000; ++i) long_text += i == 383 ? "。" : "长";
  texts.push_back(long_text);
  Result<DocumentVectors> docs = e->EmbedDocuments(texts, {});
  ASSERT_TRUE(docs.has_value()) << docs.error().message();

  std::vector<RecordedRequest> reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(InputsOf(reqs[0]).size(), 64u);
  EXPECT_EQ(InputsOf(reqs[1]).size(), 64u);
  std::vector<std::string> last = InputsOf(reqs[2]);
  ASSERT_EQ(last.size(), 4u);  // "短句 128" and the three chunks
  EXPECT_EQ(last[0], "短句 128");
  EXPECT_EQ(last[1] + last[2] + last[3], long_text);
  ASSERT_EQ(docs->back().size(), 3u);
  EXPECT_EQ(docs->back()[0][0], 384);
  EXPECT_EQ(docs->back()[1][0], 384);
  EXPECT_EQ(docs->back()[2][0], 232);
  // Chunk 100 travels as entry 36 of the second request, so its index has to be mapped back past
  // the first 64.
  EXPECT_EQ((*docs)[100], std::vector<Vector>{VectorFor("短句 100")});
}

TEST(HTTPEngineTest, DimIsLearntFromTheFirstGoodReply) {
  std::atomic<int> calls = 0;
  FakeService svc([&](const RecordedRequest& r) {
    if (calls++ == 0) return CannedReply{.status = 503, .body = "busy"};
    return GoodService()(r);
  });
  std::unique_ptr<HTTP> e = HTTPEngineFor(svc.url());
  EXPECT_EQ(e->Dim(), 0);
  EXPECT_FALSE(e->EmbedQuery("hello", {}).has_value());
  EXPECT_EQ(e->Dim(), 0);  // a failed request leaves it
  ASSERT_TRUE(e->EmbedQuery("hello", {}).has_value());
  EXPECT_EQ(e->Dim(), 4);
}

struct BadReplyCase {
  std::string name;
  CannedReply reply;
  int texts;  // how many texts the call sends
  std::string want;  // the whole message, or its start when it ends in "…"
  friend void PrintTo(const BadReplyCase& c, std::ostream* os) { *os << c.name; }
};

class HTTPEngineBadReplyTest : public testing::TestWithParam<BadReplyCase> {};

TEST_P(HTTPEngineBadReplyTest, IsRefusedWithItsOwnMessage) {
  const BadReplyCase& c = GetParam();
  FakeService svc([&](const RecordedRequest&) { return c.reply; });
  std::unique_ptr<HTTP> e = HTTPEngineFor(svc.url());
  std::vector<std::string> texts;
  // These count as texts with meaning. One that did not would be skipped, and the number of inputs
  // sent would no longer be c.texts.
  for (int i = 0; i < c.texts; ++i) texts.push_back("第 " + std::to_string(i) + " 句");
  Result<DocumentVectors> docs = e->EmbedDocuments(texts, {});
  ASSERT_FALSE(docs.has_value());
  if (c.want.ends_with("…")) {
    // "…" takes three bytes in UTF-8, and substr counts bytes; what is left is the prefix without
    // the mark.
    EXPECT_THAT(docs.error().message(), StartsWith(c.want.substr(0, c.want.size() - 3)));
  } else {
    EXPECT_EQ(docs.error().message(), c.want);
  }
  // Nothing of a refused reply is learnt, not even from LengthsDiffer, whose first vector has a
  // usable length of 4.
  EXPECT_EQ(e->Dim(), 0);
}

// Each character takes three bytes, so a limit of 300 counted in bytes would keep 100 of them.
// Character i depends on i alone, so Chinese(300) is the start of Chinese(1000).
std::string Chinese(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i % 2 ? "错" : "误";
  return out;
}

// The cases follow the order of the checks: status, parsing, number of entries, index, length.
// Status201 is refused although its body parses, as only 200 passes. NoData shows that a missing
// "data" reads as an empty list, so the count is what fails, and NullVector that null reads as an
// empty vector. In EmptyVector both lengths agree at 0, which the test for emptiness catches
// first. The last argument names each test after its case, so the names must be unique and hold no
// spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Replies, HTTPEngineBadReplyTest,
    testing::Values(
        // The status with the first 300 characters of the body, never a
        // character cut in half.
        BadReplyCase{"Status500", {.status = 500, .body = Chinese(1000)}, 1,
                     "embedding: HTTP 500: " + Chinese(300)},
        BadReplyCase{"Status401",
                     {.status = 401, .body = R"({"error":{"message":"Incorrect API key"}})"},
                     1, R"(embedding: HTTP 401: {"error":{"message":"Incorrect API key"}})"},
        BadReplyCase{"Status201", {.status = 201, .body = R"({"data":[]})"}, 1,
                     R"(embedding: HTTP 201: {"data":[]})"},
        BadReplyCase{"NotJSON", {.body = "<html>gateway</html>"}, 1, "embedding: 解析响应: …"},
        BadReplyCase{"NotAnObject", {.body = "[1,2]"}, 1, "embedding: 解析响应: …"},
        BadReplyCase{"Short",
                     {.body = R"({"data":[{"index":0,"embedding":[1,2]}]})"}, 2,
                     "embedding: 返回 1 条, 期望 2"},
        BadReplyCase{"NoData", {.body = R"({"object":"list"})"}, 1, "embedding: 返回 0 条, 期望 1"},
        BadReplyCase{"IndexTooLarge",
                     {.body = R"({"data":[{"index":0,"embedding":[1]},{"index":2,"embedding":[1]}]})"},
                     2, "embedding: 非法 index 2"},
        BadReplyCase{"IndexNegative", {.body = R"({"data":[{"index":-1,"embedding":[1]}]})"}, 1,
                     "embedding: 非法 index -1"},
        BadReplyCase{"IndexRepeated",
                     {.body = R"({"data":[{"index":0,"embedding":[1]},{"index":0,"embedding":[2]}]})"},
                     2, "embedding: 重复 index 0"},
        // An entry without "index" is index 0.
        BadReplyCase{"IndexMissing",
                     {.body = R"({"data":[{"embedding":[1]},{"index":0,"embedding":[2]}]})"}, 2,
                     "embedding: 重复 index 0"},
        BadReplyCase{"LengthsDiffer",
                     {.body = R"({"data":[{"index":0,"embedding":[1,2,3,4]},{"index":1,"embedding":[1,2,3]}]})"},
                     2, "embedding: index 1 的向量长度 3, 期望 4"},
        BadReplyCase{"EmptyVector",
                     {.body = R"({"data":[{"index":0,"embedding":[]},{"index":1,"embedding":[]}]})"},
                     2, "embedding: index 0 的向量为空"},
        BadReplyCase{"NullVector", {.body = R"({"data":[{"index":0,"embedding":null}]})"}, 1,
                     "embedding: index 0 的向量为空"}),
    [](const testing::TestParamInfo<BadReplyCase>& info) { return info.param.name; });

TEST(HTTPEngineTest, ALaterReplyOfAnotherLengthIsRefused) {
  std::atomic<int> calls = 0;
  FakeService svc([&](const RecordedRequest& r) {
    // The first reply has 4 values and sets Dim(); the second is well formed with 3, which would
    // pass on a new engine.
    if (calls++ == 0) return GoodService()(r);
    return CannedReply{.body = R"({"data":[{"index":0,"embedding":[1,2,3]}]})"};
  });
  std::unique_ptr<HTTP> e = HTTPEngineFor(svc.url());
  ASSERT_TRUE(e->EmbedQuery("one", {}).has_value());
  Result<Vector> v = e->EmbedQuery("two", {});
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message(), "embedding: index 0 的向量长度 3, 期望 4");
  EXPECT_EQ(e->Dim(), 4);
}

TEST(HTTPEngineTest, RepliesAreReadUpTo64MiB) {
  const std::string good = R"({"data":[{"index":0,"embedding":[1,2]}]})";
  // Exactly at the limit: white space after the value is read and passes.
  std::string at_limit = good + std::string(kMaxEmbeddingsReply - good.size(), ' ');
  // One byte more, inside the value: what is kept no longer parses.
  std::string over = R"({"data":[{"index":0,"embedding":[1,2)" +
                     std::string(kMaxEmbeddingsReply, ' ') + "]}]}";
  // Whole, the longer reply would be valid JSON. Its closing brackets come after 64 MiB of spaces,
  // beyond the cut, so the parse fails because of the limit alone.
  FakeService svc([&](const RecordedRequest& r) {
    return CannedReply{.body = InputsOf(r).at(0) == "at limit" ? at_limit : over};
  });
  std::unique_ptr<HTTP> e = HTTPEngineFor(svc.url());
  Result<Vector> ok = e->EmbedQuery("at limit", {});
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_THAT(*ok, ElementsAre(1, 2));
  Result<Vector> cut = e->EmbedQuery("over", {});
  ASSERT_FALSE(cut.has_value());
  EXPECT_THAT(cut.error().message(), StartsWith("embedding: 解析响应: "));
}

TEST(HTTPEngineTest, CancellationEndsTheCall) {
  FakeService svc([](const RecordedRequest&) { return CannedReply{.hang = true}; });
  std::unique_ptr<HTTP> e = HTTPEngineFor(svc.url());

  // Before a batch: the context's own error, nothing sent.
  CancelSource cancelled;
  cancelled.Cancel();
  const std::string texts[] = {"你好世界"};
  Result<DocumentVectors> docs = e->EmbedDocuments(texts, cancelled.context());
  ASSERT_FALSE(docs.has_value());
  // SameAs, where the checks below use Is: here the error comes back bare, there it is wrapped in
  // the failure of the request.
  EXPECT_TRUE(docs.error().SameAs(ErrCanceled)) << docs.error().message();
  EXPECT_TRUE(svc.requests().empty());

  // While waiting for the reply.
  CancelSource src;
  std::jthread canceller([&] {
    // Cancels only after the request has arrived; any earlier, the call might end before its batch
    // and give the bare error instead.
    svc.WaitForRequests(1);
    src.Cancel();
  });
  docs = e->EmbedDocuments(texts, src.context());
  ASSERT_FALSE(docs.has_value());
  EXPECT_THAT(docs.error().message(), StartsWith("embedding: 请求失败: "));
  EXPECT_TRUE(Is(docs.error(), ErrCanceled));

  // The service never answers, so the 100 ms deadline ends the call, long before the engine's own
  // 120 s.
  Result<Vector> q = e->EmbedQuery("你好", Context().WithTimeout(100ms));
  ASSERT_FALSE(q.has_value());
  EXPECT_THAT(q.error().message(), StartsWith("embedding: 请求失败: "));
  EXPECT_TRUE(Is(q.error(), ErrDeadlineExceeded));
}

TEST(HTTPEngineTest, NoServiceFailsTheRequest) {
  // Started and stopped again to obtain an address where nothing listens any more.
  FakeService* gone = new FakeService(GoodService());
  const std::string url = gone->url();
  delete gone;
  std::unique_ptr<HTTP> e = HTTPEngineFor(url);
  Result<Vector> q = e->EmbedQuery("你好", {});
  ASSERT_FALSE(q.has_value());
  EXPECT_THAT(q.error().message(), StartsWith("embedding: 请求失败: "));
}

TEST(HTTPEngineTest, TheKeyStaysWithItsHostOnARedirect) {
  FakeService other(GoodService());
  const std::string elsewhere = "http://localhost:" + std::to_string(other.port()) + "/v2/embeddings";
  FakeService svc([&](const RecordedRequest&) {
    // A 307 makes the client repeat the POST with its body, which is why the other service sees
    // the input.
    CannedReply r{.status = 307};
    r.headers.Set("Location", elsewhere);
    return r;
  });
  std::unique_ptr<HTTP> e = HTTPEngineFor(svc.url() + "/v1");
  Result<Vector> q = e->EmbedQuery("你好", {});
  ASSERT_TRUE(q.has_value()) << q.error().message();
  EXPECT_EQ(svc.requests().at(0).headers.Get("Authorization"), "Bearer sk-test");
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(other.requests()[0].target, "/v2/embeddings");
  EXPECT_FALSE(other.requests()[0].headers.Has("Authorization"));
  EXPECT_THAT(InputsOf(other.requests()[0]), ElementsAre("你好"));
}

TEST(HTTPEngineTest, FailuresNameNeitherThePasswordNorTheKey) {
  FakeService* gone = new FakeService(GoodService());
  const std::string hostport = gone->url().substr(7);
  delete gone;
  std::unique_ptr<HTTP> e = HTTPEngineFor("http://admin:hunter2@" + hostport + "/v1", "sk-secret-key");
  Result<Vector> q = e->EmbedQuery("你好", {});
  ASSERT_FALSE(q.has_value());
  EXPECT_THAT(q.error().message(), StartsWith("embedding: 请求失败: "));
  EXPECT_THAT(q.error().message(), Not(HasSubstr("hunter2")));
  EXPECT_THAT(q.error().message(), Not(HasSubstr("sk-secret-key")));

  // A key that would end its header line is refused before anything goes out.
  FakeService svc(GoodService());
  e = HTTPEngineFor(svc.url(), "sk-secret\r\nX-Injected: 1");
  q = e->EmbedQuery("你好", {});
  ASSERT_FALSE(q.has_value());
  EXPECT_THAT(q.error().message(), StartsWith("embedding: 请求失败: "));
  EXPECT_THAT(q.error().message(), Not(HasSubstr("sk-secret")));
  EXPECT_TRUE(svc.requests().empty());
}

TEST(HTTPEngineTest, CloseWaitsForTheRunningCallAndRefusesLaterOnes) {
  FakeService svc([](const RecordedRequest& r) {
    CannedReply reply = GoodService()(r);
    reply.delay = 300ms;
    return reply;
  });
  std::unique_ptr<HTTP> e = HTTPEngineFor(svc.url());
  // A placeholder that the thread overwrites. It is read only after join, so the two threads never
  // touch it at once.
  Result<Vector> running = Fail("not run");
  std::jthread call([&] { running = e->EmbedQuery("你好", {}); });
  // Once the service has the request, the call holds its pass; closing earlier could refuse it
  // instead.
  ASSERT_TRUE(svc.WaitForRequests(1));
  ASSERT_TRUE(e->Close().has_value());
  // Close returned: the call that was under way has finished, and well.
  call.join();
  ASSERT_TRUE(running.has_value()) << running.error().message();
  EXPECT_EQ(*running, VectorFor("你好"));

  Result<Vector> after = e->EmbedQuery("你好", {});
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(Is(after.error(), ErrEngineClosed));
  EXPECT_EQ(after.error().message(), "embedding: 引擎已关闭");
  const std::string texts[] = {"你好"};
  EXPECT_FALSE(e->EmbedDocuments(texts, {}).has_value());
  ASSERT_TRUE(e->Close().has_value());
  EXPECT_EQ(svc.requests().size(), 1u);
}

TEST(HTTPEngineConcurrencyTest, CallsRacingCloseSucceedOrAreRefused) {
  FakeService svc(GoodService([](Entries& e) { std::reverse(e.begin(), e.end()); }));
  for (int round = 0; round < 5; ++round) {
    std::unique_ptr<HTTP> e = HTTPEngineFor(svc.url());
    std::atomic<int> ok = 0;
    // Six callers and the test thread, so that the calls and the wait before Close start together.
    std::latch go(7);
    std::vector<std::jthread> callers;
    for (int t = 0; t < 6; ++t) {
      callers.emplace_back([&, t] {
        go.arrive_and_wait();
        // The first and third texts have 4 and 5 characters, hence different vectors, so the
        // reversed replies must be put back by index.
        const std::string texts[] = {"线程 " + std::to_string(t), "嗯", "第三句 " + std::to_string(t)};
        for (int i = 0; i < 20; ++i) {
          Result<DocumentVectors> docs = e->EmbedDocuments(texts, {});
          if (!docs) {
            // Being closed is the one failure allowed; a length mismatch between racing first
            // replies would show up here.
            EXPECT_TRUE(Is(docs.error(), ErrEngineClosed)) << docs.error().message();
            continue;
          }
          ++ok;
          EXPECT_THAT((*docs)[0], ElementsAre(VectorFor(texts[0])));
          EXPECT_TRUE((*docs)[1].empty());
          EXPECT_THAT((*docs)[2], ElementsAre(VectorFor(texts[2])));
          EXPECT_EQ(e->Dim(), 4);
        }
      });
    }
    go.arrive_and_wait();
    // 0, 5, 10, 15 and 20 ms, which moves Close to a different point of the callers' run in each
    // round.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * round));
    ASSERT_TRUE(e->Close().has_value());
    // Joins the threads, so ok is final when read and no call uses e when it is destroyed.
    callers.clear();
    // Only an upper bound: how many calls got in before Close depends on timing, and none at all
    // is allowed.
    EXPECT_LE(ok.load(), 6 * 20);
  }
}

}  // namespace
}  // namespace tavik::embedding
