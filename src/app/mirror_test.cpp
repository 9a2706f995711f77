/*
 * Drives DaemonMirror against a real daemon.toml in a scratch directory and checks both sides of
 * each change: what the mirror holds in memory and what a fresh load of the file gives back.
 * MirrorFile supplies the path and can make saves fail on demand, which is how the tests tell
 * savers that drop a rejected change from folder callbacks that keep it. Most tests follow one
 * pattern: build a mirror from Initial(), save through it, then load the file again. The last test
 * runs eight threads on one mirror and checks that no writer's change is lost.
 */
#include "app/mirror.h"

#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/format.h"
#include "plugins/test_plugin.h"
#include "tests/support/programs.h"

namespace tavik::app {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

// A daemon.toml in a scratch directory, and a way to make its saves fail:
// a non-empty directory where the temporary sibling goes.
class MirrorFile {
 public:
  MirrorFile() : path_(dir_.Join("daemon.toml")) {}
  const std::string& path() const { return path_; }
  std::string Bytes() const { return ReadFile(path_).value_or("<none>"); }
  // A failed load marks the test as failed but returns a default Config, so the caller runs on and
  // its later checks may fail as a consequence.
  daemoncfg::Config Load() const {
    Result<daemoncfg::Config> c = daemoncfg::Load(path_);
    EXPECT_TRUE(c.has_value()) << c.error().message();
    return c.value_or(daemoncfg::Config{});
  }
  // The child "x" keeps the directory from being empty, so it can be neither opened for writing as
  // a file nor removed by a plain remove. AllowSaves needs remove_all for the same reason.
  void BlockSaves() { fs::create_directories(path_ + ".tmp/x"); }
  void AllowSaves() { fs::remove_all(path_ + ".tmp"); }
  std::string Folder(std::string_view name) const {
    std::string p = dir_.Join(std::string(name));
    fs::create_directories(p);
    return p;
  }

