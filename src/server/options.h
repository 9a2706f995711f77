// The start-up record of a Server and the options that fill it, in the
// order the command line passes them.
//
//   auto srv = server::Server::New(cfg, log, {server::WithWatcherController(&watcher),
//                                             server::WithSetupState(true)});
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "plugin/plugin.h"
#include "server/core/folder_manager.h"
#include "server/core/live_settings.h"
#include "server/core/watch_controller.h"

namespace tavik::history {
class Store;
}
namespace tavik::logstore {
class Hub;
}
namespace tavik::update {
class Manager;
}

namespace tavik::server {

// What the command line hands a new Server, filled by the options below;
// an empty field leaves its behaviour absent. Pointers are borrowed and
// must outlive the Server.
struct ServerDeps {
  WatchController* watcher = nullptr;
  FolderAttachedFunc on_folder_attached;
  FolderDetachedFunc on_folder_detached;
  SettingsSavers savers;
  bool setup_done = false;
  std::vector<plugin::Plugin*> plugins;          // in build order, active or not
  std::map<std::string, bool> plugins_enabled;   // active in this run
  history::Store* history = nullptr;
  logstore::Hub* log_hub = nullptr;
  update::Manager* update = nullptr;
};

// Sets one or two fields of the record; applied in the order given, and
// the record taken over before the task runner exists.
using Option = std::function<void(ServerDeps&)>;

// The fourteen options, each filling its field of ServerDeps, in the order
// the command line passes them. Without an option its behaviour is absent:
// folders are not watched, changes are not reported or saved beyond the
// live settings, set-up counts as not done, there are no plugins, finished
// tasks are kept in memory only.
[[nodiscard]] Option WithWatcherController(WatchController* watcher);
[[nodiscard]] Option WithOnFolderAttached(FolderAttachedFunc fn);
[[nodiscard]] Option WithOnFolderDetached(FolderDetachedFunc fn);
[[nodiscard]] Option WithSettingsSaver(ConfigSaver fn);
[[nodiscard]] Option WithMCPAuthSaver(ConfigSaver fn);
[[nodiscard]] Option WithAdminTokenSaver(ConfigSaver fn);
[[nodiscard]] Option WithSetupState(bool done);
[[nodiscard]] Option WithSetupSaver(SetupSaver fn);
[[nodiscard]] Option WithOnSettingsSaved(SettingsSavedFunc fn);
// `enabled` says which plugins are active in this run; the chosen on/off
// state starts as a copy of it.
[[nodiscard]] Option WithPlugins(std::vector<plugin::Plugin*> plugins, std::map<std::string, bool> enabled);
[[nodiscard]] Option WithPluginsSaver(PluginsSaver fn);
[[nodiscard]] Option WithHistoryStore(history::Store* store);
[[nodiscard]] Option WithLogStore(logstore::Hub* hub);
[[nodiscard]] Option WithUpdate(update::Manager* manager);

}  // namespace tavik::server
