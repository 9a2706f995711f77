/*
 * Checks the text and JSON line handlers from the outside, by comparing or parsing the bytes that
 * reach a writer. Tables of single values and of group shapes run through Render, which makes a
 * fresh handler per record and returns its output. Further tests parse whole lines back to the
 * original values, so that escaping is shown to be reversible and not just to look right. The last
 * part swaps in writers that detect overlapping calls or fail, and ends with FdWriter on a real
 * pipe. Tests that print a time set the zone through ScopedTZ when they compare the clock, since
 * the handlers write local time.
 */
#include "platform/log/line_handler.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <map>
#include <thread>
#include <vector>

#include <unistd.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/strings.h"
#include "tests/support/process_state.h"

namespace tavik::log {
namespace {

using namespace std::chrono_literals;

// 2024-05-01T02:03:04.5678Z (from `date -u -d ... +%s`).
const TimePoint kTime = TimePoint(std::chrono::seconds(1714528984)) + 567800us;

using testsupport::ScopedTZ;

// The default zero time makes the handlers leave out the time key, so expected lines can start at
// the level and depend on neither clock nor zone.
Record MakeRecord(std::string msg, std::vector<Attr> attrs, TimePoint t = TimePoint()) {
  return Record{t, Level::kInfo, std::move(msg), std::move(attrs)};
}

// Writes `r` through a fresh handler of the given kind, optionally derived,
// and gives the output.
std::string Render(bool json, const Record& r,
                   const std::function<std::shared_ptr<Handler>(std::shared_ptr<Handler>)>& derive = {}) {
  // The test keeps its own reference to the writer, because the handler offers no way to read back
  // what it wrote.
  auto w = std::make_shared<StringWriter>();
  std::shared_ptr<Handler> h = json ? NewJSONHandler(w, {Level::kDebug}) : NewTextHandler(w, {Level::kDebug});
  if (derive) h = derive(h);
  // Handle does not consult Enabled, so a record is written whatever its level; filtering is up to
  // the caller.
  EXPECT_TRUE(h->Handle(r).has_value());
  return w->Contents();
}

// --- text form ------------------------------------------------------------

struct TextValueCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold just
  // letters and digits.
  std::string name;
  Value value;
  std::string want;  // as Go 1.22's slog.TextHandler writes it
  // googletest finds this by argument-dependent lookup and prints the name for the parameter
  // instead of dumping the struct's bytes.
  friend void PrintTo(const TextValueCase& c, std::ostream* os) { *os << c.name; }
};

class TextValueTest : public testing::TestWithParam<TextValueCase> {};

TEST_P(TextValueTest, WritesGoTextForm) {
  // POSIX zone strings count hours west of Greenwich as positive, so "CST-8" is eight hours ahead
  // of UTC and prints as +08:00. The Time case relies on it.
  ScopedTZ tz("CST-8");
  const auto& c = GetParam();
  EXPECT_EQ(Render(false, MakeRecord("m", {{"k", c.value}})), "level=INFO msg=m k=" + c.want + "\n");
}

// The cases circle the border between bare and quoted. A lone backslash stays bare, but next to an
// invalid byte it is doubled inside quotes: the two bytes give 8 characters from Quote, where 2 +
// 2 + 1 = 5 would have meant bare. Printing characters beyond ASCII stay bare, while a no-break,
// ideographic or zero-width space is escaped. The Time case shows that milliseconds are cut, not
// rounded: .5678 becomes .567.
INSTANTIATE_TEST_SUITE_P(
    Values, TextValueTest,
    testing::Values(
        TextValueCase{"Plain", "plain", "plain"}, TextValueCase{"Empty", "", R"("")"},
        TextValueCase{"Blank", "a b", R"("a b")"}, TextValueCase{"Equals", "a=b", R"("a=b")"},
        TextValueCase{"Quote", "a\"b", R"("a\"b")"},
        TextValueCase{"BackslashAlone", R"(C:\dir)", R"(C:\dir)"},
        TextValueCase{"Tab", "a\tb", R"("a\tb")"}, TextValueCase{"Newline", "a\nb", R"("a\nb")"},
        TextValueCase{"Del", "\x7f", R"("\x7f")"}, TextValueCase{"Chinese", "扫描完成", "扫描完成"},
        TextValueCase{"MarkerWithBlank", "✅ 完成", "\"✅ 完成\""},
        TextValueCase{"WarningSign", "⚠️", "⚠️"},
        TextValueCase{"NoBreakSpace", "a\u00a0b", R"("a\u00a0b")"},
        TextValueCase{"IdeographicSpace", "a\u3000b", R"("a\u3000b")"},
        TextValueCase{"ZeroWidthSpace", "a\u200bb", R"("a\u200bb")"},
        TextValueCase{"InvalidUTF8", "a\xffz", R"("a\xffz")"},
        TextValueCase{"BackslashAndInvalid", "\\\xff", R"("\\\xff")"},
        TextValueCase{"NegativeInt", -3, "-3"},
        TextValueCase{"MaxUint", uint64_t{18446744073709551615u}, "18446744073709551615"},
        TextValueCase{"Half", 0.5, "0.5"}, TextValueCase{"Million", 1e6, "1e+06"},
        TextValueCase{"Small", 0.00001, "1e-05"}, TextValueCase{"Bool", true, "true"},
        TextValueCase{"Duration", Value(1500ms), "1.5s"},
        TextValueCase{"Error", Value(tavik::Error("打开 x: 失败")), R"("打开 x: 失败")"},
        TextValueCase{"Time", Value(kTime), "2024-05-01T10:03:04.567+08:00"},
        TextValueCase{"Lazy", Value::Lazy([] { return Value(42); }), "42"}),
    [](const auto& info) { return info.param.name; });

TEST(TextHandler, QuotesMessageAndKeysLikeValues) {
  // An empty key is written as a pair of quotes, so that the "=" still has a token before it.
  EXPECT_EQ(Render(false, MakeRecord("扫描 完成", {{"a b", 1}, {"", 2}})),
            "level=INFO msg=\"扫描 完成\" \"a b\"=1 \"\"=2\n");
}

TEST(TextHandler, TimeIsLocalWithMillisecondsAndZone) {
  struct Case {
    const char* tz;
    std::string want;
  };
  // The third zone lies west of Greenwich with a half hour, which covers the minus sign, the
  // minutes and a local date one day before the UTC one.
  for (const Case& c : {Case{"CST-8", "2024-05-01T10:03:04.567+08:00"}, Case{"UTC0", "2024-05-01T02:03:04.567Z"},
                        Case{"XYZ+3:30", "2024-04-30T22:33:04.567-03:30"}}) {
    SCOPED_TRACE(c.tz);
    ScopedTZ tz(c.tz);
    EXPECT_EQ(Render(false, MakeRecord("m", {}, kTime)), "time=" + c.want + " level=INFO msg=m\n");
    // A whole second must still show three digits. The first 19 characters are date and clock, the
    // next four are ".567", and the zone starts at 23, so ".000" replaces exactly the fraction.
    EXPECT_EQ(Render(false, MakeRecord("m", {}, TimePoint(std::chrono::seconds(1714528984)))),
              "time=" + c.want.substr(0, 19) + ".000" + c.want.substr(23) + " level=INFO msg=m\n");
  }
}

TEST(LevelName, NamesLevelsBetweenTheFour) {
  // Covers both sides of each named level, as well as values below the lowest and above the
  // highest, where the distance has no bound.
  const std::map<int, std::string> want = {{-8, "DEBUG-4"}, {-4, "DEBUG"}, {-2, "DEBUG+2"},
                                           {0, "INFO"},     {2, "INFO+2"},  {4, "WARN"},
                                           {7, "WARN+3"},   {8, "ERROR"},   {12, "ERROR+4"}};
  for (const auto& [level, name] : want) EXPECT_EQ(LevelName(static_cast<Level>(level)), name) << level;
}

TEST(LineHandler, EnabledFromItsLeastLevel) {
  for (bool json : {false, true}) {
    auto w = std::make_shared<StringWriter>();
    auto h = json ? NewJSONHandler(w, {Level::kWarn}) : NewTextHandler(w, {Level::kWarn});
    EXPECT_FALSE(h->Enabled(Level::kInfo));
    // One below kWarn: the comparison is on the number, so levels without a name are filtered too.
    EXPECT_FALSE(h->Enabled(static_cast<Level>(3)));
    EXPECT_TRUE(h->Enabled(Level::kWarn));
    EXPECT_TRUE(h->Enabled(Level::kError));
    // Derived handlers are copies of their parent and keep its least level.
    EXPECT_FALSE(h->WithGroup("g")->Enabled(Level::kInfo));
    EXPECT_TRUE(h->WithAttrs({{"a", 1}})->Enabled(Level::kWarn));
  }
  // Without options the least level is kInfo.
  EXPECT_TRUE(NewTextHandler(std::make_shared<StringWriter>())->Enabled(Level::kInfo));
  EXPECT_FALSE(NewTextHandler(std::make_shared<StringWriter>())->Enabled(Level::kDebug));
}

// --- groups and bound attributes, both forms ------------------------------

struct ShapeCase {
  std::string name;
  // Applied to the fresh handler before the record is written; this is where groups and attributes
  // get bound.
  std::function<std::shared_ptr<Handler>(std::shared_ptr<Handler>)> derive;
  std::vector<Attr> attrs;
  std::string want_text;  // after "level=INFO msg=m"
  // Starts with the comma that follows the message and leaves out the record's own closing brace,
  // which the test adds.
  std::string want_json;  // after {"level":"INFO","msg":"m"
  friend void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }
};

