/*
 * Checks JSON parsing through Parse and StreamParser by comparing the resulting trees and error
 * messages with expected ones. Where a tree is compared through Serialize, a failure may come from
 * the writer as well as from the parser. Tables of cases drive the larger tests, and SCOPED_TRACE
 * names the input that failed. The stream tests feed text in pieces, because the parser, its
 * handler and the comment filter carry state from one Write to the next, and a split is where that
 * state could be lost.
 */
#include "platform/json/parse.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/json/writer.h"

namespace tavik::json {
namespace {

// Strips leading spaces only, not tabs or newlines. The result is a view into the caller's text,
// so it lives no longer than that text.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return s;
}

struct RoundTripCase {
  std::string_view in;
  std::string_view want;  // compact output after parsing
};

// The long objects exercise both ways through Dedupe. Eight distinct keys return after the
// pairwise check; ten members with "a" and "h" repeated go through the sort, where "a" has indices
// 0 and 8, so the value 9 moves to index 0 and index 8 is dropped.
TEST(ParseTest, ValuesSurviveParseAndWrite) {
  const RoundTripCase cases[] = {
      {R"({"a":1,"b":[true,false,null],"c":"x"})", R"({"a":1,"b":[true,false,null],"c":"x"})"},
      {" [ 1 , 2 ]\n", "[1,2]"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "18446744073709552000"},  // past uint64: a double
      {"0.1", "0.1"},
      {"1E2", "100"},
      {"2.5e-8", "2.5e-08"},
      // Correct rounding: these sit next to halfway points.
      {"2.2250738585072011e-308", "2.225073858507201e-308"},
      {"0.30000000000000004", "0.30000000000000004"},
      {R"("\u00e9\ud83d\ude00\n")", "\"é😀\\n\""},
      {R"({"k":1,"j":2,"k":3})", R"({"k":3,"j":2})"},  // last duplicate wins, first place
      {R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8})", R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8})"},
      {R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"a":9,"h":0})",
       R"({"a":9,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":0})"},
      {"{}", "{}"},
  };
  for (const RoundTripCase& c : cases) {
    SCOPED_TRACE(c.in);
    Result<Value> v = Parse(c.in);
    // ASSERT leaves the test at the first failure, so *v below is not read from a failed Result.
    ASSERT_TRUE(v.has_value()) << v.error().message();
    EXPECT_EQ(Serialize(*v).value(), c.want);
  }
}

// The kind follows the spelling, not the value: 1.0 is a double although it is whole.
TEST(ParseTest, IntegersStayIntegers) {
  Result<Value> v = Parse(R"([1, -1, 1.0, 12345678901234567])");
  ASSERT_TRUE(v.has_value());
  const Array& a = *v->if_array();
  EXPECT_EQ(a[0].kind(), Value::Kind::kInt);
  EXPECT_EQ(a[1].kind(), Value::Kind::kInt);
  EXPECT_EQ(a[2].kind(), Value::Kind::kDouble);
  // This number is odd and above 2^53, where doubles are at least 2 apart, so a detour through
  // double would change it.
  EXPECT_EQ(*a[3].if_int(), 12345678901234567);
}

struct BadCase {
  std::string_view in;
  std::string_view want_error;
};

// Offsets count bytes from 0: in "[1,]" the bracket after the comma is byte 3. The text after
// "[1]" is refused by ParseWith's own loop once the parser has stopped, and 1e999 by on_double,
// whose message carries the number instead of an offset.
TEST(ParseTest, MalformedInputIsRefusedWithItsPlace) {
  const BadCase cases[] = {
      {"", "json: unexpected end of input"},
      {"   ", "json: unexpected end of input"},
      {R"({"a":)", "json: unexpected end of input"},
      {"[1,]", "json: syntax error at offset 3"},
      {"{'a':1}", "json: syntax error at offset 1"},
      {"[1] x", R"(json: invalid character "x" after top-level value at offset 4)"},
      {"1e999", "json: number 1e999 out of range"},
      {"\"a\xff\"", "json: syntax error at offset 2"},
      {"// c\n1", "json: syntax error at offset 0"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.in);
    Result<Value> v = Parse(c.in);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().message(), c.want_error);
  }
}

TEST(ParseTest, OptionsRelaxTheGrammar) {
  // Designated initializers must keep the order of the fields in ParseOptions; fields left out
  // keep their defaults.
  ParseOptions lax{.allow_comments = true, .allow_trailing_commas = true,
                   .allow_invalid_utf8 = true};
  Result<Value> v = Parse("// note\n[1, \"a\xff\",]", lax);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  // The single byte 0xff has become the three bytes of U+FFFD.
  EXPECT_EQ(Serialize(*v).value(), "[1,\"a\xef\xbf\xbd\"]");
}

