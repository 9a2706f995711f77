/*
 * Checks how the ONNX Runtime library is chosen for a platform, downloaded, unpacked into the
 * managed or a configured directory, and judged current by a VERSION marker. A real library,
 * repacked once as a release archive, is served by a local Mirror, so one test can go from
 * download through unpacking to loading the result. OrtHome points HOME at a temporary directory
 * and must exist before any call that resolves the managed path. Offline fetchers play two parts:
 * they show that a path fetches nothing, and they make an upgrade fail so that what survives can
 * be inspected.
 */
#include "doctor/onnxruntime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/host.h"
#include "config/settings.h"
#include "doctor/test_support.h"
#include "onnxrt/onnxrt.h"
#include "platform/ort/library.h"
#include "platform/ort/testing/make_model.h"

namespace tavik::doctor {
namespace {

using testing_support::LogLines;
using testing_support::Mirror;
using testing_support::Reply;
using testing_support::RunPython;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::Tree;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(OrtAssetForTest, ByPlatform) {
  // The architecture's spelling depends on the system: amd64 becomes "x64" on Linux and Windows
  // but "x86_64" on macOS, and arm64 becomes "aarch64" on Linux but stays "arm64" on macOS.
  // Windows also changes the archive type to zip.
  std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
      {"linux", "amd64", "onnxruntime-linux-x64-1.30.0.tgz"},
      {"linux", "arm64", "onnxruntime-linux-aarch64-1.30.0.tgz"},
      {"darwin", "amd64", "onnxruntime-osx-x86_64-1.30.0.tgz"},
      {"darwin", "arm64", "onnxruntime-osx-arm64-1.30.0.tgz"},
      {"windows", "amd64", "onnxruntime-win-x64-1.30.0.zip"},
  };
  for (auto [os, arch, want] : cases) EXPECT_EQ(*OrtAssetFor(os, arch), want);
  // Support goes by the pair: linux and windows are known systems and amd64 a known architecture,
  // yet these combinations must still fail.
  for (auto [os, arch] : {std::pair{"linux", "386"}, {"windows", "arm64"}, {"freebsd", "amd64"}}) {
    auto r = OrtAssetFor(os, arch);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), Sprintf("暂不支持的平台上自动安装 onnxruntime: %s/%s", os, arch));
  }
  // The address is the source's base, then "v" and the version as a directory, then the asset
  // name, so a mirror has to keep the release layout below its base.
  EXPECT_EQ(*OrtURL(ReleaseSources{.onnxruntime = "https://m/ort"}, "linux", "amd64"),
            "https://m/ort/v1.30.0/onnxruntime-linux-x64-1.30.0.tgz");
  EXPECT_EQ(ortLibNameFor("linux"), "libonnxruntime.so");
  EXPECT_EQ(ortLibNameFor("darwin"), "libonnxruntime.dylib");
  EXPECT_EQ(ortLibNameFor("windows"), "onnxruntime.dll");
  // The loader looks for the file this installer leaves.
  EXPECT_EQ(internal::ortLibName(), onnxrt::kLibName);
}

// Anything but amd64 is taken as aarch64, so the archive built here fits Linux hosts of those two
// architectures.
std::string ArchiveArch() { return HostArch() == "amd64" ? "x64" : "aarch64"; }
std::string ReleaseName() { return "onnxruntime-linux-" + ArchiveArch() + "-1.30.0"; }

