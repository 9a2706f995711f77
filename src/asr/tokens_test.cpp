/*
 * Checks the vocabulary parser with a table of accepted texts, a table of refused ones and the
 * highest id, then the loader with a file in a scratch directory and a missing path. The table
 * rows run under a trace of their name or text, which tells a failing row from its neighbours.
 */
#include "asr/tokens.h"

#include <gtest/gtest.h>

#include <string>

#include "asr/test_support.h"

namespace tavik::asr {
namespace {

namespace ts = testing_support;

struct ParseCase {
  std::string name;
  std::string text;
  TokenList want;
};

// In the space-token row the line is two spaces and a 1: the split falls at the second space,
// which leaves the first as the text of id 1.
TEST(ParseTokensTest, SplitsAtLastSpace) {
  for (const ParseCase& c : std::vector<ParseCase>{
           {"GapsAndInnerSpace", "a 0\nb c 2\n", {"a", "", "b c"}},
           {"CarriageReturnsAndBlankLines", "x 1\r\r\n\n\r\ny 0", {"y", "x"}},
           {"LaterLineWins", "a 0\nb 0\n", {"b"}},
           {"UnicodeTokens",
            "<blk> 0\n\u2581the 1\n你 2\n<|zh|> 3",
            {"<blk>", "\u2581the", "你", "<|zh|>"}},
           {"SpaceToken", "  1\n", {"", " "}},
           {"Empty", "", {}},
       }) {
    SCOPED_TRACE(c.name);
    auto got = ParseTokens(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

// A tab does not separate, so "a\t0" fails as a line without a space, while "b " has its space and
// fails on the empty id after it.
TEST(ParseTokensTest, RefusesBadLines) {
  struct Case {
    std::string text;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"a 0\nabc\n", R"(tokens.txt 行格式错误: "abc")"},
           {"a\t0", R"(tokens.txt 行格式错误: "a\t0")"},
           {"a -1", R"(tokens.txt id 错误: "a -1")"},
           {"b ", R"(tokens.txt id 错误: "b ")"},
           {"a 1.5", R"(tokens.txt id 错误: "a 1.5")"},
           {"中 x", R"(tokens.txt id 错误: "中 x")"},
           {"a 99999999999999999999", R"(tokens.txt id 错误: "a 99999999999999999999")"},
           // Beyond the id bound: refused before the list grows.
           {"a 1048576", R"(tokens.txt id 错误: "a 1048576")"},
           {"a 4000000000000", R"(tokens.txt id 错误: "a 4000000000000")"},
       }) {
    SCOPED_TRACE(c.text);
    auto got = ParseTokens(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.message);
  }
}

// The list gets 1048576 entries for two lines of text; those between the first and the last are
// empty.
TEST(ParseTokensTest, AcceptsHighestBoundedId) {
  auto got = ParseTokens("a 0\nz 1048575\n");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->size(), 1048576u);
  EXPECT_EQ(got->back(), "z");
}

TEST(LoadTokensTest, ReadsFile) {
  ts::ScratchDir dir;
  const std::string path = dir.File("tokens.txt");
  const std::string text = "<blk> 0\n<s> 1\n</s> 2\n\u2581hello 3\n";
  ts::WriteBytes(path, text);
  auto got = LoadTokens(path);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, (TokenList{"<blk>", "<s>", "</s>", "\u2581hello"}));
}

// The kind of the read error has to survive LoadTokens for the caller to recognise it.
TEST(LoadTokensTest, MissingFileIsNotExist) {
  auto got = LoadTokens("/nonexistent/tokens.txt");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(IsNotExist(got.error()));
}

}  // namespace
}  // namespace tavik::asr
