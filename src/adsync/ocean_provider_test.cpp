/*
 * Runs both providers against a fake HTTP platform. Each test queues replies per path, makes a
 * provider from the fixture's account, calls it, and then checks the result, the saved tokens and
 * the logged requests. Expiry is judged by a simulated clock, and waits are recorded instead of
 * slept, so the arithmetic is exact. Replies have to be queued before the call that uses them, one
 * for each expected request. Where a case needs its own request log, it creates a second platform
 * and endpoint override and builds the provider while that override is in force.
 */
#include <chrono>
#include <mutex>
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
using testsupport::PlatformReply;
using ::testing::ElementsAre;

constexpr std::string_view kRefresh = "/open_api/oauth2/refresh_token/";
constexpr std::string_view kAdvertisers = "/open_api/oauth2/advertiser/get/";

// Both arguments are spliced in as raw JSON. The second must be a complete member such as
// "page_info":{"page":1}, because it lands beside "list" inside "data".
std::string Page(std::string_view list, std::string_view paging = "") {
  std::string out = R"({"code":0,"message":"OK","data":{"list":)" + std::string(list);
  if (!paging.empty()) out += "," + std::string(paging);
  return out + "}}";
}

// Member order matters: api_ must exist before endpoints_ takes its URL, and the mutex and the
// list of waits come before the sleeper whose callback uses them.
class OceanTest : public ::testing::Test {
 protected:
  // The callback notes the wait and returns at once, so a retry costs no real time. It locks
  // because provider calls may run on several threads.
  OceanTest() : endpoints_(EndpointsAt(api_.url())), sleeper_([this](Duration d, const Context&) {
    std::lock_guard lock(mu_);
    waits_.push_back(d);
    return true;
  }) {
    account_.ID = "ocean-acct";
    account_.OceanAppID = "12";
    account_.OceanSecret = "app-secret";
    account_.OceanAccessToken = "old-access";
    account_.OceanRefreshToken = "old-refresh";
    // Fresh enough that no refresh happens unless a test wants one.
    account_.OceanTokenExpiresAt = FormatUTC(clock_.Now() + std::chrono::hours(10));
  }
  // Settings in account_ have to be made before this call. The provider points at clock_ and its
  // saver at the fixture, so it must not outlive the test.
  std::unique_ptr<Provider> Make(std::string_view platform = "oceanengine") {
    auto setup = internal::PrepareProvider(platform, std::chrono::seconds(10), saver_, account_);
    EXPECT_TRUE(setup.has_value()) << setup.error().message();
    setup->clock = &clock_;
    return (platform == "qianchuan" ? internal::MakeQianchuanProvider(std::move(*setup))
                                    : internal::MakeOceanEngineProvider(std::move(*setup)))
        .value();
  }
  void Fixture(const std::string& route, std::string_view name) {
    api_.Push(route, {.body = AdsyncFixture(std::string("ocean/") + std::string(name))});
  }
  void Advertisers() { Fixture(std::string(kAdvertisers), "advertisers.json"); }

  FakePlatform api_;
  ScopedEndpointsForTesting endpoints_;
  std::mutex mu_;
  std::vector<Duration> waits_;
  ScopedSleeperForTesting sleeper_;
  // Whole seconds, because expiries pass through text; a fraction would blur the comparison
  // between 300 and 301 seconds.
  SimulatedClock clock_{std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())};
  daemoncfg::AdSyncAccount account_;
  struct Saved {
    std::string account, access, refresh;
    SysTime expires;
  };
  std::vector<Saved> saved_;
  bool saver_fails_ = false;
  // Records first and fails second, so a test can see what would have been saved even when saving
  // is made to fail.
  TokenSaver saver_ = [this](std::string_view id, std::string_view a, std::string_view r, SysTime e) -> Result<void> {
    saved_.push_back({std::string(id), std::string(a), std::string(r), e});
    if (saver_fails_) return Fail(Error("写入 daemon.toml 失败"));
    return {};
  };
};

