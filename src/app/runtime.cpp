/*
 * Builds the settings that commands run with and puts the bundled assets in place. Failures stop
 * here: a daemon file that does not load leaves the other settings standing, and a failed
 * installation becomes one warning.
 */
#include "app/runtime.h"

#include <sys/stat.h>

#include "base/context.h"
#include "base/file.h"
#include "daemoncfg/overlay.h"
#include "daemoncfg/paths.h"
#include "doctor/bundle.h"
#include "platform/log/logger.h"

namespace tavik::app {

namespace {

}  // namespace

config::Config loadRuntimeConfig() {
  config::Config cfg = config::Load();
  if (std::string path = daemoncfg::ConfigPath(); PathExists(path)) {
    if (Result<daemoncfg::Config> file = daemoncfg::Load(path)) daemoncfg::ApplyOverlay(cfg, &*file);
  }
  // Runs last so that values laid over from the file are normalised too.
  cfg.Normalize();
  return cfg;
}

std::optional<daemoncfg::Config> loadDaemonConfig() {
  Result<daemoncfg::Config> file = daemoncfg::Load(daemoncfg::ConfigPath());
  if (!file) return std::nullopt;
  return std::move(*file);
}

std::vector<std::string> labEnabledIDs(const daemoncfg::Config& cfg) {
  daemoncfg::PluginLists lists = cfg.ResolvePlugins();
  // A Disabled list alone already counts as a choice, so accounts with Disabled = {"adsync"} skip
  // this branch and get the empty Enabled list.
  if (lists.Enabled.empty() && lists.Disabled.empty() && !cfg.AdSync.Accounts.empty()) {
    log::Printf("检测到 %d 个广告账号配置，广告素材同步保持开启（设置 → 实验室可管理）",
                cfg.AdSync.Accounts.size());
    return {"adsync"};
  }
  return lists.Enabled;
}

std::jthread installBundledAssetsAsync() {
  // Cancelled when its owner goes at the end of the process.
  return std::jthread([](std::stop_token stop) {
    doctor::Logf logf = [](std::string_view f, std::initializer_list<FmtArg> args) {
      log::Print(SprintfArgs(f, args));
    };
    // The jthread destructor requests stop and then joins, so the owner waits until this call
    // returns.
    if (Result<void> r = doctor::InstallBundledAssets(Context(stop), logf); !r) {
      log::Printf("随包资产落位失败（不影响启动；缺失项会走在线下载兜底）: %v", r.error());
    }
  });
}

void installBundledAssetsSync(const doctor::Logf& logf) {
  if (Result<void> r = doctor::InstallBundledAssets(Context::Background(), logf); !r) {
    doctor::Log(logf, "⚠️ 随包资产落位失败（继续用现有环境；缺失项会走在线下载兜底）: %v", {FmtArg(r.error())});
  }
}

}  // namespace tavik::app
