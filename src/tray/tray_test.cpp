/*
 * Checks the tray's address helpers and the way its debug command carries on when no tray can be
 * made. Two tables of input and expected text drive LoopbackAddr, LocalUIURL and
 * NormalizeBrowserURL inside the test process. The remaining tests start the built program as a
 * child with `traydebug` and judge it by its exit status and combined output. Neither child needs
 * a working tray: one has no display variables, the other no GUI module beside its executable.
 */
#include "tray/tray.h"

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "platform/process/process.h"

namespace tavik::tray {
namespace {

using testing::HasSubstr;

// Both views point at string literals in the tables below, so they stay valid for the whole run; a
// view of a temporary string would dangle by the time the test reads it.
struct AddrCase {
  std::string_view in, want;
};

class LoopbackAddrTest : public testing::TestWithParam<AddrCase> {};

TEST_P(LoopbackAddrTest, GivesADialableLoopbackAddress) {
  EXPECT_EQ(LoopbackAddr(GetParam().in), GetParam().want);
  EXPECT_EQ(LocalUIURL(GetParam().in), "http://" + std::string(GetParam().want) + "/ui");
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, LoopbackAddrTest,
    testing::Values(AddrCase{"", "127.0.0.1:8765"}, AddrCase{"  \t", "127.0.0.1:8765"},
                    AddrCase{":9000", "127.0.0.1:9000"}, AddrCase{"0.0.0.0:9000", "127.0.0.1:9000"},
                    AddrCase{"[::]:9000", "127.0.0.1:9000"}, AddrCase{"[::1]:9000", "[::1]:9000"},
                    AddrCase{"192.168.1.5:9000", "192.168.1.5:9000"}, AddrCase{"0.0.0.0", "127.0.0.1:8765"},
                    AddrCase{"::", "127.0.0.1:8765"}, AddrCase{"[::]", "127.0.0.1:8765"},
                    AddrCase{"localhost", "localhost"}, AddrCase{" localhost:80 ", "localhost:80"},
                    // Unspecified in other spellings, and bracketed addresses kept in brackets.
                    AddrCase{"[0:0::0]:9000", "127.0.0.1:9000"}, AddrCase{"[::ffff:0.0.0.0]:1", "127.0.0.1:1"},
                    AddrCase{"[fe80::1]:8765", "[fe80::1]:8765"}, AddrCase{"host:", "host:"},
                    AddrCase{"[::1]", "[::1]"}, AddrCase{"a:b:c", "a:b:c"}));

class NormalizeBrowserURLTest : public testing::TestWithParam<AddrCase> {};

TEST_P(NormalizeBrowserURLTest, ReplacesOnlyAWildcardHost) {
  EXPECT_EQ(NormalizeBrowserURL(GetParam().in), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    URLs, NormalizeBrowserURLTest,
    testing::Values(AddrCase{"", "http://127.0.0.1:8765/ui"}, AddrCase{" \n", "http://127.0.0.1:8765/ui"},
                    AddrCase{"http://0.0.0.0:8765/ui", "http://127.0.0.1:8765/ui"},
                    AddrCase{"http://[::]/ui", "http://127.0.0.1/ui"},
                    AddrCase{"http://[::]:9000/ui", "http://127.0.0.1:9000/ui"},
                    AddrCase{"http://:9000/ui", "http://127.0.0.1:9000/ui"},
                    AddrCase{"http://studio-mac.local:8765/ui", "http://studio-mac.local:8765/ui"},
                    AddrCase{"http://[::1]:8765/ui", "http://[::1]:8765/ui"},
                    AddrCase{"/ui/settings", "/ui/settings"}, AddrCase{"127.0.0.1:8765", "127.0.0.1:8765"},
                    AddrCase{"  http://example.com/ui  ", "http://example.com/ui"},
                    // Everything but the host survives the replacement.
                    AddrCase{"http://user:pw@0.0.0.0:8765/ui/a%20b?x=1&y=%2F#frag",
                             "http://user:pw@127.0.0.1:8765/ui/a%20b?x=1&y=%2F#frag"},
                    AddrCase{"https://[0::0]/p?q#f", "https://127.0.0.1/p?q#f"}));

// No display at all: the tray cannot start, RunSafe says so once and the
// command still ends successfully.
TEST(TrayDebugTest, WithoutADisplayReportsTheTrayUnavailable) {
  process::Outcome out = process::Run({.program = TAVIK_EXE,
                                       .args = {"traydebug", "ignored"},
                                       .env = {{"DISPLAY", std::nullopt},
                                               {"WAYLAND_DISPLAY", std::nullopt},
                                               {"TAVIK_TRAY_SIMULATE_QUIT", std::nullopt}},
                                       .output = process::Output::kCombined},
                                      Context::Background().WithTimeout(std::chrono::seconds(60)));
  // A missing tray is no failure of the command, so the exit status must still be success.
  ASSERT_TRUE(out.ok()) << out.stdout_text;
  EXPECT_THAT(out.stdout_text, HasSubstr("[traydebug] 仅启动托盘（无 HTTP/监控/索引）"));
  EXPECT_THAT(out.stdout_text, HasSubstr("⚠️  托盘不可用（"));
  EXPECT_THAT(out.stdout_text, HasSubstr("），退化为无托盘模式"));
  EXPECT_THAT(out.stdout_text, HasSubstr("[traydebug] tray.RunSafe 返回（crashed=true），程序即将结束"));
  // OnQuit belongs to the end of a tray loop, and here no loop ever began.
  EXPECT_THAT(out.stdout_text, testing::Not(HasSubstr("OnQuit 执行")));
}


// The GUI module is looked for beside the executable only: a copy of the
// program elsewhere (a hard link, which /proc/self/exe does not resolve
// back) runs on without a tray.
TEST(TrayDebugTest, WithoutTheModuleReportsTheTrayUnavailable) {
  std::string dir = std::string(TAVIK_BINARY_DIR) + "/tray-test-no-module";
  // A copy left by an interrupted run would make both the link and the plain copy fail, since
  // neither replaces an existing file.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::string exe = dir + "/tavik";
  std::error_code ec;
  std::filesystem::create_hard_link(TAVIK_EXE, exe, ec);
  // Linking can fail, for instance across file systems. The copy then overwrites `ec`, so the
  // assertion below judges whichever attempt came last.
  if (ec) std::filesystem::copy_file(TAVIK_EXE, exe, ec);
  ASSERT_FALSE(ec) << ec.message();
  process::Outcome out = process::Run({.program = exe, .args = {"traydebug"}, .output = process::Output::kCombined},
                                      Context::Background().WithTimeout(std::chrono::seconds(60)));
  // The child has ended by now; removing its directory before the assertions cleans up even when
  // one of them returns early.
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(out.ok()) << out.stdout_text;
  EXPECT_THAT(out.stdout_text, HasSubstr("⚠️  托盘不可用（加载图形界面模块: "));
  EXPECT_THAT(out.stdout_text, HasSubstr("libtavik-gui.so"));
  EXPECT_THAT(out.stdout_text, HasSubstr("crashed=true"));
}

}  // namespace
}  // namespace tavik::tray
