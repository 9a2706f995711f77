/*
 * Checks the parser against a table of texts with the exact pairs expected, then how
 * Environment::Fill treats such pairs, then the reading of a path that does not exist. Whole lists
 * are compared, so order and repeats count.
 */
#include "config/dotenv.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace tavik::config {
namespace {

TEST(DotEnvTest, ParsesOnlyNameEqualsValueLines) {
  struct Case {
    std::string_view content;
    EnvAssignments want;
  };
  const Case cases[] = {
      {"", {}},
      {"A=1", {{"A", "1"}}},
      {"A=1\nB=2\n", {{"A", "1"}, {"B", "2"}}},
      {"A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
      {"A=1\r\r\n", {{"A", "1"}}},  // the rest is white space of the line
      {"  A =  a b  \t", {{"A", "a b"}}},
      {"\xC2\xA0" "A=1\xC2\xA0", {{"A", "1"}}},  // no-break space is white space
      {"A=\"a b\"", {{"A", "a b"}}},
      {"A='a b'", {{"A", "a b"}}},
      {"A=\"a b'", {{"A", "\"a b'"}}},
      {"A=\"", {{"A", "\""}}},
      {"A=\"\"", {{"A", ""}}},
      {"A='\"q\"'", {{"A", "\"q\""}}},
      {"A=\"a\\nb\"", {{"A", "a\\nb"}}},  // no escapes
      {"A=", {{"A", ""}}},
      {"A=b=c", {{"A", "b=c"}}},
      {"A==", {{"A", "="}}},
      {"A=1 # not a comment", {{"A", "1 # not a comment"}}},
      {"A=$HOME/x", {{"A", "$HOME/x"}}},
      {"export A=1", {{"export A", "1"}}},
      {"#A=1", {}},
      {"   # A=1", {}},
      {"=1", {}},
      {" = 1", {}},
      {"no equals sign", {}},
      {"A=\"x\ny\"", {{"A", "\"x"}}},  // no values over several lines
      {"A=\xff\xfe", {{"A", "\xff\xfe"}}},
      {"\xff=1", {{"\xff", "1"}}},
      {"A=1\nA=2", {{"A", "1"}, {"A", "2"}}},
  };
  for (const Case& c : cases) {
    // Cases have no names, so a failure is traced by its input text.
    SCOPED_TRACE(Quote(c.content));
    EXPECT_EQ(ParseDotEnv(c.content), c.want);
  }
}

TEST(DotEnvTest, FillKeepsNonEmptyAndFirstAssignment) {
  Environment env{{"SET", "real"}, {"EMPTY", ""}};
  // Pairs are applied in order, and a name is set only while it is unset or empty. So the empty
  // NEW leaves room for "second", while "first" shuts out the later TWICE. The explicit length 3
  // keeps the NUL byte; without it the string would end after "a".
  env.Fill({{"SET", "file"},
            {"EMPTY", "file"},
            {"NEW", ""},
            {"NEW", "second"},
            {"TWICE", "first"},
            {"TWICE", "second"},
            {"NUL", std::string("a\0b", 3)}});
  EXPECT_EQ(env.Get("SET"), "real");
  EXPECT_EQ(env.Get("EMPTY"), "file");
  EXPECT_EQ(env.Get("NEW"), "second");  // set empty first, so still fillable
  EXPECT_EQ(env.Get("TWICE"), "first");
  EXPECT_EQ(env.Lookup("NUL"), std::nullopt);  // the process could not hold it either
}

TEST(DotEnvTest, MissingFileHasNoAssignments) {
  EXPECT_TRUE(ReadDotEnv("/nonexistent-tavik-dir/.env").empty());
}

}  // namespace
}  // namespace tavik::config
