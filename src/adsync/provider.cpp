/*
 * Chooses and prepares the provider for an ad account from one table of platforms. A request finds
 * its row by exact id, has the row's credentials checked, gets an HTTP client and a base address,
 * and then goes to the row's constructor. The addresses come from a process-wide set that a test
 * guard can swap, so each preparation takes a copy under the lock and a later swap doesn't touch a
 * provider's base.
 */
#include "adsync/provider.h"

#include <chrono>
#include <mutex>

#include "adsync/internal/constructors.h"
#include "base/format.h"
#include "platform/http/client.h"

namespace tavik::adsync {

std::string AssetRef::YouTubeID() const {
  if (!Extra) return "";
  const json::Value* v = Extra->Find("youtube_video_id");
  if (!v || !v->is_string()) return "";
  return *v->if_string();
}

namespace {

std::mutex endpoints_mu;  // guards endpoints
Endpoints& endpoints() {
  static Endpoints e;
  return e;
}

using Field = std::string daemoncfg::AdSyncAccount::*;
using Constructor = Result<std::unique_ptr<Provider>> (*)(internal::ProviderSetup);

// One row per platform: what it needs, where it talks to and who builds it.
struct PlatformRow {
  std::string_view id;
  std::vector<Field> required;
  std::string_view missing;  // %s: the account id
  // A pointer to the member, not its text, so the address is read at each preparation and follows
  // a replacement made by a guard.
  std::string Endpoints::*base;
  std::string_view version;  // appended to the base
  bool google_token = false;
  bool saver = false;
  Constructor make = nullptr;
};

const std::vector<PlatformRow>& PlatformRows() {
  using A = daemoncfg::AdSyncAccount;
  // Built once on first use and constant from then on, so the row pointers FindRow hands out stay
  // valid. The order of the initialisers must match the fields of PlatformRow.
  static const std::vector<PlatformRow> rows = {
      {"meta", {&A::Token}, "Meta 账号 %s 缺少 token", &Endpoints::meta_graph, "/v26.0", false, false,
       internal::MakeMetaProvider},
      {"google",
       {&A::DeveloperToken, &A::ClientID, &A::ClientSecret, &A::RefreshToken},
       "Google 账号 %s 凭据不完整（developer_token/client_id/client_secret/refresh_token）",
       &Endpoints::google_ads, "/v25", true, false, internal::MakeGoogleProvider},
      {"tencent",
       {&A::TencentClientID, &A::TencentClientSecret, &A::TencentAccessToken, &A::TencentRefreshToken},
       "腾讯广告账号 %s 凭据不完整（tencent_client_id/client_secret/access_token/refresh_token）",
       &Endpoints::tencent, "", false, true, internal::MakeTencentProvider},
      {"qianchuan",
       {&A::OceanAppID, &A::OceanSecret, &A::OceanAccessToken, &A::OceanRefreshToken},
       "巨量千川账号 %s 凭据不完整（ocean_app_id/ocean_secret/access_token/refresh_token）",
       &Endpoints::qianchuan, "", false, true, internal::MakeQianchuanProvider},
      {"oceanengine",
       {&A::OceanAppID, &A::OceanSecret, &A::OceanAccessToken, &A::OceanRefreshToken},
       "巨量引擎账号 %s 凭据不完整（ocean_app_id/ocean_secret/access_token/refresh_token）",
       &Endpoints::oceanengine, "", false, true, internal::MakeOceanEngineProvider},
  };
  return rows;
}

const PlatformRow* FindRow(std::string_view platform) {
  for (const PlatformRow& row : PlatformRows()) {
    if (row.id == platform) return &row;
  }
  return nullptr;
}

std::string TrimSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

Endpoints Endpoints::Current() {
  std::lock_guard lock(endpoints_mu);
  return endpoints();
}

ScopedEndpointsForTesting::ScopedEndpointsForTesting(Endpoints replacement) {
  std::lock_guard lock(endpoints_mu);
  // Each guard keeps the set it displaced, so nested guards must be destroyed in reverse order, as
  // scopes do, for the original to come back.
  previous_ = std::exchange(endpoints(), std::move(replacement));
}

ScopedEndpointsForTesting::~ScopedEndpointsForTesting() {
  std::lock_guard lock(endpoints_mu);
  endpoints() = std::move(previous_);
}

Endpoints EndpointsAt(std::string_view base) {
  std::string b = TrimSlash(std::string(base));
  // One copy per field of Endpoints. A field added there without another b here would keep its
  // default public host, and tests would reach out to it.
  return Endpoints{b, b, b, b, b, b, b, b};
}

namespace internal {

Result<ProviderSetup> PrepareProvider(std::string_view platform, Duration timeout, TokenSaver saver,
                                      const daemoncfg::AdSyncAccount& account) {
  const PlatformRow* row = FindRow(platform);
  if (!row) {
    return Fail(Errorf("不支持的平台 %q（可选 meta / google / oceanengine / qianchuan / tencent）", platform));
  }
  for (Field f : row->required) {
    // The first empty field ends the check, and the row's message names the whole credential set,
    // not the field at fault.
    if ((account.*f).empty()) return Fail(Errorf(row->missing, account.ID));
  }
  ProviderSetup setup;
  setup.platform = std::string(row->id);
  setup.timeout = timeout > Duration::zero() ? timeout : std::chrono::seconds(60);
  setup.client = std::make_shared<const http::Client>(http::ClientOptions{.timeout = setup.timeout});
  const Endpoints ep = Endpoints::Current();
  // The base loses its trailing slashes before the version is added, so a Meta base ending in "/"
  // still gives a single slash before "v26.0".
  setup.base = TrimSlash(ep.*(row->base)) + std::string(row->version);
  if (row->google_token) setup.token_base = ep.google_token;
  // For the other platforms the saver stays empty, so a constructor must not call it unless its
  // row sets this flag.
  if (row->saver) setup.saver = std::move(saver);
  setup.account = account;
  return setup;
}

}  // namespace internal

Result<std::unique_ptr<Provider>> NewProvider(std::string_view platform, Duration timeout, TokenSaver saver,
                                              const daemoncfg::AdSyncAccount& account) {
  Result<internal::ProviderSetup> setup = internal::PrepareProvider(platform, timeout, std::move(saver), account);
  if (!setup) return Fail(setup.error());
  // Not null here: preparation succeeds only when the same lookup finds a row. Credentials are
  // checked before the constructor runs, so an account for a platform not yet wired in hears about
  // a missing credential first.
  const PlatformRow* row = FindRow(platform);
  return row->make(std::move(*setup));
}

}  // namespace tavik::adsync
