// The Ocean Engine and Qianchuan provider: one open platform, two flavours
// that differ in path prefix, some paths, report fields and how creatives
// are tied to ads. Access tokens rotate: every data request first makes sure
// the token has more than 300 s left, refreshing it under the provider's lock.
#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <set>

#include "adsync/api_client.h"
#include "adsync/flex.h"
#include "adsync/internal/constructors.h"
#include "adsync/internal/paging.h"
#include "adsync/internal/platform_helpers.h"
#include "adsync/store.h"
#include "adsync/token_platforms.h"
#include "base/format.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "platform/http/client.h"
#include "platform/http/url.h"
#include "platform/json/writer.h"

namespace tavik::adsync::internal {
namespace {

using Query = std::map<std::string, std::string>;  // keys in byte order

// Per-platform differences kept as data, so the provider's methods branch on a field and not on
// the platform name. The views point at string literals and the provider keeps a reference, so an
// instance needs static storage.
struct Flavour {
  std::string_view platform;
  std::string_view prefix;
  // When false, no campaign request is sent and ads keep an empty CampaignName; CampaignID is
  // still read from the ad row.
  bool campaigns;
  std::string_view video_list;
  std::string_view image_list;
  bool creatives;  // ads tied through the creative list, else material pseudo-ads
  // These two only fill the "fields" parameter of a report request. Reply rows are read under both
  // spellings, whatever the flavour.
  std::string_view show, click;
  bool group_by;
  // Read in this order, their rows appended one report after the other. AccountInsights compares
  // the material path literally, so a changed spelling there would drop the "material:" prefix.
  std::vector<std::string_view> reports;
};

const Flavour kOceanName{"oceanengine", "/open_api/2", true, "/file/video/get/", "/file/image/get/", true,
                     "show_cnt",    "click_cnt",   true, {"/report/ad/get/"}};
// Without a creative listing, videos become "material:<id>" ads in discovery, and the second
// report yields rows under the same ids, which lets the two be joined.
const Flavour kQianchuan{"qianchuan", "/open_api/v1.0/qianchuan", false, "/video/get/", "/image/get/", false,
                         "show",      "click",                    false, {"/report/ad/get/", "/report/material/get/"}};

// Formats a video creative may have; any other "format" (a platform's raw
// text) would end a file name in the user's folder and pick the type the
// panel serves it with ("html", "svg", "a/b", "db"), so it reads as mp4.
bool KnownVideoFormat(std::string_view f) {
  // The match is exact, so the caller lowercases and strips a leading dot first: ".MOV" has to
  // arrive as "mov".
  for (std::string_view ok : {"mp4", "mov", "m4v", "webm", "avi", "mkv", "flv"}) {
    if (f == ok) return true;
  }
  return false;
}

// Absent and null pass. A text such as "3" does not, since only JSON numbers count, and a number
// kept as raw text must also parse as an integer.
bool IsInt(const json::Value* v) {
  if (!v || v->is_null()) return true;
  if (!v->is_number()) return false;
  const json::RawNumber* r = v->if_raw_number();
  return !r || strconv::Atoi(r->text).has_value();
}

// Whether "data" is null or an object whose "list", when present, is a
// list of objects.
bool RowsShapeOK(const json::Value& data) {
  // A successful reply may carry no data at all; call() then returns a default Value, which has to
  // read as zero rows.
  if (data.is_null()) return true;
  if (!data.is_object()) return false;
  const json::Value* list = data.Find("list");
  if (list && !list->is_null()) {
    if (!list->is_array()) return false;
    for (const json::Value& row : *list->if_array()) {
      // One row that is not an object fails the whole reply instead of being skipped, so later
      // code can look up members without checking again.
      if (!row.is_object()) return false;
    }
  }
  return true;
}

// Whether "data" has the shape of the advertiser list: ids as numbers or
// texts, names as texts.
bool AdvertisersShapeOK(const json::Value& data) {
  if (!RowsShapeOK(data)) return false;
  for (const json::Value& row : Elements(&data, "list")) {
    const json::Value* id = row.Find("advertiser_id");
    // AdvertiserList reads the id through flexString, which takes either form; the name has no
    // such conversion and must be text.
    if (id && !id->is_null() && !id->is_number() && !id->is_string()) return false;
    const json::Value* name = row.Find("advertiser_name");
    if (name && !name->is_null() && !name->is_string()) return false;
  }
  return true;
}

// Whether "data" has the shape of a list page.
bool ListPageShapeOK(const json::Value& data) {
  if (!RowsShapeOK(data)) return false;
  if (data.is_null()) return true;
  const json::Value* page = data.Find("page_info");
  if (page && !page->is_null()) {
    if (!page->is_object()) return false;
    // listPages steers by "page" and "total_page"; the other two are checked for shape only.
    for (std::string_view k : {"page", "page_size", "total_number", "total_page"}) {
      if (!IsInt(page->Find(k))) return false;
    }
  }
  const json::Value* cursor = data.Find("cursor_info");
  if (cursor && !cursor->is_null()) {
    if (!cursor->is_object()) return false;
    if (!IsInt(cursor->Find("num")) || !IsInt(cursor->Find("cursor"))) return false;
    const json::Value* more = cursor->Find("has_more");
    // A text such as "true" has to fail here: listPages takes anything but a boolean true as the
    // end of the list and would silently drop the remaining pages.
    if (more && !more->is_null() && !more->is_bool()) return false;
  }
  return true;
}

// The map gives its keys in a fixed order, so equal queries yield equal text. The page guard in
// listPages depends on that to notice a repeated request.
std::string QueryText(const Query& q) {
  std::vector<std::pair<std::string, std::string>> pairs(q.begin(), q.end());
  return http::EncodeQuery(pairs);
}

// Every public read starts from AdvertiserList and then handles one advertiser at a time through
// listPages and call(). The first failure ends the run and discards what was gathered, so a caller
// never mistakes a partial result for a full one.
class oceanProvider final : public Provider {
 public:
  oceanProvider(ProviderSetup setup, const Flavour& f) : s_(std::move(setup)), f_(f) {}

