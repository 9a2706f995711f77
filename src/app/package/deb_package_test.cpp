/*
 * Checks the package code against hand-written bytes and against programs that read its output:
 * ar, dpkg-deb, dpkg, md5sum, Python's tarfile and lintian. The plain tests cover single functions
 * and failing calls. The DebPackageTest fixture builds one package before its suite, and its tests
 * find it through deb_. Tests that need another package build it in the shared dir_ under a name
 * of its own, so deb_ stays as first built. Extraction and installation go into fresh temporary
 * directories.
 */
#include "app/package/deb_package.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/strings.h"
#include "platform/image/codec.h"
#include "platform/process/process.h"
#include "tests/support/programs.h"

namespace tavik::package {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::Not;
using strings::Fields;
using strings::Join;
using strings::Split;
using testsupport::MustRun;

// Runs a program without judging its exit status, for tools such as lintian that exit non-zero
// when they have findings. A missing program is recorded as a test failure and gives an empty
// outcome, so the caller continues and has to check the output itself.
process::Outcome RunTool(const std::string& program, const std::vector<std::string>& args,
                         const std::string& dir = "") {
  auto path = testsupport::RequireProgram(program);
  EXPECT_TRUE(path) << path.error().message();
  if (!path) return {};
  return process::Run({.program = *path, .args = args, .dir = dir, .output = process::Output::kCombined}, {});
}

// The files span /usr/local and /usr/share, and the two icons share their path down to hicolor, so
// directory lists built from them show both a change of tree and a partly known path. The order
// here is the order the tests expect in the archive.
std::vector<debData> FourFiles(const std::string& exe, const std::string& icon256, const std::string& icon512,
                               const std::string& desktop) {
  return {{"/usr/local/bin/tavik", exe, 0755},
          {"/usr/share/icons/hicolor/256x256/apps/tavik.png", icon256, 0644},
          {"/usr/share/icons/hicolor/512x512/apps/tavik.png", icon512, 0644},
          {"/usr/share/applications/tavik.desktop", desktop, 0644}};
}

TEST(DebDataDirsTest, EveryDirectoryFollowsItsParent) {
  struct Case {
    std::vector<debData> files;
    std::vector<std::string> want;
  };
  // In the first case the 512x512 icon adds only two directories, because usr/share/icons/hicolor
  // came in with the 256x256 one. In the last, /top lies directly below the root and adds none.
  const Case cases[] = {
      {FourFiles("a", "b", "c", "d"),
       {"usr", "usr/local", "usr/local/bin", "usr/share", "usr/share/icons", "usr/share/icons/hicolor",
        "usr/share/icons/hicolor/256x256", "usr/share/icons/hicolor/256x256/apps",
        "usr/share/icons/hicolor/512x512", "usr/share/icons/hicolor/512x512/apps", "usr/share/applications"}},
      {{{"/usr/local/bin/tavik", "a", 0755}, {"/usr/share/applications/tavik.desktop", "d", 0644}},
       {"usr", "usr/local", "usr/local/bin", "usr/share", "usr/share/applications"}},
      // A later file deeper in an existing tree adds only what is new.
      {{{"/opt/x", "a", 0644}, {"/opt/a/b/c", "b", 0644}, {"/top", "c", 0644}}, {"opt", "opt/a", "opt/a/b"}},
  };
  // ElementsAreArray compares the order too, so a parent listed after its child fails as surely as
  // a missing one.
  for (const Case& c : cases) EXPECT_THAT(debDataDirs(c.files), ElementsAreArray(c.want));
}

TEST(DebControlTest, OptionalLinesAndDescriptionContinuation) {
  // Empty depends and recommends must leave out their lines altogether, not write a field without
  // a value.
  EXPECT_EQ(debControl("tavik", "0.1.4", "amd64", "T <t@example.com>", "", "", "One line"),
            "Package: tavik\nVersion: 0.1.4\nSection: video\nPriority: optional\nArchitecture: amd64\n"
            "Maintainer: T <t@example.com>\nDescription: One line\n");
  // The description covers both ways to an empty line: the doubled break in the middle and the
  // break at the end each become " .".
  EXPECT_EQ(debControl("p", "1", "arm64", "m", "libc6", "ffmpeg", "Short\nLong one\n\nLong two\n"),
            "Package: p\nVersion: 1\nSection: video\nPriority: optional\nArchitecture: arm64\nMaintainer: m\n"
            "Depends: libc6\nRecommends: ffmpeg\nDescription: Short\n Long one\n .\n Long two\n .\n");
  // Recommends is written without Depends, which shows that the two conditions don't hang on each
  // other.
  std::string only_rec = debControl("p", "1", "a", "m", "", "ffmpeg", "d");
  EXPECT_THAT(only_rec, HasSubstr("Recommends: ffmpeg\n"));
  EXPECT_THAT(only_rec, Not(HasSubstr("Depends")));
}

TEST(WriteArTest, HeaderFieldsPaddingAndNameLimit) {
  struct Case {
    std::string name;
    std::string data;
    std::string want_header;
  };
  // Each expected header is 60 bytes: the name with its "/" padded to 16, the time to 12, owner
  // and group to 6 each, the mode to 8, the size to 10, then the two end bytes. The data lengths
  // 4, 3 and 0 cover even, odd and empty members.
  const Case cases[] = {
      {"debian-binary", "2.0\n", "debian-binary/  1700000000  0     0     100644  4         `\n"},
      {"data.tar.gz", "odd", "data.tar.gz/    1700000000  0     0     100644  3         `\n"},
      // Sixteen bytes fill the name field; the time overwrites the "/".
      {"abcdefghijklmnop", "", "abcdefghijklmnop1700000000  0     0     100644  0         `\n"},
  };
  for (const Case& c : cases) {
    std::string out;
    ASSERT_TRUE(writeAr(archive::StringSink(out), c.name, c.data, 1700000000));
    // Stops here if the header is short, since substr(60) throws when the string has fewer than 60
    // bytes.
    ASSERT_GE(out.size(), 60u);
    EXPECT_EQ(out.substr(0, 60), c.want_header);
    // The expression repeats the padding rule: "odd" must be followed by one "\n", while "2.0\n"
    // and the empty member end with their data.
    EXPECT_EQ(out.substr(60), c.data + (c.data.size() % 2 ? "\n" : "")) << c.name;
  }
  std::string out;
  // Seventeen bytes, one more than the limit. The sink must stay empty, because a header written
  // before the refusal would leave a broken archive behind.
  auto r = writeAr(archive::StringSink(out), "abcdefghijklmnopq", "x", 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "ar 成员名过长: abcdefghijklmnopq");
  EXPECT_TRUE(out.empty());
}

TEST(Md5FileTest, MatchesTheReferenceTool) {
  testsupport::TempDir dir;
  ASSERT_TRUE(WriteFile(dir.Join("f"), std::string(100000, 'q') + "tail"));
  auto sum = md5File(dir.Join("f"));
  ASSERT_TRUE(sum);
  // Rebuilds the line md5sum prints, sum, two spaces, path and line break, so the comparison
  // covers lower case and length as well as the digest.
  EXPECT_EQ(*sum + "  " + dir.Join("f") + "\n", MustRun("md5sum", {dir.Join("f")}));
  auto missing = md5File(dir.Join("none"));
  ASSERT_FALSE(missing);
  // The read error must come through unchanged in kind, so that a caller can still tell a missing
  // file from other failures.
  EXPECT_TRUE(IsNotExist(missing.error()));
}

std::string Png(int size) {
  image::Image img(size, size);
  // Red follows the column modulo 256, so column 256 of the larger image starts again at 0. The
  // two sizes give different files, so a mix-up of the icons shows when their bytes are compared.
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) img.Set(x, y, {static_cast<uint8_t>(x), 40, 60, 255});
  return *image::EncodePNG(img);
}

