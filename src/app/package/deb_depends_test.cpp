#include "app/package/deb_depends.h"

#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "tests/support/programs.h"

namespace tavik::package {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using strings::Join;

void Put(std::string& b, size_t at, uint64_t v, size_t width) {
  for (size_t i = 0; i < width; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// A 64-bit little-endian ELF shared object of `machine` whose dynamic
// section names `needed` and `runpath`, laid out as a linker lays out a
// small one: headers, strings and dynamic entries in one loaded segment.
std::string ElfWith(const std::vector<std::string>& needed, const std::string& runpath = "", uint16_t machine = 62) {
  constexpr uint64_t kBase = 0x400000, kPhoff = 64, kStrOff = kPhoff + 2 * 56;
  std::string strtab(1, '\0');
  std::vector<std::pair<uint64_t, uint64_t>> dyn;
  for (const std::string& n : needed) {
    dyn.emplace_back(1, strtab.size());
    strtab += n + '\0';
  }
  if (!runpath.empty()) {
    dyn.emplace_back(29, strtab.size());
    strtab += runpath + '\0';
  }
  dyn.emplace_back(5, kBase + kStrOff);
  dyn.emplace_back(10, strtab.size());
  dyn.emplace_back(0, 0);
  const uint64_t dyn_off = (kStrOff + strtab.size() + 7) / 8 * 8;
  std::string b(dyn_off + dyn.size() * 16, '\0');
  b.replace(0, 4, "\x7f" "ELF");
  b[4] = 2;  // 64-bit
  b[5] = 1;  // little-endian
  b[6] = 1;
  Put(b, 16, 3, 2);  // ET_DYN
  Put(b, 18, machine, 2);
  Put(b, 32, kPhoff, 8);
  Put(b, 52, 64, 2);
  Put(b, 54, 56, 2);
  Put(b, 56, 2, 2);
  const uint64_t segs[2][4] = {{1, 0, kBase, b.size()}, {2, dyn_off, kBase + dyn_off, dyn.size() * 16}};
  for (int i = 0; i < 2; ++i) {
    const size_t at = kPhoff + i * 56;
    Put(b, at, segs[i][0], 4);
    Put(b, at + 8, segs[i][1], 8);
    Put(b, at + 16, segs[i][2], 8);
    Put(b, at + 32, segs[i][3], 8);
  }
  b.replace(kStrOff, strtab.size(), strtab);
  for (size_t i = 0; i < dyn.size(); ++i) {
    Put(b, dyn_off + i * 16, dyn[i].first, 8);
    Put(b, dyn_off + i * 16 + 8, dyn[i].second, 8);
  }
  return b;
}

// A packing machine of the test's own: library folders, and a dpkg
// database whose packages hold some of the libraries.
class FakeMachine {
 public:
  FakeMachine() {
    for (const char* d : {"lib", "lib2", "dpkg/info", "work"}) EXPECT_TRUE(MakeDirs(dir_.Join(d)));
  }
  std::string Lib(const std::string& dir, const std::string& name, uint16_t machine = 62) {
    const std::string at = path::Join(dir_.Join(dir), name);
    EXPECT_TRUE(WriteFile(at, ElfWith({"libc.so.6"}, "", machine)));
    return at;
  }
  // `package` (with its architecture, as dpkg names its files) holds
  // `files`, and has `shlibs` when that is not empty.
  void Package(const std::string& package, const std::vector<std::string>& files, const std::string& shlibs = "") {
    EXPECT_TRUE(WriteFile(dir_.Join("dpkg/info/" + package + ".list"), "/.\n/usr\n" + strings::Join(files, "\n") + "\n"));
    if (!shlibs.empty()) {
      EXPECT_TRUE(WriteFile(dir_.Join("dpkg/info/" + package + ".shlibs"), shlibs));
    }
  }
  std::string Packed(const std::string& name, const std::vector<std::string>& needed, const std::string& runpath = "") {
    const std::string at = dir_.Join("work/" + name);
    EXPECT_TRUE(WriteFile(at, ElfWith(needed, runpath)));
    return at;
  }
  DpkgLibraries System() const { return {.dpkg_dir = dir_.Join("dpkg"), .library_dirs = {dir_.Join("lib"), dir_.Join("lib2")}}; }
  std::string Join(const std::string& rel) const { return dir_.Join(rel); }

 private:
  testsupport::TempDir dir_;
};

// Each library a packed file links is found where the loader would find
// it, and named by its package's shlibs line (a udeb line and the other
// versions of the same library are not it), else by the package's bare
// name; every entry once.
TEST(DependsFromDpkgTest, LibrariesNamedByTheirPackages) {
  FakeMachine m;
  m.Package("libc6:amd64", {m.Lib("lib", "libc.so.6"), m.Lib("lib", "libm.so.6")},
            "udeb: libc 6 libc6-udeb (>= 2.36)\nlibc 6 libc6 (>= 2.36)\nlibm 6 libc6 (>= 2.36)\n");
  m.Package("libfmt9:amd64", {m.Lib("lib", "libfmt.so.9")}, "libfmt 8 libfmt8\nlibfmt 9 libfmt9 (>= 9.1.0+ds1)\n");
  m.Package("systemd", {m.Lib("lib2", "libsystemd-shared-252.so")},
            "libsystemd-shared 252 systemd (= 252.39-1~deb12u1)\n");
  m.Package("libplain1:amd64", {m.Lib("lib", "libplain.so.1")});
  // Another machine's build of the library first on the path is not it.
  m.Lib("lib", "libarm.so.2", 183);
  m.Package("libarm2:amd64", {m.Lib("lib2", "libarm.so.2")}, "libarm 2 libarm2 (>= 2.0)\n");

  const std::vector<std::string> files = {
      m.Packed("tavik", {"libfmt.so.9", "libc.so.6", "libm.so.6", "libsystemd-shared-252.so", "libtavik-gui.so"}),
      m.Packed("libtavik-gui.so", {"libplain.so.1", "libc.so.6", "libarm.so.2"})};
  auto deps = dependsFromDpkg(files, m.System());
  ASSERT_TRUE(deps) << deps.error().message();
  EXPECT_THAT(*deps, ElementsAre("libfmt9 (>= 9.1.0+ds1)", "libc6 (>= 2.36)", "systemd (= 252.39-1~deb12u1)",
                                 "libplain1", "libarm2 (>= 2.0)"));
}

// A run path the file names is searched before the loader's folders; one
// relative to the file ($ORIGIN) is not: what it reaches is in the package.
TEST(DependsFromDpkgTest, RunPathsBeforeTheLoadersFolders) {
  FakeMachine m;
  ASSERT_TRUE(MakeDirs(m.Join("private")));
  m.Package("old1", {m.Lib("lib", "libx.so.1")});
  m.Package("private1", {m.Lib("private", "libx.so.1")});
  m.Package("liby1", {m.Lib("lib2", "liby.so.1")});
  const std::string f = m.Packed("tavik", {"libx.so.1", "liby.so.1"}, "$ORIGIN/../lib:" + m.Join("private"));
  auto deps = dependsFromDpkg({f}, m.System());
  ASSERT_TRUE(deps) << deps.error().message();
  EXPECT_THAT(*deps, ElementsAre("private1", "liby1"));
}

TEST(DependsFromDpkgTest, WhatCannotBePlacedIsRefusedByName) {
  FakeMachine m;
  m.Package("libc6:amd64", {m.Lib("lib", "libc.so.6")});
  const std::string stray = m.Lib("lib2", "libstray.so.3");  // on the path, in no package
  struct Case {
    std::vector<std::string> needed;
    DpkgLibraries system;
    std::string message;
  };
  const Case cases[] = {
      {{"libc.so.6", "libnone.so.1"}, m.System(), "tavik 链接的 libnone.so.1 在本机的库目录中找不到，无法写出 Depends"},
      {{"libc.so.6", "libstray.so.3"}, m.System(),
       "tavik 链接的 libstray.so.3（" + stray + "）不属于任何已安装的 Debian 包，无法写出 Depends"},
      {{"libc.so.6"}, {.dpkg_dir = m.Join("nodpkg"), .library_dirs = m.System().library_dirs},
       "读不到 dpkg 数据库 " + m.Join("nodpkg") + "，无法写出 Depends（本机需是 Debian 系统，或装上 dpkg-dev 再打包）"},
  };
  for (const Case& c : cases) {
    auto deps = dependsFromDpkg({m.Packed("tavik", c.needed)}, c.system);
    ASSERT_FALSE(deps) << c.message;
    EXPECT_EQ(deps.error().message(), c.message);
  }
  // A file that links nothing needs no database.
  auto none = dependsFromDpkg({m.Packed("static", {})}, {.dpkg_dir = m.Join("nodpkg"), .library_dirs = {}});
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
}

TEST(LoaderLibraryDirsTest, ConfigurationWithItsIncludesThenTheSystemsFolders) {
  testsupport::TempDir dir;
  ASSERT_TRUE(MakeDirs(dir.Join("conf.d")));
  ASSERT_TRUE(WriteFile(dir.Join("ld.so.conf"), "/first # comment\ninclude conf.d/*.conf\n\nhwcap 0 nosegneg\n/last\n"));
  ASSERT_TRUE(WriteFile(dir.Join("conf.d/b.conf"), "/b1 /b2\n"));
  ASSERT_TRUE(WriteFile(dir.Join("conf.d/a.conf"), "# only a comment\n/a\n"));
  ASSERT_TRUE(WriteFile(dir.Join("conf.d/skipped.txt"), "/never\n"));
  std::vector<std::string> dirs = loaderLibraryDirs(dir.Join("ld.so.conf"));
  ASSERT_GE(dirs.size(), 5u);
  EXPECT_THAT(std::vector<std::string>(dirs.begin(), dirs.begin() + 5), ElementsAre("/first", "/a", "/b1", "/b2", "/last"));
  EXPECT_NE(std::find(dirs.begin(), dirs.end(), "/usr/lib/x86_64-linux-gnu"), dirs.end());
  EXPECT_EQ(dirs.back(), "/usr/lib");
}

// The Depends entries dpkg-shlibdeps gives for `files`, each once, with
// `options` before them ("--admindir=...", "-l...").
std::set<std::string> ShlibdepsEntries(const std::vector<std::string>& files,
                                       const std::vector<std::string>& options = {}) {
  testsupport::TempDir dir;
  EXPECT_TRUE(MakeDirs(dir.Join("debian")));
  EXPECT_TRUE(WriteFile(dir.Join("debian/control"), "Source: t\n\nPackage: t\nArchitecture: any\n"));
  std::vector<std::string> args = options;
  args.push_back("-O");
  for (const std::string& f : files) args.push_back("-e" + f);
  std::set<std::string> out;
  for (std::string_view line : strings::Split(testsupport::MustRun("dpkg-shlibdeps", args, dir.path()), "\n")) {
    if (!line.starts_with("shlibs:Depends=")) continue;
    for (const std::string& e : strings::Split(line.substr(15), ",")) out.emplace(strings::TrimSpace(e));
  }
  return out;
}

// A C++ program that takes from libstdc++ a symbol of its newest version
// (std::condition_variable::wait, GLIBCXX_3.4.30 since GCC 12) and links
// libssl, libcrypto, zlib and expat, built by the machine's compiler.
std::string BuildLinkingProgram(const testsupport::TempDir& dir) {
  const std::string src = dir.Join("uses.cpp"), out = dir.Join("uses");
  EXPECT_TRUE(WriteFile(src, R"(#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <expat.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <zlib.h>
static volatile bool never = false;
int main() {
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock lock(m);
  if (never) cv.wait(lock);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_MD_CTX_free(ctx);
  std::printf("%s %s %p\n", zlibVersion(), XML_ExpatVersion(), static_cast<const void*>(TLS_method()));
}
)"));
  testsupport::MustRun("g++", {"-std=c++20", "-O1", src, "-o", out, "-lssl", "-lcrypto", "-lz", "-lexpat"});
  return out;
}

// For real programs and libraries of this machine, merged /usr included,
// the entries are those dpkg-shlibdeps gives, whole: a library whose
// package has a symbols file is wanted at the version of the newest
// symbol taken from it, not at its shlibs version.
TEST(DependsFromDpkgTest, GivesWhatDpkgShlibdepsGives) {
  std::string gtk;
  for (const std::string& d : loaderLibraryDirs()) {
    if (ExistsNotDir(path::Join(d, "libgtk-3.so.0"))) {
      gtk = path::Join(d, "libgtk-3.so.0");
      break;
    }
  }
  ASSERT_FALSE(gtk.empty());
  testsupport::TempDir dir;
  const std::vector<std::string> files = {"/usr/bin/curl", gtk, BuildLinkingProgram(dir)};
  const std::set<std::string> want = ShlibdepsEntries(files);
  auto deps = dependsFromDpkg(files, DpkgLibraries{});
  ASSERT_TRUE(deps) << deps.error().message();
  EXPECT_GT(want.size(), 15u);
  EXPECT_TRUE(want.contains("libstdc++6 (>= 12)")) << Join({want.begin(), want.end()}, ", ");
  EXPECT_THAT(std::set<std::string>(deps->begin(), deps->end()), ElementsAreArray(want));
}

// A machine of the test's own for dpkg-shlibdeps and dependsFromDpkg
// alike: libraries built here, and a dpkg database (a status file, the
// multiarch file lists) whose packages hold them, the machine's own libc6
// among them. The program takes x_old@X_1.0 and x_new@X_2.0 from libx.so.1
// and y_a from liby.so.2, and links libw.so.3 without taking anything.
class ShlibsMachine {
 public:
  ShlibsMachine() {
    for (const char* d : {"lib", "admin/info", "src"}) EXPECT_TRUE(MakeDirs(dir_.Join(d)));
    arch_ = std::string(strings::TrimSpace(testsupport::MustRun("dpkg", {"--print-architecture"})));
    EXPECT_TRUE(WriteFile(dir_.Join("src/x.c"), "int x_old(void){return 1;}\nint x_new(void){return 2;}\n"
                                                "int x_cpp(void){return 3;}\nint x_newer(void){return 4;}\n"));
    EXPECT_TRUE(WriteFile(dir_.Join("src/x.map"), "X_1.0 { global: x_old; local: *; };\n"
                                                  "X_2.0 { global: x_new; x_cpp; } X_1.0;\n"
                                                  "X_3.0 { global: x_newer; } X_2.0;\n"));
    EXPECT_TRUE(WriteFile(dir_.Join("src/y.c"), "int y_a(void){return 1;}\n"));
    EXPECT_TRUE(WriteFile(dir_.Join("src/w.c"), "int w_a(void){return 1;}\nint w_b(void){return 2;}\n"));
    EXPECT_TRUE(WriteFile(dir_.Join("src/m.c"), "int x_old(void); int x_new(void); int y_a(void);\n"
                                                "int main(void){return x_old()+x_new()+y_a();}\n"));
    Shared("libx.so.1", "src/x.c", {"-Wl,--version-script=" + dir_.Join("src/x.map")});
    Shared("liby.so.2", "src/y.c");
    Shared("libw.so.3", "src/w.c");
    testsupport::MustRun("gcc", {"-o", Program(), dir_.Join("src/m.c"), "-L" + dir_.Join("lib"), "-Wl,--no-as-needed",
                                 "-l:libx.so.1", "-l:liby.so.2", "-l:libw.so.3"});
    EXPECT_TRUE(WriteFile(dir_.Join("admin/info/format"), "1\n"));
    std::string status;
    for (const char* pkg : {"libc6", "libx1", "liby2", "libw3"}) {
      status += Sprintf("Package: %s\nStatus: install ok installed\nArchitecture: %s\nMulti-Arch: same\n"
                        "Version: 1.0-1\nMaintainer: t <t@example.com>\nDescription: t\n\n", pkg, arch_);
    }
    EXPECT_TRUE(WriteFile(dir_.Join("admin/status"), status));
    for (const char* kind : {".list", ".symbols", ".shlibs"}) {
      const std::string name = "libc6:" + arch_ + kind;
      EXPECT_TRUE(WriteFile(dir_.Join("admin/info/" + name), testsupport::ReadAll("/var/lib/dpkg/info/" + name)));
    }
    Info("libx1", ".list", dir_.Join("lib/libx.so.1") + "\n");
    Info("liby2", ".list", dir_.Join("lib/liby.so.2") + "\n");
    Info("libw3", ".list", dir_.Join("lib/libw.so.3") + "\n");
  }
  // One of a package's files in the database ("libx1", ".symbols").
  void Info(const std::string& package, const std::string& kind, const std::string& text) {
    EXPECT_TRUE(WriteFile(dir_.Join("admin/info/" + package + ":" + arch_ + kind), text));
  }
  std::string Program() const { return dir_.Join("m"); }
  std::set<std::string> Reference() const {
    return ShlibdepsEntries({Program()}, {"--admindir=" + dir_.Join("admin"), "-l" + dir_.Join("lib")});
  }
  DpkgLibraries System() const {
    std::vector<std::string> dirs = {dir_.Join("lib")};
    for (std::string& d : loaderLibraryDirs()) dirs.push_back(std::move(d));
    return {.dpkg_dir = dir_.Join("admin"), .library_dirs = dirs};
  }

 private:
  void Shared(const std::string& soname, const std::string& src, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"-shared", "-fPIC", "-o", dir_.Join("lib/" + soname), "-Wl,-soname," + soname,
                                     dir_.Join(src)};
    args.insert(args.end(), more.begin(), more.end());
    testsupport::MustRun("gcc", args);
  }
  testsupport::TempDir dir_;
  std::string arch_;
};

// Every form a symbols file of the dpkg database may hold is read as
// dpkg-shlibdeps reads it: the entries of both agree whole, and are the
// ones each case names (libc6's own, from the machine, aside).
TEST(DependsFromDpkgTest, ReadsSymbolsFilesAsDpkgShlibdepsDoes) {
  const std::string kW = "libw.so.3 libw3 #MINVER#\n w_a@Base 3.1\n w_b@Base 3.0~rc1\n";
  struct Case {
    std::string name, libx, libw;
    std::set<std::string> want;
  };
  const Case cases[] = {
      {"the newest symbol taken; one taken from none is the smallest",
       "libx.so.1 libx1 #MINVER#\n X_1.0@X_1.0 1.0\n x_old@X_1.0 1.1\n x_new@X_2.0 2.0~beta\n x_cpp@X_2.0 1.9\n"
       " x_newer@X_3.0 3.0\n",
       kW, {"libx1 (>= 2.0~beta)", "liby2 (>= 1.5)", "libw3 (>= 3.0~rc1)"}},
      {"alternative templates, a field, a template without #MINVER#",
       "libx.so.1 libx1\n| libx1-alt #MINVER#, libx1-more (<< 9)\n* Build-Depends-Package: libx-dev\n"
       " x_old@X_1.0 1.1 1\n x_new@X_2.0 2.0\n",
       kW, {"libx1", "libx1-alt (>= 1.1)", "libx1-more (<< 9)", "liby2 (>= 1.5)", "libw3 (>= 3.0~rc1)"}},
      {"an alternative with #MINVER# twice, written without spaces",
       "libx.so.1 libx1#MINVER#\n| libx1-a #MINVER#|libx1-b(>=1)\n x_old@X_1.0 1.1 1\n x_new@X_2.0 2.0\n",
       kW, {"libx1 (>= 2.0)", "libx1-a (>= 1.1) | libx1-b (>= 1)", "liby2 (>= 1.5)", "libw3 (>= 3.0~rc1)"}},
      {"patterns match nothing; tags and quotes; a missing symbol matches nothing",
       "libx.so.1 libx1 #MINVER#\n (symver)X_2.0 4.0\n *@X_2.0 4.1\n (c++)\"x_new@X_2.0\" 4.2\n (regex)\"^x_\" 4.3\n"
       " (optional|arch=amd64)\"x_old@X_1.0\" 1:0.5\n#MISSING: 2.0# x_new@X_2.0 5.0\n",
       kW, {"libx1 (>= 1:0.5)", "liby2 (>= 1.5)", "libw3 (>= 3.0~rc1)"}},
      {"the smallest counts missing symbols, not patterns",
       "libx.so.1 libx1 #MINVER#\n x_old@X_1.0 1.0\n",
       "libw.so.3 libw3 #MINVER#\n (symver)W_9 0.1\n *@W_9 0.2\n (c++)\"w()@Base\" 0.3\n w_a@Base 3.1\n"
       "#MISSING: 3.2# w_gone@Base 2.9\n",
       {"libx1 (>= 1.0)", "liby2 (>= 1.5)", "libw3 (>= 2.9)"}},
      {"Debian version order", "libx.so.1 libx1 #MINVER#\n x_old@X_1.0 1.0+dfsg-1\n x_new@X_2.0 1.0-1~bpo1\n",
       "libw.so.3 libw3 #MINVER#\n w_a@Base 2.0~rc1-1\n w_b@Base 2.0~rc1\n",
       {"libx1 (>= 1.0+dfsg-1)", "liby2 (>= 1.5)", "libw3 (>= 2.0~rc1)"}},
      {"minimal version 0 and none at all; another library's block first",
       "libother.so.1 libother1 #MINVER#\n x_old@X_1.0 7.0\nlibx.so.1 libx1 #MINVER#\n x_old@X_1.0 0\n x_new@X_2.0 0\n",
       "libw.so.3 libw3 #MINVER#\n", {"libx1", "liby2 (>= 1.5)", "libw3"}},
      {"lines that do not parse are passed over; an id without a template raises nothing",
       "libx.so.1 libx1 #MINVER#\n  x_new@X_2.0  9.0\n x_new@X_2.0\n x_new@X_2.0\t8.0\n x_old@X_1.0 1.2 \n"
       " x_new@X_2.0 2.1 7\n",
       kW, {"libx1 (>= 1.2)", "liby2 (>= 1.5)", "libw3 (>= 3.0~rc1)"}},
      {"no block for the library: its shlibs line", "libother.so.1 libother1 #MINVER#\n x_old@X_1.0 7.0\n", kW,
       {"libx1 (>= 0.9)", "liby2 (>= 1.5)", "libw3 (>= 3.0~rc1)"}},
      {"one template for two libraries is one entry at the stronger version",
       "libx.so.1 libx1 #MINVER#\n x_old@X_1.0 1.1\n x_new@X_2.0 2.0\n", "libw.so.3 libx1 #MINVER#\n w_a@Base 2.5\n",
       {"libx1 (>= 2.5)", "liby2 (>= 1.5)"}},
      {"two templates naming one package stay two entries",
       "libx.so.1 libx1 #MINVER#\n x_old@X_1.0 1.1\n x_new@X_2.0 2.0\n", "libw.so.3 libx1 (>= 0.5)\n w_a@Base 2.5\n",
       {"libx1 (>= 2.0)", "libx1 (>= 0.5)", "liby2 (>= 1.5)"}},
  };
  ShlibsMachine m;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m.Info("libx1", ".symbols", c.libx);
    m.Info("libx1", ".shlibs", "libx 1 libx1 (>= 0.9)\n");
    m.Info("liby2", ".shlibs", "liby 2 liby2 (>=1.5)\n");
    m.Info("libw3", ".symbols", c.libw);
    m.Info("libw3", ".shlibs", "libw 3 libw3 (>= 0.1)\n");
    auto deps = dependsFromDpkg({m.Program()}, m.System());
    ASSERT_TRUE(deps) << deps.error().message();
    const std::set<std::string> got(deps->begin(), deps->end());
    EXPECT_EQ(got, m.Reference());
    std::set<std::string> own;
    for (const std::string& e : got) {
      if (!e.starts_with("libc6")) own.insert(e);
    }
    EXPECT_EQ(own, c.want);
  }
}

// A minimal version dpkg would refuse fails the entries, naming the file.
TEST(DependsFromDpkgTest, RefusesASymbolsFileWithAnInvalidVersion) {
  ShlibsMachine m;
  m.Info("libx1", ".symbols", "libx.so.1 libx1 #MINVER#\n x_old@X_1.0 abc\n");
  m.Info("liby2", ".shlibs", "liby 2 liby2\n");
  m.Info("libw3", ".shlibs", "libw 3 libw3\n");
  auto deps = dependsFromDpkg({m.Program()}, m.System());
  ASSERT_FALSE(deps);
  EXPECT_THAT(deps.error().message(),
              testing::EndsWith(".symbols 中 x_old@X_1.0 的最低版本 abc 不是有效的 Debian 版本，无法写出 Depends"));
}

}  // namespace
}  // namespace tavik::package