class ShapeTest : public testing::TestWithParam<ShapeCase> {};

TEST_P(ShapeTest, Text) {
  const auto& c = GetParam();
  EXPECT_EQ(Render(false, MakeRecord("m", c.attrs), c.derive), "level=INFO msg=m" + c.want_text + "\n");
}

TEST_P(ShapeTest, JSON) {
  const auto& c = GetParam();
  const std::string line = Render(true, MakeRecord("m", c.attrs), c.derive);
  // The exact comparison pins order and punctuation; the parse after it guards against an
  // expectation that is itself malformed JSON.
  EXPECT_EQ(line, R"({"level":"INFO","msg":"m")" + c.want_json + "}\n");
  EXPECT_NO_THROW(boost::json::parse(line));
}

auto Same = [](std::shared_ptr<Handler> h) { return h; };
auto G = [](std::shared_ptr<Handler> h) { return h->WithGroup("g"); };

// GroupAttrsGroup shows the bookkeeping. Binding x under g renders "g":{"x":1 and counts one group
// as open; h is then only remembered. Handle opens h for the record's attribute, and closes two
// groups and the record. With no attributes, h is never opened and one group is closed.
// WithGroupOnlyEmptyGroups takes the path where the opened group is cut off the line again,
// because nothing was written under it.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ShapeTest,
    testing::Values(
        ShapeCase{"NestedGroups", Same, {{"a", 1}, Group("g", {{"b", 2}, Group("h", {{"c", 3}})})},
                  " a=1 g.b=2 g.h.c=3", R"(,"a":1,"g":{"b":2,"h":{"c":3}})"},
        ShapeCase{"EmptyGroupLeftOut", Same, {Group("g", {}), Group("h", {Group("i", {})}), {"a", 1}},
                  " a=1", R"(,"a":1)"},
        ShapeCase{"UnnamedGroupInline", Same, {Group("", {{"a", 1}, {"b", 2}})}, " a=1 b=2",
                  R"(,"a":1,"b":2)"},
        ShapeCase{"WithGroup", G, {{"a", 1}}, " g.a=1", R"(,"g":{"a":1})"},
        ShapeCase{"WithGroupNoAttrs", G, {}, "", ""},
        ShapeCase{"WithGroupOnlyEmptyGroups", G, {Group("e", {})}, "", ""},
        ShapeCase{"UnnamedWithGroupIgnored", [](auto h) { return h->WithGroup(""); }, {{"a", 1}}, " a=1",
                  R"(,"a":1)"},
        ShapeCase{"AttrsThenGroup", [](auto h) { return h->WithAttrs({{"x", 1}})->WithGroup("g"); },
                  {{"a", 2}}, " x=1 g.a=2", R"(,"x":1,"g":{"a":2})"},
        ShapeCase{"GroupThenAttrs", [](auto h) { return h->WithGroup("g")->WithAttrs({{"x", 1}}); }, {},
                  " g.x=1", R"(,"g":{"x":1})"},
        ShapeCase{"GroupAttrsGroup",
                  [](auto h) { return h->WithGroup("g")->WithAttrs({{"x", 1}})->WithGroup("h"); },
                  {{"a", 2}}, " g.x=1 g.h.a=2", R"(,"g":{"x":1,"h":{"a":2}})"},
        ShapeCase{"GroupAttrsGroupNoAttrs",
                  [](auto h) { return h->WithGroup("g")->WithAttrs({{"x", 1}})->WithGroup("h"); }, {},
                  " g.x=1", R"(,"g":{"x":1})"},
        ShapeCase{"AttrsTwice", [](auto h) { return h->WithAttrs({{"x", 1}})->WithAttrs({{"y", 2}}); },
                  {{"a", 3}}, " x=1 y=2 a=3", R"(,"x":1,"y":2,"a":3)"}),
    [](const auto& info) { return info.param.name; });

