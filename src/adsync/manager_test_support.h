// Test material for the manager and its runs: a clock that moves only when
// told, a scripted provider and peeks into ads.db.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <date/tz.h>
#include <gtest/gtest.h>

#include "adsync/manager.h"
#include "base/clock.h"
#include "base/simulated_clock.h"
#include "platform/sqlite/connection.h"
#include "platform/sqlite/statement.h"

namespace tavik::adsync::testing {

// Waits until some wait of the clock's is for the steady deadline `after`
// past its start; false when none was within 20 s.
inline bool AwaitArmed(const SimulatedClock& clock, std::chrono::nanoseconds after) {
  return clock.AwaitWaiter(Clock::SteadyTime{} + std::chrono::duration_cast<Clock::SteadyTime::duration>(after),
                           std::chrono::seconds(20));
}
// Steady time since the clock's start.
inline std::chrono::nanoseconds Elapsed(const SimulatedClock& clock) { return clock.SteadyNow() - Clock::SteadyTime{}; }

// What a scripted provider answers; shared by every provider the factory
// makes. Thread-safe.
struct ProviderScript {
  std::string platform = "meta";
  Result<Discovery> discovery = Discovery{};
  // By asset external id; a missing id fails with "no source".
  std::map<std::string, Result<Source>> sources;
  // Called before a source is answered (a test's hook), outside the lock.
  std::function<void(const std::string& ext_id)> on_resolve;
  Result<std::vector<AdInsight>> insights = std::vector<AdInsight>{};

  mutable std::mutex mu;  // guards the calls
  std::vector<std::pair<SysTime, SysTime>> insight_calls;
  std::vector<std::string> resolved;
};

class ScriptedProvider final : public Provider {
 public:
  explicit ScriptedProvider(std::shared_ptr<ProviderScript> s) : s_(std::move(s)) {}
  Result<Discovery> Discover(const Context&, const std::vector<std::string>&) override { return s_->discovery; }
  Result<std::vector<AdInsight>> Insights(const Context& ctx, const std::vector<std::string>&, SysTime first,
                                          SysTime last) override {
    {
      std::lock_guard lock(s_->mu);
      s_->insight_calls.emplace_back(first, last);
    }
    if (auto e = ctx.Err()) return Fail(*e);
    return s_->insights;
  }
  std::string Platform() const override { return s_->platform; }
  Result<Source> ResolveSource(const Context&, const AssetRef& asset) override {
    if (s_->on_resolve) s_->on_resolve(asset.ID);
    std::lock_guard lock(s_->mu);
    s_->resolved.push_back(asset.ID);
    auto it = s_->sources.find(asset.ID);
    if (it == s_->sources.end()) return Fail(std::string("no source"));
    return it->second;
  }
  Result<std::vector<PlatformAccount>> Verify(const Context&) override { return std::vector<PlatformAccount>{}; }

 private:
  std::shared_ptr<ProviderScript> s_;
};

inline ProviderFactory ScriptedFactory(std::shared_ptr<ProviderScript> s) {
  return [s](std::string_view, const daemoncfg::AdSyncAccount&) -> Result<std::unique_ptr<Provider>> {
    return std::unique_ptr<Provider>(std::make_unique<ScriptedProvider>(s));
  };
}

inline std::vector<std::vector<std::string>> Rows(const std::string& folder, const std::string& sql) {
  sqlite::Connection c = sqlite::Connection::Open(folder + "/.tavik/ads.db").value();
  sqlite::Statement s = c.Prepare(sql).value();
  std::vector<std::vector<std::string>> out;
  while (s.Step().value()) {
    std::vector<std::string> row;
    for (int i = 0; i < s.ColumnCount(); ++i) row.push_back(s.ColumnText(i));
    out.push_back(row);
  }
  return out;
}

inline Section Accounts(std::vector<daemoncfg::AdSyncAccount> accounts) {
  daemoncfg::AdSyncConfig c;
  c.Accounts = std::move(accounts);
  return std::make_shared<const daemoncfg::AdSyncConfig>(std::move(c));
}

inline daemoncfg::AdSyncAccount Account(std::string id, std::string platform, std::string folder,
                                        bool enabled = true) {
  daemoncfg::AdSyncAccount a;
  a.ID = std::move(id);
  a.Platform = std::move(platform);
  a.Name = a.ID + " name";
  a.Folder = std::move(folder);
  a.Enabled = enabled;
  a.AdAccountIDs = {"act_1-2-3"};
  return a;
}

}  // namespace tavik::adsync::testing
