/*
 * Drives the provisioning from the plan to an installed, running ffmpeg, with local mirrors in
 * place of the release hosts. Binaries compresses the machine's own ffmpeg and ffprobe,
 * FFmpegMirror serves chosen bodies under the addresses the plan builds, and FFmpegHome redirects
 * HOME and PATH so that FixFFmpeg finds no usable copy. The order in a test matters: binaries and
 * mirror need programs from the real search path, so they are set up before FFmpegHome replaces
 * it. The later tests call the download, unpack and cache functions directly with small archives
 * made by Python.
 */
#include "doctor/ffmpeg.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "base/host.h"
#include "media/media.h"
#include "platform/process/process.h"
#include "doctor/test_support.h"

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

TEST(FFmpegPlanTest, ByPlatform) {
  const ReleaseSources s{.ffmpeg_static = "https://st", .ffmpeg_windows = "https://win"};
  auto win = internal::ffmpegPlanFor(s, "windows", "amd64");
  ASSERT_TRUE(win.has_value());
  EXPECT_EQ(win->zip_url, "https://win/ffmpeg-master-latest-win64-gpl.zip");
  EXPECT_THAT(win->zip_members, ElementsAre("bin/ffmpeg.exe", "bin/ffprobe.exe"));
  EXPECT_THAT(win->downloads, IsEmpty());

  // The third name is the one expected in the address: amd64 and x64 both map to x64, while arm64
  // stays as it is.
  struct Case {
    std::string_view os, arch, asset_arch;
  } direct[] = {{"linux", "amd64", "x64"}, {"linux", "x64", "x64"}, {"linux", "arm64", "arm64"},
                {"darwin", "amd64", "x64"}, {"darwin", "arm64", "arm64"}};
  for (const Case& c : direct) {
    SCOPED_TRACE(std::string(c.os) + "/" + std::string(c.arch));
    auto p = internal::ffmpegPlanFor(s, c.os, c.arch);
    ASSERT_TRUE(p.has_value());
    EXPECT_TRUE(p->zip_url.empty());
    // Asserted, not just expected, because the entries are indexed below.
    ASSERT_EQ(p->downloads.size(), 2u);
    const std::string tail = std::string(c.os) + "-" + std::string(c.asset_arch) + ".gz";
    EXPECT_EQ(p->downloads[0].url, "https://st/b6.1.1/ffmpeg-" + tail);
    EXPECT_EQ(p->downloads[0].dest, "bin/ffmpeg");
    EXPECT_EQ(p->downloads[1].url, "https://st/b6.1.1/ffprobe-" + tail);
    EXPECT_EQ(p->downloads[1].dest, "bin/ffprobe");
  }
  // The rejected pairs fail for different reasons: windows and freebsd come with a known
  // architecture but have no build for it, while 386 and x86 are unknown names on supported
  // systems. The first element is spelled out as a pair to give the list its element type.
  for (auto [os, arch] : {std::pair{"windows", "arm64"}, {"linux", "386"}, {"freebsd", "amd64"}, {"darwin", "x86"}}) {
    auto p = internal::ffmpegPlanFor(s, os, arch);
    ASSERT_FALSE(p.has_value());
    // The message repeats the names as they were passed in, not the mapped ones.
    EXPECT_EQ(p.error().message(), Sprintf("暂不支持在 %s/%s 上自动安装 ffmpeg（macOS: brew install ffmpeg；"
                                           "Debian/Ubuntu: apt install ffmpeg）",
                                           os, arch));
  }
}

// Debian's own ffmpeg and ffprobe, gzipped once per test program, plus a
// gzipped stand-in that exits 3 and an empty one.
class Binaries {
 public:
  static const Binaries& Get() {
    // A function-local static, so the costly compression happens on the first call and later tests
    // in the program reuse the same bytes.
    static const Binaries* b = new Binaries();
    return *b;
  }
  std::string ffmpeg_gz, ffprobe_gz, broken_gz, empty_gz;

