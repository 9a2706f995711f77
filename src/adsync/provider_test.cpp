/*
 * Pins down how a platform id, a timeout, a token saver and an account turn into a provider or a
 * refusal. The refusal tests compare whole messages, so rewording one in the factory fails here.
 * The setup test goes through internal::PrepareProvider instead and reads the prepared values,
 * with the endpoints pointed at a loopback address. Two short tests at the end cover the YouTube
 * id lookup and the JSON form of a platform account.
 */
#include "adsync/provider.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace tavik::adsync {
namespace {

using A = daemoncfg::AdSyncAccount;

// Each credential has its own non-empty value, so a test that blanks one field knows what caused
// the refusal.
A FullAccount() {
  A a;
  a.ID = "acct";
  a.Token = "t";
  a.DeveloperToken = "d";
  a.ClientID = "c";
  a.ClientSecret = "s";
  a.RefreshToken = "r";
  a.OceanAppID = "12";
  a.OceanSecret = "os";
  a.OceanAccessToken = "oa";
  a.OceanRefreshToken = "or";
  a.TencentClientID = "tc";
  a.TencentClientSecret = "ts";
  a.TencentAccessToken = "ta";
  a.TencentRefreshToken = "tr";
  return a;
}

struct CredentialRow {
  std::string platform;
  // Member pointers let one loop blank each credential in turn; the message stays the same
  // whichever one is missing.
  std::vector<std::string A::*> fields;
  std::string message;
};

TEST(NewProviderTest, EachRowRefusesAMissingCredentialNamingTheAccount) {
  const CredentialRow rows[] = {
      {"meta", {&A::Token}, "Meta 账号 acct 缺少 token"},
      {"google",
       {&A::DeveloperToken, &A::ClientID, &A::ClientSecret, &A::RefreshToken},
       "Google 账号 acct 凭据不完整（developer_token/client_id/client_secret/refresh_token）"},
      {"tencent",
       {&A::TencentClientID, &A::TencentClientSecret, &A::TencentAccessToken, &A::TencentRefreshToken},
       "腾讯广告账号 acct 凭据不完整（tencent_client_id/client_secret/access_token/refresh_token）"},
      {"qianchuan",
       {&A::OceanAppID, &A::OceanSecret, &A::OceanAccessToken, &A::OceanRefreshToken},
       "巨量千川账号 acct 凭据不完整（ocean_app_id/ocean_secret/access_token/refresh_token）"},
      {"oceanengine",
       {&A::OceanAppID, &A::OceanSecret, &A::OceanAccessToken, &A::OceanRefreshToken},
       "巨量引擎账号 acct 凭据不完整（ocean_app_id/ocean_secret/access_token/refresh_token）"},
  };
  for (const CredentialRow& row : rows) {
    for (auto field : row.fields) {
      // A new copy per field, so that an earlier blanking does not carry over.
      A a = FullAccount();
      a.*field = "";
      SCOPED_TRACE(row.platform);
      auto p = NewProvider(row.platform, std::chrono::seconds(5), nullptr, a);
      ASSERT_FALSE(p.has_value());
      EXPECT_EQ(p.error().message(), row.message);
      // A blank counts as present.
      a.*field = " ";
      EXPECT_TRUE(internal::PrepareProvider(row.platform, std::chrono::seconds(5), nullptr, a).has_value());
    }
  }
}

TEST(NewProviderTest, RefusesUnknownPlatformsComparedExactly) {
  // Other case, empty, unlisted and trailing space: matching neither folds case nor trims.
  for (std::string_view id : {"Meta", "", "tiktok", "meta "}) {
    auto p = NewProvider(id, std::chrono::seconds(5), nullptr, FullAccount());
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().message(),
              Sprintf("不支持的平台 %q（可选 meta / google / oceanengine / qianchuan / tencent）", id));
  }
  auto p = NewProvider("Meta", {}, nullptr, FullAccount());
  // The loop builds its expected text with Sprintf; this literal also pins how %q quotes the id.
  EXPECT_EQ(p.error().message(), "不支持的平台 \"Meta\"（可选 meta / google / oceanengine / qianchuan / tencent）");
}

TEST(NewProviderTest, SetsUpClientBasesAndSaverPerRow) {
  // The trailing slash given here is absent from the bases expected below, so joining a version
  // path yields one slash.
  ScopedEndpointsForTesting at(EndpointsAt("http://127.0.0.1:9/"));
  // Stays false to the end: setup may store the saver but must not call it.
  bool saved = false;
  TokenSaver saver = [&](std::string_view, std::string_view, std::string_view, SysTime) -> Result<void> {
    saved = true;
    return {};
  };
  struct Want {
    std::string platform, base, token_base;
    bool saver;
  };
  const Want wants[] = {
      {"meta", "http://127.0.0.1:9/v26.0", "", false},
      {"google", "http://127.0.0.1:9/v25", "http://127.0.0.1:9", false},
      {"tencent", "http://127.0.0.1:9", "", true},
      {"qianchuan", "http://127.0.0.1:9", "", true},
      {"oceanengine", "http://127.0.0.1:9", "", true},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.platform);
    // A zero timeout must come out as 60 seconds. Further down, -1 gives 60 too, while 7 is kept.
    auto setup = internal::PrepareProvider(w.platform, std::chrono::seconds(0), saver, FullAccount());
    ASSERT_TRUE(setup.has_value()) << setup.error().message();
    EXPECT_EQ(setup->base, w.base);
    EXPECT_EQ(setup->token_base, w.token_base);
    // A saver is passed in each round, so false means the row drops it.
    EXPECT_EQ(static_cast<bool>(setup->saver), w.saver);
    EXPECT_EQ(setup->timeout, std::chrono::seconds(60));
    EXPECT_NE(setup->client, nullptr);
    EXPECT_EQ(setup->account, FullAccount());
  }
  EXPECT_EQ(internal::PrepareProvider("meta", -std::chrono::seconds(1), nullptr, FullAccount())->timeout,
            std::chrono::seconds(60));
  EXPECT_EQ(internal::PrepareProvider("meta", std::chrono::seconds(7), nullptr, FullAccount())->timeout,
            std::chrono::seconds(7));
  EXPECT_FALSE(saved);
}

TEST(AssetRefTest, YouTubeIDIsReadOnlyFromText) {
  AssetRef a;
  EXPECT_EQ(a.YouTubeID(), "");
  a.Extra = json::Object{{"youtube_video_id", "abc"}};
  EXPECT_EQ(a.YouTubeID(), "abc");
  // A number is not converted: 12 gives an empty id, not "12".
  a.Extra = json::Object{{"youtube_video_id", 12}};
  EXPECT_EQ(a.YouTubeID(), "");
}

TEST(PlatformAccountTest, LeavesOutAnEmptyCurrency) {
  // Only the currency is dropped when empty; an empty name is still written.
  EXPECT_EQ(json::Marshal(PlatformAccount{"1", "", ""}).value(), R"({"id":"1","name":""})");
  EXPECT_EQ(json::Marshal(PlatformAccount{"1", "n", "USD"}).value(), R"({"id":"1","name":"n","currency":"USD"})");
}

}  // namespace
}  // namespace tavik::adsync