// The npm package's library (from scripts/setup) repacked in the layout of
// the project's release archive: a top directory, lib/ with the versioned
// file and its two link names, include/, and the rest. Made once.
const std::string& ReleaseArchive() {
  // A function-local static runs the packing once per process, however many tests and mirror
  // requests ask for it.
  static const std::string* archive = [] {
    static TempDir dir;
    // The raw string below cannot take C++ values, so the library path and the top directory are
    // set as Python variables in front of it.
    RunPython(dir.path(), "lib = '" + ort::testing::LibraryPathForTesting() + "'; top = '" + ReleaseName() +
                              "/'\n" + R"(
with tarfile.open('release.tgz', 'w:gz', compresslevel=1) as t:
    add(t, top, typ=tarfile.DIRTYPE)
    add(t, top + 'LICENSE', b'MIT')
    add(t, top + 'include/', typ=tarfile.DIRTYPE)
    add(t, top + 'include/onnxruntime_c_api.h', b'/* header */')
    add(t, top + 'include/libonnxruntime_decoy.h', b'/* not a library */')
    add(t, top + 'lib/', typ=tarfile.DIRTYPE)
    add(t, top + 'lib/libonnxruntime.so', typ=tarfile.SYMTYPE, link='libonnxruntime.so.1')
    add(t, top + 'lib/libonnxruntime.so.1', typ=tarfile.SYMTYPE, link='libonnxruntime.so.1.30.0')
    t.add(lib, arcname=top + 'lib/libonnxruntime.so.1.30.0')
    add(t, top + 'lib/libonnxruntime_providers_shared.so', b'\x7fELF stub')
    add(t, top + 'lib/pkgconfig/libonnxruntime.pc', b'Name: onnxruntime')
)");
    // The bytes are kept on the heap and never freed, so the returned reference stays valid until
    // the process ends.
    return new std::string(*ReadFile(dir.Join("release.tgz")));
  }();
  return *archive;
}

// A data directory and the settings of the managed library.
struct OrtHome {
  // Declaration order matters: env, dir and lib are all initialised from home, so home has to come
  // first.
  TempDir home;
  ScopedEnv env{{"HOME", home.path()}};
  std::string dir = path::Join(home.path(), ".tavik/tools/onnxruntime");
  std::string lib = path::Join(dir, "libonnxruntime.so");
};

Mirror ReleaseMirror() {
  return Mirror([](const std::string& p) {
    // A single path is served and anything else gets a 404, so a successful install also proves
    // that the right address was requested.
    if (p == "/ort/v1.30.0/" + ReleaseName() + ".tgz") return Reply().Body(ReleaseArchive());
    return Reply().Status(404);
  });
}

TEST(EnsureORTLibTest, InstallsTheReleaseLibraryAndItLoads) {
  // Built before the first request; otherwise the packing would run inside the mirror's handler,
  // in the middle of a download.
  const std::string& archive = ReleaseArchive();
  ASSERT_FALSE(archive.empty());
  Mirror mirror = ReleaseMirror();
  OrtHome h;
  config::Config cfg;
  EXPECT_TRUE(ORTOutdated(cfg));
  LogLines log;
  auto r = FixOnnxRuntime(mirror.MakeFetcher(), cfg, log.logf(), {});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The unpacking filter shows here: the decoy header under include/ is not listed although its
  // name starts with "libonnxruntime", while the .pc file under lib/ is. The last line is the
  // versioned file taking the plain name that the loader asks for.
  EXPECT_THAT(log.lines(),
              ElementsAre(Sprintf("==> 安装推理库 onnxruntime 1.30.0（%s/%s）", HostOS(), HostArch()),
                          "  ✓ lib/libonnxruntime.so", "  ✓ lib/libonnxruntime.so.1",
                          "  ✓ lib/libonnxruntime.so.1.30.0", "  ✓ lib/libonnxruntime_providers_shared.so",
                          "  ✓ lib/pkgconfig/libonnxruntime.pc",
                          "  ✓ libonnxruntime.so.1.30.0 → libonnxruntime.so"));
  // The library and its marker, nothing else of the archive, no staging.
  EXPECT_THAT(Tree(h.dir), ElementsAre("VERSION", "libonnxruntime.so"));
  EXPECT_EQ(*ReadFile(path::Join(h.dir, "VERSION")), "1.30.0");
  EXPECT_FALSE(ORTOutdated(cfg));
  // The installer's idea of the path and the loader's default must agree, or a finished install
  // would never be picked up.
  EXPECT_EQ(OrtLibPath(cfg), h.lib);
  EXPECT_EQ(onnxrt::DefaultLib(), h.lib);

  Result<ort::Library> lib = ort::Library::Load(h.lib);
  ASSERT_TRUE(lib.has_value()) << lib.error().message();
  EXPECT_EQ(lib->version(), "1.30.0");
  EXPECT_NE(lib->api(), nullptr);

  // Current: nothing to do, nothing fetched.
  LogLines again;
  // The offline fetcher fails on any download, so success here means that the marker alone ended
  // the work.
  ASSERT_TRUE(FixOnnxRuntime(testing_support::OfflineFetcher(), cfg, again.logf(), {}).has_value());
  EXPECT_THAT(again.lines(), IsEmpty());
}

