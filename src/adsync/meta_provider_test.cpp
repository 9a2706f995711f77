/*
 * Runs the Meta provider against a local fake platform and checks both what it returns and which
 * requests it sent. A test first queues replies by path, then calls the provider, then reads the
 * fake's request log. Scoped overrides point the provider's endpoints at the fake and replace the
 * retry sleep, so waits are recorded and not slept through. Calls that need the account list first
 * use up two queued account pages, once per provider.
 */
#include <chrono>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "adsync/api_client.h"
#include "adsync/provider.h"
#include "base/strings.h"
#include "platform/process/process.h"
#include "tests/support/fake_platform.h"

namespace tavik::adsync {
namespace {

using testsupport::AdsyncFixture;
using testsupport::FakePlatform;
using testsupport::LoggedRequest;
using ::testing::ElementsAre;

// Holds a slash so that the tests can see it percent-encoded in the query.
constexpr std::string_view kToken = "tok/secret";

// The member order matters. api_ comes before endpoints_, whose initializer asks it for its url.
// sleeper_ comes last and so is destroyed first, while the mutex and the list its callback uses
// still exist.
class MetaTest : public ::testing::Test {
 protected:
  MetaTest() : endpoints_(EndpointsAt(api_.url())), sleeper_([this](Duration d, const Context&) {
    std::lock_guard lock(mu_);
    waits_.push_back(d);
    return true;
  }) {}

  // Each call gives a new provider with no accounts read yet, so the account pages must be queued
  // again for it. EXPECT is used because gtest's ASSERT macros can't return from a function that
  // has a result.
  std::unique_ptr<Provider> Make() {
    daemoncfg::AdSyncAccount a;
    a.ID = "meta-shop";
    a.Platform = "meta";
    a.Token = std::string(kToken);
    auto p = NewProvider("meta", std::chrono::seconds(10), nullptr, a);
    EXPECT_TRUE(p.has_value()) << p.error().message();
    return std::move(*p);
  }
  // A fixture whose links point at the fake.
  std::string Fixture(std::string_view name) {
    return strings::ReplaceAll(AdsyncFixture(std::string("meta/") + std::string(name)), "{{BASE}}", api_.url());
  }
  void Push(const std::string& path, std::string_view fixture) { api_.Push(path, {.body = Fixture(fixture)}); }
  // Two replies for one path, handed out in the order pushed: the first page links to the second.
  // Together they list accounts 1 and 2.
  void PushAccounts() {
    Push("/v26.0/me/adaccounts", "adaccounts_page1.json");
    Push("/v26.0/me/adaccounts", "adaccounts_page2.json");
  }
  // Every request carried the token and nothing else secret.
  void ExpectTokenOnEveryRequest() {
    for (const LoggedRequest& r : api_.log()) {
      EXPECT_EQ(r.method, "GET") << r.path;
      // Query gives the decoded value, so the plain token matches although the raw target holds
      // "tok%2Fsecret".
      EXPECT_EQ(r.Query("access_token"), kToken) << r.path;
    }
  }

