/*
 * Holds the formatting, quoting, escaping and error-wrapping functions to fixed expected texts.
 * Tables of cases compare whole strings, so a change in padding, digits or escapes shows up
 * exactly. Quoted texts are also read back through Unquote, and wrapped errors are checked by
 * message and by Is.
 */
#include "base/format.h"
#include "base/utf8.h"

#include <chrono>
#include <limits>

#include <gtest/gtest.h>

namespace tavik {
namespace {

using namespace std::chrono_literals;

// Views of string literals, so a NUL byte inside an input would end it there.
struct QuoteCase {
  std::string_view in, want;
};

class QuoteTest : public testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteTest, MatchesGoStrconvQuote) {
  EXPECT_EQ(Quote(GetParam().in), GetParam().want);
  auto back = Unquote(GetParam().want);
  ASSERT_TRUE(back.has_value());
  // Input that is not valid UTF-8, here the lone 0xff byte, only has to be accepted by Unquote;
  // its bytes are not compared.
  if (utf8::Valid(GetParam().in)) {
    EXPECT_EQ(*back, GetParam().in);
  }
}

// Expected forms as Go 1.22 prints them with %q.
INSTANTIATE_TEST_SUITE_P(
    Escapes, QuoteTest,
    testing::Values(QuoteCase{"", R"("")"}, QuoteCase{"a\"b", R"("a\"b")"},
                    QuoteCase{"back\\slash", R"("back\\slash")"}, QuoteCase{"\t\n\r", R"("\t\n\r")"},
                    QuoteCase{"\a\b\f\v", R"("\a\b\f\v")"}, QuoteCase{"\x01", R"("\x01")"},
                    QuoteCase{"\x7f", R"("\x7f")"}, QuoteCase{"中文", "\"中文\""},
                    QuoteCase{"\xff", R"("\xff")"}, QuoteCase{"\u00ad", R"("\u00ad")"},
                    QuoteCase{"\u2028", R"("\u2028")"}, QuoteCase{"\U0001F600", "\"\U0001F600\""},
                    QuoteCase{"\u00a0", R"("\u00a0")"}, QuoteCase{"é", "\"é\""}),
    [](const testing::TestParamInfo<QuoteCase>& info) { return "case" + std::to_string(info.index); });

TEST(EscapeControlBytesTest, OnlyControlBytesChange) {
  // Owned strings, one with an explicit length of 4, keep the NUL; from a bare literal that input
  // would end at "/a".
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"/视频/a b.mp4", "/视频/a b.mp4"},
      {std::string("/a\0b", 4), "/a\\x00b"},
      {"\t\n\r\a\b\f\v", "\\t\\n\\r\\a\\b\\f\\v"},
      {"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
      // Quotes, backslashes and bytes above ASCII are no control bytes.
      {"\"\\\xff\u00ad", "\"\\\xff\u00ad"},
  };
  for (const auto& [in, want] : cases) {
    // Quoted, so that control bytes stay readable in a failure report.
    SCOPED_TRACE(Quote(in));
    EXPECT_EQ(EscapeControlBytes(in), want);
  }
}

struct FormatCase {
  std::string got, want;
};

TEST(SprintfTest, VerbsAsGoPrintsThem) {
  const Error e("boom");
  // Width counts the sign, so -42 under %05d is "-0042", zeros after the minus. Width and
  // precision count characters, not bytes: "中" takes three bytes yet gets three spaces under %-4s.
  const std::vector<FormatCase> cases = {
      {Sprintf("%s=%d", "a", 5), "a=5"},
      {Sprintf("%v %v %v", 1.5, true, -3), "1.5 true -3"},
      {Sprintf("%q", "x y"), "\"x y\""},
      {Sprintf("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
      {Sprintf("%x %X %#x", 255, 255, 255), "ff FF 0xff"},
      {Sprintf("%x", "hi"), "6869"},
      {Sprintf("%.2f %f %e", 3.14159, 1.0, 1234.5), "3.14 1.000000 1.234500e+03"},
      {Sprintf("%v %v %v", 0.5, 1.0, 95.0), "0.5 1 95"},
      {Sprintf("%v %v %v", 1e-7, 1e21, 100000.0), "1e-07 1e+21 100000"},
      {Sprintf("%v", 123456789.0), "1.23456789e+08"},
      {Sprintf("%v %s", 90s, 750ms), "1m30s 750ms"},
      {Sprintf("%w", e), "boom"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("%s %s", "a"), "a %!s(MISSING)"},
      {Sprintf("%s", "a", 3), "a%!(EXTRA int=3)"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%+v %+d", 7, 7), "7 +7"},
      {Sprintf("%-4s|%4s", "中", "中"), "中   |   中"},
      {Sprintf("%.2s", "中文字"), "中文"},
      {Sprintf("%d", std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Sprintf("%d", std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cases[i].got, cases[i].want);
  }
}

TEST(SprintfTest, GoFloatLayout) {
  // strconv.FormatFloat(v, 'g', -1, 64) with %v's exponent threshold.
  EXPECT_EQ(FormatFloat(0.1 + 0.2), "0.30000000000000004");
  EXPECT_EQ(FormatFloat(100), "100");
  EXPECT_EQ(FormatFloat(1e6), "1e+06");
  // Exponent 20 is below the bound of 21 and prints in full; 1e21 reaches it and switches form. At
  // the low end -6 is still plain and -7 is not.
  EXPECT_EQ(FormatFloatShortest(1e20, -6, 21), "100000000000000000000");
  EXPECT_EQ(FormatFloatShortest(1e21, -6, 21), "1e+21");
  EXPECT_EQ(FormatFloatShortest(0.000001, -6, 21), "0.000001");
  EXPECT_EQ(FormatFloatShortest(1e-7, -6, 21), "1e-07");
  // A float32 prints its own shortest digits, not those of its double value.
  EXPECT_EQ(FormatFloatShortest(0.1f, -6, 21), "0.1");
  // Widening keeps the float's exact value, which is not the double nearest 0.1, so more digits
  // are needed.
  EXPECT_EQ(FormatFloatShortest(static_cast<double>(0.1f), -6, 21), "0.10000000149011612");
  EXPECT_EQ(FormatFloatShortest(3e38f, -6, 21), "3e+38");
  EXPECT_EQ(FormatFloat(0.0001), "0.0001");
  EXPECT_EQ(FormatFloat(0.00001), "1e-05");
  EXPECT_EQ(FormatFloat(-2.5e-300), "-2.5e-300");
  EXPECT_EQ(FormatFloat(0.0), "0");
}

TEST(ErrorfTest, WrapsEveryWOperand) {
  const Error a = Error::Sentinel("a");
  const Error b = Error::Sentinel("b");
  Error e = Errorf("%s: %w: %w", "p", a, b);
  EXPECT_EQ(e.message(), "p: a: b");
  EXPECT_TRUE(Is(e, a));
  EXPECT_TRUE(Is(e, b));
  // %v prints the message but does not wrap.
  Error v = Errorf("%v", a);
  EXPECT_FALSE(Is(v, a));
}

TEST(UnquoteTest, RejectsBadSyntax) {
  for (std::string_view bad : {"", "\"", "\"abc", "'ab'", "\"\\q\"", "\"\\u12\"", "\"a\"b\""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Unquote(bad).has_value());
  }
  // Back-quoted text is raw: the backslash and the n stay two characters.
  EXPECT_EQ(*Unquote("`a\\n`"), "a\\n");
  // Octal 101 is 65, the letter A.
  EXPECT_EQ(*Unquote(R"("\u4e2d\101")"), "中A");
}

}  // namespace
}  // namespace tavik