TEST(EnsureORTLibTest, AnOfflineUpgradeKeepsTheWorkingLibrary) {
  OrtHome h;
  ASSERT_TRUE(MakeDirs(h.dir).has_value());
  // A real library is paired with an old marker: the marker makes it outdated, while the file can
  // still be loaded at the end to prove that it was not damaged.
  std::filesystem::copy_file(ort::testing::LibraryPathForTesting(), h.lib);
  ASSERT_TRUE(WriteFile(path::Join(h.dir, "VERSION"), "1.29.0").has_value());
  const std::string before = *ReadFile(h.lib);
  config::Config cfg;
  ASSERT_TRUE(ORTOutdated(cfg));
  LogLines log;
  auto r = FixOnnxRuntime(testing_support::OfflineFetcher(), cfg, log.logf(), {});
  ASSERT_FALSE(r.has_value());
  // Compared by prefix because a port number follows. The first "下载 onnxruntime: " comes from the
  // installer, the second part from the downloader it wraps.
  EXPECT_TRUE(r.error().message().starts_with("下载 onnxruntime: 下载 https://127.0.0.1:")) << r.error().message();
  // With a library already in place the headline speaks of an upgrade; the fresh install above
  // logs a different one. No file lines follow, since nothing was unpacked.
  EXPECT_THAT(log.lines(), ElementsAre("==> 升级推理库 onnxruntime → 1.30.0（旧版无法初始化进程内推理）"));
  // The old library is still there, whole, and still loads.
  EXPECT_THAT(Tree(h.dir), ElementsAre("VERSION", "libonnxruntime.so"));
  EXPECT_EQ(*ReadFile(h.lib), before);
  EXPECT_EQ(*ReadFile(path::Join(h.dir, "VERSION")), "1.29.0");
  Result<ort::Library> lib = ort::Library::Load(h.lib);
  EXPECT_TRUE(lib.has_value()) << lib.error().message();
}

TEST(EnsureORTLibTest, AnUpgradeReplacesTheOldLibrary) {
  Mirror mirror = ReleaseMirror();
  OrtHome h;
  ASSERT_TRUE(MakeDirs(h.dir).has_value());
  ASSERT_TRUE(WriteFile(h.lib, "an old library").has_value());
  // The trailing newline belongs to the case: an old marker must be recognised as old in this form
  // too.
  ASSERT_TRUE(WriteFile(path::Join(h.dir, "VERSION"), "1.22.0\n").has_value());
  auto r = FixOnnxRuntime(mirror.MakeFetcher(), {}, Discard(), {});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The old content is 14 bytes of text, so the size is enough to tell the new library from it
  // without comparing whole files.
  EXPECT_EQ(ReadFile(h.lib)->size(), std::filesystem::file_size(ort::testing::LibraryPathForTesting()));
  EXPECT_TRUE(internal::ortUpToDate());
}

