// The ad-sync plugin in the assembled service: its runs on the real side
// queue through the real plugin host, its token write-backs through a saver
// that rewrites daemon.toml.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "adsync/manager_test_support.h"
#include "adsync/plugin.h"
#include "base/file.h"
#include "tests/service/service_fixture.h"
#include "tests/support/fake_platform.h"
#include "tests/support/time_limits.h"

namespace tavik::testservice {
namespace {

using namespace std::chrono_literals;
using adsync::testing::Account;
using adsync::testing::ProviderScript;
using adsync::testing::Rows;
using adsync::testing::ScriptedFactory;

// Drives the ad-sync plugin inside a started Service against scripted assets and a local file
// server, then checks what a run leaves in its log, the target folder, the saved config and the
// sync_runs table. The rig queues one reply per asset, starts the service and then installs the
// scripted provider factory, so a test calls tick() only on a finished rig. Await polls the
// server's task views until a condition holds, and the tests inspect the results afterwards.
struct AdSyncRig {
  testsupport::TempDir target;
  testsupport::FakePlatform files;
  std::shared_ptr<ProviderScript> script = std::make_shared<ProviderScript>();
  std::unique_ptr<Service> svc;
  adsync::adsyncPlugin* plugin = nullptr;

  explicit AdSyncRig(int assets, testsupport::PlatformReply reply) {
    std::vector<adsync::AssetRef> list;
    for (int i = 0; i < assets; ++i) {
      const std::string id = "v" + std::to_string(i);
      list.push_back(adsync::AssetRef{id, "video", "V" + std::to_string(i), "", std::nullopt});
      files.Push("/" + id, reply);
      script->sources[id] = adsync::Source{files.url() + "/" + id, "", "mp4"};
    }
    script->discovery = adsync::Discovery{.ads = {}, .assets = list};

    ServiceOptions o;
    o.plugins = {.Enabled = {"adsync"}, .Disabled = {"beta"}};
    o.adsync.Accounts = {Account("acct", "meta", target.path()), Account("tc", "tencent", target.path())};
    // Copies the section before o is moved into Start; the lambda shares that copy, so it doesn't
    // depend on o.
    const auto section = std::make_shared<const daemoncfg::AdSyncConfig>(o.adsync);
    o.extra_plugin = [section](adsync::SectionSaver save) -> std::unique_ptr<plugin::Plugin> {
      adsync::Globals g;
      g.GoogleVideo = "reference";
      return std::make_unique<adsync::adsyncPlugin>(g, section, std::move(save));
    };
    auto started = Service::Start(std::move(o));
    if (!started) {
      // ASSERT macros can't be used in a constructor, so a failed start is recorded here and svc
      // stays null. That is why each test first asserts rig.svc.
      ADD_FAILURE() << started.error().message();
      return;
    }
    svc = std::move(*started);
    plugin = static_cast<adsync::adsyncPlugin*>(svc->extra_plugin());
    plugin->manager()->SetProviderFactory(ScriptedFactory(script));
  }

  // The adsync task, once `done` holds for it (60 s at most).
  std::optional<server::TaskView> Await(const std::function<bool(const server::TaskView&)>& done) {
    // The sleep is the loop's step, so the first look happens at once and the deadline is tested
    // after each pause.
    for (auto end = std::chrono::steady_clock::now() + testsupport::Limit(60s); std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(10ms)) {
      for (const server::TaskView& v : svc->server().Tasks().ViewsForTesting()) {
        if (v.kind == "adsync" && done(v)) return v;
      }
    }
    return std::nullopt;
  }
};

// Matches a whole log entry, not a part of one; a view without logs_tail gives false.
bool AdsyncLogged(const server::TaskView& v, std::string_view line) {
  return v.logs_tail && std::find(v.logs_tail->begin(), v.logs_tail->end(), line) != v.logs_tail->end();
}

TEST(AdSyncServiceTest, ScheduledSyncRunsOnTheSideQueueAndTokensReachDaemonToml) {
  AdSyncRig rig(2, {.body = "creative"});
  ASSERT_TRUE(rig.svc);
  // A rotating provider's refresh during the run.
  rig.script->on_resolve = [&](const std::string&) {
    (void)rig.plugin->manager()->persistTokens("tc", "new-access", "new-refresh", adsync::SysTime{});
  };
  rig.plugin->manager()->tick();
  // Accepts "failed" too, so a broken run reports its error at once instead of using up the time
  // limit.
  auto v = rig.Await([](const server::TaskView& t) { return t.state == "done" || t.state == "failed"; });
  ASSERT_TRUE(v);
  EXPECT_EQ(v->state, "done") << v->error;
  EXPECT_EQ(v->folder, rig.target.path());
  EXPECT_EQ(v->path, "acct");
  EXPECT_EQ(v->target, "acct name");
  EXPECT_TRUE(AdsyncLogged(*v, "开始同步 acct（meta，目标 " + rig.target.path() + "）"));
  EXPECT_TRUE(AdsyncLogged(*v, "同步结束：广告 0 / 素材 2 / 新下载 2 / 引用 0 / 失败 0 / 指标 0"));
  // The path is made of platform, account, title, two underscores, asset id and extension.
  EXPECT_EQ(ReadFile(rig.target.path() + "/meta/acct/V0__v0.mp4").value(), "creative");

  const daemoncfg::Config saved = rig.svc->daemon();
  ASSERT_EQ(saved.AdSync.Accounts.size(), 2u);
  EXPECT_EQ(saved.AdSync.Accounts[1].TencentAccessToken, "new-access");
  // The test passed a zero SysTime, which is written out as the epoch and not dropped as empty.
  EXPECT_EQ(saved.AdSync.Accounts[1].TencentTokenExpiresAt, "1970-01-01T00:00:00Z");
  const std::string file = ReadFile(rig.svc->config_path()).value();
  EXPECT_NE(file.find("new-refresh"), std::string::npos) << file;
}

TEST(AdSyncServiceTest, CloseMidRunCountsTheRestAsReferencesAndRecordsAFailedRun) {
  // Every download stalls after a few bytes until the client goes away.
  AdSyncRig rig(5, {.body = std::string(1 << 20, 'a'), .stall_after = 1024});
  ASSERT_TRUE(rig.svc);
  rig.plugin->manager()->tick();
  // Waiting for this line makes sure the shutdown lands after the first download was announced.
  ASSERT_TRUE(rig.Await([](const server::TaskView& t) { return AdsyncLogged(t, "  [V0] 下载…"); }));
  rig.svc->Shutdown();
  auto runs = Rows(rig.target.path(), "SELECT ok, json_extract(stats, '$.references'), "
                                      "json_extract(stats, '$.downloaded'), error FROM sync_runs");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0][0], "0");
  // Five assets less the two that may have been resolved leave at least 3 references.
  EXPECT_GE(std::stoi(runs[0][1]), 3);
  EXPECT_EQ(runs[0][2], "0");
  EXPECT_NE(runs[0][3], "");
  // Nothing past the first two was asked for.
  EXPECT_LE(rig.script->resolved.size(), 2u);
}

}  // namespace
}  // namespace tavik::testservice
