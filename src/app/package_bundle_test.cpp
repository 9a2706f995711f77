/*
 * Checks how an offline bundle is staged, described in its manifest and installed again, working
 * against temporary folders with messages captured as text. The assembly tests pass in fetchers
 * that write tiny trees, which keeps the manifest predictable. The cache and real-fetcher tests
 * redirect HOME and the proxy variables first, because local reuse looks under ~/.tavik and a
 * stray download must not reach the network. The messages matter as much as the files: they show
 * whether content came from the local copy, the cache or a download. Expected texts are therefore
 * compared exactly, in order, wherever they hold no timing.
 */
#include "app/package_bundle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "app/build_info.h"
#include "app/package/copy_tree.h"
#include "app/package_bundle_fixture.h"
#include "asrmodels/catalog.h"
#include "asrmodels/validate.h"
#include "base/file.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/host.h"
#include "base/owned_fd.h"
#include "config/settings.h"
#include "doctor/bundle.h"
#include "doctor/onnxruntime.h"
#include "doctor/speech.h"
#include "doctor/test_support.h"
#include "multimodal/model_catalog.h"
#include "platform/ort/testing/make_model.h"
#include "tests/support/process_state.h"
#include "tests/support/programs.h"

namespace tavik::app {
namespace {
namespace fs = std::filesystem;
using testsupport::ReadAll;
using doctor::testing_support::MirrorServer;
using BundleReply = doctor::testing_support::Reply;
using doctor::testing_support::ScopedEnv;
using doctor::testing_support::TempDir;
using doctor::testing_support::Tree;

// Creates missing parent folders and replaces what was at the path. The mode is set by chmod after
// the write, so the umask does not alter it and tests can compare modes exactly.
void writeFile(const std::string& p, std::string_view data, mode_t mode = 0644) {
  fs::create_directories(fs::path(p).parent_path());
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before its mode changes.
  std::ofstream(p, std::ios::binary) << data;
  ::chmod(p.c_str(), mode);
}

// Collects progress messages already formatted, one entry per call, so tests compare final text
// and not format strings.
struct Lines {
  std::vector<std::string> all;
  // The returned printer keeps a pointer to this object. The object must stay in place and outlive
  // everything that holds the printer, which includes fetchers built with it.
  BundlePrintf printer() {
    return [this](std::string_view f, std::initializer_list<FmtArg> a) { all.push_back(SprintfArgs(f, a)); };
  }
};

// The unit is chosen from the raw byte count, before rounding. That is why 1048575 bytes, one
// short of a mebibyte, reads "1024KB" and not "1.0MB", and 1073741823 reads "1024.0MB". Gigabytes
// carry two decimals, megabytes one, kilobytes none.
TEST(BundleHelpersTest, HumanBytesRows) {
  const std::pair<int64_t, std::string> rows[] = {
      {0, "0KB"},          {1048575, "1024KB"},     {1048576, "1.0MB"},
      {165783878, "158.1MB"}, {1073741823, "1024.0MB"}, {1610612736, "1.50GB"},
  };
  for (const auto& [n, want] : rows) EXPECT_EQ(HumanBytes(n), want) << n;
}

// The query is dropped and a trailing slash ignored before the last element is taken, so "/x/dir/"
// gives "dir".
TEST(BundleHelpersTest, CacheNameRows) {
  const std::pair<std::string, std::string> rows[] = {
      {"https://h/x/silero_vad.onnx", "silero_vad.onnx"},
      {"https://h/x/a.tar.bz2?token=1", "a.tar.bz2"},
      {"https://h/x/dir/", "dir"},
  };
  for (const auto& [url, want] : rows) EXPECT_EQ(BundleCacheName(url), want) << url;
  // With no path element left, the name is the first 16 hex digits of the SHA-256 of the whole
  // address. The slash counts in that hash, so these two addresses get different names.
  for (std::string url : {"https://h", "https://h/"}) {
    EXPECT_EQ(BundleCacheName(url), Sha256Hex(url).substr(0, 16)) << url;
  }
}

// Fetchers that write small trees, standing in for the real downloads.
BundleFetchers smallTrees(const std::string& src_dir) {
  BundleFetchers f;
  // The source folder is captured by value, so the fetcher does not depend on the caller's string.
  // It ignores the address and the declared size, so the content depends on the name alone and the
  // manifest hashes are repeatable.
  f.fetch = [src_dir](const Context&, const std::string&, const std::string& name,
                      int64_t) -> Result<std::string> {
    std::string p = (fs::path(src_dir) / name).string();
    writeFile(p, "<&> " + name);
    return p;
  };
  f.ffmpeg = [](const Context&, const std::string& d) -> Result<void> {
    // ffprobe is written before ffmpeg, and below lib/ before bin/, so the sorted order expected
    // in the manifest cannot come from the order of writing.
    writeFile(d + "/bin/ffprobe", "probe", 0755);
    writeFile(d + "/bin/ffmpeg", "mpeg", 0755);
    return {};
  };
  f.sherpa = [](const Context&, const std::string& d) -> Result<void> {
    writeFile(d + "/lib/libsherpa.so", "lib");
    writeFile(d + "/bin/sherpa-onnx", "bin", 0755);
    return {};
  };
  f.ort = [](const Context&, const std::string& d) -> Result<void> {
    writeFile(d + "/libonnxruntime.so", "ort", 0755);
    writeFile(d + "/VERSION", "1.30.0\n");
    return {};
  };
  f.asr = [](const Context&, const std::string& d) -> Result<void> {
    writeFile(d + "/tokens.txt", "a b");
    writeFile(d + "/model.int8.onnx", "m");
    // The characters <, & and > in a file name make the manifest writer show its JSON escaping.
    writeFile(d + "/a<&>b.txt", "odd name");
    return {};
  };
  return f;
}

TEST(AssembleBundledTest, StagesEveryPlanAndWritesTheManifest) {
  TempDir work, src;
  Lines lines;
  auto staged = AssembleBundledWith("linux", "amd64", work.path(), lines.printer(), smallTrees(src.path()));
  ASSERT_TRUE(staged) << staged.error().message();
  EXPECT_EQ(*staged, work.path() + "/bundled");

  const std::string text = ReadAll(*staged + "/bundle.json");
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '}');  // no final line break
  EXPECT_NE(text.find("\"a\\u003c\\u0026\\u003eb.txt\""), std::string::npos) << text;
  EXPECT_EQ(text.find("<&>"), std::string::npos);
  // Pins the two-space indentation and the order of the first two keys.
  EXPECT_TRUE(text.starts_with("{\n  \"schema\": 1,\n  \"tavik_version\": "));
  struct stat st{};
  ASSERT_EQ(::stat((*staged + "/bundle.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  auto m = doctor::ParseBundleManifest(text);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->goos, "linux");
  ASSERT_EQ(m->items.size(), 6u);
  std::vector<std::string> ids;
  for (const auto& it : m->items) ids.push_back(it.id);
  // The items follow the order of the plans, and the checks below pick them by index, so a new or
  // moved plan shifts those indexes.
  EXPECT_EQ(ids, (std::vector<std::string>{"ffmpeg", "sherpa", "onnxruntime", "asr_model", "vad", "multimodal_model"}));

  // Walk order: names sorted byte-wise, a directory's contents right after it.
  const auto& ff = m->items[0].files;
  ASSERT_EQ(ff.size(), 2u);
  EXPECT_EQ(ff[0].path, "bin/ffmpeg");
  EXPECT_EQ(ff[1].path, "bin/ffprobe");
  EXPECT_TRUE(ff[0].exec);
  // Size and hash both describe the four bytes "mpeg" that the fetcher wrote.
  EXPECT_EQ(ff[0].size, 4);
  EXPECT_EQ(ff[0].sha256, Sha256Hex("mpeg"));
  const auto& sh = m->items[1].files;
  ASSERT_EQ(sh.size(), 2u);
  EXPECT_EQ(sh[0].path, "bin/sherpa-onnx");
  EXPECT_EQ(sh[1].path, "lib/libsherpa.so");
  // The library was written with mode 0644, so its entry is not marked executable.
  EXPECT_FALSE(sh[1].exec);
  EXPECT_EQ(m->items[3].model, std::string(kBundleASRModel));
  // An item of kind "file" still lists its one file by name, although its target is the file's
  // full path and not a folder.
  EXPECT_EQ(m->items[4].kind, "file");
  ASSERT_EQ(m->items[4].files.size(), 1u);
  EXPECT_EQ(m->items[4].files[0].path, "silero_vad.onnx");
  EXPECT_EQ(m->items[5].model, std::string(kBundleMultimodalModel));
  EXPECT_EQ(m->items[5].files.size(), multimodal::Lookup(kBundleMultimodalModel)->files.size());
  // Keys left out when empty or false.
  EXPECT_EQ(text.find("\"model\": \"\""), std::string::npos);
  EXPECT_EQ(text.find("\"exec\": false"), std::string::npos);

  // The summary agrees with the manifest.
  size_t files = 0;
  // Both sums are taken from the parsed manifest, so the last message is checked against what was
  // recorded and not against fixed numbers.
  int64_t total = 0;
  for (const auto& it : m->items)
    for (const auto& f : it.files) ++files, total += f.size;
  ASSERT_FALSE(lines.all.empty());
  // The summary is the last message and the first plan's heading is the first, so nothing is
  // printed before or after the run of plans.
  EXPECT_EQ(lines.all.back(), Sprintf("==> 随包资产装配完成：%d 项 %d 个文件（%s）", int64_t{6},
                                      static_cast<int64_t>(files), HumanBytes(total)));
  EXPECT_EQ(lines.all.front(), "==> 随包资产：ffmpeg（tools/ffmpeg）");
}

// The manifest byte for byte (the version stands as @VERSION@ in the
// golden file), then installed from the staged folder into a fresh HOME:
// every item lands under ~/.tavik with its bytes and modes.
TEST(AssembleBundledTest, ManifestGoldenAndInstalledFromTheBundle) {
  TempDir work, src, home;
  Lines lines;
  auto staged = AssembleBundledWith("linux", "amd64", work.path(), lines.printer(), smallTrees(src.path()));
  ASSERT_TRUE(staged) << staged.error().message();
  std::string golden = ReadAll(std::string(TAVIK_APP_TESTDATA) + "/bundle.golden.json");
  ASSERT_FALSE(golden.empty());
  // The 9 is the length of "@VERSION@". If the golden file lacked the placeholder, find would
  // return npos and replace would throw, ending the test with an exception.
  golden.replace(golden.find("@VERSION@"), 9, Version());
  // A text file usually ends in a line break, but the manifest does not, so one is dropped before
  // comparing.
  if (!golden.empty() && golden.back() == '\n') golden.pop_back();
  EXPECT_EQ(ReadAll(*staged + "/bundle.json"), golden);

  // HOME decides where the assets are installed and TAVIK_BUNDLED_DIR where they are taken from.
  // Both are set before the install call and put the test's own folders in use.
  ScopedEnv env{{"HOME", home.path()}, {"TAVIK_BUNDLED_DIR", *staged}};
  Lines installed;
  Result<void> r = doctor::InstallBundledAssets(Context::Background(), installed.printer());
  ASSERT_TRUE(r) << r.error().message();
  auto m = doctor::ParseBundleManifest(ReadAll(*staged + "/bundle.json"));
  ASSERT_TRUE(m) << m.error().message();
  const std::string data = home.path() + "/.tavik/";
  for (const doctor::BundleItem& item : m->items) {
    for (const doctor::BundleFile& f : item.files) {
      // For a "dir" item the file path is appended to the target. For a "file" item the target
      // already names the file, so appending would look for
      // "models/silero_vad.onnx/silero_vad.onnx".
      const std::string at = item.kind == "dir" ? data + item.target + "/" + f.path : data + item.target;
      EXPECT_EQ(Sha256Hex(ReadAll(at)), f.sha256) << item.id << ": " << at;
      struct stat st{};
      ASSERT_EQ(::stat(at.c_str(), &st), 0) << at;
      // The installed mode follows the manifest's exec flag: 0755 when set, otherwise 0644.
      EXPECT_EQ(st.st_mode & 0777, f.exec ? 0755u : 0644u) << at;
    }
  }
  // A second run finds everything in place and copies nothing.
  Lines again;
  ASSERT_TRUE(doctor::InstallBundledAssets(Context::Background(), again.printer()));
  // The word searched for means "install". Its absence shows that the second run recognised the
  // files already there.
  for (const std::string& line : again.all) EXPECT_EQ(line.find("安装"), std::string::npos) << line;
}

// Each plan can fail in two stages, and the message prefix tells them apart: "装配" when preparing
// the files fails, "清单化" when listing the staged files fails. The plan's id follows the prefix in
// both.
TEST(AssembleBundledTest, FailuresNameThePlan) {
  TempDir work, src;
  auto linked = smallTrees(src.path());
  linked.ort = [](const Context&, const std::string& d) -> Result<void> {
    writeFile(d + "/VERSION", "1.30.0");
    // The link's target exists beside it, so the refusal is about the link itself and not about a
    // broken one.
    fs::create_symlink("VERSION", d + "/libonnxruntime.so");
    return {};
  };
  auto r = AssembleBundledWith("linux", "amd64", work.path(), {}, linked);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("清单化 onnxruntime: 不允许符号链接/特殊文件: ")) << r.error().message();

  // A separate work folder keeps the first attempt's staged files, which stay after a failure, out
  // of the check below.
  TempDir work2;
  auto failing = smallTrees(src.path());
  failing.asr = [](const Context&, const std::string&) -> Result<void> { return Fail("boom"); };
  r = AssembleBundledWith("linux", "amd64", work2.path(), {}, failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "装配 asr_model: boom");
  // The manifest must be absent after a failed plan, so a partly staged folder cannot pass for a
  // complete bundle.
  EXPECT_FALSE(fs::exists(work2.path() + "/bundled/bundle.json"));

  // A platform outside the supported ones must be reported as an error even though these fetchers
  // never look at the platform.
  r = AssembleBundledWith("plan9", "amd64", work2.path(), {}, smallTrees(src.path()));
  ASSERT_FALSE(r);
}

class FetchBundleCacheTest : public ::testing::Test {
 protected:
  FetchBundleCacheTest()
      : server_([](const std::string& path) {
          if (path == "/ok.bin") return BundleReply().Body("0123456789");
          // Announces 100 bytes but sends five, which the client sees as a connection that ended
          // early.
          if (path == "/dropped.bin") return BundleReply().Body("01234").Length(100);
          return BundleReply().Status(404).Body("no");
        }) {}
  // The "c" folder is not created here. In the failure test it does not exist before the call, so
  // the download has to manage without it.
  std::string cache(const std::string& name) { return dir_.path() + "/c/" + name; }

  TempDir dir_;
  // Members are built in order of declaration, so the proxy settings are in place before the
  // server starts. They let requests reach the loopback server directly, whatever proxy the
  // machine has configured.
  ScopedEnv env_{{"http_proxy", ""}, {"HTTP_PROXY", ""}, {"no_proxy", "*"}};
  MirrorServer server_;
  Lines lines_;
};

TEST_F(FetchBundleCacheTest, HitsAndRefetches) {
  const std::string p = cache("ok.bin");
  writeFile(p, "old");
  // The cached file holds the three bytes "old". A declared size of 0 accepts any size and 3
  // matches exactly, so both are hits.
  for (int64_t declared : {0, 3}) {
    lines_.all.clear();
    auto r = FetchBundleCache({}, server_.Url("/ok.bin"), p, declared, lines_.printer());
    ASSERT_TRUE(r) << r.error().message();
    // Three bytes are shown as "0KB", since sizes below a mebibyte are rounded to whole kilobytes.
    EXPECT_EQ(lines_.all, (std::vector<std::string>{"  ↺ 缓存命中 ok.bin（0KB）"}));
  }
  // The server counts requests per path, which proves that the hits came from disk.
  EXPECT_EQ(server_.Requests("/ok.bin"), 0);

  // The leftover is 32 bytes and the new body 10. Had the download written over it without
  // truncating, or appended to it, extra bytes would remain and the comparison below would fail.
  writeFile(p + ".part", "stale part, longer than the body");
  lines_.all.clear();
  // The cached copy has 3 bytes against a declared 10, so it is not a hit and is replaced.
  auto r = FetchBundleCache({}, server_.Url("/ok.bin"), p, 10, lines_.printer());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(ReadAll(p), "0123456789");
  EXPECT_FALSE(fs::exists(p + ".part"));
  ASSERT_EQ(lines_.all.size(), 2u);
  EXPECT_EQ(lines_.all[0], "  ↓ ok.bin");
  EXPECT_TRUE(lines_.all[1].starts_with("    ✓ ok.bin（0KB，")) << lines_.all[1];
  // Only the first 12 digits of the hash are printed, enough to compare by eye.
  EXPECT_TRUE(lines_.all[1].ends_with("sha256 " + Sha256Hex("0123456789").substr(0, 12) + "…）")) << lines_.all[1];
  // The elapsed time in whole milliseconds, in the compact duration form.
  EXPECT_TRUE(std::regex_match(lines_.all[1],
                               std::regex(R"(    ✓ ok\.bin（0KB，(0s|[1-9]\d*ms|\d+(\.\d{1,3})?s)，sha256 [0-9a-f]{12}…）)")))
      << lines_.all[1];
}

TEST_F(FetchBundleCacheTest, FailuresLeaveNothingCached) {
  struct Case {
    std::string path;
    int64_t declared;
    // A dropped connection has no fixed wording here, so its case asks only for a failure and an
    // empty cache.
    std::string want;  // exact message, or "" for any failure
  };
  const Case cases[] = {
      {"/ok.bin", 20, "尺寸 10 与声明 20 不符"},
      {"/missing.bin", 0, "HTTP 404"},
      {"/dropped.bin", 0, ""},
  };
  for (const auto& c : cases) {
    // The added "x" and the path's own name give each case a separate cache file, so one case
    // cannot satisfy or spoil the next.
    const std::string p = cache("x" + fs::path(c.path).filename().string());
    auto r = FetchBundleCache({}, server_.Url(c.path), p, c.declared, {});
    ASSERT_FALSE(r) << c.path;
    if (!c.want.empty()) {
      EXPECT_EQ(r.error().message(), c.want);
    }
    // Neither name may remain: a file at the cache path would count as a hit in the next run when
    // no size is declared.
    EXPECT_FALSE(fs::exists(p)) << c.path;
    EXPECT_FALSE(fs::exists(p + ".part")) << c.path;
  }
}

TEST(RealBundleFetchersTest, ForeignHostLineAndLocalModelReuse) {
  TempDir home;
  ScopedEnv env{{"HOME", home.path()}};
  writeFile(home.path() + "/.tavik/models/silero_vad.onnx", "vad bytes");
  Lines lines;
  auto f = RealBundleFetchers("windows", "amd64", home.path() + "/cache", lines.printer());
  // The notice is printed while the fetchers are built, before any of them is called, so a foreign
  // target is announced once at the start.
  ASSERT_EQ(lines.all.size(), 1u);
  EXPECT_EQ(lines.all[0],
            "==> 目标平台 windows/amd64 与宿主不同：ffmpeg/sherpa/ORT 走在线取材，模型类仍复用本机 ~/.tavik");
  // Names under ".invalid" are reserved and never resolve, so success here means that no download
  // was needed. A declared size of 0 accepts the local file at any size.
  auto got = f.fetch({}, "https://example.invalid/asr-models/silero_vad.onnx", "silero_vad.onnx", 0);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, home.path() + "/.tavik/models/silero_vad.onnx");
  EXPECT_EQ(lines.all.back(), "  ↺ 复用本机资产 silero_vad.onnx");
  // A declared size the local copy does not have sends it to the cache.
  writeFile(home.path() + "/cache/silero_vad.onnx", "0123456789");
  // The local copy "vad bytes" has 9 bytes and the cached one 10. With 10 declared, the local file
  // is passed over and the cached one matches.
  got = f.fetch({}, "https://example.invalid/asr-models/silero_vad.onnx", "silero_vad.onnx", 10);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, home.path() + "/cache/silero_vad.onnx");

