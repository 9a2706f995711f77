// The Google Ads provider: GAQL queries through the REST search stream of
// API v25, with an access token from the OAuth refresh-token grant cached
// until two minutes before it expires. Its requests carry headers of their
// own and are never retried; non-success statuses still read as
// httpStatusError.
#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "adsync/api_client.h"
#include "adsync/flex.h"
#include "adsync/internal/constructors.h"
#include "adsync/internal/platform_helpers.h"
#include "adsync/store.h"
#include "adsync/token_platforms.h"
#include "base/format.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "platform/http/client.h"
#include "platform/http/url.h"
#include "platform/json/parse.h"
#include "platform/json/writer.h"

namespace tavik::adsync::internal {
namespace {

// 1 MiB, 1048576 bytes. The token and customer-list calls hand it to sendOnce; searchStream passes
// 0 there and cuts a failing body to this size itself.
constexpr size_t kSmallReply = size_t{1} << 20;
constexpr auto kRenewEarly = std::chrono::seconds(120);
// Part of the query text as sent, which the tests compare byte for byte.
constexpr std::string_view kGAQLJoin = "\n\t\t";

// Joins the lines with kGAQLJoin between them: "SELECT a" and "FROM b" become "SELECT a", a
// newline, two tabs, then "FROM b". The result is an owned copy, so the views passed in need to
// live only for the call.
std::string GAQL(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (std::string_view l : lines) {
    if (!out.empty()) out += kGAQLJoin;
    out += l;
  }
  return out;
}

// A row's value at a path of members, or null.
const json::Value* At(const json::Value& row, std::initializer_list<std::string_view> path) {
  const json::Value* v = &row;
  for (std::string_view k : path) {
    v = Member(v, k);
    if (!v) return nullptr;
  }
  // The result may point to a JSON null, which differs from the nullptr of a missing member; the
  // readers below test for both.
  return v;
}

// Reads typed values from a row, remembering whether one had the wrong type:
// such a row is skipped, as a row that does not decode.
class RowReader {
 public:
  explicit RowReader(const json::Value& row) : row_(row) {}
  // A missing member or a JSON null reads as "" and leaves the row good. Any other kind marks it
  // bad, so an id sent as the number 501 instead of "501" makes the callers skip the row.
  std::string Text(std::initializer_list<std::string_view> path) {
    const json::Value* v = At(row_, path);
    if (!v || v->is_null()) return "";
    if (!v->is_string()) {
      bad_ = true;
      return "";
    }
    return *v->if_string();
  }
  // 64-bit counts arrive as decimal texts (the protocol-buffer JSON form)
  // or, from some writers, as numbers; both read.
  int64_t Int(std::initializer_list<std::string_view> path) {
    const json::Value* v = At(row_, path);
    if (!v || v->is_null()) return 0;
    if (v->is_number()) {
      // A number whose text Atoi refuses spoils the row, although flexInt64 still supplies a
      // return value; callers must look at ok() before using it.
      if (const json::RawNumber* r = v->if_raw_number(); r && !strconv::Atoi(r->text)) bad_ = true;
      return flexInt64(v);
    }
    // The text "1200" reads as 1200. Text that does not parse falls through to the lines below and
    // marks the row bad, rather than passing for a zero count.
    if (const std::string* s = v->if_string()) {
      if (Result<int64_t> n = strconv::Atoi(*s)) return *n;
    }
    bad_ = true;
    return 0;
  }
  // Unlike Int, this takes JSON numbers only: 2.5 reads, while the text "2.5" marks the row bad.
  double Float(std::initializer_list<std::string_view> path) {
    const json::Value* v = At(row_, path);
    if (!v || v->is_null()) return 0;
    if (!v->is_number()) {
      bad_ = true;
      return 0;
    }
    return flexFloat64(v);
  }
  // The flag is never reset, so one test after the last read covers every read before it.
  bool ok() const { return !bad_; }

 private:
  // Held by reference: the reader must not outlive the row, which holds here because both live
  // within one row callback.
  const json::Value& row_;
  bool bad_ = false;
};

// Every public query follows one path: customerIDs picks the customers, searchStream runs a query
// for each, and a callback decodes rows through RowReader. The cached token is the only state that
// changes between calls.
class googleProvider final : public Provider {
 public:
  explicit googleProvider(ProviderSetup setup) : s_(std::move(setup)) {}

  std::string Platform() const override { return "google"; }

