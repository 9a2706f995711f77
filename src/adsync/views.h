// The read side of the ad creative sync as the panel and the MCP tools see
// it: the records the Store's read queries and the Manager's read views
// answer with, each with its JSON form.
//
//   Result<std::vector<AssetView>> top = mgr.Assets("", "", 7, "spend", 50);
//   Result<std::vector<DailyPoint>> days = mgr.Insights("", "asset", top->front().ID, 30);
//   adsync::Overview page = mgr.Overview();     // never a credential, only whether it is set
//
// Plain values: any thread may hold and copy them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "adsync/store.h"
#include "platform/http/file_server.h"
#include "platform/json/record.h"

namespace tavik::adsync {

// An asset with its metrics summed over a date window. The row's fields
// appear directly in the JSON object, before the metrics; `extra` stays the
// stored JSON text.
struct AssetView : AssetRow {
  int64_t Impressions = 0;
  int64_t Clicks = 0;
  int64_t CostMicros = 0;
  double Conversions = 0;
  double ConversionValue = 0;
  int64_t VideoViews = 0;
};
BOOST_DESCRIBE_STRUCT(AssetView, (AssetRow),
                      (Impressions, Clicks, CostMicros, Conversions, ConversionValue, VideoViews))
json::FieldTable JsonFields(const AssetView*);

// One day's metrics summed over the rows a query selects.
struct DailyPoint {
  std::string Date;  // YYYY-MM-DD
  int64_t Impressions = 0;
  int64_t Clicks = 0;
  int64_t CostMicros = 0;
  double Conversions = 0;
  double ConversionValue = 0;
  int64_t VideoViews = 0;
};
BOOST_DESCRIBE_STRUCT(DailyPoint, (), (Date, Impressions, Clicks, CostMicros, Conversions, ConversionValue, VideoViews))
json::FieldTable JsonFields(const DailyPoint*);

// One row of the run log.
struct RunRecord {
  int64_t Seq = 0;
  std::string AccountID;
  std::string StartedAt;   // RFC 3339
  std::string FinishedAt;  // empty while running
  bool OK = false;
  std::map<std::string, int64_t> Stats;  // the run's counters
  std::string Error;
};
BOOST_DESCRIBE_STRUCT(RunRecord, (), (Seq, AccountID, StartedAt, FinishedAt, OK, Stats, Error))
json::FieldTable JsonFields(const RunRecord*);

// The parameters of Store::AssetViews; no JSON form.
struct AssetsQuery {
  std::string Platform = {};  // empty: every platform
  std::string Since = {};     // YYYY-MM-DD, included
  std::string Until = {};     // YYYY-MM-DD, included
  std::string OrderBy = {};   // clicks, conversions, impressions, video_views; anything else is spend
  int64_t Limit = 0;     // 50 when 0 or less, 500 at most
};

// One configured account as the panel sees it: its settings, whether each
// credential is present (never the credential), and its state in the store.
struct AccountView {
  std::string ID;
  std::string Platform;
  std::string Name;
  std::string Folder;
  bool Enabled = false;
  std::vector<std::string> AdAccountIDs;
  bool HasToken = false;
  bool HasApp = false;
  bool HasGoogleOAuth = false;
  std::string LoginCustomerID;
  bool HasOcean = false;
  bool HasOceanToken = false;
  bool HasTencent = false;
  bool HasTencentToken = false;
  std::string OceanRedirectURI;
  std::string TencentRedirectURI;
  std::string ExternalID;
  std::string LastSyncAt;
  std::string LastOKAt;
  std::string LastError;
  int64_t AssetCount = 0;
};
BOOST_DESCRIBE_STRUCT(AccountView, (),
                      (ID, Platform, Name, Folder, Enabled, AdAccountIDs, HasToken, HasApp, HasGoogleOAuth,
                       LoginCustomerID, HasOcean, HasOceanToken, HasTencent, HasTencentToken, OceanRedirectURI,
                       TencentRedirectURI, ExternalID, LastSyncAt, LastOKAt, LastError, AssetCount))
json::FieldTable JsonFields(const AccountView*);

// The ad-sync page's summary.
struct Overview {
  bool Disabled = false;
  std::string Interval;  // a duration text: "12h0m0s"
  int64_t LookbackDays = 0;
  std::string GoogleVideo;
  std::vector<AccountView> Accounts;  // configuration order
};
BOOST_DESCRIBE_STRUCT(Overview, (), (Disabled, Interval, LookbackDays, GoogleVideo, Accounts))
json::FieldTable JsonFields(const Overview*);

// A downloaded creative opened for reading; the caller owns the file.
struct OpenedAsset {
  std::unique_ptr<http::FileContent> file;
  std::string name;          // the file's base name
  std::string content_type;  // by the name's extension
  int64_t size = 0;
  std::chrono::sys_seconds modified{};
};

// Rows per folder that AssetViews gives at most, and when asked for none.
inline constexpr int64_t kAssetsMaxLimit = 500;
inline constexpr int64_t kAssetsDefaultLimit = 50;
inline constexpr int64_t kAssetsDefaultDays = 7;
inline constexpr int64_t kInsightsDefaultDays = 30;
inline constexpr int kStatusRuns = 10;

}  // namespace tavik::adsync
