#include "app/package/disk_image.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/package/app_bundle.h"
#include "app/package/copy_tree.h"
#include "app/package/testing/stand_ins.h"
#include "base/file.h"
#include "base/owned_fd.h"
#include "base/path.h"
#include "base/strings.h"
#include "platform/process/process.h"
#include "tests/support/programs.h"

namespace tavik::package {
namespace {

using fakes::Call;
using fakes::StandIns;
using testsupport::MustRun;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

// lstat reports on a link itself, not on its target. When it fails, the zeroed struct makes the
// result 0 and the test goes on with a recorded failure.
uint32_t LstatMode(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The names in `dir`, sorted.
std::vector<std::string> FolderListing(const std::string& dir) {
  std::vector<std::string> names;
  // The iterator gives names in no fixed order, hence the sort. It also yields names that begin
  // with a dot, so a left-over ".Tavik.dmg.tmp-" folder shows up in the listing.
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// An offline asset bundle as the package command stages it: an executable,
// nested folders and bundle.json.
std::string MakeBundle(const testsupport::TempDir& dir) {
  const std::string b = dir.Join("bundled");
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns a string. The modes below differ on purpose: copyTree has to keep 0700, 0640 and
  // 0600 on files, while the zip turns them into 0755 or 0644.
  EXPECT_TRUE(MakeDirs(b + "/ffmpeg/bin"));
  EXPECT_TRUE(MakeDirs(b + "/models/asr/deep"));
  EXPECT_TRUE(WriteFile(b + "/ffmpeg/bin/ffmpeg", "#!/bin/sh\necho ff\n", 0700));
  EXPECT_TRUE(WriteFile(b + "/models/asr/deep/model.onnx", std::string(70000, 'm'), 0640));
  EXPECT_TRUE(WriteFile(b + "/models/asr/tokens.txt", "a\nb\n", 0644));
  EXPECT_TRUE(WriteFile(b + "/bundle.json", "{\n  \"schema\": 1\n}", 0600));
  // Owner-only folders still arrive as 0755.
  EXPECT_EQ(::chmod((b + "/models").c_str(), 0700), 0);
  return b;
}

std::vector<std::string> WalkOrder(const std::string& root) {
  std::vector<std::string> rels;
  // The callback accepts each entry, so the walk runs to its end and the list includes folders as
  // well as files, with the root itself as ".".
  auto r = walkTree(root, [&](const std::string&, const std::string& rel, const struct stat&) -> Result<void> {
    rels.push_back(rel);
    return {};
  });
  EXPECT_TRUE(r) << r.error().message();
  return rels;
}

TEST(CopyTreeTest, WalkOrderIsByteSortedDepthFirst) {
  testsupport::TempDir dir;
  const std::string b = MakeBundle(dir);
  ASSERT_TRUE(WriteFile(b + "/Zeta", "upper case sorts first"));
  ASSERT_TRUE(WriteFile(b + "/models.txt", "after the models folder's contents"));
  // Names are compared within one folder, not as whole paths. "Zeta" comes first because 'Z' is a
  // smaller byte than 'b'. As whole paths "models.txt" would sort before "models/asr", since '.'
  // is 0x2E and '/' is 0x2F, but here "models" is a prefix of "models.txt", so the folder and its
  // contents come first.
  EXPECT_THAT(WalkOrder(b), ElementsAre(".", "Zeta", "bundle.json", "ffmpeg", "ffmpeg/bin", "ffmpeg/bin/ffmpeg",
                                        "models", "models/asr", "models/asr/deep", "models/asr/deep/model.onnx",
                                        "models/asr/tokens.txt", "models.txt"));
}

TEST(CopyTreeTest, CopiesContentsWithModes) {
  testsupport::TempDir dir;
  const std::string b = MakeBundle(dir);
  // The parent "out" does not exist yet, so copyTree has to make the missing folders above its
  // target too.
  const std::string out = dir.Join("out/bundled");
  ASSERT_TRUE(copyTree(b, out));
  EXPECT_EQ(WalkOrder(out), WalkOrder(b));
  struct Want {
    std::string rel;
    uint32_t mode;
  };
  // The empty path is the copy's root. Folders arrive as 0755 whatever they were, as "/models"
  // with its 0700 shows, while files keep their own bits.
  for (const Want& w : {Want{"", 0755}, Want{"/models", 0755}, Want{"/models/asr/deep", 0755},
                        Want{"/ffmpeg/bin/ffmpeg", 0700}, Want{"/models/asr/deep/model.onnx", 0640},
                        Want{"/bundle.json", 0600}}) {
    EXPECT_EQ(LstatMode(out + w.rel), w.mode) << w.rel;
  }
  EXPECT_EQ(*ReadFile(out + "/models/asr/deep/model.onnx"), *ReadFile(b + "/models/asr/deep/model.onnx"));
  EXPECT_EQ(*ReadFile(out + "/bundle.json"), *ReadFile(b + "/bundle.json"));
}

TEST(CopyTreeTest, RefusesLinksAndSpecialFiles) {
  testsupport::TempDir dir;
  ASSERT_TRUE(MakeDirs(dir.Join("elsewhere")));
  ASSERT_TRUE(WriteFile(dir.Join("elsewhere/secret"), "not to be copied"));
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
  };
  // An ASSERT inside one of these lambdas leaves just the lambda. A failed setup step is still
  // recorded as a failure, but the loop below carries on with that case.
  const Case cases[] = {
      {"link", [&](const std::string& p) { ASSERT_EQ(::symlink(dir.Join("elsewhere/secret").c_str(), p.c_str()), 0); }},
      {"dirlink", [&](const std::string& p) { ASSERT_EQ(::symlink(dir.Join("elsewhere").c_str(), p.c_str()), 0); }},
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
      {"sock",
       [](const std::string& p) {
         OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         // Copying one byte less than the array holds leaves the last byte of the zeroed struct as
         // the terminator. bind then creates the socket's entry in the folder, and that entry
         // stays after the descriptor is closed.
         std::strncpy(addr.sun_path, p.c_str(), sizeof(addr.sun_path) - 1);
         ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string src = dir.Join("src-" + c.name);
    ASSERT_TRUE(MakeDirs(src));
    // A plain file whose name sorts before each of the refused ones, so the tree also holds
    // something that may be copied.
    ASSERT_TRUE(WriteFile(src + "/a.txt", "a"));
    c.make(src + "/" + c.name);
    const std::string dst = dir.Join("dst-" + c.name);
    auto r = copyTree(src, dst);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "不允许符号链接/特殊文件: " + src + "/" + c.name);
    // If "dirlink" were followed, the file behind it would turn up here. The next check also
    // catches a link copied as a link, because exists() follows it to a target that is there.
    EXPECT_FALSE(std::filesystem::exists(dst + "/" + c.name + "/secret"));
    EXPECT_FALSE(std::filesystem::exists(dst + "/" + c.name));
  }
  auto missing = copyTree(dir.Join("nope"), dir.Join("dst"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "lstat " + dir.Join("nope") + ": no such file or directory");
  // The error keeps its cause as well as its text, so callers can test for a missing source
  // without parsing the message.
  EXPECT_TRUE(IsNotExist(missing.error()));
}

// zipfile's view: name, mode, bytes' MD5 per entry, in order.
std::string PythonZipListing(const std::string& zip) {
  // The upper 16 bits of external_attr hold the Unix mode, and create_system 3 means Unix. z.read
  // unpacks the entry and checks its CRC, so a damaged entry raises an error here instead of
  // printing a size.
  return MustRun("/usr/bin/python3", {"-c", R"(
import sys, zipfile, hashlib
with zipfile.ZipFile(sys.argv[1]) as z:
    for i in z.infolist():
        print(i.filename, oct(i.external_attr >> 16 & 0o777), i.create_system, i.date_time[0], len(z.read(i)))
)", zip});
}

TEST(ZipPortableTest, OnlyTheExecutable) {
  testsupport::TempDir dir;
  ASSERT_TRUE(WriteFile(dir.Join("tavik.exe"), std::string(150000, 'Z') + "MZ end", 0644));
  const std::string zip = dir.Join("tavik-windows-amd64.zip");
  ASSERT_TRUE(buildZipPortable(zip, dir.Join("tavik.exe"), "", ""));
  std::string listing = MustRun("zipinfo", {"-l", zip});
  // 150000 filler bytes and the 6 of "MZ end" make 150006. The source file is 0644, yet the entry
  // is rwxr-xr-x, because the programs get a fixed 0755 and not the mode they have on disk.
  EXPECT_THAT(listing, HasSubstr("-rwxr-xr-x  2.0 unx   150006 bl"));
  // A zero DOS date reads as year 1980, month 0, day 0, so the entry carries no time from the
  // source file. "1 file," shows that empty GUI and bundle paths add no entries.
  EXPECT_THAT(listing, HasSubstr("defN 80-000-00 00:00 tavik.exe\n1 file,"));
  EXPECT_EQ(MustRun("unzip", {"-p", zip, "tavik.exe"}), *ReadFile(dir.Join("tavik.exe")));
  // The mask can be read only by setting it, so it is set to 0 and put back at once. The archive
  // is asked for with 0644 and the mask still applies: 022 leaves 0644, 077 leaves 0600.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(LstatMode(zip), 0644u & ~mask);
}

TEST(ZipPortableTest, GuiAndBundleInOrderWithModes) {
  testsupport::TempDir dir;
  const std::string b = MakeBundle(dir);
  ASSERT_TRUE(WriteFile(dir.Join("tavik.exe"), "cli", 0600));
  ASSERT_TRUE(WriteFile(dir.Join("tavik-gui.exe"), "gui", 0600));
  // A name that is not UTF-8 gets "_" for its bad bytes.
  ASSERT_TRUE(WriteFile(b + "/models/bad\xff\xfe.bin", "x", 0644));
  const std::string zip = dir.Join("p.zip");
  // An existing output is replaced, even one we may not write.
  ASSERT_TRUE(WriteFile(zip, "old junk", 0444));
  ASSERT_TRUE(buildZipPortable(zip, dir.Join("tavik.exe"), dir.Join("tavik-gui.exe"), b));
  // Programs come first, then the bundle in walk order, with no entries for folders. Any execute
  // bit gives 0755, so ffmpeg's 0700 becomes 0755, while 0640 and 0600 become 0644. The two bad
  // bytes in "bad\xff\xfe.bin" form one run and give a single "_".
  EXPECT_EQ(PythonZipListing(zip),
            "tavik.exe 0o755 3 1980 3\n"
            "tavik-gui.exe 0o755 3 1980 3\n"
            "resources/bundled/bundle.json 0o644 3 1980 17\n"
            "resources/bundled/ffmpeg/bin/ffmpeg 0o755 3 1980 18\n"
            "resources/bundled/models/asr/deep/model.onnx 0o644 3 1980 70000\n"
            "resources/bundled/models/asr/tokens.txt 0o644 3 1980 4\n"
            "resources/bundled/models/bad_.bin 0o644 3 1980 1\n");
  EXPECT_THAT(MustRun("unzip", {"-t", zip}), HasSubstr("No errors detected"));
}

TEST(ZipPortableTest, FailuresAreWrapped) {
  testsupport::TempDir dir;
  const std::string b = MakeBundle(dir);
  ASSERT_TRUE(WriteFile(dir.Join("tavik.exe"), "cli"));
  ASSERT_EQ(::symlink("/etc/passwd", (b + "/models/link").c_str()), 0);
  // "link" sorts after "asr" in the models folder, so the walk has already added several entries
  // when it meets the link. The failure therefore comes with the archive partly written.
  auto r = buildZipPortable(dir.Join("a.zip"), dir.Join("tavik.exe"), "", b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "打入随包资产: 不允许符号链接/特殊文件: " + b + "/models/link");
  // Nothing of the unfinished archive takes the output's name.
  EXPECT_FALSE(EntryExists(dir.Join("a.zip")));

  r = buildZipPortable(dir.Join("b.zip"), dir.Join("none.exe"), "", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "打入 tavik.exe: open " + dir.Join("none.exe") + ": no such file or directory");
  r = buildZipPortable(dir.Join("c.zip"), dir.Join("tavik.exe"), dir.Join("none-gui.exe"), "");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), testing::StartsWith("打入 tavik-gui.exe: open "));
  r = buildZipPortable(dir.Join("no/such/d.zip"), dir.Join("tavik.exe"), "", "");
  ASSERT_FALSE(r);
  // The executable exists, so the missing thing can only be the output's folder.
  EXPECT_TRUE(IsNotExist(r.error()));
}

TEST(ValidUTF8NameTest, RunsOfBadBytesBecomeOneUnderscore) {
  EXPECT_EQ(validUTF8Name("ok/名字.txt"), "ok/名字.txt");
  // The two bytes after "a" are one run and give one "_"; the lone lead byte at the end starts
  // another. The literal is split because "\xfeb" would be read as one longer hex escape.
  EXPECT_EQ(validUTF8Name("a\xff\xfe" "b\xc3"), "a_b_");
  // None of the three bytes of an encoded surrogate is valid alone or together, so the decoder
  // steps over them one at a time and the run still yields one "_".
  EXPECT_EQ(validUTF8Name("\xed\xa0\x80x"), "_x");  // a surrogate
}

// Stand-ins for the image tools, a bundle, an executable and a work folder.
class DiskImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetAppleCertHostForTesting("http://127.0.0.1:1");
    bundle_ = MakeBundle(dir_);
    work_ = dir_.Join("work");
    out_ = dir_.Join("dist/Tavik.dmg");
    ASSERT_TRUE(MakeDirs(dir_.Join("dist")));
    // The script writes to "$9", which is the image path only while buildDMG's hdiutil arguments
    // keep their number and order: create, -volname, Tavik, -srcfolder, the root, -format, UDZO,
    // -ov, image.
    tools_.Add("hdiutil", kHdiutil);
    // Fails only when the command line ends in ".dmg" and the file "dmg-fails" exists in the state
    // folder. Signing the app still succeeds then, so a test can make the image's signing fail by
    // itself.
    tools_.Add("codesign", "case \"$*\" in *.dmg) [ -f \"$STATE/dmg-fails\" ] && { echo 'dmg refused'; exit 1; };; esac\nexit 0");
    tools_.Add("xcrun", "case \"$1\" in notarytool) echo '  status: Accepted';; esac; exit 0");
    tools_.Add("spctl", "echo 'accepted'; exit 0");
  }
  // The scripts look only at whether the file exists, so it can be empty; removing it turns the
  // switch off again.
  void Switch(std::string_view name) { ASSERT_TRUE(WriteFile(path::Join(tools_.state(), name), "")); }

  // hdiutil notes whether its output was already there, then writes it.
  static constexpr std::string_view kHdiutil =
      "[ -e \"$9\" ] && echo yes > \"$STATE/existed\"; printf 'udzo image' > \"$9\"";

  // Where the last build had the image made: in a folder of its own beside
  // the output, under the output's name.
  std::string Image() const {
    // Takes the last argument of the latest hdiutil call, or gives an empty string when hdiutil
    // was not run.
    std::vector<Call> made = tools_.CallsOf("hdiutil");
    if (made.empty()) return "";
    const std::string image = made.back().back();
    EXPECT_THAT(image, testing::StartsWith(dir_.Join("dist/.Tavik.dmg.tmp-")));
    EXPECT_EQ(path::Base(image), "Tavik.dmg");
    return image;
  }

  Result<void> Build(bool with_bundle, bool notarize, AppleSigner& signer, std::string* printed) {
    ::testing::internal::CaptureStdout();
    // Runs in work_ without clearing it. A second build in the same test has to remove work_
    // first, or the Applications link left by the first one makes symlink fail. The output is
    // captured before the result is returned, so `printed` is set for failed builds too.
    auto r = buildDMG(out_, "exe bytes", "", work_, with_bundle ? bundle_ : "", notarize, signer, "0.1.4");
    *printed = ::testing::internal::GetCapturedStdout();
    return r;
  }
  std::vector<Call> AppSignings() const {
    std::vector<Call> out;
    // Matches the app folder itself, so signings of files inside the app are not counted.
    for (Call& c : tools_.CallsOf("codesign"))
      if (c.back() == work_ + "/dmg-root/Tavik.app") out.push_back(std::move(c));
    return out;
  }

  testsupport::TempDir dir_;
  StandIns tools_;
  std::string bundle_, work_, out_;
};

TEST_F(DiskImageTest, LayoutCommandsAndAdHocSigning) {
  ASSERT_TRUE(WriteFile(out_, "old image"));
  AppleSigner signer;
  std::string printed;
  auto r = Build(false, false, signer, &printed);
  ASSERT_TRUE(r) << r.error().message();
  const std::string root = work_ + "/dmg-root";
  EXPECT_EQ(std::filesystem::read_symlink(root + "/Applications").string(), "/Applications");
  EXPECT_THAT(*ReadFile(root + "/Tavik.app/Contents/Info.plist"), HasSubstr("com.tavik.desktop"));
  EXPECT_EQ(*ReadFile(root + "/Tavik.app/Contents/MacOS/tavik"), "exe bytes");
  // Without a bundle: no folder for it, and the app signed once.
  EXPECT_FALSE(std::filesystem::exists(root + "/Tavik.app/Contents/Resources/bundled"));
  EXPECT_EQ(AppSignings().size(), 1u);
  const std::string image = Image();
  EXPECT_EQ(tools_.CallsOf("hdiutil"), (std::vector<Call>{{"hdiutil", "create", "-volname", "Tavik", "-srcfolder",
                                                           root, "-format", "UDZO", "-ov", image}}));
  EXPECT_FALSE(std::filesystem::exists(path::Join(tools_.state(), "existed")));
  // The image took the output's place, its folder gone, and was signed there.
  EXPECT_EQ(tools_.Calls().back(), (Call{"codesign", "--force", "--sign", "-", out_}));
  EXPECT_EQ(*ReadFile(out_), "udzo image");
  EXPECT_THAT(FolderListing(dir_.Join("dist")), ElementsAre("Tavik.dmg"));
  EXPECT_THAT(tools_.CallsOf("xcrun"), IsEmpty());
  EXPECT_EQ(printed, "");
}

TEST_F(DiskImageTest, BundleInjectedAndTheAppSignedAgain) {
  AppleSigner signer;
  signer.Identity = "Developer ID Application: Test Co (ABCDE12345)";
  std::string printed;
  auto r = Build(true, false, signer, &printed);
  ASSERT_TRUE(r) << r.error().message();
  const std::string copied = work_ + "/dmg-root/Tavik.app/Contents/Resources/bundled";
  EXPECT_EQ(WalkOrder(copied), WalkOrder(bundle_));
  EXPECT_EQ(*ReadFile(copied + "/models/asr/deep/model.onnx"), *ReadFile(bundle_ + "/models/asr/deep/model.onnx"));
  // buildApp signs once, and the injection signs again because files added to a signed app no
  // longer match its seal.
  EXPECT_EQ(AppSignings().size(), 2u);
  EXPECT_EQ(tools_.Calls().back(),
            (Call{"codesign", "--force", "--timestamp", "--sign", signer.Identity, out_}));
}

TEST_F(DiskImageTest, NotarisedInOrder) {
  AppleSigner signer;
  signer.AppleAccount = "me@example.com";
  signer.ApplePassword = "pw";
  signer.TeamID = "ABCDE12345";
  std::string printed;
  auto r = Build(false, true, signer, &printed);
  ASSERT_TRUE(r) << r.error().message();
  std::vector<Call> calls = tools_.Calls();
  // Guards the iterator below: with fewer than four calls, end() - 4 would point before the start.
  ASSERT_GE(calls.size(), 4u);
  std::vector<Call> tail(calls.end() - 4, calls.end());
  // The order matters: --wait holds the submission until Apple has decided, a ticket can be
  // stapled only after acceptance, and the Gatekeeper check comes last.
  EXPECT_EQ(tail, (std::vector<Call>{
                      {"codesign", "--force", "--sign", "-", out_},
                      {"xcrun", "notarytool", "submit", out_, "--apple-id", "me@example.com", "--password", "pw",
                       "--team-id", "ABCDE12345", "--wait"},
                      {"xcrun", "stapler", "staple", out_},
                      {"spctl", "-a", "-t", "open", "--context", "context:primary-signature", "-v", out_}}));
  EXPECT_EQ(*ReadFile(out_), "udzo image");
  EXPECT_EQ(printed,
            "==> 正在向 Apple 提交公证（notarytool submit，等待审核中...）: Tavik.dmg\n"
            "  ↳ Apple 公证审核通过（status: Accepted），开始装订票据（staple）...\n"
            "  ↳ Gatekeeper 评估通过: accepted\n"
            "✅ Apple 公证与票据装订完成: Tavik.dmg\n");

  // A notarisation failure fails the build, and the signed image it was
  // asked of stays at the output, which every step named.
  const std::pair<std::string, std::string> refusals[] = {
      {"notary refuses", "DMG 公证失败: "},
      {"no credentials", "DMG 公证失败: 缺少 Apple 公证凭据"},
  };
  tools_.Add("xcrun", "case \"$1\" in notarytool) echo '  status: Invalid'; exit 1;; esac; exit 0");
  for (const auto& [name, error_start] : refusals) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(RemoveAll(work_));
    ASSERT_TRUE(WriteFile(out_, "old image"));
    // Drops the calls of the previous build, so the loop over the calls below sees this build
    // alone.
    tools_.ClearCalls();
    AppleSigner none;
    r = Build(false, true, name == "no credentials" ? none : signer, &printed);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), testing::StartsWith(error_start));
    EXPECT_EQ(*ReadFile(out_), "udzo image");
    EXPECT_THAT(FolderListing(dir_.Join("dist")), ElementsAre("Tavik.dmg"));
    for (const Call& c : tools_.Calls()) {
      // hdiutil names the staged image and the app's signings name paths under work_, so neither
      // can name the output.
      if (c[0] == "hdiutil" || c.back().starts_with(work_ + "/")) continue;  // the app inside
      EXPECT_THAT(c, testing::Contains(out_)) << strings::Join(c, " ");
    }
  }
}