  FakePlatform api_;
  ScopedEndpointsForTesting endpoints_;
  std::mutex mu_;
  // Filled under mu_ by the sleeper, one entry per retry wait.
  std::vector<Duration> waits_;
  ScopedSleeperForTesting sleeper_;
};

// Checks that the pages are joined in order, ids lose their prefix and a missing currency reads as
// empty.
TEST_F(MetaTest, VerifyJoinsAccountPagesThroughNext) {
  PushAccounts();
  auto p = Make();
  Result<std::vector<PlatformAccount>> got = p->Verify({});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, (std::vector<PlatformAccount>{{"1", "Shop One", "USD"}, {"2", "Shop Two", ""}}));
  std::vector<LoggedRequest> log = api_.log();
  ASSERT_EQ(log.size(), 2u);
  // Compares the raw target, which fixes the order of the parameters as well as their encoding.
  EXPECT_EQ(log[0].target,
            "/v26.0/me/adaccounts?access_token=tok%2Fsecret&fields=id%2Cname%2Ccurrency%2Caccount_status&limit=500");
  // The cursor appears only in the first page's next link, so this shows that the link was
  // followed.
  EXPECT_EQ(log[1].Query("after"), "c1");
  ExpectTokenOnEveryRequest();
}

// Account 3 is wanted but not visible. As account 2 is, the call succeeds and sends nothing for 3.
TEST_F(MetaTest, DiscoverReadsOnlyVisibleWantedAccountsAndMapsCreatives) {
  PushAccounts();
  Push("/v26.0/act_2/ads", "ads_act2.json");
  auto p = Make();
  Result<Discovery> got = p->Discover({}, {"2", "act_3"});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(api_.Requests("/v26.0/act_2/ads").size(), 1u);
  EXPECT_TRUE(api_.Requests("/v26.0/act_3/ads").empty());
  LoggedRequest ads_req = api_.Requests("/v26.0/act_2/ads")[0];
  EXPECT_EQ(ads_req.Query("fields"),
            "id,name,status,effective_status,campaign{id,name},adcreatives{id,object_story_spec}");
  EXPECT_EQ(ads_req.Query("limit"), "100");

  // The image id of a link-only picture, as Python computes FNV-1a 64 with its nibbles reversed.
  process::Outcome py = process::Run(
      {.program = "/usr/bin/python3",
       .args = {"-c",
                "h=14695981039346656037\n"
                "for b in b'https://cdn.example/pic.webp':\n"
                "    h=((h^b)*1099511628211)%(1<<64)\n"
                "print('img_'+''.join('0123456789abcdef'[(h>>(4*i))&15] for i in range(16)))"}},
      {});
  // Needs python3 at that path; without it the test stops here, since the expected image id comes
  // from the script.
  ASSERT_TRUE(py.ok());
  const std::string img = std::string(strings::TrimSpace(py.stdout_text));

  ASSERT_EQ(got->ads.size(), 2u);
  const Ad& first = got->ads[0];
  EXPECT_EQ(first.ID, "2001");
  EXPECT_EQ(first.Status, "ACTIVE");
  EXPECT_EQ(first.CampaignID, "77");
  EXPECT_EQ(first.CampaignName, "Spring");
  // The id of the last creative, while the asset ids below are gathered from all of the ad's
  // creatives.
  EXPECT_EQ(first.CreativeID, "c-second");
  EXPECT_THAT(first.AssetIDs, ElementsAre("v1", "h1"));
  const Ad& second = got->ads[1];
  EXPECT_EQ(second.CreativeID, "c-empty");
  EXPECT_THAT(second.AssetIDs, ElementsAre("v2", img));

  std::vector<std::string> ids;
  for (const AssetRef& a : got->assets) ids.push_back(a.ID);
  std::vector<std::string> sorted = {"h1", img, "v1", "v2"};
  std::sort(sorted.begin(), sorted.end());
  // Assets come in byte order of their ids: "h1", then the "img_" id, then "v1" and "v2".
  EXPECT_EQ(ids, sorted);
  // Returns a copy and expects the id to be present: dereferencing the end iterator is undefined,
  // so ask only for ids in the list compared above.
  auto find = [&](std::string_view id) {
    return *std::find_if(got->assets.begin(), got->assets.end(), [&](const AssetRef& a) { return a.ID == id; });
  };
  AssetRef v1 = find("v1");
  EXPECT_EQ(v1.Type, "video");
  EXPECT_EQ(v1.Name, "Hero cut");
  EXPECT_EQ(v1.URL, "");
  EXPECT_EQ(*v1.Extra, (json::Object{{"thumb_url", "https://cdn.example/thumb1.jpg"}, {"message", "Buy now"}}));
  // Neither a title nor an ad name was given, so the name is made from the id.
  EXPECT_EQ(find("v2").Name, "视频 v2");
  EXPECT_EQ(find("h1").URL, "https://cdn.example/full.PNG?x=1");
  // Images have no title of their own and take the ad's name.
  EXPECT_EQ(find("h1").Name, "Spring sale");
  EXPECT_EQ(find(img).Name, "图片 " + img);
  EXPECT_EQ(find(img).URL, "https://cdn.example/pic.webp");
  EXPECT_FALSE(find(img).Extra.has_value());

  // Accounts are read once per provider.
  Push("/v26.0/act_2/ads", "ads_act2.json");
  // Only the account list is kept. The ads are read again, which is why a second ads reply was
  // queued, while the account requests stay at the two pages of the first call.
  Result<Discovery> again = p->Discover({}, {"2"});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(api_.Requests("/v26.0/me/adaccounts").size(), 2u);
  EXPECT_EQ(again->assets[1].ID, got->assets[1].ID);
  ExpectTokenOnEveryRequest();
}

// Both ads remain, but their common video is listed once, under the name from account 1, which is
// read first. The empty id list selects all visible accounts.
TEST_F(MetaTest, AVideoSharedByTwoAccountsIsListedOnceFromTheFirst) {
  PushAccounts();
  Push("/v26.0/act_1/ads", "ads_shared_act1.json");
  Push("/v26.0/act_2/ads", "ads_shared_act2.json");
  Result<Discovery> got = Make()->Discover({}, {});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->ads.size(), 2u);
  ASSERT_EQ(got->assets.size(), 1u);
  EXPECT_EQ(got->assets[0].Name, "From account one");
}

