// The admin route table, its access check and the JSON compressor.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/hash.h"
#include "obs/http_handlers.h"
#include "obs/metrics.h"
#include "platform/http/middleware.h"
#include "platform/http/router.h"
#include "platform/http/status.h"
#include "server/admin/admin_token.h"
#include "server/admin/assets_api.h"
#include "server/admin/browse.h"
#include "server/admin/folders_api.h"
#include "server/admin/logs_api.h"
#include "server/admin/mcp_auth.h"
#include "server/admin/mcp_install.h"
#include "server/admin/models_api.h"
#include "server/admin/overview.h"
#include "server/admin/peer.h"
#include "server/admin/plugin_host.h"
#include "server/admin/plugins.h"
#include "server/admin/settings.h"
#include "server/admin/setup.h"
#include "server/admin/skills.h"
#include "server/admin/tasks_api.h"
#include "server/admin/update_api.h"
#include "server/admin/vector_engine.h"
#include "server/admin/videos_api.h"
#include "server/mcp_endpoint.h"
#include "server/server.h"

namespace tavik::server {

namespace {

// One text for all refusals: a wrong token and a missing one read the same to the caller.
constexpr std::string_view kAdminForbidden = "仅允许本机访问；远程访问需在配置中设置管理令牌（X-Admin-Token）";

// The JSON compressor of every admin reply.
http::Middleware gzipJSON() { return http::GzipJSON(); }

// A route's handler: `method` of `api`, which the handler keeps alive.
template <typename API, typename Method>
http::Handler on(API api, Method method) {
  // Works with a shared_ptr, whose copy in the closure shares ownership, and with a plain pointer
  // such as `this` or &searches_, which owns nothing and relies on the Server outliving the
  // router.
  return [api = std::move(api), method](http::ResponseWriter& w, http::Request& r) { ((*api).*method)(w, r); };
}

}  // namespace

// Lets a request through to `next` in one of two ways: it carries the admin token in the header or
// the query, or it comes from a loopback peer and passes the host guard. The token is tried first,
// so a caller that has it is admitted from anywhere and skips the host check. With no token
// configured, the loopback way is the one left.
http::Handler Server::adminAuth(http::Handler next) {
  return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    // Taken anew for each request, so a changed token or listen address counts from the next
    // request without mounting the routes again. `token` below refers into this copy, which
    // therefore has to live as long as the handler call.
    const config::Config snap = ConfigSnapshot();
    const std::string& token = snap.AdminToken;
    // Untrimmed and case-sensitive; an empty token never matches.
    if (!token.empty() &&
        (ConstantTimeEqual(r.Header("X-Admin-Token"), token) || ConstantTimeEqual(r.Query("admin_token"), token))) {
      next(w, r);
      return;
    }
    // A loopback peer may still be a browser driven by some web page: its
    // Host must name this machine (no DNS rebinding) and its Origin, when
    // sent, too (no cross-site form or fetch).
    if (loopbackPeer(r.remote_addr())) {
      // The guard is given the listen address of the same snapshot and an empty list of interface
      // addresses, so the machine's other network addresses are not offered to it as acceptable
      // hosts.
      http::HostGuardOptions guard{.listen_addr = snap.Addr,
                                   .interface_addresses = [] { return std::vector<std::string>{}; }};
      if (http::HostGuardAdmits(guard, r)) {
        next(w, r);
        return;
      }
    }
    // Reached by a remote peer without a matching token and also by a loopback peer that the host
    // guard turned away.
    http::WriteError(w, kAdminForbidden, http::kStatusForbidden);
  };
}

