#include "server/server.h"

#include <utility>

#include "server/mcp_endpoint.h"
#include "server/mcp/tools.h"

namespace tavik::server {

Server::Server(config::Config cfg, LogFunc log, std::unique_ptr<EngineCache> engines)
    : log_(log ? std::move(log) : LogFunc([](std::string_view) {})),
      started_at_(std::chrono::system_clock::now()),
      settings_(std::move(cfg)),
      mcp_access_(settings_),
      engines_(std::move(engines)),
      registry_(log_),
      folders_(registry_),
      searches_(settings_, registry_, *engines_, log_, SystemClock()),
      mcp_tools_(registry_, searches_,
                 {.attach = [this](std::string_view folder, bool no_vlm) { return folders_.Add(folder, no_vlm); },
                  .submit_index = [this](std::string folder, bool no_vlm) {
                    return tasks_->SubmitFolder(std::move(folder), no_vlm);
                  },
                  .task_views = [this](const std::string& task_id) { return tasks_->Views(task_id); }}) {}

std::unique_ptr<Server> Server::New(config::Config cfg, LogFunc log, std::vector<Option> options) {
  return Build(std::move(cfg), std::move(log), std::move(options), std::make_unique<EngineCache>());
}

std::unique_ptr<Server> Server::NewForTesting(config::Config cfg, LogFunc log, std::vector<Option> options,
                                              std::unique_ptr<EngineCache> engines) {
  return Build(std::move(cfg), std::move(log), std::move(options), std::move(engines));
}

std::unique_ptr<Server> Server::Build(config::Config cfg, LogFunc log, std::vector<Option> options,
                                      std::unique_ptr<EngineCache> engines) {
  // The configuration lock, the start time and the empty registry come
  // with the object.
  std::unique_ptr<Server> s(new Server(std::move(cfg), std::move(log), std::move(engines)));
  // The text and CLIP engines load now, while the service starts; the
  // multimodal engine on first use. No other thread sees the settings yet.
  s->engines_->Prime(s->settings_.Snapshot());
  // The MCP server ("tavik", serverVersion, tools only) is made here, before
  // the options.
  s->mcp_ = NewMCPServer();
  ServerDeps deps;
  for (const Option& option : options) {
    if (option) option(deps);
  }
  s->folders_.SetWatcher(deps.watcher);
  s->folders_.SetOnAttached(std::move(deps.on_folder_attached));
  s->folders_.SetOnDetached(std::move(deps.on_folder_detached));
  s->settings_.Savers() = std::move(deps.savers);
  s->plugins_.Set(std::move(deps.plugins), std::move(deps.plugins_enabled));
  // The task runner starts after the options, so none may rely on it.
  // A catalogue handle that changed hands has its folder's watches looked
  // at again: another directory may stand at the path now.
  if (WatchController* watcher = s->folders_.Watcher(); watcher != nullptr) {
    s->registry_.SetOnRefresh([watcher](const std::string& folder) {
      (void)watcher->RefreshFolder(folder);
    });
  }
  // Tasks run only for folders still registered, and each task's start
  // looks at the folder's catalogue, so a folder deleted and restored, or a
  // disk mounted again, is served from the file now at its path (and
  // watched anew) by the time its rescan runs. The runner goes before the
  // registry, which it borrows.
  s->tasks_ = NewTaskRunner(s->settings_, s->log_, s->engines_.get(), nullptr, &s->registry_);
  // One wake-up posted without waiting after each change, merged with one
  // already pending, so parked tasks are judged under the new settings.
  s->settings_.SetOnChange([runner = s->tasks_.get()] { runner->NotifyConfigChanged(); });
  if (deps.history != nullptr) s->tasks_->SetHistoryStore(deps.history);
  s->plugins_.Bind(*s->mcp_, *s->tasks_);
  s->plugins_.RegisterBuiltinTools(s->mcp_tools_);
  s->admin_ = std::make_unique<AdminSite>(AdminParts{.settings = s->settings_,
                                                     .registry = s->registry_,
                                                     .folders = s->folders_,
                                                     .tasks = *s->tasks_,
                                                     .searches = s->searches_,
                                                     .plugins = s->plugins_,
                                                     .key_usage = s->mcp_access_.KeyUsage(),
                                                     .started_at = s->started_at_,
                                                     .setup_done = deps.setup_done,
                                                     .log_hub = deps.log_hub,
                                                     .update = deps.update});
  return s;
}

Server::~Server() = default;

http::Handler Server::MCPHandler() {
  mcp::StreamableHTTPOptions transport = MCPTransportOptions();
  transport.session_owner = [this](const http::Request& r) { return mcp_access_.SessionOwner(r); };
  MCPEndpoints endpoints = MCPEndpointHandlers(*mcp_, settings_.Snapshot().Addr, std::move(transport));
  return mcp_access_.Gate(std::move(endpoints.guarded), std::move(endpoints.open));
}

std::vector<mcp::Tool> Server::Tools() const { return plugins_.Tools(); }

void Server::Close() {
  admin_->CloseQueues();
  // Queued tasks fail; its threads get 5 s.
  tasks_->Close();

  // The warm-up may meet the handles closed below; it ignores their errors.
  searches_.CancelWarmup();
  registry_.CloseAll();
}

}  // namespace tavik::server