TEST_F(OceanTest, RefreshesOnlyWhenTheExpiryIsNoMoreThan300SecondsAhead) {
  struct Case {
    std::string expires_at;
    size_t refreshes;
  };
  // Empty, unreadable and year-one expiries count as expired. The limit is inclusive: a token with
  // 301 s left is kept, one with exactly 300 s left is refreshed.
  const Case cases[] = {
      {"", 1},
      {"not a time", 1},
      {"0001-01-01T00:00:00Z", 1},
      {FormatUTC(clock_.Now() + std::chrono::seconds(301)), 0},
      {FormatUTC(clock_.Now() + std::chrono::seconds(300)), 1},
      {FormatUTC(clock_.Now() - std::chrono::hours(1)), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expires_at);
    // A platform per case keeps the request counts separate; on the shared one they would add up
    // from case to case.
    FakePlatform api;
    ScopedEndpointsForTesting at(EndpointsAt(api.url()));
    api.Push(std::string(kRefresh), {.body = AdsyncFixture("ocean/refresh.json")});
    api.Push(std::string(kAdvertisers), {.body = AdsyncFixture("ocean/advertisers.json")});
    account_.OceanTokenExpiresAt = c.expires_at;
    saved_.clear();
    ASSERT_TRUE(Make()->Verify({}).has_value());
    EXPECT_EQ(api.Requests(kRefresh).size(), c.refreshes);
    std::vector<LoggedRequest> data = api.Requests(kAdvertisers);
    ASSERT_EQ(data.size(), 1u);
    // The request that triggered the refresh must already carry the new token, not just the one
    // after it.
    EXPECT_EQ(data[0].headers.Get("Access-Token"), c.refreshes ? "new-access" : "old-access");
    EXPECT_FALSE(data[0].headers.Has("Content-Type"));
    // Without a refresh there is no logged refresh request to index below.
    if (c.refreshes == 0) continue;
    LoggedRequest r = api.Requests(kRefresh)[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
    // The app id goes out as a JSON number although the account stores it as text.
    EXPECT_EQ(r.body, R"({"app_id":12,"secret":"app-secret","grant_type":"refresh_token","refresh_token":"old-refresh"})");
    ASSERT_EQ(saved_.size(), 1u);
    EXPECT_EQ(saved_[0].account, "ocean-acct");
    EXPECT_EQ(saved_[0].access, "new-access");
    EXPECT_EQ(saved_[0].refresh, "new-refresh");
    // The fixture's 86399 differs by one second from the one-day default, so this proves that the
    // reply's own lifetime was used.
    EXPECT_EQ(saved_[0].expires, clock_.Now() + std::chrono::seconds(86399));
  }
}

// Four tolerated oddities in one refresh: blanks around the app id, a lifetime of 0, no refresh
// token in the reply, and a saver that fails.
TEST_F(OceanTest, ShortLifetimeAndMissingRefreshTokenAndAFailingSaver) {
  account_.OceanTokenExpiresAt = "";
  account_.OceanAppID = " 12 ";
  saver_fails_ = true;
  api_.Push(std::string(kRefresh), {.body = R"({"code":0,"message":"OK","data":{"access_token":"a2","expires_in":0}})"});
  // Two advertiser replies, one for each Verify below; the refresh has only one because a second
  // must not happen.
  Advertisers();
  Advertisers();
  auto p = Make();
  // A failed save does not fail the call: the new token is valid in memory even if it could not be
  // stored.
  ASSERT_TRUE(p->Verify({}).has_value());
  ASSERT_EQ(saved_.size(), 1u);
  // The reply brought no refresh token, so the old one is kept; saving an empty one would make the
  // next refresh impossible.
  EXPECT_EQ(saved_[0].refresh, "old-refresh");
  // A lifetime of 0 reads as one day, 86400 s. Taken literally, it would cause a refresh before
  // every request.
  EXPECT_EQ(saved_[0].expires, clock_.Now() + std::chrono::seconds(86400));
  EXPECT_EQ(json::Parse(api_.Requests(kRefresh)[0].body)->Find("app_id")->ToInt64(), 12);
  // The new token is in use and fresh: no second refresh.
  ASSERT_TRUE(p->Verify({}).has_value());
  EXPECT_EQ(api_.Requests(kRefresh).size(), 1u);
  for (const LoggedRequest& r : api_.Requests(kAdvertisers)) EXPECT_EQ(r.headers.Get("Access-Token"), "a2");
}

// The reply's lifetime is outside input: whatever its size, the stored
// expiry is a representable time at most ten years ahead.
TEST_F(OceanTest, OutlandishLifetimesAreBounded) {
  const auto ten_years = std::chrono::seconds(kMaxTokenLifetimeSeconds);
  struct Case {
    std::string expires_in;
    std::chrono::seconds want;
  };
  // Negative values, and 1e20, which does not fit 64 bits, give the one-day default. Values that
  // are readable but too large are cut to the limit; 315360001 is one second more than 3650 days.
  // The 64-bit maximum appears as number and as text, since both forms are accepted.
  const Case cases[] = {
      {"1e20", std::chrono::seconds(86400)},
      {R"("9223372036854775807")", ten_years},
      {"9223372036854775807", ten_years},
      {"-1", std::chrono::seconds(86400)},
      {"-9223372036854775808", std::chrono::seconds(86400)},
      {"315360001", ten_years},
  };
  // Both flavours have to apply the same bounds.
  for (std::string_view platform : {"oceanengine", "qianchuan"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(platform) + " " + c.expires_in);
      FakePlatform api;
      ScopedEndpointsForTesting at(EndpointsAt(api.url()));
      api.Push(std::string(kRefresh),
               {.body = R"({"code":0,"message":"OK","data":{"access_token":"a2","expires_in":)" + c.expires_in + "}}"});
      api.Push(std::string(kAdvertisers), {.body = AdsyncFixture("ocean/advertisers.json")});
      account_.OceanTokenExpiresAt = "";
      saved_.clear();
      ASSERT_TRUE(Make(platform)->Verify({}).has_value());
      ASSERT_EQ(saved_.size(), 1u);
      EXPECT_EQ(saved_[0].expires, clock_.Now() + c.want);
    }
  }
}

