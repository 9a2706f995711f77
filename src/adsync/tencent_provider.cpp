// The Tencent Ads provider: Marketing API v3.0 lists and daily reports of the
// configured ad accounts, with a rotating access token refreshed under the
// provider's lock. Data requests carry the token, a timestamp and a fresh
// nonce in the query and ignore the caller's cancellation, so the paging
// checks it before every page instead.
#include <algorithm>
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
#include "platform/http/client.h"
#include "platform/http/url.h"
#include "platform/json/writer.h"

namespace tavik::adsync::internal {
namespace {

using Query = std::map<std::string, std::string>;

// Absent and null pass, because the envelope and paging fields are optional. A quoted number such
// as "5" fails, and a number kept as raw text must also read as an integer through Atoi.
bool IsIntValue(const json::Value* v) {
  if (!v || v->is_null()) return true;
  if (!v->is_number()) return false;
  const json::RawNumber* r = v->if_raw_number();
  return !r || strconv::Atoi(r->text).has_value();
}

// Looks over the whole page before listPages hands out a row, so a malformed page fails as a unit
// instead of delivering its first few rows. Null data and a null or absent list or page_info are
// accepted as an empty or unpaged reply.
bool PageShapeOK(const json::Value& data) {
  if (data.is_null()) return true;
  if (!data.is_object()) return false;
  const json::Value* list = data.Find("list");
  if (list && !list->is_null()) {
    if (!list->is_array()) return false;
    for (const json::Value& row : *list->if_array()) {
      if (!row.is_object()) return false;
    }
  }
  const json::Value* page = data.Find("page_info");
  if (page && !page->is_null()) {
    if (!page->is_object()) return false;
    // Find yields null for a missing key, which IsIntValue accepts, so a page_info holding just
    // total_page is enough.
    for (std::string_view k : {"page", "page_size", "total_number", "total_page"}) {
      if (!IsIntValue(page->Find(k))) return false;
    }
  }
  return true;
}

// Discover and Insights go through listPages, which sends each page with call; Verify uses call
// directly, and call begins with ensureToken. Accounts are handled one after another and the first
// failure ends the whole operation, so results from earlier accounts are discarded rather than
// returned as a partial success.
class tencentProvider final : public Provider {
 public:
  explicit tencentProvider(ProviderSetup setup) : s_(std::move(setup)) {}

  std::string Platform() const override { return "tencent"; }

  // Requests a one-row page of videos per configured account and looks only at whether the call
  // succeeds. The ids returned are the normalised ones, and the other two fields stay empty.
  Result<std::vector<PlatformAccount>> Verify(const Context& ctx) override {
    std::vector<std::string> ids = accountIDs({});
    if (ids.empty()) {
      return Fail(Error("腾讯账号未配置广告账户 ID（授权响应中的 account_id，保存授权码后自动回填，也可手工填写）"));
    }
    std::vector<PlatformAccount> out;
    for (const std::string& id : ids) {
      // The data request in call does not see the cancellation, so a stopped run has to be caught
      // between accounts.
      if (auto err = ctx.Err()) return Fail(*err);
      Result<json::Value> r = call(ctx, "/videos/get", {{"account_id", id}, {"page", "1"}, {"page_size", "1"}});
      if (!r) return Fail(Errorf("账户 %s: %w", id, r.error()));
      out.push_back({id, "", ""});
    }
    return out;
  }

  // Merges the accounts' results: ads are appended as they come, while assets are kept once per
  // ID, with the first account that returned an asset winning.
  Result<Discovery> Discover(const Context& ctx, const std::vector<std::string>& given) override {
    std::vector<std::string> ids = accountIDs(given, true);
    if (ids.empty()) return Fail(Error("腾讯账号未配置广告账户 ID（授权响应中的 account_id）"));
    Discovery out;
    std::set<std::string> taken;
    for (const std::string& id : ids) {
      Result<Discovery> one = DiscoverAccount(ctx, id);
      if (!one) return Fail(Errorf("账户 %s: %w", id, one.error()));
      for (Ad& ad : one->ads) out.ads.push_back(std::move(ad));
      for (AssetRef& a : one->assets) {
        // insert reports true in second just for an ID not met before. The set holds its own copy,
        // so moving the asset out afterwards does not disturb it.
        if (taken.insert(a.ID).second) out.assets.push_back(std::move(a));
      }
    }
    // IDs compare as text, not as numbers: "8801" comes before "img9", and "10" before "9". The
    // result therefore does not depend on the order of the accounts.
    std::stable_sort(out.assets.begin(), out.assets.end(),
                     [](const AssetRef& a, const AssetRef& b) { return a.ID < b.ID; });
    return out;
  }

