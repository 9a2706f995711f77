#include "app/package/app_bundle.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/package/testing/stand_ins.h"
#include "base/file.h"
#include "base/path.h"
#include "platform/process/process.h"
#include "tests/support/process_state.h"
#include "tests/support/programs.h"
#include "update/executable.h"

namespace tavik::package {
namespace {

using fakes::Call;
using fakes::StandIns;
using testsupport::MustRun;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

// The path starts from TAVIK_SOURCE_DIR and not from the working directory, which the fixture
// changes.
std::string Golden(std::string_view name) {
  return *ReadFile(std::string(TAVIK_SOURCE_DIR) + "/src/app/package/testdata/" + std::string(name));
}

// Drops the file type bits of st_mode and keeps the permission bits with setuid, setgid and
// sticky, so the result compares directly with 0755 or 0644.
uint32_t Mode(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A scratch HOME and working directory, stand-ins on PATH, and a file to
// bundle.
class AppBundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be read before the change of directory below, since TearDown goes back to it.
    cwd_ = std::filesystem::current_path().string();
    ASSERT_TRUE(MakeDirs(dir_.Join("home")));
    ASSERT_TRUE(MakeDirs(dir_.Join("cwd")));
    std::filesystem::current_path(dir_.Join("cwd"));
    exe_ = dir_.Join("tavik-build");
    // The leading bytes satisfy the Mach-O check; the file is never run. Its mode, 0700, differs
    // from the 0755 expected in the bundle, so a mode copied from the source would be noticed.
    ASSERT_TRUE(WriteFile(exe_, "\xcf\xfa\xed\xfe pretend Mach-O executable\n", 0700));
    // Keeps certificate requests on this machine, so the tests do not depend on the network.
    SetAppleCertHostForTesting("http://127.0.0.1:1");
    // A temporary directory of this test's own, to see the work folder go.
    ASSERT_TRUE(MakeDirs(dir_.Join("tmp")));
    tmpdir_.emplace("TMPDIR", dir_.Join("tmp"));
  }
  void TearDown() override {
    // Leaves the scratch directory before dir_ is destroyed, which happens only after TearDown.
    std::filesystem::current_path(cwd_);
    tmpdir_.reset();
  }

  // runAppBundle with its printed lines.
  Result<void> Run(const AppBundleFlags& flags, const Environment& env, std::string* printed,
                   std::string_view version = "0.1.4") {
    ::testing::internal::CaptureStdout();
    auto r = runAppBundle(flags, version, env);
    *printed = ::testing::internal::GetCapturedStdout();
    return r;
  }
  // HOME reaches the command through its Environment argument, whereas TMPDIR has to be set in the
  // process, because the work folder is placed by SystemTempDir().
  Environment Home() const { return {{"HOME", dir_.Join("home")}}; }