// Holds two continuation lines and no final break. SetUpTestSuite adds the break, which is why the
// reader's output is expected to end with a " ." line.
constexpr std::string_view kDescription =
    "Tavik 本地视频索引服务（桌面窗口版）\n"
    "对指定目录视频建索引（转写+帧网格+画面描述），经 MCP 交给 AI 助手检索分析；\n"
    "本包提供桌面窗口形态（tavik desktop）与完整命令行。";

// One package, built once, read by every real reader below.
class DebPackageTest : public testing::Test {
 protected:
  // Runs once before the first test of the suite. The directory has to exist before Files() is
  // called, since that builds its paths from dir_.
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir;
    ASSERT_TRUE(WriteFile(dir_->Join("tavik"), "#!/bin/sh\necho tavik\n", 0755));
    ASSERT_TRUE(WriteFile(dir_->Join("256.png"), Png(256)));
    ASSERT_TRUE(WriteFile(dir_->Join("512.png"), Png(512)));
    ASSERT_TRUE(WriteFile(dir_->Join("tavik.desktop"),
                          "[Desktop Entry]\nType=Application\nName=Tavik\nExec=tavik desktop\nIcon=tavik\n"
                          "Categories=AudioVideo;Video;\n"));
    deb_ = dir_->Join("tavik_0.1.4_amd64.deb");
    // Depends is set and Recommends is empty, so one package shows an optional field both present
    // and absent.
    auto r = writeDebPackage(deb_, Files(), "tavik", "0.1.4", "amd64", "Tavik Team <team@example.com>",
                             "libc6", "", std::string(kDescription) + "\n");
    ASSERT_TRUE(r) << r.error().message();
  }
  static void TearDownTestSuite() {
    // Deleted here and not by a static destructor, so the directory goes away when the suite ends,
    // after the last test that uses deb_.
    delete dir_;
    dir_ = nullptr;
  }
  static std::vector<debData> Files() {
    return FourFiles(dir_->Join("tavik"), dir_->Join("256.png"), dir_->Join("512.png"),
                     dir_->Join("tavik.desktop"));
  }

  static testsupport::TempDir* dir_;
  static std::string deb_;
};
testsupport::TempDir* DebPackageTest::dir_ = nullptr;
std::string DebPackageTest::deb_;

