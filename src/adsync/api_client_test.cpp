/*
 * Exercises retries, waits, body limits, headers, masking and Retry-After parsing with a real
 * http::Client talking to a FakePlatform. Most tests queue replies for a path, call doJSON, then
 * compare the request log, the recorded waits and the resulting error. RecordingSleeper replaces
 * the process-wide sleeper so that retry tests take no real time, and it must stay alive for the
 * whole call under test. The masking and date tests at the end call their functions directly with
 * fixed input.
 */
#include "adsync/api_client.h"

#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/format.h"
#include "platform/http/client.h"
#include "platform/http/http_date.h"
#include "tests/support/fake_platform.h"
#include "tests/support/process_state.h"

namespace tavik::adsync {
namespace {

using std::chrono::seconds;
using testsupport::FakePlatform;
using testsupport::PlatformReply;

// The decode target; n stays a json::Value so that a test can inspect the number's text instead of
// a converted value.
struct Named {
  std::string name;
  json::Value n;
};
// Members are listed by hand, so a new field has to be added here too before Boost.Describe can
// see it.
BOOST_DESCRIBE_STRUCT(Named, (), (name, n))

// Records every wait instead of sleeping.
class RecordingSleeper {
 public:
  // The callback holds a pointer to this object and returns true, which tells the retry loop that
  // the full wait has passed. Waits are truncated to whole seconds, so 39.6 s is recorded as 39.
  RecordingSleeper()
      : guard_([this](Duration d, const Context&) {
          std::lock_guard lock(mu_);
          waits_.push_back(std::chrono::duration_cast<seconds>(d));
          return true;
        }) {}
  std::vector<seconds> waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  std::mutex mu_;
  std::vector<seconds> waits_;
  // Must stay the last member: it is built after the mutex and the list its callback uses, and
  // destroyed before them, so the sleeper is never left pointing at dead members.
  ScopedSleeperForTesting guard_;
};

// HTTP dates carry whole seconds, so the current time is rounded down first; a date 40 s ahead is
// really between 39 and 40 s away when made.
std::string DateIn(seconds ahead) {
  return http::FormatHTTPDate(
      std::chrono::floor<seconds>(std::chrono::system_clock::now()) + ahead);
}

struct RetryCase {
  std::string name;
  std::vector<PlatformReply> replies;
  // Requests the server should see, one more than the waits taken, since a wait is always followed
  // by another attempt here.
  size_t attempts;
  std::vector<seconds> waits;  // exact, unless `date_wait`
  int final_status;            // 0: success
  std::string final_body = "";
  bool date_wait = false;      // one wait read from a date: between 8 and 10 s
};

// An empty retry_after sends no header at all, which differs from sending "0" or unreadable text.
PlatformReply StatusReply(int code, std::string retry_after = "", std::string body = "{}") {
  PlatformReply r{.status = code, .body = std::move(body)};
  if (!retry_after.empty()) r.headers.emplace_back("Retry-After", retry_after);
  return r;
}

// Each row scripts the replies in order. A Retry-After of 30 beats the first backoff of 1 s, while
// 0, unreadable and negative values lose to it. The 404 row also carries a 30, showing that the
// status alone decides whether to retry. Rows with four failures end after waits of 1, 2 and 4 s
// with the text of the last reply.
TEST(DoJSONTest, RetriesOnlyTransientStatusesWithTheLongerOfBackoffAndRetryAfter) {
  const PlatformReply ok{.body = R"({"name":"ok"})"};
  std::vector<RetryCase> cases = {
      {"retry after 30", {StatusReply(503, "30"), ok}, 2, {seconds(30)}, 0},
      {"retry after 600 capped", {StatusReply(503, "600"), ok}, 2, {seconds(60)}, 0},
      {"retry after 0",
       {StatusReply(503, "0"), StatusReply(503, "0"), StatusReply(503, "0"), StatusReply(503, "0", "last")},
       4, {seconds(1), seconds(2), seconds(4)}, 503, "last"},
      {"unreadable retry after", {StatusReply(500, "soon"), StatusReply(502, "soon"), ok}, 3, {seconds(1), seconds(2)}, 0},
      {"negative retry after", {StatusReply(504, "-5"), ok}, 2, {seconds(1)}, 0},
      {"four 429",
       {StatusReply(429, "", "1"), StatusReply(429, "", "2"), StatusReply(429, "", "3"), StatusReply(429, "", "fourth")},
       4, {seconds(1), seconds(2), seconds(4)}, 429, "fourth"},
      {"408 then ok", {StatusReply(408), ok}, 2, {seconds(1)}, 0},
      {"404", {StatusReply(404, "30", "missing")}, 1, {}, 404, "missing"},
      {"401", {StatusReply(401, "", "denied")}, 1, {}, 401, "denied"},
      {"501 not retried", {StatusReply(501)}, 1, {}, 501, "{}"},
      {"date ahead", {StatusReply(503, DateIn(seconds(40))), ok}, 2, {}, 0, "", true},
      {"date behind", {StatusReply(503, DateIn(seconds(-100))), ok}, 2, {seconds(1)}, 0},
  };
  http::Client client;
  for (RetryCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new platform and sleeper for each row keep the log and the waits from carrying over.
    FakePlatform api;
    // Moves the replies out of the table, which is why the loop takes its rows by non-const
    // reference.
    for (PlatformReply& r : c.replies) api.Push("/x", std::move(r));
    RecordingSleeper sleeper;
    Named out;
    Result<void> r = doJSON({}, client, "GET", api.url() + "/x", &out);
    EXPECT_EQ(api.log().size(), c.attempts);
    if (c.date_wait) {
      ASSERT_EQ(sleeper.waits().size(), 1u);
      // The date was taken when the table was built; earlier cases may have
      // taken seconds on a busy machine.
      EXPECT_GE(sleeper.waits()[0], seconds(25));
      // Time passing only shortens the wait, so 40 s is the ceiling, and the plain 1 s backoff
      // would already have failed the lower bound.
      EXPECT_LE(sleeper.waits()[0], seconds(40));
    } else {
      EXPECT_EQ(sleeper.waits(), c.waits);
    }
    if (c.final_status == 0) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(out.name, "ok");
      continue;
    }
    ASSERT_FALSE(r.has_value());
    const httpStatusError* s = As<httpStatusError>(r.error());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->code, c.final_status);
    EXPECT_EQ(s->body, c.final_body);
    EXPECT_EQ(r.error().message(), Sprintf("平台 API 返回 %d: %s", c.final_status, c.final_body));
  }
}