  // Returns the cached token or exchanges the refresh token for a new one. Concurrent callers wait
  // on the lock while one exchange runs and then find its token in the cache. The mutex is not
  // recursive, so a caller must not hold mu_. Every failure returns before the cache is written,
  // so the next call tries again.
  Result<std::string> accessToken(const Context& ctx) {
    std::lock_guard lock(mu_);
    if (!token_.empty() && s_.clock->Now() < token_expiry_) return token_;
    // The values need form encoding, since a raw & or = inside a secret would split the field:
    // "s3cret&=" is sent as "s3cret%26%3D".
    const std::string form = http::EncodeQuery({{"client_id", s_.account.ClientID},
                                                {"client_secret", s_.account.ClientSecret},
                                                {"grant_type", "refresh_token"},
                                                {"refresh_token", s_.account.RefreshToken}});
    std::string retry_after;
    auto resp = sendOnce(ctx, *s_.client, "POST", s_.token_base + "/token",
                         {{"Content-Type", "application/x-www-form-urlencoded"}}, form, kSmallReply, &retry_after);
    // The request body carries both of these values, so a transport error passes through
    // MaskSecrets before it goes up to the caller.
    if (!resp) return Fail(MaskSecrets(resp.error(), {s_.account.ClientSecret, s_.account.RefreshToken}));
    if (resp->first != 200) return Fail(MakeStatusError(resp->first, resp->second, retry_after));
    Result<json::Value> v = ParseReply(resp->second);
    if (!v) return Fail(v.error());
    const json::Value* expires = Member(&*v, "expires_in");
    // A missing or null lifetime is accepted, but one of another kind, such as the text "3600",
    // fails the exchange before anything is cached.
    if (expires && !expires->is_null() && !expires->is_number()) {
      return Fail(Errorf("json: cannot unmarshal %s into field \"expires_in\" of type integer",
                         json::Value::KindName(expires->kind())));
    }
    std::string token = Text(&*v, "access_token");
    // A 200 reply without a token is a failure too; caching "" would only look like an empty cache
    // to the test at the top.
    if (token.empty()) return Fail(Error("OAuth 换取 access token 失败（检查 refresh_token 与 client 凭据）"));
    token_ = token;
    // Bounded first: the reply's number may be anything up to the 64-bit limit.
    const int64_t lifetime = std::clamp<int64_t>(flexInt64(expires), 0, kMaxTokenLifetimeSeconds);
    // The margin is taken off here, so the test above compares with the clock alone. A lifetime of
    // 3600 s gives 3480 s of reuse; one of 100 s gives a moment 20 s in the past, so the token
    // serves this call and the next call exchanges again.
    token_expiry_ = s_.clock->Now() + std::chrono::seconds(lifetime) - kRenewEarly;
    return token;
  }

  // Runs one GAQL query for `customer`, handing each row to `row`.
  Result<void> searchStream(const Context& ctx, const std::string& customer, const std::string& query,
                            const std::function<Result<void>(const json::Value&)>& row) {
    Result<std::string> token = accessToken(ctx);
    if (!token) return Fail(token.error());
    std::string body;
    json::Writer w(body);
    w.BeginObject().Key("pageSize").Int(10000).Key("query").String(query).EndObject();
    std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
    AddAuth(headers, *token, true);
    std::string retry_after;
    auto resp = sendOnce(ctx, *s_.client, "POST", Sprintf("%s/customers/%s/googleAds:searchStream", s_.base, customer),
                         headers, body, 0, &retry_after);
    if (!resp) return Fail(resp.error());
    if (resp->first != 200) {
      // Bounds what is parsed and quoted in the error. A JSON body cut in the middle no longer
      // parses and ends in the plain status error below.
      if (resp->second.size() > kSmallReply) resp->second.resize(kSmallReply);
      // Prefers the platform's own message and status. A body that is not JSON, or has no error
      // message, falls through to the status error, which keeps the code and the Retry-After text.
      if (Result<json::Value> v = ParseReply(resp->second)) {
        const json::Value* err = Member(&*v, "error");
        std::string message = Text(err, "message");
        if (!message.empty()) {
          return Fail(Errorf("Google Ads API %d (%s): %s", resp->first, Text(err, "status"), message));
        }
      }
      return Fail(MakeStatusError(resp->first, resp->second, retry_after));
    }
    // A blank body means no rows; without this test it would reach the parser as an empty
    // document.
    if (strings::TrimSpace(resp->second).empty()) return {};
    Result<json::Value> batches = ParseReply(resp->second);
    if (!batches) return Fail(Errorf("解析 searchStream 响应: %w", batches.error()));
    // A 200 reply holding a single object, for instance an error object, must not pass for a
    // result with no rows.
    if (!batches->is_array()) return Fail(Errorf("解析 searchStream 响应: %w", Error("json: not an array of batches")));
    for (const json::Value& batch : *batches->if_array()) {
      for (const json::Value& r : Elements(&batch, "results")) {
        // The first error from the callback ends the walk and is returned unchanged.
        if (auto done = row(r); !done) return done;
      }
    }
    const json::Array& all = *batches->if_array();
    // Only the last batch is asked for a further page. There is no paging here, so a token means
    // the result is incomplete, and failing keeps a partial result from being taken for the full
    // one.
    if (!all.empty() && !Text(&all.back(), "nextPageToken").empty()) {
      return Fail(Error("GAQL 分页 token 未预期（pageSize=10000 未覆盖全部结果，请缩小查询范围）"));
    }
    return {};
  }