TEST_F(DebPackageTest, ArMembersInOrderWithoutPaddingAfterTheVersion) {
  EXPECT_EQ(MustRun("ar", {"t", deb_}), "debian-binary\ncontrol.tar.gz\ndata.tar.gz\n");
  // The offsets follow from the layout: 8 bytes of magic and a 60-byte header put the first data
  // at 68; its 4 bytes end at 72, where the second header begins.
  auto bytes = ReadFile(deb_);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->substr(0, 8), "!<arch>\n");
  // "debian-binary" is 4 bytes: the next header follows at once.
  EXPECT_EQ(bytes->substr(68, 4), "2.0\n");
  EXPECT_EQ(bytes->substr(72, 15), "control.tar.gz/");
  // One time for all three members.
  std::string t1 = bytes->substr(8 + 16, 12);
  // The time field lies 16 bytes into a header and is 12 wide, hence 72 + 16 for the second
  // member.
  EXPECT_EQ(bytes->substr(72 + 16, 12), t1);
  struct stat st {};
  ASSERT_EQ(::stat(deb_.c_str(), &st), 0);
  // umask can be read only by setting it, so it is set to 0 and put back at once. The expected
  // mode then holds under whatever umask the tests run with.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(DebPackageTest, DpkgDebReadsEveryField) {
  std::string info = MustRun("dpkg-deb", {"--info", deb_});
  // dpkg-deb --info indents the control file by one space, so field names appear after one space
  // and continuation lines after two.
  for (const char* line : {" Package: tavik\n", " Version: 0.1.4\n", " Section: video\n", " Priority: optional\n",
                           " Architecture: amd64\n", " Maintainer: Tavik Team <team@example.com>\n",
                           " Depends: libc6\n",
                           " Description: Tavik 本地视频索引服务（桌面窗口版）\n"
                           "  对指定目录视频建索引（转写+帧网格+画面描述），经 MCP 交给 AI 助手检索分析；\n"
                           "  本包提供桌面窗口形态（tavik desktop）与完整命令行。\n  .\n"}) {
    EXPECT_THAT(info, HasSubstr(line));
  }
  // An empty value must leave no trace of the field, not even its name.
  EXPECT_THAT(info, Not(HasSubstr("Recommends")));
  EXPECT_EQ(MustRun("dpkg-deb", {"--field", deb_, "Depends"}), "libc6\n");
}