  // Works from the asset alone and sends no request. An image gets an empty file name and an
  // extension taken from its URL; any other type is treated as an mp4 named after the asset.
  Result<Source> ResolveSource(const Context&, const AssetRef& asset) override {
    if (asset.URL.empty()) return Fail(Errorf("素材 %s 平台未返回可下载地址（preview_url 为空，可能已被删除）", asset.ID));
    if (asset.Type == "image") return Source{asset.URL, "", imageExt(asset.URL)};
    return Source{asset.URL, asset.Name, "mp4"};
  }

  // Reads two reports per account, first by ad group and then by video, and returns them in that
  // order in one list.
  Result<std::vector<AdInsight>> Insights(const Context& ctx, const std::vector<std::string>& given, SysTime first,
                                          SysTime last) override {
    std::vector<std::string> ids = accountIDs(given, true);
    if (ids.empty()) return Fail(Error("腾讯账号未配置广告账户 ID"));
    std::string range;
    json::Writer w(range);
    // The range is serialised once and reused by every request. Both ends are local calendar days,
    // so equal first and last ask for a single day.
    w.BeginObject().Key("start_date").String(LocalDay(first)).Key("end_date").String(LocalDay(last)).EndObject();
    std::vector<AdInsight> out;
    for (const std::string& id : ids) {
      for (std::string_view level : {"REPORT_LEVEL_ADGROUP", "REPORT_LEVEL_MATERIAL_VIDEO"}) {
        std::vector<AdInsight> rows;
        const bool video_level = level == "REPORT_LEVEL_MATERIAL_VIDEO";
        auto r = listPages(
            ctx, "/daily_reports/get",
            [&] {
              return Query{{"account_id", id},
                           {"level", std::string(level)},
                           {"date_range", range},
                           {"group_by", oceanJSONArr({"date"})},
                           {"fields", oceanJSONArr({"impression", "click", "cost", "conversion"})}};
            },
            [&](const json::Value& row) {
              AdInsight in;
              in.AdID = flexString(Member(&row, "adgroup_id"));
              if (video_level) {
                // The "video:" prefix is the one DiscoverAccount gives its pseudo ads, so the row
                // for video 8801 belongs to the ad "video:8801". Changing one prefix without the
                // other would separate reports from ads. A row without video_id keeps its
                // adgroup_id.
                if (std::string v = flexString(Member(&row, "video_id")); !v.empty()) in.AdID = "video:" + v;
              }
              in.Date = flexString(Member(&row, "date"));
              in.Impressions = flexInt64(Member(&row, "impression"));
              in.Clicks = flexInt64(Member(&row, "click"));
              // Cost goes from fen, hundredths of a yuan, to millionths: 123 fen become 1,230,000
              // micros.
              in.CostMicros = fenToMicros(Member(&row, "cost"));
              in.Conversions = flexFloat64(Member(&row, "conversion"));
              // The complete row is kept beside the parsed fields; if it can't be serialised, "{}"
              // stands in and the row still counts.
              in.Raw = json::Serialize(row).value_or("{}");
              // A row without an ad id or a date can't be assigned to anything and is dropped
              // without an error.
              if (!in.AdID.empty() && !in.Date.empty()) rows.push_back(std::move(in));
            });
        if (!r) return Fail(Errorf("账户 %s 报表 %s: %w", id, level, r.error()));
        out.insert(out.end(), rows.begin(), rows.end());
      }
    }
    return out;
  }

 private:
  // The given ids, else the configured ones, normalised; a given list of
  // blanks yields none.
  std::vector<std::string> accountIDs(const std::vector<std::string>& given, bool use_given = false) const {
    // The choice is made before trimming: {" "} counts as given, so the caller fails instead of
    // silently reading all configured accounts.
    const std::vector<std::string>& from = use_given && !given.empty() ? given : s_.account.AdAccountIDs;
    std::vector<std::string> out;
    for (const std::string& id : from) {
      if (std::string t = trimAccountID(id); !t.empty()) out.push_back(std::move(t));
    }
    return out;
  }

