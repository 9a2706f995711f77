/*
 * Runs one real sync while three other threads reload the section, store tokens and advance the
 * clock, to show that the manager's locks neither deadlock nor lose work. The scripted provider
 * hands out eight files served by a local fake platform and itself writes tokens back during the
 * downloads. How often the timer fires depends on the interleaving, so the final checks use only
 * the downloaded rows and the number of saves.
 */
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "adsync/manager.h"
#include "adsync/manager_test_support.h"
#include "base/simulated_clock.h"
#include "tests/support/fake_platform.h"
#include "tests/support/line_log.h"
#include "tests/support/programs.h"

namespace tavik::adsync {
namespace {

using namespace std::chrono_literals;
using testing::Account;
using testing::Accounts;
using testsupport::LineLog;
using testing::ProviderScript;
using testing::Rows;
using testing::ScriptedFactory;

// The scheduler ticking, reloads, token write-backs from two threads (one of
// them the run's download workers) and a run, all at once.
TEST(ManagerConcurrencyTest, SchedulerReloadTokensAndARunShareTheManager) {
  testsupport::TempDir dir;
  testsupport::FakePlatform files;
  auto clock = std::make_shared<SimulatedClock>(SysTime{} + 24h * 20000);
  std::atomic<int> submitted{0};
  std::mutex saved_mu;
  int saves = 0;
  Globals g;
  g.Interval = 1s;
  g.GoogleVideo = "reference";
  const Section base = Accounts({Account("t", "tencent", dir.path()), Account("m", "meta", dir.path())});
  auto m = NewManager(
      g, base,
      [&](daemoncfg::AdSyncConfig) -> Result<void> {
        std::lock_guard lock(saved_mu);
        ++saves;
        return {};
      },
      [&](const std::string&, const std::string&, const std::string&) { ++submitted; }, {.clock = clock.get()});

  auto script = std::make_shared<ProviderScript>();
  std::vector<AssetRef> assets;
  for (int i = 0; i < 8; ++i) {
    const std::string id = "v" + std::to_string(i);
    assets.push_back(AssetRef{id, "video", "V" + std::to_string(i), "", std::nullopt});
    // Bodies are 1000 to 1007 bytes long, so no two files have equal content.
    files.Push("/" + id, {.body = std::string(1000 + i, 'x')});
    script->sources[id] = Source{files.url() + "/" + id, "", "mp4"};
  }
  script->discovery = Discovery{.ads = {}, .assets = assets};
  // A rotating provider writes its new tokens from the download workers.
  script->on_resolve = [&](const std::string& id) { (void)m->persistTokens("t", "acc-" + id, "ref", SysTime{}); };
  m->SetProviderFactory(ScriptedFactory(script));
  m->StartScheduler();

  std::atomic<bool> stop{false};
  std::jthread reloads([&] {
    for (int i = 0; i < 200 && !stop; ++i) m->Reload(base);
  });
  std::jthread tokens([&] {
    // Unlike the other two loops this one ignores `stop`, so it makes exactly 200 saves.
    for (int i = 0; i < 200; ++i) (void)m->persistTokens("t", "a" + std::to_string(i), "r", SysTime{});
  });
  std::jthread ticks([&] {
    for (int i = 0; i < 200 && !stop; ++i) {
      clock->Advance(2s);
      std::this_thread::yield();
    }
  });
  LineLog log;
  Result<void> r = m->RunAccount({}, dir.path(), "m", log.Sink());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  tokens.join();
  stop = true;
  reloads.join();
  ticks.join();
  m->Close();
  EXPECT_EQ(Rows(dir.path(), "SELECT count(*) FROM assets WHERE status = 'downloaded'"),
            (std::vector<std::vector<std::string>>{{"8"}}));
  std::lock_guard lock(saved_mu);
  // 200 saves from the tokens thread plus one for each of the 8 resolved assets; Reload does not
  // save.
  EXPECT_EQ(saves, 208);
}

}  // namespace
}  // namespace tavik::adsync