  std::string Platform() const override { return std::string(f_.platform); }

  // The empty id list forces a request, so verification reaches the platform even when the account
  // has advertiser ids configured.
  Result<std::vector<PlatformAccount>> Verify(const Context& ctx) override { return AdvertiserList(ctx, {}); }

  Result<Discovery> Discover(const Context& ctx, const std::vector<std::string>& ids) override {
    Result<std::vector<PlatformAccount>> advertisers = AdvertiserList(ctx, ids);
    if (!advertisers) return Fail(advertisers.error());
    Discovery out;
    // Advertisers can list the same asset; the first listing wins. Ads are not compared across
    // advertisers.
    std::set<std::string> taken;
    for (const PlatformAccount& a : *advertisers) {
      Result<Discovery> one = DiscoverAccount(ctx, a.ID);
      if (!one) return Fail(Errorf("账户 %s: %w", a.ID, one.error()));
      for (Ad& ad : one->ads) out.ads.push_back(std::move(ad));
      for (AssetRef& asset : one->assets) {
        if (taken.insert(asset.ID).second) out.assets.push_back(std::move(asset));
      }
    }
    // Ids are unique by now, so the order depends on neither the advertisers' order nor videos
    // being read before images.
    std::stable_sort(out.assets.begin(), out.assets.end(),
                     [](const AssetRef& a, const AssetRef& b) { return a.ID < b.ID; });
    return out;
  }

  // Sends nothing: the link stored by discovery is the source, and an asset without one is an
  // error the user can act on.
  Result<Source> ResolveSource(const Context&, const AssetRef& asset) override {
    if (asset.URL.empty()) {
      return Fail(Errorf("素材 %s 平台未返回文件直链（可能缺少「敏感物料授权」——请在面板重新授权，勾选敏感物料授权项）",
                         asset.ID));
    }
    // Images have no format field to go by here, so the extension comes from the link, and the
    // file name stays empty.
    if (asset.Type == "image") return Source{asset.URL, "", imageExt(asset.URL)};
    std::string ext = "mp4";
    if (asset.Extra) {
      if (const json::Value* f = asset.Extra->Find("format"); f && f->is_string()) {
        // ".MOV" becomes ".mov", then "mov", and is accepted; "html" fails the list and leaves
        // "mp4" in place.
        std::string lower = strings::AsciiLower(*f->if_string());
        if (lower.starts_with(".")) lower.erase(0, 1);
        if (KnownVideoFormat(lower)) ext = lower;
      }
    }
    return Source{asset.URL, asset.Name, ext};
  }

