// The Meta provider: Graph API v26.0 reads of ad accounts, ads with their
// creatives, video links and daily per-ad metrics. Every request is a GET
// through doJSON, so transient statuses are retried.
#include <algorithm>
#include <map>
#include <set>

#include "adsync/api_client.h"
#include "adsync/flex.h"
#include "adsync/internal/constructors.h"
#include "adsync/internal/platform_helpers.h"
#include "adsync/store.h"
#include "base/format.h"
#include "base/strings.h"
#include "platform/http/client.h"
#include "platform/json/writer.h"

namespace tavik::adsync::internal {
namespace {

// A paged read stops after this many pages even when every link is new.
constexpr int kMaxPages = 10000;

// 64-bit FNV-1a of the link, as 16 hex digits least significant nibble
// first: a stable id for an image the platform names only by its link.
std::string ImageIDFromLink(std::string_view link) {
  uint64_t h = 14695981039346656037ull;
  // The bytes go in as unsigned char: where plain char is signed, a byte of 0x80 or above would be
  // sign-extended before the XOR and give another id. The multiplication is meant to wrap at 64
  // bits.
  for (unsigned char c : link) {
    h ^= c;
    h *= 1099511628211ull;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "img_";
  // Lowest nibble first: a hash ending in hex 1f starts the id with "f1". Changing this order
  // renames the images already known by such an id.
  for (int i = 0; i < 16; ++i) out.push_back(kHex[(h >> (4 * i)) & 0xF]);
  return out;
}

// Looks only at the ending, whatever its case: "Hero Cut.MOV" gives "mov". Any other ending, and
// an empty name, gives "mp4", so the result is never empty.
std::string videoExt(std::string_view name) {
  const std::string lower = strings::AsciiLower(name);
  for (std::string_view ext : {"mov", "webm", "avi"}) {
    if (lower.ends_with("." + std::string(ext))) return std::string(ext);
  }
  return "mp4";
}

// True when `v` is absent, null or of the wanted kind.
bool NullOr(const json::Value* v, bool (json::Value::*is)() const) { return !v || v->is_null() || (v->*is)(); }

// Whether a creative's spec has the shape read below; any other shape is
// skipped as undecodable.
bool SpecShapeOK(const json::Value& spec) {
  if (!spec.is_object()) return false;
  const json::Value* video = spec.Find("video_data");
  if (!NullOr(video, &json::Value::is_object)) return false;
  // One field of the wrong kind rejects the whole spec, not just that field: with a numeric
  // video_id, the photo of the same creative is dropped too.
  for (std::string_view k : {"video_id", "title", "message", "image_url"}) {
    if (!NullOr(Member(video, k), &json::Value::is_string)) return false;
  }
  const json::Value* photo = spec.Find("photo_data");
  if (!NullOr(photo, &json::Value::is_object)) return false;
  if (!NullOr(Member(photo, "image_hash"), &json::Value::is_string)) return false;
  const json::Value* link = Member(photo, "link_data");
  if (!NullOr(link, &json::Value::is_object)) return false;
  if (!NullOr(Member(link, "picture"), &json::Value::is_string)) return false;
  const json::Value* full = Member(link, "full_image");
  if (!NullOr(full, &json::Value::is_object)) return false;
  return NullOr(Member(full, "src"), &json::Value::is_string);
}

// Adds up the values of the entries whose action_type contains `fragment`. With "conversion", an
// offsite_conversion entry of 2 and an onsite_conversion entry of 1.5 give 3.5, while a link_click
// of 30 is left out. An empty fragment is found in every string, so it sums the whole list. A
// missing or non-array list gives 0.
double sumActions(const json::Value* list, std::string_view fragment) {
  double sum = 0;
  if (!list || !list->is_array()) return 0;
  for (const json::Value& a : *list->if_array()) {
    if (Text(&a, "action_type").find(fragment) == std::string::npos) continue;
    sum += parseFloat64(flexString(Member(&a, "value")));
  }
  return sum;
}

// Writes a list as type and value pairs, with values as strings. Null stands for a missing list,
// while a list that came back empty is written as an empty array.
void WriteActions(json::Writer& w, const json::Value* list) {
  if (!list || !list->is_array()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const json::Value& a : *list->if_array()) {
    w.BeginObject().Key("action_type").String(Text(&a, "action_type"));
    w.Key("value").String(flexString(Member(&a, "value"))).EndObject();
  }
  w.EndArray();
}

// Reads go through PlatformAccounts first, except in ResolveSource, which needs no account.
// Discover and Insights then page through each account in turn. The account list is kept for the
// provider's lifetime without a lock, so calls on one instance must not overlap.
class metaProvider final : public Provider {
 public:
  explicit metaProvider(ProviderSetup setup) : s_(std::move(setup)) {}

  std::string Platform() const override { return "meta"; }

  // An empty wanted list means no filter, so the result is every account the token sees. It comes
  // from the kept list if an earlier call has filled it.
  Result<std::vector<PlatformAccount>> Verify(const Context& ctx) override { return PlatformAccounts(ctx, {}); }

  // Gives the accounts the token sees, cut down to `wanted` unless that is empty. Ids are trimmed
  // on both sides, so "act_3" matches a listed "3". The result keeps the platform's order and
  // holds a repeated id once. Wanted accounts the token can't see are left out silently as long as
  // at least one is visible.
  Result<std::vector<PlatformAccount>> PlatformAccounts(const Context& ctx, const std::vector<std::string>& wanted) {
    if (!accounts_fetched_) {
      std::vector<PlatformAccount> read;
      auto r = ReadPages(ctx,
                         appendQuery(s_.base + "/me/adaccounts", {"access_token", s_.account.Token, "fields",
                                                                  "id,name,currency,account_status", "limit", "500"}),
                         [&](const json::Value& row) -> Result<void> {
                           // Ids are kept without their "act_" prefix, because the request paths
                           // below add it themselves.
                           read.push_back({trimAccountID(flexString(Member(&row, "id"))), Text(&row, "name"),
                                           Text(&row, "currency")});
                           return {};
                         });
      if (!r) return Fail(r.error());
      // Stored only after the last page was read. A failed read leaves the flag false and drops
      // the partial list, so the next call starts again from the first page.
      accounts_ = std::move(read);
      accounts_fetched_ = true;
    }
    if (wanted.empty()) return accounts_;
    std::set<std::string> want;
    std::vector<std::string> listed;
    for (const std::string& id : wanted) {
      want.insert(trimAccountID(id));
      listed.push_back(trimAccountID(id));
    }
    std::vector<PlatformAccount> out;
    for (const PlatformAccount& a : accounts_) {
      if (want.count(a.ID)) out.push_back(a);
    }
    // A token that sees none of the configured accounts would otherwise
    // give an empty discovery, and the run would mark every stored asset
    // and ad of the account removed.
    if (out.empty()) return Fail(Errorf("Meta token 无权访问所配置的广告账户: %s", strings::Join(listed, ",")));
    return out;
  }

  // Joins the ads and assets of the accounts in order. An error in one account fails the whole
  // call and drops what was gathered, so a caller can't mistake a partial list for the full one.
  Result<Discovery> Discover(const Context& ctx, const std::vector<std::string>& ids) override {
    Result<std::vector<PlatformAccount>> accounts = PlatformAccounts(ctx, ids);
    if (!accounts) return Fail(accounts.error());
    Discovery out;
    std::set<std::string> seen;
    for (const PlatformAccount& a : *accounts) {
      std::vector<AssetRef> assets;
      auto r = DiscoverAccount(ctx, a.ID, out.ads, assets);
      if (!r) return Fail(Errorf("账户 %s: %w", a.ID, r.error()));
      for (AssetRef& asset : assets) {
        // insert().second is true only for an id not seen before, so an asset shared by several
        // accounts keeps the name and link from the first of them. The ads that use it all stay.
        if (seen.insert(asset.ID).second) out.assets.push_back(std::move(asset));
      }
    }
    return out;
  }

  // An image already carries its link from discovery and needs no request. Any other type is
  // looked up by id as a video, since discovery leaves the video's URL empty.
  Result<Source> ResolveSource(const Context& ctx, const AssetRef& asset) override {
    if (asset.Type == "image") {
      if (asset.URL.empty()) return Fail(Errorf("图片 %s 无直链（平台未返回）", asset.ID));
      return Source{asset.URL, "", imageExt(asset.URL)};
    }
    json::Value reply;
    auto r = doJSON(ctx, *s_.client, "GET",
                    appendQuery(s_.base + "/" + asset.ID,
                                {"access_token", s_.account.Token, "fields", "source,original_file_name"}),
                    &reply);
    if (!r) return Fail(r.error());
    std::string source = Text(&reply, "source");
    if (source.empty()) return Fail(Errorf("视频 %s 平台未返回可下载地址（可能已删除或权限不足）", asset.ID));
    std::string file = Text(&reply, "original_file_name");
    // The extension comes from the original file name and not from the link; without a name it
    // falls back to "mp4".
    return Source{source, file, videoExt(file)};
  }

  // Asks for one row per ad and day over the local days of `first` to `last`, and joins the rows
  // in account order. As in Discover, one failing account fails the whole call.
  Result<std::vector<AdInsight>> Insights(const Context& ctx, const std::vector<std::string>& ids, SysTime first,
                                          SysTime last) override {
    Result<std::vector<PlatformAccount>> accounts = PlatformAccounts(ctx, ids);
    if (!accounts) return Fail(accounts.error());
    // The range is JSON inside a query parameter, for example
    // {"since":"2026-03-01","until":"2026-03-07"}, and is the same for each account.
    std::string range;
    json::Writer w(range);
    w.BeginObject().Key("since").String(LocalDay(first)).Key("until").String(LocalDay(last)).EndObject();
    std::vector<AdInsight> out;
    for (const PlatformAccount& a : *accounts) {
      std::vector<AdInsight> rows;
      auto r = ReadPages(
          ctx,
          appendQuery(s_.base + "/act_" + a.ID + "/insights",
                      {"access_token", s_.account.Token, "level", "ad", "time_increment", "1", "time_range", range,
                       "fields", "ad_id,date_start,impressions,clicks,spend,actions,action_values,video_play_actions",
                       "limit", "300"}),
          [&](const json::Value& row) -> Result<void> {
            rows.push_back(InsightOf(row));
            return {};
          });
      if (!r) return Fail(Errorf("账户 %s: %w", a.ID, r.error()));
      out.insert(out.end(), rows.begin(), rows.end());
    }
    return out;
  }

 private:
  // Reads `first` and every page its paging.next names, handing each data
  // entry to `row`. A next link already read fails the read rather than
  // looping; the error names no link, since links carry the token.
  Result<void> ReadPages(const Context& ctx, std::string first,
                         const std::function<Result<void>(const json::Value&)>& row) {
    std::set<std::string> fetched;
    std::string url = std::move(first);
    for (int pages = 0; !url.empty(); ++pages) {
      // Both checks run before the request, so a repeated link costs no further call. The limit
      // also ends a chain whose links keep changing. Both cases give the same error.
      if (pages >= kMaxPages || !fetched.insert(url).second) return Fail(Error("Meta 分页链接重复，已停止读取"));
      json::Value page;
      if (auto r = doJSON(ctx, *s_.client, "GET", url, &page); !r) return r;
      for (const json::Value& entry : Elements(&page, "data")) {
        if (auto r = row(entry); !r) return r;
      }
      // A page without a next link leaves `url` empty, which ends the loop.
      url = Text(Member(&page, "paging"), "next");
    }
    return {};
  }

  // Appends to `ads` while pages arrive, so after an error it may hold part of the account;
  // Discover then discards it. Assets are collected in a map first, which lists each once and in
  // id order whatever order the ads came in.
  Result<void> DiscoverAccount(const Context& ctx, const std::string& id, std::vector<Ad>& ads,
                               std::vector<AssetRef>& assets_out) {
    std::map<std::string, AssetRef> assets;  // byte order of ids
    auto r = ReadPages(
        ctx,
        appendQuery(s_.base + "/act_" + id + "/ads",
                    {"access_token", s_.account.Token, "fields",
                     "id,name,status,effective_status,campaign{id,name},adcreatives{id,object_story_spec}", "limit",
                     "100"}),
        [&](const json::Value& row) -> Result<void> {
          Ad ad;
          ad.ID = flexString(Member(&row, "id"));
          ad.Name = Text(&row, "name");
          ad.Status = Text(&row, "status");
          ad.CampaignID = flexString(Member(Member(&row, "campaign"), "id"));
          ad.CampaignName = Text(Member(&row, "campaign"), "name");
          const json::Value* creatives = Member(&row, "adcreatives");
          // The Graph API nests edges under "data"; a bare array reads the same.
          if (creatives && creatives->is_object()) creatives = creatives->Find("data");
          if (creatives && creatives->is_array()) {
            for (const json::Value& c : *creatives->if_array()) {
              // Each creative overwrites the last, so the ad keeps the id of its final creative,
              // even one whose spec is skipped. Asset ids add up over all of them.
              ad.CreativeID = flexString(Member(&c, "id"));
              CollectCreativeAssets(Member(&c, "object_story_spec"), ad, assets);
            }
          }
          ads.push_back(std::move(ad));
          return {};
        });
    if (!r) return r;
    for (auto& [key, asset] : assets) assets_out.push_back(std::move(asset));
    return {};
  }

  // Takes at most one video and one image from a creative. The id is added to the ad even when the
  // asset is already known, since several ads may share it; the asset entry itself stays as first
  // seen. ad.Name must be set before the call, because it serves as a fallback name.
  static void CollectCreativeAssets(const json::Value* spec, Ad& ad, std::map<std::string, AssetRef>& assets) {
    if (!spec || spec->is_null() || !SpecShapeOK(*spec)) return;
    const json::Value* video = spec->Find("video_data");
    if (std::string vid = Text(video, "video_id"); !vid.empty()) {
      ad.AssetIDs.push_back(vid);
      if (!assets.count(vid)) {
        std::string name = Text(video, "title");
        if (name.empty()) name = ad.Name;
        if (name.empty()) name = "视频 " + vid;
        // The URL stays empty because the spec gives no download link; ResolveSource asks for it
        // by id.
        assets[vid] = AssetRef{vid, "video", name, "",
                               json::Object{{"thumb_url", Text(video, "image_url")}, {"message", Text(video, "message")}}};
      }
    }
    const json::Value* photo = spec->Find("photo_data");
    const json::Value* link_data = Member(photo, "link_data");
    // The full-size link wins over the smaller picture.
    std::string link = Text(Member(link_data, "full_image"), "src");
    if (link.empty()) link = Text(link_data, "picture");
    std::string id = Text(photo, "image_hash");
    // The platform's image hash is preferred. The id made from the link is used only without one,
    // and stays the same as long as the link does.
    if (id.empty() && !link.empty()) id = ImageIDFromLink(link);
    if (id.empty()) return;
    ad.AssetIDs.push_back(id);
    if (assets.count(id)) return;
    assets[id] = AssetRef{id, "image", ad.Name.empty() ? "图片 " + id : ad.Name, link, std::nullopt};
  }

  // Turns one row into typed metrics plus a normalized Raw copy. Numbers pass through flexString
  // before parsing, and spend becomes millionths: "12.34" gives 12340000.
  static AdInsight InsightOf(const json::Value& row) {
    AdInsight r;
    r.AdID = flexString(Member(&row, "ad_id"));
    r.Date = Text(&row, "date_start");
    r.Impressions = parseInt64(flexString(Member(&row, "impressions")));
    r.Clicks = parseInt64(flexString(Member(&row, "clicks")));
    r.CostMicros = parseDecimalMicros(flexString(Member(&row, "spend")));
    r.Conversions = sumActions(Member(&row, "actions"), "conversion");
    r.ConversionValue = sumActions(Member(&row, "action_values"), "conversion");
    // The empty fragment counts all entries, and the cast cuts the fraction off the sum: 7.9 + 1 =
    // 8.9 gives 8.
    r.VideoViews = static_cast<int64_t>(sumActions(Member(&row, "video_play_actions"), ""));
    json::Writer w(r.Raw);
    w.BeginObject();
    // Raw is rebuilt from these fields in a fixed order, not copied from the reply, so equal data
    // gives equal text.
    for (std::string_view k : {"ad_id", "date_start", "impressions", "clicks", "spend"}) {
      w.Key(k).String(flexString(Member(&row, k)));
    }
    for (std::string_view k : {"actions", "action_values", "video_play_actions"}) {
      w.Key(k);
      WriteActions(w, Member(&row, k));
    }
    w.EndObject();
    return r;
  }

  ProviderSetup s_;
  std::vector<PlatformAccount> accounts_;
  // Kept apart from accounts_ because an empty list is a valid answer that must not be read again.
  bool accounts_fetched_ = false;
};

}  // namespace

// Sends no request; a bad token shows only on the first read.
Result<std::unique_ptr<Provider>> MakeMetaProvider(ProviderSetup setup) {
  return std::unique_ptr<Provider>(std::make_unique<metaProvider>(std::move(setup)));
}

}  // namespace tavik::adsync::internal