  // Chooses the customers in a fixed order: the wanted ids, then the configured login customer,
  // then the list the platform returns. Only the last makes requests. Ids are trimmed but not
  // deduplicated, so a wanted id given twice is queried twice.
  Result<std::vector<std::string>> customerIDs(const Context& ctx, const std::vector<std::string>& wanted) {
    std::vector<std::string> out;
    if (!wanted.empty()) {
      for (const std::string& id : wanted) {
        if (std::string t = trimAccountID(id); !t.empty()) out.push_back(std::move(t));
      }
      // Wanted ids that are all blank give an empty list, not a fallback to the other sources; the
      // callers then loop over nothing and succeed with no rows.
      return out;
    }
    if (!s_.account.LoginCustomerID.empty()) return std::vector<std::string>{trimAccountID(s_.account.LoginCustomerID)};
    Result<std::string> token = accessToken(ctx);
    if (!token) return Fail(token.error());
    std::vector<std::pair<std::string, std::string>> headers;
    AddAuth(headers, *token, false);
    std::string retry_after;
    auto resp = sendOnce(ctx, *s_.client, "GET", s_.base + "/customers:listAccessibleCustomers", headers, std::nullopt,
                         kSmallReply, &retry_after);
    if (!resp) return Fail(resp.error());
    if (resp->first != 200) return Fail(MakeStatusError(resp->first, resp->second, retry_after));
    Result<json::Value> v = ParseReply(resp->second);
    if (!v) return Fail(v.error());
    for (const json::Value& name : Elements(&*v, "resourceNames")) {
      std::string_view n = name.AsString();
      // Drops the 10 characters of "customers/", so "customers/1234567890" becomes "1234567890".
      if (n.starts_with("customers/")) n.remove_prefix(10);
      if (std::string t = trimAccountID(n); !t.empty()) out.push_back(std::move(t));
    }
    // An empty list is reported as an error so that a grant without customers does not look like
    // an account without ads.
    if (out.empty()) return Fail(Error("OAuth 凭据下无可访问的 Google Ads 客户（检查账号授权范围）"));
    return out;
  }

  // Gives one entry per customer id. Only customerIDs can make it fail, because the outcome of the
  // name query is dropped.
  Result<std::vector<PlatformAccount>> Verify(const Context& ctx) override {
    Result<std::vector<std::string>> ids = customerIDs(ctx, {});
    if (!ids) return Fail(ids.error());
    std::vector<PlatformAccount> out;
    for (const std::string& id : *ids) {
      std::string name = id;
      // A failing name query leaves the id as the name.
      (void)searchStream(ctx, id, "SELECT customer.descriptive_name FROM customer WHERE customer.id = " + id,
                         [&](const json::Value& row) -> Result<void> {
                           RowReader r(row);
                           std::string n = r.Text({"customer", "descriptiveName"});
                           if (r.ok() && !n.empty()) name = n;
                           return {};
                         });
      out.push_back({id, name, ""});
    }
    return out;
  }