  Result<std::vector<AdInsight>> Insights(const Context& ctx, const std::vector<std::string>& ids, SysTime first,
                                          SysTime last) override {
    Result<std::vector<PlatformAccount>> advertisers = AdvertiserList(ctx, ids);
    if (!advertisers) return Fail(advertisers.error());
    std::vector<AdInsight> out;
    for (const PlatformAccount& a : *advertisers) {
      Result<std::vector<AdInsight>> rows = AccountInsights(ctx, a.ID, first, last);
      if (!rows) return Fail(Errorf("账户 %s: %w", a.ID, rows.error()));
      out.insert(out.end(), rows->begin(), rows->end());
    }
    return out;
  }

 private:
  // Check and refresh happen under one lock. A second caller waits, then finds the new token
  // fresh; with separate locks both could spend the same refresh token.
  Result<void> ensureToken(const Context& ctx) {
    std::lock_guard lock(mu_);
    daemoncfg::AdSyncAccount& a = s_.account;
    // EnsureFresh updates these account fields in place, which is why call() can read the new
    // token from s_.account afterwards.
    return EnsureFresh(
        {a.OceanAccessToken, a.OceanRefreshToken, a.OceanTokenExpiresAt}, s_.clock->Now(),
        [&]() -> Result<FreshTokens> {
          Result<oceanTokenSet> t = oceanRefresh(ctx, *s_.client, s_.base, a.OceanAppID, a.OceanSecret,
                                                 a.OceanRefreshToken);
          if (!t) return Fail(t.error());
          return FreshTokens{t->access_token, t->refresh_token, t->expires_in};
        },
        s_.saver, a.ID, "刷新巨量 token 失败（refresh_token 可能已失效，请在面板重新授权）");
  }

  // One GET of `path`; the envelope's data when it succeeded.
  Result<json::Value> call(const Context& ctx, const std::string& path, const Query& query) {
    // Checked per request and not once per run, because a long listing can outlast the token.
    if (auto r = ensureToken(ctx); !r) return Fail(r.error());
    std::string url = s_.base + path;
    if (!query.empty()) url += "?" + QueryText(query);
    std::string token;
    {
      // Only the copy is made under the lock. Holding it while sending would make parallel
      // requests queue behind each other.
      std::lock_guard lock(mu_);
      token = s_.account.OceanAccessToken;
    }
    std::string retry_after;
    // Data requests get one attempt; a 503 goes straight back to the caller as a status error that
    // carries retry_after.
    auto resp = sendOnce(ctx, *s_.client, "GET", url, {{"Access-Token", token}}, std::nullopt, kMaxResponseBytes,
                         &retry_after);
    // The token is masked out of the transport error before that text travels up to callers.
    if (!resp) return Fail(MaskSecrets(resp.error(), {token}));
    if (resp->first < 200 || resp->first > 299) return Fail(MakeStatusError(resp->first, resp->second, retry_after));
    Result<json::Value> v = ParseReply(resp->second);
    if (!v || !v->is_object()) return Fail(Errorf("解析响应失败: %w", v ? Error("json: reply is not an object") : v.error()));
    const json::Value* code = v->Find("code");
    if (!IsInt(code)) return Fail(Errorf("解析响应失败: %w", Error("json: cannot unmarshal code into an integer")));
    // HTTP success is not enough: a 200 reply with code 40001 is still a failure, reported with
    // the platform's message.
    if (int64_t c = flexInt64(code); c != 0) return Fail(Errorf("巨量开放平台错误 %d: %s", c, Text(&*v, "message")));
    const json::Value* data = v->Find("data");
    return data ? *data : json::Value();
  }

