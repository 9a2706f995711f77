/*
 * Checks how settings from file and environment merge, when the scheduler fires, how long stores
 * stay open, what token write-backs save and how the plugin drives the manager. The scheduler
 * tests run on a simulated clock: a test waits until the timer thread is armed for the expected
 * deadline, advances the clock, then looks at what was queued. Advancing before the thread is
 * armed would shift its deadlines and make the timing checks unreliable. Saved sections and
 * submitted tasks land in small recorders, which have to outlive the manager that calls them.
 */
#include "adsync/manager.h"

#include <atomic>
#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "adsync/manager_test_support.h"
#include "adsync/plugin.h"
#include "base/environment.h"
#include "base/simulated_clock.h"
#include "config/settings.h"
#include "daemoncfg/config.h"
#include "daemoncfg/overlay.h"
#include "tests/support/process_state.h"
#include "tests/support/programs.h"

namespace tavik::adsync {
namespace {

using namespace std::chrono_literals;
using testing::Account;
using testing::Accounts;
using testing::AwaitArmed;
using testing::Elapsed;
using testsupport::CapturedLog;
using testsupport::TempDir;

// Builds a section that differs from the defaults only in what `set` changes, so a case shows just
// the keys its file would contain.
daemoncfg::AdSyncConfig Sec(const std::function<void(daemoncfg::AdSyncConfig&)>& set) {
  daemoncfg::AdSyncConfig s;
  set(s);
  return s;
}

// One merge case: the environment and the file section go in, and the whole Globals value is
// compared with `want`.
struct GlobalsCase {
  std::string name;
  Environment env;
  daemoncfg::AdSyncConfig file;
  Globals want;
};

TEST(GlobalsFromTest, FileBeatsEnvironmentExceptForTheGoogleMode) {
  // Each expectation starts from Google mode "reference", the result when neither source names a
  // mode, and then states only its own difference.
  auto want = [](auto change) {
    Globals g;
    g.GoogleVideo = "reference";
    change(g);
    return g;
  };
  // For the interval and the look-back the file wins: "30m" in the environment and "2h" in the
  // file give 2 h. A file value of 0 counts as unset, so look-back 0 leaves the environment's 7.
  // The Google mode goes the other way, with the environment's "YTDLP" beating the file's
  // "reference". Unreadable or non-positive intervals such as "1d", "-1h" and "0s" fall back to
  // the default.
  const std::vector<GlobalsCase> cases = {
      {"defaults", {}, {}, want([](Globals&) {})},
      {"true is not 1", {{"TAVIK_ADSYNC_DISABLED", "true"}}, {}, want([](Globals&) {})},
      {"yes is not 1", {{"TAVIK_ADSYNC_DISABLED", "yes"}}, {}, want([](Globals&) {})},
      {"1 switches off", {{"TAVIK_ADSYNC_DISABLED", "1"}}, {}, want([](Globals& g) { g.Disabled = true; })},
      {"file interval wins", {{"TAVIK_ADSYNC_INTERVAL", "30m"}}, Sec([](daemoncfg::AdSyncConfig& s) { s.Interval = "2h"; }),
       want([](Globals& g) { g.Interval = 2h; })},
      {"environment interval alone", {{"TAVIK_ADSYNC_INTERVAL", "30m"}}, {}, want([](Globals& g) { g.Interval = 30min; })},
      {"days are no unit", {{"TAVIK_ADSYNC_INTERVAL", "1d"}}, {}, want([](Globals&) {})},
      {"compound duration in the file", {}, Sec([](daemoncfg::AdSyncConfig& s) { s.Interval = "1h30m"; }), want([](Globals& g) { g.Interval = 90min; })},
      {"zero and negative intervals ignored", {{"TAVIK_ADSYNC_INTERVAL", "-1h"}}, Sec([](daemoncfg::AdSyncConfig& s) { s.Interval = "0s"; }),
       want([](Globals&) {})},
      {"file look-back 0 leaves the environment's", {{"TAVIK_ADSYNC_LOOKBACK_DAYS", "7"}}, Sec([](daemoncfg::AdSyncConfig& s) { s.LookbackDays = 0; }),
       want([](Globals& g) { g.Lookback = 7; })},
      {"file look-back wins", {{"TAVIK_ADSYNC_LOOKBACK_DAYS", "7"}}, Sec([](daemoncfg::AdSyncConfig& s) { s.LookbackDays = 30; }),
       want([](Globals& g) { g.Lookback = 30; })},
      {"environment Google mode wins, lower-cased", {{"TAVIK_ADSYNC_GOOGLE_VIDEO", "YTDLP"}},
       Sec([](daemoncfg::AdSyncConfig& s) { s.GoogleVideo = "reference"; }), want([](Globals& g) { g.GoogleVideo = "ytdlp"; })},
      {"file Google mode alone", {}, Sec([](daemoncfg::AdSyncConfig& s) { s.GoogleVideo = "YtDlp"; }), want([](Globals& g) { g.GoogleVideo = "ytdlp"; })},
      {"max_file_mb 0", {}, Sec([](daemoncfg::AdSyncConfig& s) { s.MaxFileMB = 0; }), want([](Globals&) {})},
      {"max_file_mb and ytdlp_path", {}, Sec([](daemoncfg::AdSyncConfig& s) { s.YtdlpPath = "/opt/yt-dlp"; s.MaxFileMB = 10; }),
       want([](Globals& g) {
         g.YtdlpPath = "/opt/yt-dlp";
         g.MaxFileMB = 10;
       })},
  };
  for (const GlobalsCase& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config settings = config::LoadFromEnvironment(c.env);
    daemoncfg::Config file;
    file.AdSync = c.file;
    // The overlay changes `settings` in place, so it has to run before GlobalsFrom reads them.
    daemoncfg::ApplyOverlay(settings, &file, c.env);
    EXPECT_EQ(GlobalsFrom(settings, &file.AdSync), c.want);
  }
  // A null section is accepted and gives the plain defaults.
  EXPECT_EQ(GlobalsFrom(config::Config{}, nullptr), want([](Globals&) {}));
}

// What the scheduler queued: (folder, account id, name), in order.
class Submitted {
 public:
  // The returned function keeps a pointer to this object, which must therefore stay in place and
  // outlive the manager. It locks because the scheduler thread appends while the test thread
  // reads.
  SubmitFunc func() {
    return [this](const std::string& folder, const std::string& path, const std::string& target) {
      std::lock_guard lock(mu_);
      calls_.push_back({folder, path, target});
    };
  }
  size_t count() const {
    std::lock_guard lock(mu_);
    return calls_.size();
  }
  // Returns a copy, so a comparison works on a list that a later tick cannot change.
  std::vector<std::vector<std::string>> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Polls in real time, for up to 20 s, since the submission comes from another thread after the
  // simulated clock has moved. It is satisfied by `n` or more calls; a test that needs the exact
  // number checks count() as well.
  bool AwaitCount(size_t n) const {
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(1ms)) {
      if (count() >= n) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::vector<std::string>> calls_;
};

// The manager is declared last and so destroyed first: its destructor joins the scheduler thread
// while the clock and the recorder that thread uses still exist. Of the three default accounts
// "off" is disabled, so one tick queues two tasks.
struct SchedulerRig {
  std::shared_ptr<SimulatedClock> clock = std::make_shared<SimulatedClock>(SysTime{});
  Submitted submitted;
  std::unique_ptr<Manager> m;
  explicit SchedulerRig(Globals g = {}, Section s = Accounts({Account("a", "meta", "/tmp/a"),
                                                              Account("off", "meta", "/tmp/b", false),
                                                              Account("c", "google", "/tmp/c")})) {
    m = NewManager(g, std::move(s), nullptr, submitted.func(), {.clock = clock.get()});
  }
};

TEST(SchedulerTest, FirstTickAt45SecondsThenEveryInterval) {
  Globals g;
  g.Interval = 10min;
  SchedulerRig rig(g);
  rig.m->StartScheduler();
  ASSERT_TRUE(AwaitArmed(*rig.clock, 45s));
  rig.clock->Advance(44s);
  // Still armed for 45 s after 44 s have passed, so the zero count below is not just a tick that
  // has yet to run.
  ASSERT_TRUE(AwaitArmed(*rig.clock, 45s));
  EXPECT_EQ(rig.submitted.count(), 0u);
  rig.clock->Advance(1s);
  ASSERT_TRUE(rig.submitted.AwaitCount(2));
  EXPECT_EQ(rig.submitted.calls(), (std::vector<std::vector<std::string>>{{"/tmp/a", "a", "a name"},
                                                                           {"/tmp/c", "c", "c name"}}));
  // The next deadline is the first tick's time plus the interval, 645 s after the start.
  ASSERT_TRUE(AwaitArmed(*rig.clock, 45s + 10min));
  rig.clock->Advance(10min);
  ASSERT_TRUE(rig.submitted.AwaitCount(4));
  // Close joins the thread, which makes the count after it final.
  rig.m->Close();
  EXPECT_EQ(rig.submitted.count(), 4u);
}

TEST(SchedulerTest, ABurstOfReloadsGivesOneTickFiveSecondsAfterTheLast) {
  SchedulerRig rig;
  rig.m->StartScheduler();
  ASSERT_TRUE(AwaitArmed(*rig.clock, 45s));
  for (int i = 0; i < 3; ++i) {
    if (i > 0) rig.clock->Advance(1s);
    // Passing the unchanged section is enough, because Reload wakes the scheduler without
    // comparing old and new.
    rig.m->Reload(rig.m->section());
    // The reloads at 0, 1 and 2 s arm the timer for 5, 6 and 7 s, each replacing the deadline
    // before it.
    ASSERT_TRUE(AwaitArmed(*rig.clock, Elapsed(*rig.clock) + 5s)) << i;
  }
  rig.clock->Advance(4s);
  // The clock now stands at 6 s, past the deadlines of the first two reloads, and nothing may have
  // been queued for them.
  ASSERT_TRUE(AwaitArmed(*rig.clock, 7s));
  EXPECT_EQ(rig.submitted.count(), 0u);
  rig.clock->Advance(1s);
  ASSERT_TRUE(rig.submitted.AwaitCount(2));
  // After the tick the interval, not the old 45 s, comes next.
  ASSERT_TRUE(AwaitArmed(*rig.clock, 7s + 12h));
  // Two submissions are one tick's worth, so the three reloads were merged into one.
  EXPECT_EQ(rig.submitted.count(), 2u);
}

TEST(SchedulerTest, IntervalZeroRearmsFor12Hours) {
  Globals g;
  g.Interval = Duration::zero();
  SchedulerRig rig(g);
  rig.m->StartScheduler();
  ASSERT_TRUE(AwaitArmed(*rig.clock, 45s));
  rig.clock->Advance(45s);
  ASSERT_TRUE(rig.submitted.AwaitCount(2));
  // Without the idle interval a zero would make each new deadline due at once and the loop would
  // tick without pause.
  EXPECT_TRUE(AwaitArmed(*rig.clock, 45s + 12h));
}

TEST(SchedulerTest, StartsOneThreadAndClosesOnce) {
  SchedulerRig rig;
  rig.m->StartScheduler();
  rig.m->StartScheduler();
  ASSERT_TRUE(AwaitArmed(*rig.clock, 45s));
  // Two starts, yet no more than one thread was ever waiting on the clock.
  EXPECT_EQ(rig.clock->MaxWaiters(), 1u);
  rig.m->Close();
  rig.m->Close();
  // An hour is far past the first deadline, but no thread is left to act on it.
  rig.clock->Advance(1h);
  EXPECT_EQ(rig.submitted.count(), 0u);
}

TEST(SchedulerTest, CloseWithoutSchedulerStillClosesTheStores) {
  TempDir dir;
  SchedulerRig rig;
  Result<std::shared_ptr<Store>> s = rig.m->store(dir.path());
  ASSERT_TRUE(s.has_value()) << s.error().message();
  // No thread was started, so Close skips the join and must still reach the stores.
  rig.m->Close();
  rig.m->Close();
  // The test's own shared pointer keeps the store object alive; only its connection is gone, which
  // the call reports as an error.
  Result<int64_t> run = (*s)->StartRun("a");
  ASSERT_FALSE(run.has_value());
  EXPECT_TRUE(Is(run.error(), ErrStoreClosed));
}

TEST(SchedulerTest, TickSkipsDisabledAccountsAndADisabledFeature) {
  SchedulerRig rig(Globals{}, Accounts({Account("x", "meta", "/tmp/x", false)}));
  // Called directly on the test's thread, so the count can be read at once without waiting.
  rig.m->tick();
  EXPECT_EQ(rig.submitted.count(), 0u);
  Globals off;
  off.Disabled = true;
  // This rig has two enabled accounts, so the zero can come only from the Disabled switch.
  SchedulerRig disabled(off);
  disabled.m->tick();
  EXPECT_EQ(disabled.submitted.count(), 0u);
}

TEST(StoreHandleTest, OneStorePerFolderReleasedWhenUnused) {
  TempDir a, b;
  // Both accounts target folder `a` and none targets `b`, which is what makes the two release
  // calls below differ.
  auto m = NewManager({}, Accounts({Account("one", "meta", a.path()), Account("two", "meta", a.path())}), nullptr,
                      nullptr);
  Result<std::shared_ptr<Store>> first = m->store(a.path());
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(m->store(a.path())->get(), first->get());
  m->ReleaseStoreIfUnused(a.path());
  // The release left the store open, since accounts still point to its folder, and the handle goes
  // on working.
  EXPECT_TRUE((*first)->StartRun("one").has_value());
  // store() does not ask whether an account uses the folder; only the release does.
  Result<std::shared_ptr<Store>> other = m->store(b.path());
  ASSERT_TRUE(other.has_value());
  m->ReleaseStoreIfUnused(b.path());
  EXPECT_TRUE(Is((*other)->StartRun("x").error(), ErrStoreClosed));
  // `other` still holds the closed store, so its address cannot be reused and a different pointer
  // proves that a new store was opened.
  EXPECT_NE(m->store(b.path())->get(), other->get());
  // A folder that can't hold a store is not kept; the next call tries again.
  EXPECT_FALSE(m->store("/proc/tavik-no-such-folder").has_value());
  EXPECT_FALSE(m->store("/proc/tavik-no-such-folder").has_value());
}

// The saver as the registry gives it: the section as daemon.toml would get it.
struct SavedSections {
  std::vector<daemoncfg::AdSyncConfig> saved;
  bool fail = false;
  SectionSaver func() {
    return [this](daemoncfg::AdSyncConfig s) -> Result<void> {
      // Fails before recording, so `saved` lists only the sections that were written successfully.
      if (fail) return Fail(std::string("disk full"));
      saved.push_back(std::move(s));
      return {};
    };
  }
};

TEST(PersistTokensTest, WritesTheRotatingPlatformsFieldsOnly) {
  // The extra 700 ms show that the stored text drops fractions of a second: the expected value
  // ends in "21Z".
  const SysTime expiry = std::chrono::sys_days{std::chrono::year{2026} / 12 / 14} + 15h + 42min + 21s + 700ms;
  struct Case {
    std::string platform;
    // Picks the three token fields the platform uses, since Tencent has its own set while Ocean
    // Engine and Qianchuan share one.
    std::function<std::vector<std::string>(const daemoncfg::AdSyncAccount&)> fields;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"tencent",
       [](const daemoncfg::AdSyncAccount& a) {
         return std::vector<std::string>{a.TencentAccessToken, a.TencentRefreshToken, a.TencentTokenExpiresAt};
       },
       {"acc", "ref", "2026-12-14T15:42:21Z"}},
      {"oceanengine",
       [](const daemoncfg::AdSyncAccount& a) {
         return std::vector<std::string>{a.OceanAccessToken, a.OceanRefreshToken, a.OceanTokenExpiresAt};
       },
       {"acc", "ref", "2026-12-14T15:42:21Z"}},
      {"qianchuan",
       [](const daemoncfg::AdSyncAccount& a) {
         return std::vector<std::string>{a.OceanAccessToken, a.OceanRefreshToken, a.OceanTokenExpiresAt};
       },
       {"acc", "ref", "2026-12-14T15:42:21Z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.platform);
    SavedSections saves;
    auto m = NewManager({}, Accounts({Account("keep", "meta", "/f"), Account("x", c.platform, "/f")}), saves.func(),
                        nullptr);
    ASSERT_TRUE(m->persistTokens("x", "acc", "ref", expiry).has_value());
    ASSERT_EQ(saves.saved.size(), 1u);
    EXPECT_EQ(c.fields(saves.saved[0].Accounts[1]), c.want);
    // The neighbouring account must come through the rewrite of the whole section unchanged.
    EXPECT_EQ(saves.saved[0].Accounts[0], Account("keep", "meta", "/f"));
    // Memory holds the same content that was handed to the saver.
    EXPECT_EQ(*m->section(), saves.saved[0]);
  }
  for (const std::string platform : {"meta", "google"}) {
    SavedSections saves;
    const Section before = Accounts({Account("m", platform, "/f")});
    auto m = NewManager({}, before, saves.func(), nullptr);
    // Platforms without rotating tokens report success although nothing is saved.
    EXPECT_TRUE(m->persistTokens("m", "acc", "ref", expiry).has_value());
    EXPECT_TRUE(saves.saved.empty());
    // Compares the pointers, not the contents: the snapshot was not even replaced by an equal
    // copy.
    EXPECT_EQ(m->section(), before);
  }
}

TEST(PersistTokensTest, UnknownAccountOrFailingSaverChangesNothing) {
  SavedSections saves;
  const Section before = Accounts({Account("t", "tencent", "/f")});
  auto m = NewManager({}, before, saves.func(), nullptr);
  Result<void> r = m->persistTokens("gone", "a", "r", SysTime{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "账号 gone 不存在，无法写回 token");
  // The row write-back ends its message with different words from the token one, which tells the
  // two paths apart.
  r = m->persistAccountRow(Account("gone", "meta", "/f"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "账号 gone 不存在，无法写回凭据");
  saves.fail = true;
  r = m->persistTokens("t", "a", "r", SysTime{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "disk full");
  // The same pointer after three failures shows that neither an unknown id nor a failed save
  // touches the snapshot.
  EXPECT_EQ(m->section(), before);
  EXPECT_TRUE(saves.saved.empty());
}

// A host that records what the plugin hands it.
class RecordingHost final : public plugin::Host {
 public:
  void AddTool(const mcp::Tool&, mcp::ToolHandler) override {}
  void HandleRoute(std::string_view, http::Handler) override {}
  void RegisterTask(plugin::TaskSpec spec) override { specs.push_back(std::move(spec)); }
  // Accepts each submission with the same fixed reference, so a test reads `submits` to see what
  // was asked for.
  Result<plugin::TaskRef> SubmitTask(const plugin::TaskSubmit& s) override {
    submits.push_back(s);
    return plugin::TaskRef{.ID = "t1", .State = "queued"};
  }
  std::vector<plugin::TaskSpec> specs;
  std::vector<plugin::TaskSubmit> submits;
};

TEST(PluginTest, DescribesItselfAndRegistersASideTaskKind) {
  auto p = NewPlugin({}, Accounts({}), nullptr);
  EXPECT_EQ(p->ID(), "adsync");
  const plugin::Meta meta = p->Meta();
  EXPECT_EQ(meta.Name, "广告素材同步");
  EXPECT_TRUE(meta.Lab);
  ASSERT_TRUE(meta.UI.has_value());
  EXPECT_EQ(meta.UI->Route, "adsync");
  EXPECT_EQ(meta.UI->MobileLabel, "广告");
  // Before Init the operations do nothing.
  EXPECT_TRUE(p->Start().has_value());
  p->Reload(daemoncfg::Config{});
  EXPECT_TRUE(p->Close().has_value());

  RecordingHost host;
  ASSERT_TRUE(p->Init(host).has_value());
  ASSERT_EQ(host.specs.size(), 1u);
  EXPECT_EQ(host.specs[0].Kind, "adsync");
  EXPECT_TRUE(host.specs[0].Side);
  ASSERT_TRUE(host.specs[0].Runner);
  // Goes through the registered runner as a host would. The section has no accounts, so the run
  // ends at the lookup.
  Result<void> r = host.specs[0].Runner({}, "/f", "nobody", "target", nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "账号 nobody 不存在（可能已被删除）");
  // No saver in this running form: write-backs say so.
  daemoncfg::Config cfg;
  // The account has to exist first, because the unknown-id check comes before the save and would
  // otherwise hide the saver's error.
  cfg.AdSync.Accounts = {Account("a", "meta", "/f")};
  p->Reload(cfg);
  r = p->manager()->persistAccountRow(Account("a", "google", "/f"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "本运行形态不支持写回配置（未注入保存器）");
  EXPECT_TRUE(p->Close().has_value());
}

TEST(PluginTest, SchedulerSubmitsThroughTheHost) {
  auto clock = std::make_shared<SimulatedClock>(SysTime{});
  adsyncPlugin p({}, Accounts({Account("a", "meta", "/f/a"), Account("b", "meta", "/f/b", false)}), nullptr,
                 {.clock = clock.get()});
  RecordingHost host;
  ASSERT_TRUE(p.Init(host).has_value());
  // Created before Start, so that the start message is captured.
  CapturedLog log;
  ASSERT_TRUE(p.Start().has_value());
  // Disabled accounts count too.
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"📣 广告素材同步已启动（2 个账号，周期 12h0m0s）"});
  ASSERT_TRUE(AwaitArmed(*clock, 45s));
  clock->Advance(45s);
  // The loop sets its next deadline only after tick() has returned, so seeing 45 s + 12 h proves
  // that the submissions are complete. Close then joins the thread, and `submits` can be read
  // without a lock.
  ASSERT_TRUE(AwaitArmed(*clock, 45s + 12h));
  ASSERT_TRUE(p.Close().has_value());
  ASSERT_EQ(host.submits.size(), 1u);
  EXPECT_EQ(host.submits[0].Kind, "adsync");
  EXPECT_EQ(host.submits[0].Folder, "/f/a");
  // The task's path carries the account id and its target the account name, not file locations.
  EXPECT_EQ(host.submits[0].Path, "a");
  EXPECT_EQ(host.submits[0].Target, "a name");
}

TEST(PluginTest, StartWithoutAccountsOrDisabledStartsNoScheduler) {
  for (bool disabled : {false, true}) {
    SCOPED_TRACE(disabled);
    auto clock = std::make_shared<SimulatedClock>(SysTime{});
    Globals g;
    g.Disabled = disabled;
    CapturedLog log;
    // Each pass has just one reason not to start: the disabled one has an account, the enabled one
    // has an empty list.
    adsyncPlugin p(g, disabled ? Accounts({Account("a", "meta", "/f")}) : Accounts({}), nullptr, {.clock = clock.get()});
    RecordingHost host;
    ASSERT_TRUE(p.Init(host).has_value());
    ASSERT_TRUE(p.Start().has_value());
    EXPECT_FALSE(p.manager()->SchedulerStartedForTesting());
    // Only the disabled case logs a line; an empty account list is silent.
    EXPECT_EQ(log.Messages(), disabled ? std::vector<std::string>{"广告素材同步已禁用（TAVIK_ADSYNC_DISABLED=1）"}
                                       : std::vector<std::string>{});
    if (disabled) {
      // The task kind is registered even when the feature is off, so the runner itself has to
      // refuse a task that reaches it.
      Result<void> r = host.specs[0].Runner({}, "/f", "a", "", nullptr);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), "广告素材同步已禁用（TAVIK_ADSYNC_DISABLED=1）");
    }
  }
}

}  // namespace
}  // namespace tavik::adsync