  lines.all.clear();
  (void)RealBundleFetchers(std::string(HostOS()), std::string(HostArch()), "", lines.printer());
  // When the target is this host there is no notice. The empty cache does not matter because no
  // fetcher is called.
  EXPECT_TRUE(lines.all.empty());
}

// The default speech model's archive at its published size, served as a
// sparse file: the download is kept, and the next run takes the cached
// copy without asking the network (every proxy is a closed port, loopback
// is never proxied).
TEST(RealBundleFetchersTest, TheDefaultSpeechModelsArchiveAtItsPublishedSize) {
  TempDir home, served, out;
  const std::string proxy = Sprintf("http://127.0.0.1:%d", testsupport::FreeLoopbackPort());
  // NO_PROXY is emptied too, so an exemption set on the machine cannot let a request go round the
  // closed port.
  ScopedEnv env{{"HOME", home.path()},   {"HTTP_PROXY", proxy}, {"HTTPS_PROXY", proxy}, {"http_proxy", proxy},
                {"https_proxy", proxy}, {"NO_PROXY", ""},      {"no_proxy", ""}};
  // Written out here so that a change of the catalogue's declared size shows up as a failed test.
  // 165783878 / 1048576 is about 158.1, the figure in the messages below.
  constexpr int64_t kPublished = 165783878;
  std::optional<asrmodels::Model> model = asrmodels::Lookup(kBundleASRModel);
  ASSERT_TRUE(model);
  const std::string name = BundleCacheName(model->url);
  // The cache name comes from the catalogue's address. The later step finds this download only if
  // it derives the same name.
  ASSERT_EQ(name, std::string(kBundleASRModel) + ".tar.bz2");
  const std::string archive = served.path() + "/" + name;
  OwnedFd fd(::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_GE(fd.get(), 0);
  // Extending an empty file leaves a hole that reads as zeros, so where the filesystem supports
  // holes the archive takes almost no disk space.
  ASSERT_EQ(::ftruncate(fd.get(), kPublished), 0);
  fd.reset();
  // The handler refers to the path by reference, so the string has to outlive the server. It does,
  // being declared earlier.
  MirrorServer server([&](const std::string&) { return BundleReply().File(archive); });

  const std::string cache = served.path() + "/cache";
  Lines lines;
  BundleFetchers f = RealBundleFetchers("linux", "amd64", cache, lines.printer());
  // Drops the foreign-host notice, which is printed when the tests run on anything but
  // linux/amd64, so the counts below hold on other machines.
  lines.all.clear();
  Result<std::string> got = f.fetch(Context::Background(), server.Url("/asr-models/" + name), name, model->size);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, cache + "/" + name);
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(*got)), kPublished);
  ASSERT_EQ(lines.all.size(), 2u);
  EXPECT_EQ(lines.all[0], "  ↓ " + name);
  EXPECT_TRUE(lines.all[1].starts_with("    ✓ " + name + "（158.1MB，")) << lines.all[1];
  ::unlink(archive.c_str());

  // The bundle's speech-model step finds it in the cache; the zeros then
  // fail as an archive, not as a download.
  lines.all.clear();
  // HOME holds no speech model, so local reuse is impossible and the step turns to the cache. Had
  // it gone to the network instead, it would have met the closed proxy.
  Result<void> staged = f.asr(Context::Background(), out.path() + "/asr");
  ASSERT_FALSE(staged);
  EXPECT_NE(staged.error().message().find("bzip2"), std::string::npos) << staged.error().message();
  EXPECT_EQ(lines.all, (std::vector<std::string>{"  ↺ 缓存命中 " + name + "（158.1MB）"}));
  // One request over both steps: the first fetch made it and the second step read the cached file.
  EXPECT_EQ(server.Requests("/asr-models/" + name), 1);
}

