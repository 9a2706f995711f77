#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/app_test_support.h"
#include "app/package/testing/stand_ins.h"
#include "app/package_bundle_fixture.h"
#include "app/package_cmd.h"
#include "app/build_info.h"
#include "base/file.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/strings.h"
#include "doctor/bundle.h"
#include "platform/image/codec.h"
#include "tests/support/process_state.h"
#include "tests/support/programs.h"

namespace tavik::app {
namespace {
namespace fs = std::filesystem;
using testsupport::ReadAll;
using testing::CliHome;
using testing::CliRun;

uint32_t modeOf(const std::string& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}
std::string sh(const std::string& cmd);
// One control field, read without dpkg-deb's checks (a development build's
// version text is no Debian version).
std::string field(const std::string& deb, const std::string& name) {
  return sh("ar p " + deb + " control.tar.gz | tar xzO --wildcards '*control' | sed -n 's/^" + name + ": //p'");
}
std::string sh(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

// The first bytes of a 64-bit Mach-O file, which is all the packaging
// reads of one.
const std::string kMachO = std::string("\xcf\xfa\xed\xfe\x07\x00\x00\x01", 8);

// A Linux build as the packaging finds one: the executable (this machine's
// `true`) with its GUI module (libfmt standing in) and the sqlite-vec
// extension beside it, all real ELF files.
void writeLinuxBuild(const std::string& dir) {
  fs::create_directories(dir);
  fs::copy_file("/usr/bin/true", dir + "/tavik");
  fs::copy_file(fs::canonical("/usr/lib/x86_64-linux-gnu/libfmt.so.9"), dir + "/libtavik-gui.so");
  fs::copy_file(std::string(TAVIK_SOURCE_DIR) + "/.deps/vec0.so", dir + "/vec0.so");
}

class PackageCommandTest : public ::testing::Test {
 protected:
  PackageCommandTest() {
    fs::create_directories(home_.work());
    fs::create_directories(tmp_);
    bin_ = home_.work() + "/fixture-bin";
    std::ofstream(bin_, std::ios::binary) << "#!/bin/sh\necho fixture\n";
    writeLinuxBuild(home_.work() + "/linux");
    // A macOS build, its modules beside it.
    fs::create_directories(home_.work() + "/mac");
    std::ofstream(mac_, std::ios::binary) << kMachO << "tavik";
    std::ofstream(home_.work() + "/mac/libtavik-gui.so", std::ios::binary) << kMachO << "gui module";
    std::ofstream(home_.work() + "/mac/vec0.so", std::ios::binary) << kMachO << "vec0";
  }
  // `tavik package` with a temporary directory of the test's own and every
  // proxy at a closed port. No work folder or signer file is left in that
  // directory after any run, whatever its outcome. `shell`, when given, is
  // run by /bin/sh just before the program, in the same process.
  CliRun run(std::vector<std::string> args, testing::EnvList env = {}, const std::string& shell = "") {
    args.insert(args.begin(), "package");
    testing::EnvList all = closedEnv();
    all.insert(all.end(), env.begin(), env.end());
    CliRun r = shell.empty() ? home_.Run(args, all) : [&] {
      std::vector<std::string> sh = {"-c", shell + "; exec \"$0\" \"$@\"", TAVIK_EXE};
      sh.insert(sh.end(), args.begin(), args.end());
      return home_.Run(sh, all, std::nullopt, "/bin/sh");
    }();
    std::string left;
    for (const auto& e : fs::directory_iterator(tmp_)) left += " " + e.path().filename().string();
    std::string shown;
    for (const std::string& a : args) shown += " " + a;
    EXPECT_EQ(left, "") << "left in TMPDIR by:" << shown;
    return r;
  }
  std::string out(const std::string& rel) const { return home_.work() + "/" + rel; }
  // The test's own TMPDIR, and every proxy at a closed loopback port.
  testing::EnvList closedEnv() const {
    const std::string proxy = "http://127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort());
    return {{"TMPDIR", tmp_},      {"HTTP_PROXY", proxy}, {"HTTPS_PROXY", proxy},
            {"http_proxy", proxy}, {"https_proxy", proxy}, {"NO_PROXY", ""}, {"no_proxy", ""}};
  }

  CliHome home_;
  std::string tmp_ = home_.dir().Join("tmp");
  std::string bin_;                                  // a script: no system's executable
  std::string elf_ = home_.work() + "/linux/tavik";  // the Linux build's executable
  std::string mac_ = home_.work() + "/mac/tavik";    // the macOS build's executable
};

// The files the executable loads go with it into the private library
// directory, stripped. Depends names what the program needs besides the
// libraries it links (the fonts of the panel's text and markers, the
// player's GStreamer plugins), then the packages of those libraries.
TEST_F(PackageCommandTest, DebWithIcon) {
  const std::string icon = std::string(TAVIK_SOURCE_DIR) + "/src/brand/app_icon_512.png";
  CliRun r = run({"--target", "deb", "--bin", elf_, "--icon", icon, "--out", "p/t.deb"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_EQ(r.out,
            "✅ 已生成 Debian 包: p/t.deb\n安装: sudo apt install ./t.deb   # 桌面菜单出现 Tavik（tavik desktop）\n");
  const std::string deb = out("p/t.deb");
  EXPECT_EQ(sh("ar t " + deb), "debian-binary\ncontrol.tar.gz\ndata.tar.gz\n");
  const std::string depends = field(deb, "Depends");
  EXPECT_TRUE(depends.starts_with("ffmpeg, libgtk-3-0, libwebkit2gtk-4.1-0, fonts-noto-cjk, fonts-noto-color-emoji, "
                                  "gstreamer1.0-libav, gstreamer1.0-plugins-good, "))
      << depends;
  EXPECT_THAT(depends, ::testing::HasSubstr(", libc6 (>= ")) << depends;
  EXPECT_THAT(depends, ::testing::HasSubstr(", libstdc++6 (>= ")) << depends;  // what the module links
  EXPECT_EQ(field(deb, "Architecture"), "amd64\n");
  std::string listing = sh("dpkg-deb -c " + deb + " | awk '{print $1, $6}' | grep -v '^d'");
  EXPECT_EQ(listing,
            "-rwxr-xr-x usr/local/bin/tavik\n"
            "-rw-r--r-- usr/local/lib/tavik/libtavik-gui.so\n"
            "-rw-r--r-- usr/local/lib/tavik/vec0.so\n"
            "-rw-r--r-- usr/share/icons/hicolor/256x256/apps/tavik.png\n"
            "-rw-r--r-- usr/share/icons/hicolor/512x512/apps/tavik.png\n"
            "-rw-r--r-- usr/share/applications/tavik.desktop\n"
            "-rw-r--r-- usr/share/lintian/overrides/tavik\n");
  const std::string x = home_.dir().Join("x");
  sh("dpkg-deb -x " + deb + " " + x);
  const std::string entry = ReadAll(x + "/usr/share/applications/tavik.desktop");
  EXPECT_EQ(entry,
            "[Desktop Entry]\nType=Application\nName=Tavik\nComment=本地视频索引 MCP 服务\n"
            "Exec=/usr/local/bin/tavik desktop\nIcon=tavik\nTerminal=false\nCategories=AudioVideo;Video;Utility;\n");
  EXPECT_EQ(entry.size(), 179u);
  for (const char* f : {"/usr/local/bin/tavik", "/usr/local/lib/tavik/libtavik-gui.so", "/usr/local/lib/tavik/vec0.so"}) {
    EXPECT_EQ(sh("readelf -S --wide " + x + f + " | grep -c ' .symtab '"), "0\n") << f;
  }
  EXPECT_LT(fs::file_size(x + "/usr/local/lib/tavik/vec0.so"), fs::file_size(home_.work() + "/linux/vec0.so"));
  // The one thing lintian says of the prebuilt extension, said for it alone.
  EXPECT_EQ(ReadAll(x + "/usr/share/lintian/overrides/tavik"),
            "# vec0.so 按 sqlite-vec 发布的原样打包，其链接未用 -z now\n"
            "tavik: hardening-no-bindnow [usr/local/lib/tavik/vec0.so]\n");
  for (int size : {256, 512}) {
    auto png = image::DecodePNG(ReadAll(x + Sprintf("/usr/share/icons/hicolor/%dx%d/apps/tavik.png", size, size)));
    ASSERT_TRUE(png) << size << ": " << png.error().message();
    EXPECT_EQ(png->width(), size);
    EXPECT_EQ(png->height(), size);
  }

  // lintian finds nothing beyond what the package's layout implies: the
  // executable in /usr/local, no changelog or copyright file, the
  // description naming the program.
  const std::string report = sh("lintian --tag-display-limit 0 " + deb + " 2>/dev/null; echo status $?");
  ASSERT_NE(report.find("status "), std::string::npos);
  std::set<std::string> allowed = {"description-starts-with-package-name", "dir-in-usr-local",
                                   "file-in-usr-local", "file-in-unusual-dir", "no-changelog", "no-copyright-file"};
  // A development build's version ("dev-1a2b3c4") is no Debian version.
  if (field(deb, "Version").starts_with("dev")) allowed.insert("bad-version-number");
  std::istringstream lines(report);
  int tags = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.size() < 3 || line[1] != ':' || line.starts_with("N:")) continue;
    const size_t name = line.find(": tavik: ");
    ASSERT_NE(name, std::string::npos) << line;
    std::string tag = line.substr(name + 9);
    tag = tag.substr(0, tag.find(' '));
    EXPECT_TRUE(allowed.contains(tag)) << line;
    ++tags;
  }
  EXPECT_GT(tags, 0) << report;  // lintian ran and judged the package
}

// The private modules come from the prefix the executable is installed
// under when they are not beside it. Another architecture's program (the
// machine's 32-bit C library, which runs as one) is packaged under that
// architecture's name.
TEST_F(PackageCommandTest, DebWithoutIconAndOtherArch) {
  const std::string prefix = home_.work() + "/prefix";
  fs::create_directories(prefix + "/bin");
  fs::create_directories(prefix + "/lib");
  fs::rename(home_.work() + "/linux", prefix + "/lib/tavik");
  fs::remove(prefix + "/lib/tavik/tavik");
  fs::copy_file(fs::canonical("/lib32/libc.so.6"), prefix + "/bin/tavik");
  CliRun r = run({"--target", "deb", "--bin", prefix + "/bin/tavik", "--no-icon", "--icon", "missing.png", "--arch",
                  "i386"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_EQ(r.out.find("⚠️  无应用图标，.desktop 入口将使用系统默认图标\n✅ 已生成 Debian 包: "), 0u) << r.out;
  fs::path deb;
  for (const auto& e : fs::directory_iterator(out("dist"))) deb = e.path();
  ASSERT_TRUE(deb.filename().string().starts_with("tavik-")) << deb;
  EXPECT_TRUE(deb.filename().string().ends_with("-linux-i386.deb")) << deb;
  EXPECT_EQ(field(deb.string(), "Architecture"), "i386\n");
  EXPECT_EQ(sh("dpkg-deb -c " + deb.string() + " | grep -v '^d' | awk '{print $6}'"),
            "usr/local/bin/tavik\nusr/local/lib/tavik/libtavik-gui.so\nusr/local/lib/tavik/vec0.so\n"
            "usr/share/applications/tavik.desktop\nusr/share/lintian/overrides/tavik\n");
}

// Without dpkg-dev and binutils (the installed program packing itself, or
// any machine without them) the package is still one that starts: Depends
// holds the entries dpkg-shlibdeps gives, names and versions, found
// through the dpkg database, and the files go unstripped, with a warning.
// A strip that fails without a word fails the package, its message ending
// on the status.
TEST_F(PackageCommandTest, DebWithoutDpkgDevOrBinutils) {
  auto entries = [](const std::string& depends) {
    std::set<std::string> out;
    for (std::string_view e : strings::Split(depends, ",")) out.emplace(strings::TrimSpace(e));
    return out;
  };
  CliRun full = run({"--target", "deb", "--bin", elf_, "--no-icon", "--out", "full.deb"});
  ASSERT_EQ(full.status, 0) << full.err << full.out;
  const std::string empty = home_.dir().Join("empty-path");
  fs::create_directories(empty);
  CliRun bare = run({"--target", "deb", "--bin", elf_, "--no-icon", "--out", "bare.deb"}, {{"PATH", empty}});
  ASSERT_EQ(bare.status, 0) << bare.err << bare.out;
  EXPECT_EQ(bare.out,
            "⚠️  未找到 strip（apt install binutils 可启用），包内程序按原样打包，未去除调试信息\n"
            "⚠️  无应用图标，.desktop 入口将使用系统默认图标\n"
            "✅ 已生成 Debian 包: bare.deb\n安装: sudo apt install ./bare.deb   # 桌面菜单出现 Tavik（tavik desktop）\n");
  const std::string depends = field(out("bare.deb"), "Depends");
  EXPECT_THAT(depends, ::testing::HasSubstr(", libc6 (>= ")) << depends;
  EXPECT_EQ(entries(depends), entries(field(out("full.deb"), "Depends"))) << depends;
  const std::string x = home_.dir().Join("x");
  sh("dpkg-deb -x " + out("bare.deb") + " " + x);
  EXPECT_EQ(ReadAll(x + "/usr/local/lib/tavik/vec0.so"), ReadAll(home_.work() + "/linux/vec0.so"));

  package::fakes::StandIns tools;
  tools.Add("strip", "exit 1");
  CliRun failed = run({"--target", "deb", "--bin", elf_, "--no-icon", "--out", "failed.deb"},
                      {{"PATH", tools.bin() + ":/usr/bin:/bin"}});
  EXPECT_EQ(failed.status, 1) << failed.out;
  EXPECT_TRUE(failed.err.starts_with("❌ strip " + tmp_ + "/tavik-package-")) << failed.err;
  EXPECT_TRUE(failed.err.ends_with("/tavik: exit status 1\n")) << failed.err;
}

// A Debian package that fails after the output's directory is made (strip,
// Depends, a library that cannot be placed) leaves nothing of its own: the
// directories it made go, one that was there before stays as it was.
TEST_F(PackageCommandTest, FailedDebLeavesNothingBehind) {
  // A build whose GUI module links a library that is nowhere on this
  // machine once the module is built.
  const std::string lost = home_.work() + "/lost";
  writeLinuxBuild(lost);
  fs::remove(lost + "/libtavik-gui.so");
  std::ofstream(lost + "/gone.c") << "int gone(void){return 1;}\n";
  std::ofstream(lost + "/gui.c") << "int gone(void);\nint gui(void){return gone();}\n";
  testsupport::MustRun("gcc", {"-shared", "-fPIC", "-o", lost + "/libgone.so.1", "-Wl,-soname,libgone.so.1", lost + "/gone.c"});
  testsupport::MustRun("gcc", {"-shared", "-fPIC", "-o", lost + "/libtavik-gui.so", lost + "/gui.c", "-L" + lost,
                               "-l:libgone.so.1"});
  fs::remove(lost + "/libgone.so.1");

  package::fakes::StandIns failing;
  failing.Add("strip", "exit 1");
  package::fakes::StandIns refusing;
  refusing.Add("dpkg-shlibdeps", "echo 'dpkg-shlibdeps: error: no dependency information found' >&2; exit 2");
  package::fakes::StandIns bare;  // strip, but no dpkg-shlibdeps
  bare.Add("strip", "exec /usr/bin/strip \"$@\"");
  struct Failure {
    std::string name, bin, path, err;
  };
  const Failure failures[] = {
      {"strip", elf_, failing.bin() + ":/usr/bin:/bin", "❌ strip "},
      {"Depends", elf_, refusing.bin() + ":/usr/bin:/bin", "❌ dpkg-shlibdeps: "},
      {"library", lost + "/tavik", bare.bin(),
       "❌ libtavik-gui.so 链接的 libgone.so.1 在本机的库目录中找不到，无法写出 Depends\n"},
  };
  fs::create_directories(out("have"));
  std::ofstream(out("have/keep")) << "kept";
  const std::vector<std::string> outs = {"", "new/deeper/t.deb", "have/sub/t.deb"};
  for (const Failure& f : failures) {
    for (const std::string& o : outs) {
      SCOPED_TRACE(f.name + " " + o);
      std::vector<std::string> args = {"--target", "deb", "--bin", f.bin, "--no-icon"};
      if (!o.empty()) args.insert(args.end(), {"--out", o});
      CliRun r = run(args, {{"PATH", f.path}});
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_TRUE(r.err.starts_with(f.err)) << r.err;
      std::set<std::string> left;
      for (const auto& e : fs::recursive_directory_iterator(home_.work())) {
        left.insert(fs::relative(e.path(), home_.work()).string());
      }
      for (const char* build : {"fixture-bin", "linux", "mac", "lost"}) {
        std::erase_if(left, [&](const std::string& p) { return p == build || p.starts_with(std::string(build) + "/"); });
      }
      EXPECT_EQ(left, (std::set<std::string>{"have", "have/keep"}));
      EXPECT_EQ(ReadAll(out("have/keep")), "kept");
    }
  }
}

// A minimal Windows executable: the DOS header pointing at "PE\0\0".
std::string peBytes() {
  std::string b(0x80, '\0');
  b[0] = 'M';
  b[1] = 'Z';
  b[0x3c] = 0x40;
  b.replace(0x40, 4, std::string("PE\0\0", 4));
  return b;
}

TEST_F(PackageCommandTest, ExeAndZip) {
  const std::string pe = out("tavik.exe");
  std::ofstream(pe, std::ios::binary) << peBytes();
  CliRun r = run({"--target", "exe", "--bin", pe, "--out", "x.exe"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("✅ 已生成便携程序: x.exe\n"));
  EXPECT_EQ(ReadAll(out("x.exe")), ReadAll(pe));
  struct stat st{};
  ASSERT_EQ(::stat(out("x.exe").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // An output without a folder makes none.
  std::set<std::string> made;
  for (const auto& e : fs::directory_iterator(home_.work())) made.insert(e.path().filename().string());
  EXPECT_EQ(made, (std::set<std::string>{"fixture-bin", "linux", "mac", "tavik.exe", "x.exe"}));

  r = run({"--target", "zip", "--bin", pe, "--out", "a/b/c.zip"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("✅ 已生成便携 zip: a/b/c.zip\n")) << r.out;
  EXPECT_TRUE(fs::is_directory(out("a/b")));
  EXPECT_EQ(sh("unzip -Z1 " + out("a/b/c.zip") + " | wc -l"), "1\n");
}

// A portable program or archive that cannot be written whole (the files
// the command writes may not grow past 64 KiB, as on a full disk) leaves
// what was at the output, a file or a link that leads nowhere, as it was,
// and nothing beside it. The limit is a write error like any other, with
// the signal it raises ignored or at its default.
TEST_F(PackageCommandTest, ExeAndZipThatFailLeaveTheOutputAsItWas) {
  std::string bytes = peBytes();
  uint64_t x = 0x9e3779b97f4a7c15u;
  for (int i = 0; i < 1024 * 1024; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    bytes += static_cast<char>(x);  // what no compressor shrinks
  }
  const std::string pe = out("big.exe");
  std::ofstream(pe, std::ios::binary) << bytes;
  const std::string d = out("d");
  auto entries = [&] {
    std::map<std::string, std::string> all;
    for (const auto& e : fs::directory_iterator(d)) {
      all[e.path().filename().string()] = fs::is_symlink(e.path()) ? "-> " + fs::read_symlink(e.path()).string()
                                                                    : Md5Hex(ReadAll(e.path().string()));
    }
    return all;
  };
  for (const std::string target : {"exe", "zip"}) {
    for (const bool link : {false, true}) {
      for (const std::string limit : {"trap '' XFSZ; ulimit -f 128", "ulimit -f 128"}) {
        SCOPED_TRACE(target + (link ? " over a dangling link" : " over a file") + " after " + limit);
        fs::remove_all(d);
        fs::create_directories(d);
        const std::string o = "d/x." + target;
        if (link) {
          fs::create_symlink("gone." + target, out(o));
        } else {
          std::ofstream(out(o), std::ios::binary) << std::string(100000, 'o');
        }
        const auto before = entries();
        CliRun r = run({"--target", target, "--bin", pe, "--no-icon", "--out", o}, {}, limit);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_THAT(r.err, ::testing::HasSubstr("write " + o + ": file too large"));
        EXPECT_EQ(entries(), before);
      }
    }
  }
}

// An output that is no regular file is written as it is: standard output
// into a pipe takes the whole package, which nothing tries to rename.
TEST_F(PackageCommandTest, ExeAndDebIntoStandardOutput) {
  const std::string pe = out("tavik.exe");
  std::ofstream(pe, std::ios::binary) << peBytes() << std::string(200000, 'p');
  CliRun r = run({"--target", "exe", "--bin", pe, "--out", "/dev/stdout"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with(ReadAll(pe) + "✅ 已生成便携程序: /dev/stdout\n")) << r.out.substr(0, 200);

  r = run({"--target", "deb", "--bin", elf_, "--no-icon", "--out", "/dev/stdout"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("⚠️  无应用图标，.desktop 入口将使用系统默认图标\n!<arch>\ndebian-binary"))
      << r.out.substr(0, 200);
  EXPECT_NE(r.out.find("✅ 已生成 Debian 包: /dev/stdout\n"), std::string::npos);
}

// SIGINT, SIGTERM or SIGHUP while a package is being written ends the
// command by that signal, and takes the temporary output, the disk image's staging
// folder and the work folder with it; the old output stays as it was. The
// zip build waits on its program, a named pipe read a second time; the
// disk image's tool, once it has made the image, and the signing of an
// app bundle wait on the test.
TEST_F(PackageCommandTest, ASignalTakesTheBuildsScratchFilesWithIt) {
  package::fakes::StandIns tools;
  // Until the test says go, or the build is gone.
  const std::string hold =
      "i=0; while [ ! -e \"$STATE/go\" ] && kill -0 $PPID 2>/dev/null && [ $i -lt 6000 ]; do sleep 0.01; "
      "i=$((i+1)); done";
  tools.Add("hdiutil", "for a; do last=$a; done; printf image > \"$last\"\n" + hold);
  tools.Add("codesign", "if [ -e \"$STATE/hold-signing\" ]; then touch \"$STATE/signing\"; " + hold + "; fi");
  const std::string fifo = out("tavik.exe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::string pe = out("stub.exe");
  std::ofstream(pe, std::ios::binary) << peBytes();
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string output;  // an old package there stays; none for the app bundle, made in place
    std::string feed;  // shell that lets the build reach its wait
    std::string wait_for;  // a shell pattern for the scratch entry
  };
  const Case cases[] = {
      {"zip", {"package", "--target", "zip", "--bin", fifo, "--out", "d/x.zip"}, "d/x.zip",
       "cat '" + pe + "' > '" + fifo + "'", "d/x.zip.tmp-*"},
      {"dmg", {"package", "--target", "dmg", "--bin", mac_, "--no-icon", "--out", "d/T.dmg"}, "d/T.dmg", ":",
       "d/.T.dmg.tmp-*/T.dmg"},
      {"appbundle", {"appbundle", "--bin", mac_, "--out", "d/T.app"}, "", ":", tools.state() + "/signing"},
  };
  for (const Case& c : cases) {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
      SCOPED_TRACE(c.name + " " + std::to_string(sig));
      fs::remove_all(out("d"));
      fs::create_directories(out("d"));
      if (!c.output.empty()) std::ofstream(out(c.output), std::ios::binary) << "old package";
      for (const char* f : {"go", "signing", "hold-signing"}) fs::remove(tools.state() + "/" + f);
      if (c.output.empty()) std::ofstream(tools.state() + "/hold-signing") << "";
      const std::string script = "\"$0\" \"$@\" & pid=$!\n"
                                 "{ " + c.feed + "; } & feed=$!\n"
                                 "i=0; until [ -e \"$(echo " + c.wait_for + ")\" ]; do\n"
                                 "  i=$((i+1)); if [ $i -gt 6000 ]; then kill -KILL $pid $feed; echo 'never made'; exit 0; fi\n"
                                 "  sleep 0.01\n"
                                 "done\n"
                                 "kill -" + std::to_string(sig) + " $pid; wait $pid; echo \"status $?\"\n"
                                 "touch '" + tools.state() + "/go'; kill $feed 2>/dev/null; wait";
      std::vector<std::string> args = {"-c", script, TAVIK_EXE};
      args.insert(args.end(), c.args.begin(), c.args.end());
      testing::EnvList env = closedEnv();
      env.emplace_back("PATH", tools.bin() + ":/usr/bin:/bin");
      CliRun r = home_.Run(args, env, std::nullopt, "/bin/sh");
      EXPECT_THAT(r.out, ::testing::EndsWith("status " + std::to_string(128 + sig) + "\n")) << r.err;
      if (!c.output.empty()) {
        std::set<std::string> left;
        for (const auto& e : fs::directory_iterator(out("d"))) left.insert(e.path().filename().string());
        EXPECT_EQ(left, (std::set<std::string>{fs::path(c.output).filename().string()}));
        EXPECT_EQ(ReadAll(out(c.output)), "old package");
      }
      std::string in_tmp;
      for (const auto& e : fs::directory_iterator(tmp_)) in_tmp += " " + e.path().filename().string();
      EXPECT_EQ(in_tmp, "");
    }
  }
}

// Every target takes only a program of its own system, and a Debian
// package also the modules beside it: a script, another system's build, a
// stub whose header points past its end, a missing or foreign module is
// refused, naming the file, and nothing is written.
TEST_F(PackageCommandTest, TargetsRefuseAnotherSystemsProgram) {
  std::string truncated = peBytes().substr(0, 0x42);
  const std::string stub = out("stub.exe"), pe = out("ok.exe");
  std::ofstream(stub, std::ios::binary) << truncated;
  std::ofstream(pe, std::ios::binary) << peBytes();
  const std::string self = "/usr/bin/true";  // an ELF program of this machine
  const std::string running = fs::canonical(TAVIK_EXE).string();
  auto windows = [](const std::string& f) {
    return "❌ " + f + " 不是 Windows 可执行文件（PE）：exe/zip 目标需要 Windows 版构建的 tavik.exe，用 --bin 指定\n";
  };
  auto linux = [](const std::string& f) {
    return "❌ " + f + " 不是 Linux 可执行文件（ELF）：deb 目标需要 Linux 版构建的 tavik，用 --bin 指定\n";
  };
  auto mac = [](const std::string& f) {
    return "❌ " + f + " 不是 macOS 可执行文件（Mach-O）：app/dmg 目标需要 macOS 版构建的 tavik，用 --bin 指定\n";
  };
  // A Linux build short of its GUI module, and one whose extension is a
  // macOS build; a macOS build with a Linux module.
  const std::string lone = home_.work() + "/lone", mixed = home_.work() + "/mixed";
  fs::create_directories(lone);
  fs::copy_file(self, lone + "/tavik");
  writeLinuxBuild(mixed);
  fs::remove(mixed + "/vec0.so");
  std::ofstream(mixed + "/vec0.so", std::ios::binary) << kMachO;
  fs::remove(home_.work() + "/mac/vec0.so");
  fs::copy_file(self, home_.work() + "/mac/vec0.so");
  // A Linux build whose "executable" is a shared library.
  const std::string library = home_.work() + "/library";
  writeLinuxBuild(library);
  fs::remove(library + "/tavik");
  fs::copy_file(fs::canonical("/usr/lib/x86_64-linux-gnu/libfmt.so.9"), library + "/tavik");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"--target", "exe", "--bin", bin_}, windows(bin_)},
      {{"--target", "zip", "--bin", bin_}, windows(bin_)},
      {{"--target", "exe", "--bin", self}, windows(self)},
      {{"--target", "zip", "--bin", stub}, windows(stub)},
      {{"--target", "zip", "--bin", pe, "--gui-bin", self}, windows(self)},
      {{"--target", "deb", "--bin", bin_}, linux(bin_)},
      {{"--target", "deb", "--bin", mac_}, linux(mac_)},
      {{"--target", "deb", "--bin", pe}, linux(pe)},
      {{"--target", "app", "--bin", self}, mac(self)},
      {{"--target", "dmg", "--bin", bin_}, mac(bin_)},
      {{"--target", "app", "--bundle"}, mac(running)},  // the running program, a Linux build
      {{"--target", "deb", "--bin", lone + "/tavik"},
       "❌ 未找到 libtavik-gui.so（" + lone + " 旁与 lib/tavik 下都没有）：Debian 包必须带上它，用 --bin 指定与它同在的 tavik\n"},
      {{"--target", "deb", "--bin", mixed + "/tavik"},
       "❌ " + mixed + "/vec0.so 不是 Linux 版构建的模块（ELF），Debian 包不能带它\n"},
      {{"--target", "dmg", "--bin", mac_},
       "❌ " + home_.work() + "/mac/vec0.so 不是 macOS 版构建的模块（Mach-O），应用包不能带它\n"},
      {{"--target", "deb", "--bin", library + "/tavik"},
       "❌ " + library + "/tavik 是共享库（ELF ET_DYN，无程序解释器）而不是可执行程序：deb 目标需要 Linux 版构建的 tavik，用 --bin 指定\n"},
      {{"--target", "deb", "--bin", elf_, "--arch", "arm64"},
       "❌ " + elf_ + " 是 amd64 架构的程序，与 --arch arm64 不符：deb 目标需要 arm64 版构建的 tavik，用 --bin 指定或改 --arch\n"},
      {{"--target", "deb", "--bin", elf_, "--arch", "x86_64"},
       "❌ --arch x86_64 不是 deb 目标认识的 Debian 架构（可选 amd64|arm64|armel|armhf|i386|loong64|mips64el|ppc64el|riscv64|s390x|x32）\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--out", "w/out"});
    CliRun r = run(args);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(out("w"))) << c.err;
  }
}

// The app carries the files the executable loads beside it in
// Contents/MacOS; without them it is made all the same, each absence told.
TEST_F(PackageCommandTest, AppUnsigned) {
  CliRun r = run({"--target", "app", "--bin", mac_, "--no-icon", "--out", "o/T.app"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_NE(r.out.find("✅ 已生成应用包: o/T.app\n运行: open \"o/T.app\""), std::string::npos) << r.out;
  EXPECT_TRUE(fs::is_regular_file(out("o/T.app/Contents/Info.plist")));
  EXPECT_FALSE(fs::exists(out("o/T.app/Contents/Resources/bundled")));
  EXPECT_EQ(ReadAll(out("o/T.app/Contents/MacOS/tavik")), ReadAll(mac_));
  EXPECT_EQ(ReadAll(out("o/T.app/Contents/MacOS/libtavik-gui.so")), kMachO + "gui module");
  EXPECT_EQ(ReadAll(out("o/T.app/Contents/MacOS/vec0.so")), kMachO + "vec0");
  EXPECT_EQ(r.out.find("未找到"), std::string::npos) << r.out;

  const std::string lone = home_.work() + "/lone-mac";
  fs::create_directories(lone);
  fs::copy_file(mac_, lone + "/tavik");
  r = run({"--target", "app", "--bin", lone + "/tavik", "--no-icon", "--out", "o/L.app"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_TRUE(r.out.starts_with("⚠️  未找到 libtavik-gui.so（" + lone + " 旁与 lib/tavik 下都没有），包内不含它\n"
                                "⚠️  未找到 vec0.so（" + lone + " 旁与 lib/tavik 下都没有），包内不含它\n"))
      << r.out;
  EXPECT_FALSE(fs::exists(out("o/L.app/Contents/MacOS/vec0.so")));
}

// The disk image and the notarisation of an existing image through
// stand-ins for the macOS programs; the target is not checked in the
// notarise-only mode.
TEST_F(PackageCommandTest, DmgAndNotarizeFileThroughStandIns) {
  package::fakes::StandIns tools;
  tools.Add("hdiutil", "for a; do last=$a; done; printf image > \"$last\"");
  tools.Add("codesign", "exit 0");
  tools.Add("xcrun", "if [ \"$1\" = notarytool ]; then echo 'status: Accepted'; fi");
  tools.Add("spctl", "echo 'accepted source=Notarized Developer ID'");
  const testing::EnvList path = {{"PATH", tools.bin() + ":/usr/bin:/bin"}};
  CliRun r = run({"--target", "dmg", "--bin", mac_, "--no-icon", "--out", "d/T.dmg"}, path);
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_NE(r.out.find("✅ 已生成镜像: d/T.dmg\n安装: 双击挂载后将 Tavik.app 拖入 Applications\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(ReadAll(out("d/T.dmg")), "image");
  std::vector<package::fakes::Call> made = tools.CallsOf("hdiutil");
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(std::vector<std::string>(made[0].begin() + 1, made[0].begin() + 4),
            (std::vector<std::string>{"create", "-volname", "Tavik"}));

  tools.ClearCalls();
  r = run({"--notarize-file", out("d/T.dmg"), "--target", "bogus", "--apple-account", "a@b.c", "--apple-password",
           "pw", "--apple-team-id", "TEAM1"},
          path);
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_NE(r.out.find("==> 正在向 Apple 提交公证（notarytool submit，等待审核中...）: T.dmg\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("✅ Apple 公证与票据装订完成: T.dmg\n"), std::string::npos) << r.out;
  std::vector<package::fakes::Call> xcrun = tools.CallsOf("xcrun");
  ASSERT_EQ(xcrun.size(), 2u);
  EXPECT_EQ(xcrun[0][1], "notarytool");
  EXPECT_EQ(xcrun[1][1], "stapler");
  // The password travels only in the argument vector, never in the output.
  EXPECT_EQ(r.out.find("pw"), std::string::npos);

  // Without credentials the notarisation is refused with what is missing.
  r = run({"--notarize-file", out("d/T.dmg")}, path);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("缺少 Apple 公证凭据"), std::string::npos) << r.err;
}

TEST_F(PackageCommandTest, RefusalsBeforeAnythingIsRead) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"--target", "AUTO"}, "❌ 未知打包目标 \"AUTO\"（可选 auto|app|dmg|deb|exe|zip）\n"},
      {{"--target", "Dmg"}, "❌ 未知打包目标 \"Dmg\"（可选 auto|app|dmg|deb|exe|zip）\n"},
      {{"--target", "deb", "--bundle", "--bin", "/nonexistent"},
       "❌ --bundle 仅支持 app|dmg|zip 目标（deb 无随包资产落位形态）\n"},
      {{"--target", "exe", "--bundle", "--bin", "/nonexistent"},
       "❌ --bundle 仅支持 app|dmg|zip 目标（exe 无随包资产落位形态）\n"},
  };
  for (const auto& c : cases) {
    CliRun r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
  }
  CliRun r = run({"--target", "deb", "--bin", elf_, "--icon", "missing.png"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("❌ 读取图标 missing.png: ")) << r.err;
  r = run({"--target", "deb", "--bin", "/nonexistent/bin"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("❌ 读取二进制 /nonexistent/bin: ")) << r.err;
}

TEST(DefaultPackageOutTest, Rows) {
  const std::string v = Version();
  struct Row {
    std::string target, arch;
    bool bundle;
    std::string want;
  };
  const Row rows[] = {
      {"app", "amd64", false, "dist/Tavik.app"},
      {"app", "arm64", true, "dist/Tavik.app"},
      {"dmg", "amd64", false, "dist/tavik-" + v + "-darwin-amd64.dmg"},
      {"dmg", "arm64", true, "dist/tavik-" + v + "-darwin-arm64-full.dmg"},
      {"zip", "amd64", true, "dist/tavik-" + v + "-windows-amd64-full.zip"},
      {"deb", "arm64", false, "dist/tavik-" + v + "-linux-arm64.deb"},
      {"exe", "amd64", false, "dist/tavik-" + v + "-windows-amd64.exe"},
      {"other", "amd64", false, "dist/tavik-" + v + "-windows-amd64.exe"},
  };
  for (const Row& r : rows) EXPECT_EQ(defaultPackageOut(r.target, r.arch, r.bundle), r.want) << r.target;
}

// The windowed app with the offline bundle for darwin/amd64, assembled from
// the machine's ~/.tavik and a pre-filled cache named by the environment:
// the app as the app bundle builder makes it, and Contents/Resources/bundled
// holding bundle.json and every item it lists. The app is signed again once
// the bundle is in place.
TEST_F(PackageCommandTest, AppWithBundle) {
  bundle_fixture::FillLocalModels(home_.home());
  const std::string cache = home_.dir().Join("cache");
  const bundle_fixture::ToolArchives archives = bundle_fixture::FillToolCache(cache, "darwin", "amd64");
  package::fakes::StandIns tools;
  tools.Add("codesign",
            "for a; do last=$a; done\n"
            "[ -f \"$last/Contents/Resources/bundled/bundle.json\" ] && echo \"$last\" >> \"$STATE/with-bundle\"\n"
            "exit 0");
  CliRun r = run({"--target", "app", "--bundle", "--bin", mac_, "--no-icon"},
                 {{"TAVIK_BUNDLE_CACHE", cache}, {"PATH", tools.bin() + ":/usr/bin:/bin"}});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_TRUE(r.out.starts_with("==> 装配随包资产（离线完整版，目标 darwin/amd64）\n"
                                "==> 目标平台 darwin/amd64 与宿主不同：ffmpeg/sherpa/ORT 走在线取材，模型类仍复用本机 ~/.tavik\n"
                                "==> 随包资产：ffmpeg（tools/ffmpeg）\n"
                                "  ↺ 缓存命中 " + archives.ffmpeg[0] + "（0KB）\n"))
      << r.out;
  EXPECT_NE(r.out.find("  ↺ 缓存命中 " + archives.ort + "（"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("  ↓ "), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("✅ 已生成应用包: dist/Tavik.app\n"
                              "运行: open \"dist/Tavik.app\"            # 桌面窗口；关窗隐藏常驻，菜单「退出 Tavik」退出\n"))
      << r.out;

  const std::string app = out("dist/Tavik.app");
  for (const char* d : {"", "/Contents", "/Contents/MacOS", "/Contents/Resources"}) EXPECT_EQ(modeOf(app + d), 0755u) << d;
  EXPECT_EQ(ReadAll(app + "/Contents/MacOS/tavik"), ReadAll(mac_));
  EXPECT_EQ(modeOf(app + "/Contents/MacOS/tavik"), 0755u);
  EXPECT_EQ(ReadAll(app + "/Contents/PkgInfo"), "APPL????");
  EXPECT_EQ(modeOf(app + "/Contents/Info.plist"), 0644u);
  EXPECT_FALSE(fs::exists(app + "/Contents/Resources/tavik.icns"));
  EXPECT_EQ(sh("/usr/bin/xmllint --noout --nonet " + app + "/Contents/Info.plist 2>&1; echo $?"), "0\n");
  EXPECT_EQ(sh("/usr/bin/python3 -c \"import plistlib, sys; p = plistlib.load(open(sys.argv[1], 'rb')); "
               "print(p['CFBundleIdentifier'], p['LSApplicationCategoryType'], p['CFBundleShortVersionString'])\" " +
               app + "/Contents/Info.plist"),
            "com.tavik.desktop public.app-category.video " + Version() + "\n");
  EXPECT_EQ(ReadAll(tools.state() + "/with-bundle"), "dist/Tavik.app\n");

  const std::string bundled = app + "/Contents/Resources/bundled";
  auto m = doctor::ParseBundleManifest(ReadAll(bundled + "/bundle.json"));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->goos, "darwin");
  EXPECT_EQ(m->goarch, "amd64");
  std::vector<std::string> ids;
  size_t files = 0;
  for (const doctor::BundleItem& item : m->items) {
    ids.push_back(item.id);
    for (const doctor::BundleFile& f : item.files) {
      const std::string at = bundled + "/" + item.rel + "/" + f.path;
      ++files;
      ASSERT_TRUE(fs::is_regular_file(at)) << at;
      EXPECT_EQ(static_cast<int64_t>(fs::file_size(at)), f.size) << at;
      EXPECT_EQ(modeOf(at), f.exec ? 0755u : 0644u) << at;
      if (f.size < (1 << 20)) {
        EXPECT_EQ(Sha256Hex(ReadAll(at)), f.sha256) << at;
      }
    }
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"ffmpeg", "sherpa", "onnxruntime", "asr_model", "vad", "multimodal_model"}));
  EXPECT_NE(r.out.find(Sprintf("==> 随包资产装配完成：6 项 %d 个文件（", static_cast<int64_t>(files))), std::string::npos)
      << r.out;
  EXPECT_EQ(ReadAll(bundled + "/ffmpeg/bin/ffmpeg"), "mach-o ffmpeg");
  EXPECT_EQ(ReadAll(bundled + "/ffmpeg/bin/ffprobe"), "mach-o ffprobe");
  EXPECT_EQ(ReadAll(bundled + "/onnxruntime/libonnxruntime.dylib"), "mach-o ort");
  EXPECT_EQ(ReadAll(bundled + "/" + bundle_fixture::SherpaDir("darwin", "amd64") + "/bin/sherpa-onnx"), "mach-o sherpa");
  EXPECT_EQ(ReadAll(bundled + "/vad/silero_vad.onnx"), "vad bytes");
}

// A bundle that cannot be assembled (nothing cached, no network) fails the
// command before any output folder is made and leaves no part file.
TEST_F(PackageCommandTest, FailedBundleBuildsNothing) {
  const std::string cache = home_.dir().Join("cache");
  const std::string pe = out("tavik.exe");
  std::ofstream(pe, std::ios::binary) << peBytes();
  CliRun r = run({"--target", "zip", "--bundle", "--bin", pe, "--bundle-cache", cache});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(r.err.starts_with("❌ 随包资产装配失败: 装配 ffmpeg: ")) << r.err;
  EXPECT_NE(r.out.find("  ↓ ffmpeg-master-latest-win64-gpl.zip\n"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(out("dist")));
  EXPECT_TRUE(fs::is_empty(cache));
}

// With signing material the signer keeps a keychain folder and an
// entitlements file in the temporary directory while it works; a build
// that fails after it was made still removes them, the keychain deleted
// and the search list put back.
TEST_F(PackageCommandTest, SignerFilesGoWhenTheBuildFails) {
  const std::string material = home_.dir().Join("apple-bundle");
  fs::create_directories(material);
  std::ofstream(material + "/apple_development.p12") << "p12";
  std::ofstream(material + "/tavikapppublish.provisionprofile")
      << "signed<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Entitlements</key><dict>"
         "<key>com.apple.security.app-sandbox</key><false/></dict></dict></plist>tail";
  package::fakes::StandIns tools;
  tools.Add("security",
            "case \"$1\" in\n"
            "list-keychains) [ \"$4\" = -s ] || echo '    \"/Users/t/login.keychain-db\"' ;;\n"
            "create-keychain) : > \"$4\" ;;\n"
            "delete-keychain) rm -f \"$2\" ;;\n"
            "cms) exit 1 ;;\n"
            "esac\nexit 0");
  tools.Add("codesign", "ls \"$TMPDIR\" >> \"$STATE/tmp-seen\"; exit 0");
  tools.Add("hdiutil", "echo 'create failed' >&2; exit 1");
  CliRun r = run({"--target", "dmg", "--bin", mac_, "--no-icon", "--out", "d/T.dmg", "--apple-bundle-dir", material},
                 {{"PATH", tools.bin() + ":/usr/bin:/bin"}});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(r.err.starts_with("❌ hdiutil 创建镜像: ")) << r.err;
  const std::string seen = ReadAll(tools.state() + "/tmp-seen");
  EXPECT_NE(seen.find("tavik-kc-"), std::string::npos) << seen;
  EXPECT_NE(seen.find("tavik-entitlements-"), std::string::npos) << seen;
  EXPECT_NE(seen.find("tavik-package-"), std::string::npos) << seen;
  std::vector<package::fakes::Call> security = tools.CallsOf("security");
  ASSERT_GE(security.size(), 2u);
  EXPECT_EQ(security.back()[1], "delete-keychain");
  EXPECT_TRUE(security.back()[2].starts_with(tmp_ + "/tavik-kc-")) << security.back()[2];
  EXPECT_EQ(security[security.size() - 2],
            (package::fakes::Call{"security", "list-keychains", "-d", "user", "-s", "/Users/t/login.keychain-db"}));
}

// The flag list with its usage texts; the cache folder's default comes from
// the environment when it is set and not empty.
TEST_F(PackageCommandTest, FlagListAndParseErrors) {
  std::string golden = ReadAll(std::string(TAVIK_APP_TESTDATA) + "/package_flags.golden");
  ASSERT_FALSE(golden.empty());
  const size_t at = golden.find("@CACHE@");
  ASSERT_NE(at, std::string::npos);
  const std::pair<std::string, std::string> cases[] = {{"/x/cache", "/x/cache"}, {"", ".cache/bundle"}};
  for (const auto& [env, shown] : cases) {
    CliRun r = run({"-h"}, {{"TAVIK_BUNDLE_CACHE", env}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string(golden).replace(at, 7, shown)) << shown;
  }
  CliRun r = run({"--target", "deb", "--bogus"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.err.starts_with("flag provided but not defined: -bogus\nUsage of package:\n")) << r.err;
}

}  // namespace
}  // namespace tavik::app