// No ads reply is queued because the call fails right after the account list. The message names
// the trimmed ids in configured order: "act_9" and " 8 " become "9,8".
TEST_F(MetaTest, NoVisibleConfiguredAccountFails) {
  PushAccounts();
  Result<Discovery> got = Make()->Discover({}, {"act_9", " 8 "});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "Meta token 无权访问所配置的广告账户: 9,8");
}

TEST_F(MetaTest, ARepeatedNextLinkEndsTheReadWithAnError) {
  PushAccounts();
  const std::string loop = R"({"data":[{"id":"5","name":"x"}],"paging":{"next":")" + api_.url() +
                           R"(/v26.0/act_2/ads?page=again"}})";
  // The first request uses the built link and the second the "again" link, whose reply names
  // itself once more, so the third is refused. A third reply is queued so that the stop comes from
  // the provider and not from an empty queue.
  for (int i = 0; i < 3; ++i) api_.Push("/v26.0/act_2/ads", {.body = loop});
  Result<Discovery> got = Make()->Discover({}, {"2"});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "账户 2: Meta 分页链接重复，已停止读取");
  EXPECT_EQ(api_.Requests("/v26.0/act_2/ads").size(), 2u);
}

TEST_F(MetaTest, TransientStatusIsRetriedAndFailuresCarryNoToken) {
  PushAccounts();
  api_.Push("/v26.0/act_2/ads", {.status = 429, .body = R"({"error":{"message":"slow down"}})"});
  Push("/v26.0/act_2/ads", "ads_shared_act2.json");
  auto p = Make();
  Result<Discovery> got = p->Discover({}, {"2"});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // One 429 leads to one wait of a second and one more request, hence the count of two below.
  EXPECT_EQ(waits_, std::vector<Duration>{std::chrono::seconds(1)});
  EXPECT_EQ(api_.Requests("/v26.0/act_2/ads").size(), 2u);

  api_.Push("/v26.0/act_2/ads", {.status = 400, .body = R"({"error":{"message":"bad"}})"});
  // The same provider is used again, so no account pages are needed. The error carries the
  // account, the status and the reply's body.
  got = p->Discover({}, {"2"});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), R"(账户 2: 平台 API 返回 400: {"error":{"message":"bad"}})");

  // Replaces the fixture's endpoints until the end of the test. A new provider is made after it,
  // as the base link is stored in each provider.
  ScopedEndpointsForTesting closed(EndpointsAt("http://127.0.0.1:1"));
  Result<std::vector<PlatformAccount>> down = Make()->Verify({});
  ASSERT_FALSE(down.has_value());
  // The failing link holds the token in encoded form, so the message is searched for a piece of
  // that form as well as for the plain word.
  EXPECT_EQ(down.error().message().find("secret"), std::string::npos) << down.error().message();
  EXPECT_EQ(down.error().message().find("tok%2F"), std::string::npos) << down.error().message();
}

