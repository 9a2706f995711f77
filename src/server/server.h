// Server: the one service object of a running instance. It owns the live
// settings, the registry of folders with their open catalogues and vector
// stores, the engine cache and the model-installation queues, and holds the
// callbacks through which it tells the command line about folder and
// settings changes, so it never touches the daemon configuration itself.
//
//   auto srv = server::Server::New(cfg, [](std::string_view line) { log::Info(line); },
//                                  {server::WithWatcherController(&watcher), ...});
//   auto attached = srv->GetFolders().Attach("/videos");
//   config::Config snap = srv->Settings().Snapshot();     // at a request's start
//   auto text = srv->Engines().Embedder(snap);
//   srv->GetSearches().StartWarmup();
//   ...
//   srv->Close();
//
// Ownership: the Server owns, in its FolderRegistry, the catalogue handles
// and vector stores of the registered folders and closes them in
// FolderManager::Detach and Close; it does not
// own the watcher, the plugins, the task-history store, the log hub or the
// updater, which the command line creates, must keep alive until the
// Server is destroyed, and closes itself.
//
// Handles are shared: a request, a task or the warm-up may hold a
// FolderSource when a detach or Close closes its handle and store. Those
// then fail every later call with their component's ErrClosed and are freed
// when the last holder lets go. The same befalls the handle of a folder
// whose catalogue file was replaced at its path (the folder deleted and
// restored, its disk mounted again): resolution and each task's start
// compare the two and open the file there now.
//
// Thread-safe: every method may be called from any thread, except that the
// options are applied in New and Close is called once, at shut-down.
//
// Locks, in the order they may be taken: the settings' edit lock before
// their value lock (LiveSettings) before the MCP key-use lock (MCPKeyUsage, server/mcp/access.h);
// the value lock is never held while the folder lock (FolderRegistry) is
// taken or held, so a caller takes its settings snapshot before it resolves
// folders. The engine cache's lock and the searches' shot-cache lock
// (search/searches.h) are taken under none of these. The task runner's own
// lock comes before the settings' value lock (TaskRunner).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/environment.h"
#include "base/error.h"
#include "config/settings.h"
#include "db/db.h"
#include "embedding/engine.h"
#include "platform/http/response.h"
#include "platform/mcp/server.h"
#include "platform/mcp/streamable_http.h"
#include "platform/mcp/tool.h"
#include "plugin/plugin.h"
#include "server/admin/assets_api.h"
#include "server/mcp/access.h"
#include "server/mcp/catalog_tools.h"
#include "server/mcp/clip_export.h"
#include "server/mcp/tools.h"
#include "server/core/folder_manager.h"
#include "server/core/folder_registry.h"
#include "server/core/live_settings.h"
#include "server/core/engine_cache.h"
#include "server/core/folder_resolution.h"
#include "server/core/folder_source.h"
#include "server/search/frequent_clips.h"
#include "server/search/frequent_shots.h"
#include "server/search/searches.h"
#include "server/search/similar.h"
#include "server/models/model_manager.h"
#include "server/plugin_host.h"
#include "server/search/search.h"
#include "server/tasks/task_runner.h"
#include "server/core/watch_controller.h"
#include "vstore/store.h"

namespace tavik::daemoncfg {
struct Config;
struct PluginsConfig;
}  // namespace tavik::daemoncfg
namespace tavik::history {
class Store;
}
namespace tavik::doctor {
class Fetcher;
}
namespace tavik::logstore {
class Hub;
}
namespace tavik::http {
class Router;
}  // namespace tavik::http
namespace tavik::update {
class Manager;
}

namespace tavik::server {

// One log line, made with Sprintf; written by the process logger.
using LogFunc = std::function<void(std::string_view line)>;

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

class Server {
 public:
  // Takes over the live settings. Never fails: an engine that cannot be
  // built is remembered by the engine cache and reported to whoever asks
  // for it.
  [[nodiscard]] static std::unique_ptr<Server> New(config::Config cfg, LogFunc log,
                                                   std::vector<Option> options = {});

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Joins the warm-up thread (Searches). Does not close what Close closes.
  ~Server();

