/*
 * Pins down the text form of durations, the accepted grammar, the exact error messages and the
 * rounding rule. Most tests walk a table of inputs and expected results, and one sends formatted
 * values back through the parser.
 */
#include "base/duration.h"

#include <chrono>

#include <gtest/gtest.h>

namespace tavik {
namespace {

using namespace std::chrono_literals;

// Covers the edges of each form: zero seconds stay after minutes (15m0s), trailing zeros of a
// fraction go, and the lowest int64 has a magnitude that int64 itself cannot hold.
TEST(DurationTest, FormatsAsGo) {
  struct Case { Duration d; std::string_view want; };
  const Case cases[] = {
      {0ns, "0s"}, {1ns, "1ns"}, {1100ns, "1.1µs"}, {2200us, "2.2ms"},
      {750ms, "750ms"}, {3300ms, "3.3s"}, {90s, "1m30s"}, {4min + 5s, "4m5s"},
      {5h + 6min + 7001ms, "5h6m7.001s"}, {-1500ms, "-1.5s"}, {15min, "15m0s"},
      {Duration(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
}

// The micro sign and the Greek letter mu are different characters with different bytes, and both
// must be read as microseconds.
TEST(DurationTest, ParsesGoGrammarWithoutDays) {
  struct Case { std::string_view in; Duration want; };
  const Case cases[] = {
      {"0", 0ns}, {"5s", 5s}, {"15m", 15min}, {"1h30m", 90min}, {"1.5h", 90min},
      {"-2s", -2s}, {"+3ms", 3ms}, {"10us", 10us}, {"10µs", 10us}, {"10μs", 10us},
      {"7ns", 7ns}, {".5s", 500ms}, {"1.s", 1s}, {"2h45m30.25s", 2h + 45min + 30250ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseDuration(c.in);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(DurationTest, RejectsWithGoMessages) {
  struct Case { std::string_view in, msg; };
  // The last two fail at different checks: twenty nines overflow while digits are read, whereas
  // 3000000 fits and fails only when scaled to hours. In 1.5.5s the second dot stands where a unit
  // is due.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"abc", R"(time: invalid duration "abc")"},
      {"5", R"(time: missing unit in duration "5")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1.5.5s", R"(time: missing unit in duration "1.5.5s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.msg);
  }
}

TEST(DurationTest, FormatThenParseRoundTrips) {
  // The last value prints as 1h0m0.000000001s, so a single nanosecond must survive the fraction
  // arithmetic.
  for (Duration d : {Duration(1), Duration(999), Duration(123456789), Duration(3600000000001)}) {
    auto back = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, d);
  }
}

TEST(RoundDurationTest, MillisecondsAsElapsedTimesPrint) {
  using namespace std::chrono_literals;
  struct Case {
    Duration in;
    std::string want;
  } cases[] = {
      {5s, "5s"},
      {1250ms, "1.25s"},
      {120s, "2m0s"},
      {62345ms, "1m2.345s"},
      {3605s, "1h0m5s"},
      {345ms, "345ms"},
      {Duration::zero(), "0s"},
      {999600us, "1s"},
      {1500us, "2ms"},   // halfway away from zero
      {1499us, "1ms"},
      {-1500us, "-2ms"},
  };
  // 999600us has a remainder of 600us, so it rounds up and prints in the next larger unit, 1s.
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDuration(RoundDuration(c.in, 1ms)), c.want) << c.in.count();
  }
  EXPECT_EQ(RoundDuration(1234ns, Duration::zero()), 1234ns);
  // The remainder of 775807 ns calls for rounding up, which would overflow, so the maximum comes
  // back.
  EXPECT_EQ(RoundDuration(Duration::max(), 1ms), Duration::max());
}

}  // namespace
}  // namespace tavik
