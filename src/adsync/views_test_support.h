// Two target folders of seeded ads.db files for the read views, shared by
// the views' unit tests and the test service host that the panel's ad-sync
// page is driven against. Needs no test framework.
//
//   A: accounts m1 (meta) and m2 (google) share it.
//      m1: ad1 -> img1 (downloaded), vid1 (pending), gone (removed later);
//          ad2 -> vid1. Both ads in campaign c1.
//      m2: ad3 -> g1 (campaign c9).
//   B: account t1 (tencent): ad4 -> timg (downloaded), campaign c1 as well.
// 40 days of metrics ending `today`. Per day: ad1 imp 1, clicks 1, cost 1e6,
// conv 0.5; ad2 imp 1 (1001 twenty days back), clicks 3, cost 1, video
// views 5; ad3 cost 5e6; ad4 imp 3, cost 2e6. Conversion value is twice the
// conversions.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <date/date.h>

#include "adsync/store.h"
#include "base/error.h"
#include "base/file.h"
#include "daemoncfg/config.h"

namespace tavik::adsync::testing {

// The bytes of the two downloaded creatives (their stored size is theirs).
struct SeedCreatives {
  std::string img1 = std::string(300, 'j');  // A/meta/m1/img1.jpg
  std::string timg = "png";                  // B/tencent/t1/timg.png
};

inline std::string SeedDay(date::sys_days today, int back) { return date::format("%F", today - date::days(back)); }

// Seeds folders `a` and `b` (made when missing) as above and closes both
// stores.
[[nodiscard]] inline Result<void> SeedViewFolders(const std::string& a, const std::string& b, date::sys_days today,
                                                  const SeedCreatives& files = {}) {
  if (auto r = MakeDirs(a + "/meta/m1", 0755); !r) return r;
  if (auto r = MakeDirs(b + "/tencent/t1", 0755); !r) return r;
  if (auto r = WriteFile(a + "/meta/m1/img1.jpg", files.img1); !r) return r;
  if (auto r = WriteFile(b + "/tencent/t1/timg.png", files.timg); !r) return r;

  auto asset = [](std::string id, std::string type) {
    return AssetRef{std::move(id), std::move(type), "", "", std::nullopt};
  };
  auto ad = [](std::string id, std::string campaign, std::vector<std::string> assets) {
    return Ad{std::move(id), "", "ACTIVE", std::move(campaign), "", "", std::move(assets)};
  };
  auto row = [today](std::string id, int back, int64_t imp, int64_t clicks, int64_t cost, double conv, int64_t vv) {
    return AdInsight{.AdID = std::move(id), .Date = SeedDay(today, back), .Impressions = imp, .Clicks = clicks,
                     .CostMicros = cost, .Conversions = conv, .ConversionValue = conv * 2, .VideoViews = vv,
                     .Raw = ""};
  };
  std::vector<AdInsight> m1, m2, t1;
  for (int d = 0; d < 40; ++d) {
    m1.push_back(row("ad1", d, 1, 1, 1000000, 0.5, 0));
    m1.push_back(row("ad2", d, d == 20 ? 1001 : 1, 3, 1, 0, 5));
    m2.push_back(row("ad3", d, 0, 0, 5000000, 0, 0));
    t1.push_back(row("ad4", d, 3, 0, 2000000, 0, 0));
  }

  Result<std::shared_ptr<Store>> sa = OpenStore(a);
  if (!sa) return Fail(sa.error());
  // The second discovery no longer has "gone": it is marked removed.
  if (auto r = (*sa)->UpsertDiscovery("m1", "meta",
                                      {ad("ad1", "c1", {"img1", "vid1", "gone"}), ad("ad2", "c1", {"vid1"})},
                                      {asset("img1", "image"), asset("vid1", "video"), asset("gone", "image")});
      !r) {
    return r;
  }
  if (auto r = (*sa)->UpsertDiscovery("m1", "meta", {ad("ad1", "c1", {"img1", "vid1"}), ad("ad2", "c1", {"vid1"})},
                                      {asset("img1", "image"), asset("vid1", "video")});
      !r) {
    return r;
  }
  if (auto r = (*sa)->UpsertDiscovery("m2", "google", {ad("ad3", "c9", {"g1"})}, {asset("g1", "video")}); !r) return r;
  if (auto r = (*sa)->UpdateAssetDownloaded("meta:img1", "meta/m1/img1.jpg", "abc",
                                            static_cast<int64_t>(files.img1.size()));
      !r) {
    return r;
  }
  if (auto r = (*sa)->UpsertInsights("m1", "meta", m1); !r) return r;
  if (auto r = (*sa)->UpsertInsights("m2", "google", m2); !r) return r;
  if (auto r = (*sa)->Close(); !r) return r;

  Result<std::shared_ptr<Store>> sb = OpenStore(b);
  if (!sb) return Fail(sb.error());
  if (auto r = (*sb)->UpsertDiscovery("t1", "tencent", {ad("ad4", "c1", {"timg"})}, {asset("timg", "image")}); !r) {
    return r;
  }
  if (auto r = (*sb)->UpdateAssetDownloaded("tencent:timg", "tencent/t1/timg.png", "def",
                                            static_cast<int64_t>(files.timg.size()));
      !r) {
    return r;
  }
  if (auto r = (*sb)->UpsertInsights("t1", "tencent", t1); !r) return r;
  return (*sb)->Close();
}

// The three accounts of the seeded folders, in that order: m1 and m2 on
// `a`, t1 on `b`; enabled, named "<id> name", ad account "act_1-2-3", no
// credentials.
inline std::vector<daemoncfg::AdSyncAccount> SeedAccounts(const std::string& a, const std::string& b) {
  std::vector<daemoncfg::AdSyncAccount> out;
  for (const auto& [id, platform, folder] :
       {std::tuple{"m1", "meta", a}, std::tuple{"m2", "google", a}, std::tuple{"t1", "tencent", b}}) {
    daemoncfg::AdSyncAccount acc;
    acc.ID = id;
    acc.Platform = platform;
    acc.Name = acc.ID + " name";
    acc.Folder = folder;
    acc.Enabled = true;
    acc.AdAccountIDs = {"act_1-2-3"};
    out.push_back(std::move(acc));
  }
  return out;
}

}  // namespace tavik::adsync::testing
