/*
 * Exercises the executable swap and the successor's clean-up on real files and processes in
 * temporary directories. Small shell scripts stand for builds: each prints its name, so running a
 * path tells which build lies there. Failing supplies file operations that fail at a chosen call,
 * which lets one table walk ReplaceBinary through its error paths. The bundle tests check path
 * parsing and plist patching as text first, then through a whole swap. The handoff tests fork
 * children as predecessors and redirect the executable path, which the fixture resets after each
 * test.
 */
#include "update/swap.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/environment.h"
#include "base/file.h"
#include "platform/process/process.h"
#include "tests/support/programs.h"
#include "tests/support/time_limits.h"
#include "update/executable.h"
#include "update/handoff.h"

namespace tavik::update {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
namespace fs = std::filesystem;

// Takes the shared helper's name within this namespace, so the tests below get the version with
// File.
class TempDir : public testsupport::TempDir {
 public:
  std::string File(std::string_view name) const { return Join(name); }
};

// A program that says which build it is.
void WriteProgram(const std::string& path, std::string_view build, mode_t mode = 0755) {
  // Creates the parent directories too, so a test can name a path deep inside a bundle directly. A
  // failed assertion here leaves only this helper, not the calling test.
  ASSERT_TRUE(MakeDirs(fs::path(path).parent_path().string()).has_value());
  ASSERT_TRUE(WriteFile(path, "#!/bin/sh\necho " + std::string(build) + "\n", mode).has_value());
}

// What the program at `path` prints, or the failure to run it.
std::string RunProgram(const std::string& path) {
  process::Outcome out = process::Run({.program = path}, Context::Background());
  // The failure is returned as text, so a comparison with the expected output shows why the
  // program did not run.
  if (!out.ok()) return "failed: " + out.error->message();
  return out.stdout_text;
}

TEST(ReplaceBinaryTest, PutsTheNewBuildInPlaceAndKeepsTheOld) {
  TempDir dir;
  std::string exe = dir.File("tavik"), staged = exe + ".download";
  WriteProgram(exe, "old");
  // Staged without execute permission, so the new build can run afterwards only if the swap sets
  // the mode.
  WriteProgram(staged, "new", 0600);
  ASSERT_TRUE(ReplaceBinary(exe, staged, "2.0").has_value());
  EXPECT_EQ(RunProgram(exe), "new\n");
  EXPECT_EQ(RunProgram(exe + ".old"), "old\n");
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_EQ(fs::status(exe).permissions(), fs::perms(0755));
}

TEST(ReplaceBinaryTest, RemovesAnEarlierOldFile) {
  TempDir dir;
  std::string exe = dir.File("tavik");
  WriteProgram(exe, "current");
  // link refuses a name that exists, which is why the swap unlinks this leftover before linking.
  WriteProgram(exe + ".old", "ancient");
  WriteProgram(exe + ".download", "next");
  ASSERT_TRUE(ReplaceBinary(exe, exe + ".download", "3.0").has_value());
  EXPECT_EQ(RunProgram(exe + ".old"), "current\n");
  EXPECT_EQ(RunProgram(exe), "next\n");
}

// Fails the n-th call (1-based) of each operation; 0 never.
struct Faults {
  int link = 0, rename = 0, chmod = 0;
  int err = EACCES;
};

// Builds operations that count their calls and fail the chosen one, passing the others to the
// system. A failing call never reaches the system, so the files stay exactly as they were before
// that step.
SwapFs Failing(const Faults& f) {
  // Shared and starting at zero: copies of the function objects all advance the same three
  // counters.
  auto calls = std::make_shared<std::array<int, 3>>();
  auto fail = [f](int at, int& n) {
    if (++n == at) {
      // The swap builds its message from errno, so it is set just before -1 is returned, as a
      // system call would do.
      errno = f.err;
      return true;
    }
    return false;
  };
  SwapFs out;
  out.link = [=](const char* a, const char* b) { return fail(f.link, (*calls)[0]) ? -1 : ::link(a, b); };
  out.rename = [=](const char* a, const char* b) {
    return fail(f.rename, (*calls)[1]) ? -1 : ::rename(a, b);
  };
  out.chmod = [=](const char* p, mode_t m) { return fail(f.chmod, (*calls)[2]) ? -1 : ::chmod(p, m); };
  return out;
}

struct StepCase {
  std::string name;
  Faults faults;
  std::string error;  // a part of the error; empty for success
  std::string at_exe, at_old;  // what E and E.old print; "" for absent
  bool staged_left;
};

// Which rename is hit depends on the link. If linking works, rename 1 moves the staged file. If it
// fails, rename 1 moves the executable aside, rename 2 moves the staged file, and rename 3 puts
// the old one back. So {.link = 1, .rename = 2} fails the staged move and lets the restoring call
// through.
TEST(ReplaceBinaryTest, EveryFailedStepLeavesARunnableProgram) {
  const std::vector<StepCase> cases = {
      {"no hard links: renamed aside instead", {.link = 1}, "", "new\n", "old\n", false},
      {"neither link nor rename aside", {.link = 1, .rename = 1},
       "update: 改名当前二进制失败（{E}）: rename {E}: permission denied——目标目录可能无写权限，请手动更新",
       "old\n", "", true},
      {"staged not movable after linking", {.rename = 1, .err = EXDEV},
       "update: 新版本就位失败: rename {E}.download: invalid cross-device link", "old\n", "", true},
      {"staged not movable after renaming aside", {.link = 1, .rename = 2},
       "update: 新版本就位失败: rename {E}.download: permission denied", "old\n", "", true},
      {"permissions not settable", {.chmod = 1},
       "update: 设置可执行权限失败: chmod {E}: permission denied", "new\n", "old\n", false},
  };
  for (const StepCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string exe = dir.File("tavik"), staged = exe + ".download";
    WriteProgram(exe, "old");
    // Written executable, so the new build still runs in the case where chmod is made to fail.
    WriteProgram(staged, "new");
    Result<void> r = ReplaceBinary(exe, staged, "2.0", Failing(c.faults));
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value());
      std::string want = c.error;
      // Each round replaces the first {E} left; the loop ends because the inserted path contains
      // none.
      for (size_t at; (at = want.find("{E}")) != std::string::npos;) want.replace(at, 3, exe);
      EXPECT_EQ(r.error().message(), want);
    }
    EXPECT_EQ(RunProgram(exe), c.at_exe);
    // After a failed second step the extra name is gone, whether it was a link that got removed or
    // the executable itself renamed back.
    if (c.at_old.empty()) {
      EXPECT_FALSE(fs::exists(exe + ".old"));
    } else {
      EXPECT_EQ(RunProgram(exe + ".old"), c.at_old);
    }
    EXPECT_EQ(fs::exists(staged), c.staged_left);
  }
}