TEST_F(OceanTest, AppIDWithLettersFailsBeforeAnyRequest) {
  account_.OceanTokenExpiresAt = "";
  // The account's text must be usable as a number; "12a" is refused while the request is being
  // built, which the empty log below confirms.
  account_.OceanAppID = "12a";
  Result<std::vector<PlatformAccount>> got = Make()->Verify({});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "刷新巨量 token 失败（refresh_token 可能已失效，请在面板重新授权）: app_id 须为开放平台分配的数字 ID，收到 \"12a\"");
  EXPECT_TRUE(api_.log().empty());
  // Surrounding blanks are removed, and the result is bare JSON number text without quotes.
  EXPECT_EQ(oceanAppIDJSON(" 7 ").value(), "7");
}

// A refresh that meets a 503 is tried again, while a data request hands its 503 to the caller
// after one attempt.
TEST_F(OceanTest, TokenCallsRetryButDataRequestsDoNot) {
  account_.OceanTokenExpiresAt = "";
  api_.Push(std::string(kRefresh), {.status = 503, .body = "busy"});
  Fixture(std::string(kRefresh), "refresh.json");
  api_.Push(std::string(kAdvertisers), {.status = 503, .body = "busy"});
  Result<std::vector<PlatformAccount>> got = Make()->Verify({});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "平台 API 返回 503: busy");
  EXPECT_EQ(api_.Requests(kRefresh).size(), 2u);
  EXPECT_EQ(api_.Requests(kAdvertisers).size(), 1u);
  // The single one-second wait belongs to the refresh; a retried data request would have added
  // another.
  EXPECT_EQ(waits_, std::vector<Duration>{std::chrono::seconds(1)});

  // An error code inside a 200 reply also fails the refresh, and the platform's text is kept
  // behind the hint to authorise again.
  api_.Push(std::string(kRefresh), {.body = R"({"code":40102,"message":"refresh_token 已过期"})"});
  account_.OceanTokenExpiresAt = "";
  EXPECT_EQ(Make()->Verify({}).error().message(),
            "刷新巨量 token 失败（refresh_token 可能已失效，请在面板重新授权）: 巨量开放平台错误 40102: refresh_token 已过期");
}