TEST(LineHandler, DerivedHandlersLeaveTheirParentAlone) {
  auto w = std::make_shared<StringWriter>();
  auto base = NewTextHandler(w);
  auto child = base->WithGroup("g")->WithAttrs({{"x", 1}});
  // The child writes first, so a prefix or attribute leaking back into the parent would show up in
  // the second line. Both lines land in one writer, as the output is shared.
  ASSERT_TRUE(child->Handle(MakeRecord("c", {})).has_value());
  ASSERT_TRUE(base->Handle(MakeRecord("b", {{"a", 1}})).has_value());
  EXPECT_EQ(w->Contents(), "level=INFO msg=c g.x=1\nlevel=INFO msg=b a=1\n");
}

// --- lines parsed back ----------------------------------------------------

// Splits a text line into key/value pairs, unquoting quoted parts with Go's
// rules; fails the test on anything malformed.
std::vector<std::pair<std::string, std::string>> ParseTextLine(std::string_view line) {
  std::vector<std::pair<std::string, std::string>> out;
  EXPECT_TRUE(!line.empty() && line.back() == '\n');
  // Once the final newline is gone, another one would mean that a value broke the record over two
  // lines.
  line.remove_suffix(1);
  EXPECT_EQ(line.find('\n'), std::string_view::npos);
  // Takes one token off the front of `line` and leaves the stop character in place, so the caller
  // can check that it is there.
  auto token = [&](char stop) -> std::string {
    if (!line.empty() && line[0] == '"') {
      // An escape is skipped as a pair, so an escaped quote does not end the token. In "a\"b" the
      // index goes 1, 2, 4, 5 and stops at the closing quote.
      size_t i = 1;
      while (i < line.size() && line[i] != '"') i += line[i] == '\\' ? 2 : 1;
      auto q = Unquote(line.substr(0, i + 1));
      EXPECT_TRUE(q.has_value()) << line;
      // Without a closing quote i + 1 can exceed the length, and remove_prefix must not be given
      // more than there is.
      line.remove_prefix(std::min(i + 1, line.size()));
      return q.value_or("");
    }
    size_t end = line.find(stop);
    std::string t(line.substr(0, end));
    // The last value of a line has no blank after it; the rest of the line is then the token.
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    return t;
  };
  while (!line.empty()) {
    std::string k = token('=');
    EXPECT_TRUE(!line.empty() && line[0] == '=') << line;
    line.remove_prefix(1);
    std::string v = token(' ');
    out.emplace_back(std::move(k), std::move(v));
    if (!line.empty()) {
      EXPECT_EQ(line[0], ' ');
      line.remove_prefix(1);
    }
  }
  return out;
}

