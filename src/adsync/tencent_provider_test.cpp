/*
 * Runs the Tencent provider and its token calls against a fake HTTP platform, checking both the
 * results and the requests that were logged. Tests queue replies per route, in the order the
 * provider will ask for them, then build a provider and call it. The fixture supplies a simulated
 * clock, one configured account and a token that is not yet due, so a refresh happens only where a
 * test clears the expiry. Changes to the account have to be made before Make is called.
 */
#include <chrono>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "adsync/api_client.h"
#include "adsync/internal/constructors.h"
#include "adsync/provider.h"
#include "adsync/token_platforms.h"
#include "base/simulated_clock.h"
#include "platform/http/client.h"
#include "platform/json/parse.h"
#include "tests/support/fake_platform.h"

namespace tavik::adsync {
namespace {

using testsupport::AdsyncFixture;
using testsupport::FakePlatform;
using testsupport::LoggedRequest;
using ::testing::ElementsAre;

// Wraps a list in a successful envelope. Both arguments are spliced in as raw JSON: list must be a
// complete array and paging a complete "page_info":{...} member. Without paging there is no
// page_info, so the provider stops after this one page.
std::string TencentPage(std::string_view list, std::string_view paging = "") {
  std::string out = R"({"code":0,"message":"","data":{"list":)" + std::string(list);
  if (!paging.empty()) out += "," + std::string(paging);
  return out + "}}";
}

// Each test gets its own fake platform, account and record of saved tokens, so queued replies and
// logged requests do not carry over from one test to another.
class TencentTest : public ::testing::Test {
 protected:
  TencentTest() : endpoints_(EndpointsAt(api_.url())) {
    account_.ID = "tx";
    account_.TencentClientID = "cid";
    account_.TencentClientSecret = "csecret";
    // The slash and the plus change under percent-encoding, so this token shows whether the query
    // is encoded properly and whether masking covers both spellings.
    account_.TencentAccessToken = "tok/en+1";
    account_.TencentRefreshToken = "old-refresh";
    // Five hours is well beyond the 300 seconds at which EnsureFresh renews a token, so by default
    // no test triggers a refresh.
    account_.TencentTokenExpiresAt = FormatUTC(clock_.Now() + std::chrono::hours(5));
    account_.AdAccountIDs = {"100"};
  }
  std::unique_ptr<Provider> Make() {
    auto setup = internal::PrepareProvider("tencent", std::chrono::seconds(10), saver_, account_);
    // EXPECT rather than ASSERT, because GoogleTest's fatal assertions can't be used in a function
    // that returns a value.
    EXPECT_TRUE(setup.has_value()) << setup.error().message();
    // Replaces the clock before the provider is built, which makes timestamps and token expiries
    // predictable.
    setup->clock = &clock_;
    return internal::MakeTencentProvider(std::move(*setup)).value();
  }
  // Each call queues one more reply, so calling it twice for a route serves two successive
  // requests.
  void Fixture(const std::string& route, std::string_view name) {
    api_.Push(route, {.body = AdsyncFixture(std::string("tencent/") + std::string(name))});
  }
  // Every data request carried the token, a timestamp and a nonce.
  void ExpectSigned(const std::string& token) {
    // The set folds equal nonces together, so comparing its size with the number of data requests
    // at the end proves that no nonce was used twice.
    std::set<std::string> nonces;
    for (const LoggedRequest& r : api_.log()) {
      // Token calls are form posts without these query parameters, so they are left out here and
      // subtracted from the count below.
      if (r.path == "/oauth/token") continue;
      EXPECT_EQ(r.method, "GET");
      EXPECT_EQ(r.Query("access_token"), token) << r.target;
      EXPECT_EQ(r.Query("timestamp"),
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count()));
      std::string nonce = r.Query("nonce");
      EXPECT_EQ(nonce.size(), 16u);
      EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos) << nonce;
      nonces.insert(nonce);
    }
    EXPECT_EQ(nonces.size(), api_.log().size() - api_.Requests("/oauth/token").size());
  }

