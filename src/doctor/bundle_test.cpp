/*
 * Exercises the asset bundle from manifest text to installed files. BundleBuilder writes real
 * source files and a matching manifest into one temporary folder, while BundleTest points HOME at
 * another, so InstallBundledFrom fills a throwaway .tavik data directory. An install test adds
 * items through the builder, may spoil an entry or a source file, calls Write so that the manifest
 * on disk reflects it, then installs and compares contents, modes, messages and directory
 * listings. The listings are compared whole, so a staging directory left beside a target would
 * fail the test. Path rules, manifest text and elapsed time are checked without a data directory.
 */
#include "doctor/bundle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/hash.h"
#include "base/path.h"
#include "doctor/test_support.h"

namespace tavik::doctor {
namespace {

using internal::bundleItemReady;
using internal::safeRelPath;
using testing_support::LogLines;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::Tree;

// The defaults, size 0 and an empty digest, suit entries that are only looked at and never copied.
// BundleBuilder::File passes the real values instead.
BundleFile F(std::string p, int64_t size = 0, std::string sha = "", bool exec = false) {
  BundleFile f;
  f.path = std::move(p), f.size = size, f.sha256 = std::move(sha), f.exec = exec;
  return f;
}
// The files come before the model, unlike in BundleItem, so that a call can list files and leave
// the model empty.
BundleItem I(std::string id, std::string kind, std::string rel, std::string target, std::vector<BundleFile> files = {},
             std::string model = "") {
  BundleItem it;
  it.id = std::move(id), it.kind = std::move(kind), it.rel = std::move(rel), it.target = std::move(target);
  it.model = std::move(model), it.files = std::move(files);
  return it;
}
// A bundle folder made by the test: files are written under <dir>/<rel>/ and
// listed with their real size and digest unless the test alters them.
class BundleBuilder {
 public:
  // Starts from schema 1, the only one the parser accepts, so a test has only items to add.
  BundleBuilder() { m_.schema = 1, m_.tavik_version = "1.0.0", m_.goos = "linux", m_.goarch = "amd64"; }

  // The returned reference points into the items vector, and the next Item call may move that
  // vector's elements. Finish adding files to one item before asking for the next.
  BundleItem& Item(std::string id, std::string kind, std::string rel, std::string target) {
    m_.items.push_back(I(id, kind, rel, target));
    return m_.items.back();
  }
  // Size and digest are computed from the content just written, so an entry is correct until a
  // test alters it through the returned reference. That reference lasts until another file is
  // added to the same item. The checks are EXPECT and not ASSERT because an ASSERT returns without
  // a value, which a function returning a reference cannot do.
  BundleFile& File(BundleItem& item, const std::string& p, const std::string& content, bool exec = false) {
    const std::string full = path::Join({dir_.path(), item.rel, p});
    EXPECT_TRUE(MakeDirs(path::Dir(full)).has_value());
    EXPECT_TRUE(WriteFile(full, content).has_value());
    item.files.push_back(F(p, int64_t(content.size()), Sha256Hex(content), exec));
    return item.files.back();
  }
  // Saves the manifest as it stands now, so changes to items or entries must come before this
  // call. It may be called while source files are already damaged, since it does not look at them
  // again.
  const std::string& Write() {
    Result<std::string> text = MarshalBundleManifest(m_);
    EXPECT_TRUE(text.has_value());
    EXPECT_TRUE(WriteFile(path::Join(dir_.path(), "bundle.json"), *text).has_value());
    return dir_.path();
  }
  std::string dir() const { return dir_.path(); }
  BundleManifest& manifest() { return m_; }