// Each string serves as message and value in both forms, and in text also as a key, so quoting has
// to work in all these places.
const std::vector<std::string> kAwkward = {
    "",   "plain", "a b",           "k=v", "say \"hi\"", "C:\\dir\\", "two\nlines", "tab\there",
    "中文 空格", "✅", "⚠️  降级", "\u2028sep", "\x01ctl", "\u00a0", "x\u200by", "C:\\中文"};

TEST(TextHandler, LinesParseBackToTheirValues) {
  auto w = std::make_shared<StringWriter>();
  auto h = NewTextHandler(w);
  for (const std::string& s : kAwkward) {
    // The empty string gets the key "e" instead; the check below makes the same swap.
    ASSERT_TRUE(h->Handle(MakeRecord(s, {{"v", s}, {s.empty() ? "e" : s, 1}}, kTime)).has_value());
  }
  std::vector<std::string> lines = strings::Split(w->Contents(), "\n");
  // Split yields an empty piece after the last newline, hence the one extra. A newline left
  // unescaped in "two\nlines" would raise the count.
  ASSERT_EQ(lines.size(), kAwkward.size() + 1);
  for (size_t i = 0; i < kAwkward.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    auto kv = ParseTextLine(lines[i] + "\n");
    ASSERT_EQ(kv.size(), 5u);
    EXPECT_EQ(kv[0].first, "time");
    EXPECT_EQ(kv[1], (std::pair<std::string, std::string>{"level", "INFO"}));
    EXPECT_EQ(kv[2], (std::pair<std::string, std::string>{"msg", kAwkward[i]}));
    EXPECT_EQ(kv[3], (std::pair<std::string, std::string>{"v", kAwkward[i]}));
    EXPECT_EQ(kv[4].first, kAwkward[i].empty() ? "e" : kAwkward[i]);
  }
}

