/*
 * Tests the environment fix-up on two levels. Tables of inputs drive the PATH merge and the scutil
 * parser as plain functions, and further tests run mergePath and mergeSystemProxy against the real
 * process environment. For the latter, a fake scutil is placed in a temporary folder at the front
 * of PATH, so those tests change process-wide state and rely on scoped variables.
 */
#include "desktop/env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/desktop_test_support.h"
#include "tests/support/process_state.h"
#include "tests/support/programs.h"

namespace tavik::desktop {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using namespace tavik::desktop::fakes;

// One PATH, the system it is merged for and the expected result. `os` comes last with a default,
// so the macOS rows can leave it out.
struct PathCase {
  const char* name;
  std::string path;
  std::optional<std::string> merged;  // nothing: unchanged
  std::string os = "darwin";
};

class MergePathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(MergePathTest, CandidatesGoInFrontInOrder) {
  const PathCase& c = GetParam();
  auto got = mergedPath(c.path, c.os);
  // Fatal on a mismatch, because the check below dereferences `c.merged` and relies on both being
  // present together.
  ASSERT_EQ(got.has_value(), c.merged.has_value());
  if (got) {
    EXPECT_EQ(got->first, *c.merged);
  }
}

// In "SomePresent", /usr/local/bin is already there, so the three other candidates go in front in
// their own order and the existing element keeps its place at the end. "ExactElementsOnly" shows
// that a trailing slash or a deeper path doesn't count as the folder.
INSTANTIATE_TEST_SUITE_P(
    Paths, MergePathTest,
    ::testing::Values(
        PathCase{"AllPresent", "/usr/local/sbin:/opt/homebrew/bin:/usr/bin:/opt/homebrew/sbin:/usr/local/bin", {}},
        PathCase{"Empty", "", "/opt/homebrew/bin:/usr/local/bin:/opt/homebrew/sbin:/usr/local/sbin"},
        PathCase{"SomePresent", "/usr/bin:/usr/local/bin",
                 "/opt/homebrew/bin:/opt/homebrew/sbin:/usr/local/sbin:/usr/bin:/usr/local/bin"},
        PathCase{"ExactElementsOnly", "/usr/local/bin/:/opt/homebrew/bin/x",
                 "/opt/homebrew/bin:/usr/local/bin:/opt/homebrew/sbin:/usr/local/sbin:/usr/local/bin/:/opt/homebrew/bin/x"},
        // Linux has no Homebrew: only /usr/local's folders, when missing.
        PathCase{"LinuxAllPresent", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin", {}, "linux"},
        PathCase{"LinuxEmpty", "", "/usr/local/bin:/usr/local/sbin", "linux"},
        PathCase{"LinuxSomePresent", "/usr/local/bin:/usr/bin:/bin", "/usr/local/sbin:/usr/local/bin:/usr/bin:/bin",
                 "linux"},
        PathCase{"LinuxIgnoresHomebrew", "/usr/bin:/usr/local/sbin:/usr/local/bin", {}, "linux"}),
    [](const auto& info) { return std::string(info.param.name); });

// The window runs on Linux here: no macOS place is joined or logged.
TEST(MergePathTest, ProcessPathIsExtendedAndLoggedOnce) {
  // mergePath takes the host's system by default, so the expected PATH below holds on Linux alone.
  ASSERT_EQ(HostOS(), "linux");
  testsupport::CapturedLog capture;
  testsupport::ScopedEnv path("PATH", "/usr/bin:/usr/local/bin");
  mergePath();
  EXPECT_EQ(Environment::Process().Get("PATH"), "/usr/local/sbin:/usr/bin:/usr/local/bin");
  // The first call has added the one missing folder, so this one finds nothing to do and must not
  // log again.
  mergePath();
  EXPECT_THAT(capture.Messages(), ElementsAre("桌面环境 PATH 补齐: +/usr/local/sbin"));
  EXPECT_TRUE(pathInList("/a:/b", "/b"));
  // "/bc" begins with "/b" but is a different element, so a plain substring search would fail
  // here.
  EXPECT_FALSE(pathInList("/a:/bc", "/b"));
}

// The exceptions hold a blank entry and uneven spacing, which the parser must drop. SOCKS has a
// host and a port but is switched off, so it must yield no URL.
constexpr const char* kScutilHTTP = R"(<dictionary> {
  ExceptionsList : *.local, 169.254/16 ,  , 10.0.0.0/8
  FTPPassive : 1
  HTTPEnable : 1
  HTTPPort : 7890
  HTTPProxy : 127.0.0.1
  HTTPSEnable : 1
  HTTPSPort : 7890
  HTTPSProxy : 127.0.0.1
  SOCKSEnable : 0
  SOCKSPort : 7891
  SOCKSProxy : 127.0.0.1
}
)";

struct ScutilCase {
  const char* name;
  std::string output;
  ScutilProxy want;
};

class ParseScutilTest : public ::testing::TestWithParam<ScutilCase> {};

