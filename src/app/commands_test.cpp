// The executable's exit statuses and where its texts go, run as a child in
// a scratch home.
#include "app/commands.h"

#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app_test_support.h"
#include "app/build_info.h"
#include "app/usage.h"

namespace tavik::app {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::CliHome;
using testing::CliRun;

// Picks which stream a case is checked on and how strictly: usage and version text must be the
// whole of standard output, while flag and failure texts are searched for within standard error.
enum class Where { kUsageOut, kFlagsErr, kFailErr, kVersionOut };

struct StatusCase {
  std::string name;
  std::vector<std::string> args;
  int status;
  Where where;
  std::string text = "";  // expected in the stream named by `where`
};

class ExitStatusTest : public ::testing::TestWithParam<StatusCase> {};

// The status is compared for every case, with both streams shown on a mismatch; the switch then
// checks the text.
TEST_P(ExitStatusTest, StatusAndStream) {
  const StatusCase& c = GetParam();
  CliHome home;
  // An update channel that is off fails before any network access.
  CliRun r = home.Run(c.args, {{"TAVIK_UPDATE_URL", "off"}});
  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  switch (c.where) {
    case Where::kUsageOut:
      EXPECT_EQ(r.out, UsageText(Version()));
      EXPECT_EQ(r.err, "");
      break;
    case Where::kFlagsErr:
      // Both a parse error and a command's own -h end up here: the flag list goes to standard
      // error and standard output stays empty.
      EXPECT_EQ(r.out, "");
      EXPECT_THAT(r.err, HasSubstr(c.text));
      EXPECT_THAT(r.err, HasSubstr("Usage of "));
      break;
    case Where::kFailErr:
      // ExitStatus adds the mark and the line end, so `text` is the bare error message and has to
      // fill its line. Standard output is left unchecked.
      EXPECT_THAT(r.err, HasSubstr("❌ " + c.text + "\n"));
      break;
    case Where::kVersionOut:
      EXPECT_EQ(r.out, "tavik " + Version() + "\n");
      break;
  }
}

// "help" and "-h" as the first word are looked up as command names, match none and give 2, whereas
// "doctor -h" reaches the command's flag parser and gives 0.
INSTANTIATE_TEST_SUITE_P(
    Table, ExitStatusTest,
    ::testing::Values(
        StatusCase{"NoArguments", {}, 2, Where::kUsageOut},
        StatusCase{"Unknown", {"frobnicate"}, 2, Where::kUsageOut},
        StatusCase{"Help", {"help"}, 2, Where::kUsageOut},
        StatusCase{"DashH", {"-h"}, 2, Where::kUsageOut},
        StatusCase{"Empty", {""}, 2, Where::kUsageOut},
        StatusCase{"PsnOutsideBundle", {"-psn_0_42"}, 2, Where::kUsageOut},
        StatusCase{"Version", {"version"}, 0, Where::kVersionOut},
        StatusCase{"DoctorUnknownFlag", {"doctor", "-x"}, 2, Where::kFlagsErr,
                   "flag provided but not defined: -x\nUsage of doctor:\n  -fix\n"},
        StatusCase{"UpdateBadSwitch", {"update", "--check=maybe"}, 2, Where::kFlagsErr,
                   "invalid boolean value \"maybe\" for -check: parse error\n"},
        StatusCase{"DoctorHelp", {"doctor", "-h"}, 0, Where::kFlagsErr, "Usage of doctor:\n  -fix\n    \t"},
        StatusCase{"UpdateOff", {"update"}, 1, Where::kFailErr, "更新通道已停用（TAVIK_UPDATE_URL=off）"}),
    [](const auto& info) { return info.param.name; });

TEST(VersionCommandTest, DevelopmentBuildCarriesRevision) {
  CliHome home;
  CliRun r = home.Run({"version"});
  ASSERT_EQ(r.status, 0);
  // These are the test binary's own build settings, used to decide which form the child must
  // print. A dirty checkout may give "tavik dev-0a1b2c3-dirty".
  if (BuiltinVersion() == "dev" && EmbeddedBuildSettings().contains("vcs.revision")) {
    // Built from a git checkout: "dev-" and 7 revision characters.
    EXPECT_TRUE(std::regex_match(r.out, std::regex("tavik dev-[0-9a-f]{7}(-dirty)?\n"))) << r.out;
  } else {
    // With no revision, or with a version other than "dev", the built-in version is printed
    // unchanged.
    EXPECT_EQ(r.out, "tavik " + std::string(BuiltinVersion()) + "\n");
  }
}

}  // namespace
}  // namespace tavik::app