TEST_F(DebPackageTest, ContentsOwnersModesAndOrder) {
  std::vector<std::string> got;
  for (const std::string& line : Split(MustRun("dpkg-deb", {"--contents", deb_}), "\n")) {
    if (line.empty()) continue;
    auto f = Fields(line);
    ASSERT_GE(f.size(), 6u) << line;
    // A listing line splits into mode, owner/group, size, date, time and name. Size, date and time
    // are dropped, since the time changes with each run.
    got.push_back(f[0] + " " + f[1] + " " + f.back());
  }
  // ElementsAre fixes the whole order: first the directories, parents before children, then the
  // files as the caller gave them. Owners show as 0/0 because the archive carries numbers and no
  // user or group names.
  EXPECT_THAT(got, ElementsAre("drwxr-xr-x 0/0 usr", "drwxr-xr-x 0/0 usr/local", "drwxr-xr-x 0/0 usr/local/bin",
                               "drwxr-xr-x 0/0 usr/share", "drwxr-xr-x 0/0 usr/share/icons",
                               "drwxr-xr-x 0/0 usr/share/icons/hicolor",
                               "drwxr-xr-x 0/0 usr/share/icons/hicolor/256x256",
                               "drwxr-xr-x 0/0 usr/share/icons/hicolor/256x256/apps",
                               "drwxr-xr-x 0/0 usr/share/icons/hicolor/512x512",
                               "drwxr-xr-x 0/0 usr/share/icons/hicolor/512x512/apps",
                               "drwxr-xr-x 0/0 usr/share/applications", "-rwxr-xr-x 0/0 usr/local/bin/tavik",
                               "-rw-r--r-- 0/0 usr/share/icons/hicolor/256x256/apps/tavik.png",
                               "-rw-r--r-- 0/0 usr/share/icons/hicolor/512x512/apps/tavik.png",
                               "-rw-r--r-- 0/0 usr/share/applications/tavik.desktop"));
}

TEST_F(DebPackageTest, WithoutIconsOrOptionalFields) {
  const std::string deb = dir_->Join("plain.deb");
  // Only two files and no optional fields: the icon directories must disappear from the listing
  // along with the icons.
  auto r = writeDebPackage(deb,
                           {{"/usr/local/bin/tavik", dir_->Join("tavik"), 0755},
                            {"/usr/share/applications/tavik.desktop", dir_->Join("tavik.desktop"), 0644}},
                           "tavik", "0.1.4", "amd64", "Tavik <t@example.com>", "", "", "Tavik");
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::string> names;
  for (const std::string& line : Split(MustRun("dpkg-deb", {"--contents", deb}), "\n")) {
    if (!line.empty()) names.push_back(Fields(line).back());
  }
  EXPECT_THAT(names, ElementsAre("usr", "usr/local", "usr/local/bin", "usr/share", "usr/share/applications",
                                 "usr/local/bin/tavik", "usr/share/applications/tavik.desktop"));
  std::string info = MustRun("dpkg-deb", {"--info", deb});
  EXPECT_THAT(info, Not(HasSubstr("Depends")));
  EXPECT_THAT(info, Not(HasSubstr("Recommends")));
  EXPECT_THAT(info, HasSubstr(" Description: Tavik\n"));
}

TEST_F(DebPackageTest, TarMembersHaveBareNamesAndNoExtendedHeaders) {
  testsupport::TempDir out;
  MustRun("ar", {"x", deb_}, out.path());
  // A failed assert ends the script with an error status. It checks that no entry needs a pax
  // header and that user and group names are empty, and the printed names feed the checks below.
  std::string got = MustRun("/usr/bin/python3", {"-c", R"(
import sys, tarfile
for f in sys.argv[1:]:
    with tarfile.open(f) as t:
        for m in t.getmembers():
            assert m.pax_headers == {} and m.uname == '' and m.gname == '', m.name
            print(m.name)
)", out.Join("control.tar.gz"), out.Join("data.tar.gz")});
  std::vector<std::string> names = Split(got, "\n");
  // Splitting at line breaks leaves an empty last element; it passes the prefix checks below.
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names[0], "control");
  EXPECT_EQ(names[1], "md5sums");
  for (const std::string& n : names) {
    EXPECT_FALSE(n.starts_with("/") || n.starts_with("./")) << n;
  }
  auto gz = ReadFile(out.Join("data.tar.gz"));
  ASSERT_TRUE(gz);
  // Byte 3 of a gzip header holds the flags, where 0 means no stored file name, comment or extra
  // field. Bytes 4 to 7 hold the time, and 0 means none is given.
  EXPECT_EQ((*gz)[3], 0);
  EXPECT_EQ(gz->substr(4, 4), std::string(4, '\0'));
}