  // The live settings (core/live_settings.h) with their savers: a
  // Snapshot at a request's start, Update for a change.
  [[nodiscard]] LiveSettings& Settings() { return settings_; }

  // The engines for the settings of a snapshot (core/engine_cache.h): the
  // engine, null when it is switched off, or the error of its build.
  [[nodiscard]] EngineCache& Engines() { return *engines_; }

  // Closes the model managers, cancels the warm-up without waiting for it,
  // and closes every catalogue handle and vector store, ignoring their
  // errors; afterwards no folder is registered. Cached engines, the MCP
  // server and what the command line owns are not closed here.
  void Close();

  // The folder work (core/folder_manager.h): registration with the
  // watcher and the callbacks, the per-folder options and resolution.
  [[nodiscard]] FolderManager& GetFolders() { return folders_; }

  // The searches (server/search/searches.h): the search, image-search,
  // frequent-clip and similarity calls and their admin handlers, and the
  // frequent-clip warm-up.
  [[nodiscard]] Searches& GetSearches() { return searches_; }

  // The service's one MCP server, made by New.
  [[nodiscard]] const mcp::Server& MCPServer() const { return *mcp_; }

  // The handlers of the built-in MCP tools (server/mcp/tools.h), bound by
  // RegisterTools.
  [[nodiscard]] MCPTools& BuiltinTools() { return mcp_tools_; }
  // The clip route's handler (ServeVideoClip) without the admin table's
  // method binding, so a test reaches the handler's own refusals. Kept:
  // the registry it serves from is the Server's own.
  void ServeVideoClipForTesting(http::ResponseWriter& w, http::Request& r) { ServeVideoClip(registry_, w, r); }

  // The MCP endpoint (streamable HTTP, behind the host guard for the
  // configured listen address); each call builds a transport with its own
  // session table.
  http::Handler Handler();
  // Every tool on the MCP server, built-in ones first, then those of
  // active plugins.
  [[nodiscard]] std::vector<mcp::Tool> Tools() const;

  // The admin API (server/admin/): one API object per endpoint family,
  // each borrowing the parts of the Server it needs, mounted in the order of
  // the route table (admin_routes.cpp). Every route runs behind AdminAuth,
  // then the JSON compressor. A pattern the router refuses fails the mount
  // with the router's error, which ends start-up.
  [[nodiscard]] Result<void> MountAdmin(http::Router& router);
  // The admin routes on a multiplexer of their own.
  [[nodiscard]] Result<http::Handler> AdminHandler();

  // The MCP endpoint behind the access gate, mounted at /mcp.
  http::Handler MCPHandler();

  // Test hooks and parts the admin API objects borrow (admin/*.h). The
  // setters are called before serving. Each hook stays because the admin
  // API objects are made inside MountAdmin from the Server's own fields, so
  // a test of the assembled service has no other way to hand them a part.

  // Called during a migration between a folder's copy and its switch, with
  // the settings and folder locks held. Set before serving. The only way to
  // act between the two steps: the migration holds both locks throughout.
  void SetMigrateHookForTesting(std::function<void(const std::string& folder)> hook) {
    migrate_hook_ = std::move(hook);
  }
  // Rebuilds the four managers with `with`. REQUIRES: before serving, no
  // job started. New builds the managers with the real downloaders; this is
  // how a test swaps in installers that need no network.
  void SetModelInstallersForTesting(const ModelInstallers& with);
  // The speech rows the list and download routes use instead of the
  // built-in catalogue. Set before serving.
  void SetSpeechCatalogForTesting(std::vector<asrmodels::Model> rows) { asr_rows_for_testing_ = std::move(rows); }

  // The set-up installers download from here instead of the publishers'
  // release pages. Set before serving; borrowed.
  void SetToolFetcherForTesting(const doctor::Fetcher* fetcher) { tool_fetcher_ = fetcher; }

  // How many source files the asset catalogue has parsed.
  int64_t AssetParsesForTesting() const { return assets_.Parses(); }