 private:
  // Must stay declared before path_: members are constructed in declaration order, and path_ is
  // built from dir_.
  testsupport::TempDir dir_;
  std::string path_;
};

// Starting record whose values let a test tell what was kept from what a submission brought. The
// one account makes a lost [adsync] section show up as a difference.
daemoncfg::Config Initial() {
  daemoncfg::Config c;
  c.Addr = "127.0.0.1:9527";
  c.VectorEngine = "sqlitevec";
  c.ASR.Backend = "local";
  c.AdSync.Interval = "6h";
  c.AdSync.Accounts.resize(1);
  c.AdSync.Accounts[0].ID = "acc1";
  c.AdSync.Accounts[0].Platform = "meta";
  c.AdSync.Accounts[0].Folder = "/ads";
  c.AdSync.Accounts[0].Token = "t";
  return c;
}

TEST(MirrorTest, EngineSaveTakesEngineSectionsAndKeepsEmptyVectorEngine) {
  MirrorFile f;
  DaemonMirror m(Initial(), f.path(), false);
  // VectorEngine is left empty on purpose: the first save must read that as "keep the file's
  // engine", not as "clear it".
  daemoncfg::Config submitted;
  submitted.ASR.Backend = "openai";
  submitted.Similarity.Threshold = 0.8;
  submitted.Addr = "0.0.0.0:1";  // not an engine key: ignored
  ASSERT_TRUE(m.settingsSaver(submitted).has_value());
  daemoncfg::Config back = f.Load();
  EXPECT_EQ(back.ASR.Backend, "openai");
  EXPECT_EQ(back.Similarity.Threshold, 0.8);
  EXPECT_EQ(back.VectorEngine, "sqlitevec");
  EXPECT_EQ(back.Addr, "127.0.0.1:9527");
  EXPECT_EQ(back.AdSync, Initial().AdSync);  // the current section is written
  // The same submission, now naming an engine, replaces the file's value.
  submitted.VectorEngine = "blob";
  ASSERT_TRUE(m.settingsSaver(submitted).has_value());
  EXPECT_EQ(f.Load().VectorEngine, "blob");
}

// The panel sends back the values in force, an environment variable's
// among them; what a variable fixes for this run never reaches the file.
TEST(MirrorTest, EngineSaveLeavesLockedKeysAsTheFileHasThem) {
  MirrorFile f;
  daemoncfg::Config initial = Initial();
  initial.ASR.Bin = "/file/sherpa-onnx";
  DaemonMirror m(initial, f.path(), false);
  // Four keys are locked: ASR.Bin, ASR.ModelDir, VectorEngine and Clip.TextQueryOff. LocalModel
  // and Clip.Model have no variable here, so their submitted values must go through in the same
  // save. Handing in the environment keeps the process's own variables out of the result.
  const Environment env{{"TAVIK_ASR_BIN", "/env/sherpa-onnx"},
                        {"TAVIK_ASR_MODEL_DIR", ""},
                        {"TAVIK_VECTOR_ENGINE", "blob"},
                        {"TAVIK_CLIP_TEXT_QUERY", "0"}};
  daemoncfg::Config submitted;
  submitted.ASR.Backend = "local";
  submitted.ASR.LocalModel = "sense-voice-small";
  submitted.ASR.Bin = "/env/sherpa-onnx";
  submitted.ASR.ModelDir = "/somewhere";
  submitted.VectorEngine = "blob";
  submitted.Clip.TextQueryOff = true;
  submitted.Clip.Model = "clip-b";
  ASSERT_TRUE(m.settingsSaver(submitted, env).has_value());
  daemoncfg::Config back = f.Load();
  EXPECT_EQ(back.ASR.LocalModel, "sense-voice-small");
  EXPECT_EQ(back.ASR.Bin, "/file/sherpa-onnx");
  EXPECT_EQ(back.ASR.ModelDir, "") << "present but empty still locks";
  EXPECT_EQ(back.VectorEngine, "sqlitevec");
  EXPECT_FALSE(back.Clip.TextQueryOff);
  EXPECT_EQ(back.Clip.Model, "clip-b");
  // The mirror itself must hold the file's value too; otherwise the next save of another section
  // would write the locked one.
  EXPECT_EQ(m.Snapshot().ASR.Bin, "/file/sherpa-onnx");
  // Searches the raw text, so the variable's path is caught under whatever key it might have been
  // written.
  EXPECT_THAT(f.Bytes(), Not(HasSubstr("/env/")));
}

TEST(MirrorTest, RejectedSaveChangesNothingAndIsNotCarriedByTheNext) {
  MirrorFile f;
  DaemonMirror m(Initial(), f.path(), false);
  // Creates the file, so that `before` holds real bytes to compare with.
  ASSERT_TRUE(m.adminTokenSaver(daemoncfg::Config{}).has_value());
  const std::string before = f.Bytes();
  f.BlockSaves();
  daemoncfg::Config submitted;
  submitted.ASR.Backend = "openai";
  Result<void> r = m.settingsSaver(submitted);
  ASSERT_FALSE(r.has_value());
  // Only the prefix is compared; what follows is the text of the underlying save error.
  EXPECT_TRUE(r.error().message().starts_with("设置保存失败: ")) << r.error().message();
  EXPECT_EQ(f.Bytes(), before);
  EXPECT_EQ(m.Snapshot().ASR.Backend, "local");
  f.AllowSaves();
  // A save of a different section is the real probe: it writes the whole record, so a rejected ASR
  // change still sitting in memory would reach the file here.
  daemoncfg::Config token;
  token.AdminToken = "secret";
  ASSERT_TRUE(m.adminTokenSaver(token).has_value());
  daemoncfg::Config back = f.Load();
  EXPECT_EQ(back.AdminToken, "secret");
  EXPECT_EQ(back.ASR.Backend, "local");
}

TEST(MirrorTest, FolderCallbacks) {
  MirrorFile f;
  const std::string videos = f.Folder("videos");
  daemoncfg::Config initial = Initial();
  initial.Folders = {{videos, true}};
  DaemonMirror m(initial, f.path(), false);
  // The no-vision flags live in a map of their own beside the record's Folders, so the flag is set
  // there as well.
  m.SetFolderNoVLM(videos, true);
  ASSERT_TRUE(m.setupSaver(false).has_value());
  const std::string before = f.Bytes();

  // Already listed under another spelling: nothing at all changes.
  m.onFolderAttached(videos + "/./", false);
  EXPECT_EQ(f.Bytes(), before);
  // The attach passed false for this folder, so true shows that the call did not touch the flag
  // either.
  EXPECT_TRUE(m.folderNoVLM(videos));

  // A command-line folder being removed: nothing changes either.
  const std::string cli = f.Folder("cli");
  // Known to the no-vision map but not listed in the file, which is what marks it as a
  // command-line folder.
  m.SetFolderNoVLM(cli, false);
  m.onFolderDetached(cli, true);
  EXPECT_EQ(f.Bytes(), before);

  // Added while saves fail: kept in memory, written by the next good save.
  const std::string added = f.Folder("added");
  f.BlockSaves();
  m.onFolderAttached(added, true);
  // onFolderAttached returns nothing, so the failed save shows only in the unchanged bytes.
  EXPECT_EQ(f.Bytes(), before);
  EXPECT_TRUE(m.folderNoVLM(added));
  f.AllowSaves();
  // Changes [setup] alone, yet the folder added above goes out with it, because a save writes the
  // complete record.
  ASSERT_TRUE(m.setupSaver(true).has_value());
  daemoncfg::Config back = f.Load();
  ASSERT_EQ(back.Folders.size(), 2u);
  EXPECT_EQ(back.Folders[1].Path, added);
  EXPECT_TRUE(back.Folders[1].NoVLM);
  EXPECT_TRUE(back.Setup.Done);

  m.onFolderDetached(added, false);
  EXPECT_EQ(f.Load().Folders.size(), 1u);
  // It was true after the attach; false is the answer for an unknown folder.
  EXPECT_FALSE(m.folderNoVLM(added));
}

TEST(MirrorTest, AutoDescribeQueuesOnlyWhenSwitchedOn) {
  MirrorFile f;
  DaemonMirror m(Initial(), f.path(), false);
  std::vector<std::string> queued;
  DaemonMirror::SavedHooks hooks{.folders = [] { return std::vector<std::string>{"/a", "/b"}; },
                                 .describe_folder = [&](const std::string& x) { queued.push_back(x); },
                                 .plugins = {}};
  daemoncfg::Config on, off;
  on.Describe.Auto = true;
  // Starting from off, the four calls go on, on, off, on. The first queues /a and /b, the second
  // finds the switch already on, the third only resets it, and the fourth queues both again: four
  // entries in all.
  m.onSettingsSaved(on, hooks);
  m.onSettingsSaved(on, hooks);
  m.onSettingsSaved(off, hooks);
  m.onSettingsSaved(on, hooks);
  EXPECT_THAT(queued, ElementsAre("/a", "/b", "/a", "/b"));
}

TEST(MirrorTest, AdSyncSnapshotIsReplacedOnlyByItsOwnSave) {
  MirrorFile f;
  DaemonMirror m(Initial(), f.path(), false);
  std::vector<plugins::Maker> makers = {plugins::testing::MakerOf("adsync", true)};
  auto built = plugins::Build(config::Config{}, m.AdSync(), [&](const plugins::ConfigMutation& c) {
    return m.updateDaemonConfig(c);
  }, makers);
  // The cast holds because `makers` has a single entry, the one that makes a TestPlugin.
  auto& p = static_cast<plugins::testing::TestPlugin&>(*built[0]);
  // Identity is compared, not content. Reading through this raw pointer after the mirror has
  // swapped its snapshot relies on the plugin still holding the old one.
  const daemoncfg::AdSyncConfig* first = p.adsync().get();
  EXPECT_EQ(m.AdSync().get(), first);

  // Other sections saved: the same object, and Reload sees the accounts.
  daemoncfg::Config engines;
  engines.ASR.Backend = "openai";
  ASSERT_TRUE(m.settingsSaver(engines).has_value());
  ASSERT_TRUE(m.pluginsSaver([](daemoncfg::PluginsConfig& pc) { pc.Enabled = {"adsync"}; }).has_value());
  EXPECT_EQ(m.AdSync().get(), first);
  // Both folder hooks are empty functions, and calling one would throw. That is fine here because
  // `engines` leaves automatic description off.
  m.onSettingsSaved(engines, {.folders = {}, .describe_folder = {}, .plugins = {&p}});
  ASSERT_EQ(p.reloads().size(), 1u);
  // `engines` itself has no accounts, so the one counted here must come from the mirror's record
  // and not from the argument.
  EXPECT_EQ(p.reloads()[0].AdSync.Accounts.size(), 1u);
  EXPECT_EQ(p.reloads()[0].ASR.Backend, "openai");
  EXPECT_EQ(f.Load().Plugins.Enabled, std::vector<std::string>{"adsync"});

  // A failed ad-sync save keeps the old section.
  daemoncfg::AdSyncConfig next = *first;
  next.Interval = "1h";
  f.BlockSaves();
  Result<void> failed = p.save()(next);
  ASSERT_FALSE(failed.has_value());
  // updateDaemonConfig passes the save's error on unchanged; this prefix is added on the plugin's
  // side of the callback.
  EXPECT_TRUE(failed.error().message().starts_with("广告同步设置保存失败: "));
  EXPECT_EQ(m.AdSync().get(), first);
  f.AllowSaves();
  ASSERT_TRUE(p.save()(next).has_value());
  EXPECT_NE(m.AdSync().get(), first);
  EXPECT_EQ(m.AdSync()->Interval, "1h");
  EXPECT_EQ(f.Load().AdSync.Interval, "1h");
  EXPECT_EQ(first->Interval, "6h");  // the plugin's old snapshot never changed under it
}

// Writers of every kind at once: every change is in the end, the file
// always parses.
TEST(MirrorConcurrencyTest, EightWritersLoseNothing) {
  MirrorFile f;
  DaemonMirror m(daemoncfg::Config{}, f.path(), false);
  constexpr int kRounds = 20;
  std::vector<std::string> folders;
  // Creates 40 folders, f00 to f39, before a thread starts.
  for (int i = 0; i < 2 * kRounds; ++i) folders.push_back(f.Folder(Sprintf("f%02d", i)));
  // Declared after the objects that the threads use by reference, so it is destroyed, and its
  // threads joined, before them.
  std::vector<std::jthread> writers;
  writers.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      daemoncfg::Config c;
      c.Similarity.Threshold = 0.01 * (i + 1);
      (void)m.settingsSaver(c);
    }
  });
  writers.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      daemoncfg::Config c;
      c.MCPAuth.Enabled = true;
      // The list grows from 1 key to 20, and each save replaces the section, so the last round
      // decides the final count.
      c.MCPAuth.Keys.resize(static_cast<size_t>(i + 1));
      for (size_t j = 0; j < c.MCPAuth.Keys.size(); ++j) {
        c.MCPAuth.Keys[j].ID = Sprintf("id%d", j);
        c.MCPAuth.Keys[j].Name = "n";
        c.MCPAuth.Keys[j].Key = Sprintf("key%d", j);
      }
      (void)m.mcpAuthSaver(c);
    }
  });
  writers.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      daemoncfg::Config c;
      c.AdminToken = Sprintf("token%d", i);
      (void)m.adminTokenSaver(c);
    }
  });
  writers.emplace_back([&] {
    // The last round has i = 19, which is odd, so the flag ends as true.
    for (int i = 0; i < kRounds; ++i) (void)m.setupSaver(i % 2 == 1);
  });
  writers.emplace_back([&] {
    // Each round appends to what is already there, so an update lost between copy and commit would
    // leave fewer than 20 names.
    for (int i = 0; i < kRounds; ++i) {
      (void)m.pluginsSaver([i](daemoncfg::PluginsConfig& p) { p.Disabled.push_back(Sprintf("p%d", i)); });
    }
  });
  for (int w = 0; w < 2; ++w) {
    // `w` is captured by value because the loop moves on while the thread runs. Writer 0 attaches
    // folders 0 to 19, writer 1 folders 20 to 39.
    writers.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) m.onFolderAttached(folders[static_cast<size_t>(w * kRounds + i)], false);
    });
  }
  writers.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      (void)m.updateDaemonConfig([i](daemoncfg::Config& c) { c.AdSync.LookbackDays = i + 1; });
      (void)f.Load();  // parses at any moment
    }
  });
  // Destroying a jthread joins it, so the checks below start only after the writers have finished.
  writers.clear();

  daemoncfg::Config back = f.Load();
  EXPECT_EQ(back, m.Snapshot());
  // A section with a single writer must end at that writer's last round: threshold 0.20,
  // "token19", 20 look-back days. The folder list has two writers and must hold the 40 entries of
  // both.
  EXPECT_DOUBLE_EQ(back.Similarity.Threshold, 0.01 * kRounds);
  EXPECT_EQ(back.MCPAuth.Keys.size(), static_cast<size_t>(kRounds));
  EXPECT_EQ(back.AdminToken, Sprintf("token%d", kRounds - 1));
  EXPECT_TRUE(back.Setup.Done);
  EXPECT_EQ(back.Plugins.Disabled.size(), static_cast<size_t>(kRounds));
  EXPECT_EQ(back.Folders.size(), 2u * kRounds);
  EXPECT_EQ(back.AdSync.LookbackDays, kRounds);
}

}  // namespace
}  // namespace tavik::app
