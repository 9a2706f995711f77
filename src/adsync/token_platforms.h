// The token calls of the platforms whose access tokens rotate (Ocean Engine
// and Qianchuan on one open platform, Tencent Ads), for the providers and
// for account management's code exchange.
//
//   Result<oceanTokenSet> t = oceanExchange(ctx, client, base, app_id, secret, code);
//   account.OceanTokenExpiresAt = FormatUTC(tokenExpiry(t->expires_in));
//
// Free functions without state.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "adsync/provider.h"
#include "base/context.h"
#include "base/error.h"
#include "platform/json/value.h"

namespace tavik::http {
class Client;
}

namespace tavik::adsync {

struct oceanTokenSet {
  std::string access_token;
  int64_t expires_in = 0;
  std::string refresh_token;
};

struct tencentTokenSet {
  std::string access_token;
  int64_t expires_in = 0;
  std::string refresh_token;
  json::Value authorizer_account_id;  // authorizer_info.account_id as sent (number or text)
};

// The longest token lifetime taken from a platform's reply. A reply is
// outside input: a lifetime near the 64-bit limit would overflow the time
// point, and no platform's token lives this long anyway.
inline constexpr int64_t kMaxTokenLifetimeSeconds = int64_t{10} * 365 * 86400;

// `now` plus `seconds`; 86,400 seconds when 0 or less; at most
// kMaxTokenLifetimeSeconds.
SysTime tokenExpiry(int64_t seconds, SysTime now = std::chrono::system_clock::now());
// RFC 3339 in UTC with whole seconds and "Z": "2026-12-14T15:42:21Z".
std::string FormatUTC(SysTime t);

// `items` as a JSON array of strings.
std::string oceanJSONArr(const std::vector<std::string>& items);

// The app id's decimal digits (trimmed, base 10, 64-bit), so it travels as a
// JSON number; "app_id 须为开放平台分配的数字 ID，收到 %q" otherwise.
[[nodiscard]] Result<std::string> oceanAppIDJSON(std::string_view app_id);

[[nodiscard]] Result<oceanTokenSet> oceanExchange(const Context& ctx, const http::Client& client,
                                                  std::string_view base, std::string_view app_id,
                                                  std::string_view secret, std::string_view auth_code);
[[nodiscard]] Result<oceanTokenSet> oceanRefresh(const Context& ctx, const http::Client& client,
                                                 std::string_view base, std::string_view app_id,
                                                 std::string_view secret, std::string_view refresh_token);

[[nodiscard]] Result<tencentTokenSet> tencentExchange(const Context& ctx, const http::Client& client,
                                                      std::string_view base, std::string_view client_id,
                                                      std::string_view client_secret, std::string_view auth_code);
[[nodiscard]] Result<tencentTokenSet> tencentRefresh(const Context& ctx, const http::Client& client,
                                                     std::string_view base, std::string_view client_id,
                                                     std::string_view client_secret, std::string_view refresh_token);

namespace internal {

// The three token fields of an account copy and what keeps them fresh; the
// caller holds its provider's lock across the whole call.
struct RotatingTokens {
  std::string& access;
  std::string& refresh;
  std::string& expires_at;  // RFC 3339
};

// Refreshes when the stored expiry is missing, unreadable, zero or no more
// than 300 s ahead of `now`: the new tokens replace the stored ones (the old
// refresh token kept when none came back) and go to `saver`, whose failure
// is ignored. `refresh` returns (access, refresh, expires_in).
struct FreshTokens {
  std::string access;
  std::string refresh;
  int64_t expires_in = 0;
};
[[nodiscard]] Result<void> EnsureFresh(RotatingTokens tokens, SysTime now,
                                       const std::function<Result<FreshTokens>()>& refresh,
                                       const TokenSaver& saver, std::string_view account_id,
                                       std::string_view failure_text);

}  // namespace internal

}  // namespace tavik::adsync