TEST_F(OceanTest, ConcurrentCallsWithAnExpiredTokenRefreshOnce) {
  account_.OceanTokenExpiresAt = "";
  // The delay keeps the first refresh open long enough for the other thread to arrive while the
  // token is still the old one.
  api_.Push(std::string(kRefresh), {.body = AdsyncFixture("ocean/refresh.json"), .delay = std::chrono::milliseconds(300)});
  Advertisers();
  Advertisers();
  auto p = Make();
  {
    // Both threads join at the end of this block, so the counts below are taken after the two
    // calls have finished.
    std::jthread a([&] { EXPECT_TRUE(p->Verify({}).has_value()); });
    std::jthread b([&] { EXPECT_TRUE(p->Verify({}).has_value()); });
  }
  EXPECT_EQ(api_.Requests(kRefresh).size(), 1u);
  for (const LoggedRequest& r : api_.Requests(kAdvertisers)) EXPECT_EQ(r.headers.Get("Access-Token"), "new-access");
}

TEST_F(OceanTest, AdvertisersComeFromIdsOrFromThePlatform) {
  // Configured ids must not shorten verification: the result below is the platform's list, not
  // "1".
  account_.AdAccountIDs = {"1"};
  Advertisers();
  Result<std::vector<PlatformAccount>> v = Make()->Verify({});
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, (std::vector<PlatformAccount>{{"1234567890123456789", "旗舰店", ""}, {"42", "Second", ""}}));

  // Discovery reads five listings here, and each needs a reply even when it is empty.
  for (const char* path : {"/open_api/2/campaign/get/", "/open_api/2/ad/get/", "/open_api/2/file/video/get/",
                                  "/open_api/2/file/image/get/", "/open_api/2/creative/get/"}) {
    api_.Push(std::string(path), {.body = Page("[]")});
  }
  // The account prefix and the dash are stripped, so the requests ask for 12345.
  Result<Discovery> d = Make()->Discover({}, {"act_123-45"});
  ASSERT_TRUE(d.has_value()) << d.error().message();
  // Still the one request made by Verify: discovery with given ids does not ask for the advertiser
  // list.
  EXPECT_EQ(api_.Requests(kAdvertisers).size(), 1u);
  EXPECT_EQ(api_.Requests("/open_api/2/ad/get/")[0].Query("advertiser_id"), "12345");
  EXPECT_EQ(api_.Requests("/open_api/2/ad/get/")[0].Query("page_size"), "100");
  // The first request names no page; the parameter appears once a reply has led to a next one.
  EXPECT_FALSE(api_.Requests("/open_api/2/ad/get/")[0].HasQuery("page"));

  // Ids that are all blank select nothing. Widening them to every advertiser would send requests,
  // so the log must not grow.
  const size_t before = api_.log().size();
  Result<Discovery> blank = Make()->Discover({}, {" ", ""});
  ASSERT_TRUE(blank.has_value());
  EXPECT_TRUE(blank->ads.empty());
  EXPECT_TRUE(Make()->Insights({}, {" "}, clock_.Now(), clock_.Now())->empty());
  EXPECT_EQ(api_.log().size(), before);
}