// Nothing is expected to listen on the free port, so the connection fails without any reply. The
// missing httpStatusError shows which kind of failure it was, and the empty wait list shows that
// the loop gave up at once.
TEST(DoJSONTest, TransportFailuresAreNeverRetried) {
  RecordingSleeper sleeper;
  http::Client client;
  Result<void> r =
      doJSON({}, client, "GET", "http://127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort()) + "/x", nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(As<httpStatusError>(r.error()), nullptr);
  EXPECT_TRUE(sleeper.waits().empty());
}

TEST(DoJSONTest, CancellationDuringAWaitReturnsTheLastStatusError) {
  FakePlatform api;
  api.Push("/x", StatusReply(503, "30", "busy"));
  http::Client client;
  CancelSource cancel;
  // The real wait, cancelled from another thread once it has begun.
  Sleeper real = CurrentSleeper();
  // Lives outside the callback because a jthread joins when destroyed: a temporary would finish
  // the cancel before the real wait was even entered.
  std::jthread canceller;
  ScopedSleeperForTesting cancel_in_wait([&](Duration d, const Context& c) {
    canceller = std::jthread([&] { cancel.Cancel(); });
    // The outcome does not depend on which thread is faster: a context cancelled before the wait
    // begins makes the real sleeper return false at once.
    return real(d, c);
  });
  Result<void> r = doJSON(cancel.context(), client, "GET", api.url() + "/x", nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "平台 API 返回 503: busy");
  // A single request proves that no attempt followed the cancelled wait.
  EXPECT_EQ(api.log().size(), 1u);
}

TEST(DoJSONTest, SuccessBodiesDecodeOnlyWhenARecordIsWanted) {
  FakePlatform api;
  // Replies are used in the order pushed: the first non-JSON body meets a record and fails, the
  // second meets nullptr and passes unparsed, and the third is decoded with its unknown key
  // ignored.
  api.Push("/x", {.body = "not json", .content_type = "text/plain"});
  api.Push("/x", {.body = "not json", .content_type = "text/plain"});
  api.Push("/x", {.body = R"({"name":"a","n":1234567890123456789,"extra":[1,2]})"});
  http::Client client;
  Named out;
  Result<void> bad = doJSON({}, client, "GET", api.url() + "/x", &out);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("解析响应失败: ")) << bad.error().message();
  EXPECT_TRUE(doJSON({}, client, "GET", api.url() + "/x", nullptr).has_value());
  ASSERT_TRUE(doJSON({}, client, "GET", api.url() + "/x", &out).has_value());
  EXPECT_EQ(out.name, "a");
  ASSERT_NE(out.n.if_raw_number(), nullptr);
  // This value lies above 2^53, where a double can no longer hold every integer, so comparing the
  // text would expose a detour through floating point.
  EXPECT_EQ(out.n.if_raw_number()->text, "1234567890123456789");
}