  // Runs two queries per customer, ads before assets, so that the asset rows can be attached to
  // ads already known. A failure for one customer fails the whole discovery, including what
  // earlier customers gave.
  Result<Discovery> Discover(const Context& ctx, const std::vector<std::string>& wanted) override {
    Result<std::vector<std::string>> ids = customerIDs(ctx, wanted);
    if (!ids) return Fail(ids.error());
    Discovery out;
    // Maps an ad id to its index in out.ads. An index stays valid when the vector grows, where a
    // pointer would not. Both this map and the set below span all customers.
    std::map<std::string, size_t> ad_at;
    std::set<std::string> seen_assets;
    const std::string ads_query =
        GAQL({"SELECT ad_group_ad.ad.id, ad_group_ad.ad.name, ad_group_ad.ad.type, ad_group_ad.status,",
              "campaign.id, campaign.name", "FROM ad_group_ad",
              "WHERE ad_group_ad.status != 'REMOVED' AND campaign.status != 'REMOVED'"});
    const std::string assets_query =
        GAQL({"SELECT asset.id, asset.name, asset.type,",
              "asset.image_asset.full_size.url, asset.video_asset.youtube_video_id,", "ad_group_ad.ad.id",
              "FROM ad_group_ad_asset_view", "WHERE ad_group_ad.status != 'REMOVED' AND campaign.status != 'REMOVED'"});
    for (const std::string& customer : *ids) {
      auto ads = searchStream(ctx, customer, ads_query, [&](const json::Value& row) -> Result<void> {
        RowReader r(row);
        Ad ad;
        ad.ID = r.Text({"adGroupAd", "ad", "id"});
        ad.Name = r.Text({"adGroupAd", "ad", "name"});
        (void)r.Text({"adGroupAd", "ad", "type"});
        ad.Status = r.Text({"adGroupAd", "status"});
        ad.CampaignID = r.Text({"campaign", "id"});
        ad.CampaignName = r.Text({"campaign", "name"});
        // The first row for an ad id wins, across customers as well. A wrong type in any field
        // read above skips the row, the ad type included, which is read for that check alone.
        if (!r.ok() || ad.ID.empty() || ad_at.count(ad.ID)) return {};
        if (ad.Name.empty()) ad.Name = "广告 " + ad.ID;
        // Must come before the push: the current size is the index the ad will get, and ad.ID is
        // gone once the ad is moved.
        ad_at[ad.ID] = out.ads.size();
        out.ads.push_back(std::move(ad));
        return {};
      });
      if (!ads) return Fail(Errorf("客户 %s: %w", customer, ads.error()));
      auto assets = searchStream(ctx, customer, assets_query, [&](const json::Value& row) -> Result<void> {
        RowReader r(row);
        std::string id = r.Text({"asset", "id"});
        std::string name = r.Text({"asset", "name"});
        std::string type = r.Text({"asset", "type"});
        std::string url = r.Text({"asset", "imageAsset", "fullSize", "url"});
        std::string youtube = r.Text({"asset", "videoAsset", "youtubeVideoId"});
        std::string ad_id = r.Text({"adGroupAd", "ad", "id"});
        if (!r.ok() || id.empty()) return {};
        if (!ad_id.empty()) {
          auto it = ad_at.find(ad_id);
          // The asset query can name an ad that the first query did not give. It gets an entry
          // with only an id and a made-up name, so the link is kept.
          if (it == ad_at.end()) {
            it = ad_at.emplace(ad_id, out.ads.size()).first;
            out.ads.push_back(Ad{ad_id, "广告 " + ad_id, "", "", "", "", {}});
          }
          // Linked before the duplicate test below, so an asset shared by two ads is listed once
          // but linked to both. Repeated rows repeat the link.
          out.ads[it->second].AssetIDs.push_back(id);
        }
        // The id counts as seen before its type is looked at. Types other than IMAGE and VIDEO get
        // no entry in out.assets, though the ad keeps their ids.
        if (!seen_assets.insert(id).second) return {};
        if (name.empty()) name = "素材 " + id;
        if (type == "IMAGE") {
          out.assets.push_back(AssetRef{id, "image", name, url, std::nullopt});
        } else if (type == "VIDEO") {
          // A video has no URL to offer, so its YouTube id travels in the extra object and
          // ResolveSource answers ErrNoDirectLink.
          out.assets.push_back(AssetRef{id, "video", name, "", json::Object{{"youtube_video_id", youtube}}});
        }
        return {};
      });
      if (!assets) return Fail(Errorf("客户 %s: %w", customer, assets.error()));
    }
    return out;
  }

  // Works from the asset alone, without a request. Only an image with a URL resolves; other types
  // give ErrNoDirectLink, which callers can tell apart from the missing-URL error.
  Result<Source> ResolveSource(const Context&, const AssetRef& asset) override {
    if (asset.Type != "image") return Fail(ErrNoDirectLink);
    if (asset.URL.empty()) return Fail(Errorf("图片 %s 无直链（平台未返回）", asset.ID));
    return Source{asset.URL, "", imageExt(asset.URL)};
  }