 private:
  Binaries() {
    // Looked up on the current search path, which is why Get() has to be called before an
    // FFmpegHome exists.
    auto ffmpeg = testsupport::RequireProgram("ffmpeg");
    auto ffprobe = testsupport::RequireProgram("ffprobe");
    // Fatal assertions cannot be used in a constructor, so a missing program is recorded as a
    // failure and the four strings stay empty.
    if (!ffmpeg || !ffprobe) {
      ADD_FAILURE() << (ffmpeg ? ffprobe.error().message() : ffmpeg.error().message());
      return;
    }
    // The two paths are pasted into the script between single quotes, so a path that contains one
    // would break it. The broken program is a valid shell script, so it unpacks and starts, and
    // fails only by its exit status.
    RunPython(dir_.path(), "src = {'ffmpeg': '" + *ffmpeg + "', 'ffprobe': '" + *ffprobe + "'}\n" + R"(
for name, p in src.items():
    open(name + '.gz', 'wb').write(gzip.compress(open(p, 'rb').read(), compresslevel=1))
open('broken.gz', 'wb').write(gzip.compress(b'#!/bin/sh\nexit 3\n'))
open('empty.gz', 'wb').write(gzip.compress(b''))
)");
    // Kept in memory, so the mirrors serve these strings and do not go back to the files.
    ffmpeg_gz = *ReadFile(dir_.Join("ffmpeg.gz"));
    ffprobe_gz = *ReadFile(dir_.Join("ffprobe.gz"));
    broken_gz = *ReadFile(dir_.Join("broken.gz"));
    empty_gz = *ReadFile(dir_.Join("empty.gz"));
  }
  TempDir dir_;
};

// Repeats the mapping of ffmpegPlanFor for the host, so the mirror's names fit the addresses
// FixFFmpeg asks for.
std::string AssetArch() { return HostArch() == "amd64" ? "x64" : std::string(HostArch()); }

// The static-build mirror: "<tool>" maps to the body served for it.
class FFmpegMirror {
 public:
  // The handler captures `this` and reads bodies_ while serving, so the object must stay where it
  // was built.
  explicit FFmpegMirror(std::map<std::string, std::string> bodies)
      : bodies_(std::move(bodies)), mirror_([this](const std::string& p) {
          for (const auto& [tool, body] : bodies_) {
            // Release tag and "linux" are written out here, so a new kFFmpegStaticTag needs the
            // same change in this line, and the installs served from here work on a Linux host.
            if (p == "/ffmpeg/b6.1.1/" + tool + "-linux-" + AssetArch() + ".gz") return Reply().Body(body);
          }
          // A tool left out of the map is answered like a file that the source does not have.
          return Reply().Status(404);
        }) {}
  Fetcher MakeFetcher() const { return mirror_.MakeFetcher(); }
  std::string Url(const std::string& p) const { return mirror_.Url(p); }

 private:
  // Declared before mirror_ on purpose: members are built in this order and destroyed in reverse,
  // so the bodies exist for as long as the server can ask for them.
  std::map<std::string, std::string> bodies_;
  Mirror mirror_;
};

// A data directory and a search path without ffmpeg (nor openssl: make
// mirrors first).
struct FFmpegHome {
  // The later members use these paths in their initialisers, so the two directories have to come
  // first.
  TempDir home, path_dir;
  // The search path is a single empty directory; a test that wants a program to be found puts it
  // into path_dir.
  ScopedEnv env{{"HOME", home.path()}, {"PATH", path_dir.path()}};
  std::string dir = path::Join(home.path(), ".tavik/tools/ffmpeg");
};

