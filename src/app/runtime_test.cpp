/*
 * Checks plugin selection and the loading and installation helpers against a temporary home and a
 * scoped environment. The log is captured because some results show only there: the implicit
 * switch-on of adsync and the failure of the background installation.
 */
#include "app/runtime.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app_test_support.h"
#include "base/file.h"
#include "doctor/test_support.h"
#include "tests/support/process_state.h"

namespace tavik::app {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::CliHome;
using testsupport::CapturedLog;

// The accounts are default-constructed, as labEnabledIDs looks only at whether there are any and
// how many.
daemoncfg::Config WithAccounts(int n) {
  daemoncfg::Config cfg;
  cfg.AdSync.Accounts.resize(static_cast<size_t>(n));
  return cfg;
}

TEST(LabEnabledIDsTest, AccountsWithoutListsTurnAdSyncOn) {
  CapturedLog log;
  EXPECT_THAT(labEnabledIDs(WithAccounts(3)), ElementsAre("adsync"));
  EXPECT_THAT(log.Messages(), ElementsAre("检测到 3 个广告账号配置，广告素材同步保持开启（设置 → 实验室可管理）"));
}

TEST(LabEnabledIDsTest, ListsAsResolved) {
  CapturedLog log;
  EXPECT_THAT(labEnabledIDs(daemoncfg::Config{}), IsEmpty());
  // One account would switch adsync on, but the Disabled entry makes the lists non-empty, so the
  // empty Enabled list is returned as it is.
  daemoncfg::Config disabled_only = WithAccounts(1);
  disabled_only.Plugins.Disabled = {"adsync"};
  EXPECT_THAT(labEnabledIDs(disabled_only), IsEmpty());
  daemoncfg::Config listed = WithAccounts(1);
  listed.Plugins.Enabled = {"x", " y "};
  {
    // Set but empty: the file's list stays in force.
    doctor::testing_support::ScopedEnv env({{"TAVIK_PLUGINS_ENABLED", ""}});
    EXPECT_THAT(labEnabledIDs(listed), ElementsAre("x", " y "));
  }
  {
    doctor::testing_support::ScopedEnv env({{"TAVIK_PLUGINS_ENABLED", "a, b"}});
    EXPECT_THAT(labEnabledIDs(daemoncfg::Config{}), ElementsAre("a", "b"));
  }
  // The implicit switch-on logs a line, so an empty log proves that none of the cases above took
  // that branch.
  EXPECT_THAT(log.Messages(), IsEmpty());
}

class LoadersTest : public ::testing::Test {
 protected:
  // env_ reads paths from home_ while it is built, so home_ must stay declared before it.
  LoadersTest()
      : env_({{"HOME", home_.home()}, {"XDG_CONFIG_HOME", home_.dir().Join("config")}, {"TAVIK_CONFIG", ""}}) {}
  CliHome home_;
  doctor::testing_support::ScopedEnv env_;
};

TEST_F(LoadersTest, DaemonFileOverlaysTheSettings) {
  ASSERT_TRUE(WriteFile(home_.daemon_toml(), "frame_interval = 5\n", 0600).has_value());
  EXPECT_EQ(loadRuntimeConfig().FrameInterval, 5);
  std::optional<daemoncfg::Config> file = loadDaemonConfig();
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->FrameInterval, 5);
}

TEST_F(LoadersTest, BrokenOrMissingFileIsIgnored) {
  // Taken while no daemon file exists, as the baseline that the broken file must reproduce.
  config::Config plain = loadRuntimeConfig();
  EXPECT_FALSE(loadDaemonConfig().has_value());
  // The string is never closed, so the file is not valid TOML.
  ASSERT_TRUE(WriteFile(home_.daemon_toml(), "frame_interval = \"x\n", 0600).has_value());
  EXPECT_FALSE(loadDaemonConfig().has_value());
  EXPECT_EQ(loadRuntimeConfig(), plain);
}

TEST_F(LoadersTest, BundleFailureIsOneWarningLine) {
  std::string bundle = home_.dir().Join("bundled");
  std::filesystem::create_directories(bundle);
  // A manifest the installer is expected to refuse, so that both variants take their failure path.
  ASSERT_TRUE(WriteFile(bundle + "/bundle.json", "{\"schema\": 7}", 0644).has_value());
  doctor::testing_support::ScopedEnv env({{"TAVIK_BUNDLED_DIR", bundle}});
  std::vector<std::string> lines;
  installBundledAssetsSync([&](std::string_view f, std::initializer_list<FmtArg> a) { lines.push_back(SprintfArgs(f, a)); });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("⚠️ 随包资产落位失败（继续用现有环境；缺失项会走在线下载兜底）: "));

  std::vector<std::string> logged;
  {
    CapturedLog log;
    // Joining before the messages are read ensures that the thread has logged its failure, and
    // keeps the capture alive for as long as the thread runs.
    installBundledAssetsAsync().join();
    logged = log.Messages();
  }
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_THAT(logged[0], ::testing::StartsWith("随包资产落位失败（不影响启动；缺失项会走在线下载兜底）: "));
}

}  // namespace
}  // namespace tavik::app
