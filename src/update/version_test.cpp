/*
 * Checks the version functions through tables of inputs and expected results, covering the edges
 * where parsing, ordering and the bundle number change their answer. Each loop names its input on
 * failure, by a scoped trace or a streamed message, so one bad row can be found without stopping
 * the others. The time fallback has no fixed result and is checked against clock readings taken
 * around the call.
 */
#include "update/version.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavik::update {
namespace {

struct ParseCase {
  std::string_view text;
  std::optional<std::vector<int64_t>> want;
};

// The two 19-digit rows sit on either side of the 64-bit limit: INT64_MAX parses and the next
// integer is rejected instead of wrapping. "vv1" fails because a single "v" is dropped.
TEST(VersionTest, ParsesDottedNonNegativeIntegers) {
  const std::vector<ParseCase> cases = {
      {"1.2.3", std::vector<int64_t>{1, 2, 3}},
      {"  v0.1.4\n", std::vector<int64_t>{0, 1, 4}},
      {"+3.-0", std::vector<int64_t>{3, 0}},
      {"9223372036854775807", std::vector<int64_t>{INT64_MAX}},
      {"10", std::vector<int64_t>{10}},
      {"", std::nullopt},
      {"v", std::nullopt},
      {"dev", std::nullopt},
      {"1..2", std::nullopt},
      {"1.2.", std::nullopt},
      {"1.2.3-beta", std::nullopt},
      {"V1.2.0", std::nullopt},
      {"vv1", std::nullopt},
      {"1.-1", std::nullopt},
      {"1. 2", std::nullopt},
      {"9223372036854775808", std::nullopt},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseVersion(c.text), c.want);
    EXPECT_EQ(ComparableVersion(c.text), c.want.has_value());
  }
}

struct CompareCase {
  std::string_view a, b;
  int want;
};

// The pair 1.9 and 1.10 guards against comparing as text, where "9" would sort after "10". For
// "v2" against "1.99.99" the first position decides and the rest is not looked at.
TEST(VersionTest, ComparesPositionByPosition) {
  const std::vector<CompareCase> cases = {
      {"1.2", "1.2.0", 0},    {"1.9", "1.10", -1},      {"1.10", "1.9", 1},
      {"v2", "1.99.99", 1},   {"0.1.4", "0.1.5", -1},   {"1.2.0.1", "1.2", 1},
      {"dev", "1.0", 0},      {"1.0", "dev-abc", 0},    {"", "1.0", 0},
      {"1.2.3-beta", "9", 0},
  };
  for (const CompareCase& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want);
  }
}

TEST(VersionTest, TellsDisabledAddresses) {
  for (std::string_view on : {"  OFF ", "Disabled", "none", "\toff\n"}) {
    EXPECT_TRUE(IsDisabledURL(on)) << on;
  }
  // The whole trimmed text has to match, so "offline" and an address ending in "off" do not count.
  for (std::string_view off : {"", "  ", "https://example.com/off", "no", "offline"}) {
    EXPECT_FALSE(IsDisabledURL(off)) << off;
  }
}

TEST(VersionTest, DottedInts) {
  for (std::string_view yes : {"1", "0.1.4", "10.20.30"}) EXPECT_TRUE(internal::DottedInts(yes)) << yes;
  // "+1" is refused here although ParseVersion accepts a sign, since the text is passed on
  // unchanged as a bundle version.
  for (std::string_view no : {"", "1.2.3.4", "1..2", "1.2.", "+1", "1a", " 1"}) {
    EXPECT_FALSE(internal::DottedInts(no)) << no;
  }
}

// "abcdef" is exactly six digits, the shortest run that counts.
TEST(VersionTest, BundleBuildVersionOfReleasesAndCommits) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"0.1.4", "0.1.4"},
      {"v0.1.4", "0.1.4"},
      {"V2.0", "2.0"},
      {"vV3", "3"},
      // "de" is too short a run; 0x1a2b3c4 = 27440068.
      {"dev-1a2b3c4-dirty", "1.0.27440068"},
      // Only the first eight digits of a long run count: 0xdeadbeef.
      {"build-DEADBEEF99", "1.0.3735928559"},
      {"abcdef", "1.0.11259375"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(BundleBuildVersion(in), want) << in;
}

TEST(VersionTest, BundleBuildVersionFallsBackToTheTime) {
  auto now = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // None of these has a run of six hexadecimal digits: four parts are too many for DottedInts, and
  // the longest runs elsewhere are "de" and "c1".
  for (std::string_view in : {"1.2.3.4", "dev", "v1.2.3-rc1"}) {
    SCOPED_TRACE(in);
    // Reading the clock before and after keeps the test steady when a second ticks over during the
    // call.
    int64_t before = now();
    std::string got = BundleBuildVersion(in);
    int64_t after = now();
    // ASSERT ends the test here on a wrong prefix, before the text after those four characters is
    // converted to a number.
    ASSERT_TRUE(got.starts_with("1.0.")) << got;
    int64_t n = std::stoll(got.substr(4));
    EXPECT_GE(n, before);
    EXPECT_LE(n, after);
  }
}

}  // namespace
}  // namespace tavik::update
