/*
 * Checks the usage text in three ways: byte for byte against a golden file, by its line count and
 * command order, and by the column where each description starts. The last check measures the
 * printed text itself, so it does not depend on PadTo being right.
 */
#include "app/usage.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace tavik::app {
namespace {

// Splitting text that ends in a line end leaves an empty last piece, which is checked and dropped
// so that the counts cover real lines.
std::vector<std::string> UsageLines(const std::string& text) {
  std::vector<std::string> lines = strings::Split(text, "\n");
  EXPECT_EQ(lines.back(), "");  // ends with a line end
  lines.pop_back();
  return lines;
}

TEST(UsageTest, MatchesGolden) {
  Result<std::string> golden = ReadFile(std::string(TAVIK_APP_TESTDATA) + "/usage.golden");
  ASSERT_TRUE(golden.has_value()) << golden.error().message();
  EXPECT_EQ(UsageText("0.1.4"), *golden);
}

TEST(UsageTest, ThirtyFiveLinesEveryCommandButTraydebug) {
  std::vector<std::string> lines = UsageLines(UsageText("dev-1a2b3c4"));
  ASSERT_EQ(lines.size(), 35u);
  EXPECT_EQ(lines[0], "Tavik dev-1a2b3c4 —— 本地视频索引服务（MCP：供 Claude 等 AI 助手检索视频库的标准接口）");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "用法:");
  std::vector<std::string> commands;
  for (const std::string& l : lines) {
    // "  tavik " is 8 characters, so what follows starts with the command name.
    if (l.starts_with("  tavik ")) commands.push_back(strings::Split(l.substr(8), " ")[0]);
  }
  EXPECT_EQ(commands, (std::vector<std::string>{"doctor", "index", "serve", "desktop", "appbundle", "package",
                                                "update", "search", "describe", "version"}));
}

// Measured on the printed text: where the first character after the run of
// blanks that follows the synopsis or flag sits, in terminal columns.
size_t DescColumn(const std::string& line, size_t from) {
  // Two blanks mark the gap, so the single blanks inside a synopsis are passed over. `from` skips
  // the line's own indent.
  size_t gap = line.find("  ", from);
  if (gap == std::string::npos) return std::string::npos;
  size_t desc = line.find_first_not_of(' ', gap);
  return utf8::DisplayWidth(line.substr(0, desc));
}

TEST(UsageTest, DescriptionsAlignByTerminalColumns) {
  std::vector<std::string> lines = UsageLines(UsageText("0.1.4"));
  int same_line = 0, flags = 0, continued = 0;
  // Starts after the title, the blank line and the heading.
  for (size_t i = 3; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    SCOPED_TRACE(l);
    if (l.starts_with("      -")) {
      EXPECT_EQ(DescColumn(l, 6), kUsageFlagDescColumn);
      ++flags;
    } else if (l.starts_with("  tavik ")) {
      // A synopsis with its descriptions on the lines below has no double blank and gives npos.
      if (size_t col = DescColumn(l, 2); col != std::string::npos) {
        EXPECT_EQ(col, kUsageDescColumn);
        ++same_line;
      }
    } else {
      // Only ASCII blanks come before the text, so the byte offset equals the column.
      EXPECT_EQ(l.find_first_not_of(' '), kUsageDescColumn);
      ++continued;
    }
  }
  EXPECT_EQ(same_line, 3);  // doctor, index, version
  EXPECT_EQ(flags, 3);      // -no-vlm, -force, -interval <秒>, the last with a wide character
  // serve 5, desktop 3, appbundle 2, package 3, update 2, search 2, describe 2.
  EXPECT_EQ(continued, 19);
}

}  // namespace
}  // namespace tavik::app