// 600 levels lie between the default limit of 512 and the 1000 set below, so the second parse
// shows that only the depth was at fault.
TEST(ParseTest, DepthIsBounded) {
  std::string deep(600, '[');
  deep += std::string(600, ']');
  Result<Value> v = Parse(deep);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message(), "json: nesting too deep");
  EXPECT_TRUE(Parse(deep, {.max_depth = 1000}).has_value());
}

TEST(ParseTest, NumbersCanBeKeptAsRead) {
  const std::string_view text = R"({"b":1.50,"a":[1e2,-0,12345678901234567890123]})";
  Result<Value> v = Parse(text, {.keep_number_text = true});
  ASSERT_TRUE(v.has_value());
  // The input has no white space, so compact output must equal it byte for byte, including the
  // last zero of 1.50 and the sign of -0.
  EXPECT_EQ(Serialize(*v).value(), text);
  EXPECT_EQ(Serialize(*v, {.sort_keys = true}).value(),
            R"({"a":[1e2,-0,12345678901234567890123],"b":1.50})");
  // Raw numbers are converted only when asked: "1.50" gives 1.5, and "1e2" gives the integer 100
  // despite its exponent.
  EXPECT_EQ(v->Find("b")->ToDouble(), 1.5);
  EXPECT_EQ((*v->Find("a")->if_array())[0].ToInt64(), 100);
}

// The first cut falls inside the key "name", so its halves must be joined from two writes. In the
// last chunk the value ends after three bytes, "2]}".
TEST(StreamParserTest, StopsAfterTheFirstValueAcrossChunks) {
  StreamParser p;
  const std::string_view chunks[] = {R"({"na)", R"(me":"x","n":[1,)", R"(2]} {"second":)"};
  size_t used_of_last = 0;
  for (std::string_view c : chunks) {
    Result<size_t> n = p.Write(c);
    ASSERT_TRUE(n.has_value()) << n.error().message();
    used_of_last = *n;
  }
  EXPECT_TRUE(p.done());
  // Blank space after the value may go with it; the second value may not.
  std::string_view rest = std::string_view(chunks[2]).substr(used_of_last);
  EXPECT_EQ(TrimBlanks(rest), R"({"second":)");
  Result<Value> v = p.Finish();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(Serialize(*v).value(), R"({"name":"x","n":[1,2]})");
}

TEST(StreamParserTest, NumberAtEndCompletesAtFinish) {
  StreamParser p;
  ASSERT_TRUE(p.Write("12").has_value());
  // More digits could follow "12", so the parser cannot close the number until Finish tells it
  // that the input is over.
  EXPECT_FALSE(p.done());
  ASSERT_TRUE(p.Write("3").has_value());
  Result<Value> v = p.Finish();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v->if_int(), 123);
}

TEST(StreamParserTest, TruncatedInputFailsAtFinish) {
  StreamParser p;
  ASSERT_TRUE(p.Write(R"({"a":[1,2)").has_value());
  Result<Value> v = p.Finish();
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message(), "json: unexpected end of input");
}

struct CommentCase {
  std::string_view in;
  std::string_view want;  // compact output
};

// Comments wherever white space may go, in both forms, including the runs
// of asterisks that a resumed parse must still read as the closing "*/".
constexpr CommentCase kCommented[] = {
    {"/* lead */ [1]", "[1]"},
    {"// lead\n12", "12"},
    {"/* lead */ -3.5", "-3.5"},
    {"// lead\n[1, // after one\n 2]", "[1,2]"},
    {"[1 /* before comma */ , /**/ 2 /***/]", "[1,2]"},
    {"{\"a\" /* key */ : /* value */ 1 /* end */}", "{\"a\":1}"},
    {"/* ** * **/ {\"s\": \"/* not a comment */\"}", "{\"s\":\"/* not a comment */\"}"},
    {"/****/ true /* tail */", "true"},
    {"[/* only */]", "[]"},
    {"7 // trailing line comment", "7"},
    {"[\"a/*b*/\\\"//\" // c\n]", "[\"a/*b*/\\\"//\"]"},
};

// Feeds `text` split at the offsets in `cuts`, which must ascend and not exceed its size. N cuts
// make N + 1 chunks: "[1]" with cuts 1 and 2 is fed as "[", "1", "]". The count returned by Write
// can be ignored, because a chunk is consumed whole until the value is complete, and then the loop
// ends.
Result<Value> ParseInChunks(std::string_view text, const std::vector<size_t>& cuts,
                            const ParseOptions& options) {
  StreamParser p(options);
  size_t from = 0;
  for (size_t i = 0; i <= cuts.size() && !p.done(); ++i) {
    const size_t to = i < cuts.size() ? cuts[i] : text.size();
    Result<size_t> n = p.Write(text.substr(from, to - from));
    if (!n) return Fail(n.error());
    from = to;
  }
  return p.Finish();
}

