// AdminSite: the admin API of a running service. It mounts the route table,
// each route behind the access check and the JSON compressor, and owns what
// only the admin endpoints use: the four model-installation queues, the
// asset cache and the set-up state, with the hooks through which a test of
// the assembled service swaps them.
//
//   if (auto m = srv->Admin().Mount(router); !m) return Fail(m.error());
//   srv->Admin().SetSpeechCatalogForTesting(rows);   // before serving
//
// Ownership: owns the queues and the asset cache; borrows the parts in
// AdminParts, the log hub and the update manager, which must outlive it.
//
// Thread-safe: the setters are called before serving, the rest from any
// thread. Each API object locks for itself or through the part it borrows.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/environment.h"
#include "base/error.h"
#include "platform/http/response.h"
#include "server/admin/assets_api.h"
#include "server/core/folder_manager.h"
#include "server/core/folder_registry.h"
#include "server/core/live_settings.h"
#include "server/mcp/access.h"
#include "server/models/model_manager.h"
#include "server/plugin_host.h"
#include "server/search/searches.h"
#include "server/tasks/task_runner.h"

namespace tavik::doctor {
class Fetcher;
}
namespace tavik::logstore {
class Hub;
}
namespace tavik::http {
class Router;
}
namespace tavik::update {
class Manager;
}

namespace tavik::server {

// The service's parts the admin API objects borrow, which outlive the site,
// and the start-up values it keeps.
struct AdminParts {
  LiveSettings& settings;
  FolderRegistry& registry;
  FolderManager& folders;
  TaskRunner& tasks;
  Searches& searches;
  PluginSet& plugins;
  MCPKeyUsage& key_usage;
  std::chrono::system_clock::time_point started_at;
  bool setup_done = false;
  logstore::Hub* log_hub = nullptr;    // null: no log store
  update::Manager* update = nullptr;   // null: no updater
};

class AdminSite {
 public:
  // Builds the queues with the real downloaders.
  explicit AdminSite(AdminParts parts);
  AdminSite(const AdminSite&) = delete;
  AdminSite& operator=(const AdminSite&) = delete;

  // The admin route table, in route order (admin_site.cpp), on `router`. A
  // pattern the router refuses fails the mount with the router's error,
  // which ends start-up.
  [[nodiscard]] Result<void> Mount(http::Router& router);
  // The admin routes on a multiplexer of their own.
  [[nodiscard]] Result<http::Handler> Handler();

  // Closes the installation queues, in the order they were made.
  void CloseQueues();

  // Called during a migration between a folder's copy and its switch, with
  // the settings and folder locks held. Set before serving. The only way to
  // act between the two steps: the migration holds both locks throughout.
  void SetMigrateHookForTesting(std::function<void(const std::string& folder)> hook) {
    migrate_hook_ = std::move(hook);
  }
  // Rebuilds the four queues with `with`. REQUIRES: before serving, no job
  // started. This is how a test swaps in installers that need no network.
  void SetModelInstallersForTesting(const ModelInstallers& with);
  // The speech rows the list and download routes use instead of the
  // built-in catalogue. Set before serving.
  void SetSpeechCatalogForTesting(std::vector<asrmodels::Model> rows) { asr_rows_for_testing_ = std::move(rows); }
  // The set-up installers download from here instead of the publishers'
  // release pages. Set before serving; borrowed.
  void SetToolFetcherForTesting(const doctor::Fetcher* fetcher) { tool_fetcher_ = fetcher; }
  // The environment the admin API judges locks by (the process's unless a
  // test set one). Set before serving. A test must not change the process's
  // own environment, which other threads read.
  void SetEnvironmentForTesting(Environment env) { env_for_testing_ = std::move(env); }
  // How many source files the asset catalogue has parsed.
  [[nodiscard]] int64_t AssetParsesForTesting() const { return assets_.Parses(); }

 private:
  [[nodiscard]] Environment GetEnvironment() const;
  // The access check: a matching admin token (header "X-Admin-Token" or
  // the first "admin_token" query value), or a loopback peer whose Host
  // and Origin name this machine; else 403.
  http::Handler AdminAuth(http::Handler next);  // adminAuth

  const AdminParts parts_;
  std::atomic<bool> setup_done_;
  std::optional<Environment> env_for_testing_;
  const doctor::Fetcher* tool_fetcher_ = nullptr;  // the set-up installers'; null: the publishers'
  std::function<void(const std::string& folder)> migrate_hook_;
  std::optional<std::vector<asrmodels::Model>> asr_rows_for_testing_;

  // Never null. Replaced only before serving (SetModelInstallersForTesting).
  std::unique_ptr<ModelManager> models_;
  std::unique_ptr<ModelManager> embed_models_;
  std::unique_ptr<ModelManager> clip_models_;
  std::unique_ptr<ModelManager> multimodal_models_;

  // Locks for itself. Entries live as long as the site.
  AssetCache assets_;
};

}  // namespace tavik::server