  // Must stay declared before endpoints_, whose initialiser reads this object's URL; members are
  // built in declaration order.
  FakePlatform api_;
  ScopedEndpointsForTesting endpoints_;
  // Starts at the real time cut to whole seconds, so no fraction enters the expiry strings that
  // tests compare as text.
  SimulatedClock clock_{std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())};
  daemoncfg::AdSyncAccount account_;
  std::vector<std::string> saved_;
  // Records access token, refresh token and expiry joined by "|", then reports a failure every
  // time. Each test that refreshes therefore also shows that a failed save does not fail the call.
  TokenSaver saver_ = [this](std::string_view, std::string_view a, std::string_view r, SysTime e) -> Result<void> {
    saved_.push_back(std::string(a) + "|" + std::string(r) + "|" + FormatUTC(e));
    return Fail(Error("保存失败"));
  };
};

TEST_F(TencentTest, WithoutAccountIdsEachCallFailsWithItsOwnMessage) {
  account_.AdAccountIDs = {};
  auto p = Make();
  EXPECT_EQ(p->Verify({}).error().message(),
            "腾讯账号未配置广告账户 ID（授权响应中的 account_id，保存授权码后自动回填，也可手工填写）");
  EXPECT_EQ(p->Discover({}, {}).error().message(), "腾讯账号未配置广告账户 ID（授权响应中的 account_id）");
  EXPECT_EQ(p->Insights({}, {}, clock_.Now(), clock_.Now()).error().message(), "腾讯账号未配置广告账户 ID");
  // Given ids that are all blank do not fall back to the configured ones.
  account_.AdAccountIDs = {"100"};
  // The blank id is a given list, so the configured "100" must not be used in its place.
  EXPECT_EQ(Make()->Discover({}, {" "}).error().message(), "腾讯账号未配置广告账户 ID（授权响应中的 account_id）");
  // The ids are checked before anything is sent, so there is not even a token call.
  EXPECT_TRUE(api_.log().empty());
}

TEST_F(TencentTest, VerifyProbesEachAccountOnce) {
  // Normalisation turns "act_1-2" into "12", which is what the requests and the results must show.
  account_.AdAccountIDs = {"act_1-2", "34"};
  api_.Push("/v3.0/videos/get", {.body = TencentPage("[]")});
  // The HTTP status is fine here; the non-zero code in the envelope alone makes the second account
  // fail, and the error has to name that account.
  api_.Push("/v3.0/videos/get", {.body = R"({"code":11000,"message":"无权限"})"});
  Result<std::vector<PlatformAccount>> got = Make()->Verify({});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "账户 34: 腾讯广告平台错误 11000: 无权限");
  std::vector<LoggedRequest> probes = api_.Requests("/v3.0/videos/get");
  ASSERT_EQ(probes.size(), 2u);
  EXPECT_EQ(probes[0].Query("account_id"), "12");
  EXPECT_EQ(probes[0].Query("page"), "1");
  EXPECT_EQ(probes[0].Query("page_size"), "1");
  EXPECT_EQ(probes[1].Query("account_id"), "34");
  ExpectSigned("tok/en+1");

  // The same two accounts again, now both accepted, to check the returned list.
  api_.Push("/v3.0/videos/get", {.body = TencentPage("[]")});
  api_.Push("/v3.0/videos/get", {.body = TencentPage("[]")});
  got = Make()->Verify({});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (std::vector<PlatformAccount>{{"12", "", ""}, {"34", "", ""}}));
}

