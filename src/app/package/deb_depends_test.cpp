#include "app/package/deb_depends.h"

#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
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

// The package names dependsFromDpkg gives for real programs and libraries
// of this machine are those dpkg-shlibdeps gives, merged /usr included,
// and an entry carries the version its package's shlibs file gives.
TEST(DependsFromDpkgTest, NamesWhatDpkgShlibdepsNames) {
  std::string gtk;
  for (const std::string& d : loaderLibraryDirs()) {
    if (ExistsNotDir(path::Join(d, "libgtk-3.so.0"))) {
      gtk = path::Join(d, "libgtk-3.so.0");
      break;
    }
  }
  ASSERT_FALSE(gtk.empty());
  const std::vector<std::string> files = {"/usr/bin/curl", gtk};
  testsupport::TempDir dir;
  ASSERT_TRUE(MakeDirs(dir.Join("debian")));
  ASSERT_TRUE(WriteFile(dir.Join("debian/control"), "Source: t\n\nPackage: t\nArchitecture: any\n"));
  std::vector<std::string> args = {"-O"};
  for (const std::string& f : files) args.push_back("-e" + f);
  std::string reference;
  for (std::string_view line : strings::Split(testsupport::MustRun("dpkg-shlibdeps", args, dir.path()), "\n")) {
    if (line.starts_with("shlibs:Depends=")) reference = std::string(line.substr(15));
  }
  auto name = [](std::string_view e) {
    e = strings::TrimSpace(e);
    return std::string(e.substr(0, e.find_first_of(" (|")));
  };
  std::set<std::string> want, got;
  for (const std::string& e : strings::Split(reference, ",")) want.insert(name(e));
  auto deps = dependsFromDpkg(files, DpkgLibraries{});
  ASSERT_TRUE(deps) << deps.error().message();
  for (const std::string& e : *deps) got.insert(name(e));
  EXPECT_NE(std::find(deps->begin(), deps->end(), "libc6 (>= 2.36)"), deps->end()) << Join(*deps, ", ");
  EXPECT_GT(want.size(), 15u) << reference;
  EXPECT_THAT(got, ElementsAreArray(want));
}

}  // namespace
}  // namespace tavik::package
