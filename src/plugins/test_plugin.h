// Test-only: a plugin that records what the service and the registry do to
// it, for the registry's and the commands' tests.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "daemoncfg/config.h"
#include "doctor/status.h"
#include "plugin/plugin.h"
#include "plugins/registry.h"

namespace tavik::plugins::testing {

class TestPlugin final : public plugin::Plugin {
 public:
  // With a null `in`, adsync_ and save_ stay default-constructed, for a test that builds the
  // plugin directly instead of through MakerOf. rows_ is const, so every Doctor call returns the
  // same rows.
  TestPlugin(std::string id, bool lab, std::vector<doctor::Status> rows = {}, const BuildInput* in = nullptr)
      : id_(std::move(id)), lab_(lab), rows_(std::move(rows)) {
    if (in) {
      adsync_ = in->adsync;
      save_ = in->save_adsync;
    }
  }

  Result<void> Close() override { return {}; }
  std::vector<doctor::Status> Doctor(const config::Config&, const daemoncfg::Config& daemon) override {
    std::lock_guard lock(mu_);
    // Overwritten on each call, while Reload appends, so only the latest count survives. It starts
    // at 0, so a count of 0 does not tell a call with no accounts from no call at all.
    doctor_accounts_ = daemon.AdSync.Accounts.size();
    return rows_;
  }
  std::string ID() const override { return id_; }
  Result<void> Init(plugin::Host&) override { return {}; }
  plugin::Meta Meta() const override {
    plugin::Meta m;
    m.Name = "测试插件 " + id_;
    m.Lab = lab_;
    return m;
  }
  void Reload(const daemoncfg::Config& daemon) override {
    std::lock_guard lock(mu_);
    reloads_.push_back(daemon);
  }
  Result<void> Start() override { return {}; }

  std::shared_ptr<const daemoncfg::AdSyncConfig> adsync() const { return adsync_; }
  const AdSyncSaver& save() const { return save_; }
  // Gives a copy made under the lock: a reference would let the caller read the vector while
  // another thread's Reload grows it.
  std::vector<daemoncfg::Config> reloads() const {
    std::lock_guard lock(mu_);
    return reloads_;
  }
  size_t doctor_accounts() const {
    std::lock_guard lock(mu_);
    return doctor_accounts_;
  }

 private:
  const std::string id_;
  const bool lab_;
  const std::vector<doctor::Status> rows_;
  std::shared_ptr<const daemoncfg::AdSyncConfig> adsync_;
  AdSyncSaver save_;
  mutable std::mutex mu_;  // guards what follows
  std::vector<daemoncfg::Config> reloads_;
  size_t doctor_accounts_ = 0;
};

// A maker of a TestPlugin.
inline Maker MakerOf(std::string id, bool lab, std::vector<doctor::Status> rows = {}) {
  return [id = std::move(id), lab, rows = std::move(rows)](const BuildInput& in) {
    // id and rows are copied from the captures, not moved, so one maker can build several plugins
    // alike. `in` is used only inside the constructor.
    return std::make_unique<TestPlugin>(id, lab, rows, &in);
  };
}

}  // namespace tavik::plugins::testing