TEST_P(ParseScutilTest, Proxies) {
  const ScutilCase& c = GetParam();
  ScutilProxy got = parseScutilProxy(c.output);
  EXPECT_EQ(got.http, c.want.http);
  EXPECT_EQ(got.https, c.want.https);
  EXPECT_EQ(got.socks, c.want.socks);
  EXPECT_EQ(got.exceptions, c.want.exceptions);
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, ParseScutilTest,
    ::testing::Values(
        ScutilCase{"HttpAndHttps", kScutilHTTP,
                   {"http://127.0.0.1:7890", "http://127.0.0.1:7890", "", "*.local,169.254/16,10.0.0.0/8"}},
        ScutilCase{"SocksOnlyNoPortForHttp",
                   "<dictionary> {\n  HTTPEnable : 1\n  HTTPProxy : proxy.lan\n  SOCKSEnable : 1\n"
                   "  SOCKSPort : 1080\n  SOCKSProxy : 10.0.0.2\n}\n",
                   {"", "", "socks5://10.0.0.2:1080", ""}},
        ScutilCase{"EnableMustBeExactlyOne",
                   "  HTTPEnable : 2\n  HTTPProxy : h\n  HTTPPort : 1\n  HTTPSEnable : 1 \n  HTTPSProxy : h\n"
                   "  HTTPSPort : 2\n",
                   {"", "http://h:2", "", ""}},
        ScutilCase{"OnlyTheFirstLineOfAKeyAndTwoBlanks",
                   "HTTPEnable : 1\n   HTTPProxy : deep\n  HTTPEnable : 1\n  HTTPProxy : first\n  HTTPProxy : second\n"
                   "  HTTPPort : 8\n",
                   {"http://first:8", "", "", ""}},
        ScutilCase{"ArrayExceptions",
                   "<dictionary> {\n  ExceptionsList : <array> {\n    0 : *.local\n    1 : 169.254/16\n  }\n"
                   "  HTTPEnable : 0\n}\n",
                   {"", "", "", "*.local,169.254/16"}},
        ScutilCase{"Nothing", "", {"", "", "", ""}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProxyAssignmentsTest, PresentVariablesAreKeptEvenWhenEmpty) {
  // The fields are filled by position, with http before https, while the assignments come out with
  // https first.
  ScutilProxy p{"http://h:1", "http://hs:2", "socks5://s:3", "a,b"};
  Environment env{{"HTTPS_PROXY", ""}, {"http_proxy", "http://mine:9"}};
  // ElementsAre checks the order too: https, http, socks, then exceptions, with upper case before
  // lower. HTTPS_PROXY and http_proxy are absent because the environment already holds them,
  // whatever their values.
  EXPECT_THAT(proxyAssignments(p, env),
              ElementsAre(Pair("https_proxy", "http://hs:2"), Pair("HTTP_PROXY", "http://h:1"),
                          Pair("ALL_PROXY", "socks5://s:3"), Pair("all_proxy", "socks5://s:3"), Pair("NO_PROXY", "a,b"),
                          Pair("no_proxy", "a,b")));
  EXPECT_TRUE(proxyAssignments({}, Environment{}).empty());
}

// scutil written by the test on PATH; without one, nothing changes.
TEST(MergeSystemProxyTest, RunsScutilAndSetsWhatIsMissing) {
  testsupport::TempDir dir;
  // The fake is a shell script, which needs the system's tools.
  testsupport::ScopedEnv scope{{"HTTPS_PROXY", std::nullopt}, {"https_proxy", std::nullopt},
                               {"HTTP_PROXY", std::nullopt},  {"http_proxy", std::nullopt},
                               {"ALL_PROXY", std::nullopt},   {"all_proxy", std::nullopt},
                               {"NO_PROXY", std::nullopt},    {"no_proxy", std::nullopt},
                               {"PATH", dir.path() + ":/usr/bin:/bin"}};
  // No fake exists yet, so this run relies on /usr/bin and /bin having no scutil; the failed start
  // must leave the variables unset.
  mergeSystemProxy();
  EXPECT_FALSE(Environment::Process().Lookup("HTTP_PROXY").has_value());

  testsupport::FakeProgram scutil(dir, "scutil", {.stdout_text = kScutilHTTP});
  (void)SetProcessVariable("http_proxy", "");
  mergeSystemProxy();
  // Shows that the fake was really run, and with the one argument expected.
  EXPECT_THAT(*scutil.Args(), ElementsAre("--proxy"));
  const Environment env = Environment::Process();
  EXPECT_EQ(env.Get("HTTPS_PROXY"), "http://127.0.0.1:7890");
  EXPECT_EQ(env.Get("https_proxy"), "http://127.0.0.1:7890");
  EXPECT_EQ(env.Get("HTTP_PROXY"), "http://127.0.0.1:7890");
  // Lookup tells a variable that is present but empty from one that is missing, which is the
  // difference tested here.
  EXPECT_EQ(env.Lookup("http_proxy"), std::optional<std::string_view>(""));
  EXPECT_FALSE(env.Lookup("ALL_PROXY").has_value());
  EXPECT_EQ(env.Get("NO_PROXY"), "*.local,169.254/16,10.0.0.0/8");
  EXPECT_EQ(env.Get("no_proxy"), "*.local,169.254/16,10.0.0.0/8");

  // Put in the same folder under the same name, this fake exits with 1, so mergeSystemProxy
  // returns before it parses the output.
  testsupport::FakeProgram failing(dir, "scutil", {.stdout_text = "  SOCKSEnable : 1\n", .exit_code = 1});
  mergeSystemProxy();
  EXPECT_FALSE(Environment::Process().Lookup("ALL_PROXY").has_value());
}

}  // namespace
}  // namespace tavik::desktop