TEST_F(DiskImageTest, ImageSigningFailureWithAndWithoutTheSwitch) {
  Switch("dmg-fails");
  AppleSigner signer;
  // Credentials are complete, so the failure with notarisation on comes from the signing and not
  // from a missing account.
  signer.AppleAccount = "me@example.com";
  signer.ApplePassword = "pw";
  signer.TeamID = "ABCDE12345";
  std::string printed;
  auto r = Build(false, false, signer, &printed);
  ASSERT_TRUE(r) << r.error().message();
  // One newline comes from the tool's own output, the other from the warning's format string.
  EXPECT_EQ(printed, "⚠️  DMG 签名失败（降级为未签名）: codesign " + out_ + ": exit status 1: dmg refused\n\n");
  // Unsigned, the image is still the build's result.
  EXPECT_EQ(*ReadFile(out_), "udzo image");
  EXPECT_THAT(tools_.CallsOf("xcrun"), IsEmpty());

  ASSERT_TRUE(RemoveAll(work_));
  r = Build(false, true, signer, &printed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "DMG 签名失败，无法公证: codesign " + out_ + ": exit status 1: dmg refused\n");
  EXPECT_THAT(tools_.CallsOf("xcrun"), IsEmpty());
  EXPECT_EQ(printed, "");
  EXPECT_EQ(*ReadFile(out_), "udzo image");
}