TEST(ReplaceBinaryTest, RealRefusalsKeepTheRunningProgram) {
  TempDir dir;
  std::string exe = dir.File("tavik");
  WriteProgram(exe, "old");
  // The staged file has vanished: the second step fails for real.
  Result<void> r = ReplaceBinary(exe, exe + ".download", "2.0");
  ASSERT_FALSE(r.has_value());
  // The first step really succeeded here, so the error is the second step's and the fresh link has
  // been removed again.
  EXPECT_THAT(r.error().message(), HasSubstr("update: 新版本就位失败: rename"));
  EXPECT_EQ(RunProgram(exe), "old\n");
  // Something at E.old that is neither removable nor replaceable: the first.
  ASSERT_TRUE(MakeDirs(exe + ".old/inside").has_value());
  // E.old is now a directory with an entry inside: unlink cannot remove it, link finds the name
  // taken, and rename cannot put a file over a directory. Both ways of keeping the old build fail,
  // and the executable is not touched.
  WriteProgram(exe + ".download", "new");
  r = ReplaceBinary(exe, exe + ".download", "2.0");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), HasSubstr("update: 改名当前二进制失败（" + exe + "）"));
  EXPECT_EQ(RunProgram(exe), "old\n");
}

TEST(AppBundleTest, FindsTheBundleRoot) {
  // The path is cut at the first marker, so a nested one ends up in the name. A root that is empty
  // or lacks ".app", or an empty name, means no bundle.
  const std::vector<std::pair<std::string_view, std::optional<std::string>>> cases = {
      {"/Applications/Tavik.app/Contents/MacOS/tavik", "/Applications/Tavik.app"},
      {"/a/B.app/Contents/MacOS/x/Contents/MacOS/y", "/a/B.app"},
      {"/a/B.app/Contents/MacOS/", std::nullopt},
      {"/a/B/Contents/MacOS/tavik", std::nullopt},
      {"/Contents/MacOS/tavik", std::nullopt},
      {"/usr/local/bin/tavik", std::nullopt},
      {"/a/B.app/Contents/Resources/tavik", std::nullopt},
  };
  for (const auto& [exe, want] : cases) EXPECT_EQ(AppBundleRoot(exe), want) << exe;
}