TEST(EnsureORTLibTest, AConfiguredLibrary) {
  OrtHome h;
  TempDir custom;
  config::Config cfg;
  // The name differs from the managed one on purpose: the configured path is taken literally and
  // not completed to a standard name.
  cfg.EmbedOnnxLib = custom.Join("libonnxruntime.so.1");
  ASSERT_TRUE(WriteFile(cfg.EmbedOnnxLib, "the user's own").has_value());
  // Present: used as it is, whatever the managed marker says.
  EXPECT_FALSE(ORTOutdated(cfg));
  LogLines log;
  // The file is no library at all, yet the fix only warns and succeeds. A configured file that
  // exists is never overwritten, as the content check below confirms.
  ASSERT_TRUE(FixOnnxRuntime(testing_support::OfflineFetcher(), cfg, log.logf(), {}).has_value());
  EXPECT_THAT(log.lines(), ElementsAre("⚠️ 自定义 onnxruntime 库版本过旧（需 ≥1.30.0）：" + cfg.EmbedOnnxLib));
  EXPECT_EQ(*ReadFile(cfg.EmbedOnnxLib), "the user's own");

  // Missing: fetched into its directory under the standard name, and only
  // the library and the marker land there.
  Mirror mirror = ReleaseMirror();
  // An unrelated file in the target directory shows that the install adds to a configured
  // directory and does not replace it as a whole.
  ASSERT_TRUE(WriteFile(custom.Join("notes.txt"), "mine").has_value());
  cfg.EmbedOnnxLib = custom.Join("missing.so");
  EXPECT_TRUE(ORTOutdated(cfg));
  auto r = FixOnnxRuntime(mirror.MakeFetcher(), cfg, Discard(), {});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Of these four, "libonnxruntime.so.1" is left from the first half of the test; the install
  // added VERSION and "libonnxruntime.so".
  EXPECT_THAT(Tree(custom.path()), ElementsAre("VERSION", "libonnxruntime.so", "libonnxruntime.so.1", "notes.txt"));

  // A directory where the library should be counts as missing.
  cfg.EmbedOnnxLib = custom.path();
  EXPECT_TRUE(ORTOutdated(cfg));
}

TEST(OrtUpToDateTest, TheMarkerMustReadTheVersion) {
  OrtHome h;
  ASSERT_TRUE(MakeDirs(h.dir).has_value());
  // An existing but empty directory is not up to date.
  EXPECT_FALSE(internal::ortUpToDate());
  std::pair<std::string_view, bool> cases[] = {
      {"1.30.0", true}, {"1.30.0\n", true}, {" 1.30.0 \r\n", true}, {"1.30", false},
      {"v1.30.0", false}, {"", false}, {"1.30.0.1", false},
  };
  // The library is present for each case, so the marker is the one thing that varies.
  ASSERT_TRUE(WriteFile(h.lib, "lib").has_value());
  for (auto [marker, want] : cases) {
    ASSERT_TRUE(WriteFile(path::Join(h.dir, "VERSION"), marker).has_value());
    EXPECT_EQ(internal::ortUpToDate(), want) << marker;
    EXPECT_EQ(ORTOutdated({}), !want) << marker;
  }
}

TEST(ExtractOnnxRuntimeArchiveTest, TheLibraryComesToTheTopAndDebugSymbolsAreNotIt) {
  TempDir d;
  // The debug-symbol file has the same base name as the library and comes first in the archive, so
  // taking the first match by name would install the wrong one.
  RunPython(d.path(), R"(
top = 'onnxruntime-osx-arm64-1.30.0/'
with tarfile.open('osx.tgz', 'w:gz') as t:
    add(t, top + 'dsym/libonnxruntime.dSYM/Contents/Resources/DWARF/libonnxruntime.1.30.0.dylib', b'dwarf')
    add(t, top + 'lib/libonnxruntime.1.30.0.dylib', b'mach-o')
    add(t, top + 'include/libonnxruntime_c_api.h', b'h')
with tarfile.open('empty.tar.bz2', 'w:bz2') as t:
    add(t, 'x/include/onnxruntime_c_api.h', b'h')
with zipfile.ZipFile('win.zip', 'w') as z:
    zadd(z, 'onnxruntime-win-x64-1.30.0/lib/onnxruntime.dll', b'MZ')
    zadd(z, 'onnxruntime-win-x64-1.30.0/lib/onnxruntime.pdb', b'pdb')
)");
  LogLines log;
  const std::string osx = d.Join("osx");
  ASSERT_TRUE(ExtractOnnxRuntimeArchive(d.Join("osx.tgz"), osx, "darwin", log.logf()).has_value());
  // The two candidates differ in content: "dwarf" here would mean that the symbol file had been
  // chosen.
  EXPECT_EQ(*ReadFile(path::Join(osx, "libonnxruntime.dylib")), "mach-o");
  EXPECT_EQ(*ReadFile(path::Join(osx, "VERSION")), "1.30.0");
  EXPECT_EQ(log.lines().back(), "  ✓ libonnxruntime.1.30.0.dylib → libonnxruntime.dylib");

  const std::string win = d.Join("win");
  // A null log function must be accepted. The .pdb beside the DLL must not stay in the result.
  ASSERT_TRUE(ExtractOnnxRuntimeArchive(d.Join("win.zip"), win, "windows", nullptr).has_value());
  EXPECT_THAT(Tree(win), ElementsAre("VERSION", "onnxruntime.dll"));

  // Unpacking succeeds here but yields no library, which is an error of its own that names the
  // destination, not the archive.
  auto none = ExtractOnnxRuntimeArchive(d.Join("empty.tar.bz2"), d.Join("none"), "linux", Discard());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "未在 " + d.Join("none") + " 找到 onnxruntime 库文件");
  auto missing = ExtractOnnxRuntimeArchive(d.Join("nope.tgz"), d.Join("none"), "linux", Discard());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("解压 onnxruntime: open ")) << missing.error().message();
}