 private:
  TempDir dir_;
  BundleManifest m_;
};

class BundleTest : public ::testing::Test {
 protected:
  // With no argument this is the data directory itself, which a test can remove or expect to be
  // absent.
  std::string Data(const std::string& rel = "") const { return path::Join({home_.path(), ".tavik", rel}); }
  TempDir home_;
  // Declared after home_ because its initializer reads home_.path(); members are built in
  // declaration order, and destroyed in reverse, so the environment is restored before the folder
  // goes away. Overriding TAVIK_BUNDLED_DIR keeps a value from the developer's own shell out of
  // the tests.
  ScopedEnv env_{{"HOME", home_.path()}, {"TAVIK_BUNDLED_DIR", ""}};
};

// Flattens the three outcomes into text, so one comparison tells an error from a plain "not ready"
// and shows the message when it differs.
std::string Ready(const Result<bool>& r) {
  if (!r) return "error: " + r.error().message();
  return *r ? "ready" : "not ready";
}

// A failed read gives a marker instead of an empty string, so a missing file cannot pass for an
// empty one.
std::string Read(const std::string& p) {
  Result<std::string> r = ReadFile(p);
  return r ? *r : "<missing>";
}
// Keeps just the permission bits, dropping the file type. A file that cannot be examined gives 0,
// which matches neither 0755 nor 0644.
mode_t Mode(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// The rule refuses unclean spellings instead of cleaning them: "a/../b" would come out as "b" but
// still fails. "..a" passes because only a whole ".." component climbs out of the folder. The NUL
// case gives its length, 3, since a view built from the bare literal would end at "a".
TEST(SafeRelPathTest, AcceptsOnlyCleanRelativePaths) {
  struct Case {
    std::string_view p;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{"a", true},
                                          {"a/b.txt", true},
                                          {".", true},
                                          {"..a", true},
                                          {"", false},
                                          {"/a", false},
                                          {"..", false},
                                          {"../a", false},
                                          {"a/../b", false},
                                          {"a/./b", false},
                                          {"./a", false},
                                          {"a//b", false},
                                          {"a/", false},
                                          {"a\\b", false},
                                          {std::string_view("a\0b", 3), false}}) {
    SCOPED_TRACE(std::string(c.p));
    EXPECT_EQ(safeRelPath(c.p), c.ok);
  }
}

// Pins the exact text, including what is left out: "model" when empty and "exec" when false, while
// a size of 0 is still written. Parsing the text back must give an equal manifest, so the omitted
// keys have to return as their defaults. The two-character digests also show that parsing does not
// insist on 64 digits.
TEST(BundleManifestTest, MarshalWritesKeysInOrderWithTwoSpaces) {
  BundleManifest m;
  m.schema = 1, m.tavik_version = "1.2.3", m.goos = "linux", m.goarch = "amd64";
  m.items.push_back(I("vad", "file", "vad", "models/silero_vad.onnx", {F("silero_vad.onnx", 3, "ab")}));
  m.items.push_back(I("asr_model", "dir", "asr", "models/asr/x", {F("bin/run", 0, "cd", true)}, "x"));
  Result<std::string> text = MarshalBundleManifest(m);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({
  "schema": 1,
  "tavik_version": "1.2.3",
  "goos": "linux",
  "goarch": "amd64",
  "items": [
    {
      "id": "vad",
      "kind": "file",
      "rel": "vad",
      "target": "models/silero_vad.onnx",
      "files": [
        {
          "path": "silero_vad.onnx",
          "size": 3,
          "sha256": "ab"
        }
      ]
    },
    {
      "id": "asr_model",
      "kind": "dir",
      "rel": "asr",
      "target": "models/asr/x",
      "model": "x",
      "files": [
        {
          "path": "bin/run",
          "size": 0,
          "sha256": "cd",
          "exec": true
        }
      ]
    }
  ]
})");
  Result<BundleManifest> back = ParseBundleManifest(*text);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, m);
}

TEST(BundleManifestTest, RejectsInvalidManifests) {
  const std::string file = R"({"path": "a", "size": 1, "sha256": "00"})";
  // Puts one item into an otherwise valid manifest. Replacing `top` changes the schema or adds a
  // top-level key without touching the item.
  auto manifest = [&](std::string item, std::string top = R"("schema": 1)") {
    return "{" + top + R"(, "items": [)" + item + "]}";
  };
  // The text in `extra` lands after the files array, still inside the item's object, which is
  // where an unknown item key has to appear.
  auto item = [&](std::string kind, std::string target, std::string files, std::string extra = "") {
    return R"({"id": "x", "kind": ")" + kind + R"(", "rel": "r", "target": ")" + target + R"(", "files": [)" +
           files + "]" + extra + "}";
  };
  struct Case {
    std::string name, json, want;
  };
  // Each entry breaks one rule and leaves the rest valid, so the exact message shows which check
  // refused it. A "." target is refused here although safeRelPath accepts ".", because a target
  // may not be the data directory itself. In the backslash case the JSON text a\\t decodes to a\t
  // with one real backslash, and the quoted message doubles it again.
  const std::vector<Case> cases = {
      {"unknown top key", manifest(item("dir", "t", file), R"("schema": 1, "extra": 0)"),
       R"(随包清单 bundle.json 解析失败: json: unknown field "extra")"},
      {"unknown item key", manifest(item("dir", "t", file, R"(, "mode": 1)")),
       R"(随包清单 bundle.json 解析失败: json: unknown field "mode")"},
      {"unknown file key", manifest(item("dir", "t", R"({"path": "a", "size": 1, "sha256": "00", "md5": ""})")),
       R"(随包清单 bundle.json 解析失败: json: unknown field "md5")"},
      {"schema 2", manifest(item("dir", "t", file), R"("schema": 2)"), "随包清单 schema 2 不受支持（仅 1）"},
      {"no items", R"({"schema": 1, "items": []})", "随包清单没有任何条目"},
      {"dot target", manifest(item("dir", ".", file)), R"(随包清单条目 x 路径不安全（"r"/"."）)"},
      {"parent target", manifest(item("dir", "../t", file)), R"(随包清单条目 x 路径不安全（"r"/"../t"）)"},
      {"absolute target", manifest(item("dir", "/t", file)), R"(随包清单条目 x 路径不安全（"r"/"/t"）)"},
      {"doubled slash", manifest(item("dir", "a//t", file)), R"(随包清单条目 x 路径不安全（"r"/"a//t"）)"},
      {"trailing slash", manifest(item("dir", "t/", file)), R"(随包清单条目 x 路径不安全（"r"/"t/"）)"},
      {"backslash", manifest(item("dir", R"(a\\t)", file)), R"(随包清单条目 x 路径不安全（"r"/"a\\t"）)"},
      {"bad kind", manifest(item("link", "t", file)), R"(随包清单条目 x kind "link" 非法)"},
      {"file with two", manifest(item("file", "t", file + "," + file)), "随包清单条目 x 是单文件条目，必须恰好一个文件"},
      {"dir with none", manifest(item("dir", "t", "")), "随包清单条目 x 没有文件"},
      {"unsafe file path", manifest(item("dir", "t", R"({"path": "../a", "size": 1, "sha256": "00"})")),
       R"(随包清单条目 x 文件路径不安全（"../a"）)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<BundleManifest> m = ParseBundleManifest(c.json);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().message(), c.want);
  }
}

TEST_F(BundleTest, InstallsItemsVerifiedAndSecondRunDoesNothing) {
  BundleBuilder b;
  BundleItem& ff = b.Item("ffmpeg", "dir", "ffmpeg", "tools/ffmpeg");
  b.File(ff, "bin/ffmpeg", "#!/bin/sh\n", true);
  b.File(ff, "bin/ffprobe", "#!/bin/sh\necho\n", true);
  BundleItem& vad = b.Item("vad", "file", "vad", "models/silero_vad.onnx");
  b.File(vad, "silero_vad.onnx", "vad-bytes");
  LogLines log;
  ASSERT_TRUE(InstallBundledFrom(Context(), b.Write(), log.logf()).has_value());

  EXPECT_EQ(Read(Data("tools/ffmpeg/bin/ffprobe")), "#!/bin/sh\necho\n");
  EXPECT_EQ(Mode(Data("tools/ffmpeg/bin/ffmpeg")), 0755u);
  EXPECT_EQ(Read(Data("models/silero_vad.onnx")), "vad-bytes");
  EXPECT_EQ(Mode(Data("models/silero_vad.onnx")), 0644u);
  EXPECT_EQ(Tree(Data("tools")), (std::vector<std::string>{"ffmpeg/", "ffmpeg/bin/", "ffmpeg/bin/ffmpeg",
                                                            "ffmpeg/bin/ffprobe"}));
  EXPECT_EQ(Tree(Data("models")), std::vector<std::string>{"silero_vad.onnx"});
  // One line for each installed item, in manifest order, then a summary. The summary is compared
  // by its beginning because the elapsed time varies.
  std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "随包组件已就位：ffmpeg → tools/ffmpeg");
  EXPECT_EQ(lines[1], "随包组件已就位：vad → models/silero_vad.onnx");
  EXPECT_TRUE(lines[2].starts_with("随包组件落位完成：2 项，耗时 ")) << lines[2];

  // The same folder again, without rewriting the manifest. Both items are now ready, so nothing is
  // logged, not even the summary line.
  LogLines again;
  ASSERT_TRUE(InstallBundledFrom(Context(), b.dir(), again.logf()).has_value());
  EXPECT_TRUE(again.lines().empty());
}

// Five kinds of damage to one file of the first item. In each case the old target must survive
// untouched and the second item must still be installed.
TEST_F(BundleTest, DamagedFileFailsItsItemOnlyAndKeepsThePreviousTarget) {
  struct Case {
    std::string name;
    std::function<void(BundleBuilder&, BundleFile&)> damage;
    std::string want;
  };
  // The digest is compared as text, so the right digest in upper case fails as well. For the size
  // case the file holds the 4 bytes "1234" while the manifest says 5. The link case fails on the
  // file type before its content matters. The missing-source text ends where the system's own
  // error begins, which is why messages are matched by prefix.
  const std::vector<Case> cases = {
      {"altered digest", [](BundleBuilder&, BundleFile& f) { f.sha256[0] = f.sha256[0] == '0' ? '1' : '0'; },
       "安装 ffmpeg: bin/ffmpeg 校验和不匹配（安装物损坏？）"},
      {"upper-case digest",
       [](BundleBuilder&, BundleFile& f) {
         for (char& c : f.sha256) c = char(std::toupper(c));
       },
       "安装 ffmpeg: bin/ffmpeg 校验和不匹配（安装物损坏？）"},
      {"size", [](BundleBuilder&, BundleFile& f) { f.size += 1; },
       "安装 ffmpeg: bin/ffmpeg 大小 4 与清单 5 不符（安装物损坏？）"},
      {"link source",
       [](BundleBuilder& b, BundleFile&) {
         const std::string p = path::Join(b.dir(), "ffmpeg/bin/ffmpeg");
         ASSERT_EQ(::unlink(p.c_str()), 0);
         ASSERT_EQ(::symlink("/etc/hostname", p.c_str()), 0);
       },
       "安装 ffmpeg: bin/ffmpeg 不是常规文件"},
      {"missing source",
       [](BundleBuilder& b, BundleFile&) { ASSERT_EQ(::unlink(path::Join(b.dir(), "ffmpeg/bin/ffmpeg").c_str()), 0); },
       "安装 ffmpeg: 读取 bin/ffmpeg: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    // Gives each case its own home, so a target installed by one case cannot make the item ready
    // in the next.
    ScopedEnv env{{"HOME", home.path()}};
    const std::string old = path::Join(home.path(), ".tavik/tools/ffmpeg/old");
    ASSERT_TRUE(MakeDirs(path::Dir(old)).has_value());
    ASSERT_TRUE(WriteFile(old, "keep").has_value());

    BundleBuilder b;
    BundleItem& ff = b.Item("ffmpeg", "dir", "ffmpeg", "tools/ffmpeg");
    b.File(ff, "bin/ffprobe", "good");
    // The damaged file comes second, after a good one, so the failure happens with part of the
    // item already staged. The reference stays valid when the next Item call grows the items
    // vector: items are moved, and a moved vector keeps its elements where they were.
    BundleFile& bad = b.File(ff, "bin/ffmpeg", "1234");
    BundleItem& vad = b.Item("vad", "file", "vad", "models/silero_vad.onnx");
    b.File(vad, "silero_vad.onnx", "vad");
    c.damage(b, bad);
    Result<void> r = InstallBundledFrom(Context(), b.Write(), Discard());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << r.error().message();
    // Neither the good ffprobe nor a staging directory may show up here; the previous content is
    // all that remains.
    EXPECT_EQ(Tree(path::Join(home.path(), ".tavik/tools")), (std::vector<std::string>{"ffmpeg/", "ffmpeg/old"}));
    EXPECT_EQ(Read(path::Join(home.path(), ".tavik/models/silero_vad.onnx")), "vad");
  }
}

TEST_F(BundleTest, IncompleteDirIsReplacedWhole) {
  BundleBuilder b;
  BundleItem& it = b.Item("sherpa", "dir", "sherpa", "tools/sherpa");
  b.File(it, "a", "A");
  b.File(it, "b", "B");
  // The existing directory holds an outdated "a", an empty "b" and a file the manifest does not
  // list. Installing must not merge into it: "a" gets the new content and "stray" disappears with
  // the old directory.
  for (auto [p, content] : {std::pair{"a", "old A"}, {"b", ""}, {"stray", "x"}}) {
    ASSERT_TRUE(MakeDirs(Data("tools/sherpa")).has_value());
    ASSERT_TRUE(WriteFile(Data(std::string("tools/sherpa/") + p), content).has_value());
  }
  ASSERT_TRUE(InstallBundledFrom(Context(), b.Write(), Discard()).has_value());
  EXPECT_EQ(Tree(Data("tools")), (std::vector<std::string>{"sherpa/", "sherpa/a", "sherpa/b"}));
  EXPECT_EQ(Read(Data("tools/sherpa/a")), "A");
}

TEST_F(BundleTest, FileItemReplacesWhatIsAtItsTarget) {
  // The two rounds share one home, so the data directory is cleared first; otherwise the file
  // installed in round one would already be in place. The directory round matters because a plain
  // rename cannot put a file over a directory, so the old one has to be moved out of the way.
  for (bool dir_in_the_way : {false, true}) {
    SCOPED_TRACE(dir_in_the_way ? "directory" : "empty file");
    (void)RemoveAll(Data());
    if (dir_in_the_way) {
      ASSERT_TRUE(MakeDirs(Data("models/silero_vad.onnx/sub")).has_value());
    } else {
      ASSERT_TRUE(MakeDirs(Data("models")).has_value());
      ASSERT_TRUE(WriteFile(Data("models/silero_vad.onnx"), "").has_value());
    }
    BundleBuilder b;
    b.File(b.Item("vad", "file", "vad", "models/silero_vad.onnx"), "silero_vad.onnx", "new");
    ASSERT_TRUE(InstallBundledFrom(Context(), b.Write(), Discard()).has_value());
    EXPECT_EQ(Tree(Data("models")), std::vector<std::string>{"silero_vad.onnx"});
    EXPECT_EQ(Read(Data("models/silero_vad.onnx")), "new");
  }
}

TEST_F(BundleTest, ReadinessByID) {
  // The library alone is not enough: the item becomes ready once a VERSION file stands beside it.
  BundleItem ort = I("onnxruntime", "dir", "onnxruntime", "tools/onnxruntime",
                     {F("include/onnxruntime_c_api.h"), F("libonnxruntime.so")});
  EXPECT_EQ(internal::bundleOrtLibName(ort.files), "libonnxruntime.so");
  EXPECT_EQ(Ready(bundleItemReady(Data(), ort, {})), "not ready");
  ASSERT_TRUE(MakeDirs(Data("tools/onnxruntime")).has_value());
  ASSERT_TRUE(WriteFile(Data("tools/onnxruntime/libonnxruntime.so"), "lib").has_value());
  EXPECT_EQ(Ready(bundleItemReady(Data(), ort, {})), "not ready");
  // Any marker will do: an old copy is left to the online upgrade.
  ASSERT_TRUE(WriteFile(Data("tools/onnxruntime/VERSION"), "1.0.0").has_value());
  EXPECT_EQ(Ready(bundleItemReady(Data(), ort, {})), "ready");

  BundleItem asr = I("asr_model", "dir", "asr", "models/asr/x", {F("a")});
  EXPECT_EQ(Ready(bundleItemReady(Data(), asr, {})), R"(error: 未知模型 "")");

  // The model is left empty, and the catalogue below refuses an empty id, yet the result is "not
  // ready" and not an error as for "asr_model" above. An empty id is therefore not reported as
  // unknown here, whereas "other" is.
  BundleItem mm = I("multimodal_model", "dir", "m", "models/multimodal/e", {F("a")});
  std::string asked;
  ModelCatalog catalogs;
  catalogs.known = [](std::string_view id) { return id == "embeddinggemma-2"; };
  // Records the directory it is given, to show that validation looks at the item's target under
  // the data directory. Its error counts as "not ready", so an incomplete model is installed again
  // instead of being reported.
  catalogs.validate = [&](const std::string& dir, std::string_view) -> Result<void> {
    asked = dir;
    return Fail("incomplete");
  };
  EXPECT_EQ(Ready(bundleItemReady(Data(), mm, catalogs)), "not ready");
  EXPECT_EQ(asked, Data("models/multimodal/e"));
  mm.model = "other";
  EXPECT_EQ(Ready(bundleItemReady(Data(), mm, catalogs)), R"(error: 未知模型 "other")");
}

// The speech item names no model, so its readiness check fails and it is never copied. The listing
// proves both halves: no "asr" directory, and the voice-activity file in place.
TEST_F(BundleTest, ReadinessErrorSkipsOnlyThatItem) {
  BundleBuilder b;
  b.File(b.Item("asr_model", "dir", "asr", "models/asr/x"), "model.onnx", "m");
  b.File(b.Item("vad", "file", "vad", "models/silero_vad.onnx"), "silero_vad.onnx", "v");
  Result<void> r = InstallBundledFrom(Context(), b.Write(), Discard());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), R"(检查 asr_model: 未知模型 "")");
  EXPECT_EQ(Tree(Data("models")), std::vector<std::string>{"silero_vad.onnx"});
}

TEST_F(BundleTest, InvalidManifestTouchesNothingAndCancelStops) {
  BundleBuilder b;
  b.File(b.Item("vad", "file", "vad", "models/silero_vad.onnx"), "silero_vad.onnx", "v");
  const std::string dir = b.Write();
  CancelSource cancel;
  cancel.Cancel();
  // The manifest is valid and the item is not ready, so the cancelled context is the sole reason
  // to stop.
  Result<void> r = InstallBundledFrom(cancel.context(), dir, Discard());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrCanceled));

  // This manifest breaks two rules, an unknown key and an empty item list. The parse message must
  // win, since unknown keys are refused before the items are counted. The existence check after it
  // covers the cancelled run too: neither may create the data directory.
  ASSERT_TRUE(WriteFile(path::Join(dir, "bundle.json"), R"({"schema": 1, "items": [], "x": 1})").has_value());
  r = InstallBundledFrom(Context(), dir, Discard());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("随包清单 bundle.json 解析失败: ")) << r.error().message();
  EXPECT_FALSE(std::filesystem::exists(Data()));

  r = InstallBundledFrom(Context(), path::Join(dir, "nowhere"), Discard());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("读取随包清单: ")) << r.error().message();
}

