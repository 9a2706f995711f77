// The plugin registry: which optional feature modules exist (one table of
// makers) and which of them run.
//
//   std::vector<std::unique_ptr<plugin::Plugin>> built = plugins::Build(settings, adsync, save);
//   auto r = plugins::Resolve(built, labEnabledIDs(file), file.ResolvePlugins().Disabled);
//   if (!r) return Fail(r.error());      // "[plugins] enabled 含未知插件 id ..."
//   server::WithPlugins(r->active, r->enabled);
//
// The order of the table is the order of construction, of Init, Start,
// Reload and the doctor rows, and the reverse of Close. The [adsync] section
// travels as an immutable shared snapshot: the ad-sync plugin holds the one
// it was given until a save of its own replaces it, so no plugin ever reads
// a record the mirror is changing.
//
// Pure functions over their arguments; thread-compatible.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/settings.h"
#include "daemoncfg/config.h"
#include "plugin/plugin.h"

namespace tavik::plugins {

// A change to the daemon configuration, applied by the saver of the mirror.
using ConfigMutation = std::function<void(daemoncfg::Config& cfg)>;
// The mirror's saver (updateDaemonConfig): applies the change to a copy,
// writes the file, then commits. Absent for the doctor command.
using ConfigUpdater = std::function<Result<void>(const ConfigMutation& change)>;
// What a plugin saves its whole new [adsync] section with.
using AdSyncSaver = std::function<Result<void>(daemoncfg::AdSyncConfig section)>;

// What a maker builds its plugin from.
struct BuildInput {
  const config::Config& settings;
  std::shared_ptr<const daemoncfg::AdSyncConfig> adsync;
  AdSyncSaver save_adsync;
};

using Maker = std::function<std::unique_ptr<plugin::Plugin>(const BuildInput& in)>;

// The known plugins, in build order.
std::span<const Maker> KnownPlugins();

inline constexpr std::string_view kNoSaverMessage = "本运行形态不支持写回配置（未注入保存器）";

// The ad-sync save through `update`: a change that replaces the record's
// [adsync] by the new section; "广告同步设置保存失败: %w" on failure, the line
// "广告同步设置已保存" on success. Without an updater every save fails with
// kNoSaverMessage.
AdSyncSaver MakeAdSyncSaver(ConfigUpdater update);

// Every plugin of `makers` (KnownPlugins() by default), in order.
std::vector<std::unique_ptr<plugin::Plugin>> Build(const config::Config& settings,
                                                   std::shared_ptr<const daemoncfg::AdSyncConfig> adsync,
                                                   ConfigUpdater update);
std::vector<std::unique_ptr<plugin::Plugin>> Build(const config::Config& settings,
                                                   std::shared_ptr<const daemoncfg::AdSyncConfig> adsync,
                                                   ConfigUpdater update, std::span<const Maker> makers);

struct Resolution {
  std::vector<plugin::Plugin*> active;  // in build order
  std::map<std::string, bool> enabled;  // every built plugin's id → active
};

// A plugin is active unless disabled; a lab plugin also needs to be
// enabled. Unknown ids fail, the disabled list checked first.
[[nodiscard]] Result<Resolution> Resolve(std::span<const std::unique_ptr<plugin::Plugin>> built,
                                         const std::vector<std::string>& enabled,
                                         const std::vector<std::string>& disabled);

// The listed ids, trimmed, empty ones skipped; an unknown one fails with
// "[plugins] %s 含未知插件 id %q（可用：%s）" (label, id, the known ids
// joined by " / ").
[[nodiscard]] Result<std::set<std::string>> checkIDs(const std::vector<std::string>& known,
                                                     const std::vector<std::string>& listed,
                                                     std::string_view label);

}  // namespace tavik::plugins
