#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/app_test_support.h"
#include "app/package/testing/stand_ins.h"

namespace tavik::app {
namespace {
namespace fs = std::filesystem;
using testing::CliHome;
using testing::CliRun;

std::string readAll(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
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

class PackageCommandTest : public ::testing::Test {
 protected:
  PackageCommandTest() {
    fs::create_directories(home_.work());
    fs::create_directories(tmp_);
    bin_ = home_.work() + "/fixture-bin";
    std::ofstream(bin_, std::ios::binary) << "#!/bin/sh\necho fixture\n";
  }
  ~PackageCommandTest() override {
    // No work folder is left behind, whatever the outcome.
    EXPECT_TRUE(fs::is_empty(tmp_)) << "temporary directory not cleaned";
  }
  CliRun run(std::vector<std::string> args) {
    args.insert(args.begin(), "package");
    return home_.Run(args, {{"TMPDIR", tmp_}});
  }
  std::string out(const std::string& rel) const { return home_.work() + "/" + rel; }

  CliHome home_;
  std::string tmp_ = home_.dir().Join("tmp");
  std::string bin_;
};

TEST_F(PackageCommandTest, DebWithIcon) {
  const std::string icon = std::string(TAVIK_SOURCE_DIR) + "/src/brand/app_icon_512.png";
  CliRun r = run({"--target", "deb", "--bin", bin_, "--icon", icon, "--out", "p/t.deb"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_EQ(r.out,
            "✅ 已生成 Debian 包: p/t.deb\n安装: sudo apt install ./t.deb   # 桌面菜单出现 Tavik（tavik desktop）\n");
  const std::string deb = out("p/t.deb");
  EXPECT_EQ(sh("ar t " + deb), "debian-binary\ncontrol.tar.gz\ndata.tar.gz\n");
  EXPECT_EQ(field(deb, "Depends"), "ffmpeg, libgtk-3-0, libwebkit2gtk-4.1-0\n");
  EXPECT_EQ(field(deb, "Architecture"), "amd64\n");
  std::string listing = sh("dpkg-deb -c " + deb + " | awk '{print $1, $6}' | grep -v '^d'");
  EXPECT_EQ(listing,
            "-rwxr-xr-x usr/local/bin/tavik\n"
            "-rw-r--r-- usr/share/icons/hicolor/256x256/apps/tavik.png\n"
            "-rw-r--r-- usr/share/icons/hicolor/512x512/apps/tavik.png\n"
            "-rw-r--r-- usr/share/applications/tavik.desktop\n");
  const std::string x = home_.dir().Join("x");
  sh("dpkg-deb -x " + deb + " " + x);
  const std::string entry = readAll(x + "/usr/share/applications/tavik.desktop");
  EXPECT_EQ(entry.size(), 179u);
  EXPECT_TRUE(entry.starts_with("[Desktop Entry]\nType=Application\n"));
  EXPECT_EQ(readAll(x + "/usr/local/bin/tavik"), readAll(bin_));
  EXPECT_NE(sh("file " + x + "/usr/share/icons/hicolor/256x256/apps/tavik.png").find("256 x 256"), std::string::npos);
  EXPECT_NE(sh("file " + x + "/usr/share/icons/hicolor/512x512/apps/tavik.png").find("512 x 512"), std::string::npos);

  // lintian finds nothing beyond what the package's layout implies: the
  // executable in /usr/local, no changelog or copyright file, and the
  // description naming the program.
  const std::string report = sh("lintian --tag-display-limit 0 " + deb + " 2>/dev/null; echo status $?");
  ASSERT_NE(report.find("status "), std::string::npos);
  const std::set<std::string> allowed = {"description-starts-with-package-name", "dir-in-usr-local",
                                         "file-in-usr-local", "file-in-unusual-dir", "no-changelog",
                                         "no-copyright-file"};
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

TEST_F(PackageCommandTest, DebWithoutIconAndOtherArch) {
  CliRun r = run({"--target", "deb", "--bin", bin_, "--no-icon", "--icon", "missing.png", "--arch", "arm64"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_NE(r.out.find("⚠️  无应用图标，.desktop 入口将使用系统默认图标\n"), std::string::npos);
  fs::path deb;
  for (const auto& e : fs::directory_iterator(out("dist"))) deb = e.path();
  ASSERT_TRUE(deb.filename().string().starts_with("tavik-")) << deb;
  EXPECT_TRUE(deb.filename().string().ends_with("-linux-arm64.deb")) << deb;
  EXPECT_EQ(field(deb.string(), "Architecture"), "arm64\n");
  EXPECT_EQ(sh("dpkg-deb -c " + deb.string() + " | grep -vc '^d'"), "2\n");
}

TEST_F(PackageCommandTest, ExeAndZip) {
  CliRun r = run({"--target", "exe", "--bin", bin_, "--out", "x.exe"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("✅ 已生成便携程序: x.exe\n"));
  EXPECT_EQ(readAll(out("x.exe")), readAll(bin_));
  struct stat st{};
  ASSERT_EQ(::stat(out("x.exe").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  r = run({"--target", "zip", "--bin", bin_, "--out", "a/b/c.zip"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("✅ 已生成便携 zip: a/b/c.zip\n")) << r.out;
  EXPECT_EQ(sh("unzip -Z1 " + out("a/b/c.zip") + " | wc -l"), "1\n");
}

TEST_F(PackageCommandTest, AppUnsigned) {
  CliRun r = run({"--target", "app", "--bin", bin_, "--no-icon", "--out", "o/T.app"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_NE(r.out.find("✅ 已生成应用包: o/T.app\n运行: open \"o/T.app\""), std::string::npos) << r.out;
  EXPECT_TRUE(fs::is_regular_file(out("o/T.app/Contents/Info.plist")));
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
  const testing::EnvList path = {{"TMPDIR", tmp_}, {"PATH", tools.bin() + ":/usr/bin:/bin"}};
  CliRun r = home_.Run({"package", "--target", "dmg", "--bin", bin_, "--no-icon", "--out", "d/T.dmg"}, path);
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_NE(r.out.find("✅ 已生成镜像: d/T.dmg\n安装: 双击挂载后将 Tavik.app 拖入 Applications\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(readAll(out("d/T.dmg")), "image");
  std::vector<package::fakes::Call> made = tools.CallsOf("hdiutil");
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(std::vector<std::string>(made[0].begin() + 1, made[0].begin() + 4),
            (std::vector<std::string>{"create", "-volname", "Tavik"}));

  tools.ClearCalls();
  r = home_.Run({"package", "--notarize-file", out("d/T.dmg"), "--target", "bogus", "--apple-account", "a@b.c",
                 "--apple-password", "pw", "--apple-team-id", "TEAM1"},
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
  r = home_.Run({"package", "--notarize-file", out("d/T.dmg")}, path);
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
  CliRun r = run({"--target", "deb", "--bin", bin_, "--icon", "missing.png"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("❌ 读取图标 missing.png: ")) << r.err;
  r = run({"--target", "deb", "--bin", "/nonexistent/bin"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("❌ 读取二进制 /nonexistent/bin: ")) << r.err;
}

}  // namespace
}  // namespace tavik::app
