/*
 * Checks what a save writes, that a load gives the same record back, and that a save which fails
 * leaves the old file as it was. One full record is compared with a stored file in both
 * directions, and smaller texts go through load, save and load again. The replacing of the file is
 * tested step by step with errors injected through a hook, and also with real obstacles: a stale
 * temporary file, a link, a directory in the way and missing permissions.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "daemoncfg/config.h"
#include "daemoncfg/internal/replace_file.h"
#include "daemoncfg/internal/toml_codec.h"
#include "daemoncfg/template.h"
#include "daemoncfg/test_support.h"
#include "platform/json/record.h"

namespace tavik::daemoncfg {
namespace {

using testing_support::ModeOf;
using testing_support::ReadAll;
using testing_support::ScratchDir;
using testing_support::WriteText;

// Found through the source directory given by the build, so the tests do not rely on the directory
// they are started in.
const std::string kGolden =
    std::string(TAVIK_SOURCE_DIR) + "/src/daemoncfg/testdata/full_save.toml";

// Every section and key kind; testdata/full_save.toml is its file.
Config FullRecord() {
  // Used both as the record to save and as the expected result of a load, so a change here needs
  // the same change in the stored file.
  Config c;
  c.Addr = "127.0.0.1:9000";
  c.AdminToken = "adm-secret";
  c.FrameInterval = 1.5;
  c.NoVLM = true;
  c.IndexConcurrency = 4;
  c.Watch = {"3s", "30m"};
  // The second path has quotes and a backslash, which the writer has to escape.
  c.Folders = {{"/视频/素材 A", false}, {"/m/b \"q\" \\ x", true}};
  c.VectorEngine = "sqlitevec";
  c.UpdateURL = "off";
  c.MCPAuth.Enabled = true;
  c.MCPAuth.Keys = {{"k1", "桌面", "sk-1", "2024-05-01T10:00:00Z"}, {"k2", "", "sk-2", ""}};
  c.ASR.Backend = "openai";
  c.ASR.BaseURL = "https://asr.example/v1";
  c.ASR.APIKey = "a-key";
  c.ASR.Model = "whisper-1";
  // Filled by position, as are VLM and Clip below: changing the order of the members would
  // silently move these texts to other keys.
  c.Embedding = {"http", "bge-m3", "https://emb.example/v1", "e-key", "", ""};
  c.VLM = {"https://vlm.example/v1", "v-key", "qwen-vl", "描述画面\n逐条列出\t\"重点\"", 2};
  c.Clip = {"local", "", "/cache/clip", true, "frame"};
  c.Describe.Auto = true;
  c.Describe.SceneThresh = 0.25;
  c.Describe.Framework = "custom-1";
  // Covers a dimension with an empty second text and a framework without dimensions.
  c.Describe.Frameworks = {{"custom-1", "自定义", {{"卖点", "产品卖点"}, {"节奏", ""}}},
                           {"custom-2", "空", {}}};
  c.Describe.IdleWindow = "22:00-07:00";
  c.Describe.IdleLimitIndex = true;
  c.Similarity.Threshold = 0.9;
  c.Multimodal.Backend = "gemma";
  c.Multimodal.Dim = 512;
  c.Multimodal.Audio = false;
  c.AdSync.Interval = "24h";
  c.AdSync.LookbackDays = 30;
  c.AdSync.GoogleVideo = "ytdlp";
  c.AdSync.YtdlpPath = "/usr/bin/yt-dlp";
  c.AdSync.MaxFileMB = 512;
  // Each account leaves the other platform's fields empty, so the stored file also shows that
  // empty keys are left out.
  AdSyncAccount meta;
  meta.ID = "meta-main";
  meta.Platform = "meta";
  meta.Folder = "/ads/meta";
  meta.Enabled = true;
  meta.AdAccountIDs = {"act_1", "act_2"};
  meta.Token = "EAAG";
  AdSyncAccount google;
  google.ID = "g1";
  google.Platform = "google";
  google.Folder = "/ads/g";
  google.DeveloperToken = "dt";
  google.ClientID = "ci";
  google.ClientSecret = "cs";
  google.RefreshToken = "rt";
  google.LoginCustomerID = "123-456";
  c.AdSync.Accounts = {meta, google};
  c.Setup.Done = true;
  c.Plugins.Enabled = {"adsync"};
  return c;
}

TEST(SaveTest, FullRecordMatchesTheGoldenFile) {
  ScratchDir dir;
  // The directory "conf" does not exist yet, so the save has to make it; its mode is checked
  // below.
  const std::string path = dir / "conf/daemon.toml";
  Config c = FullRecord();
  // Fields that exist only in JSON never reach the file.
  c.Multimodal.Ready = true;
  c.Multimodal.EnvLocks = {{"backend", "TAVIK_MULTIMODAL_BACKEND"}};
  c.Multimodal.Installation = json::Value(json::Object{{"state", "ready"}});

  Result<void> saved = c.Save(path);
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  // Compares bytes, so the order of keys, the blank lines and the quoting are fixed as well.
  EXPECT_EQ(ReadAll(path), ReadAll(kGolden));
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(dir / "conf"), 0755u);
  EXPECT_FALSE(EntryExists(path + ".tmp"));
}

// Together with the test above this ties record and file in both directions; a key lost by both
// writer and reader would still show here or there.
TEST(SaveTest, GoldenFileLoadsIntoTheRecord) {
  Result<Config> cfg = Load(kGolden);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(*cfg, FullRecord());
}

TEST(SaveTest, EmptyRecordWritesOnlyTheFolderList) {
  ScratchDir dir;
  const std::string path = dir / "daemon.toml";
  // The file starts with the template's text, and none of it is left: a save writes the record
  // anew and does not edit the old text.
  WriteText(path, std::string(TemplateText()));
  ASSERT_TRUE(Config{}.Save(path).has_value());
  EXPECT_EQ(ReadAll(path), "folders = []\n");
}

struct RoundTripCase {
  const char* name;
  std::string text;
  Config want;
  std::string saved;  // the saved text when it is worth pinning; "" to skip
};

std::vector<RoundTripCase> RoundTripCases() {
  std::vector<RoundTripCase> cases;
  {
    Config w;
    w.Addr = "a\"b\\c";
    w.Folders = {{"/视频/C:\\dir\\", false}, {"/emoji/🎬 é\t\x01\x7f", false}};
    w.VLM.Prompt = "第一行\n第二行";
    // The input uses forms that the writer does not: a literal string in single quotes, "\U"
    // escapes and a multi-line string whose first line break does not count. The saved text has
    // basic strings only, with Unicode kept as it is and control characters escaped.
    cases.push_back({"quotes, backslashes, control characters and Unicode",
                     "addr = \"a\\\"b\\\\c\"\n"
                     "[[folders]]\npath = '/视频/C:\\dir\\'\n"
                     "[[folders]]\npath = \"/emoji/\\U0001F3AC \\u00e9\\t\\u0001\\u007f\"\n"
                     "[vlm]\nprompt = \"\"\"\n第一行\n第二行\"\"\"\n",
                     w,
                     "addr = \"a\\\"b\\\\c\"\n"
                     "\n[[folders]]\npath = \"/视频/C:\\\\dir\\\\\"\n"
                     "\n[[folders]]\npath = \"/emoji/🎬 é\\t\\u0001\\u007F\"\n"
                     "\n[vlm]\nprompt = \"第一行\\n第二行\"\n"});
  }
  {
    Config w;
    w.AdSync.Interval = "1h";
    // Sections that hold nothing but empty lists and false flags disappear on saving. An "adsync"
    // section that has another key keeps "accounts = []", and "folders" is written in any case.
    cases.push_back({"empty lists everywhere",
                     "folders = []\n[plugins]\nenabled = []\ndisabled = []\n"
                     "[adsync]\ninterval = \"1h\"\naccounts = []\n"
                     "[describe]\nframeworks = []\n[mcp_auth]\nkeys = []\nenabled = false\n",
                     w, "folders = []\n\n[adsync]\ninterval = \"1h\"\naccounts = []\n"});
  }
  {
    Config w;
    w.FrameInterval = 2;
    w.IndexConcurrency = 3;
    w.Describe.SceneThresh = 1e-7;
    w.Similarity.Threshold = 1;
    w.Multimodal.Dim = 768;
    // This is 2^53 + 1; a detour through a double would turn it into 9007199254740992.
    w.AdSync.MaxFileMB = 9007199254740993;  // beyond a double's exact integers
    // Whole numbers are accepted for number keys and saved with a point, 2 as "2.0", so they stay
    // floats in the file. The concurrency of 0 counts as unset and is not written.
    cases.push_back({"integers and numbers",
                     "frame_interval = 2\nindex_concurrency = +3\n"
                     "[describe]\nscene_threshold = 1e-7\n[similarity]\nthreshold = 1\n"
                     "[vlm]\nconcurrency = 0\n[multimodal]\ndim = 768\n"
                     "[adsync]\nmax_file_mb = 9007199254740993\n",
                     w,
                     "frame_interval = 2.0\nindex_concurrency = 3\nfolders = []\n"
                     "\n[describe]\nscene_threshold = 1e-07\n"
                     "\n[similarity]\nthreshold = 1.0\n"
                     "\n[multimodal]\ndim = 768\n"
                     "\n[adsync]\nmax_file_mb = 9007199254740993\naccounts = []\n"});
  }
  {
    Config w;
    w.Watch = {"1s", "2m"};
    w.Folders = {{"/a", true}, {"/b", false}};
    w.Multimodal.Audio = true;
    // Inline tables have to load like ordinary sections; only the record is compared, not the
    // saved text.
    cases.push_back({"inline tables",
                     "watch = { debounce = \"1s\", rescan = \"2m\" }\n"
                     "folders = [{ path = \"/a\", no_vlm = true }, { path = \"/b\" }]\n"
                     "multimodal = { audio = true }\n",
                     w, ""});
  }
  {
    Config w;
    // An optional flag that was set to false must not be dropped like an ordinary false, or the
    // next load would read it as absent.
    w.Multimodal.Audio = false;
    cases.push_back({"a stored false is kept", "[multimodal]\naudio = false\n", w,
                     "folders = []\n\n[multimodal]\naudio = false\n"});
  }
  {
    Config w;
    // No "[describe]" header is written when the section has only sub-tables, and the empty text
    // of the dimension is left out.
    w.Describe.Frameworks = {{"f", "框架", {{"k", ""}}}};
    cases.push_back({"a section with only sub-tables",
                     "[[describe.frameworks]]\nid = \"f\"\nname = \"框架\"\n"
                     "[[describe.frameworks.dimensions]]\nkey = \"k\"\n",
                     w,
                     "folders = []\n\n[[describe.frameworks]]\nid = \"f\"\nname = \"框架\"\n"
                     "\n[[describe.frameworks.dimensions]]\nkey = \"k\"\n"});
  }
  return cases;
}

TEST(RoundTripTest, LoadSaveLoadKeepsTheRecord) {
  ScratchDir dir;
  const std::string in = dir / "in.toml";
  // A second file, so that the last load reads what the save wrote and not the input.
  const std::string out = dir / "out.toml";
  for (const RoundTripCase& c : RoundTripCases()) {
    SCOPED_TRACE(c.name);
    WriteText(in, c.text);
    Result<Config> first = Load(in);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    EXPECT_EQ(*first, c.want);
    ASSERT_TRUE(first->Save(out).has_value());
    if (!c.saved.empty()) {
      EXPECT_EQ(ReadAll(out), c.saved);
    }
    Result<Config> second = Load(out);
    ASSERT_TRUE(second.has_value()) << second.error().message();
    // Compared with the expected record and not with the first load, so an error made twice the
    // same way is still found.
    EXPECT_EQ(*second, c.want);
  }
}

TEST(RoundTripTest, TextThatIsNotUtf8IsRepairedSoTheFileStillLoads) {
  ScratchDir dir;
  const std::string path = dir / "daemon.toml";
  Config c;
  // The byte 0xFF cannot occur in UTF-8, and a TOML file has to be UTF-8; written as it is, it
  // could make the whole file unreadable.
  c.Folders = {{"/bad\xff/x", false}};
  ASSERT_TRUE(c.Save(path).has_value());
  Result<Config> back = Load(path);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  ASSERT_EQ(back->Folders.size(), 1u);
  // The bad byte became U+FFFD, three bytes in UTF-8. The load works, but the path is no longer
  // the one that was given.
  EXPECT_EQ(back->Folders[0].Path, "/bad\xEF\xBF\xBD/x");
}

// Empty top-level texts such as the address are left out, while a threshold of 0 and a false
// "enabled" are written. Watch and folder entries use the member names as keys, "Debounce" and
// "NoVLM", not the lower-case ones of the TOML file.
TEST(JsonFormTest, KeysAlwaysWrittenOrLeftOut) {
  Config c;
  c.Folders = {{"/v", true}};
  c.Multimodal.Audio = false;
  c.Multimodal.Ready = true;
  c.Multimodal.EnvLocks = {{"backend", "TAVIK_MULTIMODAL_BACKEND"}};
  AdSyncAccount a;
  a.ID = "a";
  a.Platform = "meta";
  a.Folder = "/f";
  c.AdSync.Accounts = {a};
  Result<std::string> text = json::Marshal(c);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(
      *text,
      R"({"watch":{"Debounce":"","Rescan":""},"folders":[{"Path":"/v","NoVLM":true}],)"
      R"("mcp_auth":{"enabled":false,"keys":[]},"asr":{"backend":""},)"
      R"("embedding":{"backend":""},"vlm":{},"clip":{"backend":""},"describe":{"auto":false},)"
      R"("similarity":{"threshold":0},)"
      R"("multimodal":{"backend":"","audio":false,"ready":true,)"
      R"("env_locks":{"backend":"TAVIK_MULTIMODAL_BACKEND"}},)"
      R"("adsync":{"accounts":[{"id":"a","platform":"meta","folder":"/f","enabled":false}]},)"
      R"("setup":{},"plugins":{}})");
  // Keys that were left out have to come back as defaults, and the fields that exist only in JSON
  // survive this way round.
  Result<Config> back = json::Unmarshal<Config>(*text);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, c);
}

// A file "before" at `path`, and the text of a record with secrets to save.
struct Scene {
  // Comes first because the path is made from it; the constructor's body runs after all members
  // are set and can write the old file.
  ScratchDir dir;
  std::string path = dir / "daemon.toml";
  std::string before = "addr = \"old\"\n";
  std::string text = internal::EncodeToml(FullRecord());
  Scene() { WriteText(path, before); }
};

TEST(ReplaceFileTest, FailureAtAnyStepLeavesTheOldFile) {
  struct Case {
    internal::ReplaceStep step;
    // The error number that the hook reports for this one step.
    int err;
    std::string want;  // "@" stands for the file's path
  };
  const Case cases[] = {
      {internal::ReplaceStep::kRemoveStale, EACCES, "remove @.tmp: permission denied"},
      {internal::ReplaceStep::kCreate, EROFS, "open @.tmp: read-only file system"},
      {internal::ReplaceStep::kWrite, ENOSPC, "write @.tmp: no space left on device"},
      {internal::ReplaceStep::kSync, EIO, "sync @.tmp: input/output error"},
      {internal::ReplaceStep::kClose, EIO, "close @.tmp: input/output error"},
      {internal::ReplaceStep::kRename, EXDEV, "rename @.tmp @: invalid cross-device link"},
  };
  for (const Case& c : cases) {
    Scene s;
    SCOPED_TRACE(c.want);
    // The hook returns the case's error number at its step and 0, which lets the work go on, at
    // the others. Errors such as a full disk can be tested this way without causing them.
    Result<void> r = internal::ReplaceFile(
        s.path, s.text, [&](internal::ReplaceStep step) { return step == c.step ? c.err : 0; });
    ASSERT_FALSE(r.has_value());
    std::string want = c.want;
    // Puts the path in for each "@"; the message for the rename has two, the temporary path and
    // the target.
    for (size_t at; (at = want.find('@')) != std::string::npos;) want.replace(at, 1, s.path);
    EXPECT_EQ(r.error().message(), want);
    // The text being saved contains this token, and an error message must not quote it.
    EXPECT_EQ(r.error().message().find("adm-secret"), std::string::npos);
    EXPECT_EQ(ReadAll(s.path), s.before);
    // Also holds for steps after the creation, so a failure there has to remove the temporary file
    // again.
    EXPECT_FALSE(EntryExists(s.path + ".tmp"));
  }
}

TEST(ReplaceFileTest, StaleTemporaryFileIsReplaced) {
  Scene s;
  // As a crash between write and rename would leave it, and readable by all.
  WriteText(s.path + ".tmp", "addr = \"half");
  ::chmod((s.path + ".tmp").c_str(), 0644);
  // The half-written text lies only in the temporary file, which a load does not look at.
  Result<Config> still = Load(s.path);
  ASSERT_TRUE(still.has_value());
  EXPECT_EQ(still->Addr, "old");

  ASSERT_TRUE(internal::ReplaceFile(s.path, s.text).has_value());
  EXPECT_EQ(ReadAll(s.path), s.text);
  // The stale file had 0644. A mode of 0600 shows that a new file was created and the old one not
  // reused.
  EXPECT_EQ(ModeOf(s.path), 0600u);
  EXPECT_FALSE(EntryExists(s.path + ".tmp"));
}

TEST(ReplaceFileTest, LinkAtTheTemporaryPathIsNotFollowed) {
  Scene s;
  const std::string victim = s.dir / "readable-by-all";
  WriteText(victim, "victim\n");
  ::chmod(victim.c_str(), 0644);
  std::filesystem::create_symlink(victim, s.path + ".tmp");

  ASSERT_TRUE(internal::ReplaceFile(s.path, s.text).has_value());
  EXPECT_EQ(ReadAll(victim), "victim\n");
  // Neither the text nor the mode of the link's target may change: the link itself is removed, and
  // a new file takes its place.
  EXPECT_EQ(ModeOf(victim), 0644u);
  EXPECT_EQ(ReadAll(s.path), s.text);
  EXPECT_EQ(ModeOf(s.path), 0600u);
}

TEST(SaveTest, TemporaryPathThatCannotBeClearedFailsTheSave) {
  Scene s;
  // A directory cannot be unlinked like a file, so the first step fails and nothing is created or
  // renamed.
  std::filesystem::create_directory(s.path + ".tmp");
  Result<void> r = FullRecord().Save(s.path);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "remove " + s.path + ".tmp: is a directory");
  EXPECT_EQ(ReadAll(s.path), s.before);
}

// Runs `fn` in a child process as the user nobody when the tests run as root,
// for whom directory permissions do not count; else in this process.
bool RunUnprivileged(const std::function<bool()>& fn) {
  // Only root needs the child process. It gets its own copy of memory, so a failed expectation
  // inside `fn` would not reach the parent; that is why `fn` returns a bool, which travels back as
  // the exit status.
  if (::geteuid() != 0) return fn();
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first: once the user ID is given up, the process may no longer change its
    // group. Status 2 tells a failed change from a failed `fn`. The child leaves through _exit,
    // which skips exit handlers and does not flush buffers copied from the parent.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(fn() ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
  // A child ended by a signal has no exit status and counts as a failure.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(SaveTest, ReadOnlyDirectoryLeavesTheOldFile) {
  ScratchDir dir;
  const std::string ro = dir / "ro";
  const std::string path = ro + "/daemon.toml";
  WriteText(path, "addr = \"old\"\n");
  // Lets the other user pass through the scratch directory; otherwise the save would be refused
  // there and not by the read-only directory.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  // Done after the old file was written, since nothing can be created in the directory from now
  // on.
  ASSERT_EQ(::chmod(ro.c_str(), 0555), 0);
  const std::string want = "open " + path + ".tmp: permission denied";
  EXPECT_TRUE(RunUnprivileged([&] {
    Result<void> r = FullRecord().Save(path);
    if (r.has_value() || r.error().message() != want) {
      // Printed here because the parent learns only that the check failed, not why.
      std::fprintf(stderr, "save: %s\n", r.has_value() ? "succeeded" : r.error().message().c_str());
      return false;
    }
    return true;
  }));
  EXPECT_EQ(ReadAll(path), "addr = \"old\"\n");
  EXPECT_FALSE(EntryExists(path + ".tmp"));
}

TEST(SaveTest, DirectoryThatCannotBeMadeFailsTheSave) {
  ScratchDir dir;
  WriteText(dir / "plain", "");
  Result<void> r = FullRecord().Save(dir / "plain/sub/daemon.toml");
  ASSERT_FALSE(r.has_value());
  // The message names the path element that stopped the creation, "plain", not the whole directory
  // asked for.
  EXPECT_EQ(r.error().message(), "mkdir " + (dir / "plain") + ": not a directory");
}

}  // namespace
}  // namespace tavik::daemoncfg
