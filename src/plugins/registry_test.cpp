/*
 * Tests the registry in three steps: resolving id lists, building from makers, and the real table
 * of known plugins. The first two use TestPlugin objects, which expose the section and save
 * function they were built with, so the tests can see what Build passed on. The saver tests then
 * call that function as a plugin would and look at the updater's record. The last test follows
 * settings and section into the real ad-sync plugin.
 */
#include "plugins/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "adsync/plugin.h"
#include "plugins/test_plugin.h"

namespace tavik::plugins {
namespace {

using testing::TestPlugin;
using testing::MakerOf;

// One lab plugin and one ordinary one. Their order matters: it is the order of the expected active
// lists and of "adsync / core" in the error texts.
std::vector<std::unique_ptr<plugin::Plugin>> BuildTwo() {
  static const std::vector<Maker> makers = {MakerOf("adsync", true), MakerOf("core", false)};
  return Build(config::Config{}, nullptr, nullptr, makers);
}

std::vector<std::string> ActiveIDs(const Resolution& r) {
  std::vector<std::string> ids;
  for (plugin::Plugin* p : r.active) ids.push_back(p->ID());
  return ids;
}

// When `error` is set, only the message is compared and `active` is not looked at.
struct ResolveCase {
  std::string name;
  std::vector<std::string> enabled, disabled;
  std::vector<std::string> active;
  std::string error;  // "" for success
};

class ResolveTest : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(ResolveTest, DecidesActivePlugins) {
  const ResolveCase& c = GetParam();
  auto built = BuildTwo();
  Result<Resolution> r = Resolve(built, c.enabled, c.disabled);
  if (!c.error.empty()) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
    return;
  }
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(ActiveIDs(*r), c.active);
  // Every built plugin has its switch, the inactive ones too.
  EXPECT_EQ(r->enabled.size(), 2u);
  // Each flag must agree with the expected list, so the map and the active pointers cannot drift
  // apart.
  for (const auto& [id, on] : r->enabled) {
    EXPECT_EQ(on, std::ranges::find(c.active, id) != c.active.end()) << id;
  }
}

// In TrimmedAndEmptySkipped "  adsync " is matched as "adsync", while "" and " " trim to nothing
// and are passed over instead of failing as unknown. In DisabledCheckedFirst both lists hold an
// unknown id, and the message names only "bar".
INSTANTIATE_TEST_SUITE_P(
    Lists, ResolveTest,
    ::testing::Values(
        ResolveCase{"NoListsLabOff", {}, {}, {"core"}, ""},
        ResolveCase{"LabEnabled", {"adsync"}, {}, {"adsync", "core"}, ""},
        ResolveCase{"DisabledWins", {"adsync"}, {"adsync"}, {"core"}, ""},
        ResolveCase{"TrimmedAndEmptySkipped", {"  adsync ", ""}, {" "}, {"adsync", "core"}, ""},
        ResolveCase{"NonLabDisabled", {}, {"core"}, {}, ""},
        ResolveCase{"UnknownEnabled", {"foo"}, {}, {},
                    "[plugins] enabled 含未知插件 id \"foo\"（可用：adsync / core）"},
        ResolveCase{"DisabledCheckedFirst", {"foo"}, {"bar"}, {},
                    "[plugins] disabled 含未知插件 id \"bar\"（可用：adsync / core）"}),
    [](const auto& info) { return info.param.name; });

// Joining no known ids gives an empty string, so the brackets in the message stay empty.
TEST(CheckIDsTest, NoKnownPluginsListsNone) {
  Result<std::set<std::string>> r = checkIDs({}, {"adsync"}, "enabled");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "[plugins] enabled 含未知插件 id \"adsync\"（可用：）");
}

TEST(BuildTest, MakersRunInOrderAndShareTheSection) {
  daemoncfg::AdSyncConfig given;
  given.Interval = "6h";
  given.Accounts.resize(1);
  given.Accounts[0].ID = "a1";
  auto section = std::make_shared<const daemoncfg::AdSyncConfig>(given);
  // "b" stands before "a" so that a result sorted by id would fail the test.
  std::vector<Maker> makers = {MakerOf("b", false), MakerOf("a", true)};
  auto built = Build(config::Config{}, section, nullptr, makers);
  ASSERT_EQ(built.size(), 2u);
  EXPECT_EQ(built[0]->ID(), "b");
  EXPECT_EQ(built[1]->ID(), "a");
  // The very same snapshot, not a copy.
  EXPECT_EQ(static_cast<TestPlugin&>(*built[0]).adsync().get(), section.get());
  EXPECT_EQ(static_cast<TestPlugin&>(*built[1]).adsync().get(), section.get());
}

