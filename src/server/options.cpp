#include <utility>

#include "server/server.h"

namespace tavik::server {

Option WithWatcherController(WatchController* watcher) {
  return [watcher](Server& s) { s.folders_.SetWatcher(watcher); };
}

Option WithOnFolderAttached(FolderAttachedFunc fn) {
  return [fn = std::move(fn)](Server& s) { s.folders_.SetOnAttached(fn); };
}

Option WithOnFolderDetached(FolderDetachedFunc fn) {
  return [fn = std::move(fn)](Server& s) { s.folders_.SetOnDetached(fn); };
}

Option WithSettingsSaver(ConfigSaver fn) {
  return [fn = std::move(fn)](Server& s) { s.settings_.Savers().settings = fn; };
}

Option WithMCPAuthSaver(ConfigSaver fn) {
  return [fn = std::move(fn)](Server& s) { s.settings_.Savers().mcp_auth = fn; };
}

Option WithAdminTokenSaver(ConfigSaver fn) {
  return [fn = std::move(fn)](Server& s) { s.settings_.Savers().admin_token = fn; };
}

Option WithSetupState(bool done) {
  return [done](Server& s) { s.setup_done_.store(done); };
}

Option WithSetupSaver(SetupSaver fn) {
  return [fn = std::move(fn)](Server& s) { s.settings_.Savers().setup = fn; };
}

Option WithOnSettingsSaved(SettingsSavedFunc fn) {
  return [fn = std::move(fn)](Server& s) { s.settings_.Savers().on_saved = fn; };
}

Option WithPlugins(std::vector<plugin::Plugin*> plugins, std::map<std::string, bool> enabled) {
  return [plugins = std::move(plugins), enabled = std::move(enabled)](Server& s) {
    s.plugins_ = plugins;
    s.plugins_enabled_ = enabled;
    std::lock_guard lock(s.plugin_mu_);
    s.plugins_desired_ = enabled;
  };
}

Option WithPluginsSaver(PluginsSaver fn) {
  return [fn = std::move(fn)](Server& s) { s.settings_.Savers().plugins = fn; };
}

Option WithHistoryStore(history::Store* store) {
  return [store](Server& s) { s.hist_store_ = store; };
}

Option WithLogStore(logstore::Hub* hub) {
  return [hub](Server& s) { s.log_hub_ = hub; };
}

Option WithUpdate(update::Manager* manager) {
  return [manager](Server& s) { s.update_ = manager; };
}

}  // namespace tavik::server