// Builds the API objects, registers the fixed rows and then the plugins' routes on `router`. The
// objects are locals here, but the handlers hold shared pointers to them, so they live on with the
// router after this returns. Registration errors are gathered in the router and looked at once, at
// the end.
Result<void> Server::mountAdminRoutes(http::Router& router) {
  // The access check is the outer layer and the compressor the inner one, so a refused request
  // reaches neither the compressor nor the handler. Any new admin route has to pass through
  // `wrap`, or it is served without the check.
  const http::Middleware wrap = [this](http::Handler h) { return adminAuth(gzipJSON()(std::move(h))); };
  router.Handle("GET /api/metrics", wrap(obs::MetricsHandler(obs::defaultRegistry())));
  // Takes `wrap` as an argument because it registers its pages itself, and those need the same
  // access check.
  obs::MountPprof(router, "/api/debug/pprof", wrap);
  // Rows 3 onwards in registration order; metrics and the profiling pages
  // go first, the plugins' routes last. Endpoints join here as they are
  // built. Each API object borrows its parts of the Server, which outlives
  // the router.
  const auto logs = std::make_shared<LogsAPI>(log_hub_);
  const auto update = std::make_shared<UpdateAPI>(update_, serverVersion);
  const auto tasks = std::make_shared<TasksAPI>(*tasks_);
  // A function and not a value, so an API object asks for the environment at the time it needs it.
  const EnvironmentFunc environment = [this] { return this->environment(); };
  // `watching` is worked out here, once, so the watcher has to exist before the routes are mounted
  // if it is to be reported. `tools` is a function and asks the Server when called.
  const auto overview = std::make_shared<OverviewAPI>(OverviewParts{.settings = settings_,
                                                                    .folders = registry_,
                                                                    .tasks = *tasks_,
                                                                    .started_at = started_at_,
                                                                    .version = serverVersion,
                                                                    .watching = watcher_ != nullptr,
                                                                    .tools = [this] { return Tools(); }});
  const auto setup = std::make_shared<SetupAPI>(
      SetupParts{.settings = settings_, .folders = registry_, .done = setup_done_, .fetcher = tool_fetcher_});
  const auto skills = std::make_shared<SkillsAPI>(environment);
  const auto mcp_install = std::make_shared<MCPInstallAPI>(settings_, environment);
  const auto mcp_auth = std::make_shared<MCPAuthAPI>(settings_, mcp_key_used_);
  const auto admin_token = std::make_shared<AdminTokenAPI>(settings_, environment);
  const auto browse = std::make_shared<BrowseAPI>(environment);
  // The settings and models endpoints get the same four queues, so a download started through one
  // is the download whose state the other sees.
  const ModelQueues queues{.speech = models_, .embed = embed_models_, .clip = clip_models_,
                           .multimodal = multimodal_models_};
  const auto settings = std::make_shared<SettingsAPI>(settings_, queues, environment);
  const auto models = std::make_shared<ModelsAPI>(ModelsParts{
      .settings = settings_, .queues = queues, .environment = environment, .speech_rows = asr_rows_for_testing_});
  const auto vector_engine = std::make_shared<VectorEngineAPI>(
      VectorEngineParts{.settings = settings_, .folders = registry_, .tasks = *tasks_, .hook = migrate_hook_});
  // Each of the functions takes plugin_mu_ for its own call and releases it before returning.
  // Reading the states and replacing them are thus two separate locked steps, and the settings'
  // edit lock, held by the switch, is what keeps a second switch from slipping in between.
  const auto plugins = std::make_shared<PluginsAPI>(PluginsParts{
      .settings = settings_,
      .plugins = plugins_,
      .views = [this] { return pluginViews(); },
      .chosen =
          [this] {
            // The copy to return is made before the guard is destroyed, so it is complete when the
            // lock is released.
            std::lock_guard lock(plugin_mu_);
            return plugins_desired_;
          },
      .choose =
          [this](std::map<std::string, bool> states) {
            std::lock_guard lock(plugin_mu_);
            plugins_desired_ = std::move(states);
          },
      .environment = environment});
  const auto folders = std::make_shared<FoldersAPI>(*this, on_folder_attached_);
  const auto videos = std::make_shared<VideosAPI>(*this);
  const auto assets = std::make_shared<AssetsAPI>(
      assets_, [this](const std::vector<std::string>& names) { return searches_.ResolveSources(names); });
  // A pattern that names no method leaves the choice to its handler: SettingsAPI::Settings, for
  // one, answers GET and PUT and replies 405 to the rest. Several patterns share a handler, as
  // each model list and its "/status" twin do, so a change to such a handler shows on both paths.
  const std::pair<std::string_view, http::Handler> rows[] = {
      {"GET /api/logs", on(logs, &LogsAPI::List)},
      {"DELETE /api/logs", on(logs, &LogsAPI::Clear)},
      {"GET /api/logs/export", on(logs, &LogsAPI::Export)},
      {"/api/overview", on(overview, &OverviewAPI::Overview)},
      {"/api/folders", on(folders, &FoldersAPI::Folders)},
      {"/api/settings", on(settings, &SettingsAPI::Settings)},
      {"GET /api/setup/status", on(setup, &SetupAPI::Status)},
      {"POST /api/setup/complete", on(setup, &SetupAPI::Complete)},
      {"POST /api/setup/install-tool", on(setup, &SetupAPI::InstallTool)},
      {"GET /api/update/status", on(update, &UpdateAPI::Status)},
      {"POST /api/update/check", on(update, &UpdateAPI::Check)},
      {"POST /api/update/apply", on(update, &UpdateAPI::Apply)},
      {"POST /api/update/restart", on(update, &UpdateAPI::Restart)},
      {"GET /api/models", on(models, &ModelsAPI::Speech)},
      {"GET /api/models/status", on(models, &ModelsAPI::Speech)},
      {"POST /api/models/download", on(models, &ModelsAPI::SpeechDownload)},
      {"DELETE /api/models/download", on(models, &ModelsAPI::SpeechDownload)},
      {"GET /api/embed-models", on(models, &ModelsAPI::Embed)},
      {"GET /api/embed-models/status", on(models, &ModelsAPI::Embed)},
      {"POST /api/embed-models/download", on(models, &ModelsAPI::EmbedDownload)},
      {"DELETE /api/embed-models/download", on(models, &ModelsAPI::EmbedDownload)},
      {"GET /api/vector-engine", on(vector_engine, &VectorEngineAPI::Status)},
      {"POST /api/vector-engine/migrate", on(vector_engine, &VectorEngineAPI::Migrate)},
      {"GET /api/clip-models", on(models, &ModelsAPI::Clip)},
      {"GET /api/clip-models/status", on(models, &ModelsAPI::Clip)},
      {"POST /api/clip-models/download", on(models, &ModelsAPI::ClipDownload)},
      {"DELETE /api/clip-models/download", on(models, &ModelsAPI::ClipDownload)},
      {"GET /api/multimodal-models", on(models, &ModelsAPI::Multimodal)},
      {"GET /api/multimodal-models/status", on(models, &ModelsAPI::Multimodal)},
      {"POST /api/multimodal-models/download", on(models, &ModelsAPI::MultimodalDownload)},
      {"DELETE /api/multimodal-models/download", on(models, &ModelsAPI::MultimodalDownload)},
      {"POST /api/multimodal/download", on(models, &ModelsAPI::MultimodalDownload)},
      {"DELETE /api/multimodal/download", on(models, &ModelsAPI::MultimodalDownload)},
      {"POST /api/tasks/clear", on(tasks, &TasksAPI::Clear)},
      {"POST /api/tasks/{id}/retry", on(tasks, &TasksAPI::Retry)},
      {"/api/tasks", on(tasks, &TasksAPI::List)},
      {"GET /api/tools", on(overview, &OverviewAPI::Tools)},
      {"GET /api/skills/targets", on(skills, &SkillsAPI::Targets)},
      {"POST /api/skills/install", on(skills, &SkillsAPI::Install)},
      {"GET /api/mcp/targets", on(mcp_install, &MCPInstallAPI::Targets)},
      {"POST /api/mcp/install", on(mcp_install, &MCPInstallAPI::Install)},
      {"/api/mcpauth", on(mcp_auth, &MCPAuthAPI::Auth)},
      {"/api/mcpauth/keys", on(mcp_auth, &MCPAuthAPI::Keys)},
      {"DELETE /api/mcpauth/keys/{id}", on(mcp_auth, &MCPAuthAPI::KeyDelete)},
      {"/api/admin-token", on(admin_token, &AdminTokenAPI::Token)},
      {"POST /api/admin-token/random", on(admin_token, &AdminTokenAPI::Random)},
      {"/api/rescan", on(folders, &FoldersAPI::Rescan)},
      {"/api/browse", on(browse, &BrowseAPI::Browse)},
      {"GET /api/videos", on(videos, &VideosAPI::Videos)},
      {"GET /api/assets", on(assets, &AssetsAPI::Assets)},
      {"GET /api/videos/{id}/source", on(videos, &VideosAPI::Source)},
      {"GET /api/videos/{id}/source/download", on(videos, &VideosAPI::SourceDownload)},
      {"GET /api/videos/{id}/similar", on(&searches_, &Searches::HandleVideoSimilar)},
      {"GET /api/frequent-clips", on(&searches_, &Searches::HandleFrequentClips)},
      {"POST /api/videos/{id}/describe", on(videos, &VideosAPI::Describe)},
      {"POST /api/videos/{id}/reindex", on(videos, &VideosAPI::Reindex)},
      {"POST /api/describe/reanalyze", on(videos, &VideosAPI::Reanalyze)},
      {"GET /api/videos/{id}/poster", on(videos, &VideosAPI::Poster)},
      {"GET /api/videos/{id}/grid", on(videos, &VideosAPI::Grid)},
      {"GET /api/videos/{id}/file", on(videos, &VideosAPI::File)},
      {"GET /api/videos/{id}/clip", on(this, &Server::handleVideoClip)},
      {"GET /api/search", on(&searches_, &Searches::HandleSearch)},
      {"POST /api/search", on(&searches_, &Searches::HandleSearch)},
      {"POST /api/search/image", on(&searches_, &Searches::HandleSearchImage)},
      {"GET /api/plugins", on(plugins, &PluginsAPI::List)},
      {"PUT /api/plugins", on(plugins, &PluginsAPI::Toggle)},
  };
  // Wraps the rows one by one; the handler is const here, so `wrap` receives a copy and the table
  // stays whole.
  for (const auto& [pattern, handler] : rows) router.Handle(pattern, wrap(handler));

  // Copied under the lock and used after it is released, so the calls into plugins and the router
  // below do not run while plugin_mu_ is held.
  std::vector<pluginRoute> routes;
  {
    std::lock_guard lock(plugin_mu_);
    routes = plugin_routes_;
  }
  for (pluginRoute& route : routes) {
    http::Handler h = std::move(route.handler);
    // A disabled plugin keeps its pattern, so a caller gets 503 with the reason and the way to
    // enable it, not an unknown path. The choice is made while mounting, so a later switch does
    // not change this router.
    if (!route.enabled) {
      // The id stands in for the display name when no plugin in the list matches it.
      std::string name = route.pluginID;
      for (plugin::Plugin* p : plugins_) {
        if (p->ID() == route.pluginID) {
          name = p->Meta().Name;
          break;
        }
      }
      // The plugin's own handler is dropped here. The text is put together once and kept in the
      // closure, so later requests do not look at the plugin again.
      h = [text = "插件「" + name + "」已停用（设置 → 实验室可开启，或 daemon.toml [plugins] 配置；改动重启生效）"](
              http::ResponseWriter& w, http::Request&) {
        http::WriteError(w, text, http::kStatusServiceUnavailable);
      };
    }
    // The notice for a disabled plugin goes through the same access check, so a caller without
    // access cannot learn from it which plugins are installed.
    router.Handle(route.pattern, wrap(std::move(h)));
  }
  // One test covers the fixed rows and the plugins' routes alike. On failure the routes registered
  // so far stay in the caller's router, so it should not be served.
  if (router.error()) return Fail(*router.error());
  return {};
}

// For a caller with a router of its own, to which the admin routes are added; AdminHandler instead
// makes one for them alone.
Result<void> Server::MountAdmin(http::Router& router) { return mountAdminRoutes(router); }

// The router is shared with the returned handler and lives as long as any copy of it. The handlers
// inside still borrow the Server, which must outlive them.
Result<http::Handler> Server::AdminHandler() {
  auto router = std::make_shared<http::Router>();
  // A failed mounting gives the error and no handler, so a half-filled router is not handed out.
  if (Result<void> mounted = mountAdminRoutes(*router); !mounted) return Fail(mounted.error());
  return http::Handler([router](http::ResponseWriter& w, http::Request& r) { router->Serve(w, r); });
}

}  // namespace tavik::server