  Result<std::vector<AdInsight>> Insights(const Context& ctx, const std::vector<std::string>& wanted, SysTime first,
                                          SysTime last) override {
    Result<std::vector<std::string>> ids = customerIDs(ctx, wanted);
    if (!ids) return Fail(ids.error());
    // The Sprintf text is a temporary that GAQL sees through a view. It lives until the end of
    // this statement, by which time GAQL has copied it; storing the list in a variable first would
    // leave the view dangling.
    const std::string query =
        GAQL({"SELECT ad_group_ad.ad.id, campaign.id, segments.date,",
              "metrics.impressions, metrics.clicks, metrics.cost_micros, metrics.conversions,",
              "metrics.conversions_value, metrics.video_views", "FROM ad_group_ad",
              Sprintf("WHERE segments.date BETWEEN '%s' AND '%s'", LocalDay(first), LocalDay(last)),
              "AND ad_group_ad.status != 'REMOVED'"});
    std::vector<AdInsight> out;
    for (const std::string& customer : *ids) {
      std::vector<AdInsight> rows;
      auto r = searchStream(ctx, customer, query, [&](const json::Value& row) -> Result<void> {
        RowReader rd(row);
        AdInsight in;
        in.AdID = rd.Text({"adGroupAd", "ad", "id"});
        in.Date = rd.Text({"segments", "date"});
        in.Impressions = rd.Int({"metrics", "impressions"});
        in.Clicks = rd.Int({"metrics", "clicks"});
        in.CostMicros = rd.Int({"metrics", "costMicros"});
        in.Conversions = rd.Float({"metrics", "conversions"});
        in.ConversionValue = rd.Float({"metrics", "conversionsValue"});
        in.VideoViews = rd.Int({"metrics", "videoViews"});
        // Absent metrics read as 0 and keep the row, but a row without an ad id or a date cannot
        // be placed and is skipped.
        if (!rd.ok() || in.AdID.empty() || in.Date.empty()) return {};
        // Raw is written anew from the decoded values, not copied from the reply, so a count that
        // arrived as "1200" is stored as 1200 and the member order is fixed. The writing must end
        // before the record is moved into rows.
        json::Writer w(in.Raw);
        w.BeginObject();
        w.Key("adGroupAd").BeginObject().Key("ad").BeginObject().Key("id").String(in.AdID).EndObject().EndObject();
        w.Key("segments").BeginObject().Key("date").String(in.Date).EndObject();
        w.Key("metrics").BeginObject();
        w.Key("impressions").Int(in.Impressions).Key("clicks").Int(in.Clicks).Key("costMicros").Int(in.CostMicros);
        w.Key("conversions").Double(in.Conversions).Key("conversionsValue").Double(in.ConversionValue);
        w.Key("videoViews").Int(in.VideoViews);
        w.EndObject().EndObject();
        rows.push_back(std::move(in));
        return {};
      });
      if (!r) return Fail(Errorf("客户 %s: %w", customer, r.error()));
      // A customer's rows join the result only after its stream ended without error.
      out.insert(out.end(), rows.begin(), rows.end());
    }
    return out;
  }

 private:
  // The developer token goes with every call. The login customer is added only on request and when
  // configured, with its dashes removed: "123-456-7890" is sent as "1234567890".
  void AddAuth(std::vector<std::pair<std::string, std::string>>& headers, const std::string& token,
               bool login_customer) const {
    headers.emplace_back("Authorization", "Bearer " + token);
    headers.emplace_back("X-Goog-Developer-Token", s_.account.DeveloperToken);
    if (login_customer && !s_.account.LoginCustomerID.empty()) {
      headers.emplace_back("login-customer-id", trimAccountID(s_.account.LoginCustomerID));
    }
  }

  // The clock is reached through a pointer, so it must outlive the provider.
  ProviderSetup s_;
  std::mutex mu_;  // guards token_ and token_expiry_, held across the exchange
  // Empty until the first successful exchange, which is what forces that exchange.
  std::string token_;
  SysTime token_expiry_{};
};

}  // namespace

// Makes no request and does not fail by itself; bad credentials show up at the first call that
// needs a token.
Result<std::unique_ptr<Provider>> MakeGoogleProvider(ProviderSetup setup) {
  return std::unique_ptr<Provider>(std::make_unique<googleProvider>(std::move(setup)));
}

}  // namespace tavik::adsync::internal