// Queues no account pages, since resolving a source never reads the account list.
TEST_F(MetaTest, ResolveSourcePicksLinksAndExtensions) {
  Push("/v26.0/v1", "video_source.json");
  Push("/v26.0/v2", "video_no_source.json");
  auto p = Make();
  Result<Source> video = p->ResolveSource({}, {"v1", "video", "", "", std::nullopt});
  ASSERT_TRUE(video.has_value()) << video.error().message();
  EXPECT_EQ(video->URL, "https://video.example/v1.mp4?token=cdn");
  EXPECT_EQ(video->FileName, "Hero Cut.MOV");
  // The link ends in .mp4 before its query, but the original name "Hero Cut.MOV" decides.
  EXPECT_EQ(video->Ext, "mov");
  EXPECT_EQ(api_.Requests("/v26.0/v1")[0].Query("fields"), "source,original_file_name");
  EXPECT_EQ(p->ResolveSource({}, {"v2", "video", "", "", std::nullopt}).error().message(),
            "视频 v2 平台未返回可下载地址（可能已删除或权限不足）");
  EXPECT_EQ(p->ResolveSource({}, {"h9", "image", "", "", std::nullopt}).error().message(), "图片 h9 无直链（平台未返回）");

  // Endings count whatever their case and with a query behind them, and an unknown one gives
  // "jpg". The last row shows that an ending inside the query wins over the one in the path.
  const std::pair<std::string, std::string> images[] = {
      {"https://x/a/IMG.PNG?sig=1", "png"}, {"https://x/a.jpeg", "jpg"},   {"https://x/a.webp", "webp"},
      {"https://x/a.gif?x", "gif"},         {"https://x/pic", "jpg"},      {"https://x/a.png.txt", "jpg"},
      {"https://x/a.png/b.gif", "gif"},     {"https://x/a.jpg?x.png", "png"},
  };
  for (const auto& [link, ext] : images) {
    Result<Source> s = p->ResolveSource({}, {"h", "image", "", link, std::nullopt});
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->Ext, ext) << link;
    EXPECT_EQ(s->URL, link);
  }
}

TEST_F(MetaTest, InsightsMapActionsMoneyAndRaw) {
  PushAccounts();
  Push("/v26.0/act_2/insights", "insights_act2.json");
  // Builds noon local time, so that an hour's clock change can't move it to another day. std::tm
  // counts years from 1900 and months from 0; tm_isdst of -1 lets mktime work out summer time.
  auto day = [](int y, unsigned m, unsigned d) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = static_cast<int>(m) - 1;
    tm.tm_mday = static_cast<int>(d);
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
  };
  Result<std::vector<AdInsight>> got = Make()->Insights({}, {"2"}, day(2026, 3, 1), day(2026, 3, 7));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  LoggedRequest req = api_.Requests("/v26.0/act_2/insights")[0];
  EXPECT_EQ(req.Query("time_range"), R"({"since":"2026-03-01","until":"2026-03-07"})");
  EXPECT_EQ(req.Query("level"), "ad");
  EXPECT_EQ(req.Query("time_increment"), "1");
  EXPECT_EQ(req.Query("limit"), "300");
  EXPECT_EQ(req.Query("fields"), "ad_id,date_start,impressions,clicks,spend,actions,action_values,video_play_actions");
  ASSERT_EQ(got->size(), 2u);
  const AdInsight& a = (*got)[0];
  EXPECT_EQ(a.AdID, "2001");
  EXPECT_EQ(a.Date, "2026-03-01");
  EXPECT_EQ(a.Impressions, 1200);
  EXPECT_EQ(a.Clicks, 34);
  EXPECT_EQ(a.CostMicros, 12'340'000);
  // 2 + 1.5 from the two conversion types; the 30 link clicks don't count.
  EXPECT_DOUBLE_EQ(a.Conversions, 3.5);
  // Only the purchase counts; the link_click value of 1000 is left out.
  EXPECT_DOUBLE_EQ(a.ConversionValue, 99.5);
  // 7.9 + 1 = 8.9, cut to 8.
  EXPECT_EQ(a.VideoViews, 8);
  // Fixes the key order and the string form of the numbers. Raw keeps the link_click entries that
  // the sums leave out, and the 7.9 before it is cut.
  EXPECT_EQ(a.Raw,
            R"({"ad_id":"2001","date_start":"2026-03-01","impressions":"1200","clicks":"34","spend":"12.34",)"
            R"("actions":[{"action_type":"offsite_conversion.fb_pixel_purchase","value":"2"},)"
            R"({"action_type":"onsite_conversion.lead_grouped","value":"1.5"},{"action_type":"link_click","value":"30"}],)"
            R"("action_values":[{"action_type":"offsite_conversion.fb_pixel_purchase","value":"99.5"},)"
            R"({"action_type":"link_click","value":"1000"}],)"
            R"("video_play_actions":[{"action_type":"video_view","value":"7.9"},{"action_type":"video_view","value":"1"}]})");
  // A row with no clicks, spend or views to count gives zeros and doesn't fail the call.
  const AdInsight& b = (*got)[1];
  EXPECT_EQ(b.Impressions, 15);
  EXPECT_EQ(b.Clicks, 0);
  EXPECT_EQ(b.CostMicros, 0);
  EXPECT_EQ(b.VideoViews, 0);
}

}  // namespace
}  // namespace tavik::adsync
