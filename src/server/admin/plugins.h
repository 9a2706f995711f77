// PluginsAPI: GET /api/plugins, every built plugin with its chosen state,
// and PUT /api/plugins, the switch of one, written to the daemon
// configuration through the plugins saver; it takes effect at the next
// start.
//
// Borrows the live settings and the plugin list of the service's plugin
// part, fixed before serving, which must outlive the routes. The chosen
// states belong to that part, under its lock, which `views`, `chosen` and
// `choose` take for themselves. A switch holds the settings' edit lock from its read of
// the chosen states to its reply. Thread-safe.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/http/request.h"
#include "platform/http/response.h"
#include "plugin/plugin.h"
#include "server/admin/environment_func.h"
#include "server/admin/plugin_view.h"
#include "server/core/live_settings.h"

namespace tavik::server {

struct PluginsParts {
  LiveSettings& settings;
  const std::vector<plugin::Plugin*>& plugins;  // in build order
  std::function<std::vector<PluginView>()> views;
  std::function<std::map<std::string, bool>()> chosen;            // a copy
  std::function<void(std::map<std::string, bool> states)> choose;  // replaces them
  EnvironmentFunc environment;
};

class PluginsAPI {
 public:
  explicit PluginsAPI(PluginsParts parts) : p_(std::move(parts)) {}

  void List(http::ResponseWriter& w, http::Request& r);
  void Toggle(http::ResponseWriter& w, http::Request& r);

 private:
  const PluginsParts p_;
};

}  // namespace tavik::server
