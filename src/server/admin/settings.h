// SettingsAPI: GET and PUT /api/settings, the engine settings as the panel
// shows them (with the multimodal readiness and the environment locks), and
// their change: validated, saved through the settings saver, then live.
//
// Borrows the live settings and the admin site's model-manager slots, which
// must outlive the routes. A change holds the settings' edit lock from its
// first read to its reply, so two changes never interleave. Thread-safe.
#pragma once

#include "config/settings.h"
#include "daemoncfg/config.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "server/admin/environment_func.h"
#include "server/admin/models_api.h"
#include "server/core/live_settings.h"

namespace tavik::server {

class SettingsAPI {
 public:
  SettingsAPI(LiveSettings& settings, ModelQueues queues, EnvironmentFunc environment)
      : settings_(settings), queues_(queues), environment_(std::move(environment)) {}

  void Settings(http::ResponseWriter& w, http::Request& r);

 private:
  // The reply for `snap`: its engine sections with the multimodal
  // readiness and locks.
  [[nodiscard]] daemoncfg::Config Reply(const config::Config& snap);

  LiveSettings& settings_;
  const ModelQueues queues_;
  const EnvironmentFunc environment_;
};

}  // namespace tavik::server