TEST(FixFFmpegTest, InstallsDebiansBuildAndItRuns) {
  const Binaries& b = Binaries::Get();
  FFmpegMirror mirror({{"ffmpeg", b.ffmpeg_gz}, {"ffprobe", b.ffprobe_gz}});  // before PATH changes
  FFmpegHome h;
  // An old copy without its execute bit does not count as installed.
  ASSERT_TRUE(MakeDirs(path::Join(h.dir, "bin")).has_value());
  ASSERT_TRUE(WriteFile(path::Join(h.dir, "bin/ffmpeg"), "old", 0644).has_value());
  // A file the new build does not contain, to tell a replaced directory from a merged one.
  ASSERT_TRUE(WriteFile(path::Join(h.dir, "stale"), "old").has_value());

  LogLines log;
  auto r = FixFFmpeg(mirror.MakeFetcher(), log.logf(), {});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_THAT(log.lines(), ElementsAre(Sprintf("==> 安装 ffmpeg/ffprobe（%s/%s，自动下载，无需命令行）", HostOS(),
                                               HostArch()),
                                       "  ✓ bin/ffmpeg", "  ✓ bin/ffprobe",
                                       "==> ffmpeg/ffprobe 安装完成：" + path::Join(h.dir, "bin")));
  // The whole directory was replaced, and nothing is left of the swap.
  EXPECT_THAT(Tree(path::Dir(h.dir)), ElementsAre("ffmpeg/", "ffmpeg/bin/", "ffmpeg/bin/ffmpeg", "ffmpeg/bin/ffprobe"));
  EXPECT_EQ(media::ToolsBin("ffprobe"), path::Join(h.dir, "bin/ffprobe"));
  // FixFFmpeg itself starts only ffmpeg, so ffprobe is run here to show that it was installed
  // intact too.
  process::Outcome probe = process::Run({.program = media::ToolsBin("ffprobe"), .args = {"-version"}}, {});
  EXPECT_TRUE(probe.ok());
  EXPECT_TRUE(probe.stdout_text.starts_with("ffprobe version")) << probe.stdout_text;

  // Installed now: a second run does nothing.
  LogLines again;
  // The fetcher has no source to reach, so success here means that FixFFmpeg returned before it
  // tried a download.
  ASSERT_TRUE(FixFFmpeg(testing_support::OfflineFetcher(), again.logf(), {}).has_value());
  EXPECT_THAT(again.lines(), IsEmpty());
}

TEST(FixFFmpegTest, ABrokenBinaryFailsTheSelfTestAndStays) {
  const Binaries& b = Binaries::Get();
  // The broken ffmpeg is not empty, so it passes the presence check and gets as far as the self
  // test.
  FFmpegMirror mirror({{"ffmpeg", b.broken_gz}, {"ffprobe", b.ffprobe_gz}});
  FFmpegHome h;
  auto r = FixFFmpeg(mirror.MakeFetcher(), Discard(), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "安装后自检失败（ffmpeg 无法运行）: exit status 3");
  // Nothing is restored: the new directory is in place.
  EXPECT_EQ(*ReadFile(path::Join(h.dir, "bin/ffmpeg")), "#!/bin/sh\nexit 3\n");
}

