/*
 * Runs the Google provider against a local fake platform and checks both what it sends and how it
 * reads the replies. Each test queues replies per route, builds a provider through the fixture,
 * calls it, and then inspects the results and the logged requests. Replies are used up in the
 * order they were queued, so that order has to match the provider's calls: token first, then the
 * ads query, then the assets query. A simulated clock drives token expiry, so no test waits for
 * real time to pass.
 */
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "adsync/api_client.h"
#include "adsync/internal/constructors.h"
#include "adsync/provider.h"
#include "base/simulated_clock.h"
#include "platform/json/parse.h"
#include "tests/support/fake_platform.h"

namespace tavik::adsync {
namespace {

using testsupport::AdsyncFixture;
using testsupport::FakePlatform;
using testsupport::LoggedRequest;
using ::testing::ElementsAre;

// Holds the id without dashes, so a reply queued here is reached only if the provider trimmed an
// id such as "123-456-7890".
constexpr std::string_view kStream = "/v25/customers/1234567890/googleAds:searchStream";

// Holds the fake platform, the endpoints pointing at it, an account and the clock. Tests adjust
// account_ first and call Make afterwards, since Make passes the account on as it stands at that
// moment.
class GoogleTest : public ::testing::Test {
 protected:
  GoogleTest() : endpoints_(EndpointsAt(api_.url())) {
    account_.ID = "g";
    account_.Platform = "google";
    account_.DeveloperToken = "dev-token";
    account_.ClientID = "client id";
    // The & and = here, the space in the client id and the slashes in the refresh token are there
    // to exercise the form encoding.
    account_.ClientSecret = "s3cret&=";
    account_.RefreshToken = "1//refresh";
  }
  // Each call gives a new provider with an empty token cache, so each one that reaches the
  // platform needs its own token reply.
  std::unique_ptr<Provider> Make() {
    auto setup = internal::PrepareProvider("google", std::chrono::seconds(10), nullptr, account_);
    EXPECT_TRUE(setup.has_value()) << setup.error().message();
    // Has to happen before the setup is moved into the provider, which reads time only through
    // this pointer.
    setup->clock = &clock_;
    return internal::MakeGoogleProvider(std::move(*setup)).value();
  }
  // Queues the body of a file from the google fixture directory as the next reply on the route.
  void Fixture(const std::string& route, std::string_view name) {
    api_.Push(route, {.body = AdsyncFixture(std::string("google/") + std::string(name))});
  }
  void Token(std::string body = R"({"access_token":"ya29.first","expires_in":3600})") {
    api_.Push("POST /token", {.body = std::move(body)});
  }
  std::vector<LoggedRequest> Streams() { return api_.Requests(kStream); }

  // Declared before endpoints_, whose initializer asks for its URL; members are built in
  // declaration order.
  FakePlatform api_;
  ScopedEndpointsForTesting endpoints_;
  daemoncfg::AdSyncAccount account_;
  // Starts at the real time but moves only through Advance.
  SimulatedClock clock_{std::chrono::system_clock::now()};
};

TEST_F(GoogleTest, ExchangesTheRefreshTokenOnceAndSendsTheSearchHeaders) {
  // With a login customer set, Verify asks for that one id and skips the customer list, which the
  // empty request log for it confirms below.
  account_.LoginCustomerID = "123-456-7890";
  Token();
  Fixture(std::string(kStream), "customer_name.json");
  Result<std::vector<PlatformAccount>> got = Make()->Verify({});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, (std::vector<PlatformAccount>{{"1234567890", "Brand Store", ""}}));
  std::vector<LoggedRequest> tokens = api_.Requests("/token");
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].method, "POST");
  EXPECT_EQ(tokens[0].headers.Get("Content-Type"), "application/x-www-form-urlencoded");
  // Compared as a whole, so the order of the fields and the escaping are both fixed.
  EXPECT_EQ(tokens[0].body, "client_id=client+id&client_secret=s3cret%26%3D&grant_type=refresh_token&refresh_token=1%2F%2Frefresh");
  EXPECT_TRUE(api_.Requests("/v25/customers:listAccessibleCustomers").empty());
  ASSERT_EQ(Streams().size(), 1u);
  LoggedRequest s = Streams()[0];
  EXPECT_EQ(s.method, "POST");
  EXPECT_EQ(s.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(s.headers.Get("Authorization"), "Bearer ya29.first");
  EXPECT_EQ(s.headers.Get("X-Goog-Developer-Token"), "dev-token");
  EXPECT_EQ(s.headers.Get("login-customer-id"), "1234567890");
  // The id in the query is the trimmed one as well, not the configured text with dashes.
  EXPECT_EQ(s.body, R"({"pageSize":10000,"query":"SELECT customer.descriptive_name FROM customer WHERE customer.id = 1234567890"})");
}