TEST_F(TencentTest, DiscoveryReadsPagesAndAddsVideoPseudoAds) {
  Fixture("/v3.0/ads/get", "ads.json");
  Fixture("/v3.0/videos/get", "videos_page1.json");
  Fixture("/v3.0/videos/get", "videos_page2.json");
  Fixture("/v3.0/images/get", "images.json");
  // The given id replaces the configured "100" for this call, so the requests must carry account
  // 12.
  Result<Discovery> got = Make()->Discover({}, {"act_1-2"});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  std::vector<LoggedRequest> videos = api_.Requests("/v3.0/videos/get");
  ASSERT_EQ(videos.size(), 2u);
  EXPECT_EQ(videos[0].Query("page"), "1");
  EXPECT_EQ(videos[1].Query("page"), "2");
  EXPECT_EQ(videos[1].Query("page_size"), "100");
  EXPECT_EQ(videos[1].Query("account_id"), "12");
  EXPECT_EQ(api_.Requests("/v3.0/images/get").size(), 1u);  // no page_info: one page
  ExpectSigned("tok/en+1");

  // One real ad, then one pseudo ad per video. Only the pseudo ads name an asset in their last
  // field.
  ASSERT_EQ(got->ads.size(), 3u);
  EXPECT_EQ(got->ads[0], (Ad{"301", "广告A", "AD_STATUS_NORMAL", "21", "", "41", {}}));
  EXPECT_EQ(got->ads[1], (Ad{"video:8801", "视频 8801（素材维度）", "", "", "素材维度", "", {"8801"}}));
  EXPECT_EQ(got->ads[2], (Ad{"video:8802", "Spot（素材维度）", "", "", "素材维度", "", {"8802"}}));
  ASSERT_EQ(got->assets.size(), 3u);
  // Assets are sorted by ID as text, so the numeric video ids come before "img9".
  EXPECT_EQ(got->assets[0].ID, "8801");
  EXPECT_EQ(*got->assets[0].Extra, (json::Object{{"key_frame_image_url", "https://k/1.jpg"}, {"type", "MEDIA_TYPE_MP4"},
                                                 {"signature", "abc"}, {"file_size", 2048}}));
  // A video without extra details still has an empty object, whereas the image below has no Extra
  // at all.
  EXPECT_EQ(*got->assets[1].Extra, json::Object{});
  EXPECT_EQ(got->assets[2].ID, "img9");
  EXPECT_EQ(got->assets[2].Name, "图片 img9");
  EXPECT_FALSE(got->assets[2].Extra.has_value());

  // ResolveSource needs nothing but the asset, so a new provider that has discovered nothing can
  // answer.
  auto p = Make();
  EXPECT_EQ(p->ResolveSource({}, got->assets[0])->Ext, "mp4");
  EXPECT_EQ(p->ResolveSource({}, got->assets[0])->FileName, "视频 8801");
  EXPECT_EQ(p->ResolveSource({}, got->assets[2])->Ext, "jpg");
  EXPECT_EQ(p->ResolveSource({}, got->assets[1]).error().message(),
            "素材 8802 平台未返回可下载地址（preview_url 为空，可能已被删除）");
}

TEST_F(TencentTest, ReportsOverBothLevels) {
  Fixture("/v3.0/daily_reports/get", "report_adgroup.json");
  Fixture("/v3.0/daily_reports/get", "report_video.json");
  // With no ids given the configured account 100 is used, and its two levels take the two queued
  // replies in order.
  Result<std::vector<AdInsight>> got = Make()->Insights({}, {}, clock_.Now(), clock_.Now());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  std::vector<LoggedRequest> reqs = api_.Requests("/v3.0/daily_reports/get");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Query("level"), "REPORT_LEVEL_ADGROUP");
  EXPECT_EQ(reqs[1].Query("level"), "REPORT_LEVEL_MATERIAL_VIDEO");
  EXPECT_EQ(reqs[0].Query("group_by"), R"(["date"])");
  EXPECT_EQ(reqs[0].Query("fields"), R"(["impression","click","cost","conversion"])");
  json::Value range = json::Parse(reqs[0].Query("date_range")).value();
  // The two ends are compared with each other instead of a fixed date, because the day depends on
  // the local time zone.
  EXPECT_EQ(range.Find("start_date")->AsString(), range.Find("end_date")->AsString());
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].AdID, "301");
  EXPECT_EQ((*got)[0].Impressions, 100);
  // At 10,000 micros per fen this is 123 fen; the 505,000 below is 50.5 fen, so fractions of a fen
  // must survive.
  EXPECT_EQ((*got)[0].CostMicros, 1'230'000);
  EXPECT_DOUBLE_EQ((*got)[0].Conversions, 2);
  EXPECT_EQ((*got)[1].AdID, "video:8801");
  EXPECT_EQ((*got)[1].CostMicros, 505'000);
  // This row follows a video row, so it comes from the video report: without a video_id it fell
  // back to its ad group id.
  EXPECT_EQ((*got)[2].AdID, "302");

  // One reply is enough, since the failure at the first level ends the call before the second is
  // requested.
  api_.Push("/v3.0/daily_reports/get", {.status = 500, .body = "x"});
  EXPECT_EQ(Make()->Insights({}, {}, clock_.Now(), clock_.Now()).error().message(),
            "账户 100 报表 REPORT_LEVEL_ADGROUP: 平台 API 返回 500: x");
}

