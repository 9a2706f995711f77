/*
 * Checks how Config compares and edits its folder list, and how environment variables replace its
 * plugin lists. The folder tests share one small tree on disk, a directory and a symlink to it, so
 * that the same folder can be spelled in several ways. Each test edits a Config in memory and
 * compares the resulting lists; no configuration file is loaded or saved. The plugin cases pass
 * their variables in directly, so the process environment plays no part.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "daemoncfg/config.h"
#include "daemoncfg/test_support.h"

namespace tavik::daemoncfg {
namespace {

using testing_support::ScratchDir;
using testing_support::WriteText;

// real/ with a video folder, and link -> real.
struct Tree {
  // Must stay the first member: real and link are built from it, and members are initialised in
  // declaration order.
  ScratchDir dir;
  std::string real = dir / "real";
  std::string link = dir / "link";
  Tree() {
    WriteText(dir / "real/.keep", "");
    std::filesystem::create_symlink(real, link);
  }
};

TEST(FoldersTest, AbsFoldersAreCanonicalWithoutRepeats) {
  Tree t;
  Config c;
  // The first two entries both resolve to real/, so only the first survives, with its true flag.
  // The last two resolve although neither folder exists.
  c.Folders = {{t.link + "/", true},
               {t.real, false},
               {t.dir / "real/../missing/new", false},
               {t.dir / "link/sub", true}};
  std::vector<FolderConfig> want = {
      {t.real, true}, {t.dir / "missing/new", false}, {t.real + "/sub", true}};
  EXPECT_EQ(c.AbsFolders(), want);
  EXPECT_EQ(c.Folders.size(), 4u) << "the record is not changed";
}

TEST(FoldersTest, HasFolderComparesCanonicalForms) {
  Tree t;
  Config c;
  c.Folders = {{t.link, false}};
  EXPECT_TRUE(c.HasFolder(t.real));
  EXPECT_TRUE(c.HasFolder(t.real + "/"));
  // The tree has no real/x, yet the spelling still resolves to real/.
  EXPECT_TRUE(c.HasFolder(t.dir / "real/x/.."));
  EXPECT_FALSE(c.HasFolder(t.real + "/sub"));
  // The parent of a listed folder does not count as listed.
  EXPECT_FALSE(c.HasFolder(t.dir.path()));
}

TEST(FoldersTest, AddFolderAppendsOnlyNewFolders) {
  Tree t;
  Config c;
  c.Folders = {{t.link, false}};
  c.AddFolder(t.real + "/", true);
  ASSERT_EQ(c.Folders.size(), 1u);
  EXPECT_FALSE(c.Folders[0].NoVLM) << "an existing folder keeps its flag";
  EXPECT_EQ(c.Folders[0].Path, t.link) << "and its path as written";

  c.AddFolder(t.dir / "link/new/", true);
  ASSERT_EQ(c.Folders.size(), 2u);
  EXPECT_EQ(c.Folders[1], (FolderConfig{t.real + "/new", true}));
}

TEST(FoldersTest, RemoveFolderDropsEverySpellingAndKeepsTheRest) {
  Tree t;
  Config c;
  // The first and third entries are both real/. The second keeps its trailing slash afterwards,
  // which shows that survivors are not rewritten.
  c.Folders = {{t.link, false}, {t.dir / "other/", true}, {t.real + "/", true}};
  EXPECT_TRUE(c.RemoveFolder(t.real));
  std::vector<FolderConfig> want = {{t.dir / "other/", true}};
  EXPECT_EQ(c.Folders, want);
  EXPECT_FALSE(c.RemoveFolder(t.real));
  EXPECT_EQ(c.Folders, want);
}

TEST(ResolvePluginsTest, VariablesReplaceTheirOwnList) {
  Config c;
  c.Plugins.Enabled = {"adsync", "extra"};
  c.Plugins.Disabled = {"old"};
  struct Case {
    const char* name;
    config::Environment env;
    PluginLists want;
  };
  // In the third case the text splits at its commas into five items, two of them blank, which
  // leaves b, a, b. In the fourth, ",," is not blank itself, so it does replace the list, with
  // nothing.
  const Case cases[] = {
      {"no variables", {}, {{"adsync", "extra"}, {"old"}}},
      {"blank variables change nothing",
       {{"TAVIK_PLUGINS_ENABLED", " \t"}, {"TAVIK_PLUGINS_DISABLED", ""}},
       {{"adsync", "extra"}, {"old"}}},
      {"enabled replaced, items trimmed, empties dropped, repeats kept",
       {{"TAVIK_PLUGINS_ENABLED", " b, ,a,,b "}},
       {{"b", "a", "b"}, {"old"}}},
      {"only commas leave an empty list",
       {{"TAVIK_PLUGINS_DISABLED", ",,"}},
       {{"adsync", "extra"}, {}}},
      {"both replaced",
       {{"TAVIK_PLUGINS_ENABLED", "x"}, {"TAVIK_PLUGINS_DISABLED", "adsync"}},
       {{"x"}, {"adsync"}}},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    EXPECT_EQ(c.ResolvePlugins(cs.env), cs.want);
  }
}

}  // namespace
}  // namespace tavik::daemoncfg
