// The account form and the consent-link request of the panel's ad-sync
// page, as the Manager's account management takes them (manager.h).
//
//   AccountInput in{.ID = "tc", .Platform = "tencent", .Folder = "/ads", .TencentAuthCode = code};
//   if (auto r = mgr.SaveAccount(in); !r) ...       // the code is exchanged, never stored
//   Result<std::string> link = mgr.AuthorizeURL({.Platform = "qianchuan", .AppID = "123", .RedirectURI = uri});
//
// A save fills a new account from the form; for an existing one an empty
// secret keeps the stored value (the panel never sees secrets), while
// `enabled` and `login_customer_id` are always taken as sent. The six token
// keys change only through an exchanged code or a provider's refresh.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "platform/json/record.h"

namespace tavik::adsync {

struct AccountInput {
  std::string ID = {};
  std::string Platform = {};
  std::string Name = {};
  std::string Folder = {};
  bool Enabled = false;
  std::vector<std::string> AdAccountIDs = {};
  std::string Token = {};
  std::string AppID = {};
  std::string AppSecret = {};
  std::string DeveloperToken = {};
  std::string ClientID = {};
  std::string ClientSecret = {};
  std::string RefreshToken = {};
  std::string LoginCustomerID = {};
  std::string OceanAppID = {};
  std::string OceanSecret = {};
  std::string OceanRedirectURI = {};
  std::string TencentClientID = {};
  std::string TencentClientSecret = {};
  std::string TencentRedirectURI = {};
  std::string OceanAuthCode = {};    // used once, never stored
  std::string TencentAuthCode = {};  // used once, never stored
};
BOOST_DESCRIBE_STRUCT(AccountInput, (),
                      (ID, Platform, Name, Folder, Enabled, AdAccountIDs, Token, AppID, AppSecret, DeveloperToken,
                       ClientID, ClientSecret, RefreshToken, LoginCustomerID, OceanAppID, OceanSecret,
                       OceanRedirectURI, TencentClientID, TencentClientSecret, TencentRedirectURI, OceanAuthCode,
                       TencentAuthCode))
json::FieldTable JsonFields(const AccountInput*);

// With an account id the stored account's fields are used, not these.
struct AuthorizeURLInput {
  std::string Platform = {};
  std::string AccountID = {};
  std::string AppID = {};
  std::string RedirectURI = {};
  std::string ClientID = {};
};
BOOST_DESCRIBE_STRUCT(AuthorizeURLInput, (), (Platform, AccountID, AppID, RedirectURI, ClientID))
json::FieldTable JsonFields(const AuthorizeURLInput*);

// Each authorisation-code exchange gets a client of its own with this
// whole-request limit.
inline constexpr auto kExchangeTimeout = std::chrono::seconds(30);

}  // namespace tavik::adsync