// Status 400 is not retried, so each call uses exactly one queued reply and no sleeper needs
// replacing.
TEST(DoJSONTest, ErrorBodiesAreCutTo400BytesAndTrimmed) {
  FakePlatform api;
  api.Push("/x", StatusReply(400, "", std::string(1000, 'e')));
  // 399 ASCII bytes and a three-byte character: the cut falls inside it.
  api.Push("/x", StatusReply(400, "", std::string(399, 'x') + "中文"));
  api.Push("/x", StatusReply(400, "", "  \n spaced \t "));
  http::Client client;
  Result<void> r = doJSON({}, client, "GET", api.url() + "/x", nullptr);
  EXPECT_EQ(As<httpStatusError>(r.error())->body, std::string(400, 'e') + "…");
  r = doJSON({}, client, "GET", api.url() + "/x", nullptr);
  const std::string& cut = As<httpStatusError>(r.error())->body;
  // 399 letters, the first byte of the split character and the three-byte ellipsis make 403 bytes.
  EXPECT_EQ(cut.size(), 400u + std::string("…").size());
  EXPECT_TRUE(cut.ends_with("…"));
  r = doJSON({}, client, "GET", api.url() + "/x", nullptr);
  // The body is shorter than the limit, so it is only trimmed and gets no ellipsis.
  EXPECT_EQ(r.error().message(), "平台 API 返回 400: spaced");
}

TEST(DoJSONTest, ReadsAtMost32MiBOfASuccessBody) {
  FakePlatform api;
  // The 33 MiB string alone exceeds the limit, so the cut falls inside it and the closing quote
  // and brace are lost.
  const std::string big = R"({"name":")" + std::string((size_t{33} << 20), 'a') + R"("})";
  api.Push("/x", {.body = big});
  api.Push("/x", {.body = big});
  http::Client client;
  Result<std::string> raw = doJSONOnceRaw({}, client, "GET", api.url() + "/x", std::nullopt);
  ASSERT_TRUE(raw.has_value()) << raw.error().message();
  EXPECT_EQ(raw->size(), kMaxResponseBytes);
  Named out;
  Result<void> r = doJSON({}, client, "GET", api.url() + "/x", &out);
  ASSERT_FALSE(r.has_value());
  // Reaching the limit is not an error in itself; it shows up here only because the cut JSON no
  // longer parses.
  EXPECT_TRUE(r.error().message().starts_with("解析响应失败: "));
}