TEST(AppBundleTest, PatchesBothVersionKeys) {
  const std::string plist = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
	<key>CFBundleShortVersionString</key>
	<string>0.9.0</string>
	<key>CFBundleVersion</key>

	  <string>0.9.0</string>
	<key>CFBundleName</key><string>Tavik</string>
</dict>
</plist>
)";
  std::string want = plist;
  // The second search finds the other value because the first no longer reads 0.9.0. Everything
  // else, including the blank line between key and string, has to come back unchanged.
  want.replace(want.find("0.9.0"), 5, "1.2.3");
  want.replace(want.find("0.9.0"), 5, "1.2.3");
  // A plain version goes into both keys as it is. In the development case below, 1a2b3c4 read as
  // hexadecimal is 27440068, which becomes the third part of the build number.
  EXPECT_EQ(PatchPlistText(plist, "1.2.3"), want);
  // A development version gets a numeric build from its commit.
  EXPECT_THAT(PatchPlistText(plist, "dev-1a2b3c4"),
              HasSubstr("<key>CFBundleVersion</key>\n\n\t  <string>1.0.27440068</string>"));
}

TEST(AppBundleTest, PatchesOnlyWhatIsThere) {
  struct Case {
    std::string in, want;
  };
  // The search text includes the closing key tag, so CFBundleVersionX does not match. A value runs
  // to the next "<", and unless the closing string tag starts there, as with a<b/> or a text that
  // just ends, the entry is kept.
  const std::vector<Case> cases = {
      // No CFBundleVersion: only the short string changes, nothing is added.
      {"<key>CFBundleShortVersionString</key><string>1</string>",
       "<key>CFBundleShortVersionString</key><string>2.0</string>"},
      // An empty value is replaced too; every occurrence is.
      {"<key>CFBundleVersion</key><string></string><key>CFBundleVersion</key> <string>x</string>",
       "<key>CFBundleVersion</key><string>2.0</string><key>CFBundleVersion</key> <string>2.0</string>"},
      // Not a string element, or markup inside it: left alone.
      {"<key>CFBundleVersion</key><integer>5</integer>", "<key>CFBundleVersion</key><integer>5</integer>"},
      {"<key>CFBundleVersion</key><string>a<b/></string>", "<key>CFBundleVersion</key><string>a<b/></string>"},
      {"<key>CFBundleVersionX</key><string>1</string>", "<key>CFBundleVersionX</key><string>1</string>"},
      {"<key>CFBundleVersion</key><string>1", "<key>CFBundleVersion</key><string>1"},
  };
  for (const Case& c : cases) EXPECT_EQ(PatchPlistText(c.in, "2.0"), c.want) << c.in;
}

TEST(AppBundleTest, SwapInsideABundleUpdatesItsPlist) {
  TempDir dir;
  const std::string plist_text =
      "<key>CFBundleShortVersionString</key>\n<string>1.0</string>\n"
      "<key>CFBundleVersion</key>\n<string>1.0</string>\n";
  // The same layout twice: only the directory ending in ".app" counts as a bundle, so the second
  // plist must stay as written.
  for (std::string_view bundle : {"Tavik.app", "Tavik"}) {
    SCOPED_TRACE(bundle);
    std::string root = dir.File(bundle);
    std::string exe = root + "/Contents/MacOS/tavik";
    std::string plist = root + "/Contents/Info.plist";
    WriteProgram(exe, "old");
    WriteProgram(exe + ".download", "new");
    // Comes after the programs, whose creation also made the Contents directory this file goes
    // into.
    ASSERT_TRUE(WriteFile(plist, plist_text, 0600).has_value());
    ASSERT_TRUE(ReplaceBinary(exe, exe + ".download", "v2.1").has_value());
    Result<std::string> after = ReadFile(plist);
    ASSERT_TRUE(after.has_value());
    if (bundle.ends_with(".app")) {
      // The short string takes the version as given, "v" included, while the build version drops
      // it.
      EXPECT_EQ(*after, "<key>CFBundleShortVersionString</key>\n<string>v2.1</string>\n"
                        "<key>CFBundleVersion</key>\n<string>2.1</string>\n");
      // The patch passes 0644 when writing, but a mode applies only to a file being created, so
      // the existing 0600 stays.
      EXPECT_EQ(fs::status(plist).permissions(), fs::perms(0600));
    } else {
      EXPECT_EQ(*after, plist_text);
    }
  }
}