TEST(FixFFmpegTest, FailuresBeforeTheSwapLeaveTheOldDirectory) {
  const Binaries& b = Binaries::Get();
  // The three cases stop at different points: a failed download, the presence check in staging,
  // and the opening of the gzip stream.
  struct Case {
    const char* name;
    std::map<std::string, std::string> bodies;
    std::string want;  // the error, with "%s" for the missing tool's address
  } cases[] = {
      {"ffprobe missing from the source", {{"ffmpeg", b.ffmpeg_gz}}, "下载 %s: HTTP 404"},
      {"ffprobe empty", {{"ffmpeg", b.ffmpeg_gz}, {"ffprobe", b.empty_gz}},
       "安装包缺少 ffprobe（来源布局可能已变化，请反馈）"},
      {"not gzip", {{"ffmpeg", "plain bytes"}, {"ffprobe", b.ffprobe_gz}}, "打开 gzip: gzip: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FFmpegMirror mirror(c.bodies);
    FFmpegHome h;
    ASSERT_TRUE(MakeDirs(path::Join(h.dir, "bin")).has_value());
    // Without the execute bit, so FixFFmpeg does not take it for an install and really tries to
    // replace it.
    ASSERT_TRUE(WriteFile(path::Join(h.dir, "bin/ffmpeg"), "old", 0644).has_value());
    auto r = FixFFmpeg(mirror.MakeFetcher(), Discard(), {});
    ASSERT_FALSE(r.has_value());
    std::string want = c.want;
    // The address contains the mirror's port, which is not known before the mirror runs, so the
    // table holds a placeholder.
    if (want.find("%s") != std::string::npos) {
      want = Sprintf(want, mirror.Url("/ffmpeg/b6.1.1/ffprobe-linux-" + AssetArch() + ".gz"));
    }
    // Compared by prefix because the gzip case leaves the rest of the decoder's message open.
    EXPECT_TRUE(r.error().message().starts_with(want)) << r.error().message();
    // Lists the parent directory, so a forgotten staging directory or a half-made swap would show
    // up next to the old ffmpeg.
    EXPECT_THAT(Tree(path::Dir(h.dir)), ElementsAre("ffmpeg/", "ffmpeg/bin/", "ffmpeg/bin/ffmpeg"));
  }
}

TEST(FixFFmpegTest, FFmpegOnTheSearchPathIsEnough) {
  FFmpegHome h;
  // Placed in the directory that PATH names, so the first check in FixFFmpeg succeeds.
  testsupport::FakeProgram ffmpeg(h.path_dir, "ffmpeg");
  // No ffprobe anywhere, and a source that cannot be reached.
  ASSERT_TRUE(FixFFmpeg(testing_support::OfflineFetcher(), Discard(), {}).has_value());
  // Not even the tools directory was created, so the early return came before any work on disk.
  EXPECT_FALSE(std::filesystem::exists(path::Dir(h.dir)));
}

TEST(DownloadBinaryTest, PastTheCapIsAnErrorNotACutBinary) {
  // The cap is 1000 bytes throughout: 1000 must pass and 1001 must fail, which fixes the limit as
  // inclusive.
  TempDir d;
  RunPython(d.path(), R"(
open('exact.gz', 'wb').write(gzip.compress(b'x' * 1000))
open('over.gz', 'wb').write(gzip.compress(b'x' * 1001))
)");
  Mirror mirror([&](const std::string& p) {
    // Its address does not end in .gz, so the 1001 bytes are counted as sent and the cap is tested
    // without decompression.
    if (p == "/raw") return Reply().Body(std::string(1001, 'r'));
    // Other requests are answered from the test's directory; substr(1) drops the leading slash, so
    // "/over.gz" reads over.gz.
    auto data = ReadFile(d.Join(p.substr(1)));
    return data ? Reply().Body(*data) : Reply().Status(404);
  });
  const Fetcher f = mirror.MakeFetcher();
  const std::string dest = d.Join("bin/tool");
  ASSERT_TRUE(internal::downloadBinary(f, mirror.Url("/exact.gz"), dest, Discard(), {}, 1000).has_value());
  EXPECT_EQ(ReadFile(dest)->size(), 1000u);
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  // Execute bits come from the mode given at open and pass through the umask, so this holds for a
  // umask such as 022.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // The good 1000-byte file is still at dest when the first of these starts, so its absence
  // afterwards shows that a failed download does not bring the old content back.
  for (const char* p : {"/over.gz", "/raw"}) {
    SCOPED_TRACE(p);
    auto over = internal::downloadBinary(f, mirror.Url(p), dest, Discard(), {}, 1000);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().message(), "写入 " + dest + ": 解压后超过 1000 字节上限");
    EXPECT_FALSE(std::filesystem::exists(dest));
  }

  // The same for a local file.
  ASSERT_TRUE(internal::extractGzFile(d.Join("exact.gz"), dest, 1000).has_value());
  // Again dest holds a good file from the line before, and again it must be gone afterwards.
  auto over = internal::extractGzFile(d.Join("over.gz"), dest, 1000);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "写入 " + dest + ": 解压后超过 1000 字节上限");
  EXPECT_FALSE(std::filesystem::exists(dest));
  auto missing = ExtractGzFile(d.Join("none.gz"), dest);
  ASSERT_FALSE(missing.has_value());
  // Holds because the error of opening the source is passed on as it is, not wrapped in text.
  EXPECT_TRUE(IsNotExist(missing.error()));
  ASSERT_TRUE(WriteFile(d.Join("plain"), "not gzip at all").has_value());
  // The name has no .gz ending and decompression is still tried, so the content is what gets
  // rejected.
  auto plain = ExtractGzFile(d.Join("plain"), dest);
  ASSERT_FALSE(plain.has_value());
  EXPECT_TRUE(plain.error().message().starts_with("打开 gzip: ")) << plain.error().message();
}

