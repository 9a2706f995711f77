// The README's examples, run against the program as a new user would run
// them: its commands must be the program's, and its settings must take.
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app_test_support.h"
#include "base/file.h"
#include "base/strings.h"

namespace tavik::app {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::CliHome;
using testing::CliRun;

struct Block {
  std::string lang;
  std::string text;
};

// Every fenced block of the README, in order.
std::vector<Block> FencedBlocks() {
  Result<std::string> readme = ReadFile(std::string(TAVIK_SOURCE_DIR) + "/README.md");
  EXPECT_TRUE(readme.has_value());
  std::vector<Block> blocks;
  bool in = false;
  for (const std::string& line : strings::Split(readme.value_or(""), "\n")) {
    if (line.starts_with("```")) {
      if (!in) blocks.push_back({line.substr(3), ""});
      in = !in;
    } else if (in) {
      blocks.back().text += line + "\n";
    }
  }
  return blocks;
}

// A shell line's words: double quotes group, "#" starts a comment, a
// leading "~/" is the home.
std::vector<std::string> Words(const std::string& line, const std::string& home) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false, any = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (!quoted && c == '#') {
      break;
    } else if (!quoted && c == ' ') {
      if (any) words.push_back(word);
      word.clear();
      any = false;
    } else {
      word += c;
      any = true;
    }
  }
  if (any) words.push_back(word);
  for (std::string& w : words) {
    if (w.starts_with("~/")) w = home + w.substr(1);
  }
  return words;
}

TEST(ReadmeTest, TheTwoCommandsComeFirst) {
  const std::vector<Block> blocks = FencedBlocks();
  ASSERT_FALSE(blocks.empty());
  EXPECT_EQ(blocks[0].text,
            "make run    # set up, build and start tavik\n"
            "make test   # set up, build and run all tests\n");
}

// Each command of the first steps is one the program takes; on a machine
// without a speech engine, indexing stops before the first file and says
// what to run.
TEST(ReadmeTest, FirstStepsCommandsAreThePrograms) {
  CliHome home;
  std::filesystem::create_directories(home.home() + "/Videos");
  std::vector<std::vector<std::string>> commands;
  for (const Block& b : FencedBlocks()) {
    if (b.lang != "sh") continue;
    for (const std::string& line : strings::Split(b.text, "\n")) {
      std::vector<std::string> words = Words(line, home.home());
      if (!words.empty() && words[0] == "tavik") commands.emplace_back(words.begin() + 1, words.end());
    }
  }
  std::vector<std::string> names;
  for (const auto& c : commands) names.push_back(c.empty() ? "" : c[0]);
  EXPECT_THAT(names, ::testing::IsSupersetOf({"doctor", "index", "search"}));
  for (const auto& args : commands) {
    SCOPED_TRACE(strings::Join(args, " "));
    CliRun run = home.Run(args);
    EXPECT_NE(run.status, 2) << "taken as a usage error: " << run.err;
    EXPECT_THAT(run.out + run.err, Not(HasSubstr("用法:")));
    if (args[0] == "index") {
      EXPECT_EQ(run.status, 1);
      EXPECT_THAT(run.err, HasSubstr("转写器不可用"));
      EXPECT_THAT(run.err, HasSubstr("tavik doctor --fix"));
    }
  }
}

// The speech service block and update_url = "off", put at the top of
// daemon.toml as the README says, are read so.
TEST(ReadmeTest, ItsSettingsTake) {
  std::string asr;
  for (const Block& b : FencedBlocks()) {
    if (b.lang == "toml" && b.text.starts_with("[asr]\n")) asr = b.text;
  }
  ASSERT_FALSE(asr.empty()) << "no [asr] block";
  EXPECT_THAT(asr, HasSubstr("backend = \"openai\"\n"));
  CliHome home;
  std::filesystem::create_directories(home.config_dir());
  ASSERT_TRUE(WriteFile(home.daemon_toml(), "update_url = \"off\"\n\n" + asr).has_value());
  CliRun doctor = home.Run({"doctor"});
  EXPECT_THAT(doctor.out, HasSubstr("语音转写"));
  EXPECT_THAT(doctor.out, HasSubstr("OpenAI / whisper-1"));
  EXPECT_THAT(doctor.out, Not(HasSubstr("sherpa")));
  CliRun update = home.Run({"update", "--check"});
  EXPECT_THAT(update.out + update.err, HasSubstr("更新通道已停用"));
}

}  // namespace
}  // namespace tavik::app
