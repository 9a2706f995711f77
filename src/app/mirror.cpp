/*
 * Keeps the daemon's configuration in memory and in step with its file. A saver takes mu_, changes
 * its own section in a full copy and passes that to SaveAndCommitLocked, which writes the file
 * before the mirror changes. The folder hooks work the other way round: they change memory first
 * and only log a failed save. The AdSync section lives apart, behind a shared pointer to a
 * constant value, so a whole configuration has to be put together by SnapshotLocked.
 */
#include "app/mirror.h"

#include "base/format.h"
#include "daemoncfg/overlay.h"
#include "platform/log/logger.h"

namespace tavik::app {

DaemonMirror::DaemonMirror(daemoncfg::Config file, std::string path, bool auto_describe)
    : path_(std::move(path)),
      file_(std::move(file)),
      adsync_(std::make_shared<const daemoncfg::AdSyncConfig>(std::move(file_.AdSync))),
      auto_describe_(auto_describe) {
  // The section was moved from; this gives it a definite empty value, which SaveAndCommitLocked
  // restores after each commit.
  file_.AdSync = {};
}

// The caller holds mu_. file_ alone has an empty AdSync section, so saving it directly would drop
// the accounts from the file.
daemoncfg::Config DaemonMirror::SnapshotLocked() const {
  daemoncfg::Config c = file_;
  c.AdSync = *adsync_;
  return c;
}

daemoncfg::Config DaemonMirror::Snapshot() const {
  std::lock_guard lock(mu_);
  return SnapshotLocked();
}

// A reader may keep the pointer without the lock: a later save puts a new object in place and
// leaves the old one unchanged.
std::shared_ptr<const daemoncfg::AdSyncConfig> DaemonMirror::AdSync() const {
  std::lock_guard lock(mu_);
  return adsync_;
}

// The caller holds mu_ and has built copy under that same lock. If the save fails, the mirror
// keeps its old state.
Result<void> DaemonMirror::SaveAndCommitLocked(daemoncfg::Config copy) {
  if (Result<void> r = copy.Save(path_); !r) return r;
  // Replaced only when the section differs, so pointers handed out earlier stay the current ones
  // across unrelated saves.
  if (copy.AdSync != *adsync_) adsync_ = std::make_shared<const daemoncfg::AdSyncConfig>(std::move(copy.AdSync));
  copy.AdSync = {};
  // Writers are serialised by the lock, so the sections the copy did not
  // change equal the mirror's: taking the whole copy commits exactly those
  // that changed.
  file_ = std::move(copy);
  return {};
}

// mutate runs with mu_ held, so it should work on the copy it is given and not call back into the
// mirror.
Result<void> DaemonMirror::updateDaemonConfig(const plugins::ConfigMutation& mutate) {
  std::lock_guard lock(mu_);
  daemoncfg::Config copy = SnapshotLocked();
  mutate(copy);
  return SaveAndCommitLocked(std::move(copy));
}

Result<void> DaemonMirror::settingsSaver(const daemoncfg::Config& submitted) {
  return settingsSaver(submitted, config::Environment::Process());
}

Result<void> DaemonMirror::settingsSaver(const daemoncfg::Config& submitted, const config::Environment& env) {
  {
    std::lock_guard lock(mu_);
    const daemoncfg::Config file = SnapshotLocked();
    daemoncfg::Config copy = file;
    copy.ASR = submitted.ASR;
    copy.Embedding = submitted.Embedding;
    copy.VLM = submitted.VLM;
    copy.Clip = submitted.Clip;
    copy.Describe = submitted.Describe;
    copy.Similarity = submitted.Similarity;
    copy.Multimodal = submitted.Multimodal;
    // An empty engine name means that none was submitted, and the stored one stays.
    if (!submitted.VectorEngine.empty()) copy.VectorEngine = submitted.VectorEngine;
    // The submitted sections carry the values in force, a variable's too.
    daemoncfg::KeepLockedKeys(copy, file, env);
    if (Result<void> r = SaveAndCommitLocked(std::move(copy)); !r) {
      return Fail(Errorf("设置保存失败: %w", r.error()));
    }
  }
  log::Printf("引擎设置已保存（写入 %s）", path_);
  return {};
}

Result<void> DaemonMirror::mcpAuthSaver(const daemoncfg::Config& submitted) {
  {
    std::lock_guard lock(mu_);
    daemoncfg::Config copy = SnapshotLocked();
    // Only these two fields are taken over; the rest of the section keeps its stored values.
    copy.MCPAuth.Enabled = submitted.MCPAuth.Enabled;
    copy.MCPAuth.Keys = submitted.MCPAuth.Keys;
    if (Result<void> r = SaveAndCommitLocked(std::move(copy)); !r) {
      return Fail(Errorf("MCP 访问校验设置保存失败: %w", r.error()));
    }
  }
  log::Printf("MCP 访问校验设置已保存（写入 %s）", path_);
  return {};
}

Result<void> DaemonMirror::adminTokenSaver(const daemoncfg::Config& submitted) {
  {
    std::lock_guard lock(mu_);
    daemoncfg::Config copy = SnapshotLocked();
    copy.AdminToken = submitted.AdminToken;
    if (Result<void> r = SaveAndCommitLocked(std::move(copy)); !r) {
      return Fail(Errorf("管理令牌保存失败: %w", r.error()));
    }
  }
  log::Printf("管理令牌已保存（写入 %s）", path_);
  return {};
}

Result<void> DaemonMirror::setupSaver(bool done) {
  std::lock_guard lock(mu_);
  daemoncfg::Config copy = SnapshotLocked();
  copy.Setup.Done = done;
  if (Result<void> r = SaveAndCommitLocked(std::move(copy)); !r) {
    return Fail(Errorf("初始化引导标记保存失败: %w", r.error()));
  }
  return {};
}

Result<void> DaemonMirror::pluginsSaver(const std::function<void(daemoncfg::PluginsConfig&)>& mutate) {
  // Going through updateDaemonConfig hands the caller the plugins section alone, inside the locked
  // read, change and save.
  Result<void> r = updateDaemonConfig([&](daemoncfg::Config& c) { mutate(c.Plugins); });
  if (!r) return Fail(Errorf("插件开关保存失败: %w", r.error()));
  log::Printf("插件开关已保存（写入 %s，重启生效）", path_);
  return {};
}

void DaemonMirror::onFolderAttached(const std::string& folder, bool no_vlm) {
  std::optional<Error> failed;
  {
    std::lock_guard lock(mu_);
    // A folder that is already listed changes nothing, its flag included, and causes no write.
    if (file_.HasFolder(folder)) return;
    file_.AddFolder(folder, no_vlm);
    // The folder stays in memory even if this save fails. The error is carried out of the block,
    // so logging happens without the lock.
    if (Result<void> r = SnapshotLocked().Save(path_); !r) failed = r.error();
    no_vlm_[folder] = no_vlm;
  }
  if (failed) {
    log::Printf("⚠️  配置保存失败: %v", *failed);
  } else {
    log::Printf("已写入配置: %s → %s", folder, path_);
  }
}

void DaemonMirror::onFolderDetached(const std::string& folder, bool) {
  std::optional<Error> failed;
  {
    std::lock_guard lock(mu_);
    if (!file_.RemoveFolder(folder)) return;
    if (Result<void> r = SnapshotLocked().Save(path_); !r) failed = r.error();
    no_vlm_.erase(folder);
  }
  if (failed) log::Printf("⚠️  配置保存失败: %v", *failed);
}

void DaemonMirror::onSettingsSaved(const daemoncfg::Config& saved, const SavedHooks& hooks) {
  const bool on = saved.Describe.Auto;
  // Only the change from off to on starts the catch-up; saving again with the option already on
  // does not queue the folders a second time.
  if (on && !auto_describe_.load()) {
    std::vector<std::string> folders = hooks.folders ? hooks.folders() : std::vector<std::string>{};
    if (hooks.describe_folder) {
      for (const std::string& f : folders) hooks.describe_folder(f);
    }
    log::Printf("🎬 已开启自动生成视频源文件，开始补齐 %d 个目录", folders.size());
  }
  auto_describe_.store(on);
  // Plugins get the mirror's full configuration, not the submitted one, since a saver takes over
  // only some sections. The lock is free again before Reload is called.
  daemoncfg::Config copy = Snapshot();
  for (plugin::Plugin* p : hooks.plugins) p->Reload(copy);
}

bool DaemonMirror::folderNoVLM(const std::string& folder) const {
  std::lock_guard lock(mu_);
  auto it = no_vlm_.find(folder);
  // A folder without an entry counts as false.
  return it != no_vlm_.end() && it->second;
}

void DaemonMirror::SetFolderNoVLM(const std::string& folder, bool no_vlm) {
  std::lock_guard lock(mu_);
  no_vlm_[folder] = no_vlm;
}

size_t DaemonMirror::FolderCount() const {
  std::lock_guard lock(mu_);
  // Counts the folders entered by onFolderAttached or SetFolderNoVLM, not those listed in file_;
  // the constructor enters none.
  return no_vlm_.size();
}

}  // namespace tavik::app