  // Reads every page of `path`, handing each row to `row`.
  Result<void> listPages(const Context& ctx, const std::string& path, Query query,
                         const std::function<void(const json::Value&)>& row) {
    PageGuard guard;
    for (;;) {
      // The guard sees the full query before each send. If cursor 7 is answered with cursor 7
      // again, the next query equals the last one and the loop ends with an error instead of
      // running forever.
      if (auto g = guard.Next(QueryText(query)); !g) return g;
      Result<json::Value> data = call(ctx, path, query);
      if (!data) return Fail(data.error());
      if (!ListPageShapeOK(*data)) return Fail(Errorf("解析响应 data 失败: %w", Error("json: not a list page")));
      const json::Array& rows = Elements(&*data, "list");
      // Rows are handed over before the next page is known to load, so on an error the callers
      // must drop what they collected, as they do by returning the failure.
      for (const json::Value& r : rows) row(r);
      const json::Value* page = Member(&*data, "page_info");
      // When a reply has both kinds of paging, page_info decides and the cursor is ignored.
      if (page && !page->is_null()) {
        const int64_t p = flexInt64(Member(page, "page"));
        const int64_t t = flexInt64(Member(page, "total_page"));
        // Page 0 gives no position to advance from, so reading stops even if total_page is 3.
        if (p == 0) return {};
        if (t > 0 && p >= t) return {};
        // No page can follow the largest number there is.
        if (p == std::numeric_limits<int64_t>::max()) return {};
        // No page count to go by (empty replies give 0): read on until a
        // page comes back empty.
        if (t <= 0 && rows.empty()) return {};
        // Counts from the page the reply names, not from a local counter: page 1 of 3 leads to a
        // request with page=2, and page 3 has ended the loop above.
        query["page"] = std::to_string(p + 1);
        continue;
      }
      const json::Value* cursor = Member(&*data, "cursor_info");
      const json::Value* more = Member(cursor, "has_more");
      if (more && more->is_bool() && *more->if_bool()) {
        // The reply's cursor replaces the previous one while the other parameters stay: cursor 55
        // with has_more true sends cursor=55 next.
        query["cursor"] = std::to_string(flexInt64(Member(cursor, "cursor")));
        continue;
      }
      return {};
    }
  }

  Result<std::vector<PlatformAccount>> AdvertiserList(const Context& ctx, const std::vector<std::string>& ids) {
    std::vector<PlatformAccount> out;
    if (!ids.empty()) {
      for (const std::string& id : ids) {
        // Given ids are used without asking the platform, so they have no names. "act_123-45"
        // becomes "12345". If all are blank the result is empty; it does not fall back to every
        // advertiser.
        if (std::string t = trimAccountID(id); !t.empty()) out.push_back({t, "", ""});
      }
      return out;
    }
    // This path has no flavour prefix and is read in a single request without paging.
    Result<json::Value> data = call(ctx, "/open_api/oauth2/advertiser/get/", {});
    if (!data) return Fail(data.error());
    if (!AdvertisersShapeOK(*data)) {
      return Fail(Errorf("解析响应 data 失败: %w", Error("json: not an advertiser list")));
    }
    for (const json::Value& row : Elements(&*data, "list")) {
      out.push_back({flexString(Member(&row, "advertiser_id")), Text(&row, "advertiser_name"), ""});
    }
    return out;
  }

  static AssetRef AssetOf(const json::Value& row, std::string type) {
    AssetRef a;
    a.ID = flexString(Member(&row, "id"));
    a.Type = std::move(type);
    a.Name = Text(&row, "filename");
    // The fallback keeps the name non-empty, for example "视频 v_a" for a video without a filename.
    if (a.Name.empty()) a.Name = (a.Type == "video" ? "视频 " : "图片 ") + a.ID;
    a.URL = flexString(Member(&row, "url"));
    json::Object extra;
    // Values are stored as text, so a duration of 12.5 becomes "12.5". Empty ones are left out,
    // but Extra itself is set even when nothing was found.
    for (std::string_view k : {"format", "duration", "poster_url", "material_id"}) {
      if (std::string v = flexString(Member(&row, k)); !v.empty()) extra.Set(std::string(k), v);
    }
    a.Extra = std::move(extra);
    return a;
  }

