// Stand-in read views for the MCP tools until the Manager's own read views
// (Assets and Insights with their Store queries) are in place: the same
// windows, folder rules, sums and orders, read over a query-only connection
// of their own to each folder's ads.db. The records have the views' JSON
// shapes, so replacing these calls by the Manager's changes no answer.
//
//   Result<std::vector<toolseam::AssetView>> rows = toolseam::Assets(mgr, "", "", 7, "spend", 50);
//   Result<std::vector<toolseam::DailyPoint>> days = toolseam::Insights(mgr, "", "asset", id, 30);
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "adsync/manager.h"
#include "adsync/store.h"
#include "base/error.h"
#include "platform/json/record.h"

namespace tavik::adsync::toolseam {

// An asset with its metrics summed over a window; the row's own fields
// appear directly in the JSON object.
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

// One day's metrics summed over the selected rows.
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

// The assets of every account folder (or of `folder` when it is one; any
// other folder gives nothing) over the last `days` local days (7 when 0 or
// less), ranked by the order key's metric (spend for any key but clicks,
// conversions, impressions and video_views), at most `limit` (50 when 0 or
// less; 500 per folder). file_path is absolute.
[[nodiscard]] Result<std::vector<AssetView>> Assets(Manager& mgr, const std::string& folder,
                                                    const std::string& platform, int64_t days,
                                                    const std::string& order_by, int64_t limit);

// The daily series of an asset, ad or campaign over the last `days` local
// days (30 when 0 or less), oldest first, summed over the folders.
// "scope 取值 %q 不合法（可选 asset / ad / campaign）" for another scope.
[[nodiscard]] Result<std::vector<DailyPoint>> Insights(Manager& mgr, const std::string& folder,
                                                       const std::string& scope, const std::string& scope_id,
                                                       int64_t days);

}  // namespace tavik::adsync::toolseam
