// AdminTokenAPI: the admin token endpoints, /api/admin-token (GET reads,
// PUT sets: saved to the daemon configuration and in force from the next
// request) and POST /api/admin-token/random (a fresh proposal).
//
// Borrows the live settings, which must outlive the routes; a change holds
// their edit lock from the lock check to the reply. Thread-safe.
#pragma once

#include "platform/http/request.h"
#include "platform/http/response.h"
#include "server/admin/environment_func.h"
#include "server/core/live_settings.h"

namespace tavik::server {

class AdminTokenAPI {
 public:
  AdminTokenAPI(LiveSettings& settings, EnvironmentFunc environment)
      : settings_(settings), environment_(std::move(environment)) {}

  // GET or PUT; "TAVIK_ADMIN_TOKEN" in the environment locks the value.
  void Token(http::ResponseWriter& w, http::Request& r);
  void Random(http::ResponseWriter& w, http::Request& r);

 private:
  LiveSettings& settings_;
  const EnvironmentFunc environment_;
};

}  // namespace tavik::server
