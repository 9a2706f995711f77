/*
 * Tests the bundle rules with literal paths and an in-memory file reader, so no real bundle or
 * macOS system is needed. One table covers path recognition and another the final argument list,
 * which also exercises BundleCommand through BundleArgs.
 */
#include "app/bundle.h"

#include <map>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavik::app {
namespace {

using ::testing::ElementsAreArray;

struct PathCase {
  std::string exe;
  bool bundle;
};

class InAppBundleTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(InAppBundleTest, MatchesAppContentsMacOS) {
  EXPECT_EQ(InAppBundle(GetParam().exe), GetParam().bundle) << GetParam().exe;
}

// The rejected paths fail at different levels: /opt/MacOS/tavik because the directory above MacOS
// is "opt", /opt/Contents/MacOS/tavik because "/opt" does not end in ".app". A path ending at
// MacOS fails too, since its last part is taken as the file and the parent is then Contents.
INSTANTIATE_TEST_SUITE_P(
    Paths, InAppBundleTest,
    ::testing::Values(PathCase{"/Applications/Tavik.app/Contents/MacOS/tavik", true},
                      PathCase{"/Applications/My Tools.app/Contents/MacOS/tavik", true},
                      PathCase{"/a/Tavik.app/Contents/x/../MacOS/tavik", true},  // cleaned first
                      PathCase{"/opt/MacOS/tavik", false},
                      PathCase{"/opt/Contents/MacOS/tavik", false},
                      PathCase{"/a/Tavik.APP/Contents/MacOS/tavik", false},  // case as written
                      PathCase{"/a/Tavik.app/contents/MacOS/tavik", false},
                      PathCase{"/a/Tavik.app/Contents/MacOS", false},
                      PathCase{"/usr/local/bin/tavik", false},
                      PathCase{"", false}));

// An absolute path ignores the start directory, and an empty one must not turn into the directory
// itself.
TEST(AbsExecutablePathTest, JoinsRelativeToStartDirectory) {
  EXPECT_EQ(AbsExecutablePath("./Tavik.app/Contents/MacOS/tavik", "/Users/u"),
            "/Users/u/Tavik.app/Contents/MacOS/tavik");
  EXPECT_EQ(AbsExecutablePath("bin/tavik", "/w"), "/w/bin/tavik");
  EXPECT_EQ(AbsExecutablePath("/x/tavik", "/w"), "/x/tavik");
  EXPECT_EQ(AbsExecutablePath("", "/w"), "");
}

// Info.plist files by path; a missing entry cannot be read.
FileReader Plists(std::map<std::string, std::string> files) {
  // The map is moved into the returned function, so the reader does not depend on the caller's
  // copy staying alive.
  return [files = std::move(files)](const std::string& p) -> Result<std::string> {
    auto it = files.find(p);
    if (it == files.end()) return Fail(Error::FromErrno("open", p, ENOENT));
    return it->second;
  };
}

constexpr char kExe[] = "/Applications/Tavik.app/Contents/MacOS/tavik";
// Must be the path BundleCommand derives from kExe. If only one of the two changes, the lookup
// fails and the cases expecting "serve" get "desktop".
constexpr char kPlist[] = "/Applications/Tavik.app/Contents/Info.plist";

struct ArgsCase {
  // Used as the generated test's name, so it must be unique in the table and hold only letters,
  // digits or underscores.
  std::string name;
  std::string exe;
  std::optional<std::string> plist;  // none: unreadable
  std::vector<std::string> args;
  std::vector<std::string> want;
};

class BundleArgsTest : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(BundleArgsTest, PicksTheBundleCommand) {
  const ArgsCase& c = GetParam();
  std::map<std::string, std::string> files;
  // Without a plist the map stays empty and the read fails, which is how the unreadable case is
  // made.
  if (c.plist) files[kPlist] = *c.plist;
  EXPECT_THAT(BundleArgs(c.args, c.exe, Plists(files)), ElementsAreArray(c.want));
}

const std::string kDaemonPlist = "<key>CFBundleIdentifier</key><string>com.tavik.daemon</string>";
const std::string kDesktopPlist = "<key>CFBundleIdentifier</key><string>com.tavik.desktop</string>";

// The first three cases differ only in the plist and show how the command is chosen.
// "PsnWithMoreKept" has two arguments, so the rule for a single "-psn" argument does not apply.
// The last three have a path outside a bundle, where even an empty list comes back as it was.
INSTANTIATE_TEST_SUITE_P(
    Cases, BundleArgsTest,
    ::testing::Values(
        ArgsCase{"TrayBundleServes", kExe, kDaemonPlist, {}, {"serve"}},
        ArgsCase{"WindowedBundleOpensDesktop", kExe, kDesktopPlist, {}, {"desktop"}},
        ArgsCase{"UnreadablePlistOpensDesktop", kExe, std::nullopt, {}, {"desktop"}},
        ArgsCase{"ProcessSerialNumberReplaced", kExe, kDaemonPlist, {"-psn_0_42"}, {"serve"}},
        ArgsCase{"RealCommandKept", kExe, kDaemonPlist, {"doctor"}, {"doctor"}},
        ArgsCase{"PsnWithMoreKept", kExe, kDaemonPlist, {"-psn_0_42", "x"}, {"-psn_0_42", "x"}},
        ArgsCase{"OutsideKeepsPsn", "/usr/bin/tavik", kDaemonPlist, {"-psn_0_42"}, {"-psn_0_42"}},
        ArgsCase{"OutsideKeepsNothing", "/usr/bin/tavik", kDaemonPlist, {}, {}},
        ArgsCase{"UnknownPathNoBundle", "", kDaemonPlist, {}, {}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tavik::app