  testsupport::TempDir dir_;
  StandIns tools_;
  std::string cwd_;
  std::string exe_;
  std::optional<testsupport::ScopedEnv> tmpdir_;
};

TEST_F(AppBundleTest, TrayFormLayoutModesAndPlist) {
  std::string out;
  auto r = Run({.bin = exe_}, Home(), &out);
  ASSERT_TRUE(r) << r.error().message();
  const std::string app = dir_.Join("home/Applications/tavik.app");
  // The iconutil warning is reached only with a rendered picture, so this text also shows that the
  // icon was drawn and only its conversion was skipped.
  EXPECT_EQ(out,
            "⚠️  未找到 iconutil（macOS 自带，通常不会缺失），降级为无图标\n"
            "✅ 已生成应用包: " + app + "\n"
            "运行: open \"" + app + "\" --args serve        # 或双击后由登录项启动\n"
            "提示: 也可将 " + app + " 加入「登录项」实现开机自启\n");
  // Contents/Resources exists even without an icon, because buildApp creates it before it tries
  // the conversion.
  for (const char* d : {"", "/Contents", "/Contents/MacOS", "/Contents/Resources"}) EXPECT_EQ(Mode(app + d), 0755u) << d;
  EXPECT_EQ(Mode(app + "/Contents/MacOS/tavik"), 0755u);
  EXPECT_EQ(Mode(app + "/Contents/Info.plist"), 0644u);
  EXPECT_EQ(Mode(app + "/Contents/PkgInfo"), 0644u);
  EXPECT_EQ(*ReadFile(app + "/Contents/MacOS/tavik"), *ReadFile(exe_));
  EXPECT_EQ(*ReadFile(app + "/Contents/PkgInfo"), "APPL????");
  EXPECT_EQ(*ReadFile(app + "/Contents/Info.plist"), Golden("Info.tray.plist"));
  EXPECT_FALSE(std::filesystem::exists(app + "/Contents/Resources/tavik.icns"));
  // Checks that the XML is well formed; --nonet stops xmllint from fetching the DTD that the plist
  // names.
  MustRun("/usr/bin/xmllint", {"--noout", "--nonet", app + "/Contents/Info.plist"});
  // Reads the plist as a property list, so the values are checked with their types: LSUIElement
  // prints True as a real boolean, and False says that the tray form has no category.
  EXPECT_EQ(MustRun("/usr/bin/python3", {"-c", R"(
import plistlib, sys
p = plistlib.load(open(sys.argv[1], 'rb'))
print(p['CFBundleIdentifier'], p['LSUIElement'], 'LSApplicationCategoryType' in p, p['CFBundleVersion'])
)", app + "/Contents/Info.plist"}),
            "com.tavik.daemon True False 0.1.4\n");
  // The work folder went.
  EXPECT_TRUE(std::filesystem::is_empty(dir_.Join("tmp")));
}

TEST_F(AppBundleTest, WindowedFormWithIconAndRebuildWithout) {
  tools_.Add("iconutil", "printf 'icns-bytes' > \"$5\"");
  std::string out;
  auto r = Run({.bin = exe_, .windowed = true}, Home(), &out);
  ASSERT_TRUE(r) << r.error().message();
  const std::string app = dir_.Join("home/Applications/Tavik.app");
  EXPECT_EQ(out,
            "✅ 已生成应用包: " + app + "\n"
            "运行: open \"" + app + "\"            # 桌面窗口；关窗隐藏常驻，菜单「退出 Tavik」退出\n"
            "提示: 再次运行 tavik desktop（或重复 open）可唤起已开的窗口\n");
  EXPECT_EQ(*ReadFile(app + "/Contents/Info.plist"), Golden("Info.windowed-icon.plist"));
  EXPECT_EQ(*ReadFile(app + "/Contents/Resources/tavik.icns"), "icns-bytes");
  MustRun("/usr/bin/xmllint", {"--noout", "--nonet", app + "/Contents/Info.plist"});
  EXPECT_EQ(MustRun("/usr/bin/python3", {"-c", R"(
import plistlib, sys
p = plistlib.load(open(sys.argv[1], 'rb'))
print(p['CFBundleIdentifier'], p['CFBundleIconFile'], p['LSApplicationCategoryType'])
)", app + "/Contents/Info.plist"}),
            "com.tavik.desktop tavik public.app-category.video\n");

  // Without iconutil the old icon stays and the entry goes; a left-over
  // "tavik-bin" goes, other files stay.
  tools_.Remove("iconutil");
  // Seeds the finished bundle with one file that a rebuild removes and one that it must leave
  // alone.
  ASSERT_TRUE(WriteFile(app + "/Contents/MacOS/tavik-bin", "old"));
  ASSERT_TRUE(WriteFile(app + "/Contents/Notes.txt", "mine"));
  r = Run({.bin = exe_, .windowed = true}, Home(), &out);
  ASSERT_TRUE(r);
  EXPECT_THAT(out, HasSubstr("⚠️  未找到 iconutil"));
  EXPECT_EQ(*ReadFile(app + "/Contents/Resources/tavik.icns"), "icns-bytes");
  // The icon entry follows this run's conversion, not the old tavik.icns still on disk; the
  // category depends only on the windowed flag.
  std::string plist = *ReadFile(app + "/Contents/Info.plist");
  EXPECT_THAT(plist, Not(HasSubstr("CFBundleIconFile")));
  EXPECT_THAT(plist, HasSubstr("LSApplicationCategoryType"));
  EXPECT_FALSE(std::filesystem::exists(app + "/Contents/MacOS/tavik-bin"));
  EXPECT_EQ(*ReadFile(app + "/Contents/Notes.txt"), "mine");

  // A failing iconutil: its warning, no entry.
  tools_.Add("iconutil", "echo broken >&2; exit 2");
  // The warning must carry both the exit status and what the tool wrote to stderr.
  r = Run({.bin = exe_, .windowed = true}, Home(), &out);
  ASSERT_TRUE(r);
  EXPECT_THAT(out, HasSubstr("⚠️  合成 .icns 失败（降级为无图标）: iconutil 合成 icns: exit status 2: broken\n"));
}

TEST_F(AppBundleTest, DefaultOutputWithoutHomeAndUnreadableBinary) {
  std::string out;
  // With no HOME the default output is the relative path Applications/tavik.app, which lands in
  // the working directory set by the fixture.
  auto r = Run({.bin = exe_}, {}, &out);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*ReadFile(dir_.Join("cwd/Applications/tavik.app/Contents/PkgInfo")), "APPL????");
  EXPECT_THAT(out, HasSubstr("✅ 已生成应用包: Applications/tavik.app\n"));

  r = Run({.out = dir_.Join("x.app"), .bin = dir_.Join("missing")}, Home(), &out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "读取二进制 " + dir_.Join("missing") + ": open " + dir_.Join("missing") + ": no such file or directory");
  // The added prefix wraps the cause instead of replacing it, so the kind of error can still be
  // recognised.
  EXPECT_TRUE(IsNotExist(r.error()));
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("x.app")));