// A reply whose data is not an advertiser list fails, rather than reading as
// an authorisation that reaches no advertiser.
TEST_F(OceanTest, AnAdvertiserListOfTheWrongShapeFails) {
  // Covers a list that is no array, rows that are no objects, data that is an array or a text, and
  // a name given as a number.
  for (const char* body : {R"({"code":0,"data":{"list":"not a list"}})", R"({"code":0,"data":{"list":[1,2]}})",
                           R"({"code":0,"data":[]})", R"({"code":0,"data":"x"})",
                           R"({"code":0,"data":{"list":[{"advertiser_id":1,"advertiser_name":7}]}})"}) {
    SCOPED_TRACE(body);
    api_.Push(std::string(kAdvertisers), {.body = body});
    Result<std::vector<PlatformAccount>> v = Make()->Verify({});
    ASSERT_FALSE(v.has_value());
    EXPECT_THAT(v.error().message(), ::testing::StartsWith("解析响应 data 失败: "));
  }
  // Missing, null and empty data are valid answers and mean that no advertiser is reachable.
  for (const char* body : {R"({"code":0})", R"({"code":0,"data":null})", R"({"code":0,"data":{}})",
                           R"({"code":0,"data":{"list":null}})"}) {
    SCOPED_TRACE(body);
    api_.Push(std::string(kAdvertisers), {.body = body});
    Result<std::vector<PlatformAccount>> v = Make()->Verify({});
    ASSERT_TRUE(v.has_value()) << v.error().message();
    EXPECT_TRUE(v->empty());
  }
}

TEST_F(OceanTest, OceanEngineDiscoveryTiesCreativesToAds) {
  Fixture("/open_api/2/campaign/get/", "campaigns.json");
  Fixture("/open_api/2/ad/get/", "ads.json");
  Fixture("/open_api/2/file/video/get/", "videos.json");
  Fixture("/open_api/2/file/image/get/", "images.json");
  Fixture("/open_api/2/creative/get/", "creatives.json");
  Result<Discovery> got = Make()->Discover({}, {"1"});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->ads.size(), 2u);
  // v_b and i_1 appear twice because asset ids are kept as the creatives list them, without
  // removing repeats.
  EXPECT_EQ(got->ads[0], (Ad{"501", "计划一", "AD_STATUS_DELIVERY_OK", "11", "春季", "9001", {"v_b", "v_b", "i_1", "i_1"}}));
  // Campaign 99 is not in the campaign list, so the id stays and the name is empty; no creative is
  // tied to this ad either.
  EXPECT_EQ(got->ads[1], (Ad{"502", "计划二", "AD_STATUS_DISABLE", "99", "", "", {}}));
  ASSERT_EQ(got->assets.size(), 3u);
  // Sorting by id puts the image first although videos are read before images.
  EXPECT_EQ(got->assets[0].ID, "i_1");
  EXPECT_EQ(got->assets[1].ID, "v_a");
  EXPECT_EQ(got->assets[1].Name, "视频 v_a");
  EXPECT_EQ(got->assets[2].ID, "v_b");
  // Discovery stores ".MOV" and the duration as text exactly as received; only ResolveSource
  // normalises the format.
  EXPECT_EQ(*got->assets[2].Extra, (json::Object{{"format", ".MOV"}, {"duration", "12.5"}, {"poster_url", "https://p/b.jpg"},
                                                 {"material_id", "7001"}}));
  // No extra fields still means an empty object, not a missing one.
  EXPECT_EQ(got->assets[0].Extra, json::Object{});

  auto p = Make();
  Result<Source> mov = p->ResolveSource({}, got->assets[2]);
  ASSERT_TRUE(mov.has_value());
  EXPECT_EQ(mov->Ext, "mov");
  EXPECT_EQ(mov->FileName, "b.mp4");
  // Copies a video that resolves and changes only its format, so the extension is the one thing
  // that can differ.
  AssetRef html = got->assets[2];
  html.Extra = json::Object{{"format", "html"}};
  EXPECT_EQ(p->ResolveSource({}, html)->Ext, "mp4");
  html.Extra = json::Object{{"format", "a/b"}};
  EXPECT_EQ(p->ResolveSource({}, html)->Ext, "mp4");
  // An asset with no Extra at all also resolves and takes the default extension.
  html.Extra.reset();
  EXPECT_EQ(p->ResolveSource({}, html)->Ext, "mp4");
  Result<Source> img = p->ResolveSource({}, got->assets[0]);
  EXPECT_EQ(img->Ext, "png");
  EXPECT_EQ(img->FileName, "");
  // v_a was listed without a link, so the failure names the asset and tells the user which
  // permission to grant.
  EXPECT_EQ(p->ResolveSource({}, got->assets[1]).error().message(),
            "素材 v_a 平台未返回文件直链（可能缺少「敏感物料授权」——请在面板重新授权，勾选敏感物料授权项）");
}

