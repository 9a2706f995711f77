// The contract between the ad-sync engine and the advertising platforms: one
// Provider per platform knows that platform's API, credentials and paging and
// answers in the platform-neutral records below. NewProvider picks and builds
// the provider for an account.
//
//   Result<std::unique_ptr<Provider>> p = NewProvider("meta", 60s, saver, account);
//   if (!p) return Fail(p.error());           // missing credentials, before any request
//   Result<Discovery> found = (*p)->Discover(ctx, account.AdAccountIDs);
//
// A provider is made for one use (one sync run or one verification) and is
// owned by it. ResolveSource may be called from two download workers at once;
// every other call comes from one thread at a time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "daemoncfg/sections.h"
#include "platform/json/record.h"
#include "platform/json/value.h"

namespace tavik::http {
class Client;
}

namespace tavik::adsync {

// An asset whose file the platform does not serve (a YouTube-hosted video):
// the run records it as a reference instead of downloading it.
inline const Error ErrNoDirectLink = Error::Sentinel("素材无平台直链（视频托管在 YouTube，API 仅提供视频 ID）");

struct Ad {
  std::string ID;
  std::string Name;
  std::string Status;        // the platform's own word
  std::string CampaignID;    // may be empty
  std::string CampaignName;  // may be empty
  std::string CreativeID;    // may be empty
  std::vector<std::string> AssetIDs;  // AssetRef IDs of the same discovery, platform order
  bool operator==(const Ad&) const = default;
};

struct AssetRef {
  std::string ID;    // unique within the platform account
  std::string Type;  // "video" or "image"; empty is stored as "image"
  std::string Name;
  std::string URL;   // direct link, page link or empty
  std::optional<json::Object> Extra;  // platform facts kept as a JSON object

  // The text under "youtube_video_id" in Extra; empty when absent or not a text.
  std::string YouTubeID() const;
};

struct Source {
  std::string URL;       // the direct download link
  std::string FileName;  // the name the file was uploaded under, if the platform says
  std::string Ext;       // without the dot: "mp4", "jpg"
};

struct AdInsight {
  std::string AdID;
  std::string Date;  // YYYY-MM-DD
  int64_t Impressions = 0;
  int64_t Clicks = 0;
  int64_t CostMicros = 0;  // 1,000,000 per unit of the account currency
  double Conversions = 0;
  double ConversionValue = 0;  // currency units, as reported
  int64_t VideoViews = 0;
  std::string Raw;  // the platform's row as JSON text
};

struct PlatformAccount {
  std::string ID;
  std::string Name;
  std::string Currency;
  bool operator==(const PlatformAccount&) const = default;
};
BOOST_DESCRIBE_STRUCT(PlatformAccount, (), (ID, Name, Currency))
inline json::FieldTable JsonFields(const PlatformAccount*) {
  return {{"ID", {.name = "id"}}, {"Name", {.name = "name"}}, {"Currency", {.name = "currency", .omit_empty = true}}};
}

struct Discovery {
  std::vector<Ad> ads;
  std::vector<AssetRef> assets;  // each listed once
};

using SysTime = std::chrono::system_clock::time_point;

class Provider {
 public:
  virtual ~Provider() = default;

  // The ads of `ad_account_ids` (empty: the accounts the provider finds
  // itself) and the assets they use.
  [[nodiscard]] virtual Result<Discovery> Discover(const Context& ctx,
                                                   const std::vector<std::string>& ad_account_ids) = 0;
  // One row per ad and local day from `first`'s date to `last`'s, both included.
  [[nodiscard]] virtual Result<std::vector<AdInsight>> Insights(const Context& ctx,
                                                                const std::vector<std::string>& ad_account_ids,
                                                                SysTime first, SysTime last) = 0;
  // "meta", "google", "oceanengine", "qianchuan" or "tencent".
  virtual std::string Platform() const = 0;
  // A direct download of `asset`; ErrNoDirectLink when it has none by nature.
  [[nodiscard]] virtual Result<Source> ResolveSource(const Context& ctx, const AssetRef& asset) = 0;
  // The ad accounts the credentials reach; an error when they don't work.
  [[nodiscard]] virtual Result<std::vector<PlatformAccount>> Verify(const Context& ctx) = 0;
};

// (platform id, account settings) → a provider for one use.
using ProviderFactory =
    std::function<Result<std::unique_ptr<Provider>>(std::string_view platform, const daemoncfg::AdSyncAccount&)>;
// (account id, access token, refresh token, expiry): called after every
// token refresh so the new tokens reach daemon.toml.
using TokenSaver = std::function<Result<void>(std::string_view account_id, std::string_view access_token,
                                              std::string_view refresh_token, SysTime expires_at)>;

// The hosts the providers, account management and the doctor talk to. The
// defaults are the platforms' published hosts; tests point them at loopback.
struct Endpoints {
  std::string meta_graph = "https://graph.facebook.com";
  std::string google_ads = "https://googleads.googleapis.com";
  std::string google_token = "https://oauth2.googleapis.com";  // the token call adds "/token"
  std::string oceanengine = "https://ad.oceanengine.com";
  std::string qianchuan = "https://ad.oceanengine.com";  // the same open platform host
  std::string tencent = "https://api.e.qq.com";
  std::string ocean_consent = "https://ad.oceanengine.com";
  std::string tencent_consent = "https://developers.e.qq.com";

  // The endpoints in effect. Thread-safe.
  static Endpoints Current();
};

// Replaces the endpoints until the guard goes; guards nest.
class ScopedEndpointsForTesting {
 public:
  explicit ScopedEndpointsForTesting(Endpoints replacement);
  ~ScopedEndpointsForTesting();
  ScopedEndpointsForTesting(const ScopedEndpointsForTesting&) = delete;
  ScopedEndpointsForTesting& operator=(const ScopedEndpointsForTesting&) = delete;

 private:
  Endpoints previous_;
};

// Every endpoint set to `base` (a loopback server standing in for all).
Endpoints EndpointsAt(std::string_view base);

// Checks the platform's credentials and builds its provider with its own
// HTTP client whose whole-request limit is `timeout` (0 or less: 60 s).
// Fails before any request when a credential is empty (white space counts
// as present) or the platform id, compared exactly, is unknown.
[[nodiscard]] Result<std::unique_ptr<Provider>> NewProvider(std::string_view platform, Duration timeout,
                                                            TokenSaver saver,
                                                            const daemoncfg::AdSyncAccount& account);

namespace internal {

// What NewProvider hands a provider's constructor.
struct ProviderSetup {
  std::string platform;
  std::shared_ptr<const http::Client> client;
  Duration timeout = Duration::zero();  // the client's whole-request limit
  std::string base;                     // without a trailing "/"
  std::string token_base;               // Google only
  const Clock* clock = &SystemClock();  // token expiry checks; outlives the provider
  TokenSaver saver;                     // token-rotating platforms only
  daemoncfg::AdSyncAccount account;     // a copy, as it was at the call
};

// NewProvider up to the constructor: credentials checked, client made.
[[nodiscard]] Result<ProviderSetup> PrepareProvider(std::string_view platform, Duration timeout, TokenSaver saver,
                                                    const daemoncfg::AdSyncAccount& account);

}  // namespace internal

}  // namespace tavik::adsync
