/*
 * Checks the tolerant readers, the money conversions and the nonce, and also appendQuery, which
 * builds request addresses. Most tests are tables of input and expected result. Values that stand
 * for platform replies go through ParseReply, so numbers keep their text; values built directly
 * from a double exercise the other branch of the readers.
 */
#include "adsync/flex.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "adsync/api_client.h"
#include "platform/json/parse.h"

namespace tavik::adsync {
namespace {

// A value as a reply carries it: numbers keep their text.
json::Value Reply(std::string_view text) { return ParseReply(text).value(); }

struct QueryCase {
  std::string base;
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string want;
};

TEST(AppendQueryTest, EncodesLikeGoWithSortedKeysAndSkippedEmptyValues) {
  // Empty values are skipped before duplicates are resolved: k=1 then k=2 gives 2, but k=1 then an
  // empty k keeps 1. Keys sort by byte, so "B" comes before "a". The base decides the joiner, "&"
  // when it already has a query and "?" otherwise, and with nothing to add it stays unchanged.
  const QueryCase cases[] = {
      {"https://x/a?x=1", {{"b", ""}, {"c", "2 3"}}, "https://x/a?x=1&c=2+3"},
      {"https://x/a", {{"b", ""}}, "https://x/a"},
      {"https://x/a", {}, "https://x/a"},
      {"https://x/a", {{"z", "1"}, {"a", "2"}, {"B", "3"}}, "https://x/a?B=3&a=2&z=1"},
      {"https://x/a", {{"k", "1"}, {"k", "2"}}, "https://x/a?k=2"},
      {"https://x/a", {{"k", "1"}, {"k", ""}}, "https://x/a?k=1"},
      {"https://x/a", {{"q", "a/b?c&d=e~f_g.h-i"}}, "https://x/a?q=a%2Fb%3Fc%26d%3De~f_g.h-i"},
      {"https://x/a", {{"q", "[\"ad_id\"]"}}, "https://x/a?q=%5B%22ad_id%22%5D"},
      {"https://x/a", {{"名", "值 *+"}}, "https://x/a?%E5%90%8D=%E5%80%BC+%2A%2B"},
  };
  for (const QueryCase& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(appendQuery(c.base, c.pairs), c.want);
  }
  // The flat form reads keys and values alternately, and a last key without a value is dropped.
  EXPECT_EQ(appendQuery("https://x/a", {"b", "1", "dangling"}), "https://x/a?b=1");
}

TEST(ParseDecimalMicrosTest, ConvertsExactDecimalsWithoutRounding) {
  // 9223372036854.775807 is the largest int64_t once scaled. 9223372036855 would scale to
  // 9223372036855000000, which is beyond it, so it reads as 0 and doesn't saturate as the money
  // conversions do.
  const std::pair<std::string, int64_t> cases[] = {
      {"12.5", 12'500'000},     {"-0.25", -250'000},        {".5", 500'000},
      {"3", 3'000'000},         {"1.23456789", 1'234'567},  {"1e3", 0},
      {"-12.3456789", -12'345'678}, {"", 0},               {"abc", 0},
      {"  7.1 ", 7'100'000},    {"9223372036854.775807", 9'223'372'036'854'775'807},
      {"9223372036855", 0},     {"-", 0},                   {"1.2.3", 0},
      {"0.000001", 1},          {"0.0000009", 0},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(parseDecimalMicros(in), want);
  }
}

TEST(FlexReadersTest, ReadNumbersTextsAndBooleans) {
  struct Case {
    std::string json;
    int64_t i;
    double f;
    std::string s;
  };
  // One value can read differently by reader: " 12abc" is 12 as an integer, since the leading
  // digits count, but 0 as a float, since the whole text must parse. Twenty nines overflow the
  // integer to 0, yet the float and the text keep the amount.
  const Case cases[] = {
      {R"("42")", 42, 42, "42"},
      {"42.9", 42, 42.9, "42.9"},
      {"-42.9", -42, -42.9, "-42.9"},
      {"true", 1, 0, ""},
      {"false", 0, 0, ""},
      {"null", 0, 0, ""},
      {"[1]", 0, 0, ""},
      {R"(" 12abc")", 12, 0, " 12abc"},
      {R"("-7.5")", -7, -7.5, "-7.5"},
      {R"("abc")", 0, 0, "abc"},
      {"5", 5, 5, "5"},
      {"0.5", 0, 0.5, "0.5"},
      {"1e3", 1000, 1000, "1e3"},
      // A 19-digit id keeps every digit, as a number and as text.
      {"1234567890123456789", 1234567890123456789, 1234567890123456789.0, "1234567890123456789"},
      {R"("1234567890123456789")", 1234567890123456789, 1234567890123456789.0, "1234567890123456789"},
      {"99999999999999999999", 0, 1e20, "99999999999999999999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    json::Value v = Reply(c.json);
    EXPECT_EQ(flexInt64(v), c.i);
    EXPECT_DOUBLE_EQ(flexFloat64(v), c.f);
    EXPECT_EQ(flexString(v), c.s);
  }
  EXPECT_EQ(flexInt64(nullptr), 0);
  EXPECT_EQ(flexString(nullptr), "");
}

TEST(FlexReadersTest, ComputedDoublesPrintInShortestFixedForm) {
  // These doubles carry no source text, so flexString has to format them. 0.1 + 0.2 needs 17
  // digits to read back as the same double.
  const std::pair<double, std::string> cases[] = {
      {12.0, "12"}, {12.5, "12.5"}, {0.5, "0.5"}, {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"}, {-0.25, "-0.25"}, {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& [d, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(flexString(json::Value(d)), want);
  }
  EXPECT_EQ(flexInt64(json::Value(42.9)), 42);
  // 1e21 lies above 2^63, about 9.2e18, so it reads as 0.
  EXPECT_EQ(flexInt64(json::Value(1e21)), 0);
}

TEST(MoneyTest, RoundsHalvesAwayFromZero) {
  const struct {
    std::string json;
    int64_t yuan, fen;
  } cases[] = {
      {R"("0.0000005")", 1, 0},
      {R"("-0.0000005")", -1, 0},
      {"123", 123'000'000, 1'230'000},
      {R"("12.34")", 12'340'000, 123'400},
      {"-0.5", -500'000, -5'000},
      {R"("-0.00005")", -50, -1},
      {"0.00005", 50, 1},
      {R"("x")", 0, 0},
      {"1e21", INT64_MAX, INT64_MAX},
      {"-1e21", INT64_MIN, INT64_MIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    json::Value v = Reply(c.json);
    EXPECT_EQ(yuanToMicros(v), c.yuan);
    EXPECT_EQ(fenToMicros(v), c.fen);
  }
}

TEST(RandomNonceTest, IsSixteenLowercaseHexDigitsAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string n = randomNonce();
    ASSERT_EQ(n.size(), 16u);
    for (char c : n) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << n;
    seen.insert(n);
  }
  // With 64 random bits a repeat among 50 draws is practically impossible, so a duplicate points
  // to a broken source.
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace tavik::adsync
