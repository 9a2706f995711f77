// The admin token endpoints: read, set (saved to the daemon configuration
// and in force from the next request) and a fresh random proposal.
#include "server/admin/admin_token.h"

#include <string>

#include "base/hash.h"
#include "base/strings.h"
#include "daemoncfg/config.h"
#include "httpx/httpx.h"
#include "platform/http/status.h"

namespace tavik::server {

namespace {

constexpr std::string_view kAdminTokenVar = "TAVIK_ADMIN_TOKEN";

struct AdminTokenResponse {  // adminTokenResponse
  std::string token;
  bool env_locked = false;
};
BOOST_DESCRIBE_STRUCT(AdminTokenResponse, (), (token, env_locked))

struct AdminTokenRequest {
  std::string token;
};
BOOST_DESCRIBE_STRUCT(AdminTokenRequest, (), (token))

struct RandomTokenReply {
  std::string token;
};
BOOST_DESCRIBE_STRUCT(RandomTokenReply, (), (token))

// 16 bytes from the system's random source as 32 lower-case hex digits.
// RandomBytes aborts rather than fail, so there is no error to answer.
std::string NewRandomAdminToken() { return RandomHex(16); }  // newRandomAdminToken

}  // namespace

void AdminTokenAPI::Token(http::ResponseWriter& w, http::Request& r) {
  const bool locked = environment_().Lookup(kAdminTokenVar).has_value();
  if (r.method() == "GET") {
    httpx::WriteJSON(w, AdminTokenResponse{settings_.Snapshot().AdminToken, locked});
    return;
  }
  if (r.method() != "PUT") {
    http::WriteError(w, "不支持的请求方式", http::kStatusMethodNotAllowed);
    return;
  }
  AdminTokenRequest req;
  if (!httpx::ReadJSON(w, r, req)) return;
  const std::string token(strings::TrimSpace(req.token));

  settings_.Edit([&] {
    if (locked && token != settings_.Snapshot().AdminToken) {
      http::WriteError(w, "TAVIK_ADMIN_TOKEN 环境变量已锁定管理令牌，请修改环境变量并重启", http::kStatusConflict);
      return;
    }
    const ConfigSaver& saver = settings_.Savers().admin_token;
    const auto save = [&] {
      daemoncfg::Config record;
      record.AdminToken = token;
      return saver(record);
    };
    const auto apply = [&](config::Config& c) { c.AdminToken = token; };
    // With the variable set the token is saved, but the one in force stays.
    if (Result<void> saved = settings_.SaveThenApply(saver ? std::function<Result<void>()>(save) : nullptr,
                                                     locked ? nullptr : std::function<void(config::Config&)>(apply));
        !saved) {
      http::WriteError(w, saved.error().message(), http::kStatusInternalServerError);
      return;
    }
    httpx::WriteJSON(w, AdminTokenResponse{settings_.Snapshot().AdminToken, locked});
  });
}

void AdminTokenAPI::Random(http::ResponseWriter& w, http::Request& r) {
  if (r.method() != "POST") {
    http::WriteError(w, "不支持的请求方式", http::kStatusMethodNotAllowed);
    return;
  }
  httpx::WriteJSON(w, RandomTokenReply{NewRandomAdminToken()});
}

}  // namespace tavik::server
