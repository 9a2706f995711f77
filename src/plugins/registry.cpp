/*
 * Turns a table of makers into plugin objects and decides which of them run. Build hands every
 * maker the same settings, section snapshot and save function; Resolve then checks the two id
 * lists against the ids of the built plugins. A Resolution holds plain pointers, so the built
 * vector's plugins must outlive it.
 */
#include "plugins/registry.h"

#include <algorithm>

#include "adsync/plugin.h"
#include "base/format.h"
#include "base/strings.h"
#include "platform/log/logger.h"

namespace tavik::plugins {

std::span<const Maker> KnownPlugins() {
  // Static, because the returned span only points into the vector and must stay valid after the
  // call.
  static const std::vector<Maker> makers = {
      [](const BuildInput& in) -> std::unique_ptr<plugin::Plugin> {
        return adsync::NewPlugin(adsync::GlobalsFrom(in.settings, in.adsync.get()), in.adsync, in.save_adsync);
      },
  };
  return makers;
}

AdSyncSaver MakeAdSyncSaver(ConfigUpdater update) {
  if (!update) {
    return [](daemoncfg::AdSyncConfig) -> Result<void> { return Fail(std::string(kNoSaverMessage)); };
  }
  return [update = std::move(update)](daemoncfg::AdSyncConfig section) -> Result<void> {
    // `section` is captured by reference, so the updater has to apply the change before it returns
    // and must not keep it.
    Result<void> r = update([&](daemoncfg::Config& cfg) { cfg.AdSync = section; });
    if (!r) return Fail(Errorf("广告同步设置保存失败: %w", r.error()));
    log::Print("广告同步设置已保存");
    return {};
  };
}

std::vector<std::unique_ptr<plugin::Plugin>> Build(const config::Config& settings,
                                                   std::shared_ptr<const daemoncfg::AdSyncConfig> adsync,
                                                   ConfigUpdater update) {
  return Build(settings, std::move(adsync), std::move(update), KnownPlugins());
}

std::vector<std::unique_ptr<plugin::Plugin>> Build(const config::Config& settings,
                                                   std::shared_ptr<const daemoncfg::AdSyncConfig> adsync,
                                                   ConfigUpdater update, std::span<const Maker> makers) {
  // Makers can count on a section pointer that is not null; a missing section becomes a default
  // one.
  if (!adsync) adsync = std::make_shared<const daemoncfg::AdSyncConfig>();
  BuildInput in{.settings = settings, .adsync = adsync, .save_adsync = MakeAdSyncSaver(std::move(update))};
  std::vector<std::unique_ptr<plugin::Plugin>> built;
  for (const Maker& make : makers) {
    // A maker may return null to build nothing, so the result can be shorter than the table.
    if (auto p = make(in)) built.push_back(std::move(p));
  }
  return built;
}

Result<std::set<std::string>> checkIDs(const std::vector<std::string>& known,
                                       const std::vector<std::string>& listed, std::string_view label) {
  std::set<std::string> out;
  for (const std::string& raw : listed) {
    std::string id(strings::TrimSpace(raw));
    if (id.empty()) continue;
    // Ids are compared exactly after trimming, case included. A repeated id is no error, as the
    // set keeps one.
    if (std::ranges::find(known, id) == known.end()) {
      return Fail(Errorf("[plugins] %s 含未知插件 id %q（可用：%s）", label, id, strings::Join(known, " / ")));
    }
    out.insert(std::move(id));
  }
  return out;
}

Result<Resolution> Resolve(std::span<const std::unique_ptr<plugin::Plugin>> built,
                           const std::vector<std::string>& enabled, const std::vector<std::string>& disabled) {
  std::vector<std::string> ids;
  for (const auto& p : built) ids.push_back(p->ID());
  Result<std::set<std::string>> off = checkIDs(ids, disabled, "disabled");
  if (!off) return Fail(off.error());
  Result<std::set<std::string>> on = checkIDs(ids, enabled, "enabled");
  if (!on) return Fail(on.error());
  Resolution r;
  for (const auto& p : built) {
    std::string id = p->ID();
    // With a lab plugin in both lists, the first test already gives false, so disabled wins.
    // Naming a plugin that is not a lab one in the enabled list changes nothing.
    bool active = !off->contains(id) && (!p->Meta().Lab || on->contains(id));
    r.enabled[id] = active;
    if (active) r.active.push_back(p.get());
  }
  return r;
}

}  // namespace tavik::plugins
