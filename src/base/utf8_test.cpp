#include "base/utf8.h"

#include <gtest/gtest.h>

namespace tavik::utf8 {
namespace {

TEST(Utf8Test, ValidityFollowsGo) {
  EXPECT_TRUE(Valid(""));
  EXPECT_TRUE(Valid("abc中文\U0001F600"));
  EXPECT_TRUE(Valid("\xef\xbf\xbd"));          // a genuine U+FFFD
  EXPECT_FALSE(Valid("\xc0\x80"));             // overlong NUL
  EXPECT_FALSE(Valid("\xed\xa0\x80"));         // surrogate
  EXPECT_FALSE(Valid("\xf4\x90\x80\x80"));     // above U+10FFFF
  EXPECT_FALSE(Valid("\xe4\xb8"));             // cut in the middle
}

TEST(Utf8Test, RepairReplacesEachInvalidByte) {
  EXPECT_EQ(Repair("a\xffz"), "a\xef\xbf\xbdz");
  EXPECT_EQ(Repair("\xe4\xb8"), "\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(Repair("中文"), "中文");
}

TEST(Utf8Test, DisplayWidthCountsWideAndFullwidthTwice) {
  EXPECT_EQ(DisplayWidth(""), 0u);
  EXPECT_EQ(DisplayWidth("abc"), 3u);
  EXPECT_EQ(DisplayWidth("秒数"), 4u);         // Wide
  EXPECT_EQ(DisplayWidth("（ＡＢ）"), 8u);     // Fullwidth forms
  EXPECT_EQ(DisplayWidth("—é½"), 3u);          // Ambiguous and narrow count one
  EXPECT_EQ(DisplayWidth("a\xff" "b"), 3u);     // an invalid byte is one column
}

TEST(Utf8Test, TruncationNeverSplitsACharacter) {
  const std::string s = "ab中文";  // 2 + 3 + 3 bytes
  EXPECT_EQ(TruncateBytes(s, 100), s);
  EXPECT_EQ(TruncateBytes(s, 4), "ab");
  EXPECT_EQ(TruncateBytes(s, 5), "ab中");
  EXPECT_EQ(TruncateBytes(s, 7), "ab中");
  EXPECT_EQ(TruncateBytes(s, 0), "");
  EXPECT_EQ(TruncateRunes(s, 3), "ab中");
  EXPECT_EQ(RuneCount(s), 4u);
  EXPECT_EQ(RuneCount("a\xff"), 2u);
}

}  // namespace
}  // namespace tavik::utf8