  // The order of the listings matters: campaign names must be known before ads are read, ads
  // before creatives attach to them, and videos before pseudo-ads are built.
  Result<Discovery> DiscoverAccount(const Context& ctx, const std::string& id) {
    const std::string prefix(f_.prefix);
    // listPages takes its query by value, so page numbers from one listing do not leak into the
    // next.
    const Query first = {{"advertiser_id", id}, {"page_size", "100"}};
    std::map<std::string, std::string> campaign_names;
    if (f_.campaigns) {
      auto r = listPages(ctx, prefix + "/campaign/get/", first, [&](const json::Value& row) {
        if (std::string c = flexString(Member(&row, "campaign_id")); !c.empty()) {
          campaign_names[c] = Text(&row, "campaign_name");
        }
      });
      if (!r) return Fail(Errorf("拉取广告系列: %w", r.error()));
    }
    std::map<std::string, Ad> ads;
    std::vector<std::string> order;
    auto r = listPages(ctx, prefix + "/ad/get/", first, [&](const json::Value& row) {
      std::string ad_id = flexString(Member(&row, "ad_id"));
      if (ad_id.empty()) return;
      Ad ad;
      ad.ID = ad_id;
      ad.Name = Text(&row, "ad_name");
      ad.Status = Text(&row, "status");
      ad.CampaignID = flexString(Member(&row, "campaign_id"));
      if (f_.campaigns) {
        auto it = campaign_names.find(ad.CampaignID);
        // An ad whose campaign was not listed keeps its CampaignID and an empty name.
        if (it != campaign_names.end()) ad.CampaignName = it->second;
      }
      ads[ad_id] = std::move(ad);
      order.push_back(ad_id);
    });
    if (!r) return Fail(Errorf("拉取广告列表: %w", r.error()));
    std::vector<AssetRef> assets;
    std::map<std::string, std::string> materials;  // material id → video id
    r = listPages(ctx, prefix + std::string(f_.video_list), first, [&](const json::Value& row) {
      AssetRef a = AssetOf(row, "video");
      if (a.ID.empty()) return;
      // Used only by the flavour without creatives. A material id listed twice stays tied to its
      // last video.
      if (std::string m = flexString(Member(&row, "material_id")); !m.empty()) materials[m] = a.ID;
      assets.push_back(std::move(a));
    });
    if (!r) return Fail(Errorf("拉取视频素材: %w", r.error()));
    r = listPages(ctx, prefix + std::string(f_.image_list), first, [&](const json::Value& row) {
      AssetRef a = AssetOf(row, "image");
      if (!a.ID.empty()) assets.push_back(std::move(a));
    });
    if (!r) return Fail(Errorf("拉取图片素材: %w", r.error()));
    if (f_.creatives) {
      r = listPages(ctx, prefix + "/creative/get/", first, [&](const json::Value& row) {
        auto it = ads.find(flexString(Member(&row, "ad_id")));
        // Creatives of ads absent from the ad list are dropped; no ad is made up for them.
        if (it == ads.end()) return;
        Ad& ad = it->second;
        // The first creative with an id names the ad, while assets are collected from all of its
        // creatives.
        if (std::string c = flexString(Member(&row, "creative_id")); !c.empty() && ad.CreativeID.empty()) {
          ad.CreativeID = c;
        }
        // Ids are appended as found, repeats included: one that appears on the row and again under
        // "materials" is in the list twice.
        auto add = [&](const json::Value* from) {
          for (std::string_view k : {"video_id", "image_id"}) {
            if (std::string v = flexString(Member(from, k)); !v.empty()) ad.AssetIDs.push_back(v);
          }
        };
        add(&row);
        const json::Value* list = Member(&row, "materials");
        if (list && list->is_array()) {
          for (const json::Value& m : *list->if_array()) {
            if (m.is_object()) add(&m);
          }
        }
      });
      if (!r) return Fail(Errorf("拉取创意关联: %w", r.error()));
    } else {
      for (const auto& [material, video] : materials) {
        std::string name;
        for (const AssetRef& a : assets) {
          if (a.ID == video) {
            name = a.Name;
            break;
          }
        }
        Ad ad;
        // Material 9 of a video named "a.mp4" becomes ad "material:9", named "a.mp4（素材维度）". The
        // prefix keeps it apart from a real ad with id 9.
        ad.ID = "material:" + material;
        ad.Name = name.empty() ? "素材 " + material : name + "（素材维度）";
        ad.CampaignName = "素材维度";
        ad.AssetIDs = {video};
        if (!ads.count(ad.ID)) order.push_back(ad.ID);
        ads[ad.ID] = std::move(ad);
      }
    }
    Discovery out;
    std::set<std::string> listed;
    for (const std::string& ad_id : order) {
      // A repeated id keeps its first place and its last record.
      if (listed.insert(ad_id).second) out.ads.push_back(ads[ad_id]);
    }
    // Repeated assets are still in here; Discover removes them across all advertisers at once.
    out.assets = std::move(assets);
    return out;
  }

