/*
 * Checks the built-in configuration template as text, as input to Load and as a file on disk. The
 * text tests read TemplateText directly, and one writes it to a scratch directory and loads it
 * back to show that it sets nothing. The WriteTemplate tests cover its three outcomes: true for a
 * created file, false for an occupied path, and an error when the path's status can't be read.
 * Each test that touches the disk makes its own ScratchDir, so no test depends on another having
 * run.
 */
#include "daemoncfg/template.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "base/strings.h"
#include "daemoncfg/config.h"
#include "daemoncfg/test_support.h"

namespace tavik::daemoncfg {
namespace {

using testing_support::ModeOf;
using testing_support::ReadAll;
using testing_support::ScratchDir;
using testing_support::WriteText;

// Splits text that must end in a line feed: "a\n\nb\n" gives "a", "", "b" and a last empty piece,
// which is dropped. Without the final line feed the drop would lose a real line, so callers check
// the ending first.
std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines = strings::Split(text, "\n");
  lines.pop_back();  // after the final line feed
  return lines;
}

TEST(TemplateTextTest, HasTheFixedShape) {
  std::string_view text = TemplateText();
  // Counts bytes, not characters: the Chinese text takes several bytes per character in UTF-8. An
  // edit to the template usually changes this number, and an added or removed line changes the
  // line count below too.
  EXPECT_EQ(text.size(), 9184u);
  ASSERT_TRUE(text.ends_with("\n"));
  std::vector<std::string> lines = Lines(text);
  EXPECT_EQ(lines.size(), 142u);
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    // The header must match the whole line, so an indented or uncommented key fails here.
    EXPECT_TRUE(line.empty() || line.starts_with("#") || line == "[watch]");
    EXPECT_FALSE(line.ends_with("\r"));
  }
}

TEST(TemplateTextTest, ShowsEveryDocumentedKeyInOrder) {
  std::string_view text = TemplateText();
  EXPECT_NE(text.find("命令行参数 > 环境变量（含 .env，显式设置才覆盖）> 本文件 > 内置默认值"),
            std::string_view::npos);
  // Commented keys with their shown values, in the documented order.
  const char* const in_order[] = {"# addr = \"127.0.0.1:8765\"\n",
                                  "# admin_token = \"\"\n",
                                  "# frame_interval = 2.0\n",
                                  "# no_vlm = false\n",
                                  "# index_concurrency = 2\n",
                                  "# update_url = \"\"\n",
                                  "[watch]\n",
                                  "# debounce = \"5s\"\n",
                                  "# rescan = \"15m\"\n",
                                  "# [[folders]]\n",
                                  "# path = \"/Users/you/Movies\"\n",
                                  "# [mcp_auth]\n",
                                  "# enabled = false\n",
                                  "# keys = []\n",
                                  "# [setup]\n",
                                  "# done = false\n",
                                  "# [asr]\n",
                                  "# backend = \"local\"",
                                  "# [embedding]\n",
                                  "fast-bge-small-zh-v1.5",
                                  "# [vlm]\n",
                                  "# concurrency = 4 ",
                                  "# [describe]\n",
                                  "# scene_threshold = 0 ",
                                  "builtin-daihuo",
                                  "builtin-general",
                                  "builtin-game",
                                  "# frameworks = []",
                                  "# [similarity]\n",
                                  "# threshold = 0.8 ",
                                  "# [multimodal]\n",
                                  "# backend = \"off\"",
                                  "embeddinggemma-2",
                                  "# dim = 256 ",
                                  "# audio = true ",
                                  "# [adsync]\n",
                                  "# interval = \"12h\"",
                                  "# lookback_days = 90 ",
                                  "# google_video = \"reference\"",
                                  "# max_file_mb = 4096 ",
                                  "# [[adsync.accounts]]\n",
                                  "# id = \"meta-main\"",
                                  "# platform = \"meta\"",
                                  "# folder = \"/Users/you/Ads\"",
                                  "# enabled = true ",
                                  "# tencent_token_expires_at = \"\"",
                                  "TAVIK_PLUGINS_ENABLED",
                                  "# [plugins]\n",
                                  "# enabled = []\n",
                                  "# disabled = []\n"};
  // Each search starts after the previous match, so keys that recur, such as "enabled" or
  // "backend", are looked for beyond the section header listed before them. Pieces without a line
  // feed leave room for a remark after the value.
  size_t at = 0;
  for (const char* piece : in_order) {
    SCOPED_TRACE(piece);
    size_t found = text.find(piece, at);
    // Has to stop the test: npos + 1 wraps to 0, and the next search would start again from the
    // top.
    ASSERT_NE(found, std::string_view::npos);
    at = found + 1;
  }
  // Left out of the template, though read when a user adds them.
  EXPECT_EQ(text.find("vector_engine"), std::string_view::npos);
  EXPECT_EQ(text.find("# [clip]"), std::string_view::npos);
  EXPECT_EQ(text.find("idle_window"), std::string_view::npos);
  EXPECT_EQ(text.find("idle_limit_index"), std::string_view::npos);
}