// On this host the packaging machine's own tools and models are copied
// from ~/.tavik; an ONNX Runtime of another version is not reused.
TEST(RealBundleFetchersTest, HostReusesLocalToolsAndModels) {
  // Assumes a linux/amd64 host, since only then does that target count as this machine and its
  // tools become reusable.
  TempDir home, out;
  ScopedEnv env{{"HOME", home.path()},          {"HTTP_PROXY", "http://127.0.0.1:1"},
                {"HTTPS_PROXY", "http://127.0.0.1:1"}, {"http_proxy", "http://127.0.0.1:1"},
                {"https_proxy", "http://127.0.0.1:1"}, {"NO_PROXY", ""}, {"no_proxy", ""}};
  const std::string data = home.path() + "/.tavik";
  const std::string ffmpeg = ReadAll("/usr/bin/ffmpeg"), ffprobe = ReadAll("/usr/bin/ffprobe");
  // The tools are the machine's real programs, so ffmpeg has to be installed under /usr/bin for
  // this test.
  ASSERT_FALSE(ffmpeg.empty());
  writeFile(data + "/tools/ffmpeg/bin/ffmpeg", ffmpeg, 0755);
  writeFile(data + "/tools/ffmpeg/bin/ffprobe", ffprobe, 0755);
  Result<std::string> sherpa_asset = doctor::SherpaAssetName("linux", "amd64");
  ASSERT_TRUE(sherpa_asset) << sherpa_asset.error().message();
  std::string sherpa = *sherpa_asset;
  // Cuts ".tar.bz2" off the release name, because the local folder is named after the archive
  // without its ending.
  sherpa.resize(sherpa.size() - std::string_view(".tar.bz2").size());
  writeFile(data + "/tools/" + sherpa + "/bin/sherpa-onnx", "#!/bin/sh\n", 0755);
  writeFile(data + "/tools/" + sherpa + "/lib/libsherpa-onnx-c-api.so", "lib");
  // Only the file name of the default path is used, so the test follows the platform's library
  // name without spelling it out.
  const std::string ort_lib = fs::path(doctor::OrtLibPath(config::Config{})).filename().string();
  const std::string ort_bytes = ReadAll(ort::testing::LibraryPathForTesting());
  ASSERT_FALSE(ort_bytes.empty());
  writeFile(data + "/tools/onnxruntime/" + ort_lib, ort_bytes, 0755);
  // The version file ends in a line break. It must still match, and the copy checked below must
  // keep that break.
  writeFile(data + "/tools/onnxruntime/VERSION", "1.30.0\n");
  auto model = asrmodels::Lookup(kBundleASRModel);
  ASSERT_TRUE(model);
  auto required = asrmodels::internal::RequiredFiles(*model);
  ASSERT_TRUE(required) << required.error().message();
  const std::string model_dir = asrmodels::Dir(data, model->id);
  for (const std::string& rel : *required) writeFile(model_dir + "/" + rel, std::string(2048, 'm'));
  // An invalid fixture would also prevent reuse, so it is ruled out before the fetchers run.
  ASSERT_TRUE(asrmodels::Validate(model_dir, *model)) << "the fixture model must validate";

  Lines lines;
  BundleFetchers f = RealBundleFetchers("linux", "amd64", home.path() + "/cache", lines.printer());
  EXPECT_TRUE(lines.all.empty());  // this host: no foreign-host line
  const Context ctx = Context::Background();
  // Each fetcher gets its own destination. Every proxy variable points at a port where nothing is
  // expected to listen, so falling back to a download would fail the step.
  ASSERT_TRUE(f.ffmpeg(ctx, out.path() + "/ffmpeg"));
  EXPECT_EQ(ReadAll(out.path() + "/ffmpeg/bin/ffprobe"), ffprobe);
  ASSERT_TRUE(f.sherpa(ctx, out.path() + "/sherpa"));
  EXPECT_EQ(ReadAll(out.path() + "/sherpa/lib/libsherpa-onnx-c-api.so"), "lib");
  ASSERT_TRUE(f.ort(ctx, out.path() + "/ort"));
  EXPECT_EQ(ReadAll(out.path() + "/ort/" + ort_lib), ort_bytes);
  EXPECT_EQ(ReadAll(out.path() + "/ort/VERSION"), "1.30.0\n");
  ASSERT_TRUE(f.asr(ctx, out.path() + "/asr"));
  EXPECT_TRUE(asrmodels::Validate(out.path() + "/asr", *model));
  // One message per fetcher, in the order of the calls above. The exact list also rules out cache
  // or download messages.
  EXPECT_EQ(lines.all, (std::vector<std::string>{
                           "  ↺ 复用本机 ~/.tavik 资产：ffmpeg",
                           "  ↺ 复用本机 ~/.tavik 资产：sherpa-onnx 运行时",
                           "  ↺ 复用本机 ~/.tavik 资产：onnxruntime",
                           "  ↺ 复用本机 ~/.tavik 资产：语音转写模型 sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2025-09-09",
                       }));

  // A 1.29.0 runtime is not reused: the release archive comes from the
  // cache instead.
  writeFile(data + "/tools/onnxruntime/VERSION", "1.29.0\n");
  // Filled only now, so the reuse steps above ran with nothing in the cache to fall back on.
  const bundle_fixture::ToolArchives archives = bundle_fixture::FillToolCache(home.path() + "/cache", "linux", "amd64");
  lines.all.clear();
  Result<void> old = f.ort(ctx, out.path() + "/ort-old");
  ASSERT_TRUE(old) << old.error().message();
  // The word searched for means "reuse".
  for (const std::string& line : lines.all) EXPECT_EQ(line.find("复用"), std::string::npos) << line;
  ASSERT_FALSE(lines.all.empty());
  EXPECT_EQ(lines.all[0], "  ↺ 缓存命中 " + archives.ort + "（0KB）");
  // These bytes exist only in the small archive. The local runtime is a real library, so the two
  // sources cannot be confused.
  EXPECT_EQ(ReadAll(out.path() + "/ort-old/" + ort_lib), "ELF ort");
  // No line break at the end, unlike the local file, and the archive holds no VERSION member. The
  // text was therefore written by the unpacking step and not copied.
  EXPECT_EQ(ReadAll(out.path() + "/ort-old/VERSION"), "1.30.0");
}