TEST_F(TencentTest, RefreshKeepsTheOldRefreshTokenAndIgnoresTheSaver) {
  // An empty expiry can't be parsed, which makes the token count as due.
  account_.TencentTokenExpiresAt = "";
  Fixture("POST /oauth/token", "refresh.json");
  api_.Push("/v3.0/videos/get", {.body = TencentPage("[]")});
  ASSERT_TRUE(Make()->Verify({}).has_value());
  LoggedRequest t = api_.Requests("/oauth/token")[0];
  EXPECT_EQ(t.headers.Get("Content-Type"), "application/x-www-form-urlencoded");
  // The fields are sorted by name before encoding, so the body can be compared as one exact
  // string.
  EXPECT_EQ(t.body, "client_id=cid&client_secret=csecret&grant_type=refresh_token&refresh_token=old-refresh");
  // The saver gets the old refresh token together with the new access token, as a refresh that
  // returns none must not erase it.
  EXPECT_THAT(saved_, ElementsAre("t-new|old-refresh|" + FormatUTC(clock_.Now() + std::chrono::seconds(86400))));
  // The new token is in use although the saver reported a failure.
  ExpectSigned("t-new");
}

TEST_F(TencentTest, OutlandishLifetimesAreBounded) {
  // Lifetimes as they appear in the reply, with the bounded result: 1e20 and -1 end at one day,
  // while the largest 64-bit integer, bare or quoted, is cut to the maximum.
  for (auto [expires_in, want] : {std::pair{"1e20", std::chrono::seconds(86400)},
                                  {R"("9223372036854775807")", std::chrono::seconds(kMaxTokenLifetimeSeconds)},
                                  {"9223372036854775807", std::chrono::seconds(kMaxTokenLifetimeSeconds)},
                                  {"-1", std::chrono::seconds(86400)}}) {
    SCOPED_TRACE(expires_in);
    // A separate platform per round keeps replies and logs of one case out of the next; the
    // endpoint override ends with the round.
    FakePlatform api;
    ScopedEndpointsForTesting at(EndpointsAt(api.url()));
    api.Push("POST /oauth/token",
             {.body = std::string(R"({"code":0,"data":{"access_token":"t2","expires_in":)") + expires_in + "}}"});
    api.Push("/v3.0/videos/get", {.body = TencentPage("[]")});
    account_.TencentTokenExpiresAt = "";
    // ElementsAre matches the entire vector, so entries from the previous round have to go.
    saved_.clear();
    ASSERT_TRUE(Make()->Verify({}).has_value());
    EXPECT_THAT(saved_, ElementsAre("t2|old-refresh|" + FormatUTC(clock_.Now() + want)));
  }
}