TEST_F(OceanTest, QianchuanMakesOnePseudoAdPerMaterial) {
  Fixture("/open_api/v1.0/qianchuan/ad/get/", "ads.json");
  Fixture("/open_api/v1.0/qianchuan/video/get/", "qc_videos.json");
  api_.Push("/open_api/v1.0/qianchuan/image/get/", {.body = Page("[]")});
  auto p = Make("qianchuan");
  EXPECT_EQ(p->Platform(), "qianchuan");
  Result<Discovery> got = p->Discover({}, {"1"});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // This flavour has no campaign listing, so not even one request may go there.
  EXPECT_TRUE(api_.Requests("/open_api/v1.0/qianchuan/campaign/get/").empty());
  // Two ads from the listing come first, followed by one pseudo-ad for the single video material.
  ASSERT_EQ(got->ads.size(), 3u);
  EXPECT_EQ(got->ads[0].CampaignName, "");
  EXPECT_EQ(got->ads[2], (Ad{"material:9", "a.mp4（素材维度）", "", "", "素材维度", "", {"v_q"}}));
  ASSERT_EQ(got->assets.size(), 1u);
  EXPECT_EQ(got->assets[0].Name, "a.mp4");
}

TEST_F(OceanTest, ReportsUseTheirFieldsAndFallbacks) {
  // The platform returns two advertisers, so the report path needs two replies; the second is
  // empty and adds no rows.
  Advertisers();
  Fixture("/open_api/2/report/ad/get/", "report.json");
  api_.Push("/open_api/2/report/ad/get/", {.body = Page("[]")});  // the second advertiser
  Result<std::vector<AdInsight>> got = Make()->Insights({}, {}, clock_.Now(), clock_.Now());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Discovery and metrics read the 19-digit id to the same text.
  EXPECT_EQ(api_.Requests("/open_api/2/report/ad/get/")[0].Query("advertiser_id"), "1234567890123456789");
  ASSERT_EQ(got->size(), 1u);
  const AdInsight& r = (*got)[0];
  EXPECT_EQ(r.AdID, "1234567890123456789");
  EXPECT_EQ(r.Impressions, 12);
  EXPECT_EQ(r.Clicks, 3);
  // 12.34 yuan in millionths.
  EXPECT_EQ(r.CostMicros, 12'340'000);
  EXPECT_DOUBLE_EQ(r.Conversions, 1.5);
  // Raw keeps the row under the platform's own field names, here "show", next to the converted
  // value.
  EXPECT_EQ(json::Parse(r.Raw)->Find("show")->ToInt64(), 12);
  LoggedRequest q = api_.Requests("/open_api/2/report/ad/get/")[0];
  EXPECT_EQ(q.Query("page_size"), "200");
  EXPECT_EQ(q.Query("fields"), R"(["ad_id","stat_time_day","cost","show_cnt","click_cnt","convert_cnt"])");
  EXPECT_EQ(q.Query("group_by"), R"(["STAT_GROUP_BY_FIELD_ID","STAT_GROUP_BY_FIELD_STAT_TIME_DAY"])");
  // The same instant is passed as first and last, which asks for a single day.
  EXPECT_EQ(q.Query("start_date"), q.Query("end_date"));
  EXPECT_EQ(api_.Requests("/open_api/2/report/ad/get/")[1].Query("advertiser_id"), "42");

  Fixture("/open_api/v1.0/qianchuan/report/ad/get/", "report.json");
  api_.Push("/open_api/v1.0/qianchuan/report/material/get/",
            {.body = Page(R"([{"material_id":9,"stat_time_day":"2026-03-02","show":4}])")});
  got = Make("qianchuan")->Insights({}, {"5"}, clock_.Now(), clock_.Now());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // One row from each report, in the flavour's order: the ad report first, then the material
  // report.
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[1].AdID, "material:9");
  LoggedRequest m = api_.Requests("/open_api/v1.0/qianchuan/report/material/get/")[0];
  // "show" and "click" replace the "_cnt" names of the other flavour, while convert_cnt is the
  // same in both.
  EXPECT_EQ(m.Query("fields"), R"(["ad_id","stat_time_day","cost","show","click","convert_cnt"])");
  EXPECT_FALSE(m.HasQuery("group_by"));
  EXPECT_FALSE(m.HasQuery("page"));
}

