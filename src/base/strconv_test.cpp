/*
 * Checks the parsers through tables of input and expected result. Success tables compare the
 * value; failure tables compare the full message and the sentinel the error wraps. Every loop
 * asserts on has_value first, since the lines after it read the value or the error, and
 * SCOPED_TRACE names the input of a failing row.
 */
#include "base/strconv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tavik::strconv {
namespace {

struct AtoiCase {
  std::string_view in;
  int64_t want;
};

// The minimum has the magnitude 2^63, one more than the maximum, and takes a branch of its own in
// Atoi.
TEST(AtoiTest, ParsesSignedDecimal) {
  const AtoiCase cases[] = {
      {"0", 0},
      {"7", 7},
      {"+7", 7},
      {"-560", -560},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
  };
  for (const AtoiCase& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = Atoi(c.in);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
}

// Shared by the Atoi and the float failure tests; range is true where the error must wrap
// ErrRange.
struct ParseErrorCase {
  std::string_view in;
  std::string_view message;
  bool range;
};

// 9223372036854775808 passes the digit loop, as its magnitude is 2^63, and is turned down
// afterwards for lacking a minus sign. In the last row the nineteenth 9 already overflows, so the
// x is not reached and the error is one of range.
TEST(AtoiTest, FailsWithGoTexts) {
  for (const ParseErrorCase& c : {
           ParseErrorCase{"", R"(strconv.Atoi: parsing "": invalid syntax)", false},
           ParseErrorCase{"-", R"(strconv.Atoi: parsing "-": invalid syntax)", false},
           ParseErrorCase{" 7", R"(strconv.Atoi: parsing " 7": invalid syntax)", false},
           ParseErrorCase{"7.0", R"(strconv.Atoi: parsing "7.0": invalid syntax)", false},
           ParseErrorCase{"1_000", R"(strconv.Atoi: parsing "1_000": invalid syntax)", false},
           ParseErrorCase{"9223372036854775808",
                     R"(strconv.Atoi: parsing "9223372036854775808": value out of range)", true},
           ParseErrorCase{"-9223372036854775809",
                     R"(strconv.Atoi: parsing "-9223372036854775809": value out of range)", true},
           ParseErrorCase{"99999999999999999999x",
                     R"(strconv.Atoi: parsing "99999999999999999999x": value out of range)", true},
       }) {
    SCOPED_TRACE(c.in);
    auto r = Atoi(c.in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(Is(r.error(), ErrRange), c.range);
    EXPECT_EQ(Is(r.error(), ErrSyntax), !c.range);
  }
}

struct FloatCase {
  std::string_view in;
  float want;
};

// The long decimal is the largest float written out in full and must not count as an overflow.
// 1e-50 has the magnitude 1 - 50 = -49, which the parser takes for an underflow.
TEST(ParseFloat32Test, RoundsToNearestFloat) {
  for (const FloatCase& c : {
           FloatCase{"0.1", 0.1f}, FloatCase{"-8.311879", -8.311879f}, FloatCase{"+.5", 0.5f},
           FloatCase{"1.", 1.0f}, FloatCase{"1e-3", 1e-3f}, FloatCase{"2E+2", 200.0f},
           FloatCase{"1e-40", 1e-40f},  // a subnormal float
           FloatCase{"1e-50", 0.0f},    // underflows to zero without an error
           FloatCase{"3.40282346638528859811704183484516925440e+38",
                     std::numeric_limits<float>::max()},
           FloatCase{"0x1.8p1", 3.0f}, FloatCase{"inf", std::numeric_limits<float>::infinity()},
           FloatCase{"-Infinity", -std::numeric_limits<float>::infinity()},
       }) {
    SCOPED_TRACE(c.in);
    auto r = ParseFloat32(c.in);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
  // Kept out of the table because a NaN is unequal to itself.
  auto nan = ParseFloat32("NaN");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
  // Negative zero compares equal to zero, so the sign bit is what shows that the minus survived
  // the underflow.
  auto neg_zero = ParseFloat32("-1e-60");
  ASSERT_TRUE(neg_zero.has_value());
  EXPECT_TRUE(std::signbit(*neg_zero));
}

// 1e fails because from_chars stops after the 1 and leaves the e unread. 3.4028236e38 lies just
// past the largest float, with the magnitude 1 + 38 = 39, and so is a range error.
TEST(ParseFloat32Test, FailsWithGoTexts) {
  for (const ParseErrorCase& c : {
           ParseErrorCase{"", R"(strconv.ParseFloat: parsing "": invalid syntax)", false},
           ParseErrorCase{" 1", R"(strconv.ParseFloat: parsing " 1": invalid syntax)", false},
           ParseErrorCase{"1,", R"(strconv.ParseFloat: parsing "1,": invalid syntax)", false},
           ParseErrorCase{"1e", R"(strconv.ParseFloat: parsing "1e": invalid syntax)", false},
           ParseErrorCase{".", R"(strconv.ParseFloat: parsing ".": invalid syntax)", false},
           ParseErrorCase{"-nan", R"(strconv.ParseFloat: parsing "-nan": invalid syntax)", false},
           ParseErrorCase{"infin", R"(strconv.ParseFloat: parsing "infin": invalid syntax)", false},
           ParseErrorCase{"0x1.8", R"(strconv.ParseFloat: parsing "0x1.8": invalid syntax)", false},
           ParseErrorCase{"3.4028236e38",
                     R"(strconv.ParseFloat: parsing "3.4028236e38": value out of range)", true},
           ParseErrorCase{"-1e39", R"(strconv.ParseFloat: parsing "-1e39": value out of range)", true},
       }) {
    SCOPED_TRACE(c.in);
    auto r = ParseFloat32(c.in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(Is(r.error(), ErrRange), c.range);
  }
}

// 1e300 would overflow a float, which shows that the value is not narrowed on the way; 1e309 is
// beyond a double too.
TEST(ParseFloat64Test, KeepsDoubleRange) {
  auto r = ParseFloat64("1e300");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 1e300);
  EXPECT_FALSE(ParseFloat64("1e309").has_value());
}

}  // namespace
}  // namespace tavik::strconv
