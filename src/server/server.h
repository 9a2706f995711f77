// Server: the one service object of a running instance. It owns the live
// settings, the registry of folders with their open catalogues and vector
// stores, the engine cache and the admin API with its model-installation
// queues (admin_site.h), and holds the callbacks through which it tells the
// command line about folder and settings changes, so it never touches the
// daemon configuration itself.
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
#include "server/admin_site.h"
#include "server/options.h"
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

namespace tavik::server {

// One log line, made with Sprintf; written by the process logger.
using LogFunc = std::function<void(std::string_view line)>;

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

  // Closes the model queues and the task runner, cancels the warm-up
  // without waiting for it, and closes every catalogue handle and vector
  // store, ignoring their errors; afterwards no folder is registered. Cached engines, the MCP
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

  // Every tool on the MCP server, built-in ones first, then those of
  // active plugins.
  [[nodiscard]] std::vector<mcp::Tool> Tools() const;

  // The admin API (admin_site.h): its route table, the model queues and
  // asset cache only it uses, and its test hooks.
  [[nodiscard]] AdminSite& Admin() { return *admin_; }

  // The MCP endpoint behind the access gate, mounted at /mcp.
  http::Handler MCPHandler();

  // The plugin part: the hosts handed to the plugins' Init (owned here, so
  // they outlive the plugins' Close), the chosen states, and what the
  // active plugins added.
  [[nodiscard]] PluginSet& Plugins() { return plugins_; }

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

  // Fixed once New has applied the options; read without a lock.
  const LogFunc log_;
  const std::chrono::system_clock::time_point started_at_;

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

  // Shared with the task runner, which borrows it; locks for itself.
  const std::unique_ptr<EngineCache> engines_;

  // The folders with their catalogues and stores; locks for itself.
  FolderRegistry registry_;
  // Borrows registry_; goes before it.
  FolderManager folders_;

  // Reads settings_; goes before it.
  std::unique_ptr<TaskRunner> tasks_;
  // The searches with the frequent-clip shot cache and the warm-up thread;
  // borrows settings_, registry_ and engines_. After everything its warm-up
  // reads: the warm-up is joined before that state goes.
  Searches searches_;
  // The MCP tools' handlers; borrow registry_ and searches_, and reach the
  // task runner and the folder registration through this Server.
  MCPTools mcp_tools_;
  // Made once the task runner exists; borrows the parts above, so it goes
  // first.
  std::unique_ptr<AdminSite> admin_;
};

}  // namespace tavik::server