TEST(JSONHandler, LinesParseBackWithEveryKind) {
  ScopedTZ tz("CST-8");
  // The order matters: svc is bound before the group is opened and stays at the top level, while
  // the record's attributes go under req.
  auto w = std::make_shared<StringWriter>();
  auto h = NewJSONHandler(w, {Level::kDebug})->WithAttrs({{"svc", "tavik"}})->WithGroup("req");
  Record r{kTime, static_cast<Level>(2), "扫描 \"完成\"\n", {}};
  r.attrs = {{"s", "a\tb\\c"},
             {"bad", "x\xffy"},
             {"i", int64_t{-9007199254740993}},
             {"u", uint64_t{18446744073709551615u}},
             {"f", 0.1},
             {"tiny", 1e-7},
             {"nan", std::nan("")},
             {"b", false},
             {"d", Value(1500ms)},
             {"t", Value(kTime)},
             Group("g", {{"x", 1}, Group("y", {{"z", "深"}})})};
  // The name uses the size before the append. Eleven attributes are there already, so these become
  // k11, k12 and so on, which the loop at the end counts on.
  for (const std::string& s : kAwkward) r.attrs.emplace_back("k" + std::to_string(r.attrs.size()), s);
  ASSERT_TRUE(h->Handle(r).has_value());
  const std::string line = w->Contents();
  ASSERT_EQ(line.back(), '\n');
  // The first newline is also the last character, although the message and some values contain
  // newlines.
  ASSERT_EQ(line.find('\n'), line.size() - 1);

  boost::json::object o = boost::json::parse(line).as_object();
  std::vector<std::string> keys;
  for (const auto& m : o) keys.emplace_back(m.key());
  // Boost's object iterates in insertion order, so this checks the order of the members too.
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "svc", "req"}));
  // JSON keeps the full fraction and drops trailing zeros, where the text form stops at
  // milliseconds.
  EXPECT_EQ(o["time"].as_string(), "2024-05-01T10:03:04.5678+08:00");
  EXPECT_EQ(o["level"].as_string(), "INFO+2");
  EXPECT_EQ(o["msg"].as_string(), "扫描 \"完成\"\n");
  EXPECT_EQ(o["svc"].as_string(), "tavik");
  const boost::json::object& q = o["req"].as_object();
  EXPECT_EQ(q.at("s").as_string(), "a\tb\\c");
  EXPECT_EQ(q.at("bad").as_string(), "x\uFFFDy");
  // The magnitude is 2^53 + 1, which a double cannot hold; a detour through floating point would
  // change the last digit.
  EXPECT_EQ(q.at("i").as_int64(), -9007199254740993);
  EXPECT_EQ(q.at("u").as_uint64(), 18446744073709551615u);
  EXPECT_EQ(q.at("f").as_double(), 0.1);
  EXPECT_EQ(q.at("tiny").as_double(), 1e-7);
  EXPECT_EQ(q.at("nan").as_string(), "NaN");
  EXPECT_EQ(q.at("b").as_bool(), false);
  // Durations are plain nanosecond counts: 1500 ms is 1'500'000'000.
  EXPECT_EQ(q.at("d").as_int64(), 1'500'000'000);
  EXPECT_EQ(q.at("t").as_string(), "2024-05-01T10:03:04.5678+08:00");
  EXPECT_EQ(q.at("g").at("x").as_int64(), 1);
  EXPECT_EQ(q.at("g").at("y").at("z").as_string(), "深");
  for (size_t i = 0; i < kAwkward.size(); ++i) {
    const std::string key = "k" + std::to_string(11 + i);
    EXPECT_EQ(q.at(key).as_string(), kAwkward[i]) << key;
  }
}

