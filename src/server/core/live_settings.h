// LiveSettings: the settings a running service works from. It owns the
// value and its lock, the edit lock that serialises the admin API's
// read-modify-write of it, the savers through which a change is written
// before it goes live, and the hook told after each change.
//
//   LiveSettings settings(cfg);
//   settings.SetOnChange([&] { runner.NotifyConfigChanged(); });
//   config::Config snap = settings.Snapshot();          // at a request's start
//   std::string w = settings.Read([](const config::Config& c) { return c.DescribeIdleWindow; });
//   settings.Edit([&] {                                  // one edit at a time
//     Result<void> ok = settings.SaveThenApply(          // save first, then go live
//         [&] { return settings.Savers().settings(record); },
//         [&](config::Config& c) { ... });
//     if (!ok) reply 500 with ok.error().message();
//   });
//
// Ownership: owns the value and the savers; the hook and the savers are
// called, never kept past the object.
//
// Thread-safe: Snapshot, Read and Update may be called from any thread. The
// savers and the hook are set before other threads see the object (the
// service's options, then its assembly) and read without a lock.
//
// Locks, in the order they may be taken: the edit lock, then the value
// lock. The value lock is held only to copy or change the value, or for the
// function Read runs; nothing else is taken under it, so a caller may hold
// any lock of its own (the task runner its task lock) when it reads, but
// must not take the settings under a lock that is taken while they are held.
// Update calls the hook after releasing the value lock.
#pragma once

#include <functional>
#include <mutex>
#include <utility>

#include "base/error.h"
#include "config/settings.h"

namespace tavik::daemoncfg {
struct Config;
struct PluginsConfig;
}  // namespace tavik::daemoncfg

namespace tavik::server {

using SettingsSavedFunc = std::function<void(const daemoncfg::Config& saved)>;
using ConfigSaver = std::function<Result<void>(const daemoncfg::Config& record)>;
using SetupSaver = std::function<Result<void>(bool done)>;
using PluginsMutator = std::function<void(daemoncfg::PluginsConfig& plugins)>;
using PluginsSaver = std::function<Result<void>(const PluginsMutator& mutate)>;

// Where a change of settings is written before it goes live, each empty
// when the run has no such place (the change is then live only).
struct SettingsSavers {
  ConfigSaver settings;         // the engine sections
  ConfigSaver mcp_auth;         // the MCP access section
  ConfigSaver admin_token;      // the admin token
  SetupSaver setup;             // the set-up flag
  PluginsSaver plugins;         // the plugin switches
  SettingsSavedFunc on_saved;   // told the reply of a saved engine change
};

class LiveSettings {
 public:
  explicit LiveSettings(config::Config initial = {}) : cfg_(std::move(initial)) {}
  LiveSettings(const LiveSettings&) = delete;
  LiveSettings& operator=(const LiveSettings&) = delete;

  // A copy of the value, lists included: a later Update never changes it.
  [[nodiscard]] config::Config Snapshot() const;
  // Runs `read` on the value under the value lock and returns its answer;
  // for a reader that wants a field or two without copying the lists.
  template <typename F>
  auto Read(F&& read) const {
    std::lock_guard lock(mu_);
    return std::forward<F>(read)(static_cast<const config::Config&>(cfg_));
  }
  // Runs `mutate` on the value under the value lock, then calls the hook.
  // A mutator replaces list fields with new lists; it never changes the
  // elements of the list it found, which snapshots share.
  void Update(const std::function<void(config::Config&)>& mutate);

  // Called after every Update, outside the value lock; none at first. Set
  // before other threads see the object.
  void SetOnChange(std::function<void()> hook) { on_change_ = std::move(hook); }

  // Runs `edit` under the edit lock and returns its answer, so one
  // read-modify-write of the settings (validate, SaveThenApply, reply) runs
  // at a time. `edit` may take the value lock (Snapshot, Read, Update) and
  // the folder lock, never Edit again.
  template <typename F>
  auto Edit(F&& edit) {
    std::lock_guard lock(edit_mu_);
    return std::forward<F>(edit)();
  }

  // The write half of an edit: runs `save` (skipped when empty), and only
  // once it succeeds `apply` through Update (skipped when empty). A failed
  // save changes nothing and answers "保存失败，原配置保持不变: <its error>",
  // which the admin API replies with a 500. REQUIRES: inside Edit.
  [[nodiscard]] Result<void> SaveThenApply(const std::function<Result<void>()>& save,
                                           const std::function<void(config::Config&)>& apply = nullptr);

  // Set before other threads see the object; read without a lock.
  SettingsSavers& Savers() { return savers_; }
  const SettingsSavers& Savers() const { return savers_; }

 private:
  mutable std::mutex mu_;  // the value lock; guards cfg_
  config::Config cfg_;
  std::mutex edit_mu_;
  SettingsSavers savers_;
  std::function<void()> on_change_;
};

}  // namespace tavik::server
