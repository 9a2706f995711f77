/*
 * Tests both ways of starting at login: the launch agent file, driven through a temporary HOME,
 * and the desktop entries written by gui::LoginItems. Exact text is compared first, then an
 * external program (xmllint or desktop-file-validate) judges the same text, so a wrong expectation
 * shared by test and code can still be caught. Each test uses its own temporary folder or a
 * made-up environment, so the user's real autostart settings are not touched.
 */
#include "desktop/autostart.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/path.h"
#include "platform/gui/login_items.h"
#include "platform/process/process.h"
#include "tests/support/programs.h"

namespace tavik::desktop {
namespace {

using namespace std::chrono_literals;

// Gives an empty string when the link cannot be read, which then fails the comparison with the
// written list.
std::string SelfExe() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return buf;
}

// Keeps the permission bits with setuid, setgid and sticky; -1 on a failed stat matches no
// expected mode.
int Mode(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

TEST(LaunchAgentTest, PropertyListMatchesTheGoldenAndIsWellFormed) {
  // Holds all five characters that need an entity, plus spaces and Chinese text that must pass
  // through unchanged.
  const std::string exe = "/Users/张三/应用/Tom & \"Jerry\" 's <1>/tavik";
  Result<std::string> golden = ReadFile(std::string(TAVIK_SOURCE_DIR) + "/src/desktop/testdata/launch_agent.plist");
  ASSERT_TRUE(golden.has_value());
  EXPECT_EQ(launchAgentPlist(exe), *golden);
  // The leading "&amp;" is plain input here, so its ampersand is escaped once more.
  EXPECT_EQ(escapeXML("&amp;<>\"'"), "&amp;amp;&lt;&gt;&quot;&apos;");

  testsupport::TempDir dir;
  ASSERT_TRUE(WriteFile(dir.Join("a.plist"), launchAgentPlist(exe)).has_value());
  Result<std::string> xmllint = testsupport::RequireProgram("xmllint");
  ASSERT_TRUE(xmllint.has_value()) << xmllint.error().message();
  process::Outcome lint = process::Run({.program = *xmllint, .args = {"--noout", dir.Join("a.plist")},
                                        .output = process::Output::kCombined},
                                       Context::Background().WithTimeout(60s));
  EXPECT_TRUE(lint.ok()) << lint.stdout_text;
}

TEST(LaunchAgentTest, EnableAndDisableTwice) {
  testsupport::TempDir home;
  const Environment env{{"HOME", home.path()}};
  const std::string file = home.Join("Library/LaunchAgents/com.tavik.desktop.plist");
  EXPECT_EQ(*getLaunchAgentPath(env), file);
  EXPECT_FALSE(*isAutoStartEnabled(env));
  // The second round writes over an existing file, and must leave the same text and mode.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(setAutoStartEnabled(true, env).has_value());
    EXPECT_EQ(*ReadFile(file), launchAgentPlist(SelfExe()));
    EXPECT_EQ(Mode(file), 0644);
    EXPECT_TRUE(*isAutoStartEnabled(env));
  }
  EXPECT_EQ(Mode(home.Join("Library/LaunchAgents")), 0755);
  // The second round finds no file to unlink and must still succeed.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(setAutoStartEnabled(false, env).has_value());
    EXPECT_FALSE(*isAutoStartEnabled(env));
  }
  // A directory in its place is not an agent, and cannot be removed as one.
  ASSERT_TRUE(MakeDirs(file + "/x").has_value());
  EXPECT_FALSE(*isAutoStartEnabled(env));
  // unlink refuses a directory with an error other than ENOENT, so the failure reaches the caller.
  Result<void> removed = setAutoStartEnabled(false, env);
  ASSERT_FALSE(removed.has_value());
  // rfind from position 0 matches only at the start; the tail is the system's own error text.
  EXPECT_EQ(removed.error().message().rfind("移除自启动配置失败: ", 0), 0u) << removed.error().message();

  // An empty environment has no HOME, so the call fails before it can make a folder.
  Result<void> no_home = setAutoStartEnabled(true, Environment{});
  ASSERT_FALSE(no_home.has_value());
  EXPECT_EQ(no_home.error().message(), "$HOME is not defined");
}

