/*
 * Checks the JSON form of the records in both directions. Whole texts are compared when encoding,
 * so key order and extra keys count as much as the values; decoding is compared through the
 * records' own operator==.
 */
#include "config/records.h"

#include <gtest/gtest.h>

namespace tavik::config {
namespace {

TEST(RecordsTest, JsonNamesAndOmissions) {
  struct Case {
    const char* name;
    Result<std::string> got;
    std::string_view want;
  };
  // Marshal runs while the table is built; a failed call stays as an error in got until the loop
  // reports it.
  const Case cases[] = {
      {"empty check keeps both keys", json::Marshal(MCPAuth{}), R"({"enabled":false,"keys":[]})"},
      {"key record",
       json::Marshal(MCPAuth{true, {{"k1", "助手", "s3cret", "2024-06-01T08:00:00Z"}}}),
       R"({"enabled":true,"keys":[{"id":"k1","name":"助手","key":"s3cret","created_at":"2024-06-01T08:00:00Z"}]})"},
      {"empty hint left out, empty texts kept",
       json::Marshal(DescribeFramework{"", "", {{"人", ""}, {"", "提示"}}}),
       R"({"id":"","name":"","dimensions":[{"key":"人"},{"key":"","hint":"提示"}]})"},
      {"no dimensions still an array", json::Marshal(DescribeFramework{"x", "y", {}}),
       R"({"id":"x","name":"y","dimensions":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.got.has_value()) << c.got.error().message();
    EXPECT_EQ(*c.got, c.want);
  }
}

TEST(RecordsTest, FrameworkListDecodesFromPanelJson) {
  // The unknown key extra is skipped, the spaces in " 人 " are kept, and the missing hint becomes
  // an empty text.
  Result<std::vector<DescribeFramework>> got = json::Unmarshal<std::vector<DescribeFramework>>(
      R"([{"id":"mine","name":"我的","dimensions":[{"key":" 人 ","hint":"谁"},{"key":"事"}],"extra":1}])");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const std::vector<DescribeFramework> want = {{"mine", "我的", {{" 人 ", "谁"}, {"事", ""}}}};
  EXPECT_EQ(*got, want);

  // A number where a text belongs fails the whole decode.
  Result<DescribeFramework> bad = json::Unmarshal<DescribeFramework>(R"({"id":7})");
  EXPECT_FALSE(bad.has_value());
}

}  // namespace
}  // namespace tavik::config
