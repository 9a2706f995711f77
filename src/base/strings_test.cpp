/*
 * Checks trimming, splitting, replacing and case folding on short literals, with non-ASCII white
 * space and malformed UTF-8 among them.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

namespace tavik::strings {
namespace {

TEST(StringsTest, TrimSpaceUsesUnicodeWhiteSpace) {
  EXPECT_EQ(TrimSpace("  a b\t\n"), "a b");
  EXPECT_EQ(TrimSpace("\u3000中文\u00a0"), "中文");  // ideographic and no-break space
  // 0xff is neither valid UTF-8 nor white space, so it stays while the space behind it goes.
  EXPECT_EQ(TrimSpace("\xff "), "\xff");
  EXPECT_EQ(TrimSpace(""), "");
}

TEST(StringsTest, SplitAndFieldsAsGo) {
  EXPECT_EQ(Split("a,b,,c", ","), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(Split("", ","), (std::vector<std::string>{""}));
  EXPECT_EQ(Fields("  a \u3000b\n"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ReplaceAll("aXbXc", "X", "--"), "a--b--c");
  EXPECT_TRUE(EqualFoldAscii("WARNING", "warning"));
}

}  // namespace
}  // namespace tavik::strings