TEST_F(DebPackageTest, ExtractedFilesMatchTheChecksumList) {
  testsupport::TempDir out;
  // -x unpacks the data archive and -e the control archive. The control files go to a
  // subdirectory, so the tree above it matches the names in md5sums.
  MustRun("dpkg-deb", {"-x", deb_, out.path()});
  MustRun("dpkg-deb", {"-e", deb_, out.Join("DEBIAN")});
  auto sums = ReadFile(out.Join("DEBIAN/md5sums"));
  ASSERT_TRUE(sums);
  // The caller's order.
  EXPECT_THAT(*sums, testing::StartsWith(*md5File(dir_->Join("tavik")) + "  usr/local/bin/tavik\n"));
  // md5sum -c looks names up from its working directory, so it runs in the extracted root, where
  // "usr/..." leads to the files.
  EXPECT_THAT(MustRun("md5sum", {"-c", out.Join("DEBIAN/md5sums")}, out.path()),
              HasSubstr("usr/share/applications/tavik.desktop: OK"));
  EXPECT_EQ(*ReadFile(out.Join("usr/local/bin/tavik")), *ReadFile(dir_->Join("tavik")));
}

TEST_F(DebPackageTest, DpkgUnpacksIntoAnEmptyRoot) {
  testsupport::TempDir root;
  // The least dpkg needs for a database: its info and updates directories and an empty status
  // file, which means that no package is installed.
  ASSERT_TRUE(MakeDirs(root.Join("var/lib/dpkg/info")));
  ASSERT_TRUE(MakeDirs(root.Join("var/lib/dpkg/updates")));
  ASSERT_TRUE(WriteFile(root.Join("var/lib/dpkg/status"), ""));
  ASSERT_TRUE(WriteFile(root.Join("var/lib/dpkg/available"), ""));
  // --force-depends is needed because libc6 isn't installed in the empty root, and
  // --force-not-root lets the test run as an ordinary user. --unpack stops before configuration.
  MustRun("dpkg", {"--root=" + root.path(), "--log=/dev/null", "--force-depends", "--force-not-root",
                   "--unpack", deb_});
  struct stat st {};
  ASSERT_EQ(::stat(root.Join("usr/local/bin/tavik").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(*ReadFile(root.Join("usr/share/icons/hicolor/512x512/apps/tavik.png")),
            *ReadFile(dir_->Join("512.png")));
}

// The names in a package's control archive.
std::vector<std::string> ControlMembers(const std::string& deb) {
  // The path is passed as $1, with "sh" as $0, so the shell never parses it as code. Trimming the
  // final line break keeps Split from adding an empty name.
  return Split(std::string(strings::TrimSpace(MustRun("sh", {"-c", "dpkg-deb --ctrl-tarfile \"$1\" | tar t", "sh", deb}))),
               "\n");
}

// A package with files below /usr/local carries a postrm that puts back
// base-files' directories there; one elsewhere carries none.
TEST_F(DebPackageTest, PostrmOnlyForFilesBelowUsrLocal) {
  // The shared package installs below /usr/local/bin, so its control archive must list postrm
  // after the two fixed members.
  EXPECT_THAT(ControlMembers(deb_), ElementsAre("control", "md5sums", "postrm"));
  testsupport::TempDir out;
  MustRun("dpkg-deb", {"-e", deb_, out.path()});
  struct stat st {};
  ASSERT_EQ(::stat(out.Join("postrm").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  const std::string postrm = *ReadFile(out.Join("postrm"));
  EXPECT_TRUE(postrm.starts_with("#!/bin/sh\n")) << postrm;
  // The shared package also has directories below /usr/share; the closed list up to "; do" shows
  // that none of them got in.
  EXPECT_THAT(postrm, HasSubstr("for d in /usr/local /usr/local/bin; do\n")) << postrm;
  // -n parses the script without running it, which catches a quoting mistake in the C++ string
  // without touching the system.
  MustRun("sh", {"-n", out.Join("postrm")});

  // Only base-files' own directories, parents first: not the package's
  // private one, nor /usr/share.
  EXPECT_THAT(debPostrm({{"/usr/local/lib/tavik/vec0.so", "v", 0644}, {"/usr/local/bin/tavik", "t", 0755},
                         {"/usr/share/applications/tavik.desktop", "d", 0644}}),
              HasSubstr("for d in /usr/local /usr/local/lib /usr/local/bin; do\n"));
  // Neither tree reaches /usr/local. An empty result is what makes writeDebPackage leave the
  // member out, as the package built next shows.
  EXPECT_EQ(debPostrm({{"/opt/tavik/bin/tavik", "t", 0755}, {"/usr/share/doc/tavik/README", "r", 0644}}), "");

  const std::string opt = dir_->Join("opt.deb");
  ASSERT_TRUE(writeDebPackage(opt, {{"/opt/tavik/tavik", dir_->Join("tavik"), 0755}}, "tavik", "0.1.4", "amd64",
                              "m", "", "", "d"));
  EXPECT_THAT(ControlMembers(opt), ElementsAre("control", "md5sums"));
}

// Installed and removed with dpkg in a root of its own that has base-files'
// /usr/local directories, plain and with the staff group that
// /etc/staff-group-for-usr-local asks for: removal takes the package's
// files and its private directory, and leaves those directories as they
// were. The maintainer script runs outside the root (DPKG_ROOT).
TEST_F(DebPackageTest, RemovalLeavesTheSystemsUsrLocalDirectories) {
  // Setting group ownership and a real dpkg installation need root, so the test is skipped for
  // other users and not failed.
  if (::geteuid() != 0) GTEST_SKIP() << "dpkg installs as root";
  auto lib = dir_->Join("vec0.so");
  ASSERT_TRUE(WriteFile(lib, "module"));
  const std::string deb = dir_->Join("usr-local.deb");
  ASSERT_TRUE(writeDebPackage(deb,
                              {{"/usr/local/bin/tavik", dir_->Join("tavik"), 0755},
                               {"/usr/local/lib/tavik/vec0.so", lib, 0644},
                               {"/usr/share/applications/tavik.desktop", dir_->Join("tavik.desktop"), 0644}},
                              "tavik", "0.1.4", "amd64", "m", "libc6", "", "d"));
  // dpkg looks for helper programs on PATH and stops when some are missing; several live in the
  // sbin directories, which a test environment may not include.
  const std::vector<std::pair<std::string, std::optional<std::string>>> path = {
      {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
  const struct group* staff_group = ::getgrnam("staff");
  ASSERT_NE(staff_group, nullptr);
  // The number is copied because getgrnam returns storage that a later call may overwrite.
  const gid_t staff_gid = staff_group->gr_gid;
  for (bool staff : {false, true}) {
    SCOPED_TRACE(staff ? "staff" : "plain");
    testsupport::TempDir root;
    for (const char* d : {"var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers", "etc"}) {
      ASSERT_TRUE(MakeDirs(root.Join(d)));
    }
    ASSERT_TRUE(WriteFile(root.Join("var/lib/dpkg/status"), ""));
    ASSERT_TRUE(WriteFile(root.Join("var/lib/dpkg/available"), ""));
    if (staff) {
      ASSERT_TRUE(WriteFile(root.Join("etc/staff-group-for-usr-local"), ""));
    }
    const uint32_t want_mode = staff ? 02775 : 0755;
    // usr/local/share gets no file from the package, so it shows that a directory the package
    // doesn't list is left alone too.
    const std::vector<std::string> dirs = {"usr/local", "usr/local/bin", "usr/local/lib", "usr/local/share"};
    for (const std::string& d : dirs) {
      ASSERT_TRUE(MakeDirs(root.Join(d)));
      if (staff) {
        ASSERT_EQ(::chown(root.Join(d).c_str(), 0, staff_gid), 0);
      }
      // The mode is set explicitly because the one a new directory gets depends on the umask. The
      // check at the end needs an exact starting state.
      ASSERT_EQ(::chmod(root.Join(d).c_str(), want_mode), 0);
    }
    // The test root holds no shell, so a script run by chroot into it couldn't start.
    // --force-script-chrootless runs it outside and hands it the root in DPKG_ROOT.
    const std::vector<std::string> dpkg = {"--root=" + root.path(), "--log=/dev/null", "--force-script-chrootless"};
    auto run = [&](std::vector<std::string> args) {
      // `args` is taken by value, so the shared options can be put in front of it without changing
      // the caller's list.
      args.insert(args.begin(), dpkg.begin(), dpkg.end());
      process::Outcome out = process::Run(
          {.program = "dpkg", .args = args, .env = path, .output = process::Output::kCombined}, {});
      EXPECT_TRUE(out.ok()) << Join(args, " ") << "\n" << out.stdout_text;
    };
    // --install also configures the package, and libc6 is unknown to this database, hence
    // --force-depends.
    run({"--force-depends", "--install", deb});
    ASSERT_TRUE(ExistsNotDir(root.Join("usr/local/lib/tavik/vec0.so")));
    // Removal empties usr/local/bin and usr/local/lib, the case in which dpkg deletes the
    // directories and postrm has to make them again.
    run({"--remove", "tavik"});
    EXPECT_FALSE(EntryExists(root.Join("usr/local/bin/tavik")));
    EXPECT_FALSE(EntryExists(root.Join("usr/local/lib/tavik")));
    run({"--purge", "tavik"});
    for (const std::string& d : dirs) {
      struct stat st {};
      ASSERT_EQ(::stat(root.Join(d).c_str(), &st), 0) << d;
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << d;
      // The mask 07777 includes the setgid bit; with 0777 a directory restored as 0775 would pass
      // for 02775.
      EXPECT_EQ(st.st_mode & 07777, want_mode) << d;
      EXPECT_EQ(st.st_uid, 0u) << d;
      EXPECT_EQ(st.st_gid, staff ? staff_gid : 0u) << d;
    }
  }
}

TEST_F(DebPackageTest, LintianRaisesOnlyTheTagsOfThisLayout) {
  process::Outcome out = RunTool("lintian", {"--no-tag-display-limit", deb_});
  // Tags a package of a program installed under /usr/local without Debian's
  // documentation files must raise.
  const std::set<std::string> allowed = {"dir-in-usr-local", "file-in-usr-local", "no-copyright-file",
                                         "no-changelog", "description-starts-with-package-name"};
  int errors = 0;
  for (const std::string& line : Split(out.stdout_text, "\n")) {
    // Error lines read "E: package: tag ...", so the tag is the third field. Warnings and other
    // output are passed over.
    if (!line.starts_with("E: ")) continue;
    auto f = Fields(line);
    ASSERT_GE(f.size(), 3u) << line;
    ++errors;
    EXPECT_TRUE(allowed.contains(f[2])) << out.stdout_text;
  }
  // Without this check a run that printed nothing, such as one where lintian is missing, would
  // pass the loop unnoticed.
  EXPECT_GT(errors, 0) << out.stdout_text;  // lintian did look at it
  EXPECT_THAT(out.stdout_text, Not(HasSubstr("tar-errors")));
  EXPECT_THAT(out.stdout_text, Not(HasSubstr("corrupted")));
}

TEST(DebPackageFailureTest, FirstUnreadableSourceIsTheError) {
  testsupport::TempDir dir;
  ASSERT_TRUE(WriteFile(dir.Join("ok"), "x"));
  // Two sources are missing, so the message tells which was met first. The checksum loop goes
  // through the files in order and stops at missing1, before an archive is built.
  auto r = writeDebPackage(dir.Join("p.deb"),
                           {{"/a", dir.Join("ok"), 0644}, {"/b", dir.Join("missing1"), 0644},
                            {"/c", dir.Join("missing2"), 0644}},
                           "p", "1", "all", "m", "", "", "d");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open " + dir.Join("missing1") + ": no such file or directory");
  // The failure comes before writeOutputFile is called, so not even an empty package may appear.
  EXPECT_FALSE(std::filesystem::exists(dir.Join("p.deb")));
}

TEST(DebPackageFailureTest, UnwritableOutput) {
  testsupport::TempDir dir;
  ASSERT_TRUE(WriteFile(dir.Join("ok"), "x"));
  // The source can be read, so the error can only come from the output, whose parent directory
  // doesn't exist.
  auto r = writeDebPackage(dir.Join("no/such/dir/p.deb"), {{"/a", dir.Join("ok"), 0644}}, "p", "1", "all", "m",
                           "", "", "d");
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsNotExist(r.error())) << r.error().message();

  // A device that takes no bytes: the write error comes back.
  auto full = writeDebPackage("/dev/full", {{"/a", dir.Join("ok"), 0644}}, "p", "1", "all", "m", "", "", "d");
  // /dev/full can be opened but answers each write with "no space left", so this failure arises
  // while writing and not while opening.
  ASSERT_FALSE(full);
  EXPECT_THAT(full.error().message(), HasSubstr("no space left on device"));
}

}  // namespace
}  // namespace tavik::package
