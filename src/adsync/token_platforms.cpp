/*
 * Obtains and renews access tokens for two ad platforms and decides when a stored token is due.
 * Exchange and refresh functions build the request for their platform, and one shared call per
 * platform sends it, reads the common reply envelope and insists on an access token. EnsureFresh
 * sits above this: it takes any refresh callback, and on success updates the caller's tokens
 * before offering them to the saver. It does no locking, so callers that share tokens between
 * threads must hold their own lock around it.
 */
#include "adsync/token_platforms.h"

#include <algorithm>

#include <fmt/format.h>

#include "adsync/api_client.h"
#include "adsync/flex.h"
#include "adsync/internal/platform_helpers.h"
#include "base/format.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/time_format.h"
#include "platform/http/client.h"
#include "platform/http/url.h"
#include "platform/json/writer.h"

namespace tavik::adsync {
namespace {

// Used when a reply gives a zero or negative lifetime: one day.
constexpr int64_t kDefaultLifetime = 86400;
// Renewing five minutes early keeps a token from running out between the check and the request
// that uses it.
constexpr auto kRefreshAhead = std::chrono::seconds(300);
constexpr size_t kTokenReplyBytes = size_t{1} << 20;

// The envelope both platforms wrap their replies in.
struct Envelope {
  int64_t code = 0;
  std::string message;
  // Points into the reply that was read, so the Envelope must not outlive that json::Value.
  const json::Value* data = nullptr;
};

// Checks only the shape. A missing or null code stays 0, meaning success; a non-zero code is
// returned as it is, so each caller can report it under its platform's name.
Result<Envelope> ReadEnvelope(const json::Value& v) {
  if (!v.is_object()) return Fail(Errorf("解析响应失败: %w", Error("json: reply is not an object")));
  Envelope e;
  const json::Value* code = v.Find("code");
  if (code && !code->is_null()) {
    if (!code->is_number() || (code->if_raw_number() && !strconv::Atoi(code->if_raw_number()->text))) {
      return Fail(Errorf("解析响应失败: %w", Error("json: cannot unmarshal code into an integer")));
    }
    e.code = flexInt64(code);
  }
  e.message = internal::Text(&v, "message");
  e.data = v.Find("data");
  return e;
}

// Reads the access token's parts from a token reply's data.
void ReadTokenData(const json::Value* data, std::string& access, int64_t& expires_in, std::string& refresh) {
  // These values are passed on unjudged: callers reject an empty access token, tokenExpiry
  // replaces a lifetime that isn't positive, and EnsureFresh keeps the old refresh token when this
  // one is empty.
  access = internal::Text(data, "access_token");
  refresh = internal::Text(data, "refresh_token");
  expires_in = flexInt64(internal::Member(data, "expires_in"));
}

Result<oceanTokenSet> oceanTokenCall(const Context& ctx, const http::Client& client, const std::string& url,
                                     const std::string& body) {
  // Has to live until the tokens are copied out, because env->data points into it.
  json::Value reply;
  if (auto r = doJSON(ctx, client, "POST", url, &reply, body); !r) return Fail(r.error());
  Result<Envelope> env = ReadEnvelope(reply);
  if (!env) return Fail(env.error());
  if (env->code != 0) return Fail(Errorf("巨量开放平台错误 %d: %s", env->code, env->message));
  oceanTokenSet t;
  ReadTokenData(env->data, t.access_token, t.expires_in, t.refresh_token);
  if (t.access_token.empty()) return Fail(Error("巨量开放平台未返回 access_token"));
  return t;
}

// app_id_json is written unquoted and unescaped, so it must already be valid JSON, as
// oceanAppIDJSON produces. The other values are escaped as strings.
std::string OceanTokenBody(std::string_view app_id_json, std::string_view secret, std::string_view grant,
                           std::string_view code_key, std::string_view code) {
  std::string body;
  json::Writer w(body);
  w.BeginObject().Key("app_id").Raw(app_id_json).Key("secret").String(secret).Key("grant_type").String(grant);
  // The key depends on the grant: "auth_code" for an exchange, "refresh_token" for a refresh.
  w.Key(code_key).String(code).EndObject();
  return body;
}

// Sends one form post and turns the reply into a token set. secrets lists the values to mask if
// the transport fails.
Result<tencentTokenSet> tencentTokenCall(const Context& ctx, const http::Client& client, std::string_view base,
                                         const std::vector<std::pair<std::string, std::string>>& form,
                                         const std::vector<std::string>& secrets) {
  std::vector<std::pair<std::string, std::string>> sorted = form;
  // Gives the body a fixed field order, whatever order the caller used.
  std::sort(sorted.begin(), sorted.end());
  std::string retry_after;
  auto resp = sendOnce(ctx, client, "POST", std::string(base) + "/oauth/token",
                       {{"Content-Type", "application/x-www-form-urlencoded"}}, http::EncodeQuery(sorted),
                       kTokenReplyBytes, &retry_after);
  if (!resp) return Fail(MaskSecrets(resp.error(), secrets));
  if (resp->first < 200 || resp->first > 299) return Fail(MakeStatusError(resp->first, resp->second, retry_after));
  Result<json::Value> v = ParseReply(resp->second);
  if (!v) return Fail(Errorf("解析响应失败: %w", v.error()));
  Result<Envelope> env = ReadEnvelope(*v);
  if (!env) return Fail(env.error());
  if (env->code != 0) return Fail(Errorf("腾讯广告平台错误 %d: %s", env->code, env->message));
  tencentTokenSet t;
  ReadTokenData(env->data, t.access_token, t.expires_in, t.refresh_token);
  // Copied as a JSON value, not converted, so a long numeric id keeps all its digits; the copy
  // also outlives the parsed reply.
  if (const json::Value* id = internal::Member(internal::Member(env->data, "authorizer_info"), "account_id")) {
    t.authorizer_account_id = *id;
  }
  // A reply with code 0 can still lack the token, and an empty one must not replace a stored
  // token.
  if (t.access_token.empty()) return Fail(Error("腾讯广告平台未返回 access_token"));
  return t;
}

}  // namespace

// A lifetime of 3600 gives now plus an hour, 0 or -1 gives now plus a day, and anything above
// kMaxTokenLifetimeSeconds is cut to it before the addition.
SysTime tokenExpiry(int64_t seconds, SysTime now) {
  return now + std::chrono::seconds(seconds > 0 ? std::min(seconds, kMaxTokenLifetimeSeconds) : kDefaultLifetime);
}

std::string FormatUTC(SysTime t) { return FormatRFC3339(t, std::chrono::seconds(0)); }

// Returns the list as JSON text, for example ["date"], ready to be used as a query parameter.
std::string oceanJSONArr(const std::vector<std::string>& items) {
  std::string out;
  json::Writer w(out);
  w.BeginArray();
  for (const std::string& s : items) w.String(s);
  w.EndArray();
  return out;
}

// Parsing and printing again leaves a bare integer, " 12 " becoming 12, which OceanTokenBody can
// insert without quotes.
Result<std::string> oceanAppIDJSON(std::string_view app_id) {
  Result<int64_t> n = strconv::Atoi(strings::TrimSpace(app_id));
  if (!n) return Fail(Errorf("app_id 须为开放平台分配的数字 ID，收到 %q", app_id));
  return std::to_string(*n);
}

Result<oceanTokenSet> oceanExchange(const Context& ctx, const http::Client& client, std::string_view base,
                                    std::string_view app_id, std::string_view secret, std::string_view auth_code) {
  // An app id that isn't numeric fails here, before any request is made.
  Result<std::string> id = oceanAppIDJSON(app_id);
  if (!id) return Fail(id.error());
  return oceanTokenCall(ctx, client, std::string(base) + "/open_api/oauth2/access_token/",
                        OceanTokenBody(*id, secret, "auth_code", "auth_code", auth_code));
}

Result<oceanTokenSet> oceanRefresh(const Context& ctx, const http::Client& client, std::string_view base,
                                   std::string_view app_id, std::string_view secret, std::string_view refresh_token) {
  Result<std::string> id = oceanAppIDJSON(app_id);
  if (!id) return Fail(id.error());
  return oceanTokenCall(ctx, client, std::string(base) + "/open_api/oauth2/refresh_token/",
                        OceanTokenBody(*id, secret, "refresh_token", "refresh_token", refresh_token));
}

Result<tencentTokenSet> tencentExchange(const Context& ctx, const http::Client& client, std::string_view base,
                                        std::string_view client_id, std::string_view client_secret,
                                        std::string_view auth_code) {
  // The client secret and the one-time code are the values to hide in transport errors; the
  // refresh below hides its refresh token instead of the code.
  return tencentTokenCall(ctx, client, base,
                          {{"grant_type", "authorization_code"},
                           {"client_id", std::string(client_id)},
                           {"client_secret", std::string(client_secret)},
                           {"authorization_code", std::string(auth_code)}},
                          {std::string(client_secret), std::string(auth_code)});
}

Result<tencentTokenSet> tencentRefresh(const Context& ctx, const http::Client& client, std::string_view base,
                                       std::string_view client_id, std::string_view client_secret,
                                       std::string_view refresh_token) {
  return tencentTokenCall(ctx, client, base,
                          {{"grant_type", "refresh_token"},
                           {"client_id", std::string(client_id)},
                           {"client_secret", std::string(client_secret)},
                           {"refresh_token", std::string(refresh_token)}},
                          {std::string(client_secret), std::string(refresh_token)});
}

namespace internal {

// tokens is passed by value, but its members refer to the caller's strings, so the assignments
// below change the caller's account. If the refresh fails, nothing has been changed.
Result<void> EnsureFresh(RotatingTokens tokens, SysTime now, const std::function<Result<FreshTokens>()>& refresh,
                         const TokenSaver& saver, std::string_view account_id, std::string_view failure_text) {
  // A token with 301 seconds left is kept and one with 300 is renewed. An expiry that is empty,
  // unreadable or the zero time also leads to a refresh.
  if (std::optional<SysTime> at = internal::ParseRFC3339(tokens.expires_at); at && *at != SysTime{} && *at - now > kRefreshAhead) {
    return {};
  }
  Result<FreshTokens> fresh = refresh();
  // The cause is attached as well as quoted, so callers can still test for a particular error.
  if (!fresh) return Fail(Error(std::string(failure_text) + ": " + fresh.error().message(), {fresh.error()}));
  const SysTime expires = tokenExpiry(fresh->expires_in, now);
  tokens.access = fresh->access;
  // A platform may return only an access token; the old refresh token then stays, or the next
  // refresh would have nothing to send.
  if (!fresh->refresh.empty()) tokens.refresh = fresh->refresh;
  tokens.expires_at = FormatUTC(expires);
  // The new tokens stay in use even when saving them fails.
  if (saver) (void)saver(account_id, tokens.access, tokens.refresh, expires);
  return {};
}

}  // namespace internal

}  // namespace tavik::adsync
