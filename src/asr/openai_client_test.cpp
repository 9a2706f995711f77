#include "asr/openai_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "asr/sherpa_test_support.h"
#include "base/file.h"
#include "base/strings.h"
#include "config/settings.h"
#include "platform/http/server.h"

namespace tavik::asr {
namespace {

using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;
using testing_support::Speech16k;

struct RecordedRequest {
  std::string method;
  std::string target;
  http::Headers headers;
  std::string body;
};

struct Reply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body = "";
  bool hang = false;  // wait until the client goes away instead of replying
};

// A transcription service on loopback that records every request and
// answers each with one canned reply.
class FakeService {
 public:
  explicit FakeService(Reply reply) : reply_(std::move(reply)) {
    auto server = http::Server::Start({.addr = "127.0.0.1:0"},
                                      [this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); });
    if (!server) {
      ADD_FAILURE() << server.error().message();
      return;
    }
    server_ = std::move(*server);
  }
  ~FakeService() {
    if (server_) server_->Shutdown(std::chrono::seconds(0));
  }

  std::string url() const { return "http://" + server_->addr(); }
  uint16_t port() const { return server_->port(); }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Blocks until a request has arrived.
  void WaitForRequest() {
    std::unique_lock lock(mu_);
    arrived_.wait(lock, [&] { return !requests_.empty(); });
  }

 private:
  void Serve(http::ResponseWriter& w, http::Request& r) {
    RecordedRequest rec{r.method(), r.target(), r.headers(), r.ReadAll().value_or("<unread>")};
    {
      std::lock_guard lock(mu_);
      requests_.push_back(std::move(rec));
    }
    arrived_.notify_all();
    if (reply_.hang) {
      std::mutex m;
      std::unique_lock lock(m);
      std::condition_variable_any gone;
      gone.wait(lock, r.context().token(), [] { return false; });
      return;
    }
    w.header().Set("Content-Type", reply_.content_type);
    w.WriteHeader(reply_.status);
    (void)w.Write(reply_.body);
  }

  const Reply reply_;
  mutable std::mutex mu_;  // guards requests_
  std::vector<RecordedRequest> requests_;
  std::condition_variable arrived_;
  std::unique_ptr<http::Server> server_;  // last: stopped before the rest goes
};

struct Part {
  http::Headers headers;
  std::string content;
};

// The parts of a multipart/form-data body, in order, read independently of
// any multipart library.
std::vector<Part> SplitMultipart(std::string_view content_type, const std::string& body) {
  const std::string_view key = "boundary=";
  const size_t at = content_type.find(key);
  if (at == std::string_view::npos) return {};
  const std::string delimiter = "\r\n--" + std::string(content_type.substr(at + key.size()));
  std::vector<Part> parts;
  std::vector<std::string> pieces = strings::Split("\r\n" + body, delimiter);
  if (pieces.size() < 2 || !pieces.front().empty() || !pieces.back().starts_with("--")) return {};
  for (size_t i = 1; i + 1 < pieces.size(); ++i) {
    std::string_view piece = pieces[i];
    if (!piece.starts_with("\r\n")) return {};
    piece.remove_prefix(2);
    const size_t end = piece.find("\r\n\r\n");
    if (end == std::string_view::npos) return {};
    Part part;
    for (const std::string& line : strings::Split(piece.substr(0, end), "\r\n")) {
      const size_t colon = line.find(':');
      part.headers.Add(line.substr(0, colon), strings::TrimSpace(line.substr(colon + 1)));
    }
    part.content = std::string(piece.substr(end + 4));
    parts.push_back(std::move(part));
  }
  return parts;
}

config::Config ServiceConfig(const std::string& base_url, std::string key = "sk-test") {
  config::Config cfg;
  cfg.ASRBaseURL = base_url;
  cfg.ASRAPIKey = std::move(key);
  cfg.ASRModel = "whisper-1";
  return cfg;
}