TEST_F(DiskImageTest, HdiutilAndLinkFailures) {
  AppleSigner signer;
  std::string printed;
  // What hdiutil said ends the message; when it said nothing, so does the
  // exit status.
  const std::pair<std::string, std::string> failures[] = {
      {"echo 'hdiutil: create failed - No space left' >&2; exit 1",
       "hdiutil 创建镜像: exit status 1: hdiutil: create failed - No space left\n"},
      {"exit 1", "hdiutil 创建镜像: exit status 1"},
      {"echo >&2; exit 2", "hdiutil 创建镜像: exit status 2"},
  };
  Result<void> r;
  for (const auto& [script, message] : failures) {
    ASSERT_TRUE(RemoveAll(work_));
    tools_.Add("hdiutil", script);
    r = Build(false, false, signer, &printed);
    ASSERT_FALSE(r) << script;
    // In the last case the tool prints only a newline. That counts as having said nothing, so the
    // message ends with the exit status.
    EXPECT_EQ(r.error().message(), message);
    // The signer is not asked to sign an image that is not there.
    EXPECT_EQ(tools_.Calls().back()[0], "hdiutil");
  }

  // "Applications" already in the work folder: the system's link error.
  r = Build(false, false, signer, &printed);
  // The last pass of the loop made the link before hdiutil failed, and work_ was not removed after
  // it, so this build's symlink finds the name taken.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "symlink /Applications " + work_ + "/dmg-root/Applications: file exists");
}