TEST(BuildTest, WithoutSaverEverySaveFails) {
  std::vector<Maker> makers = {MakerOf("adsync", true)};
  auto built = Build(config::Config{}, nullptr, nullptr, makers);
  auto& p = static_cast<TestPlugin&>(*built[0]);
  ASSERT_NE(p.adsync(), nullptr);  // an empty section, never null
  // A save function is there even with a null updater; the failure shows only when it is called.
  Result<void> r = p.save()(daemoncfg::AdSyncConfig{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "本运行形态不支持写回配置（未注入保存器）");
}

TEST(BuildTest, SaverReplacesTheSectionThroughTheUpdater) {
  daemoncfg::Config file;
  file.Addr = "127.0.0.1:1";
  file.AdSync.Interval = "12h";
  Result<void> outcome;
  // Changes a copy and assigns it to `file` only on success, as ConfigUpdater describes. `outcome`
  // is captured by reference, so the test can make later saves fail without building the plugin
  // again.
  ConfigUpdater update = [&](const ConfigMutation& change) -> Result<void> {
    daemoncfg::Config copy = file;
    change(copy);
    if (!outcome) return outcome;
    file = copy;
    return {};
  };
  std::vector<Maker> makers = {MakerOf("adsync", true)};
  auto built = Build(config::Config{}, nullptr, update, makers);
  auto& p = static_cast<TestPlugin&>(*built[0]);

  daemoncfg::AdSyncConfig next;
  next.Interval = "2h";
  next.Accounts.resize(1);
  next.Accounts[0].ID = "x";
  next.Accounts[0].Platform = "meta";
  ASSERT_TRUE(p.save()(next).has_value());
  EXPECT_EQ(file.AdSync, next);
  EXPECT_EQ(file.Addr, "127.0.0.1:1");  // other keys untouched

  outcome = Fail(std::string("磁盘已满"));
  daemoncfg::AdSyncConfig rejected;
  rejected.Interval = "3h";
  Result<void> r = p.save()(rejected);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "广告同步设置保存失败: 磁盘已满");
  // The rejected "3h" reached only the copy, so the record still holds the "2h" section saved
  // before.
  EXPECT_EQ(file.AdSync, next);
}

// Accepts everything and keeps nothing, which is enough to let Init run without a service.
class NullHost final : public plugin::Host {
 public:
  void AddTool(const mcp::Tool&, mcp::ToolHandler) override {}
  void HandleRoute(std::string_view, http::Handler) override {}
  void RegisterTask(plugin::TaskSpec) override {}
  Result<plugin::TaskRef> SubmitTask(const plugin::TaskSubmit&) override { return plugin::TaskRef{}; }
};

TEST(KnownPluginsTest, TheAdSyncPluginIsALabPluginBuiltFromItsSettings) {
  config::Config settings;
  settings.AdSyncInterval = "30m";
  daemoncfg::AdSyncConfig file;
  file.LookbackDays = 7;
  auto section = std::make_shared<const daemoncfg::AdSyncConfig>(file);
  auto built = Build(settings, section, nullptr);
  ASSERT_EQ(built.size(), 1u);
  EXPECT_EQ(built[0]->ID(), "adsync");
  EXPECT_TRUE(built[0]->Meta().Lab);
  // Without lists the lab plugin stays off; naming it in the enabled list turns it on.
  EXPECT_TRUE(Resolve(built, {}, {})->active.empty());
  EXPECT_EQ(ActiveIDs(*Resolve(built, {"adsync"}, {})), std::vector<std::string>{"adsync"});

  auto& p = static_cast<adsync::adsyncPlugin&>(*built[0]);
  NullHost host;
  ASSERT_TRUE(p.Init(host).has_value());
  // The two values come from different sources: the interval from the settings ("30m" is 30
  // minutes), the look-back of 7 from the section.
  EXPECT_EQ(p.manager()->globals().Interval, std::chrono::minutes(30));
  EXPECT_EQ(p.manager()->globals().Lookback, 7);
  EXPECT_EQ(p.manager()->section().get(), section.get());
  daemoncfg::AdSyncAccount a;
  // The section has no accounts, so "x" cannot be found. The message is the one for a missing
  // account, not kNoSaverMessage, although this build has no updater either.
  a.ID = "x";
  Result<void> r = p.manager()->persistAccountRow(a);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "账号 x 不存在，无法写回凭据");
  EXPECT_TRUE(p.Close().has_value());
}

}  // namespace
}  // namespace tavik::plugins