TEST_F(OceanTest, PagingFollowsPageInfoAndCursors) {
  const std::string path = "/open_api/2/ad/get/";
  // Runs a discovery whose ad listing gets the given replies. It returns the result with one
  // "page/cursor" text per ad request: "/" means neither was sent, "2/" page 2, "/55" cursor 55.
  auto ads_of = [&](std::vector<PlatformReply> replies) {
    FakePlatform api;
    ScopedEndpointsForTesting at(EndpointsAt(api.url()));
    for (auto& r : replies) api.Push(path, std::move(r));
    // The other listings get one empty page each, so that paging is exercised on the ad path
    // alone.
    for (const char* other : {"/open_api/2/campaign/get/", "/open_api/2/file/video/get/",
                                     "/open_api/2/file/image/get/", "/open_api/2/creative/get/"}) {
      api.Push(std::string(other), {.body = Page("[]")});
    }
    Result<Discovery> d = Make()->Discover({}, {"1"});
    std::vector<std::string> pages;
    for (const LoggedRequest& r : api.Requests(path)) pages.push_back(r.Query("page") + "/" + r.Query("cursor"));
    return std::make_pair(std::move(d), pages);
  };
  auto row = [](int id) { return R"([{"ad_id":)" + std::to_string(id) + "}]"; };
  {
    // Three pages of three: the last one ends the reading because its number equals total_page,
    // without a fourth request.
    auto [d, pages] = ads_of({{.body = Page(row(1), R"("page_info":{"page":1,"total_page":3})")},
                              {.body = Page(row(2), R"("page_info":{"page":2,"total_page":3})")},
                              {.body = Page(row(3), R"("page_info":{"page":3,"total_page":3})")}});
    ASSERT_TRUE(d.has_value()) << d.error().message();
    EXPECT_EQ(d->ads.size(), 3u);
    EXPECT_THAT(pages, ElementsAre("/", "2/", "3/"));
  }
  {
    // Page 0 stops the reading after one request, although the reply claims three pages.
    auto [d, pages] = ads_of({{.body = Page(row(1), R"("page_info":{"page":0,"total_page":3})")}});
    EXPECT_THAT(pages, ElementsAre("/"));
  }
  {
    // Cursor paging goes on while has_more is true; the final cursor 56 is never sent.
    auto [d, pages] = ads_of({{.body = Page(row(1), R"("cursor_info":{"cursor":55,"has_more":true})")},
                              {.body = Page(row(2), R"("cursor_info":{"cursor":56,"has_more":false})")}});
    ASSERT_TRUE(d.has_value()) << d.error().message();
    EXPECT_THAT(pages, ElementsAre("/", "/55"));
  }
  {
    // With total_page 0 there is no count to go by, so page 2 is requested and its emptiness ends
    // the list.
    auto [d, pages] = ads_of({{.body = Page(row(1), R"("page_info":{"page":1,"total_page":0})")},
                              {.body = Page("[]", R"("page_info":{"page":2,"total_page":0})")}});
    ASSERT_TRUE(d.has_value()) << d.error().message();
    EXPECT_EQ(d->ads.size(), 1u);
    EXPECT_THAT(pages, ElementsAre("/", "2/"));
  }
  {
    // The last page number there is: no next page to ask for.
    auto [d, pages] = ads_of({{.body = Page(row(1), R"("page_info":{"page":9223372036854775807,"total_page":0})")}});
    ASSERT_TRUE(d.has_value()) << d.error().message();
    EXPECT_THAT(pages, ElementsAre("/"));
  }
  {
    // The second reply repeats cursor 7, so a third request would equal the second. It is refused
    // with an error, because a cut-off list must not pass for a complete one.
    auto [d, pages] = ads_of({{.body = Page(row(1), R"("cursor_info":{"cursor":7,"has_more":true})")},
                              {.body = Page(row(2), R"("cursor_info":{"cursor":7,"has_more":true})")}});
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().message(), "账户 1: 拉取广告列表: 分页请求重复（页码或游标未前进），已停止读取");
  }
  {
    // Qianchuan's reports page alike.
    const std::string report = "/open_api/v1.0/qianchuan/report/material/get/";
    api_.Push("/open_api/v1.0/qianchuan/report/ad/get/", {.body = Page("[]")});
    // A negative total counts as unknown, and the page has a row, so only the check for the
    // largest page number can end this listing.
    api_.Push(report, {.body = Page(R"([{"material_id":9,"stat_time_day":"2026-03-02","show":4}])",
                                    R"("page_info":{"page":9223372036854775807,"total_page":-1})")});
    Result<std::vector<AdInsight>> got = Make("qianchuan")->Insights({}, {"5"}, clock_.Now(), clock_.Now());
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->size(), 1u);
    EXPECT_EQ(api_.Requests(report).size(), 1u);
  }
}