TEST_F(TencentTest, TokenCallsAreSentOnce) {
  account_.TencentTokenExpiresAt = "";
  api_.Push("POST /oauth/token", {.status = 500, .body = "down"});
  Result<std::vector<PlatformAccount>> got = Make()->Verify({});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "账户 100: 刷新腾讯 token 失败（refresh_token 可能已作废，请在面板重新授权）: 平台 API 返回 500: down");
  // A failed refresh is not repeated, and no data request follows it.
  EXPECT_EQ(api_.Requests("/oauth/token").size(), 1u);
  EXPECT_TRUE(api_.Requests("/v3.0/videos/get").empty());

  // Code 0 is not enough: a reply without an access token has to fail as well.
  api_.Push("POST /oauth/token", {.body = R"({"code":0,"data":{"authorizer_info":{"account_id":"9"}}})"});
  http::Client client;
  EXPECT_EQ(tencentExchange({}, client, api_.url(), "cid", "csecret", "code").error().message(),
            "腾讯广告平台未返回 access_token");
  // This id is above 2^53, so passing it through a double would change its digits. The raw number
  // text must come back intact.
  api_.Push("POST /oauth/token", {.body = R"({"code":0,"data":{"access_token":"a","authorizer_info":{"account_id":12345678901234567}}})"});
  Result<tencentTokenSet> ex = tencentExchange({}, client, api_.url(), "cid", "csecret", "the code");
  ASSERT_TRUE(ex.has_value());
  // Form encoding writes the space in "the code" as a plus.
  EXPECT_EQ(api_.Requests("/oauth/token").back().body,
            "authorization_code=the+code&client_id=cid&client_secret=csecret&grant_type=authorization_code");
  ASSERT_NE(ex->authorizer_account_id.if_raw_number(), nullptr);
  EXPECT_EQ(ex->authorizer_account_id.if_raw_number()->text, "12345678901234567");
}

TEST_F(TencentTest, ACancelledRunStopsBeforeItsNextPage) {
  CancelSource cancel;
  // The cancel lands while the first page's reply is held back; that request
  // runs to its end, the next one is never sent.
  api_.Push("/v3.0/ads/get", {.body = TencentPage(R"([{"ad_id":1}])", R"("page_info":{"page":1,"total_page":3})"),
                              .delay = std::chrono::seconds(1)});
  auto p = Make();
  // Waits until the first request has been logged, then cancels during the second for which its
  // reply is held back.
  std::jthread canceller([&] {
    while (api_.Requests("/v3.0/ads/get").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    cancel.Cancel();
  });
  Result<Discovery> got = p->Discover(cancel.context(), {});
  canceller.join();
  ASSERT_FALSE(got.has_value());
  // The cancellation is wrapped in messages for the list and the account, and Is must still find
  // it underneath.
  EXPECT_TRUE(Is(got.error(), ErrCanceled)) << got.error().message();
  EXPECT_EQ(api_.Requests("/v3.0/ads/get").size(), 1u);
}

TEST_F(TencentTest, TransportFailuresCarryNoToken) {
  // Nothing is expected to listen on this loopback port, so the connection fails and the error
  // concerns the URL with the token in it.
  ScopedEndpointsForTesting closed(EndpointsAt("http://127.0.0.1:1"));
  Result<std::vector<PlatformAccount>> got = Make()->Verify({});
  ASSERT_FALSE(got.has_value());
  const std::string& text = got.error().message();
  EXPECT_NE(text.find("access_token=***"), std::string::npos) << text;
  // The token must be absent both as written and percent-encoded.
  for (std::string_view form : {"tok/en+1", "tok%2Fen%2B1"}) EXPECT_EQ(text.find(form), std::string::npos) << text;
}

TEST_F(TencentTest, PagesWithoutACountEndAtTheFirstEmptyPage) {
  // Page 1 has a row but total_page 0, so reading goes on; page 2 is empty and ends the list,
  // which makes two requests.
  api_.Push("/v3.0/images/get", {.body = TencentPage(R"([{"image_id":"a"}])", R"("page_info":{"page":1,"total_page":0})")});
  api_.Push("/v3.0/images/get", {.body = TencentPage("[]", R"("page_info":{"page":2,"total_page":0})")});
  api_.Push("/v3.0/ads/get", {.body = TencentPage("[]")});
  api_.Push("/v3.0/videos/get", {.body = TencentPage("[]")});
  Result<Discovery> got = Make()->Discover({}, {});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->assets.size(), 1u);
  EXPECT_EQ(api_.Requests("/v3.0/images/get").size(), 2u);
}

}  // namespace
}  // namespace tavik::adsync