// A build whose hdiutil fails leaves the image that was at the output (a
// file, or a link that leads nowhere or to another image) as it was, and
// nothing beside it. Once hdiutil has made the image it is the output: a
// failed signing or notarisation leaves it there, in the link's place.
TEST_F(DiskImageTest, AFailedBuildLeavesTheOutputAsItWasOrTheImageBuilt) {
  // `hdiutil` is the script to run, and `built` says whether it finishes the image, which decides
  // whether the output must be the new image or what was there before.
  struct Case {
    std::string name;
    std::string hdiutil;
    bool signing_fails;
    std::string error_start;
    bool built;
  };
  const Case cases[] = {
      {"hdiutil", "printf 'half an im' > \"$9\"; exit 1", false, "hdiutil 创建镜像: exit status 1", false},
      {"signing", std::string(kHdiutil), true, "DMG 签名失败，无法公证: codesign " + out_ + ":", true},
      // The signer has no credentials to notarise with.
      {"notarising", std::string(kHdiutil), false, "DMG 公证失败: 缺少 Apple 公证凭据", true},
  };
  const std::string there = dir_.Join("there.dmg");
  ASSERT_TRUE(WriteFile(there, "other image"));
  // The relative link is resolved from "dist", so it points at "none.dmg" one level up, a file
  // that must not come into being.
  const std::function<void()> outputs[] = {
      [&] { ASSERT_TRUE(WriteFile(out_, "old image")); },
      [&] { ASSERT_EQ(::symlink("../none.dmg", out_.c_str()), 0); },
      [&] { ASSERT_EQ(::symlink(there.c_str(), out_.c_str()), 0); },
  };
  for (const Case& c : cases) {
    for (size_t i = 0; i < std::size(outputs); ++i) {
      SCOPED_TRACE(c.name + " over output " + std::to_string(i));
      ASSERT_TRUE(RemoveAll(work_));
      ASSERT_TRUE(RemoveAll(out_));
      outputs[i]();
      tools_.Add("hdiutil", c.hdiutil);
      // The signing case leaves its switch on, and the notarising case after it needs the signing
      // to succeed.
      ASSERT_TRUE(RemoveAll(path::Join(tools_.state(), "dmg-fails")));
      if (c.signing_fails) Switch("dmg-fails");
      std::error_code ec;
      // With an error code, a plain file gives an empty path and no exception, so the same
      // comparison serves files and links.
      const auto link_before = std::filesystem::read_symlink(out_, ec);
      // A link that leads nowhere cannot be read and counts as empty, both before and after the
      // build.
      const std::string bytes_before = ReadFile(out_).value_or("");
      AppleSigner signer;
      std::string printed;
      auto r = Build(false, true, signer, &printed);
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().message(), testing::StartsWith(c.error_start));
      if (c.built) {
        EXPECT_FALSE(std::filesystem::is_symlink(out_));
        EXPECT_EQ(ReadFile(out_).value_or(""), "udzo image");
      } else {
        EXPECT_EQ(std::filesystem::read_symlink(out_, ec), link_before);
        EXPECT_EQ(ReadFile(out_).value_or(""), bytes_before);
      }
      // Written once before the loops, so a build that wrote through the link in any pass would
      // show here.
      EXPECT_EQ(*ReadFile(there), "other image");
      EXPECT_THAT(FolderListing(dir_.Join("dist")), ElementsAre("Tavik.dmg"));
      EXPECT_FALSE(EntryExists(dir_.Join("none.dmg")));
    }
  }
}

