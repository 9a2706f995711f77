// The daemon-configuration mirror: the one in-memory copy of "daemon.toml"
// while the service runs, and the savers and callbacks through which the
// service and the plugins change it.
//
//   DaemonMirror mirror(std::move(file), path, settings.AutoDescribe);
//   plugins::Build(settings, mirror.AdSync(), [&](auto& m) { return mirror.updateDaemonConfig(m); });
//   server::WithSettingsSaver([&](const daemoncfg::Config& c) { return mirror.settingsSaver(c); });
//
// Two write disciplines. The savers copy the record, change the copy, save
// it, and only when the save succeeded commit the copy: a failed save
// changes neither the mirror nor the file. The folder callbacks change the
// mirror in place and then save; a failed save is logged and the change
// stays for the next save to write.
//
// [adsync] is held as an immutable shared snapshot, the very object the
// ad-sync plugin was given; only a save that changes that section swaps in
// a new one, after the file is written. Every save writes the current one.
//
// Thread-safe. The mirror lock is the innermost lock of the process: it is
// taken after the service's settings lock or the ad-sync manager's lock,
// and nothing but the file save and the no-vision map runs under it;
// plugins are called outside it.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/environment.h"
#include "daemoncfg/config.h"
#include "plugin/plugin.h"
#include "plugins/registry.h"

namespace tavik::app {

class DaemonMirror {
 public:
  DaemonMirror(daemoncfg::Config file, std::string path, bool auto_describe);

  const std::string& path() const { return path_; }

  // A copy of the whole record, [adsync] included.
  daemoncfg::Config Snapshot() const;
  // The current [adsync] snapshot.
  std::shared_ptr<const daemoncfg::AdSyncConfig> AdSync() const;

  // Copy, change, save, commit; the save's error unchanged.
  [[nodiscard]] Result<void> updateDaemonConfig(const plugins::ConfigMutation& mutate);
  // The engine sections of `submitted`, and its vector_engine when not
  // empty, but no key that a variable of `env` (the process's by default)
  // locks: those keep the file's value. "设置保存失败: %w".
  [[nodiscard]] Result<void> settingsSaver(const daemoncfg::Config& submitted);
  [[nodiscard]] Result<void> settingsSaver(const daemoncfg::Config& submitted, const config::Environment& env);
  // [mcp_auth]. "MCP 访问校验设置保存失败: %w".
  [[nodiscard]] Result<void> mcpAuthSaver(const daemoncfg::Config& submitted);
  // admin_token (empty clears it). "管理令牌保存失败: %w".
  [[nodiscard]] Result<void> adminTokenSaver(const daemoncfg::Config& submitted);
  // [setup] done. "初始化引导标记保存失败: %w"; silent on success.
  [[nodiscard]] Result<void> setupSaver(bool done);
  // [plugins] through `mutate`. "插件开关保存失败: %w".
  [[nodiscard]] Result<void> pluginsSaver(const std::function<void(daemoncfg::PluginsConfig&)>& mutate);

  // Records a folder the service registered, unless the file lists it
  // already under any spelling (then nothing at all changes).
  void onFolderAttached(const std::string& folder, bool no_vlm);
  // Drops a folder the file lists; a command-line folder changes nothing.
  void onFolderDetached(const std::string& folder, bool purge);

  // What onSettingsSaved reaches: the service's folders, its source
  // generation for a folder, and the active plugins.
  struct SavedHooks {
    std::function<std::vector<std::string>()> folders;
    std::function<void(const std::string& folder)> describe_folder;
    std::vector<plugin::Plugin*> plugins;
  };
  // Automatic description switched on queues every folder once; then every
  // active plugin's Reload gets a copy of the mirror, outside the lock.
  // REQUIRES: called under the service's settings lock (one at a time).
  void onSettingsSaved(const daemoncfg::Config& saved, const SavedHooks& hooks);

  // The no-vision flag of a registered folder; false when unknown.
  bool folderNoVLM(const std::string& folder) const;
  void SetFolderNoVLM(const std::string& folder, bool no_vlm);
  // How many folders the no-vision map holds.
  size_t FolderCount() const;

 private:
  // REQUIRES: mu_ held.
  daemoncfg::Config SnapshotLocked() const;
  // Saves `copy`; on success replaces the sections that differ from the
  // mirror, [adsync] by a new snapshot. REQUIRES: mu_ held.
  [[nodiscard]] Result<void> SaveAndCommitLocked(daemoncfg::Config copy);

  const std::string path_;
  mutable std::mutex mu_;  // the mirror lock: guards what follows
  daemoncfg::Config file_;  // AdSync unused: adsync_ holds it
  std::shared_ptr<const daemoncfg::AdSyncConfig> adsync_;
  std::map<std::string, bool> no_vlm_;
  // Only onSettingsSaved reads and writes it, one call at a time.
  std::atomic<bool> auto_describe_;
};

}  // namespace tavik::app