TEST_F(GoogleTest, AFailingNameQueryLeavesTheIdAsName) {
  account_.LoginCustomerID = "123-456-7890";
  Token();
  api_.Push(std::string(kStream), {.status = 500, .body = "boom"});
  Result<std::vector<PlatformAccount>> got = Make()->Verify({});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, (std::vector<PlatformAccount>{{"1234567890", "1234567890", ""}}));
  EXPECT_EQ(Streams().size(), 1u);  // never retried
}

TEST_F(GoogleTest, TokenIsReusedUntilTwoMinutesBeforeItExpires) {
  account_.LoginCustomerID = "1234567890";
  // Each case calls Verify twice with the clock moved by `later` in between; `exchanges` is the
  // total number of token requests expected.
  struct Case {
    std::string reply;
    std::chrono::minutes later;
    size_t exchanges;
  };
  // A lifetime of 3600 s allows 3480 s of reuse: 57 minutes is 3420 s and keeps the token, 59
  // minutes is 3540 s and renews it. With 100 s the token is already past its reuse time when
  // stored, so even an immediate second call exchanges again. The largest lifetimes are cut to a
  // bound that must lie above one year and below eleven.
  const Case cases[] = {
      {R"({"access_token":"t","expires_in":3600})", std::chrono::minutes(57), 1},
      {R"({"access_token":"t","expires_in":3600})", std::chrono::minutes(59), 2},
      {R"({"access_token":"t","expires_in":100})", std::chrono::minutes(0), 2},
      {R"({"access_token":"t"})", std::chrono::minutes(0), 2},
      // Outlandish lifetimes: bounded, never overflowing the time point.
      {R"({"access_token":"t","expires_in":9223372036854775807})", std::chrono::minutes(60 * 24 * 365), 1},
      {R"({"access_token":"t","expires_in":9223372036854775807})", std::chrono::minutes(60 * 24 * 365 * 11), 2},
      {R"({"access_token":"t","expires_in":1e20})", std::chrono::minutes(0), 2},
      {R"({"access_token":"t","expires_in":-1})", std::chrono::minutes(0), 2},
      {R"({"access_token":"t","expires_in":-9223372036854775808})", std::chrono::minutes(0), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    // A fresh platform per case starts the request counts at zero. The scoped endpoints must be in
    // place before Make and end with the iteration.
    FakePlatform api;
    ScopedEndpointsForTesting at(EndpointsAt(api.url()));
    // Two token replies are queued even where one exchange is expected, so an extra exchange
    // appears in the count instead of running out of replies.
    for (int i = 0; i < 2; ++i) api.Push("POST /token", {.body = c.reply});
    for (int i = 0; i < 2; ++i) api.Push(std::string(kStream), {.body = "[]"});
    auto p = Make();
    ASSERT_TRUE(p->Verify({}).has_value());
    // The clock is shared by all cases and keeps its advance. That does no harm, because each case
    // has a new provider that computes expiry from the current time.
    clock_.Advance(c.later);
    ASSERT_TRUE(p->Verify({}).has_value());
    // The counts carry the test, since Verify succeeds here even when its name query fails.
    EXPECT_EQ(api.Requests("/token").size(), c.exchanges);
    EXPECT_EQ(api.Requests(kStream).size(), 2u);
  }
}

TEST_F(GoogleTest, TokenFailures) {
  account_.LoginCustomerID = "1";
  // The three replies are used by the three Discover calls in turn: a 200 without a token, a
  // refusal, and an outage.
  api_.Push("POST /token", {.body = R"({"access_token":""})"});
  api_.Push("POST /token", {.status = 400, .body = R"({"error":"invalid_grant"})"});
  api_.Push("POST /token", {.status = 503, .body = "later"});
  auto p = Make();
  // Verify hides the name query's failure, so discovery shows the token errors.
  EXPECT_EQ(p->Discover({}, {}).error().message(), "客户 1: OAuth 换取 access token 失败（检查 refresh_token 与 client 凭据）");
  EXPECT_EQ(p->Discover({}, {}).error().message(), R"(客户 1: 平台 API 返回 400: {"error":"invalid_grant"})");
  Result<Discovery> r = p->Discover({}, {});
  // The status error is still found beneath the customer prefix, because Discover wraps with %w.
  ASSERT_NE(As<httpStatusError>(r.error()), nullptr);
  EXPECT_EQ(As<httpStatusError>(r.error())->code, 503);
  // One exchange per call: a failure is not cached, and it is not retried within the call either.
  EXPECT_EQ(api_.Requests("/token").size(), 3u);
}

TEST_F(GoogleTest, ConcurrentCallsMakeOneExchange) {
  account_.LoginCustomerID = "1234567890";
  // The delay keeps the first exchange open long enough for the second thread to arrive during it;
  // with a quick reply the calls might simply run one after the other.
  api_.Push("POST /token", {.body = R"({"access_token":"slow","expires_in":3600})", .delay = std::chrono::milliseconds(300)});
  for (int i = 0; i < 2; ++i) api_.Push(std::string(kStream), {.body = "[]"});
  auto p = Make();
  {
    // Both threads join at the end of this block, so the counts below are read after all requests
    // are done.
    std::jthread a([&] { EXPECT_TRUE(p->Verify({}).has_value()); });
    std::jthread b([&] { EXPECT_TRUE(p->Verify({}).has_value()); });
  }
  EXPECT_EQ(api_.Requests("/token").size(), 1u);
  for (const LoggedRequest& s : Streams()) EXPECT_EQ(s.headers.Get("Authorization"), "Bearer slow");
}

TEST_F(GoogleTest, ListsAccessibleCustomersWithoutLoginCustomer) {
  Token();
  Fixture("/v25/customers:listAccessibleCustomers", "customers.json");
  // Two replies per customer, one for the ads query and one for the assets query. The empty bodies
  // must read as no rows.
  for (int i = 0; i < 2; ++i) api_.Push("/v25/customers/1234567890/googleAds:searchStream", {.body = ""});
  api_.Push("/v25/customers/9876543210/googleAds:searchStream", {.body = ""});
  api_.Push("/v25/customers/9876543210/googleAds:searchStream", {.body = ""});
  Result<Discovery> got = Make()->Discover({}, {});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_TRUE(got->ads.empty());
  LoggedRequest list = api_.Requests("/v25/customers:listAccessibleCustomers")[0];
  EXPECT_EQ(list.method, "GET");
  EXPECT_EQ(list.headers.Get("Authorization"), "Bearer ya29.first");
  EXPECT_EQ(list.headers.Get("X-Goog-Developer-Token"), "dev-token");
  EXPECT_FALSE(list.headers.Has("login-customer-id"));
  // Shows that the second listed customer was queried too, not only the first.
  EXPECT_EQ(api_.Requests("/v25/customers/9876543210/googleAds:searchStream").size(), 2u);

  // Wanted ids need no list; blank ones are dropped.
  Token();
  // The wanted id "4-2" becomes 42 in the path, while the blank one causes no request.
  api_.Push("/v25/customers/42/googleAds:searchStream", {.body = "[]"});
  api_.Push("/v25/customers/42/googleAds:searchStream", {.body = "[]"});
  ASSERT_TRUE(Make()->Discover({}, {" ", "4-2"}).has_value());
  // Still the single list request of the first part, as the log covers the whole test.
  EXPECT_EQ(api_.Requests("/v25/customers:listAccessibleCustomers").size(), 1u);

  Token();
  // An empty list has to end in an error, not in a successful Verify without accounts.
  api_.Push("/v25/customers:listAccessibleCustomers", {.body = R"({"resourceNames":[]})"});
  EXPECT_EQ(Make()->Verify({}).error().message(), "OAuth 凭据下无可访问的 Google Ads 客户（检查账号授权范围）");
}

TEST_F(GoogleTest, DiscoverSendsTheExactQueriesAndMapsRows) {
  Token();
  // Queued in the order Discover asks: ads first, assets second.
  Fixture(std::string(kStream), "stream_ads.json");
  Fixture(std::string(kStream), "stream_assets.json");
  Result<Discovery> got = Make()->Discover({}, {"1234567890"});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(Streams().size(), 2u);
  // The exact text matters, including the newline and two tabs between lines.
  EXPECT_EQ(json::Parse(Streams()[0].body)->Find("query")->AsString(),
            "SELECT ad_group_ad.ad.id, ad_group_ad.ad.name, ad_group_ad.ad.type, ad_group_ad.status,\n\t\t"
            "campaign.id, campaign.name\n\t\tFROM ad_group_ad\n\t\t"
            "WHERE ad_group_ad.status != 'REMOVED' AND campaign.status != 'REMOVED'");
  EXPECT_EQ(json::Parse(Streams()[1].body)->Find("query")->AsString(),
            "SELECT asset.id, asset.name, asset.type,\n\t\t"
            "asset.image_asset.full_size.url, asset.video_asset.youtube_video_id,\n\t\t"
            "ad_group_ad.ad.id\n\t\tFROM ad_group_ad_asset_view\n\t\t"
            "WHERE ad_group_ad.status != 'REMOVED' AND campaign.status != 'REMOVED'");
  // Two ads come from the ads query; the third, 599, is known only from an asset row and so has no
  // status or campaign.
  ASSERT_EQ(got->ads.size(), 3u);
  // 7001 appears twice because every asset row adds its link, even when the asset itself is
  // already listed.
  EXPECT_EQ(got->ads[0], (Ad{"501", "Search ad", "ENABLED", "9", "Brand", "", {"7001", "7002", "7001"}}));
  EXPECT_EQ(got->ads[1], (Ad{"502", "广告 502", "PAUSED", "9", "Brand", "", {"7003", "7004"}}));
  EXPECT_EQ(got->ads[2], (Ad{"599", "广告 599", "", "", "", "", {"7005"}}));
  // 7002 and 7004 are linked to ads above but missing here, because only image and video assets
  // are listed.
  ASSERT_EQ(got->assets.size(), 4u);
  EXPECT_EQ(got->assets[0].ID, "7001");
  EXPECT_EQ(got->assets[0].Name, "Banner");
  EXPECT_EQ(got->assets[0].URL, "https://tpc.googlesyndication.com/simgad/123.png");
  EXPECT_EQ(got->assets[1].ID, "7003");
  EXPECT_EQ(got->assets[1].Type, "video");
  // An asset without a name gets one made from its id.
  EXPECT_EQ(got->assets[1].Name, "素材 7003");
  EXPECT_EQ(got->assets[1].YouTubeID(), "dQw4w9WgXcQ");
  EXPECT_EQ(got->assets[2].ID, "7005");
  // Listed although no ad in the result links to it: an asset row without an ad id still yields
  // its asset.
  EXPECT_EQ(got->assets[3].ID, "7006");
}

TEST_F(GoogleTest, SearchStreamFailures) {
  account_.LoginCustomerID = "1234567890";
  Token();
  // Six stream replies serve six Discover calls. Each call stops at its first failing query, so it
  // uses up exactly one. The single token reply is enough because all calls share one provider.
  Fixture(std::string(kStream), "stream_next_token.json");
  Fixture(std::string(kStream), "error_403.json");
  // The same body as the fixture before it, now with a 403 status, which is what makes the
  // provider read the message out of it.
  api_.Push(std::string(kStream), {.status = 403, .body = AdsyncFixture("google/error_403.json")});
  api_.Push(std::string(kStream), {.status = 403, .body = "Forbidden", .content_type = "text/plain"});
  api_.Push(std::string(kStream), {.status = 503, .body = "unavailable", .headers = {{"Retry-After", "5"}}});
  api_.Push(std::string(kStream), {.body = "{broken"});
  auto p = Make();
  EXPECT_EQ(p->Discover({}, {}).error().message(),
            "客户 1234567890: GAQL 分页 token 未预期（pageSize=10000 未覆盖全部结果，请缩小查询范围）");
  // The 200 error fixture is not an array of batches.
  EXPECT_TRUE(p->Discover({}, {}).error().message().starts_with("客户 1234567890: 解析 searchStream 响应: "));
  EXPECT_EQ(p->Discover({}, {}).error().message(),
            "客户 1234567890: Google Ads API 403 (PERMISSION_DENIED): The caller does not have permission");
  // A body that is not JSON falls back to the general status text.
  EXPECT_EQ(p->Discover({}, {}).error().message(), "客户 1234567890: 平台 API 返回 403: Forbidden");
  Result<Discovery> unavailable = p->Discover({}, {});
  ASSERT_NE(As<httpStatusError>(unavailable.error()), nullptr);
  // The header text survives the wrapping, so a caller can still read how long to wait.
  EXPECT_EQ(As<httpStatusError>(unavailable.error())->retryAfter, "5");
  EXPECT_TRUE(p->Discover({}, {}).error().message().starts_with("客户 1234567890: 解析 searchStream 响应: "));
  // One request per call, the 503 included, shows that nothing was retried.
  EXPECT_EQ(Streams().size(), 6u);
}

TEST_F(GoogleTest, MetricsReadCountsAsTextsOrNumbers) {
  Token();
  Fixture(std::string(kStream), "stream_metrics_strings.json");
  Fixture(std::string(kStream), "stream_metrics_numbers.json");
  auto p = Make();
  // Used as both ends, which asks for a single day. The query is checked only up to the first date
  // and after the last one, because the day itself depends on when the test runs.
  const SysTime day = clock_.Now();
  Result<std::vector<AdInsight>> got = p->Insights({}, {"1234567890"}, day, day);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  std::string query(json::Parse(Streams()[0].body)->Find("query")->AsString());
  EXPECT_THAT(query, ::testing::StartsWith("SELECT ad_group_ad.ad.id, campaign.id, segments.date,\n\t\t"
                                           "metrics.impressions, metrics.clicks, metrics.cost_micros, metrics.conversions,\n\t\t"
                                           "metrics.conversions_value, metrics.video_views\n\t\tFROM ad_group_ad\n\t\t"
                                           "WHERE segments.date BETWEEN '"));
  EXPECT_THAT(query, ::testing::EndsWith("'\n\t\tAND ad_group_ad.status != 'REMOVED'"));
  ASSERT_EQ(got->size(), 2u);
  const AdInsight& a = (*got)[0];
  EXPECT_EQ(a.AdID, "501");
  // Comes from the reply: the provider leaves the date range to the query and does not filter rows
  // again.
  EXPECT_EQ(a.Date, "2026-03-01");
  EXPECT_EQ(a.Impressions, 1200);
  EXPECT_EQ(a.Clicks, 34);
  EXPECT_EQ(a.CostMicros, 12'340'000);
  EXPECT_DOUBLE_EQ(a.Conversions, 2.5);
  EXPECT_DOUBLE_EQ(a.ConversionValue, 99.5);
  EXPECT_EQ(a.VideoViews, 7);
  // Counts that arrived as text are written here as plain numbers, in the provider's own member
  // order.
  EXPECT_EQ(a.Raw, R"({"adGroupAd":{"ad":{"id":"501"}},"segments":{"date":"2026-03-01"},"metrics":{"impressions":1200,)"
                   R"("clicks":34,"costMicros":12340000,"conversions":2.5,"conversionsValue":99.5,"videoViews":7}})");
  EXPECT_EQ((*got)[1].AdID, "502");
  EXPECT_EQ((*got)[1].Impressions, 3);

  // Same provider and same token, so this call takes the second metrics fixture.
  got = p->Insights({}, {"1234567890"}, day, day);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  // A double cannot hold this value exactly, so the check passes only if the count stays an
  // integer all the way.
  EXPECT_EQ((*got)[0].CostMicros, INT64_MAX);
  EXPECT_EQ((*got)[0].Impressions, 1200);
}

TEST_F(GoogleTest, OnlyImagesHaveDirectLinks) {
  auto p = Make();
  // The upper-case extension and the query string check that the result is reduced to "png".
  Result<Source> img = p->ResolveSource({}, {"7001", "image", "", "https://x/a.PNG?s=1", std::nullopt});
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->Ext, "png");
  EXPECT_EQ(p->ResolveSource({}, {"7009", "image", "", "", std::nullopt}).error().message(), "图片 7009 无直链（平台未返回）");
  Result<Source> video = p->ResolveSource({}, {"7003", "video", "", "", std::nullopt});
  ASSERT_FALSE(video.has_value());
  // The sentinel must still be recognised after a caller has wrapped it.
  EXPECT_TRUE(Is(Errorf("包装: %w", video.error()), ErrNoDirectLink));
  // Resolving made no request at all, not even for a token.
  EXPECT_TRUE(api_.log().empty());
}

}  // namespace
}  // namespace tavik::adsync