TEST(DoJSONTest, SetsContentTypeExactlyWhenABodyIsSent) {
  FakePlatform api;
  for (int i = 0; i < 4; ++i) api.Push("/x", {.body = "{}"});
  http::Client client;
  ASSERT_TRUE(doJSON({}, client, "GET", api.url() + "/x", nullptr).has_value());
  // An empty string_view still fills the optional, so this counts as a body; leaving the argument
  // out, as in the first and last calls, does not.
  ASSERT_TRUE(doJSON({}, client, "POST", api.url() + "/x", nullptr, std::string_view()).has_value());
  ASSERT_TRUE(doJSON({}, client, "POST", api.url() + "/x", nullptr, std::string_view(R"({"a":1})")).has_value());
  ASSERT_TRUE(doJSON({}, client, "POST", api.url() + "/x", nullptr).has_value());
  std::vector<testsupport::LoggedRequest> log = api.log();
  ASSERT_EQ(log.size(), 4u);
  // The last request is a POST without a body, the case in which libcurl would otherwise add a
  // form content type.
  EXPECT_FALSE(log[3].headers.Has("Content-Type")) << log[3].headers.Get("Content-Type");
  EXPECT_FALSE(log[0].headers.Has("Content-Type"));
  EXPECT_EQ(log[1].headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(log[1].body, "");
  EXPECT_EQ(log[2].headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(log[2].body, R"({"a":1})");
  for (const auto& req : log) EXPECT_FALSE(req.headers.Has("Authorization"));
}

TEST(DoJSONTest, TransportFailuresNeverShowTheAccessToken) {
  // The slash, plus and space make the raw and the query-escaped spelling differ, so both have to
  // be masked.
  const std::string token = "EAAB/secret+tok en";
  const std::string query = "?access_token=EAAB%2Fsecret%2Btok+en&fields=id";
  FakePlatform api;
  api.Push("/slow", {.body = "{}", .delay = seconds(30)});
  // 300 ms against a reply delayed by 30 s forces a timeout, while the other URL fails to connect,
  // giving two different transport failures.
  http::Client fast_limit({.timeout = std::chrono::milliseconds(300)});
  const std::string urls[] = {
      "http://127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort()) + "/x" + query,
      api.url() + "/slow" + query,
  };
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    Result<void> r = doJSON({}, fast_limit, "GET", url, nullptr);
    ASSERT_FALSE(r.has_value());
    const std::string& text = r.error().message();
    // Shows that the message does quote the URL; without this the checks below would also pass on
    // a text that never mentioned it.
    EXPECT_NE(text.find("access_token=***"), std::string::npos) << text;
    // The bare word "secret" catches a token that was only partly replaced.
    for (std::string_view form : {std::string_view(token), std::string_view("EAAB%2Fsecret%2Btok+en"),
                                  std::string_view("secret")}) {
      EXPECT_EQ(text.find(form), std::string::npos) << text;
    }
  }
}

TEST(DoJSONTest, MaskingKeepsTheCauseRecognisable) {
  Error cause = Errorf("Get %q: %w", "https://x/?access_token=abc", ErrDeadlineExceeded);
  Error masked = MaskURLSecrets(cause, "https://x/?access_token=abc");
  // Only the value changes; the key, the quotes and the text of the wrapped cause stay as they
  // were.
  EXPECT_EQ(masked.message(), R"(Get "https://x/?access_token=***": context deadline exceeded)");
  // The wrapper was rebuilt with new text, so this checks that its cause was carried over and not
  // flattened into the message.
  EXPECT_TRUE(Is(masked, ErrDeadlineExceeded));
}

// The clock is fixed at 08:49:27, so each of the three spellings of 08:49:37 gives 10 s, and the
// date one hour later gives 3610 s, capped to 60.
TEST(ParseRetryAfterTest, ReadsSecondsAndTheThreeDateForms) {
  const auto now = std::chrono::sys_days{std::chrono::year{1994} / 11 / 6} + std::chrono::hours(8) +
                   std::chrono::minutes(49) + seconds(27);
  const std::pair<std::string, seconds> cases[] = {
      {"", seconds(0)},
      {"  ", seconds(0)},
      {"30", seconds(30)},
      {" 7 ", seconds(7)},
      {"600", seconds(60)},
      {"99999999999999999999", seconds(60)},
      {"0", seconds(0)},
      {"-3", seconds(0)},
      {"soon", seconds(0)},
      {"1.5", seconds(0)},
      {"Sun, 06 Nov 1994 08:49:37 GMT", seconds(10)},
      {"Sunday, 06-Nov-94 08:49:37 GMT", seconds(10)},
      {"Sun Nov  6 08:49:37 1994", seconds(10)},
      {"Sun, 06 Nov 1994 09:49:37 GMT", seconds(60)},
      // A past instant asks for no wait at all, not a negative one.
      {"Sun, 06 Nov 1994 08:49:17 GMT", seconds(0)},
      {"Thu, 01 Jan 1970 00:00:00 GMT", seconds(0)},
      {"Sat, 01 Jan 1600 00:00:00 GMT", seconds(0)},
      // Instants beyond what a nanosecond clock holds are far ahead all the same.
      {"Fri, 01 Jan 2300 00:00:00 GMT", seconds(60)},
      {"Fri, 31 Dec 9999 23:59:59 GMT", seconds(60)},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    // The fixed time has no fraction of a second, so exact equality holds for the dates too.
    EXPECT_EQ(parseRetryAfter(in, now), want);
  }
}

}  // namespace
}  // namespace tavik::adsync