// Sparse sources, one ending in a hole and one in data: both copies hold
// the same bytes, and where the filesystem keeps holes they stay holes
// instead of being written out.
TEST(BundleHelpersTest, CopiesKeepTheHolesOfASparseSource) {
  TempDir dir;
  constexpr off_t kSize = 4 << 20;
  // Builds a 4 MiB file that is all hole, then writes the given chunks at their offsets. Mode 0755
  // lets the checks at the end tell a copy that keeps the mode from one that sets it.
  auto sparse = [&](const std::string& p, std::vector<std::pair<off_t, std::string>> chunks) {
    fs::create_directories(fs::path(p).parent_path());
    OwnedFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755));
    ASSERT_GE(fd.get(), 0) << p;
    ASSERT_EQ(::ftruncate(fd.get(), kSize), 0);
    for (const auto& [at, data] : chunks) {
      ASSERT_EQ(::pwrite(fd.get(), data.data(), data.size(), at), static_cast<ssize_t>(data.size()));
    }
  };
  // st_blocks counts units of 512 bytes whatever the filesystem's block size, so this is the space
  // really taken and not the length.
  auto allocated = [](const std::string& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return static_cast<int64_t>(st.st_blocks) * 512;
  };
  const std::string src = dir.path() + "/src";
  // With 4096-byte blocks the second chunk starts 3 bytes before a boundary: 3 of its 23 bytes
  // fall in one block and 20 in the next. A copy working block by block must keep both parts.
  sparse(src + "/hole-at-end.bin", {{0, "head"}, {(1 << 20) + 4093, "across a block boundary"}});
  sparse(src + "/data-at-end.bin", {{kSize - 4, "tail"}});
  writeFile(src + "/small.txt", "dense");
  // Some filesystems write holes out in full. If the source itself takes 2 MiB or more of its 4,
  // the space checks are skipped and just size and bytes are compared.
  const bool holes_here = allocated(src + "/hole-at-end.bin") < kSize / 2;

  // The folders "local/a" do not exist yet, so the copy has to create them.
  ASSERT_TRUE(CopyFileLocal(src + "/hole-at-end.bin", dir.path() + "/local/a/copy.bin", false));
  ASSERT_TRUE(package::copyTree(src, dir.path() + "/tree"));
  const std::pair<std::string, std::string> copies[] = {
      {src + "/hole-at-end.bin", dir.path() + "/local/a/copy.bin"},
      {src + "/hole-at-end.bin", dir.path() + "/tree/hole-at-end.bin"},
      {src + "/data-at-end.bin", dir.path() + "/tree/data-at-end.bin"},
  };
  for (const auto& [from, to] : copies) {
    // A copy that wrote just the data would end after the second chunk, a little past 1 MiB. The
    // trailing hole has to be restored by setting the length.
    EXPECT_EQ(fs::file_size(to), static_cast<uintmax_t>(kSize)) << to;
    EXPECT_TRUE(ReadAll(to) == ReadAll(from)) << to;  // 4 MiB: not printed
    if (holes_here) {
      EXPECT_LT(allocated(to), kSize / 2) << to;
    }
  }
  struct stat st{};
  ASSERT_EQ(::stat((dir.path() + "/local/a/copy.bin").c_str(), &st), 0);
  // The source is 0755, but exec was false, so the copy is 0644. The tree copy below keeps 0755
  // instead.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((dir.path() + "/tree/data-at-end.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(ReadAll(dir.path() + "/tree/small.txt"), "dense");
}