TEST(StreamParserTest, CommentsSplitAnywhereAcrossChunks) {
  const ParseOptions comments{.allow_comments = true};
  for (const CommentCase& c : kCommented) {
    SCOPED_TRACE(c.in);
    Result<Value> whole = Parse(c.in, comments);
    ASSERT_TRUE(whole.has_value()) << whole.error().message();
    EXPECT_EQ(Serialize(*whole).value(), c.want);

    std::vector<size_t> every_byte;
    for (size_t i = 1; i < c.in.size(); ++i) every_byte.push_back(i);
    Result<Value> bytes = ParseInChunks(c.in, every_byte, comments);
    ASSERT_TRUE(bytes.has_value()) << "byte by byte: " << bytes.error().message();
    EXPECT_EQ(Serialize(*bytes).value(), c.want) << "byte by byte";

    // Cuts at 0 and at the full size are included, so an empty chunk before or after the text is
    // covered too.
    for (size_t cut = 0; cut <= c.in.size(); ++cut) {
      // The braces make a vector holding the one offset `cut`, not a vector of that length.
      Result<Value> two = ParseInChunks(c.in, {cut}, comments);
      ASSERT_TRUE(two.has_value()) << "cut at " << cut << ": " << two.error().message();
      EXPECT_EQ(Serialize(*two).value(), c.want) << "cut at " << cut;
    }
  }
}

TEST(StreamParserTest, AnUnfinishedCommentIsAnUnexpectedEnd) {
  const ParseOptions comments{.allow_comments = true};
  // The first three texts end in a block comment or on a lone slash, which the filter reports as
  // unfinished. A line comment may end with the input, so the last text fails because the value of
  // "a" never comes.
  for (std::string_view text : {"[1, /* open", "[1, /* open *", "[1, /", "{\"a\": // open"}) {
    SCOPED_TRACE(text);
    std::vector<size_t> every_byte;
    for (size_t i = 1; i < text.size(); ++i) every_byte.push_back(i);
    for (const Result<Value>& v : {Parse(text, comments), ParseInChunks(text, every_byte, comments)}) {
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error().message(), "json: unexpected end of input");
    }
  }
  // The value is complete here, so the parser itself is content; the error comes from ParseWith
  // asking the filter whether a comment is still open.
  Result<Value> whole = Parse("\"x\" /* open", comments);
  ASSERT_FALSE(whole.has_value());
  EXPECT_EQ(whole.error().message(), "json: unexpected end of input");
  // A stream ends its value where the value ends; what follows is not read.
  Result<Value> stream = ParseInChunks("\"x\" /* open", {5}, comments);
  ASSERT_TRUE(stream.has_value()) << stream.error().message();
  EXPECT_EQ(Serialize(*stream).value(), "\"x\"");
}

TEST(StreamParserTest, ASlashThatStartsNoCommentIsASyntaxError) {
  const ParseOptions comments{.allow_comments = true};
  for (std::string_view text : {"[1, /x]", "[1, /", "{\"a\" /1}"}) {
    SCOPED_TRACE(text);
    // Only failure is checked, as the messages differ: "[1, /" ends too early, while the other two
    // are syntax errors.
    for (size_t cut = 0; cut <= text.size(); ++cut) {
      Result<Value> v = ParseInChunks(text, {cut}, comments);
      ASSERT_FALSE(v.has_value());
    }
  }
  // The cut falls just after the slash. The filter holds it back until "x" shows that no comment
  // starts, then emits it with its own offset 4, which lies before the second chunk's start at 5.
  Result<Value> v = ParseInChunks("[1, /x]", {5}, comments);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message(), "json: syntax error at offset 4");
}

TEST(StreamParserTest, ConsumedCountsTheValueAndCommentsBeforeItsEnd) {
  StreamParser p({.allow_comments = true});
  Result<size_t> a = p.Write("[1, /");
  ASSERT_TRUE(a.has_value()) << a.error().message();
  // The slash counts as consumed although its meaning is still open.
  EXPECT_EQ(*a, 5u);
  Result<size_t> b = p.Write("* c */ 2] {\"next\"");
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_TRUE(p.done());
  // The value ends after 9 bytes of this chunk, and *b may be 10 if the blank went with it.
  EXPECT_EQ(TrimBlanks(std::string_view("* c */ 2] {\"next\"").substr(*b)), "{\"next\"");
  EXPECT_EQ(p.consumed(), 5 + *b);
}

TEST(StreamParserTest, CommentsStayRefusedUnlessAllowed) {
  for (std::string_view text : {"/* c */ 1", "[1, // c\n 2]"}) {
    SCOPED_TRACE(text);
    std::vector<size_t> every_byte;
    for (size_t i = 1; i < text.size(); ++i) every_byte.push_back(i);
    Result<Value> v = ParseInChunks(text, every_byte, {});
    ASSERT_FALSE(v.has_value());
    // Only the prefix is compared, since the refused slash stands at offset 0 in one text and 4 in
    // the other.
    EXPECT_TRUE(v.error().message().starts_with("json: syntax error at offset "))
        << v.error().message();
  }
}

}  // namespace
}  // namespace tavik::json