// Surrounding spaces and line breaks are trimmed from the variable. A folder that exists but holds
// no manifest counts as no bundle, and installing is then a success that does nothing.
TEST_F(BundleTest, BundledDirFromEnvironment) {
  TempDir empty;
  {
    ScopedEnv env{{"TAVIK_BUNDLED_DIR", "  " + empty.path() + "\n"}};
    EXPECT_EQ(BundledAssetsDir(), "");
    EXPECT_TRUE(InstallBundledAssets(Context(), Discard()).has_value());
  }
  BundleBuilder b;
  b.File(b.Item("vad", "file", "vad", "models/silero_vad.onnx"), "silero_vad.onnx", "v");
  const std::string dir = b.Write();
  ScopedEnv env{{"TAVIK_BUNDLED_DIR", " " + dir + " "}};
  EXPECT_EQ(BundledAssetsDir(), dir);
  ASSERT_TRUE(InstallBundledAssets(Context(), Discard()).has_value());
  EXPECT_EQ(Read(Data("models/silero_vad.onnx")), "v");
}

// 850.4 ms rounds down to 850 ms, and 1233.5 ms, exactly halfway, rounds up to 1.234 s. Trailing
// zeros are dropped, so 123.5 s reads "2m3.5s", and 200 µs rounds to nothing, written "0s".
TEST(BundleElapsedTest, RoundsToTheMillisecondInGoForm) {
  using namespace std::chrono;
  EXPECT_EQ(internal::elapsedText(microseconds(850'400)), "850ms");
  EXPECT_EQ(internal::elapsedText(microseconds(1'233'500)), "1.234s");
  EXPECT_EQ(internal::elapsedText(milliseconds(123'500)), "2m3.5s");
  EXPECT_EQ(internal::elapsedText(microseconds(200)), "0s");
}

}  // namespace
}  // namespace tavik::doctor