TEST_F(DiskImageTest, FailedReSignAfterInjection) {
  const std::string app = dir_.Join("Tavik.app");
  AppleSigner signer;
  ::testing::internal::CaptureStdout();
  // Built while codesign still works, so the failure that follows belongs to the signing after the
  // injection.
  ASSERT_TRUE(buildApp(app, "exe", true, "", &signer, "0.1.4"));
  ::testing::internal::GetCapturedStdout();
  tools_.Add("codesign", "echo 'signature broken'; exit 1");
  ::testing::internal::CaptureStdout();
  auto r = injectBundleResources(app, bundle_, signer, false);
  std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r);
  EXPECT_EQ(printed, "⚠️  随包资产注入后重签名失败（降级为未签名）: codesign " + app +
                         "/Contents/MacOS/tavik: exit status 1: signature broken\n\n");
  // The bundle is already in the app from the call above. The error is again about signing, so
  // copying over the earlier files succeeds.
  r = injectBundleResources(app, bundle_, signer, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "随包资产注入后重签名失败，无法公证: codesign " + app +
                                     "/Contents/MacOS/tavik: exit status 1: signature broken\n");
  // With the switch on, the image is never made.
  ASSERT_TRUE(RemoveAll(work_));
  tools_.ClearCalls();
  std::string out;
  r = Build(true, true, signer, &out);
  ASSERT_FALSE(r);
  // buildApp runs with the same failing codesign, yet the error is the injection's, so a failed
  // first signing does not stop buildApp.
  EXPECT_THAT(r.error().message(), testing::StartsWith("随包资产注入后重签名失败，无法公证: "));
  EXPECT_THAT(tools_.CallsOf("hdiutil"), IsEmpty());

  // No codesign at all: success without signing, with or without the switch.
  tools_.Remove("codesign");
  EXPECT_TRUE(injectBundleResources(app, bundle_, signer, true));
  // An empty bundle directory is nothing to do.
  EXPECT_TRUE(injectBundleResources(dir_.Join("Other.app"), "", signer, true));
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("Other.app")));
  // A link in the bundle fails the copy.
  ASSERT_EQ(::symlink("/etc", (bundle_ + "/etc").c_str()), 0);
  // The switch is off here, which softens only a failed signing; a failed copy is an error either
  // way.
  r = injectBundleResources(app, bundle_, signer, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "放入随包资产: 不允许符号链接/特殊文件: " + bundle_ + "/etc");
}

}  // namespace
}  // namespace tavik::package