// --- writing ----------------------------------------------------------------

// Fails the test when two Writes overlap, and takes its time so that an
// unlocked handler would be caught.
class OverlapCheckingWriter final : public Writer {
 public:
  Result<void> Write(std::string_view data) override {
    // fetch_add returns the count before this call, so anything but zero means another Write is
    // still running.
    if (busy_.fetch_add(1) != 0) overlaps_.fetch_add(1);
    std::this_thread::yield();
    {
      // The writer has its own lock, so that overlapping calls are counted without also racing on
      // the string.
      std::lock_guard lock(mu_);
      data_.append(data);
    }
    busy_.fetch_sub(1);
    return {};
  }
  int overlaps() const { return overlaps_.load(); }
  std::string data() const {
    std::lock_guard lock(mu_);
    return data_;
  }

 private:
  std::atomic<int> busy_{0}, overlaps_{0};
  mutable std::mutex mu_;
  std::string data_;
};

TEST(LineHandler, OneWholeLinePerWriteFromManyThreads) {
  constexpr int kThreads = 8, kLines = 500;
  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "text");
    auto w = std::make_shared<OverlapCheckingWriter>();
    auto base = json ? NewJSONHandler(w) : NewTextHandler(w);
    {
      // jthread joins in its destructor, so leaving this scope waits for all the writes before
      // anything is checked.
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t) {
        // Half the threads share the lock through a derived handler.
        auto h = t % 2 ? base->WithAttrs({{"thread", t}}) : base;
        // Captured by value: each thread holds its own reference to the handler.
        threads.emplace_back([h, t] {
          for (int i = 0; i < kLines; ++i) {
            (void)h->Handle(MakeRecord("line " + std::to_string(i), {{"t", t}, {"pad", std::string(200, 'x')}}));
          }
        });
      }
    }
    EXPECT_EQ(w->overlaps(), 0);
    std::vector<std::string> lines = strings::Split(w->data(), "\n");
    // 8 threads times 500 lines, plus the empty piece after the last newline, which is dropped
    // next.
    ASSERT_EQ(lines.size(), size_t{kThreads * kLines + 1});
    lines.pop_back();
    for (const std::string& l : lines) {
      if (json) {
        ASSERT_NO_THROW(boost::json::parse(l)) << l;
      } else {
        // The padding is the last attribute, so a line that was cut or mixed with another would
        // not end in exactly 200 x.
        ASSERT_EQ(ParseTextLine(l + "\n").back().second, std::string(200, 'x'));
      }
    }
  }
}

class FailingWriter final : public Writer {
 public:
  Result<void> Write(std::string_view) override { return Fail(Error::FromErrno("write", EPIPE)); }
};

TEST(LineHandler, WriterFailureIsTheResult) {
  auto h = NewJSONHandler(std::make_shared<FailingWriter>());
  Result<void> r = h->Handle(MakeRecord("m", {}));
  ASSERT_FALSE(r.has_value());
  // The handler passes the writer's error on, and EPIPE is still recognizable by its portable
  // code.
  EXPECT_TRUE(HasCode(r.error(), std::errc::broken_pipe));
}

TEST(FdWriter, WritesEverythingToThePipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Nobody reads until the write has returned, all on one thread, so a size beyond the capacity
  // would block the test forever.
  const std::string big(60000, 'z');  // below the pipe's capacity
  FdWriter w(fds[1]);
  ASSERT_TRUE(w.Write(big).has_value());
  // The read loop ends at end of file, which a pipe reports only once its write end is closed.
  close(fds[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  EXPECT_EQ(got, big);
  // The descriptor is closed by now, so the failed write has to come back as an error.
  EXPECT_FALSE(FdWriter(fds[1]).Write("x").has_value());
}

}  // namespace
}  // namespace tavik::log