TEST(FetchFFmpegToTest, WindowsTakesExactlyTheTwoMembers) {
  TempDir d, tmp;
  ScopedEnv env{{"TMPDIR", tmp.path()}};
  // ffplay.exe lies in the same folder as the two wanted files, so a filter by folder would let it
  // through; the names have to match. The archive's top directory must not appear in the output.
  RunPython(d.path(), R"(
with zipfile.ZipFile('win.zip', 'w') as z:
    top = 'ffmpeg-master-latest-win64-gpl/'
    zadd(z, top, mode=0o040755)
    zadd(z, top + 'bin/', mode=0o040755)
    for name in ('ffmpeg.exe', 'ffprobe.exe', 'ffplay.exe'):
        zadd(z, top + 'bin/' + name, b'MZ ' + name.encode())
    zadd(z, top + 'doc/ffmpeg.html', b'<html>')
    zadd(z, top + 'LICENSE.txt', b'GPL')
)");
  Mirror mirror([&](const std::string& p) {
    if (p == "/ffmpeg-win/ffmpeg-master-latest-win64-gpl.zip") return Reply().Body(*ReadFile(d.Join("win.zip")));
    return Reply().Status(404);
  });
  const std::string out = d.Join("bundle");
  ASSERT_TRUE(MakeDirs(out).has_value());
  // Works on a host that is not Windows, because the files are only unpacked and not started.
  auto r = FetchFFmpegTo(mirror.MakeFetcher(), out, "windows", "amd64", Discard(), {});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_THAT(Tree(out), ElementsAre("bin/", "bin/ffmpeg.exe", "bin/ffprobe.exe"));

  // Through a cache, into a folder that does not exist yet: the file name
  // is the address's last element.
  std::vector<std::pair<std::string, std::string>> asked;
  const std::string cached = d.Join("cached/windows");
  // Hands out the same zip for each request and notes what was asked, so the address and the
  // derived name can be compared below.
  auto cache = [&](const std::string& url, const std::string& name) -> Result<std::string> {
    asked.emplace_back(url, name);
    return d.Join("win.zip");
  };
  // Nothing contacts this host: with a cache, the address serves just as a key for the callback.
  ReleaseSources sources{.ffmpeg_windows = "https://win.example/latest/download"};
  ASSERT_TRUE(FetchFFmpegWithCache(sources, cached, "windows", "amd64", cache, Discard(), {}).has_value());
  EXPECT_THAT(Tree(cached), ElementsAre("bin/", "bin/ffmpeg.exe", "bin/ffprobe.exe"));
  EXPECT_THAT(asked, ElementsAre(std::pair<std::string, std::string>{
                         "https://win.example/latest/download/ffmpeg-master-latest-win64-gpl.zip",
                         "ffmpeg-master-latest-win64-gpl.zip"}));
}

TEST(FetchFFmpegWithCacheTest, GzipFilesFromTheCache) {
  TempDir d;
  RunPython(d.path(), R"(
open('ffmpeg.gz', 'wb').write(gzip.compress(b'ffmpeg binary'))
open('ffprobe.gz', 'wb').write(gzip.compress(b'ffprobe binary'))
)");
  std::vector<std::string> names;
  // Picks the archive by the name alone, so swapped names would put the wrong content into
  // bin/ffprobe and fail the check below.
  auto cache = [&](const std::string&, const std::string& name) -> Result<std::string> {
    names.push_back(name);
    return d.Join(name.starts_with("ffmpeg") ? "ffmpeg.gz" : "ffprobe.gz");
  };
  LogLines log;
  const std::string out = d.Join("darwin");
  // With empty sources the addresses have no host, which does no harm here: the cache looks at the
  // name, their last element. The output directory does not exist yet and is made while writing.
  ASSERT_TRUE(FetchFFmpegWithCache({}, out, "darwin", "arm64", cache, log.logf(), {}).has_value());
  EXPECT_THAT(names, ElementsAre("ffmpeg-darwin-arm64.gz", "ffprobe-darwin-arm64.gz"));
  EXPECT_EQ(*ReadFile(path::Join(out, "bin/ffprobe")), "ffprobe binary");
  EXPECT_THAT(log.lines(), ElementsAre("  ✓ bin/ffmpeg", "  ✓ bin/ffprobe"));
  // Fails on the first file, so the error has to come back unchanged and nothing is unpacked.
  auto failing = [](const std::string&, const std::string&) -> Result<std::string> { return Fail("cache down"); };
  auto r = FetchFFmpegWithCache({}, out, "linux", "amd64", failing, Discard(), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "cache down");
}

}  // namespace
}  // namespace tavik::doctor