// `program` is the raw path of the executable, `exec` the text expected after "Exec=".
struct ExecCase {
  const char* name;
  std::string program;
  std::string exec;
};

class XdgAutostartTest : public ::testing::TestWithParam<ExecCase> {};

// The entry passes the desktop-file validator and quotes Exec by the rules.
TEST_P(XdgAutostartTest, EntryValidatesAndQuotes) {
  const ExecCase& c = GetParam();
  testsupport::TempDir dir;
  gui::LoginItems items("Tavik", dir.Join("autostart"), c.program);
  // The autostart folder does not exist yet; that reads as off, not as an error.
  EXPECT_FALSE(*items.Enabled(kLoginItemID));
  ASSERT_TRUE(items.Enable(kLoginItemID, {"desktop"}).has_value());
  const std::string entry = dir.Join("autostart/com.tavik.desktop.desktop");
  EXPECT_EQ(items.EntryPath(kLoginItemID), entry);
  Result<std::string> text = ReadFile(entry);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "[Desktop Entry]\nType=Application\nName=Tavik\nExec=" + c.exec +
                       "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
  Result<std::string> validate = testsupport::RequireProgram("desktop-file-validate");
  ASSERT_TRUE(validate.has_value()) << validate.error().message();
  process::Outcome out = process::Run({.program = *validate, .args = {entry}, .output = process::Output::kCombined},
                                      Context::Background().WithTimeout(60s));
  EXPECT_TRUE(out.ok()) << out.stdout_text;
  // An empty output is asked for besides the exit status, so a mere warning fails the test too.
  EXPECT_EQ(out.stdout_text, "");
  EXPECT_TRUE(*items.Enabled(kLoginItemID));

  // The entry is still on disk, but Hidden=true makes it count as off.
  ASSERT_TRUE(WriteFile(entry, *text + "Hidden=true\n").has_value());
  EXPECT_FALSE(*items.Enabled(kLoginItemID));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(items.Disable(kLoginItemID).has_value());
    EXPECT_FALSE(*items.Enabled(kLoginItemID));
  }
}

// A percent sign is doubled but needs no quotes by itself; a space brings quotes around the path.
// In "Escapes" the quoting puts a backslash before each backslash, double quote, dollar and
// backtick, and the entry's string rules double each backslash again. So one backslash in the path
// ends up as four, and a dollar sign gets two in front.
INSTANTIATE_TEST_SUITE_P(
    Paths, XdgAutostartTest,
    ::testing::Values(ExecCase{"Plain", "/opt/tavik/tavik", "/opt/tavik/tavik desktop"},
                      ExecCase{"SpacesAndPercent", "/opt/My Apps/100% 视频/tavik",
                               "\"/opt/My Apps/100%% 视频/tavik\" desktop"},
                      ExecCase{"PercentOnly", "/opt/50%/tavik", "/opt/50%%/tavik desktop"},
                      ExecCase{"Escapes", "/opt/a\\b \"c\" $d`e/tavik",
                               "\"/opt/a\\\\\\\\b \\\\\"c\\\\\" \\\\$d\\\\`e/tavik\" desktop"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(XdgAutostartTest, FolderFromTheEnvironment) {
  // XDG_CONFIG_HOME wins when both are set; with HOME alone the folder is ".config" below it.
  Result<gui::LoginItems> xdg = gui::LoginItems::ForUser("Tavik", Environment{{"XDG_CONFIG_HOME", "/x/cfg"}, {"HOME", "/h"}});
  ASSERT_TRUE(xdg.has_value());
  EXPECT_EQ(xdg->EntryPath("com.tavik.desktop"), "/x/cfg/autostart/com.tavik.desktop.desktop");
  Result<gui::LoginItems> home = gui::LoginItems::ForUser("Tavik", Environment{{"HOME", "/h"}});
  ASSERT_TRUE(home.has_value());
  EXPECT_EQ(home->EntryPath("com.tavik.desktop"), "/h/.config/autostart/com.tavik.desktop.desktop");
}

}  // namespace
}  // namespace tavik::desktop