  // The plugin part: the hosts handed to the plugins' Init (owned here, so
  // they outlive the plugins' Close), the chosen states, and what the
  // active plugins added.
  [[nodiscard]] PluginSet& Plugins() { return plugins_; }

  // The environment the admin API judges locks by (the process's unless a
  // test set one). Set before serving. A test must not change the process's
  // own environment, which other threads read.
  void SetEnvironmentForTesting(Environment env) { env_for_testing_ = std::move(env); }

  // The background task runner, made by New and closed by Close; every
  // task submission goes to it directly.
  TaskRunner& Tasks() { return *tasks_; }

  // New with the engines of `engines` (EngineCache::ForTesting).
  [[nodiscard]] static std::unique_ptr<Server> NewForTesting(config::Config cfg, LogFunc log,
                                                             std::vector<Option> options,
                                                             std::unique_ptr<EngineCache> engines);

 private:
  Server(config::Config cfg, LogFunc log, std::unique_ptr<EngineCache> engines);
  [[nodiscard]] static std::unique_ptr<Server> Build(config::Config cfg, LogFunc log,
                                                     std::vector<Option> options,
                                                     std::unique_ptr<EngineCache> engines);

  // The environment the admin API judges locks by: the test's, else the
  // process's.
  [[nodiscard]] Environment GetEnvironment() const;
  // The admin route table (admin_routes.cpp), each route behind AdminAuth.
  [[nodiscard]] Result<void> MountAdminRoutes(http::Router& router);  // mountAdminRoutes
  // The access check: a matching admin token (header "X-Admin-Token" or
  // the first "admin_token" query value), or a loopback peer whose Host
  // and Origin name this machine; else 403.
  http::Handler AdminAuth(http::Handler next);  // adminAuth

  // Fixed once New has applied the options; read without a lock.
  const LogFunc log_;
  const std::chrono::system_clock::time_point started_at_;
  history::Store* hist_store_ = nullptr;
  logstore::Hub* log_hub_ = nullptr;
  update::Manager* update_ = nullptr;
  std::optional<Environment> env_for_testing_;
  const doctor::Fetcher* tool_fetcher_ = nullptr;  // the set-up installers'; null: the publishers'
  std::function<void(const std::string& folder)> migrate_hook_;
  std::optional<std::vector<asrmodels::Model>> asr_rows_for_testing_;

  // Made before the options; plugins add tools to it during their Init,
  // before serving, through plugins_.
  std::unique_ptr<mcp::Server> mcp_;

  // The live settings with their savers; its edit lock serialises the
  // admin API's read-modify-write of them. The task runner borrows it.
  LiveSettings settings_;

  // The MCP access gate with the keys' last use; borrows settings_.
  MCPAccess mcp_access_;

  // The plugins, their hosts and what they added; locks for itself.
  PluginSet plugins_;

  std::atomic<bool> setup_done_{false};

  // Shared with the task runner, which borrows it; locks for itself.
  const std::unique_ptr<EngineCache> engines_;

  // The installation queues, in the order they are made and closed; never
  // null. Replaced only before serving (SetModelInstallersForTesting).
  std::unique_ptr<ModelManager> models_;
  std::unique_ptr<ModelManager> embed_models_;
  std::unique_ptr<ModelManager> clip_models_;
  std::unique_ptr<ModelManager> multimodal_models_;

  // The folders with their catalogues and stores. Its folder lock also
  // guards the warm-up's stop source (Searches).
  FolderRegistry registry_;
  // Borrows registry_; goes before it.
  FolderManager folders_;

  // The asset cache; locks for itself. Entries live as long as the Server.
  AssetCache assets_;
  // Reads settings_; goes before it.
  std::unique_ptr<TaskRunner> tasks_;
  // The searches with the frequent-clip shot cache and the warm-up thread;
  // borrows settings_, registry_ and engines_. After everything its warm-up
  // reads: the warm-up is joined before that state goes.
  Searches searches_;
  // The MCP tools' handlers; borrow registry_ and searches_, and reach the
  // task runner and the folder registration through this Server.
  MCPTools mcp_tools_;
};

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
