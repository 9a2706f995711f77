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
#include "server/admin/peer.h"
#include "server/admin/plugin_host.h"
#include "server/server.h"

namespace tavik::server {

namespace {

constexpr std::string_view kAdminForbidden = "仅允许本机访问；远程访问需在配置中设置管理令牌（X-Admin-Token）";

// The JSON compressor of every admin reply.
http::Middleware gzipJSON() { return http::GzipJSON(); }

using adminMethod = void (Server::*)(http::ResponseWriter&, http::Request&);

struct adminRoute {
  std::string_view pattern;
  adminMethod handler;
};

// Rows 3 onwards of the table in registration order; metrics and the
// profiling pages go first, the plugins' routes last. Endpoints join here
// as they are built.
constexpr adminRoute kAdminRoutes[] = {
    {"GET /api/logs", &Server::handleLogs},
    {"DELETE /api/logs", &Server::handleLogsClear},
    {"GET /api/logs/export", &Server::handleLogsExport},
    {"/api/overview", &Server::handleOverview},
    {"/api/folders", &Server::handleFolders},
    {"/api/settings", &Server::handleSettings},
    {"GET /api/setup/status", &Server::handleSetupStatus},
    {"POST /api/setup/complete", &Server::handleSetupComplete},
    {"POST /api/setup/install-tool", &Server::handleSetupInstallTool},
    {"GET /api/update/status", &Server::handleUpdateStatus},
    {"POST /api/update/check", &Server::handleUpdateCheck},
    {"POST /api/update/apply", &Server::handleUpdateApply},
    {"POST /api/update/restart", &Server::handleUpdateRestart},
    {"GET /api/models", &Server::handleModels},
    {"GET /api/models/status", &Server::handleModels},
    {"POST /api/models/download", &Server::handleModelDownload},
    {"DELETE /api/models/download", &Server::handleModelDownload},
    {"GET /api/embed-models", &Server::handleEmbedModels},
    {"GET /api/embed-models/status", &Server::handleEmbedModels},
    {"POST /api/embed-models/download", &Server::handleEmbedModelDownload},
    {"DELETE /api/embed-models/download", &Server::handleEmbedModelDownload},
    {"GET /api/vector-engine", &Server::handleVectorEngine},
    {"POST /api/vector-engine/migrate", &Server::handleVectorEngineMigrate},
    {"GET /api/clip-models", &Server::handleClipModels},
    {"GET /api/clip-models/status", &Server::handleClipModels},
    {"POST /api/clip-models/download", &Server::handleClipModelDownload},
    {"DELETE /api/clip-models/download", &Server::handleClipModelDownload},
    {"GET /api/multimodal-models", &Server::handleMultimodalModels},
    {"GET /api/multimodal-models/status", &Server::handleMultimodalModels},
    {"POST /api/multimodal-models/download", &Server::handleMultimodalModelDownload},
    {"DELETE /api/multimodal-models/download", &Server::handleMultimodalModelDownload},
    {"POST /api/multimodal/download", &Server::handleMultimodalModelDownload},
    {"DELETE /api/multimodal/download", &Server::handleMultimodalModelDownload},
    {"POST /api/tasks/clear", &Server::handleTasksClear},
    {"POST /api/tasks/{id}/retry", &Server::handleTaskRetry},
    {"/api/tasks", &Server::handleTasks},
    {"GET /api/tools", &Server::handleTools},
    {"GET /api/skills/targets", &Server::handleSkillsTargets},
    {"POST /api/skills/install", &Server::handleSkillsInstall},
    {"GET /api/mcp/targets", &Server::handleMCPTargets},
    {"POST /api/mcp/install", &Server::handleMCPInstall},
    {"/api/mcpauth", &Server::handleMCPAuth},
    {"/api/mcpauth/keys", &Server::handleMCPAuthKeys},
    {"DELETE /api/mcpauth/keys/{id}", &Server::handleMCPAuthKeyDelete},
    {"/api/admin-token", &Server::handleAdminToken},
    {"POST /api/admin-token/random", &Server::handleAdminTokenRandom},
    {"/api/rescan", &Server::handleRescan},
    {"/api/browse", &Server::handleBrowse},
    {"GET /api/videos", &Server::handleVideos},
    {"GET /api/assets", &Server::handleAssets},
    {"GET /api/videos/{id}/source", &Server::handleVideoSource},
    {"GET /api/videos/{id}/source/download", &Server::handleVideoSourceDownload},
    {"GET /api/videos/{id}/similar", &Server::handleVideoSimilar},
    {"GET /api/frequent-clips", &Server::handleFrequentClips},
    {"POST /api/videos/{id}/describe", &Server::handleVideoDescribe},
    {"POST /api/videos/{id}/reindex", &Server::handleVideoReindex},
    {"POST /api/describe/reanalyze", &Server::handleDescribeReanalyze},
    {"GET /api/videos/{id}/poster", &Server::handleVideoPoster},
    {"GET /api/videos/{id}/grid", &Server::handleVideoGrid},
    {"GET /api/videos/{id}/file", &Server::handleVideoFile},
    {"GET /api/videos/{id}/clip", &Server::handleVideoClip},
    {"GET /api/search", &Server::handleSearch},
    {"POST /api/search", &Server::handleSearch},
    {"POST /api/search/image", &Server::handleSearchImage},
    {"GET /api/plugins", &Server::handlePlugins},
    {"PUT /api/plugins", &Server::handlePluginsToggle},
};

}  // namespace

http::Handler Server::adminAuth(http::Handler next) {
  return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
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
      http::HostGuardOptions guard{.listen_addr = snap.Addr,
                                   .interface_addresses = [] { return std::vector<std::string>{}; }};
      if (http::HostGuardAdmits(guard, r)) {
        next(w, r);
        return;
      }
    }
    http::WriteError(w, kAdminForbidden, http::kStatusForbidden);
  };
}

