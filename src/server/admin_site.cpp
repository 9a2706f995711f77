/*
 * Builds the panel's HTTP surface: Handler creates a router, Mount fills it, and every route gets
 * the same wrapping. A request goes through the router, then the access check, then the JSON
 * compressor, and then reaches an endpoint's method. The endpoint objects are made anew by each
 * Mount and live as long as the handlers that share them, while the settings, folders, tasks and
 * plugins they use are borrowed through the site. The four model managers belong to the site and
 * serve both the settings and the model endpoints. The site must outlive any handler it returns,
 * since the wrapping refers back to it.
 */
#include "server/admin_site.h"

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
#include "server/core/peer.h"
#include "server/admin/plugins.h"
#include "server/admin/settings.h"
#include "server/admin/setup.h"
#include "server/admin/skills.h"
#include "server/admin/tasks_api.h"
#include "server/admin/update_api.h"
#include "server/admin/vector_engine.h"
#include "server/admin/videos_api.h"
#include "server/mcp/clip_export.h"
#include "server/mcp_endpoint.h"

namespace tavik::server {

namespace {

// One text for every refusal, so the reply does not tell a wrong token from a missing one or from
// a Host that was not admitted.
constexpr std::string_view kAdminForbidden = "仅允许本机访问；远程访问需在配置中设置管理令牌（X-Admin-Token）";

// The JSON compressor of every admin reply.
http::Middleware GzipJSON() { return http::GzipJSON(); }  // gzipJSON

// A route's handler: `method` of `api`, which the handler keeps alive.
template <typename API, typename Method>
http::Handler On(API api, Method method) {
  // `api` may be a shared pointer or a plain one, as both can be dereferenced. Only the shared
  // pointer keeps its object alive; the handlers given &parts_.searches rely on the site's parts
  // staying in place.
  return [api = std::move(api), method](http::ResponseWriter& w, http::Request& r) { ((*api).*method)(w, r); };
}

}  // namespace

// Registers no routes. That happens in Mount, which leaves room to replace the managers and set
// the testing overrides first.
AdminSite::AdminSite(AdminParts parts)
    : parts_(parts),
      setup_done_(parts.setup_done),
      models_(NewModelManager()),
      embed_models_(NewEmbedModelManager()),
      clip_models_(NewClipModelManager()),
      multimodal_models_(NewMultimodalModelManager()) {}

// Replaces all four managers together. Call it before Handler or Mount, which pass the managers of
// that moment to the endpoints they create.
void AdminSite::SetModelInstallersForTesting(const ModelInstallers& with) {
  models_ = NewModelManager(with);
  embed_models_ = NewEmbedModelManager(with);
  clip_models_ = NewClipModelManager(with);
  multimodal_models_ = NewMultimodalModelManager(with);
}

// Closes the managers the site holds now, one after another. The routes stay mounted.
void AdminSite::CloseQueues() {
  models_->Close();
  embed_models_->Close();
  clip_models_->Close();
  multimodal_models_->Close();
}

// The testing override wins when set; otherwise the process environment is asked for again on
// every call. Mount passes this on as a function and not as a value, so an override set after
// mounting still takes effect.
Environment AdminSite::GetEnvironment() const {
  return env_for_testing_ ? *env_for_testing_ : Environment::Process();
}

// Admits a request in one of two ways: a matching token from any peer, or a loopback peer whose
// headers pass the host guard. Setting a token does not close the second way, so the local panel
// keeps working without sending one.
http::Handler AdminSite::AdminAuth(http::Handler next) {
  return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    // Taken per request, so a changed token or listen address counts from the next request on.
    // `token` refers into this copy, which must therefore stay in scope.
    const config::Config snap = parts_.settings.Snapshot();
    const std::string& token = snap.AdminToken;
    // Untrimmed and case-sensitive; an empty token never matches.
    if (!token.empty() &&
        (ConstantTimeEqual(r.Header("X-Admin-Token"), token) || ConstantTimeEqual(r.Query("admin_token"), token))) {
      // The return matters: without it an admitted request would go on to the loopback check and
      // could be handled twice or get the 403 written after its reply.
      next(w, r);
      return;
    }
    // A loopback peer may still be a browser driven by some web page: its
    // Host must name this machine (no DNS rebinding) and its Origin, when
    // sent, too (no cross-site form or fetch).
    if (LoopbackPeer(r.remote_addr())) {
      // The guard gets the listen address but an empty list of interface addresses, so a Host that
      // names the machine by one of its network addresses finds no support in that list.
      http::HostGuardOptions guard{.listen_addr = snap.Addr,
                                   .interface_addresses = [] { return std::vector<std::string>{}; }};
      if (http::HostGuardAdmits(guard, r)) {
        next(w, r);
        return;
      }
    }
    // Reached by remote peers without a valid token and by local ones the guard turned down.
    http::WriteError(w, kAdminForbidden, http::kStatusForbidden);
  };
}