// A path and every folder above it, as Tree lists them.
void addWithParents(std::set<std::string>& tree, const std::string& rel) {
  // For "ffmpeg/bin/ffmpeg.exe" this adds the file, "ffmpeg/bin/" and "ffmpeg/", and the set
  // absorbs folders shared by several files. The path must be relative: the parent of "/" is "/"
  // again, so the loop would not end.
  tree.insert(rel);
  for (fs::path p = fs::path(rel).parent_path(); !p.empty(); p = p.parent_path()) tree.insert(p.string() + "/");
}

// A bundle for Windows assembled on this Linux machine, offline. The tools
// are unpacked from the pre-filled cache and never taken from the machine's
// own ~/.tavik, even where the names match; the models are taken from
// ~/.tavik, and a multimodal file missing there from the cache's "gemma/"
// folder. Every proxy points at a closed port, so a download would fail.
TEST(RealBundleFetchersTest, ForeignTargetUnpacksToolsFromTheCache) {
  TempDir home, work;
  const std::string proxy = Sprintf("http://127.0.0.1:%d", testsupport::FreeLoopbackPort());
  ScopedEnv env{{"HOME", home.path()},   {"HTTP_PROXY", proxy}, {"HTTPS_PROXY", proxy}, {"http_proxy", proxy},
                {"https_proxy", proxy}, {"NO_PROXY", ""},      {"no_proxy", ""}};
  bundle_fixture::FillLocalModels(home.path());
  const std::string cache = home.path() + "/cache";
  const bundle_fixture::ToolArchives archives = bundle_fixture::FillToolCache(cache, "windows", "amd64");
  // The Windows build of ffmpeg comes as one zip, and the expected messages below use just this
  // first name.
  ASSERT_EQ(archives.ffmpeg.size(), 1u);
  const std::string data = home.path() + "/.tavik";
  const std::string sherpa = bundle_fixture::SherpaDir("windows", "amd64");
  // These local files carry the names a Windows bundle needs but other contents, so taking one by
  // mistake shows in the byte checks below.
  writeFile(data + "/tools/ffmpeg/bin/ffmpeg.exe", "local ffmpeg", 0755);
  writeFile(data + "/tools/ffmpeg/bin/ffprobe.exe", "local ffprobe", 0755);
  writeFile(data + "/tools/" + sherpa + "/bin/sherpa-onnx.exe", "local sherpa", 0755);
  const std::string ort_lib = fs::path(doctor::OrtLibPath(config::Config{})).filename().string();
  writeFile(data + "/tools/onnxruntime/" + ort_lib, "local ort", 0755);
  // The version is the one the host test reuses, so it gives no reason of its own to pass over the
  // local runtime.
  writeFile(data + "/tools/onnxruntime/VERSION", "1.30.0\n");
  const std::string mm_local = data + "/models/multimodal/" + std::string(kBundleMultimodalModel);
  fs::create_directories(cache + "/gemma");
  // Moving the file, not copying it, leaves the cache as its one source.
  fs::rename(mm_local + "/tokenizer.json", cache + "/gemma/tokenizer.json");
  const std::vector<multimodal::FileSource> mm_files = multimodal::Lookup(kBundleMultimodalModel)->files;

  Lines lines;
  Result<std::string> staged = AssembleBundled("windows", "amd64", cache, work.path(), lines.printer());
  ASSERT_TRUE(staged) << staged.error().message();

  // The message shows the bare file name, but the size is read through the path inside the cache:
  // "gemma/tokenizer.json" is printed as "tokenizer.json" with the size of the file in that
  // folder.
  auto hit = [&](const std::string& name) {
    return "  ↺ 缓存命中 " + fs::path(name).filename().string() + "（" +
           HumanBytes(static_cast<int64_t>(fs::file_size(cache + "/" + name))) + "）";
  };
  const std::string asr_id(kBundleASRModel);
  std::vector<std::string> want = {
      "==> 目标平台 windows/amd64 与宿主不同：ffmpeg/sherpa/ORT 走在线取材，模型类仍复用本机 ~/.tavik",
      "==> 随包资产：ffmpeg（tools/ffmpeg）",
      hit(archives.ffmpeg[0]),
      "==> 随包资产：sherpa（tools/" + sherpa + "）",
      hit(archives.sherpa),
      "==> 随包资产：onnxruntime（tools/onnxruntime）",
      hit(archives.ort),
      "==> 随包资产：asr_model（models/asr/" + asr_id + "）",
      "  ↺ 复用本机 ~/.tavik 资产：语音转写模型 " + asr_id,
      "==> 随包资产：vad（models/silero_vad.onnx）",
      "  ↺ 复用本机资产 silero_vad.onnx",
      "==> 随包资产：multimodal_model（models/multimodal/embeddinggemma-2）",
  };
  // The files are expected in catalogue order, with the moved tokenizer as the single cache hit
  // among local reuses.
  for (const auto& f : mm_files) {
    want.push_back(f.name == "tokenizer.json" ? hit("gemma/tokenizer.json") : "  ↺ 复用本机资产 gemma/" + f.name);
  }
  // The steps, reuses and downloads; the unpackers' own lines left aside.
  std::vector<std::string> steps;
  for (const std::string& line : lines.all) {
    // Download and warning marks are kept although none is expected, so either one appearing fails
    // the comparison.
    if (line.starts_with("==>") || line.starts_with("  ↺") || line.starts_with("  ↓") || line.starts_with("  ⚠")) {
      steps.push_back(line);
    }
  }
  ASSERT_FALSE(steps.empty());
  // The summary depends on totals computed further down, so it is set aside here and checked
  // there.
  const std::string summary = steps.back();
  steps.pop_back();
  EXPECT_EQ(steps, want);

  // The staged tree: the tools as the archives hold them for Windows.
  auto model = asrmodels::Lookup(kBundleASRModel);
  auto required = asrmodels::internal::RequiredFiles(*model);
  ASSERT_TRUE(required);
  std::set<std::string> tree = {"bundle.json"};
  // ffplay, the licence text and the header are in the archives but not in this list, so staging
  // them would fail the comparison. VERSION is here without being an archive member.
  for (const char* f : {"ffmpeg/bin/ffmpeg.exe", "ffmpeg/bin/ffprobe.exe", "onnxruntime/VERSION",
                        "onnxruntime/onnxruntime.dll", "vad/silero_vad.onnx"}) {
    addWithParents(tree, f);
  }
  for (const char* f : {"/bin/sherpa-onnx-vad-with-offline-asr.exe", "/bin/sherpa-onnx.exe",
                        "/lib/sherpa-onnx-c-api.dll"}) {
    addWithParents(tree, sherpa + f);
  }
  for (const std::string& rel : *required) addWithParents(tree, "asr/" + rel);
  for (const auto& f : mm_files) addWithParents(tree, "multimodal/" + f.name);
  const std::vector<std::string> listed = Tree(*staged);
  // Compared as sets, so the order of the listing does not matter, but a missing or an extra entry
  // does.
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), tree);
  EXPECT_EQ(ReadAll(*staged + "/ffmpeg/bin/ffmpeg.exe"), "MZ ffmpeg.exe");
  EXPECT_EQ(ReadAll(*staged + "/ffmpeg/bin/ffprobe.exe"), "MZ ffprobe.exe");
  EXPECT_EQ(ReadAll(*staged + "/" + sherpa + "/bin/sherpa-onnx.exe"), "MZ sherpa");
  EXPECT_EQ(ReadAll(*staged + "/onnxruntime/onnxruntime.dll"), "MZ ort");
  EXPECT_EQ(ReadAll(*staged + "/vad/silero_vad.onnx"), "vad bytes");

  // The manifest describes what was staged, and the summary agrees with it.
  auto m = doctor::ParseBundleManifest(ReadAll(*staged + "/bundle.json"));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->goos, "windows");
  EXPECT_EQ(m->goarch, "amd64");
  ASSERT_EQ(m->items.size(), 6u);
  // An item's rel is its folder inside the bundle and its target the place under ~/.tavik. The two
  // differ by the "tools/" prefix here.
  EXPECT_EQ(m->items[1].rel, sherpa);
  EXPECT_EQ(m->items[1].target, "tools/" + sherpa);
  int64_t files = 0, total = 0;
  for (const doctor::BundleItem& item : m->items) {
    for (const doctor::BundleFile& f : item.files) {
      const std::string at = *staged + "/" + item.rel + "/" + f.path;
      ++files;
      total += f.size;
      EXPECT_EQ(f.size, static_cast<int64_t>(fs::file_size(at))) << at;
      struct stat st{};
      ASSERT_EQ(::stat(at.c_str(), &st), 0) << at;
      // The flag must match the staged file: set when at least one execute bit is present.
      EXPECT_EQ(f.exec, (st.st_mode & 0111) != 0) << at;
      // Larger files are left out because ReadAll would load them whole, and the multimodal ones
      // are sparse files of their full declared size.
      if (f.size < (1 << 20)) {
        EXPECT_EQ(f.sha256, Sha256Hex(ReadAll(at))) << at;
      }
    }
  }
  // Takes the expected tree, subtracts the folders, which end in "/", and one more for
  // bundle.json, which does not list itself.
  EXPECT_EQ(files, static_cast<int64_t>(tree.size() - std::count_if(tree.begin(), tree.end(), [](const std::string& t) {
                                                      return t.ends_with("/");
                                                    }) - 1));
  EXPECT_EQ(summary, Sprintf("==> 随包资产装配完成：%d 项 %d 个文件（%s）", int64_t{6}, files, HumanBytes(total)));

  // The multimodal files have their declared sizes; the large ones, sparse
  // in ~/.tavik, stayed sparse in the bundle.
  for (const auto& f : mm_files) {
    const std::string at = *staged + "/multimodal/" + f.name;
    // A size of 0 or less means that the catalogue declares none, so there is nothing to compare.
    if (f.size > 0) {
      EXPECT_EQ(static_cast<int64_t>(fs::file_size(at)), f.size) << at;
    }
    struct stat local{}, copy{};
    // Skips small files, where holes say little, and files no longer in ~/.tavik, such as the
    // moved tokenizer.
    if (f.size < (1 << 20) || ::stat((mm_local + "/" + f.name).c_str(), &local) != 0) continue;
    ASSERT_EQ(::stat(at.c_str(), &copy), 0);
    // The copy has to be sparse only if the source is, which leaves filesystems without holes out
    // of the check.
    if (local.st_blocks * 512 < f.size / 2) {
      EXPECT_LT(copy.st_blocks * 512, f.size / 2) << at;
    }
  }

  // Nothing was downloaded: the cache holds what it held.
  std::set<std::string> cached = {archives.ffmpeg[0], archives.sherpa, archives.ort, "gemma/", "gemma/tokenizer.json"};
  const std::vector<std::string> in_cache = Tree(cache);
  EXPECT_EQ(std::set<std::string>(in_cache.begin(), in_cache.end()), cached);
}

}  // namespace
}  // namespace tavik::app