  Result<std::vector<AdInsight>> AccountInsights(const Context& ctx, const std::string& id, SysTime first,
                                                 SysTime last) {
    Query base = {{"page_size", "200"},
                  {"advertiser_id", id},
                  {"start_date", LocalDay(first)},
                  {"end_date", LocalDay(last)},
                  {"fields", oceanJSONArr({"ad_id", "stat_time_day", "cost", std::string(f_.show), std::string(f_.click),
                                           "convert_cnt"})}};
    if (f_.group_by) base["group_by"] = oceanJSONArr({"STAT_GROUP_BY_FIELD_ID", "STAT_GROUP_BY_FIELD_STAT_TIME_DAY"});
    std::vector<AdInsight> out;
    for (std::string_view report : f_.reports) {
      const std::string path = std::string(f_.prefix) + std::string(report);
      const bool material = report == "/report/material/get/";
      std::vector<AdInsight> rows;
      auto r = listPages(ctx, path, base, [&](const json::Value& row) {
        AdInsight in = oceanRowInsight(row);
        // A row without an ad or a day cannot be assigned to anything and is skipped.
        if (in.AdID.empty() || in.Date.empty()) return;
        // Must stay the same prefix as in DiscoverAccount, or material metrics would match no ad.
        if (material) in.AdID = "material:" + in.AdID;
        rows.push_back(std::move(in));
      });
      if (!r) return Fail(Errorf("拉取报表 %s: %w", path, r.error()));
      out.insert(out.end(), rows.begin(), rows.end());
    }
    return out;
  }

  static AdInsight oceanRowInsight(const json::Value& row) {
    AdInsight in;
    in.AdID = flexString(Member(&row, "ad_id"));
    // Material report rows may carry only material_id; AccountInsights adds the prefix afterwards.
    if (in.AdID.empty()) in.AdID = flexString(Member(&row, "material_id"));
    in.Date = flexString(Member(&row, "stat_time_day"));
    in.Impressions = flexInt64(Member(&row, "show_cnt"));
    // Zero under the first name falls through to the other spelling, so {"show":4} gives 4
    // impressions. Clicks and conversions follow the same rule.
    if (in.Impressions == 0) in.Impressions = flexInt64(Member(&row, "show"));
    in.Clicks = flexInt64(Member(&row, "click_cnt"));
    if (in.Clicks == 0) in.Clicks = flexInt64(Member(&row, "click"));
    // Yuan to millionths: 12.34 becomes 12340000.
    in.CostMicros = yuanToMicros(Member(&row, "cost"));
    in.Conversions = flexFloat64(Member(&row, "convert_cnt"));
    if (in.Conversions == 0) in.Conversions = flexFloat64(Member(&row, "convert"));
    in.Raw = json::Serialize(row).value_or("{}");
    return in;
  }

  ProviderSetup s_;  // the token fields of s_.account are guarded by mu_
  // Refers to one of the two constants above, which outlive every provider.
  const Flavour& f_;
  std::mutex mu_;  // held across a whole refresh, its waits and the saver included
};

}  // namespace

Result<std::unique_ptr<Provider>> MakeOceanEngineProvider(ProviderSetup setup) {
  return std::unique_ptr<Provider>(std::make_unique<oceanProvider>(std::move(setup), kOceanName));
}

Result<std::unique_ptr<Provider>> MakeQianchuanProvider(ProviderSetup setup) {
  return std::unique_ptr<Provider>(std::make_unique<oceanProvider>(std::move(setup), kQianchuan));
}

}  // namespace tavik::adsync::internal