TEST(FetchOnnxRuntimeToTest, WindowsZipThroughATemporaryFile) {
  TempDir d, tmp;
  // Temporary files are sent to a directory of the test's own, so that leftovers can be looked for
  // afterwards.
  ScopedEnv env{{"TMPDIR", tmp.path()}};
  RunPython(d.path(), R"(
with zipfile.ZipFile('win.zip', 'w') as z:
    zadd(z, 'onnxruntime-win-x64-1.30.0/', mode=0o040755)
    zadd(z, 'onnxruntime-win-x64-1.30.0/lib/onnxruntime.dll', b'MZ dll')
    zadd(z, 'onnxruntime-win-x64-1.30.0/lib/onnxruntime_providers_shared.dll', b'MZ')
)");
  Mirror mirror([&](const std::string& p) {
    if (p == "/ort/v1.30.0/onnxruntime-win-x64-1.30.0.zip") return Reply().Body(*ReadFile(d.Join("win.zip")));
    return Reply().Status(404);
  });
  const std::string out = d.Join("bundle/ort");
  LogLines log;
  auto r = FetchOnnxRuntimeTo(mirror.MakeFetcher(), out, "windows", "amd64", log.logf(), {});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_THAT(Tree(out), ElementsAre("VERSION", "onnxruntime.dll"));
  // The providers DLL is not even unpacked, unlike the providers library in the Linux install
  // above, and no renaming line follows because the DLL already has its final name.
  EXPECT_THAT(log.lines(), ElementsAre("  ✓ onnxruntime.dll"));
  // Looks for the downloaded archive by its name prefix; other files in the directory are
  // tolerated.
  for (const std::string& left : Tree(tmp.path())) EXPECT_FALSE(left.starts_with("tavik-ort-")) << left;

  auto missing = FetchOnnxRuntimeTo(mirror.MakeFetcher(), d.Join("other"), "darwin", "arm64", Discard(), {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "下载 onnxruntime: 下载 " + mirror.Url("/ort/v1.30.0/onnxruntime-osx-arm64-1.30.0.tgz") + ": HTTP 404");
  // An unsupported platform is refused before the destination is created.
  auto unsupported = FetchOnnxRuntimeTo(mirror.MakeFetcher(), d.Join("never"), "linux", "386", Discard(), {});
  ASSERT_FALSE(unsupported.has_value());
  EXPECT_FALSE(std::filesystem::exists(d.Join("never")));
}

TEST(FixEmbeddingTest, OnlyTheLocalBackendNeedsTheLibrary) {
  OrtHome h;
  // An empty backend counts as one that needs no library, so with an offline fetcher these three
  // succeed silently.
  for (const char* backend : {"", "off", "http"}) {
    config::Config cfg;
    cfg.EmbedBackend = backend;
    LogLines log;
    EXPECT_TRUE(FixEmbedding(testing_support::OfflineFetcher(), cfg, log.logf(), {}).has_value()) << backend;
    EXPECT_THAT(log.lines(), IsEmpty());
  }
  config::Config local;
  local.EmbedBackend = "local";
  // The counterpart: the same offline fetcher makes the local backend fail, which shows that it
  // does try to install.
  EXPECT_FALSE(FixEmbedding(testing_support::OfflineFetcher(), local, Discard(), {}).has_value());
}

}  // namespace
}  // namespace tavik::doctor
