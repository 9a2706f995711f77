/*
 * Checks the choice of paths against made-up environments and the migration against real files.
 * The path tests compare text only; the others build a scratch home directory, put files,
 * directories or links at the two places, and look at the path returned and at what is on the disk
 * afterwards. Each scope makes its own home, so nothing carries over from the one before.
 */
#include "daemoncfg/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/file.h"
#include "daemoncfg/test_support.h"

namespace tavik::daemoncfg {
namespace {

using testing_support::ModeOf;
using testing_support::ReadAll;
using testing_support::ScratchDir;
using testing_support::WriteText;

TEST(ConfigDirTest, XdgThenHomeThenDataDir) {
  struct Case {
    const char* name;
    config::Environment env;
    std::string dir;
    // The legacy path does not follow XDG_CONFIG_HOME: in the first case it stays below HOME.
    std::string legacy;
  };
  const Case cases[] = {
      {"xdg wins",
       {{"XDG_CONFIG_HOME", "/x/cfg"}, {"HOME", "/home/u"}},
       "/x/cfg/tavik",
       "/home/u/.tavik/daemon.toml"},
      {"empty xdg uses home",
       {{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/u/"}},
       "/home/u/.config/tavik",
       "/home/u/.tavik/daemon.toml"},
      {"no home: data dir's config",
       {{"TMPDIR", "/var/t"}},
       "/var/t/.tavik/config",
       "/var/t/.tavik/daemon.toml"},
      {"nothing at all", {}, "/tmp/.tavik/config", "/tmp/.tavik/daemon.toml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ConfigDir(c.env), c.dir);
    EXPECT_EQ(DefaultPath(c.env), c.dir + "/daemon.toml");
    EXPECT_EQ(LegacyPath(c.env), c.legacy);
  }
}

// The name of the configuration file plays no part, only its directory. A bare "daemon.toml" has
// none, and the result is a bare "history.db" without "./" before it.
TEST(DatabasePathsTest, LieBesideTheFileInUse) {
  EXPECT_EQ(HistoryDBPath("/etc/tavik/custom.toml"), "/etc/tavik/history.db");
  EXPECT_EQ(LogDBPath("/etc/tavik/custom.toml"), "/etc/tavik/logs.db");
  EXPECT_EQ(HistoryDBPath("daemon.toml"), "history.db");
  EXPECT_EQ(LogDBPath("conf/daemon.toml"), "conf/logs.db");
}

// A home directory with the two places of the file below it.
struct Home {
  // Declared first because the members below are initialised from it, and members are initialised
  // in the order of their declaration.
  ScratchDir dir;
  config::Environment env{{"HOME", dir.path()}};
  std::string def = dir / ".config/tavik/daemon.toml";
  std::string legacy = dir / ".tavik/daemon.toml";
};

TEST(ConfigPathTest, ChoosesByWhatExists) {
  {
    SCOPED_TRACE("neither: the default, not yet there");
    Home h;
    EXPECT_EQ(ConfigPath(h.env), h.def);
  }
  {
    SCOPED_TRACE("only legacy");
    Home h;
    WriteText(h.legacy, "addr = \"x\"\n");
    EXPECT_EQ(ConfigPath(h.env), h.legacy);
  }
  {
    SCOPED_TRACE("both: the default");
    Home h;
    // Empty files are enough, since the choice goes by existence and not by content.
    WriteText(h.legacy, "");
    WriteText(h.def, "");
    EXPECT_EQ(ConfigPath(h.env), h.def);
  }
  {
    SCOPED_TRACE("a directory named daemon.toml is no file");
    Home h;
    // Makes a directory at the very path of the default file; the legacy file has to win over it.
    std::filesystem::create_directories(h.def);
    WriteText(h.legacy, "");
    EXPECT_EQ(ConfigPath(h.env), h.legacy);
  }
  {
    SCOPED_TRACE("a link to a file counts");
    Home h;
    WriteText(h.dir / "real.toml", "");
    std::filesystem::create_directories(std::filesystem::path(h.def).parent_path());
    // The link's target exists, so the status read through the link is that of a plain file.
    std::filesystem::create_symlink(h.dir / "real.toml", h.def);
    WriteText(h.legacy, "");
    EXPECT_EQ(ConfigPath(h.env), h.def);
  }
  {
    SCOPED_TRACE("TAVIK_CONFIG as given, missing and relative");
    Home h;
    WriteText(h.def, "");
    // Nothing exists at this path, and the ".." has to come back unresolved, even though a default
    // file is there.
    h.env.Set("TAVIK_CONFIG", "conf/../my.toml");
    EXPECT_EQ(ConfigPath(h.env), "conf/../my.toml");
  }
  {
    SCOPED_TRACE("empty TAVIK_CONFIG is ignored");
    Home h;
    h.env.Set("TAVIK_CONFIG", "");
    EXPECT_EQ(ConfigPath(h.env), h.def);
  }
}

TEST(MigrateLegacyTest, CopiesOnceAndKeepsTheLegacyFile) {
  Home h;
  const std::string text = "addr = \"127.0.0.1:9\"\n[[folders]]\npath = \"/视频\"\n";
  WriteText(h.legacy, text);

  Migration first = MigrateLegacy(h.env);
  EXPECT_EQ(first.path, h.def);
  EXPECT_TRUE(first.copied);
  EXPECT_EQ(ReadAll(h.def), text);
  // The file may hold tokens, so only its owner can read it, whatever the mode of the legacy file.
  EXPECT_EQ(ModeOf(h.def), 0600u);
  EXPECT_EQ(ModeOf(std::filesystem::path(h.def).parent_path().string()), 0755u);
  EXPECT_EQ(ReadAll(h.legacy), text);
  EXPECT_FALSE(EntryExists(h.def + ".tmp"));

  // The default now exists, so the second call copies nothing and later changes to the new file
  // are kept.
  Migration second = MigrateLegacy(h.env);
  EXPECT_EQ(second.path, h.def);
  EXPECT_FALSE(second.copied);
  EXPECT_EQ(ConfigPath(h.env), h.def);
}

TEST(MigrateLegacyTest, NothingToMoveGivesTheDefault) {
  {
    SCOPED_TRACE("no file anywhere");
    Home h;
    Migration m = MigrateLegacy(h.env);
    EXPECT_EQ(m.path, h.def);
    EXPECT_FALSE(m.copied);
    // The path returned is only a name here: the migration must not create an empty file.
    EXPECT_FALSE(EntryExists(h.def));
  }
  {
    SCOPED_TRACE("default already there");
    Home h;
    WriteText(h.def, "new\n");
    WriteText(h.legacy, "old\n");
    Migration m = MigrateLegacy(h.env);
    EXPECT_EQ(m.path, h.def);
    EXPECT_FALSE(m.copied);
    // Two different texts show that the older file did not replace the newer one.
    EXPECT_EQ(ReadAll(h.def), "new\n");
  }
}

TEST(MigrateLegacyTest, FailedCopyFallsBackToTheLegacyFile) {
  Home h;
  WriteText(h.legacy, "addr = \"x\"\n");
  // A file where the configuration directory should be: it cannot be made.
  WriteText(h.dir / ".config/tavik", "in the way");
  // The legacy file can be read, so it is the making of the directory that fails, and the old path
  // remains usable.
  Migration m = MigrateLegacy(h.env);
  EXPECT_EQ(m.path, h.legacy);
  EXPECT_FALSE(m.copied);
  EXPECT_EQ(ReadAll(h.legacy), "addr = \"x\"\n");
}

TEST(MigrateLegacyTest, StaleTemporaryFileIsReplacedNotFollowed) {
  Home h;
  WriteText(h.legacy, "admin_token = \"secret\"\n");
  WriteText(h.dir / "elsewhere", "victim\n");
  std::filesystem::create_directories(std::filesystem::path(h.def).parent_path());
  // The link sits where the copy puts its temporary file. Opening that path without removing the
  // link first would write the token into "elsewhere".
  std::filesystem::create_symlink(h.dir / "elsewhere", h.def + ".tmp");

  Migration m = MigrateLegacy(h.env);
  EXPECT_TRUE(m.copied);
  EXPECT_EQ(ReadAll(h.def), "admin_token = \"secret\"\n");
  EXPECT_EQ(ReadAll(h.dir / "elsewhere"), "victim\n");
  EXPECT_FALSE(EntryExists(h.def + ".tmp"));
}

}  // namespace
}  // namespace tavik::daemoncfg