  // An output that cannot be made: the error, and the work folder still goes.
  ASSERT_TRUE(WriteFile(dir_.Join("file"), "in the way"));
  // A path below a regular file cannot be created. By then the work folder exists, so the empty
  // tmp directory shows that it is removed on the error path too.
  r = Run({.out = dir_.Join("file/x.app"), .bin = exe_}, Home(), &out);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr(dir_.Join("file")));
  EXPECT_TRUE(std::filesystem::is_empty(dir_.Join("tmp")));
}

// Another system's program makes no bundle: a Linux build named by --bin,
// or this very (Linux) program when none is named. Nothing is written and
// no work folder is left.
TEST_F(AppBundleTest, RefusesWhatIsNoMacOSProgram) {
  // With no --bin the command takes the running program, so the message must name the path found
  // here.
  auto self = update::ExecutablePath();
  ASSERT_TRUE(self) << self.error().message();
  ASSERT_TRUE(WriteFile(dir_.Join("script"), "#!/bin/sh\n", 0755));
  // Three inputs: a system program, a shell script, and an empty name that stands for this test
  // program itself.
  for (const std::string& bin : {std::string("/usr/bin/true"), dir_.Join("script"), std::string()}) {
    std::string out;
    auto r = Run({.out = dir_.Join("x.app"), .bin = bin, .windowed = true}, Home(), &out);
    ASSERT_FALSE(r) << bin;
    EXPECT_EQ(r.error().message(), (bin.empty() ? *self : bin) +
                                       " 不是 macOS 可执行文件（Mach-O）：应用包需要 macOS 版构建的 tavik，用 --bin 指定");
    // No icon warning either: the refusal comes before the icon is rendered.
    EXPECT_EQ(out, "");
    EXPECT_FALSE(std::filesystem::exists(dir_.Join("x.app")));
    EXPECT_TRUE(std::filesystem::is_empty(dir_.Join("tmp")));
  }
}

TEST(InfoPlistTest, ReleaseAndDevelopmentVersions) {
  std::string release = infoPlist(false, false, "0.1.4");
  EXPECT_THAT(release, HasSubstr("  <key>CFBundleVersion</key><string>0.1.4</string>\n"
                                 "  <key>CFBundleShortVersionString</key><string>0.1.4</string>\n"));
  std::string dev = infoPlist(false, false, "dev-abc1234-dirty");
  // 0xabc1234: the commit's first characters read as hexadecimal.
  EXPECT_THAT(dev, HasSubstr("<key>CFBundleVersion</key><string>1.0.180097588</string>"));
  EXPECT_THAT(dev, HasSubstr("<key>CFBundleShortVersionString</key><string>dev-abc1234-dirty</string>"));
  // One hostile version text covers the escaping of angle bracket, ampersand and quotes in a
  // single value.
  EXPECT_THAT(infoPlist(false, false, "1<2&\"3\""), HasSubstr("<string>1&lt;2&amp;&#34;3&#34;</string>"));
}

TEST_F(AppBundleTest, SigningThroughTheSignerOrAdHoc) {
  const std::string app = dir_.Join("S.app");
  std::string bytes = *ReadFile(exe_);
  // No codesign: unsigned, silently.
  ::testing::internal::CaptureStdout();
  // An empty icon path and a null signer reduce the build to its required files.
  ASSERT_TRUE(buildApp(app, bytes, false, "", nullptr, "0.1.4"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  // Without an icon path the whole Resources step is skipped, unlike the runs above where only the
  // conversion failed.
  EXPECT_FALSE(std::filesystem::exists(app + "/Contents/Resources"));

  tools_.Add("codesign", "exit 0");
  ASSERT_TRUE(buildApp(app, bytes, false, "", nullptr, "0.1.4"));
  // Ad-hoc signing is one call: "-" stands for no identity, and --deep takes in nested code.
  EXPECT_EQ(tools_.CallsOf("codesign"), (std::vector<Call>{{"codesign", "--force", "--deep", "--sign", "-", app}}));

  tools_.ClearCalls();
  AppleSigner signer;
  // Setting the identity by hand avoids newAppleSigner and its search for a certificate.
  signer.Identity = "Developer ID Application: Test Co (ABCDE12345)";
  ASSERT_TRUE(buildApp(app, bytes, true, "", &signer, "0.1.4"));
  // The order matters: the executable is signed first and the bundle second, because the bundle's
  // signature covers what is inside it.
  EXPECT_EQ(tools_.CallsOf("codesign"),
            (std::vector<Call>{{"codesign", "--force", "--timestamp", "--options", "runtime", "--sign",
                                signer.Identity, app + "/Contents/MacOS/tavik"},
                               {"codesign", "--force", "--timestamp", "--options", "runtime", "--sign",
                                signer.Identity, app}}));

  tools_.Add("codesign", "echo 'no identity found' >&2; exit 1");
  ::testing::internal::CaptureStdout();
  auto r = buildApp(app, bytes, false, "", nullptr, "0.1.4");
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r);
  EXPECT_EQ(out, "⚠️  代码签名失败（降级为未签名）: codesign " + app + ": exit status 1: no identity found\n\n");
}

}  // namespace
}  // namespace tavik::package
