/*
 * Tests the flag set through its public interface. Most cases go through ParseWith, which defines
 * a fixed set of flags, parses the given arguments and copies values, leftovers, error and printed
 * text into a Parsed. Two parameterized suites feed it tables, one of argument forms that must
 * succeed and one of failures with their exact messages. The remaining tests cover help requests,
 * the layout of the flag list and IsSet.
 */
#include "base/flag.h"

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavik::flag {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAreArray;

// One command's flags, as the index command has them.
struct Parsed {
  bool force = false;
  bool no_vlm = false;
  double interval = 0;
  std::string mode;
  int64_t n = 0;
  Duration wait{};
  std::vector<std::string> rest;
  std::string error;  // "" when it parsed
  bool help = false;
  std::string output;
};

// Returns copies, because the pointers from the definers point into fs, which is gone once this
// function ends. It asserts nothing about success, so the same helper serves passing and failing
// cases.
Parsed ParseWith(const std::vector<std::string>& args) {
  FlagSet fs("index");
  Parsed p;
  // Appends instead of assigning, since one failure prints twice: first the message, then the flag
  // list.
  fs.SetOutput([&](std::string_view s) { p.output += s; });
  bool* force = fs.Bool("force", false, "全部重建");
  bool* no_vlm = fs.Bool("no-vlm", false, "不做画面描述");
  double* interval = fs.Float("interval", 0, "抽帧间隔秒数");
  std::string* mode = fs.String("mode", "auto", "检索模式");
  int64_t* n = fs.Int("n", 10, "条数");
  Duration* wait = fs.DurationFlag("wait", 0s, "等待");
  Result<void> r = fs.Parse(args);
  if (!r) {
    p.help = Is(r.error(), ErrHelp);
    if (!p.help) {
      // Checked here so that every failure other than help, in any test using this helper, is also
      // proved to wrap ErrParse.
      EXPECT_TRUE(Is(r.error(), ErrParse)) << r.error().message();
    }
    p.error = r.error().message();
  }
  p.force = *force;
  p.no_vlm = *no_vlm;
  p.interval = *interval;
  p.mode = *mode;
  p.n = *n;
  p.wait = *wait;
  p.rest = fs.Args();
  return p;
}

// Arguments and the full expected outcome. Flags that a case does not mention must be listed with
// their defaults, here "auto" for mode and 10 for n; no_vlm and wait are not compared.
struct FormCase {
  std::vector<std::string> args;
  bool force;
  double interval;
  std::string mode;
  int64_t n;
  std::vector<std::string> rest;
};

class FlagFormTest : public testing::TestWithParam<FormCase> {};

TEST_P(FlagFormTest, ParsesAsGoFlagDoes) {
  const FormCase& c = GetParam();
  Parsed p = ParseWith(c.args);
  EXPECT_EQ(p.error, "");
  // A successful parse must print nothing at all.
  EXPECT_EQ(p.output, "");
  EXPECT_EQ(p.force, c.force);
  EXPECT_EQ(p.interval, c.interval);
  EXPECT_EQ(p.mode, c.mode);
  EXPECT_EQ(p.n, c.n);
  EXPECT_THAT(p.rest, ElementsAreArray(c.rest));
}

// The values follow the field order of FormCase: args, force, interval, mode, n, rest. In the
// repeat case "-n 3" is overwritten by 0x10, which is 16.
INSTANTIATE_TEST_SUITE_P(
    Forms, FlagFormTest,
    testing::Values(
        FormCase{{}, false, 0, "auto", 10, {}},
        FormCase{{"-force", "/v"}, true, 0, "auto", 10, {"/v"}},
        FormCase{{"--force", "--interval", "1.5", "/v"}, true, 1.5, "auto", 10, {"/v"}},
        FormCase{{"-interval=3", "-mode=Semantic", "q", "/v"}, false, 3, "Semantic", 10, {"q", "/v"}},
        FormCase{{"-force=false", "x"}, false, 0, "auto", 10, {"x"}},
        FormCase{{"-force=T"}, true, 0, "auto", 10, {}},
        // A switch never takes the next argument as its value.
        FormCase{{"-force", "false"}, true, 0, "auto", 10, {"false"}},
        // The last repeat wins.
        FormCase{{"-n", "3", "-n=0x10"}, false, 0, "auto", 16, {}},
        FormCase{{"-n", "-5"}, false, 0, "auto", -5, {}},
        // Parsing stops at the first positional; later flags are positional.
        FormCase{{"q", "-force"}, false, 0, "auto", 10, {"q", "-force"}},
        FormCase{{"-", "-force"}, false, 0, "auto", 10, {"-", "-force"}},
        FormCase{{"--", "-force"}, false, 0, "auto", 10, {"-force"}},
        FormCase{{"-mode", "", "x"}, false, 0, "", 10, {"x"}},
        FormCase{{"-mode", "-force"}, false, 0, "-force", 10, {}},
        FormCase{{"-mode==a"}, false, 0, "=a", 10, {}}));

// The expected message is the whole error text, without the trailing newline that is added when it
// is printed.
struct ErrorCase {
  std::vector<std::string> args;
  std::string message;
};

class FlagErrorTest : public testing::TestWithParam<ErrorCase> {};

TEST_P(FlagErrorTest, PrintsMessageThenFlagList) {
  const ErrorCase& c = GetParam();
  Parsed p = ParseWith(c.args);
  EXPECT_FALSE(p.help);
  EXPECT_EQ(p.error, c.message);
  // Compares only the start of the output. "-force" comes first because the list is sorted by
  // name, so a new flag sorting before it would break this check, while one sorting after it would
  // not.
  EXPECT_TRUE(p.output.starts_with(c.message + "\nUsage of index:\n  -force\n")) << p.output;
}

INSTANTIATE_TEST_SUITE_P(
    Failures, FlagErrorTest,
    testing::Values(
        ErrorCase{{"-x"}, "flag provided but not defined: -x"},
        ErrorCase{{"--x=1"}, "flag provided but not defined: -x"},
        ErrorCase{{"-force=maybe"}, "invalid boolean value \"maybe\" for -force: parse error"},
        ErrorCase{{"-interval", "abc"}, "invalid value \"abc\" for flag -interval: parse error"},
        ErrorCase{{"-n", "99999999999999999999"},
                  "invalid value \"99999999999999999999\" for flag -n: value out of range"},
        ErrorCase{{"-wait", "5"}, "invalid value \"5\" for flag -wait: parse error"},
        ErrorCase{{"-interval"}, "flag needs an argument: -interval"},
        ErrorCase{{"---force"}, "bad flag syntax: ---force"},
        ErrorCase{{"-=x"}, "bad flag syntax: -=x"}));

// None of these names is defined by ParseWith, so the built-in help applies. The output must begin
// with the usage line, with no message before it.
TEST(FlagHelpTest, HelpPrintsListAndFailsWithErrHelp) {
  for (std::string arg : {"-h", "-help", "--help", "--h"}) {
    SCOPED_TRACE(arg);
    Parsed p = ParseWith({arg, "ignored"});
    EXPECT_TRUE(p.help);
    EXPECT_TRUE(p.output.starts_with("Usage of index:\n")) << p.output;
  }
}

// Flags are defined out of order on purpose to show the sorting. The list also covers a
// back-quoted placeholder, a second help line that gets its own indent, quotes around a string
// default, and zero or empty defaults that are not shown.
TEST(FlagHelpTest, ListHasGoLayoutAndDefaults) {
  FlagSet fs("search");
  fs.Bool("x", false, "one letter");
  fs.Bool("json", false, "以 JSON 输出");
  fs.Int("n", 10, "返回条数");
  fs.String("mode", "auto", "模式：auto/keyword");
  fs.String("image", "", "以图搜图：`图片` 路径");
  fs.Float("min", 0.35, "下限\n第二行");
  fs.DurationFlag("wait", 90s, "等待");
  EXPECT_EQ(fs.Defaults(),
            "  -image 图片\n    \t以图搜图：图片 路径\n"
            "  -json\n    \t以 JSON 输出\n"
            "  -min float\n    \t下限\n    \t第二行 (default 0.35)\n"
            "  -mode string\n    \t模式：auto/keyword (default \"auto\")\n"
            "  -n int\n    \t返回条数 (default 10)\n"
            "  -wait duration\n    \t等待 (default 1m30s)\n"
            "  -x\tone letter\n");
}

// "b" is given the value it already has by default, so this shows that IsSet tracks presence on
// the command line and not a change of value.
TEST(FlagSetTest, IsSetOnlyForGivenFlags) {
  FlagSet fs("t");
  fs.Bool("a", false, "");
  fs.Bool("b", true, "");
  ASSERT_TRUE(fs.Parse({"-b=true"}).has_value());
  EXPECT_FALSE(fs.IsSet("a"));
  EXPECT_TRUE(fs.IsSet("b"));
}

}  // namespace
}  // namespace tavik::flag
