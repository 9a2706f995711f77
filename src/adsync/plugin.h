// The ad creative sync as the service sees it: the plugin "adsync", which
// only wires its Manager to the host. The registry builds it once per
// process with NewPlugin; Init makes the manager and registers the task
// kind (and the routes and tools), Start starts the scheduler when there
// are accounts, Reload hands over each newly saved [adsync] section, Close
// stops everything.
//
//   auto p = NewPlugin(GlobalsFrom(settings, section.get()), section, save);
//   (void)p->Init(host);
//   (void)p->Start();     // "📣 广告素材同步已启动（2 个账号，周期 12h0m0s）"
//
// The plugin object holds no lock: Init, Start, Close and Doctor come from
// the service's start and stop thread, Reload from the thread that saved
// the settings, and all shared state lives in the manager.
#pragma once

#include <memory>
#include <string>

#include "adsync/globals.h"
#include "adsync/manager.h"
#include "adsync/tools.h"
#include "plugin/plugin.h"

namespace tavik::adsync {

inline constexpr std::string_view kNoSaverText = "本运行形态不支持写回配置（未注入保存器）";

class adsyncPlugin final : public plugin::Plugin {
 public:
  // `save` null: every write-back fails with kNoSaverText.
  adsyncPlugin(Globals g, Section section, SectionSaver save, ManagerOptions options = {});

  Result<void> Close() override;
  std::vector<doctor::Status> Doctor(const config::Config& cfg, const daemoncfg::Config& daemon) override;
  std::string ID() const override { return "adsync"; }
  Result<void> Init(plugin::Host& host) override;
  plugin::Meta Meta() const override;
  void Reload(const daemoncfg::Config& daemon) override;
  Result<void> Start() override;

  // Null before Init.
  Manager* manager() const { return mgr_.get(); }
  // Closes and drops the manager while the routes stay mounted, so a test
  // sees what they answer without one. Only while no request or task runs.
  void DropManagerForTesting() {
    if (mgr_) mgr_->Close();
    mgr_.reset();
  }

  // MCP tools (tools.cpp).
  [[nodiscard]] Result<listAdCreativesOut> toolListAdCreatives(const Context& ctx, const mcp::CallToolRequest& req,
                                                               const listAdCreativesArgs& args,
                                                               mcp::CallToolResult& result);
  [[nodiscard]] Result<getAdInsightsOut> toolGetAdInsights(const Context& ctx, const mcp::CallToolRequest& req,
                                                           const getAdInsightsArgs& args, mcp::CallToolResult& result);

 private:
  // Queues one sync task; a refusal is only logged.
  void submit(const std::string& folder, const std::string& path, const std::string& target);
  // Adds list_ad_creatives, then get_ad_insights (tools.cpp).
  void addTools(plugin::Host& host);

  // The admin routes under /api/adsync/ (routes.cpp); each answers 501
  // while there is no manager.
  void registerRoutes(plugin::Host& host);
  void handleOverview(http::ResponseWriter& w, http::Request& r);
  void handleAccounts(http::ResponseWriter& w, http::Request& r);
  void handleAccountDelete(http::ResponseWriter& w, http::Request& r);
  void handleAuthorizeURL(http::ResponseWriter& w, http::Request& r);
  void handleVerify(http::ResponseWriter& w, http::Request& r);
  void handleSync(http::ResponseWriter& w, http::Request& r);
  void handleStatus(http::ResponseWriter& w, http::Request& r);
  void handleAssets(http::ResponseWriter& w, http::Request& r);
  void handleInsights(http::ResponseWriter& w, http::Request& r);
  void handleAssetFile(http::ResponseWriter& w, http::Request& r);

  const Globals g_;
  const Section dc_;
  const SectionSaver save_;
  ManagerOptions options_;
  plugin::Host* host_ = nullptr;
  std::unique_ptr<Manager> mgr_;
};

[[nodiscard]] std::unique_ptr<adsyncPlugin> NewPlugin(Globals g, Section section, SectionSaver save);

}  // namespace tavik::adsync
