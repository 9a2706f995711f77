/*
 * Calls the admin token handlers directly with built requests and compares what they answer with
 * what they change. Rows of kTokenCases go through one parameterised body, which sets up live
 * settings, a recording saver and an environment, makes a single Token call, then checks status,
 * body, saved record and live token. Saved and live values are checked apart because they can
 * differ: a failed save leaves "new" with the saver while "old" stays live. A separate test calls
 * Random twice and checks the shape of the tokens and that the settings stay untouched.
 */
#include "server/admin/admin_token.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "daemoncfg/config.h"
#include "platform/http/request.h"
#include "platform/http/testing/recorder.h"
#include "platform/http/testing/request.h"

namespace tavik::server {
namespace {

using http::testing::Recorder;

// The target is the same for Token and Random, because the tests call the handler themselves and
// neither handler looks at the path.
std::unique_ptr<http::Request> NewRequest(std::string method, std::string body) {
  return http::testing::MakeRequest(
      {.method = std::move(method), .target = "/api/admin-token", .body = std::move(body), .json = true});
}

struct TokenCase {
  std::string_view name;
  std::optional<std::string_view> env_token;  // TAVIK_ADMIN_TOKEN, when set
  // When false, the saver is left unset, so Token hands SaveThenApply a null save step and the
  // change is made in memory only.
  bool has_saver = true;
  bool saver_fails = false;
  std::string_view method;
  std::string_view body;
  int want_status;
  std::string_view want_body;
  // Unset means the saver must not be called at all, while an empty string means it must be called
  // with an empty token, as in PutEmptyClearsToken.
  std::optional<std::string_view> want_saved;  // the record the saver got
  std::string_view want_live;
};

// The live token starts as "old" in every case.
const TokenCase kTokenCases[] = {
    {.name = "GetShowsLiveToken", .env_token = {}, .method = "GET", .body = "", .want_status = 200,
     .want_body = R"({"token":"old","env_locked":false})" "\n", .want_saved = {}, .want_live = "old"},
    {.name = "GetReportsEnvironmentLock", .env_token = "old", .method = "GET", .body = "", .want_status = 200,
     .want_body = R"({"token":"old","env_locked":true})" "\n", .want_saved = {}, .want_live = "old"},
    {.name = "PutSavesTrimmedThenGoesLive", .env_token = {}, .method = "PUT", .body = R"({"token":"  new "})",
     .want_status = 200, .want_body = R"({"token":"new","env_locked":false})" "\n", .want_saved = "new",
     .want_live = "new"},
    {.name = "PutWithoutSaverIsLiveOnly", .env_token = {}, .has_saver = false, .method = "PUT",
     .body = R"({"token":"new"})", .want_status = 200, .want_body = R"({"token":"new","env_locked":false})" "\n",
     .want_saved = {}, .want_live = "new"},
    {.name = "PutEmptyClearsToken", .env_token = {}, .method = "PUT", .body = R"({"token":" "})", .want_status = 200,
     .want_body = R"({"token":"","env_locked":false})" "\n", .want_saved = "", .want_live = ""},
    {.name = "FailedSaveKeepsLiveToken", .env_token = {}, .saver_fails = true, .method = "PUT",
     .body = R"({"token":"new"})", .want_status = 500, .want_body = "保存失败，原配置保持不变: disk full\n",
     .want_saved = "new", .want_live = "old"},
    {.name = "EnvironmentLockRefusesChange", .env_token = "old", .method = "PUT", .body = R"({"token":"new"})",
     .want_status = 409, .want_body = "TAVIK_ADMIN_TOKEN 环境变量已锁定管理令牌，请修改环境变量并重启\n",
     .want_saved = {}, .want_live = "old"},
    // The same value passes the lock and is saved, but the environment
    // still decides the live one.
    {.name = "EnvironmentLockAcceptsSameValue", .env_token = "old", .method = "PUT", .body = R"({"token":"old"})",
     .want_status = 200, .want_body = R"({"token":"old","env_locked":true})" "\n", .want_saved = "old",
     .want_live = "old"},
    {.name = "OtherMethodRefused", .env_token = {}, .method = "POST", .body = R"({"token":"new"})",
     .want_status = 405, .want_body = "不支持的请求方式\n", .want_saved = {}, .want_live = "old"},
};

class AdminTokenTest : public testing::TestWithParam<TokenCase> {};

TEST_P(AdminTokenTest, AnswersAndSavesBeforeGoingLive) {
  const TokenCase& c = GetParam();
  config::Config initial;
  initial.AdminToken = "old";
  LiveSettings settings(initial);
  std::optional<std::string> saved;
  if (c.has_saver) {
    settings.Savers().admin_token = [&](const daemoncfg::Config& record) -> Result<void> {
      // Recorded before the scripted failure, so a failing case can still show which token reached
      // the saver.
      saved = record.AdminToken;
      if (c.saver_fails) return Fail(Error("disk full"));
      return {};
    };
  }
  Environment env;
  if (c.env_token) env.Set("TAVIK_ADMIN_TOKEN", *c.env_token);
  // The lambda holds its own copy of env, so the variable has to be set before this line to be
  // seen by the handler.
  AdminTokenAPI api(settings, [env] { return env; });

  auto req = NewRequest(std::string(c.method), std::string(c.body));
  ASSERT_NE(req, nullptr);
  Recorder w;
  api.Token(w, *req);
  EXPECT_EQ(w.status(), c.want_status);
  EXPECT_EQ(w.body, c.want_body);
  EXPECT_EQ(saved, c.want_saved ? std::optional<std::string>(*c.want_saved) : std::nullopt);
  EXPECT_EQ(settings.Snapshot().AdminToken, c.want_live);
}

// The row's name becomes part of the test name, so it must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, AdminTokenTest, testing::ValuesIn(kTokenCases),
                         [](const testing::TestParamInfo<TokenCase>& info) { return std::string(info.param.name); });

TEST(AdminTokenRandomTest, ProposesFreshHexTokens) {
  LiveSettings settings;
  AdminTokenAPI api(settings, [] { return Environment(); });
  std::vector<std::string> tokens;
  for (int i = 0; i < 2; ++i) {
    auto req = NewRequest("POST", "");
    ASSERT_NE(req, nullptr);
    Recorder w;
    api.Random(w, *req);
    ASSERT_EQ(w.status(), 200);
    const std::string prefix = R"({"token":")";
    ASSERT_TRUE(w.body.starts_with(prefix)) << w.body;
    // 16 random bytes give 32 hex digits. The fixed text before them is 10 characters long, so the
    // closing quote, brace and newline must start at offset 42.
    const std::string token = w.body.substr(prefix.size(), 32);
    EXPECT_EQ(w.body.substr(prefix.size() + 32), "\"}\n");
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    tokens.push_back(token);
  }
  // Two equal draws of 128 random bits are too unlikely to make this check flaky.
  EXPECT_NE(tokens[0], tokens[1]);
  EXPECT_EQ(settings.Snapshot().AdminToken, "");  // a proposal only
}

}  // namespace
}  // namespace tavik::server