  // The lock spans both the expiry check and the refresh, so two threads can't spend the same
  // refresh token; the second waits and then sees the new expiry. The mutex is not recursive, so
  // the saver must not call back into a method that sends requests.
  Result<void> ensureToken(const Context& ctx) {
    std::lock_guard lock(mu_);
    daemoncfg::AdSyncAccount& a = s_.account;
    return EnsureFresh(
        {a.TencentAccessToken, a.TencentRefreshToken, a.TencentTokenExpiresAt}, s_.clock->Now(),
        [&]() -> Result<FreshTokens> {
          // Runs only when the token is due. It receives ctx, unlike the data requests sent by
          // call.
          Result<tencentTokenSet> t = tencentRefresh(ctx, *s_.client, s_.base, a.TencentClientID,
                                                     a.TencentClientSecret, a.TencentRefreshToken);
          if (!t) return Fail(t.error());
          return FreshTokens{t->access_token, t->refresh_token, t->expires_in};
        },
        s_.saver, a.ID, "刷新腾讯 token 失败（refresh_token 可能已作废，请在面板重新授权）");
  }

  // One GET of `path`; the envelope's data when it succeeded. Sent without
  // the caller's context: it ends with the reply or the client's time-out.
  Result<json::Value> call(const Context& ctx, const std::string& path, Query query) {
    if (auto r = ensureToken(ctx); !r) return Fail(r.error());
    {
      // ensureToken has released the lock by now, so the token is copied under it again. The
      // request itself runs unlocked and a slow reply does not hold up other threads.
      std::lock_guard lock(mu_);
      query["access_token"] = s_.account.TencentAccessToken;
    }
    query["timestamp"] = std::to_string(
        std::chrono::duration_cast<std::chrono::seconds>(s_.clock->Now().time_since_epoch()).count());
    // Set on each call, so every page of a list has its own nonce and timestamp.
    query["nonce"] = randomNonce();
    std::vector<std::pair<std::string, std::string>> pairs(query.begin(), query.end());
    const std::string url = s_.base + "/v3.0" + path + "?" + http::EncodeQuery(pairs);
    std::string retry_after;
    auto resp = sendOnce(Context{}, *s_.client, "GET", url, {}, std::nullopt, kMaxResponseBytes, &retry_after);
    // A transport error may quote the URL, whose query contains the access token, so it is masked
    // before it can reach a log or a user.
    if (!resp) return Fail(MaskURLSecrets(resp.error(), url));
    if (resp->first < 200 || resp->first > 299) return Fail(MakeStatusError(resp->first, resp->second, retry_after));
    Result<json::Value> v = ParseReply(resp->second);
    if (!v || !v->is_object()) {
      return Fail(Errorf("解析响应失败: %w", v ? Error("json: reply is not an object") : v.error()));
    }
    const json::Value* code = v->Find("code");
    if (!IsIntValue(code)) return Fail(Errorf("解析响应失败: %w", Error("json: cannot unmarshal code into an integer")));
    if (int64_t c = flexInt64(code); c != 0) return Fail(Errorf("腾讯广告平台错误 %d: %s", c, Text(&*v, "message")));
    const json::Value* data = v->Find("data");
    // A successful reply without data is not an error; it gives a default Value.
    return data ? *data : json::Value();
  }

