/*
 * Saves, deletes, authorizes and verifies the ad accounts of a Manager. The list is a constant
 * AdSyncConfig behind dc_: a save or delete copies it under mu_, changes the copy, hands it to
 * save_ and only then swaps the pointer, so a refused write leaves the list in memory as it was.
 * Trading an authorization code for tokens is a network call and runs without mu_. The list may
 * change meanwhile, so both SaveAccount and Verify look the account up again under the lock before
 * writing.
 */
#include "adsync/accounts.h"

#include <algorithm>

#include "adsync/flex.h"
#include "adsync/manager.h"
#include "adsync/token_platforms.h"
#include "base/format.h"
#include "base/strings.h"
#include "daemoncfg/config.h"
#include "platform/http/client.h"
#include "platform/http/url.h"

namespace tavik::adsync {

// The stored access tokens, refresh tokens and expiry times of Ocean and Tencent have no key here,
// so a client cannot set them directly. It sends ocean_auth_code or tencent_auth_code instead,
// which SaveAccount trades for tokens and Entry does not store.
json::FieldTable JsonFields(const AccountInput*) {
  return {{"ID", {.name = "id"}},
          {"Platform", {.name = "platform"}},
          {"Name", {.name = "name"}},
          {"Folder", {.name = "folder"}},
          {"Enabled", {.name = "enabled"}},
          {"AdAccountIDs", {.name = "ad_account_ids"}},
          {"Token", {.name = "token"}},
          {"AppID", {.name = "app_id"}},
          {"AppSecret", {.name = "app_secret"}},
          {"DeveloperToken", {.name = "developer_token"}},
          {"ClientID", {.name = "client_id"}},
          {"ClientSecret", {.name = "client_secret"}},
          {"RefreshToken", {.name = "refresh_token"}},
          {"LoginCustomerID", {.name = "login_customer_id"}},
          {"OceanAppID", {.name = "ocean_app_id"}},
          {"OceanSecret", {.name = "ocean_secret"}},
          {"OceanRedirectURI", {.name = "ocean_redirect_uri"}},
          {"TencentClientID", {.name = "tencent_client_id"}},
          {"TencentClientSecret", {.name = "tencent_client_secret"}},
          {"TencentRedirectURI", {.name = "tencent_redirect_uri"}},
          {"OceanAuthCode", {.name = "ocean_auth_code"}},
          {"TencentAuthCode", {.name = "tencent_auth_code"}}};
}

// With an account_id the other keys are ignored: AuthorizeURL then takes their values from the
// stored account.
json::FieldTable JsonFields(const AuthorizeURLInput*) {
  return {{"Platform", {.name = "platform"}},
          {"AccountID", {.name = "account_id"}},
          {"AppID", {.name = "app_id"}},
          {"RedirectURI", {.name = "redirect_uri"}},
          {"ClientID", {.name = "client_id"}}};
}

namespace {

using daemoncfg::AdSyncAccount;

constexpr std::string_view kRedirectRequired =
    "回调地址 redirect_uri 必填（须与应用后台配置一致；Tavik 不接收回调，从跳转地址栏复制授权码即可）";

// Both platforms use the same Ocean credentials, code exchange and consent page.
bool IsOcean(std::string_view platform) { return platform == "oceanengine" || platform == "qianchuan"; }

// Compares exactly, so the caller must trim and lower the name first.
bool KnownPlatform(std::string_view p) {
  return p == "meta" || p == "google" || p == "tencent" || p == "qianchuan" || p == "oceanengine";
}

// The result points into `section` and is good only while that config lives. Callers keep a
// Section or hold mu_ while they use it. Null when the id is unknown.
const AdSyncAccount* Find(const daemoncfg::AdSyncConfig& section, std::string_view id) {
  for (const AdSyncAccount& a : section.Accounts) {
    if (a.ID == id) return &a;
  }
  return nullptr;
}

// An empty input keeps what is stored.
void Keep(std::string& field, const std::string& input, const std::string* stored) {
  // A client may therefore leave out secrets it does not want to change, but it cannot clear such
  // a field of a known account by sending it empty.
  field = (input.empty() && stored != nullptr) ? *stored : input;
}

// The stored entry a save makes of `in`, over `old` when the id is known.
AdSyncAccount Entry(const AccountInput& in, std::string id, std::string platform, const AdSyncAccount* old) {
  AdSyncAccount a;
  if (old != nullptr) a = *old;  // the six token keys stay as stored
  a.ID = std::move(id);
  a.Platform = std::move(platform);
  // These three are taken as sent, even when empty: a blank LoginCustomerID clears the stored one,
  // unlike the fields that go through Keep.
  a.Folder = in.Folder;
  a.Enabled = in.Enabled;
  a.LoginCustomerID = in.LoginCustomerID;
  Keep(a.Name, in.Name, old ? &old->Name : nullptr);
  a.AdAccountIDs = (in.AdAccountIDs.empty() && old != nullptr) ? old->AdAccountIDs : in.AdAccountIDs;
  // Each row pairs a stored field with its input. A credential without a row would ignore the
  // input: it would keep its old value, or stay at its default in a new account.
  const struct {
    std::string AdSyncAccount::*stored;
    std::string AccountInput::*input;
  } secrets[] = {
      {&AdSyncAccount::Token, &AccountInput::Token},
      {&AdSyncAccount::AppID, &AccountInput::AppID},
      {&AdSyncAccount::AppSecret, &AccountInput::AppSecret},
      {&AdSyncAccount::DeveloperToken, &AccountInput::DeveloperToken},
      {&AdSyncAccount::ClientID, &AccountInput::ClientID},
      {&AdSyncAccount::ClientSecret, &AccountInput::ClientSecret},
      {&AdSyncAccount::RefreshToken, &AccountInput::RefreshToken},
      {&AdSyncAccount::OceanAppID, &AccountInput::OceanAppID},
      {&AdSyncAccount::OceanSecret, &AccountInput::OceanSecret},
      {&AdSyncAccount::OceanRedirectURI, &AccountInput::OceanRedirectURI},
      {&AdSyncAccount::TencentClientID, &AccountInput::TencentClientID},
      {&AdSyncAccount::TencentClientSecret, &AccountInput::TencentClientSecret},
      {&AdSyncAccount::TencentRedirectURI, &AccountInput::TencentRedirectURI},
  };
  for (const auto& s : secrets) Keep(a.*s.stored, in.*s.input, old ? &(old->*s.stored) : nullptr);
  return a;
}

void CopyOceanTokens(AdSyncAccount& to, const AdSyncAccount& from) {
  to.OceanAccessToken = from.OceanAccessToken;
  to.OceanRefreshToken = from.OceanRefreshToken;
  to.OceanTokenExpiresAt = from.OceanTokenExpiresAt;
}

// Also carries over the ad account ids, as ExchangeTencent may have found one, but only into an
// empty list, so ids that were chosen are not replaced.
void CopyTencentTokens(AdSyncAccount& to, const AdSyncAccount& from) {
  to.TencentAccessToken = from.TencentAccessToken;
  to.TencentRefreshToken = from.TencentRefreshToken;
  to.TencentTokenExpiresAt = from.TencentTokenExpiresAt;
  if (to.AdAccountIDs.empty()) to.AdAccountIDs = from.AdAccountIDs;
}

// Exchanges the code on Ocean Engine's open platform into `a`'s tokens.
// `ctx` bounds the whole call; the client bounds each request to 30 s.
Result<void> ExchangeOcean(const Context& ctx, AdSyncAccount& a, std::string_view code) {
  const http::Client client(http::ClientOptions{.timeout = kExchangeTimeout});
  Result<oceanTokenSet> t =
      oceanExchange(ctx, client, Endpoints::Current().oceanengine, a.OceanAppID, a.OceanSecret, code);
  if (!t) return Fail(Errorf("巨量授权码换取 token 失败: %w", t.error()));
  a.OceanAccessToken = t->access_token;
  a.OceanRefreshToken = t->refresh_token;
  a.OceanTokenExpiresAt = FormatUTC(tokenExpiry(t->expires_in));
  return {};
}

// Changes `a` only after the exchange has succeeded. Unlike the Ocean exchange it may also fill
// AdAccountIDs: when the list is empty, the account id that came with the tokens becomes its one
// entry.
Result<void> ExchangeTencent(const Context& ctx, AdSyncAccount& a, std::string_view code) {
  const http::Client client(http::ClientOptions{.timeout = kExchangeTimeout});
  Result<tencentTokenSet> t = tencentExchange(ctx, client, Endpoints::Current().tencent, a.TencentClientID,
                                              a.TencentClientSecret, code);
  if (!t) return Fail(Errorf("腾讯授权码换取 token 失败: %w", t.error()));
  a.TencentAccessToken = t->access_token;
  a.TencentRefreshToken = t->refresh_token;
  a.TencentTokenExpiresAt = FormatUTC(tokenExpiry(t->expires_in));
  if (a.AdAccountIDs.empty()) {
    if (std::string id = flexString(t->authorizer_account_id); !id.empty()) a.AdAccountIDs = {id};
  }
  return {};
}

// base + path + "?" + the pairs sorted by key, form-encoded.
std::string ConsentLink(std::string_view base, std::string_view path, http::QueryValues query) {
  // Sorting makes the link's order independent of how the caller lists the pairs.
  std::sort(query.begin(), query.end());
  // The path brings its own "/", so a base ending in one would otherwise give "//oauth/authorize".
  std::string link(base);
  while (!link.empty() && link.back() == '/') link.pop_back();
  link.append(path);
  link.push_back('?');
  link.append(http::EncodeQuery(query));
  return link;
}

}  // namespace

// Adds the account, or replaces the one with the same id. The id, platform and folder are checked
// before a code is spent. The platform is stored trimmed and in lower case, so " Meta " becomes
// "meta".
Result<void> Manager::SaveAccount(const AccountInput& input) {
  std::string id(strings::TrimSpace(input.ID));
  std::string platform = strings::AsciiLower(strings::TrimSpace(input.Platform));
  if (id.empty()) return Fail(std::string("账号 id 不能为空"));
  if (!KnownPlatform(platform)) {
    return Fail(Errorf("platform 取值 %q 不合法（可选 meta / google / oceanengine / qianchuan / tencent）", platform));
  }
  if (strings::TrimSpace(input.Folder).empty()) return Fail(std::string("同步目标文件夹不能为空"));

  // The entry is merged with the stored one before any exchange, because the exchange reads its
  // app id and secret from the entry. A client can thus send just a new code and rely on the
  // stored credentials.
  const Section before = section();
  AdSyncAccount entry = Entry(input, id, platform, Find(*before, id));

  // The exchanges run without the lock and outlive the request: a client
  // that goes away after the platform spent the code would lose the tokens.
  const Context background = Context::Background();
  bool ocean_exchanged = false;
  bool tencent_exchanged = false;
  // A code that belongs to another platform is ignored, not refused.
  if (const std::string_view code = strings::TrimSpace(input.OceanAuthCode); !code.empty() && IsOcean(platform)) {
    if (auto r = ExchangeOcean(background, entry, code); !r) return r;
    ocean_exchanged = true;
  }
  if (const std::string_view code = strings::TrimSpace(input.TencentAuthCode);
      !code.empty() && platform == "tencent") {
    if (auto r = ExchangeTencent(background, entry, code); !r) return r;
    tencent_exchanged = true;
  }

  // Held from the copy to the swap, so a change made by another holder of mu_ cannot fall between
  // them and be lost.
  std::lock_guard lock(mu_);
  daemoncfg::AdSyncConfig next = *dc_;
  auto slot = std::find_if(next.Accounts.begin(), next.Accounts.end(),
                           [&](const AdSyncAccount& a) { return a.ID == entry.ID; });
  // Also the case when a known account was deleted during the exchange: the save then adds it
  // again.
  if (slot == next.Accounts.end()) {
    next.Accounts.push_back(std::move(entry));
  } else {
    // A run may have rotated the tokens while the code was exchanged (on
    // Tencent the old refresh token then no longer works): what the list
    // holds now wins over the copy taken above, unless a code just gave
    // newer ones.
    if (!ocean_exchanged) CopyOceanTokens(entry, *slot);
    // The three fields are copied one by one because CopyTencentTokens would also fill an empty
    // AdAccountIDs from the slot.
    if (!tencent_exchanged) {
      entry.TencentAccessToken = slot->TencentAccessToken;
      entry.TencentRefreshToken = slot->TencentRefreshToken;
      entry.TencentTokenExpiresAt = slot->TencentTokenExpiresAt;
    }
    *slot = std::move(entry);
  }
  if (auto r = daemoncfg::ValidateAdSyncAccounts(next.Accounts); !r) return r;
  // Without a save_ the change lives in memory only. With one, its error returns before the swap.
  if (save_) {
    if (auto r = save_(next); !r) return r;
  }
  dc_ = std::make_shared<const daemoncfg::AdSyncConfig>(std::move(next));
  wake();
  return {};
}

// The id is compared as given, without trimming. An unknown id is an error and nothing is saved.
Result<void> Manager::DeleteAccount(const std::string& id) {
  std::string folder;
  {
    std::lock_guard lock(mu_);
    daemoncfg::AdSyncConfig next = *dc_;
    bool removed = false;
    std::erase_if(next.Accounts, [&](const AdSyncAccount& a) {
      if (a.ID != id) return false;
      removed = true;
      // Noted here because the entry is gone by the time the folder is needed below.
      folder = a.Folder;
      return true;
    });
    if (!removed) return Fail(Errorf("账号 %s 不存在", id));
    if (save_) {
      if (auto r = save_(next); !r) return r;
    }
    dc_ = std::make_shared<const daemoncfg::AdSyncConfig>(std::move(next));
  }
  wake();
  // Runs after the swap, when the account no longer counts as a user of its folder, and after mu_
  // has been released.
  ReleaseStoreIfUnused(folder);
  return {};
}

// Builds the address of the platform's consent page. With an AccountID, the stored platform, app
// ids and redirect address replace the input's, even where the stored ones are empty, and the
// checks below then report what is missing.
Result<std::string> Manager::AuthorizeURL(const AuthorizeURLInput& input) {
  std::string platform = strings::AsciiLower(strings::TrimSpace(input.Platform));
  const std::string account_id(strings::TrimSpace(input.AccountID));
  std::string app_id = input.AppID;
  std::string client_id = input.ClientID;
  std::string redirect = input.RedirectURI;
  if (!account_id.empty()) {
    const Section s = section();
    const AdSyncAccount* a = Find(*s, account_id);
    if (a == nullptr) return Fail(Errorf("账号 %s 不存在", account_id));
    platform = a->Platform;
    app_id = a->OceanAppID;
    client_id = a->TencentClientID;
    redirect = platform == "tencent" ? a->TencentRedirectURI : a->OceanRedirectURI;
  }
  const Endpoints ep = Endpoints::Current();
  if (platform == "tencent") {
    const std::string_view id = strings::TrimSpace(client_id);
    const std::string_view uri = strings::TrimSpace(redirect);
    if (id.empty()) return Fail(std::string("client_id 必填（腾讯广告开发者门户应用 ID）"));
    if (uri.empty()) return Fail(std::string(kRedirectRequired));
    return ConsentLink(ep.tencent_consent, "/oauth/authorize",
                       {{"client_id", std::string(id)}, {"redirect_uri", std::string(uri)}, {"state", randomNonce()}});
  }
  if (IsOcean(platform)) {
    const std::string_view id = strings::TrimSpace(app_id);
    const std::string_view uri = strings::TrimSpace(redirect);
    // Only the error matters here: the link carries the id as text.
    if (Result<std::string> digits = oceanAppIDJSON(id); !digits) return Fail(digits.error());
    if (uri.empty()) return Fail(std::string(kRedirectRequired));
    return ConsentLink(ep.ocean_consent, "/openapi/audit/oauth.html",
                       {{"app_id", std::string(id)},
                        {"material_auth", "1"},
                        {"redirect_uri", std::string(uri)},
                        {"state", randomNonce()}});
  }
  // Reached by meta and google, and also by an empty or unknown platform name, since the input's
  // platform is not checked earlier.
  return Fail(Errorf("平台 %q 无需生成授权链接（meta 用手工 token、google 用 OAuth Playground）", platform));
}

// Asks the platform about a stored account and returns the ad accounts it reports. With a code for
// an Ocean or Tencent account, the new tokens are obtained and stored first, so they stay stored
// even if the platform's check then fails.
Result<std::vector<PlatformAccount>> Manager::Verify(const Context& ctx, const std::string& account_id,
                                                     std::string_view code) {
  AdSyncAccount account;
  ProviderFactory factory;
  {
    std::lock_guard lock(mu_);
    const AdSyncAccount* a = Find(*dc_, account_id);
    if (a == nullptr) return Fail(Errorf("账号 %s 不存在", account_id));
    account = *a;
    // Copied under the lock so that it can be called after the lock is released.
    factory = new_prov_;
  }
  code = strings::TrimSpace(code);
  const bool ocean = IsOcean(account.Platform);
  if (!code.empty() && (ocean || account.Platform == "tencent")) {
    // The exchange fills a copy, from which only the fields it may have changed are taken below.
    AdSyncAccount exchanged = account;
    Result<void> got = ocean ? ExchangeOcean(ctx, exchanged, code) : ExchangeTencent(ctx, exchanged, code);
    if (!got) return Fail(got.error());
    // Only the exchanged keys go into the entry as it stands now, so a save
    // that landed during the exchange keeps its other fields.
    std::lock_guard lock(mu_);
    const AdSyncAccount* now = Find(*dc_, account_id);
    // The account may have been deleted during the exchange. It is then not brought back, and the
    // new tokens are dropped.
    if (now == nullptr) return Fail(Errorf("账号 %s 不存在，无法写回凭据", account_id));
    account = *now;
    if (ocean) {
      CopyOceanTokens(account, exchanged);
    } else {
      CopyTencentTokens(account, exchanged);
    }
    if (auto r = persistAccountLocked(account); !r) return Fail(r.error());
  }
  if (!factory) return Fail(std::string("未配置平台客户端"));
  // `account` now holds the new tokens if there was an exchange. mu_ is free again, so a slow
  // platform does not hold up other users of the list.
  Result<std::unique_ptr<Provider>> provider = factory(account.Platform, account);
  if (!provider) return Fail(provider.error());
  return (*provider)->Verify(ctx);
}

}  // namespace tavik::adsync
