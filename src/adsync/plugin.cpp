/*
 * Ties the sync manager to the host's life cycle. Init builds the manager and registers what leads
 * into it, Start sets its scheduler going, and Reload and Close pass straight through to it. Work
 * comes back the other way: the manager asks for a sync through a callback, the host queues it as
 * a task, and the task's runner calls the manager again.
 */
#include "adsync/plugin.h"

#include "adsync/doctor_check.h"
#include "base/format.h"
#include "daemoncfg/config.h"
#include "platform/log/logger.h"

namespace tavik::adsync {

// A null section becomes an empty configuration and a null saver one that fails, so later code can
// use both without checking.
adsyncPlugin::adsyncPlugin(Globals g, Section section, SectionSaver save, ManagerOptions options)
    : g_(std::move(g)),
      dc_(section ? std::move(section) : std::make_shared<const daemoncfg::AdSyncConfig>()),
      save_(save ? std::move(save)
                 : SectionSaver([](daemoncfg::AdSyncConfig) -> Result<void> { return Fail(std::string(kNoSaverText)); })),
      options_(std::move(options)) {}

std::unique_ptr<adsyncPlugin> NewPlugin(Globals g, Section section, SectionSaver save) {
  return std::make_unique<adsyncPlugin>(std::move(g), std::move(section), std::move(save));
}

Result<void> adsyncPlugin::Close() {
  if (mgr_) mgr_->Close();
  return {};
}

std::vector<doctor::Status> adsyncPlugin::Doctor(const config::Config& cfg, const daemoncfg::Config& daemon) {
  return check(cfg, &daemon.AdSync);
}

Result<void> adsyncPlugin::Init(plugin::Host& host) {
  host_ = &host;
  // The callback and the task runner both capture this, so the plugin must outlive them. host_ is
  // set first because the callback submits through it.
  mgr_ = NewManager(
      g_, dc_, save_,
      [this](const std::string& folder, const std::string& path, const std::string& target) {
        submit(folder, path, target);
      },
      options_);
  registerRoutes(host);
  addTools(host);
  host.RegisterTask(plugin::TaskSpec{
      .Kind = "adsync",
      .Side = true,
      .Runner = [this](const Context& ctx, const std::string& folder, const std::string& path, const std::string&,
                       const plugin::TaskLog& log) { return mgr_->RunAccount(ctx, folder, path, log); },
  });
  return {};
}

plugin::Meta adsyncPlugin::Meta() const {
  return plugin::Meta{
      .Name = "广告素材同步",
      .Description = "Meta / Google Ads / 巨量引擎 / 巨量千川 / 腾讯广告的素材与投放数据同步（侧车库 ads.db，MCP 工具 "
                     "list_ad_creatives / get_ad_insights）",
      .Section = "adsync",
      .Lab = true,
      .UI = plugin::UISpec{.Route = "adsync", .Label = "广告素材", .MobileLabel = "广告", .Icon = "download"},
  };
}

void adsyncPlugin::Reload(const daemoncfg::Config& daemon) {
  // Copies the section into a new shared constant object, so the manager doesn't depend on the
  // caller's daemon configuration.
  if (mgr_) mgr_->Reload(std::make_shared<const daemoncfg::AdSyncConfig>(daemon.AdSync));
}

Result<void> adsyncPlugin::Start() {
  if (!mgr_) return {};
  if (g_.Disabled) {
    log::Print(kDisabledText);
    return {};
  }
  // Asks the manager, because dc_ keeps the section given at construction while Reload hands newer
  // ones to the manager alone.
  const Section section = mgr_->section();
  if (section->Accounts.empty()) return {};
  mgr_->StartScheduler();
  log::Printf("📣 广告素材同步已启动（%d 个账号，周期 %s）", section->Accounts.size(), FormatDuration(g_.Interval));
  return {};
}

void adsyncPlugin::submit(const std::string& folder, const std::string& path, const std::string& target) {
  if (host_ == nullptr) return;
  Result<plugin::TaskRef> ref =
      host_->SubmitTask(plugin::TaskSubmit{.Kind = "adsync", .Folder = folder, .Path = path, .Target = target});
  if (!ref) log::Printf("⚠️  广告同步任务提交失败（%s）: %v", path, ref.error());
}

}  // namespace tavik::adsync