// Each layer puts its own context in front, so a message reads from the account through the step
// to the platform's cause.
TEST_F(OceanTest, FailuresNestFromTheInside) {
  api_.Push("/open_api/2/campaign/get/", {.body = Page("[]")});
  api_.Push("/open_api/2/ad/get/", {.body = Page("[]")});
  // Nothing is queued for images or creatives, because discovery stops at the failing video
  // listing.
  api_.Push("/open_api/2/file/video/get/", {.status = 500, .body = "boom"});
  EXPECT_EQ(Make()->Discover({}, {"123"}).error().message(), "账户 123: 拉取视频素材: 平台 API 返回 500: boom");
  EXPECT_EQ(api_.Requests("/open_api/2/file/video/get/").size(), 1u);

  api_.Push("/open_api/2/campaign/get/", {.body = R"({"code":40001,"message":"参数错误"})"});
  EXPECT_EQ(Make()->Discover({}, {"123"}).error().message(), "账户 123: 拉取广告系列: 巨量开放平台错误 40001: 参数错误");
  // A reply of the wrong shape is named by account and step just like an HTTP failure. Only the
  // start is compared, which leaves the detail free to change.
  api_.Push("/open_api/2/campaign/get/", {.body = R"({"code":0,"data":{"list":"x"}})"});
  EXPECT_THAT(Make()->Discover({}, {"123"}).error().message(),
              ::testing::StartsWith("账户 123: 拉取广告系列: 解析响应 data 失败: "));
  api_.Push("/open_api/2/report/ad/get/", {.status = 503, .body = "later"});
  EXPECT_EQ(Make()->Insights({}, {"123"}, clock_.Now(), clock_.Now()).error().message(),
            "账户 123: 拉取报表 /open_api/2/report/ad/get/: 平台 API 返回 503: later");
}

TEST(OceanHelpersTest, TokenExpiryAndJSONArrays) {
  const SysTime t = std::chrono::sys_days{std::chrono::year{2026} / 12 / 14} + std::chrono::hours(15);
  // Zero and negative lifetimes both turn into one day; a positive one such as 60 is added
  // unchanged.
  EXPECT_EQ(tokenExpiry(0, t), t + std::chrono::seconds(86400));
  EXPECT_EQ(tokenExpiry(-5, t), t + std::chrono::seconds(86400));
  EXPECT_EQ(tokenExpiry(60, t), t + std::chrono::seconds(60));
  // 2541 s are 42 minutes and 21 seconds, counted from 15:00.
  EXPECT_EQ(FormatUTC(t + std::chrono::seconds(2541)), "2026-12-14T15:42:21Z");
  // Quotes inside an element are escaped, and no elements give "[]" rather than an empty text.
  EXPECT_EQ(oceanJSONArr({"a", "b\""}), R"(["a","b\""])");
  EXPECT_EQ(oceanJSONArr({}), "[]");
}

}  // namespace
}  // namespace tavik::adsync
