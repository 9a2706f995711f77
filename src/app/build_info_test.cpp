/*
 * Checks version stamping twice: with made-up settings in a table, and with those recorded in the
 * test binary itself. The second check compares Version() with a fresh StampVersion call, so it
 * holds for release and development builds alike.
 */
#include "app/build_info.h"

#include <gtest/gtest.h>

namespace tavik::app {
namespace {

struct StampCase {
  std::string builtin;
  BuildSettings settings;
  std::string want;
};

class StampVersionTest : public ::testing::TestWithParam<StampCase> {};

TEST_P(StampVersionTest, ExtendsOnlyDev) {
  const StampCase& c = GetParam();
  EXPECT_EQ(StampVersion(c.builtin, c.settings), c.want);
}

// The length limit is tried on both sides: 7 characters are stamped, 6 leave "dev" alone even with
// modified set. "TRUE" adds no suffix because the comparison is case-sensitive, and "dev-x" is
// kept because only the exact text "dev" is extended.
INSTANTIATE_TEST_SUITE_P(
    Settings, StampVersionTest,
    ::testing::Values(
        StampCase{"dev", {{"vcs.revision", "1a2b3c4d5e6f"}, {"vcs.modified", "false"}}, "dev-1a2b3c4"},
        StampCase{"dev", {{"vcs.revision", "1a2b3c4d5e6f"}, {"vcs.modified", "true"}}, "dev-1a2b3c4-dirty"},
        StampCase{"dev", {{"vcs.revision", "1a2b3c4"}}, "dev-1a2b3c4"},
        StampCase{"dev", {{"vcs.revision", "1a2b3c"}, {"vcs.modified", "true"}}, "dev"},  // too short
        StampCase{"dev", {{"vcs.revision", "1a2b3c4d"}, {"vcs.modified", "TRUE"}}, "dev-1a2b3c4"},
        StampCase{"dev", {}, "dev"},
        StampCase{"0.1.4", {{"vcs.revision", "1a2b3c4d5e6f"}, {"vcs.modified", "true"}}, "0.1.4"},
        StampCase{"dev-x", {{"vcs.revision", "1a2b3c4d5e6f"}}, "dev-x"}));

TEST(BuildInfoTest, ThisBuildRecordsItsRevision) {
  BuildSettings s = EmbeddedBuildSettings();
  // Built from a git checkout here; a build from an exported tree has none.
  if (auto rev = s.find("vcs.revision"); rev != s.end()) {
    // A full SHA-1 commit name is expected here, although StampVersion accepts any revision of 7
    // characters or more.
    EXPECT_EQ(rev->second.size(), 40u);
    EXPECT_EQ(rev->second.find_first_not_of("0123456789abcdef"), std::string::npos);
    ASSERT_TRUE(s.contains("vcs.modified"));
  }
  EXPECT_EQ(Version(), StampVersion(BuiltinVersion(), s));
}

}  // namespace
}  // namespace tavik::app