// Registers everything first and reports failure once at the end, so after an error the router may
// be partly filled and should not be used.
Result<void> AdminSite::Mount(http::Router& router) {
  // The access check is the outer layer: a refused request reaches neither the compressor nor the
  // endpoint, and its 403 is written uncompressed.
  const http::Middleware wrap = [this](http::Handler h) { return AdminAuth(GzipJSON()(std::move(h))); };
  router.Handle("GET /api/metrics", wrap(obs::MetricsHandler(obs::defaultRegistry())));
  obs::MountPprof(router, "/api/debug/pprof", wrap);
  // Rows 3 onwards in registration order; metrics and the profiling pages
  // go first, the plugins' routes last. Endpoints join here as they are
  // built. Each API object borrows its parts through this site, which
  // outlives the router.
  const auto logs = std::make_shared<LogsAPI>(parts_.log_hub);
  const auto update = std::make_shared<UpdateAPI>(parts_.update, serverVersion);
  const auto tasks = std::make_shared<TasksAPI>(parts_.tasks);
  // Captures the site, not an environment, so each endpoint that calls it sees the current answer
  // of GetEnvironment.
  const EnvironmentFunc environment = [this] { return this->GetEnvironment(); };
  // `watching` is settled here, from whether a watcher exists at mount time, and does not follow
  // later changes. `tools` is a function and is asked anew whenever the endpoint calls it.
  const auto overview = std::make_shared<OverviewAPI>(
      OverviewParts{.settings = parts_.settings,
                    .folders = parts_.registry,
                    .tasks = parts_.tasks,
                    .started_at = parts_.started_at,
                    .version = serverVersion,
                    .watching = parts_.folders.Watcher() != nullptr,
                    .tools = [this] { return parts_.plugins.Tools(); }});
  const auto setup = std::make_shared<SetupAPI>(SetupParts{
      .settings = parts_.settings, .folders = parts_.registry, .done = setup_done_, .fetcher = tool_fetcher_});
  const auto skills = std::make_shared<SkillsAPI>(environment);
  const auto mcp_install = std::make_shared<MCPInstallAPI>(parts_.settings, environment);
  const auto mcp_auth = std::make_shared<MCPAuthAPI>(parts_.settings, parts_.key_usage);
  const auto admin_token = std::make_shared<AdminTokenAPI>(parts_.settings, environment);
  const auto browse = std::make_shared<BrowseAPI>(environment);
  // The same set goes to the settings and the models endpoints, so a download started by one is in
  // the queue the other looks at.
  const ModelQueues queues{.speech = models_, .embed = embed_models_, .clip = clip_models_,
                           .multimodal = multimodal_models_};
  const auto settings = std::make_shared<SettingsAPI>(parts_.settings, queues, environment);
  const auto models = std::make_shared<ModelsAPI>(ModelsParts{
      .settings = parts_.settings, .queues = queues, .environment = environment, .speech_rows = asr_rows_for_testing_});
  const auto vector_engine = std::make_shared<VectorEngineAPI>(VectorEngineParts{
      .settings = parts_.settings, .folders = parts_.registry, .tasks = parts_.tasks, .hook = migrate_hook_});
  // The plugin list is fetched once, at mounting, while views and choices go through functions
  // that ask the plugin host at the time of the call.
  const auto plugins = std::make_shared<PluginsAPI>(PluginsParts{
      .settings = parts_.settings,
      .plugins = parts_.plugins.All(),
      .views = [this] { return parts_.plugins.Views(); },
      .chosen = [this] { return parts_.plugins.Chosen(); },
      .choose = [this](std::map<std::string, bool> states) { parts_.plugins.Choose(std::move(states)); },
      .environment = environment});
  const auto folders = std::make_shared<FoldersAPI>(parts_.settings, parts_.folders, parts_.tasks);
  const auto videos = std::make_shared<VideosAPI>(parts_.settings, parts_.folders, parts_.tasks);
  // Source names are resolved by the search part through this callback, so the assets endpoint
  // needs no access to the folders itself.
  const auto assets = std::make_shared<AssetsAPI>(
      assets_, [this](const std::vector<std::string>& names) { return parts_.searches.ResolveSources(names); });
  // A pattern without a method, such as /api/settings, leaves telling methods apart to its
  // handler. One handler may also serve several rows: POST and DELETE on a download path share a
  // method that has to look at the request's method, /api/models and /api/models/status give the
  // same answer, and /api/multimodal/download is a second path to the multimodal download.
  const std::pair<std::string_view, http::Handler> rows[] = {
      {"GET /api/logs", On(logs, &LogsAPI::List)},
      {"DELETE /api/logs", On(logs, &LogsAPI::Clear)},
      {"GET /api/logs/export", On(logs, &LogsAPI::Export)},
      {"/api/overview", On(overview, &OverviewAPI::Overview)},
      {"/api/folders", On(folders, &FoldersAPI::Folders)},
      {"/api/settings", On(settings, &SettingsAPI::Settings)},
      {"GET /api/setup/status", On(setup, &SetupAPI::Status)},
      {"POST /api/setup/complete", On(setup, &SetupAPI::Complete)},
      {"POST /api/setup/install-tool", On(setup, &SetupAPI::InstallTool)},
      {"GET /api/update/status", On(update, &UpdateAPI::Status)},
      {"POST /api/update/check", On(update, &UpdateAPI::Check)},
      {"POST /api/update/apply", On(update, &UpdateAPI::Apply)},
      {"POST /api/update/restart", On(update, &UpdateAPI::Restart)},
      {"GET /api/models", On(models, &ModelsAPI::Speech)},
      {"GET /api/models/status", On(models, &ModelsAPI::Speech)},
      {"POST /api/models/download", On(models, &ModelsAPI::SpeechDownload)},
      {"DELETE /api/models/download", On(models, &ModelsAPI::SpeechDownload)},
      {"GET /api/embed-models", On(models, &ModelsAPI::Embed)},
      {"GET /api/embed-models/status", On(models, &ModelsAPI::Embed)},
      {"POST /api/embed-models/download", On(models, &ModelsAPI::EmbedDownload)},
      {"DELETE /api/embed-models/download", On(models, &ModelsAPI::EmbedDownload)},
      {"GET /api/vector-engine", On(vector_engine, &VectorEngineAPI::Status)},
      {"POST /api/vector-engine/migrate", On(vector_engine, &VectorEngineAPI::Migrate)},
      {"GET /api/clip-models", On(models, &ModelsAPI::Clip)},
      {"GET /api/clip-models/status", On(models, &ModelsAPI::Clip)},
      {"POST /api/clip-models/download", On(models, &ModelsAPI::ClipDownload)},
      {"DELETE /api/clip-models/download", On(models, &ModelsAPI::ClipDownload)},
      {"GET /api/multimodal-models", On(models, &ModelsAPI::Multimodal)},
      {"GET /api/multimodal-models/status", On(models, &ModelsAPI::Multimodal)},
      {"POST /api/multimodal-models/download", On(models, &ModelsAPI::MultimodalDownload)},
      {"DELETE /api/multimodal-models/download", On(models, &ModelsAPI::MultimodalDownload)},
      {"POST /api/multimodal/download", On(models, &ModelsAPI::MultimodalDownload)},
      {"DELETE /api/multimodal/download", On(models, &ModelsAPI::MultimodalDownload)},
      {"POST /api/tasks/clear", On(tasks, &TasksAPI::Clear)},
      {"POST /api/tasks/{id}/retry", On(tasks, &TasksAPI::Retry)},
      {"/api/tasks", On(tasks, &TasksAPI::List)},
      {"GET /api/tools", On(overview, &OverviewAPI::Tools)},
      {"GET /api/skills/targets", On(skills, &SkillsAPI::Targets)},
      {"POST /api/skills/install", On(skills, &SkillsAPI::Install)},
      {"GET /api/mcp/targets", On(mcp_install, &MCPInstallAPI::Targets)},
      {"POST /api/mcp/install", On(mcp_install, &MCPInstallAPI::Install)},
      {"/api/mcpauth", On(mcp_auth, &MCPAuthAPI::Auth)},
      {"/api/mcpauth/keys", On(mcp_auth, &MCPAuthAPI::Keys)},
      {"DELETE /api/mcpauth/keys/{id}", On(mcp_auth, &MCPAuthAPI::KeyDelete)},
      {"/api/admin-token", On(admin_token, &AdminTokenAPI::Token)},
      {"POST /api/admin-token/random", On(admin_token, &AdminTokenAPI::Random)},
      {"/api/rescan", On(folders, &FoldersAPI::Rescan)},
      {"/api/browse", On(browse, &BrowseAPI::Browse)},
      {"GET /api/videos", On(videos, &VideosAPI::Videos)},
      {"GET /api/assets", On(assets, &AssetsAPI::Assets)},
      {"GET /api/videos/{id}/source", On(videos, &VideosAPI::Source)},
      {"GET /api/videos/{id}/source/download", On(videos, &VideosAPI::SourceDownload)},
      {"GET /api/videos/{id}/similar", On(&parts_.searches, &Searches::HandleVideoSimilar)},
      {"GET /api/frequent-clips", On(&parts_.searches, &Searches::HandleFrequentClips)},
      {"POST /api/videos/{id}/describe", On(videos, &VideosAPI::Describe)},
      {"POST /api/videos/{id}/reindex", On(videos, &VideosAPI::Reindex)},
      {"POST /api/describe/reanalyze", On(videos, &VideosAPI::Reanalyze)},
      {"GET /api/videos/{id}/poster", On(videos, &VideosAPI::Poster)},
      {"GET /api/videos/{id}/grid", On(videos, &VideosAPI::Grid)},
      {"GET /api/videos/{id}/file", On(videos, &VideosAPI::File)},
      {"GET /api/videos/{id}/clip",
       [this](http::ResponseWriter& w, http::Request& r) { ServeVideoClip(parts_.registry, w, r); }},
      {"GET /api/search", On(&parts_.searches, &Searches::HandleSearch)},
      {"POST /api/search", On(&parts_.searches, &Searches::HandleSearch)},
      {"POST /api/search/image", On(&parts_.searches, &Searches::HandleSearchImage)},
      {"GET /api/plugins", On(plugins, &PluginsAPI::List)},
      {"PUT /api/plugins", On(plugins, &PluginsAPI::Toggle)},
  };
  // The rows are const, so each handler is copied into its wrapping; copies made by On share one
  // endpoint object. An endpoint added to the table gets the access check here without further
  // work.
  for (const auto& [pattern, handler] : rows) router.Handle(pattern, wrap(handler));

  std::vector<PluginRoute> routes = parts_.plugins.Routes();
  for (PluginRoute& route : routes) {
    // For a disabled plugin the moved-out handler is dropped and replaced below. The route itself
    // is still registered, so callers get a 503 that says how to enable the plugin, not an unknown
    // path.
    http::Handler h = std::move(route.handler);
    if (!route.enabled) {
      // Falls back to the id if no plugin with that id is found; otherwise the loop replaces it
      // with the display name.
      std::string name = route.pluginID;
      for (plugin::Plugin* p : parts_.plugins.All()) {
        if (p->ID() == route.pluginID) {
          name = p->Meta().Name;
          break;
        }
      }
      // The text is composed now and owned by the handler, since `name` ends with this iteration.
      // Whether a plugin is enabled is likewise fixed at mounting, in line with the message's note
      // that changes need a restart.
      h = [text = "插件「" + name + "」已停用（设置 → 实验室可开启，或 daemon.toml [plugins] 配置；改动重启生效）"](
              http::ResponseWriter& w, http::Request&) {
        http::WriteError(w, text, http::kStatusServiceUnavailable);
      };
    }
    router.Handle(route.pattern, wrap(std::move(h)));
  }
  // The Handle calls above are not checked one by one; an error the router has kept from any of
  // them is returned here.
  if (router.error()) return Fail(*router.error());
  return {};
}

// Each call makes a new router and new endpoint objects over the same parts and managers. The
// router is shared because the returned handler must keep it alive after this function ends. If
// mounting fails, the partly filled router is discarded with the error.
Result<http::Handler> AdminSite::Handler() {
  auto router = std::make_shared<http::Router>();
  if (Result<void> mounted = Mount(*router); !mounted) return Fail(mounted.error());
  return http::Handler([router](http::ResponseWriter& w, http::Request& r) { router->Serve(w, r); });
}

}  // namespace tavik::server