// A verbose_json reply as OpenAI's service shapes it.
constexpr char kVerboseReply[] = R"({"task":"transcribe","language":"english","duration":2.5,
  "text":" Good morning everyone.",
  "segments":[
    {"id":0,"seek":0,"start":0.0,"end":1.2,"text":" Good morning","tokens":[50364,2205],
     "temperature":0.0,"avg_logprob":-0.21,"compression_ratio":0.8,"no_speech_prob":0.01},
    {"id":1,"seek":0,"start":1.2,"end":2.5,"text":" everyone. "},
    {"id":2,"seek":0,"start":2.5,"end":2.5,"text":"   "}]})";

class OpenAITest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Speech16k("good morning everyone", wav_)); }
  testsupport::TempDir dir_;
  const std::string wav_ = dir_.Join("speech.wav");
};

TEST_F(OpenAITest, UploadsTheFormAndReadsTheSegments) {
  FakeService service({.body = kVerboseReply});
  Result<std::unique_ptr<OpenAI>> engine = NewOpenAI(ServiceConfig(service.url() + "/v1///"));
  ASSERT_TRUE(engine) << engine.error().message();
  EXPECT_EQ((*engine)->Name(), "openai:whisper-1");

  Result<std::vector<Segment>> segs = TranscribeContext(**engine, wav_, Context());
  ASSERT_TRUE(segs) << segs.error().message();
  EXPECT_EQ(*segs, (std::vector<Segment>{{0, 1.2, "Good morning"}, {1.2, 2.5, "everyone."}}));

  ASSERT_TRUE((*engine)->Transcribe(wav_));
  std::vector<RecordedRequest> reqs = service.requests();
  ASSERT_EQ(reqs.size(), 2u);
  const RecordedRequest& req = reqs[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1/audio/transcriptions");
  EXPECT_EQ(req.headers.Get("Authorization"), "Bearer sk-test");
  EXPECT_THAT(std::string(req.headers.Get("Content-Type")), StartsWith("multipart/form-data; boundary="));
  EXPECT_NE(req.headers.Get("Content-Type"), reqs[1].headers.Get("Content-Type"));  // random boundary

  std::vector<Part> parts = SplitMultipart(req.headers.Get("Content-Type"), req.body);
  ASSERT_EQ(parts.size(), 3u) << req.body.substr(0, 400);
  EXPECT_EQ(parts[0].headers.Get("Content-Disposition"), "form-data; name=\"model\"");
  EXPECT_EQ(parts[0].content, "whisper-1");
  EXPECT_EQ(parts[1].headers.Get("Content-Disposition"), "form-data; name=\"response_format\"");
  EXPECT_EQ(parts[1].content, "verbose_json");
  EXPECT_EQ(parts[2].headers.Get("Content-Disposition"),
            "form-data; name=\"file\"; filename=\"speech.wav\"");
  EXPECT_EQ(parts[2].headers.Get("Content-Type"), "application/octet-stream");
  EXPECT_TRUE(parts[2].content == ReadFile(wav_).value_or("?")) << parts[2].content.size();
}

TEST_F(OpenAITest, EmptyKeySendsNoAuthorizationHeader) {
  FakeService service({.body = kVerboseReply});
  Result<std::unique_ptr<OpenAI>> engine = NewOpenAI(ServiceConfig(service.url(), ""));
  ASSERT_TRUE(engine);
  ASSERT_TRUE((*engine)->Transcribe(wav_));
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(service.requests()[0].target, "/audio/transcriptions");
  EXPECT_FALSE(service.requests()[0].headers.Has("Authorization"));
}

struct ReplyCase {
  const char* name;
  Reply reply;
  // The segments, or the failure's exact message, or its beginning.
  std::variant<std::vector<Segment>, std::string, const char*> want;
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class OpenAIReplyTest : public testing::TestWithParam<ReplyCase> {};

TEST_P(OpenAIReplyTest, JudgesTheReply) {
  const ReplyCase& c = GetParam();
  testsupport::TempDir dir;
  const std::string wav = dir.Join("a.wav");
  ASSERT_TRUE(Speech16k("yes", wav));
  FakeService service(c.reply);
  Result<std::unique_ptr<OpenAI>> engine = NewOpenAI(ServiceConfig(service.url()));
  ASSERT_TRUE(engine);
  Result<std::vector<Segment>> r = (*engine)->Transcribe(wav);
  if (const auto* segs = std::get_if<std::vector<Segment>>(&c.want)) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, *segs);
  } else if (const auto* exact = std::get_if<std::string>(&c.want)) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), *exact);
  } else {
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), StartsWith(std::get<const char*>(c.want)));
  }
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Replies, OpenAIReplyTest,
    testing::Values(
        ReplyCase{"json_error_object_401",
                  {.status = 401,
                   .body = R"({"error":{"message":"Incorrect API key provided","type":"invalid_request_error"}})"},
                  std::string("asr: HTTP 401: ")},
        ReplyCase{"html_502_is_a_decoding_failure",
                  {.status = 502, .content_type = "text/html",
                   .body = "<html><head><title>502 Bad Gateway</title></head></html>"},
                  "asr: 解析响应: "},
        ReplyCase{"empty_body", {.body = ""}, "asr: 解析响应: "},
        ReplyCase{"cut_off", {.body = R"({"text":"Good mor)"}, "asr: 解析响应: "},
        ReplyCase{"text_of_wrong_type", {.body = R"({"text":5})"}, "asr: 解析响应: "},
        ReplyCase{"array_reply", {.body = R"([{"text":"x"}])"}, "asr: 解析响应: "},
        ReplyCase{"created_201_is_not_success", {.status = 201, .body = kVerboseReply},
                  std::string("asr: HTTP 201:  Good morning everyone.")},
        ReplyCase{"status_text_cut_at_300_characters",
                  {.status = 500, .body = R"({"text":")" + Repeat("错", 400) + R"("})"},
                  "asr: HTTP 500: " + Repeat("错", 300)},
        ReplyCase{"blank_segments_fall_back_to_the_text",
                  {.body = R"({"text":"  hello there \n","segments":[{"start":1,"end":2,"text":" "}]})"},
                  std::vector<Segment>{{0, 0, "hello there"}}},
        ReplyCase{"nothing_transcribed",
                  {.body = R"({"text":"  ","segments":[{"start":1,"end":2,"text":""}]})"},
                  std::string("asr: 转写结果为空")},
        ReplyCase{"empty_object", {.body = "{}"}, std::string("asr: 转写结果为空")},
        ReplyCase{"times_passed_through",
                  {.body = R"({"segments":[{"start":5.5,"end":1.25,"text":"x"},{"start":7,"end":8,"text":"y"}]})"},
                  std::vector<Segment>{{5.5, 1.25, "x"}, {7, 8, "y"}}},
        ReplyCase{"bad_utf8_repaired", {.body = "{\"text\":\"caf\xe9\"}"},
                  std::vector<Segment>{{0, 0, "caf\xEF\xBF\xBD"}}}),
    [](const testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

TEST_F(OpenAITest, RepliesOver64MiBFailAsAnExchangeFailure) {
  const std::string head = R"({"text":"ok"})";
  // Trailing white space keeps the body valid JSON of exactly that size.
  FakeService at_limit({.body = head + std::string(kMaxTranscriptionReply - head.size(), ' ')});
  Result<std::vector<Segment>> fits = (*NewOpenAI(ServiceConfig(at_limit.url())))->Transcribe(wav_);
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_EQ(*fits, (std::vector<Segment>{{0, 0, "ok"}}));

  FakeService over({.body = head + std::string(kMaxTranscriptionReply - head.size() + 1, ' ')});
  Result<std::vector<Segment>> r = (*NewOpenAI(ServiceConfig(over.url())))->Transcribe(wav_);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(),
              StartsWith("asr: 请求失败: Post \"" + over.url() + "/audio/transcriptions\": "));
}

TEST_F(OpenAITest, CancellingAbortsTheExchange) {
  FakeService service({.hang = true});
  Result<std::unique_ptr<OpenAI>> engine = NewOpenAI(ServiceConfig(service.url()));
  ASSERT_TRUE(engine);
  CancelSource cancel;
  std::jthread canceller([&] {
    service.WaitForRequest();
    cancel.Cancel();
  });
  Result<std::vector<Segment>> r = (*engine)->TranscribeContext(wav_, cancel.context());
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled)) << r.error().message();
  EXPECT_THAT(r.error().message(), StartsWith("asr: 请求失败: "));
}

