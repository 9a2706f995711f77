/*
 * Checks the doctor command at three depths. The line format is tested on rows built by hand.
 * Whole runs go through CliHome, which gives back the output, the error text and the status for a
 * chosen PATH. The plugin rows and the cancelled installation are tested in process, with test
 * plugins or a loopback mirror put into DoctorDeps; both change this process's own environment, so
 * they hold a ScopedEnv while they call the code.
 */
#include "app/doctor_cmd.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app_test_support.h"
#include "base/context.h"
#include "base/file.h"
#include "base/strings.h"
#include "doctor/test_support.h"
#include "platform/http/testing/mirror_server.h"
#include "plugins/test_plugin.h"

namespace tavik::app {
namespace {

using ::testing::HasSubstr;
using testing::CliHome;
using testing::CliRun;

struct LineCase {
  doctor::Status row;
  std::string want;
};

class DoctorLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(DoctorLineTest, PadsComponentByCharacters) { EXPECT_EQ(doctorLine(GetParam().row), GetParam().want); }

// A ready row without a detail prints 正常, while a failed one leaves the place blank. A name longer
// than 14 characters is not cut and still gets one blank before the detail.
INSTANTIATE_TEST_SUITE_P(
    Rows, DoctorLineTest,
    ::testing::Values(LineCase{{"ffmpeg", true, "/usr/bin/ffmpeg"}, "✅ ffmpeg         /usr/bin/ffmpeg\n"},
                      // Four characters, twelve bytes: ten blanks, not two.
                      LineCase{{"语音转写", true, ""}, "✅ 语音转写           正常\n"},
                      LineCase{{"x", false, ""}, "❌ x              \n"},
                      LineCase{{"一个超过十四个字符的很长的组件名称", false, "坏"},
                               "❌ 一个超过十四个字符的很长的组件名称 坏\n"}));

// Counts by the mark at the start of a line, so a ❌ inside a detail does not count. The comparison
// adds 0 or 1, and the empty piece after the last newline adds 0.
int CountFailedRows(const std::string& out) {
  int n = 0;
  for (const std::string& line : strings::Split(out, "\n")) n += line.starts_with("❌ ");
  return n;
}

TEST(DoctorCommandTest, FFmpegOnPathOrNot) {
  CliHome home;
  CliRun with = home.Run({"doctor"}, {{"PATH", "/usr/bin:/bin"}});
  EXPECT_THAT(with.out, ::testing::StartsWith("✅ ffmpeg         ffmpeg\n✅ ffprobe        ffprobe\n"));
  CliRun without = home.Run({"doctor"}, {{"PATH", ""}});
  EXPECT_THAT(without.out, ::testing::StartsWith("❌ ffmpeg         未安装（运行 tavik doctor --fix 自动安装"));
  EXPECT_EQ(without.status, 1);
  // The error counts exactly the failed rows.
  int bad = CountFailedRows(without.out);
  // The number of failed rows depends on the machine, so it is read from the output; the bound
  // asks for at least one more beside ffmpeg's.
  EXPECT_GE(bad, 2);
  EXPECT_THAT(without.err, HasSubstr(Sprintf("❌ %d 项未就绪；运行 tavik doctor --fix 自动补齐\n", bad)));
}

TEST(DoctorCommandTest, PluginIdErrorIsOneCountedRow) {
  CliHome home;
  ASSERT_TRUE(WriteFile(home.daemon_toml(), "[plugins]\nenabled = [\"foo\"]\n", 0600).has_value());
  CliRun r = home.Run({"doctor"}, {{"PATH", "/usr/bin:/bin"}});
  // The name is two characters, so twelve blanks pad it to 14 and one more separates it. The
  // leading newline proves that environment rows were printed before it.
  EXPECT_THAT(r.out, HasSubstr("\n❌ 插件             [plugins] enabled 含未知插件 id \"foo\"（可用：adsync）\n"));
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr(Sprintf("❌ %d 项未就绪", CountFailedRows(r.out))));
}

// Gives the plugins' rows alone, for two test plugins. Member order matters: home_ comes before
// env_, which is built from its paths, and makers_ before deps_, which refers to it.
class DoctorRowsTest : public ::testing::Test {
 protected:
  DoctorRowsTest() : env_({{"HOME", home_.home()}, {"XDG_CONFIG_HOME", home_.dir().Join("config")}}) {}
  std::vector<doctor::Status> PluginRows(const daemoncfg::Config& file) {
    // DoctorDeps holds only a span, so the makers must live in the fixture and not in a temporary.
    deps_.makers = makers_;
    std::vector<doctor::Status> all = doctorRows(config::Config{}, file, deps_);
    // The environment rows come first and vary with the machine, so the same check is run again
    // just to learn how many to drop.
    size_t env_rows = doctor::Check(config::Config{}, deps_.fix.catalogs).size();
    return {all.begin() + static_cast<std::ptrdiff_t>(env_rows), all.end()};
  }
  CliHome home_;
  doctor::testing_support::ScopedEnv env_;
  std::vector<plugins::Maker> makers_ = {
      plugins::testing::MakerOf("adsync", true, {{"广告同步", true, "2 个账号"}}),
      plugins::testing::MakerOf("core", false, {{"核心插件", false, "坏了"}})};
  DoctorDeps deps_;
};

// With an empty configuration the plugin made with true is off and gets the single OK row, while
// the one made with false is active and reports its own failure.
TEST_F(DoctorRowsTest, NoDaemonFileLabPluginShowsOffRow) {
  EXPECT_EQ(PluginRows(daemoncfg::Config{}),
            (std::vector<doctor::Status>{{"测试插件 adsync", true, "已停用（设置 → 实验室可开启）"}, {"核心插件", false, "坏了"}}));
}

// Two default accounts are enough to switch the plugin on, with no entry in the id lists. The
// detail text comes from the maker, not from this count.
TEST_F(DoctorRowsTest, AccountsTurnTheLabPluginOn) {
  daemoncfg::Config file;
  file.AdSync.Accounts.resize(2);
  EXPECT_EQ(PluginRows(file),
            (std::vector<doctor::Status>{{"广告同步", true, "2 个账号"}, {"核心插件", false, "坏了"}}));
}

// "core" is a known id, but the unknown "bar" beside it replaces the rows of both plugins with the
// one error row.
TEST_F(DoctorRowsTest, UnknownIdIsOneFailedRow) {
  daemoncfg::Config file;
  file.Plugins.Disabled = {"core", "bar"};
  EXPECT_EQ(PluginRows(file),
            (std::vector<doctor::Status>{
                {"插件", false, "[plugins] disabled 含未知插件 id \"bar\"（可用：adsync / core）"}}));
}

// --fix in process: every release download hangs on a loopback mirror
// until Ctrl-C arrives.
TEST(DoctorFixTest, InterruptCancelsTheInstallation) {
  CliHome home;
  doctor::testing_support::ScopedEnv env(
      {{"HOME", home.home()}, {"XDG_CONFIG_HOME", home.dir().Join("config")}, {"PATH", "/usr/bin:/bin"}});
  http::testing::TestCert cert = http::testing::MakeTestCert(home.dir().path());
  // The first request interrupts the process, as Ctrl-C would, while the
  // command is subscribed; the reply never comes.
  auto interrupted = std::make_shared<std::atomic<bool>>(false);
  http::testing::MirrorServer mirror(cert, [interrupted](const std::string&) {
    // Several downloads may ask at once; exchange lets just the first request see false, so the
    // signal is sent a single time.
    if (!interrupted->exchange(true)) ::kill(::getpid(), SIGINT);
    return http::testing::Reply().HoldHead();
  });
  std::string base = mirror.Url("/releases");
  // All four release sources point at the mirror, so whichever download comes first reaches the
  // handler; the mirror's certificate is accepted through ca_file.
  doctor::Fetcher fetcher({.sherpa_onnx = base, .ffmpeg_static = base, .ffmpeg_windows = base, .onnxruntime = base},
                          {.ca_file = cert.cert_file});
  DoctorDeps deps;
  deps.fix.fetcher = &fetcher;
  deps.makers = {};

  Result<void> r = cmdDoctor({"--fix"}, deps);
  // The held replies are let go only after the command has returned, so it cannot have ended
  // because a download was answered.
  mirror.Release();
  // Without this check a command that stopped before its first download could pass for an
  // interrupted one.
  EXPECT_TRUE(interrupted->load());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrCanceled)) << r.error().message();
}

}  // namespace
}  // namespace tavik::app
