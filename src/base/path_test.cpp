/*
 * Pins the path rules by plain string examples: cleaning dot and dot-dot elements, joining, taking
 * paths apart and testing containment.
 */
#include "base/path.h"

#include <gtest/gtest.h>

namespace tavik::path {
namespace {

TEST(PathTest, CleanAsGoFilepath) {
  struct Case { std::string_view in, want; };
  const Case cases[] = {
      {"", "."}, {"/", "/"}, {"//a//b/", "/a/b"}, {"a/./b", "a/b"}, {"a/../b", "b"},
      {"/../a", "/a"}, {"../../a", "../../a"}, {"a/..", "."}, {"a/b/../../..", ".."},
      {"/a/b/c/../../d", "/a/d"}, {"./", "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Clean(c.in), c.want);
  }
}

TEST(PathTest, JoinDirBaseExt) {
  EXPECT_EQ(Join({"/home/u", ".tavik"}), "/home/u/.tavik");
  // Empty elements are skipped and the joined text is cleaned, so the slash after b goes; with
  // nothing but empty elements the result is empty, not the dot that Clean gives for an empty
  // path.
  EXPECT_EQ(Join({"", "a", "", "b/"}), "a/b");
  EXPECT_EQ(Join({"", ""}), "");
  EXPECT_EQ(Dir("/a/b/c"), "/a/b");
  EXPECT_EQ(Dir("c"), ".");
  EXPECT_EQ(Base("/a/b/"), "b");
  EXPECT_EQ(Base("/"), "/");
  EXPECT_EQ(Ext("/a/b.tar.gz"), ".gz");
  EXPECT_EQ(Ext("/a.d/b"), "");
}

TEST(PathTest, IsWithinIsNotAPrefixTest) {
  EXPECT_TRUE(IsWithin("/a/b", "/a/b"));
  EXPECT_TRUE(IsWithin("/a/b", "/a/b/c"));
  EXPECT_FALSE(IsWithin("/a/b", "/a/bc"));
  EXPECT_FALSE(IsWithin("/a/b", "/a/b/../c"));
  EXPECT_TRUE(IsWithin("/", "/x"));
}

}  // namespace
}  // namespace tavik::path