// The bare [watch] table is parsed but holds no keys, so both its texts stay empty and the record
// equals a default one.
TEST(TemplateTextTest, LoadsAsAnEmptyRecord) {
  ScratchDir dir;
  const std::string path = dir / "daemon.toml";
  WriteText(path, std::string(TemplateText()));
  Result<Config> cfg = Load(path);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(*cfg, Config{});
}

// Two parent levels are missing, so this also covers the creation of nested directories and their
// mode.
TEST(WriteTemplateTest, CreatesTheFileAndItsParents) {
  ScratchDir dir;
  const std::string path = dir / "a/b/daemon.toml";
  Result<bool> created = WriteTemplate(path);
  ASSERT_TRUE(created.has_value()) << created.error().message();
  EXPECT_TRUE(*created);
  EXPECT_EQ(ReadAll(path), TemplateText());
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(dir / "a"), 0755u);
  EXPECT_EQ(ModeOf(dir / "a/b"), 0755u);
}

// In all three cases lstat succeeds, so WriteTemplate returns false before it makes directories or
// opens anything. An occupied path is a normal result, not an error.
TEST(WriteTemplateTest, LeavesAnythingAtThePathAlone) {
  ScratchDir dir;
  {
    SCOPED_TRACE("a file");
    const std::string path = dir / "file.toml";
    WriteText(path, "addr = \"mine\"\n");
    Result<bool> created = WriteTemplate(path);
    ASSERT_TRUE(created.has_value());
    EXPECT_FALSE(*created);
    EXPECT_EQ(ReadAll(path), "addr = \"mine\"\n");
  }
  {
    SCOPED_TRACE("a directory");
    const std::string path = dir / "daemon.toml";
    std::filesystem::create_directory(path);
    Result<bool> created = WriteTemplate(path);
    ASSERT_TRUE(created.has_value());
    EXPECT_FALSE(*created);
    EXPECT_TRUE(std::filesystem::is_empty(path));
  }
  {
    // lstat reports on the link itself; stat would follow it and answer ENOENT, as if the path
    // were free.
    SCOPED_TRACE("a dangling link is not followed");
    const std::string path = dir / "link.toml";
    std::filesystem::create_symlink(dir / "target.toml", path);
    Result<bool> created = WriteTemplate(path);
    ASSERT_TRUE(created.has_value());
    EXPECT_FALSE(*created);
    EXPECT_FALSE(EntryExists(dir / "target.toml"));
  }
}

TEST(WriteTemplateTest, StatusFailureIsReturned) {
  ScratchDir dir;
  // A regular file used as a parent makes lstat fail with ENOTDIR. Only ENOENT counts as a free
  // path, so the error comes back before any directory is made.
  WriteText(dir / "plain", "");
  Result<bool> created = WriteTemplate(dir / "plain/daemon.toml");
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().message(),
            "lstat " + (dir / "plain/daemon.toml") + ": not a directory");
}

}  // namespace
}  // namespace tavik::daemoncfg