// What a successor sees of its predecessor.
class HandoffTest : public testing::Test {
 protected:
  // Runs even when a fatal assertion ended the test, so one test's path does not carry over to the
  // next.
  void TearDown() override { SetExecutablePathForTesting(""); }
};

TEST_F(HandoffTest, CleanupRemovesLeftoversBesideTheExecutable) {
  TempDir dir;
  std::string exe = dir.File("tavik");
  WriteProgram(exe, "current");
  WriteProgram(exe + ".old", "previous");
  WriteProgram(exe + ".download", "partial");
  // Shares the prefix but has neither of the two known suffixes, so a clean-up by prefix alone
  // would be caught.
  WriteProgram(exe + ".other", "kept");
  // Must precede the clean-up, which looks for leftovers beside this path instead of beside the
  // test program.
  SetExecutablePathForTesting(exe);
  AwaitParentAndCleanup();  // no parent named: the first start after installing
  EXPECT_TRUE(fs::exists(exe));
  EXPECT_FALSE(fs::exists(exe + ".old"));
  EXPECT_FALSE(fs::exists(exe + ".download"));
  EXPECT_TRUE(fs::exists(exe + ".other"));
}

TEST_F(HandoffTest, AParentThatHasGoneEndsTheWaitAtOnce) {
  pid_t child = ::fork();
  // _exit skips the exit handlers and stdio buffers copied from the test process, which would
  // otherwise run or be written twice.
  if (child == 0) ::_exit(0);
  int status = 0;
  // Reaped before the wait begins, so the process is gone entirely.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitParentExit(child, 10s));
  // Far below the 10 s allowed, so a wait that simply ran to its limit would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, testsupport::Limit(1s));
}

TEST_F(HandoffTest, AParentThatExitsMidWaitIsSeenGone) {
  pid_t child = ::fork();
  if (child == 0) {
    ::usleep(300'000);
    ::_exit(0);
  }
  // Not reaped here: an exited process nobody has reaped yet counts as gone.
  EXPECT_TRUE(WaitParentExit(child, 10s));
  // Reaped only now: during the wait the child became a zombie, whose pid still exists, so a mere
  // check that the pid exists would have reported it alive.
  int status = 0;
  ::waitpid(child, &status, 0);
}

TEST_F(HandoffTest, AParentThatNeverExitsIsWaitedForOnlyUpToTheLimit) {
  pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(WaitParentExit(child, 350ms));
  auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows the whole limit was used; the upper one is loose to allow for a slow
  // machine.
  EXPECT_GE(took, 350ms);
  EXPECT_LT(took, 5s);
  ::kill(child, SIGKILL);
  // Collects the child killed just above, which would otherwise sleep in pause for good, so no
  // zombie is left for later tests.
  int status = 0;
  ::waitpid(child, &status, 0);
}

TEST_F(HandoffTest, TheVariableIsRemovedWhateverItHolds) {
  TempDir dir;
  std::string exe = dir.File("tavik");
  SetExecutablePathForTesting(exe);
  // Empty, not a number, negative, zero, too large for 64 bits, and finally a valid pid. To
  // kill(2), 0 and negative numbers mean process groups rather than one parent.
  for (std::string_view value : {"", "abc", "-5", "0", "99999999999999999999", "1"}) {
    SCOPED_TRACE(value);
    // Written anew each round, since the clean-up of the round before removed it.
    WriteProgram(exe + ".old", "previous");
    ASSERT_TRUE(SetProcessVariable(kParentPidVariable, value).has_value());
    auto start = std::chrono::steady_clock::now();
    // pid 1 never exits, so that case waits out its (short) limit.
    AwaitParentAndCleanup(200ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, testsupport::Limit(5s));
    // Gone from the environment even when the value was unusable, so programs started later do not
    // inherit it.
    EXPECT_EQ(Environment::Process().Lookup(kParentPidVariable), std::nullopt);
    // Holds for pid 1 too: when the wait runs out, the clean-up still takes place.
    EXPECT_FALSE(fs::exists(exe + ".old"));
  }
}

}  // namespace
}  // namespace tavik::update