  // Rows reach the callback page by page, so a failure on page 3 comes after pages 1 and 2 were
  // delivered. Callers must drop what they gathered when this fails, as the ones here do.
  Result<void> listPages(const Context& ctx, const std::string& path, const std::function<Query()>& build,
                         const std::function<void(const json::Value&)>& row) {
    for (int n = 1;; ++n) {
      // The request itself ignores cancellation; a stopping run ends here.
      if (auto err = ctx.Err()) return Fail(*err);
      // Stops a list whose page count never lets it end. The message spells the limit out, so it
      // has to change together with kMaxListPages.
      if (n > kMaxListPages) return Fail(Error("分页超过 10000 页仍未结束，已停止读取"));
      // call consumes the query, so each page starts from a newly built one.
      Query q = build();
      q["page"] = std::to_string(n);
      q["page_size"] = "100";
      Result<json::Value> data = call(ctx, path, std::move(q));
      if (!data) return Fail(data.error());
      if (!PageShapeOK(*data)) return Fail(Errorf("解析响应 data 失败: %w", Error("json: not a list page")));
      const json::Array& rows = Elements(&*data, "list");
      for (const json::Value& r : rows) row(r);
      const json::Value* page = Member(&*data, "page_info");
      // No page_info means the reply was the entire list.
      if (!page || page->is_null()) return {};
      const int64_t total = flexInt64(Member(page, "total_page"));
      // With total_page 3, pages 1 and 2 continue and page 3 returns.
      if (total > 0 && n >= total) return {};
      // Without a page count (empty replies give 0) the list ends at the
      // first empty page.
      if (total <= 0 && rows.empty()) return {};
    }
  }

  // Reads ads, videos and images in turn, then adds one pseudo ad per video so that video-level
  // report rows have an ad to belong to.
  Result<Discovery> DiscoverAccount(const Context& ctx, const std::string& id) {
    auto build = [&] { return Query{{"account_id", id}}; };
    Discovery out;
    auto r = listPages(ctx, "/ads/get", build, [&](const json::Value& row) {
      std::string ad_id = flexString(Member(&row, "ad_id"));
      if (ad_id.empty()) return;
      out.ads.push_back(Ad{ad_id, Text(&row, "ad_name"), Text(&row, "configured_status"),
                           flexString(Member(&row, "campaign_id")), "", flexString(Member(&row, "adcreative_id")), {}});
    });
    if (!r) return Fail(Errorf("拉取广告列表: %w", r.error()));
    std::vector<AssetRef> videos;
    r = listPages(ctx, "/videos/get", build, [&](const json::Value& row) {
      AssetRef a;
      a.ID = flexString(Member(&row, "video_id"));
      if (a.ID.empty()) return;
      a.Type = "video";
      a.Name = Text(&row, "description");
      // The name must not stay empty: it becomes the file name in ResolveSource and part of the
      // pseudo ad's name.
      if (a.Name.empty()) a.Name = "视频 " + a.ID;
      a.URL = flexString(Member(&row, "preview_url"));
      json::Object extra;
      for (std::string_view k : {"key_frame_image_url", "type", "signature"}) {
        if (std::string v = flexString(Member(&row, k)); !v.empty()) extra.Set(std::string(k), v);
      }
      if (int64_t size = flexInt64(Member(&row, "file_size")); size > 0) extra.Set("file_size", size);
      // Set even when nothing was collected, so a video always has an object here, while images
      // leave Extra unset.
      a.Extra = std::move(extra);
      videos.push_back(std::move(a));
    });
    if (!r) return Fail(Errorf("拉取视频素材: %w", r.error()));
    std::vector<AssetRef> images;
    r = listPages(ctx, "/images/get", build, [&](const json::Value& row) {
      AssetRef a;
      a.ID = flexString(Member(&row, "image_id"));
      if (a.ID.empty()) return;
      a.Type = "image";
      a.Name = Text(&row, "description");
      if (a.Name.empty()) a.Name = "图片 " + a.ID;
      a.URL = flexString(Member(&row, "preview_url"));
      images.push_back(std::move(a));
    });
    if (!r) return Fail(Errorf("拉取图片素材: %w", r.error()));
    // Must run before videos is moved into out.assets, or the loop would find no videos left to
    // turn into ads.
    for (const AssetRef& v : videos) {
      out.ads.push_back(Ad{"video:" + v.ID, v.Name + "（素材维度）", "", "", "素材维度", "", {v.ID}});
    }
    out.assets = std::move(videos);
    out.assets.insert(out.assets.end(), images.begin(), images.end());
    return out;
  }

  ProviderSetup s_;  // the token fields of s_.account are guarded by mu_
  std::mutex mu_;    // held across a whole refresh and the saver call
};

}  // namespace

// The provider takes over the setup, but the clock it points to has to outlive it, since every
// request reads the time.
Result<std::unique_ptr<Provider>> MakeTencentProvider(ProviderSetup setup) {
  return std::unique_ptr<Provider>(std::make_unique<tencentProvider>(std::move(setup)));
}

}  // namespace tavik::adsync::internal
