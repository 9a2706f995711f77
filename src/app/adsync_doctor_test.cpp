// The ad-sync rows as `tavik doctor` prints them, read from daemon.toml and
// the environment by the real executable.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app_test_support.h"
#include "app/doctor_cmd.h"
#include "base/file.h"
#include "tests/support/programs.h"

namespace tavik::app {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::CliHome;
using testing::CliRun;

constexpr std::string_view kDaemonToml = R"([adsync]
interval = "2h"
lookback_days = 30

[[adsync.accounts]]
id = "shop"
platform = "meta"
name = "Shop"
folder = "/ads/shop"
enabled = true
token = "tok"

[[adsync.accounts]]
id = "old"
platform = "meta"
folder = "/ads/old"
enabled = false
token = "tok"
)";

TEST(AdSyncDoctorCommandTest, RowsFromDaemonTomlAndEnvironment) {
  CliHome home;
  ASSERT_TRUE(MakeDirs(home.config_dir(), 0700));
  ASSERT_TRUE(WriteFile(home.daemon_toml(), kDaemonToml, 0600));
  testsupport::FakeProgram ytdlp(home.dir(), "yt-dlp");
  const std::string path = home.dir().path() + ":/usr/bin:/bin";

  CliRun r = home.Run({"doctor"}, {{"PATH", path}, {"TAVIK_ADSYNC_GOOGLE_VIDEO", "YTDLP"}});
  EXPECT_THAT(r.out, HasSubstr(doctorLine({"广告素材同步", true, "2 个账号，周期 2h0m0s，回看 30 天"}) +
                               doctorLine({"yt-dlp", true, "yt-dlp（注意：下载 YouTube 内容违反其服务条款，风险自担）"})))
      << r.out;
  // The Graph API host is the real one: reachable or not, depending on the
  // machine's network, within the check's own deadline.
  const size_t endpoint = r.out.find(" Meta Graph API 端点 ");
  ASSERT_NE(endpoint, std::string::npos) << r.out;
  const size_t accounts = r.out.find('\n', endpoint) + 1;
  EXPECT_EQ(r.out.substr(accounts, r.out.find("\n", r.out.find("账号 old")) + 1 - accounts),
            doctorLine({"账号 shop", true, "配置完整；目标 /ads/shop"}) +
                doctorLine({"账号 old", true, "已停用；目标 /ads/old"}))
      << r.out;

  CliRun off = home.Run({"doctor"}, {{"PATH", path}, {"TAVIK_ADSYNC_DISABLED", "1"}});
  EXPECT_THAT(off.out, HasSubstr(doctorLine({"广告素材同步", true, "已禁用（TAVIK_ADSYNC_DISABLED=1）"})));
  EXPECT_THAT(off.out, Not(HasSubstr("账号 shop")));
}

}  // namespace
}  // namespace tavik::app