Result<void> Server::mountAdminRoutes(http::Router& router) {
  const http::Middleware wrap = [this](http::Handler h) { return adminAuth(gzipJSON()(std::move(h))); };
  router.Handle("GET /api/metrics", wrap(obs::MetricsHandler(obs::defaultRegistry())));
  obs::MountPprof(router, "/api/debug/pprof", wrap);
  for (const adminRoute& row : kAdminRoutes) {
    router.Handle(row.pattern, wrap([this, h = row.handler](http::ResponseWriter& w, http::Request& r) {
      (this->*h)(w, r);
    }));
  }

  std::vector<pluginRoute> routes;
  {
    std::lock_guard lock(plugin_mu_);
    routes = plugin_routes_;
  }
  for (pluginRoute& route : routes) {
    http::Handler h = std::move(route.handler);
    if (!route.enabled) {
      std::string name = route.pluginID;
      for (plugin::Plugin* p : plugins_) {
        if (p->ID() == route.pluginID) {
          name = p->Meta().Name;
          break;
        }
      }
      h = [text = "插件「" + name + "」已停用（设置 → 实验室可开启，或 daemon.toml [plugins] 配置；改动重启生效）"](
              http::ResponseWriter& w, http::Request&) {
        http::WriteError(w, text, http::kStatusServiceUnavailable);
      };
    }
    router.Handle(route.pattern, wrap(std::move(h)));
  }
  if (router.error()) return Fail(*router.error());
  return {};
}

Result<void> Server::MountAdmin(http::Router& router) { return mountAdminRoutes(router); }

Result<http::Handler> Server::AdminHandler() {
  auto router = std::make_shared<http::Router>();
  if (Result<void> mounted = mountAdminRoutes(*router); !mounted) return Fail(mounted.error());
  return http::Handler([router](http::ResponseWriter& w, http::Request& r) { router->Serve(w, r); });
}

}  // namespace tavik::server
