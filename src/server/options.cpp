/*
 * Each function here packs its argument into a closure that writes it to a ServerDeps once the
 * option is applied, so the record stays untouched until then. Callbacks and containers are moved
 * into the closure but copied out of it: the lambdas are not mutable, so their captures are const,
 * and applying the same option again yields the same values. Options for one field do not add up;
 * the one applied last wins.
 */
#include "server/options.h"

#include <utility>

namespace tavik::server {

Option WithWatcherController(WatchController* watcher) {
  return [watcher](ServerDeps& d) { d.watcher = watcher; };
}

Option WithOnFolderAttached(FolderAttachedFunc fn) {
  return [fn = std::move(fn)](ServerDeps& d) { d.on_folder_attached = fn; };
}

Option WithOnFolderDetached(FolderDetachedFunc fn) {
  return [fn = std::move(fn)](ServerDeps& d) { d.on_folder_detached = fn; };
}

Option WithSettingsSaver(ConfigSaver fn) {
  return [fn = std::move(fn)](ServerDeps& d) { d.savers.settings = fn; };
}

Option WithMCPAuthSaver(ConfigSaver fn) {
  return [fn = std::move(fn)](ServerDeps& d) { d.savers.mcp_auth = fn; };
}

Option WithAdminTokenSaver(ConfigSaver fn) {
  return [fn = std::move(fn)](ServerDeps& d) { d.savers.admin_token = fn; };
}

Option WithSetupState(bool done) {
  return [done](ServerDeps& d) { d.setup_done = done; };
}

Option WithSetupSaver(SetupSaver fn) {
  return [fn = std::move(fn)](ServerDeps& d) { d.savers.setup = fn; };
}

Option WithOnSettingsSaved(SettingsSavedFunc fn) {
  return [fn = std::move(fn)](ServerDeps& d) { d.savers.on_saved = fn; };
}

// Both fields are replaced together, so a second use drops the first list and its states instead
// of merging them.
Option WithPlugins(std::vector<plugin::Plugin*> plugins, std::map<std::string, bool> enabled) {
  return [plugins = std::move(plugins), enabled = std::move(enabled)](ServerDeps& d) {
    d.plugins = plugins;
    d.plugins_enabled = enabled;
  };
}

Option WithPluginsSaver(PluginsSaver fn) {
  return [fn = std::move(fn)](ServerDeps& d) { d.savers.plugins = fn; };
}

Option WithHistoryStore(history::Store* store) {
  return [store](ServerDeps& d) { d.history = store; };
}

Option WithLogStore(logstore::Hub* hub) {
  return [hub](ServerDeps& d) { d.log_hub = hub; };
}

Option WithUpdate(update::Manager* manager) {
  return [manager](ServerDeps& d) { d.update = manager; };
}

}  // namespace tavik::server