TEST_F(OpenAITest, ErrorsNeverShowTheBaseAddressUserInfoOrTheKey) {
  // Nothing listens on port 1 of the loopback address.
  Result<std::unique_ptr<OpenAI>> refused =
      NewOpenAI(ServiceConfig("http://alice:s3cret@127.0.0.1:1/v1/", "sk-secret-key"));
  ASSERT_TRUE(refused);
  Result<std::vector<Segment>> r = (*refused)->Transcribe(wav_);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(),
              StartsWith("asr: 请求失败: Post \"http://127.0.0.1:1/v1/audio/transcriptions\": "));
  for (const Error* e = &r.error();; e = &e->causes().front()) {
    EXPECT_THAT(e->message(), Not(HasSubstr("alice")));
    EXPECT_THAT(e->message(), Not(HasSubstr("s3cret")));
    EXPECT_THAT(e->message(), Not(HasSubstr("sk-secret-key")));
    if (e->causes().empty()) break;
  }

  // An address that cannot be a request's fails before anything is sent.
  Result<std::vector<Segment>> bad =
      (*NewOpenAI(ServiceConfig("http://bob:pw0rd@[::1", "k")))->Transcribe(wav_);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), StartsWith("parse \"http://[::1/audio/transcriptions\": "));
  EXPECT_THAT(bad.error().message(), Not(HasSubstr("pw0rd")));

  // A key that would break the header is refused, and not shown.
  FakeService service({.body = kVerboseReply});
  Result<std::vector<Segment>> broken =
      (*NewOpenAI(ServiceConfig(service.url(), "sk-1\r\nX-Injected: 1")))->Transcribe(wav_);
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().message(), StartsWith("asr: 请求失败: "));
  EXPECT_THAT(broken.error().message(), Not(HasSubstr("sk-1")));
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(OpenAITest, UnreadableAudio) {
  FakeService service({.body = kVerboseReply});
  std::unique_ptr<OpenAI> engine = std::move(*NewOpenAI(ServiceConfig(service.url())));
  Result<std::vector<Segment>> missing = engine->Transcribe(dir_.Join("none.wav"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "asr: 读取音频: open " + dir_.Join("none.wav") + ": no such file or directory");
  EXPECT_TRUE(IsNotExist(missing.error()));

  // A directory opens but cannot be read: that failure comes unchanged.
  Result<std::vector<Segment>> dir = engine->Transcribe(dir_.path());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "read " + dir_.path() + ": is a directory");
  EXPECT_TRUE(service.requests().empty());
}

TEST(NewOpenAITest, NeedsBaseAddressAndModel) {
  const std::string want = "asr: openai 后端需配置 TAVIK_ASR_BASE_URL 与 TAVIK_ASR_MODEL";
  for (const auto& [base, model] : std::vector<std::pair<std::string, std::string>>{
           {"", "whisper-1"}, {"   ", "whisper-1"}, {"///", "whisper-1"}, {"http://x", ""}}) {
    config::Config cfg;
    cfg.ASRBaseURL = base;
    cfg.ASRModel = model;
    Result<std::unique_ptr<OpenAI>> engine = NewOpenAI(cfg);
    ASSERT_FALSE(engine) << Quote(base) << " " << Quote(model);
    EXPECT_EQ(engine.error().message(), want);
  }
  config::Config keyless;
  keyless.ASRBaseURL = "http://x";
  keyless.ASRModel = "m";
  EXPECT_TRUE(NewOpenAI(keyless));
}

}  // namespace
}  // namespace tavik::asr
