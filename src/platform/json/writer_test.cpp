#include "platform/json/writer.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace tavik::json {
namespace {

struct DoubleCase {
  double in;
  std::string_view want;
};

// Forms a reader of ECMAScript's Number-to-String (and of Go's encoder,
// which shares the 1e-6 / 1e21 bounds) expects, with two-digit exponents.
TEST(WriterTest, DoublesUseShortestRoundTripForm) {
  const DoubleCase cases[] = {
      {0.5, "0.5"},
      {1, "1"},
      {95, "95"},
      {-2.25, "-2.25"},
      {0, "0"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {123456789, "123456789"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {1e-7, "1e-07"},
      {-1.25e-7, "-1.25e-07"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {9007199254740993.0, "9007199254740992"},
      // The shortest digits, then zeros: not the exact value's digits.
      {1.2345678901234567e20, "123456789012345670000"},
      {9.999999999999999e20, "999999999999999900000"},
      {-1e21, "-1e+21"},
      {12345678.125, "12345678.125"},
      {1.5e-5, "0.000015"},
      {2.5e-6, "0.0000025"},
      {-9.87654321e-7, "-9.87654321e-07"},
      {1e100, "1e+100"},
  };
  for (const DoubleCase& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    Writer(out).Double(c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(WriterTest, FloatsUseTheirOwnShortestForm) {
  const std::pair<float, std::string_view> cases[] = {
      {0.1f, "0.1"},
      {16777216.0f, "16777216"},
      {3.4028235e38f, "3.4028235e+38"},
      {1e-7f, "1e-07"},
      {0.3f, "0.3"},
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    Writer(out).Float(in);
    EXPECT_EQ(out, want);
  }
}

TEST(WriterTest, IntegersAreExact) {
  std::string out;
  Writer w(out);
  w.BeginArray()
      .Int(std::numeric_limits<int64_t>::max())
      .Int(std::numeric_limits<int64_t>::min())
      .Uint(std::numeric_limits<uint64_t>::max())
      .EndArray();
  EXPECT_EQ(out, "[9223372036854775807,-9223372036854775808,18446744073709551615]");
}

TEST(WriterTest, NonFiniteNumbersAreErrors) {
  for (double d : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    std::string out;
    Writer w(out);
    w.BeginArray().Double(d).EndArray();
    ASSERT_TRUE(w.error().has_value());
    EXPECT_EQ(out, "[null]");  // still well-formed
  }
  EXPECT_FALSE(Serialize(Value(std::nan(""))).has_value());
}

struct StringCase {
  std::string_view in;
  bool escape_html;
  std::string_view want;
};

TEST(WriterTest, StringEscapes) {
  const StringCase cases[] = {
      {"plain", false, R"("plain")"},
      {"a\"b\\c", false, R"("a\"b\\c")"},
      {"\t\n\r\b\f", false, R"("\t\n\r\b\f")"},
      {std::string_view("\x00\x01\x1f", 3), false, R"("\u0000\u0001\u001f")"},
      {"<a href=\"x\">&</a>", false, R"("<a href=\"x\">&</a>")"},
      {"<a href=\"x\">&</a>", true, R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"中文 é 😀", false, "\"中文 é 😀\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", false, R"("\u2028|\u2029")"},
      {"bad\xff|\xc3", false, R"("bad\ufffd|\ufffd")"},
      {"\xef\xbf\xbd", false, "\"\xef\xbf\xbd\""},  // a genuine U+FFFD stays as it is
      {"/", false, R"("/")"},
  };
  for (const StringCase& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    Writer(out, {.escape_html = c.escape_html}).String(c.in);
    EXPECT_EQ(out, c.want);
  }
}

// Plain ASCII is copied eight bytes at a time: a byte that needs care must
// be found wherever it falls in a word or in the tail after the last word.
TEST(WriterTest, StringEscapesAtEveryPositionOfALongRun) {
  const StringCase cases[] = {
      {"\"", false, R"(\")"},        {"\\", false, R"(\\)"},       {"\x01", false, R"(\u0001)"},
      {"\x1f", false, R"(\u001f)"},  {" ", false, " "},            {"\x7f", false, "\x7f"},
      {"!", false, "!"},             {"#", false, "#"},            {"[", false, "["},
      {"]", false, "]"},             {"<", true, R"(\u003c)"},     {">", true, R"(\u003e)"},
      {"&", true, R"(\u0026)"},      {"<", false, "<"},            {"é", false, "é"},
      {"\xff", false, R"(\ufffd)"},  {"\xe2\x80\xa8", false, R"(\u2028)"},
  };
  for (const StringCase& c : cases) {
    for (size_t before = 0; before <= 17; ++before) {
      SCOPED_TRACE(testing::Message() << c.want << " after " << before << " bytes");
      const std::string pre(before, 'a'), post(19 - before, 'z');
      std::string out;
      Writer(out, {.escape_html = c.escape_html}).String(pre + std::string(c.in) + post);
      EXPECT_EQ(out, "\"" + pre + std::string(c.want) + post + "\"");
    }
  }
}

// Long strings are quoted a chunk of a few kilobytes at a time: a character
// or an escape across a chunk's end must come out whole, the quotes once.
TEST(WriterTest, LongStringsComeOutWholeAcrossChunks) {
  for (size_t run : {4095, 4096, 4097, 8190, 12289}) {
    SCOPED_TRACE(run);
    const std::string pre(run, 'a');
    std::string out;
    Writer(out).String(pre + "é\"\xff" + pre + "中");
    EXPECT_EQ(out, "\"" + pre + "é\\\"\\ufffd" + pre + "中\"");
  }
}

// The text item of a tool result quotes the JSON text of its structured
// content by a quicker rule than String; for anything a Writer wrote the
// bytes must be the same, wherever a quote or backslash falls in a word.
TEST(WriterTest, WrittenStringQuotesWriterOutputAsStringDoes) {
  const std::string_view pieces[] = {"\"", "\\", "\x01", "\n", "é", "中文😀", "\xff", "\xe2\x80\xa8",
                                     "\x7f", "<&>", "\xe4\xbd!", ""};
  for (std::string_view piece : pieces) {
    for (size_t before = 0; before <= 17; ++before) {
      SCOPED_TRACE(testing::Message() << testing::PrintToString(std::string(piece)) << " after " << before);
      std::string text;
      Writer inner(text);
      inner.BeginObject().Key(std::string(before, 'k')).String(std::string(piece) + std::string(before, 'v'));
      inner.Key("n").Double(0.5).EndObject();
      ASSERT_TRUE(inner.complete());
      for (bool html : {false, true}) {
        std::string want, got;
        Writer(want, {.escape_html = html}).String(text);
        Writer(got, {.escape_html = html}).WrittenString(text);
        EXPECT_EQ(got, want) << "escape_html " << html;
      }
    }
  }
}

// A tool's reply is made around its structured text in that text's own
// buffer: the bytes must be those of writing each piece in turn, wherever a
// quote or backslash falls in a word and however much room the buffer has.
TEST(WriterTest, EmbedWrittenTwiceLaysOutWhatWritingEachPieceWould) {
  // Long runs of quotes and backslashes too: counted sixteen bytes at a time
  // in byte counters that must not overflow.
  const std::string quotes(5000, '"'), mixed = std::string(3000, '\\') + "x" + std::string(3000, '"');
  const std::string_view pieces[] = {"\"", "\\", "\\\"", "\x01", "é", "中文😀", "\xff", "<&>", "", quotes, mixed};
  for (std::string_view piece : pieces) {
    for (size_t before = 0; before <= 33; ++before) {
      SCOPED_TRACE(testing::Message() << testing::PrintToString(std::string(piece.substr(0, 8))) << " after " << before);
      std::string text;
      Writer inner(text);
      inner.BeginArray().String(std::string(before, 'v') + std::string(piece)).String(std::string(piece)).EndArray();
      ASSERT_TRUE(inner.complete());
      std::string want = "<head>";
      Writer(want).WrittenString(text);
      want += "<mid>" + text + "<tail>";
      // Room for the text alone, for all but one byte (a buffer that grows
      // by doubling then), and for more than all.
      for (size_t room : {text.size(), want.size() - 1, want.size() + 100}) {
        std::string got = text;
        got.shrink_to_fit();
        got.reserve(room);
        EmbedWrittenTwice(got, "<head>", "<mid>", "<tail>");
        EXPECT_EQ(got, want) << "room " << room;
      }
    }
  }
}

// Keys and strings quoted once are written as Key and String write them,
// and an observer sees the same tokens with the same texts.
TEST(WriterTest, QuotedTextWritesAsKeyAndStringDo) {
  struct Seen final : WriteObserver {
    void Wrote(Token token, size_t start, std::string_view text, double) override {
      log += testing::PrintToString(static_cast<int>(token)) + "@" + std::to_string(start) + ":" + std::string(text) + "|";
    }
    std::string log;
  };
  const std::string_view texts[] = {"plain", "", "a\"b\\c", "\t\x01", "<&>", "中文", "bad\xff", "\xe2\x80\xa8"};
  for (std::string_view text : texts) {
    for (const WriteOptions options : {WriteOptions{}, WriteOptions{.escape_html = true}, WriteOptions{.indent = true}}) {
      SCOPED_TRACE(testing::Message() << testing::PrintToString(std::string(text)) << " html " << options.escape_html
                                      << " indent " << options.indent);
      const QuotedText quoted(text);
      std::string want, got;
      Seen want_seen, got_seen;
      Writer a(want, options), b(got, options);
      a.Observe(&want_seen);
      b.Observe(&got_seen);
      a.BeginObject().Key("k").String(text).Key(text).Int(1).Key(text).String(text).EndObject();
      b.BeginObject().Key(QuotedText("k")).String(quoted).Key(quoted).Int(1).Key(quoted).String(quoted).EndObject();
      EXPECT_EQ(got, want);
      EXPECT_EQ(got_seen.log, want_seen.log);
      EXPECT_FALSE(b.error().has_value());
    }
  }
  std::string out;
  Writer w(out);
  w.BeginArray().Key(QuotedText("k"));
  EXPECT_TRUE(w.error().has_value()) << "a key outside an object";
}

Value Sample() {
  return Object{{"b", 1},
                {"a", Array{}},
                {"c", Object{{"d", Array{true, nullptr}}, {"e", Object{}}}},
                {"z", "x"}};
}

TEST(WriterTest, CompactKeepsInsertionOrder) {
  EXPECT_EQ(Serialize(Sample()).value(),
            R"({"b":1,"a":[],"c":{"d":[true,null],"e":{}},"z":"x"})");
}

TEST(WriterTest, IndentPutsEachElementOnItsOwnLine) {
  EXPECT_EQ(Serialize(Sample(), {.indent = true}).value(),
            "{\n"
            "  \"b\": 1,\n"
            "  \"a\": [],\n"
            "  \"c\": {\n"
            "    \"d\": [\n"
            "      true,\n"
            "      null\n"
            "    ],\n"
            "    \"e\": {}\n"
            "  },\n"
            "  \"z\": \"x\"\n"
            "}");
}

TEST(WriterTest, MisuseIsReported) {
  {
    std::string out;
    Writer w(out);
    w.BeginObject().Int(1);
    EXPECT_TRUE(w.error().has_value());
  }
  {
    std::string out;
    Writer w(out);
    w.BeginArray().EndObject();
    EXPECT_TRUE(w.error().has_value());
  }
  {
    std::string out;
    Writer w(out);
    w.Int(1).Int(2);
    EXPECT_TRUE(w.error().has_value());
  }
  {
    std::string out;
    Writer w(out);
    w.BeginObject().Key("k").Raw(R"({"pre":1})").EndObject();
    EXPECT_FALSE(w.error().has_value());
    EXPECT_TRUE(w.complete());
    EXPECT_EQ(out, R"({"k":{"pre":1}})");
  }
}

}  // namespace
}  // namespace tavik::json
