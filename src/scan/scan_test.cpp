/*
 * Runs the folder walk and the extension test against real temporary trees of files, links, pipes
 * and sockets. The plain tests build a tree, call Walk and compare the paths below the root, order
 * included. The race tests go through WalkForTesting, whose hooks delete or rename an entry after
 * it was listed and just before it is read or opened, so the failure comes at a fixed point and
 * does not depend on timing. Counters kept by some hooks show how many passes the walk needed.
 */
#include "scan/scan.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/owned_fd.h"
#include "base/path.h"
#include "tests/support/programs.h"

namespace tavik::scan {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Creates missing parent directories too. The ASSERT macros return from this helper only, so after
// a failure here the calling test still runs on. The same holds for the other void helpers.
void MakeFile(const std::string& p, size_t size = 0) {
  ASSERT_TRUE(MakeDirs(path::Dir(p)));
  ASSERT_TRUE(WriteFile(p, std::string(size, 'x'))) << p;
}

// The target is stored as given and need not exist; a relative one is resolved from the link's own
// directory.
void MakeLink(const std::string& target, const std::string& p) {
  ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0) << p << ": " << std::strerror(errno);
}

// Sets the modification time of `p` itself (not of a link's target).
void SetMtime(const std::string& p, time_t sec, long nsec) {
  // utimensat takes the access time first and the modification time second; both are set alike.
  timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// bind creates the socket's entry in the file system, and the entry stays after the descriptor
// closes at scope end.
void MakeSocket(const std::string& p) {
  OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  ASSERT_GE(fd.get(), 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less, because the copy below includes the terminating NUL.
  ASSERT_LT(p.size(), sizeof(addr.sun_path));
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << std::strerror(errno);
}

// Strips the root and its slash but keeps the walk's order, so callers can check order and content
// in one comparison.
std::vector<std::string> Paths(const std::vector<File>& files, const std::string& root) {
  std::vector<std::string> out;
  for (const File& f : files) {
    EXPECT_TRUE(f.Path.starts_with(root + "/")) << f.Path;
    out.push_back(f.Path.substr(root.size() + 1));
  }
  return out;
}

struct ExtCase {
  std::string_view path;
  std::string_view lower_ext;
  bool video;
};

// The cases cover both ends of the rule: a trailing dot gives "." and not "", and a dot in a
// directory name does not count, so "dir.mp4/file" has no extension. Only the last dot matters,
// which makes "g.mp4.part" a ".part".
TEST(VideoExtsTest, MatchesLowerCasedExtensionOfLastElement) {
  const ExtCase cases[] = {
      {"a.mp4", ".mp4", true},
      {"A.MP4", ".mp4", true},
      {"/x/b.Mov", ".mov", true},
      {"c.WEBM", ".webm", true},
      {"d.mkv", ".mkv", true},
      {"e.avi", ".avi", true},
      {"f.M4V", ".m4v", true},
      {"g.mp4.part", ".part", false},
      {"h.mpg", ".mpg", false},
      {"i.", ".", false},
      {"noext", "", false},
      {"dir.mp4/file", "", false},
      {"dir.d/file.mp4", ".mp4", true},
      // KELVIN SIGN lower-cases to an ASCII "k"; a full-width digit stays itself.
      {"k.M\u212AV", ".mkv", true},
      {"w.mp\uFF14", ".mp\uFF14", false},
      {"\xE4\xB8\xAD\xE6\x96\x87.Mp4", ".mp4", true},
  };
  for (const ExtCase& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(LowerExt(c.path), c.lower_ext);
    EXPECT_EQ(IsVideoPath(c.path), c.video);
  }
}

TEST(WalkTest, ListsVideosInByteOrderWithDirectoriesAtTheirName) {
  testsupport::TempDir dir;
  const std::string root = dir.Join("lib");
  const auto at = [&](std::string_view rel) { return path::Join(root, rel); };

  MakeFile(at("a/z.mp4"));
  MakeFile(at("a/b.mp4"));
  MakeFile(at("a.mp4"), 1234);
  MakeFile(at("b/a.mp4"));
  MakeFile(at("B.MOV"));
  MakeFile(at("Z.mkv"));
  MakeFile(at("deep/er/est/v.m4v"));
  // A directory with a video name is entered like any other and is not itself listed.
  MakeFile(at("folder.mp4/inner.mp4"));
  MakeFile(at("notes.txt"));
  MakeFile(at("clip.mp4.part"));
  MakeFile(at("clip.mpg"));
  MakeFile(at("trailing."));
  MakeFile(at("\xC3\x89mile.avi"));                      // É
  MakeFile(at("\xC3\xA9mile.avi"));                      // é
  MakeFile(at("\xCE\x95\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD.Mov"));  // Ελλην
  MakeFile(at("\xD0\xBA\xD0\xB8\xD0\xBD\xD0\xBE.MKV"));  // кино
  MakeFile(at("\xE4\xB8\xAD\xE6\x96\x87.mp4"));          // 中文
  MakeFile(at("\xF0\x9F\x98\x80.webm"));                 // 😀
  // Hidden: the data directory, any dot directory, dot files with video names.
  MakeFile(at(".tavik/frames/x.mp4"));
  // None of these dot names may show up in the expected list; "b/.part.mkv" checks that the rule
  // also holds inside subdirectories.
  MakeFile(at(".cache/sub/y.mp4"));
  MakeFile(at(".mp4"));
  MakeFile(at(".hidden.mov"));
  MakeFile(at("b/.part.mkv"));
  // Links are listed by their own name, never entered or followed.
  MakeLink("a.mp4", at("movie.mov"));
  MakeLink("nowhere/missing.mp4", at("dangling.mp4"));
  MakeLink("a", at("dirlink.mp4"));
  MakeLink("a", at("linkdir"));
  // The link is listed although it points to a device, because only the link itself is examined.
  MakeLink("/dev/null", at("devlink.avi"));
  // Special files with video names are left out.
  ASSERT_EQ(::mkfifo(at("pipe.mp4").c_str(), 0644), 0);
  MakeSocket(at("sock.avi"));
  // Creating a device node needs a privilege the test may lack. EPERM is accepted, since the
  // expected list is the same with or without the node.
  if (::mknod(at("null.mkv").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
    ASSERT_EQ(errno, EPERM) << "mknod: " << std::strerror(errno);  // no CAP_MKNOD here
  }

  // Rounding would give 1700000001; the expected 1700000000 shows that the fraction is dropped.
  SetMtime(at("a.mp4"), 1700000000, 999999999);
  SetMtime(at("movie.mov"), 1600000000, 500000000);

  auto files = Walk(root);
  ASSERT_TRUE(files) << files.error().message();
  // "a/z.mp4" comes before "a.mp4" although "." is a lower byte than "/": the walk compares the
  // names "a" and "a.mp4", and the shorter one sorts first. Sorting whole paths would give another
  // order.
  EXPECT_THAT(Paths(*files, root),
              ElementsAre("B.MOV", "Z.mkv", "a/b.mp4", "a/z.mp4", "a.mp4", "b/a.mp4",
                          "dangling.mp4", "deep/er/est/v.m4v", "devlink.avi", "dirlink.mp4",
                          "folder.mp4/inner.mp4", "movie.mov", "\xC3\x89mile.avi",
                          "\xC3\xA9mile.avi", "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD.Mov",
                          "\xD0\xBA\xD0\xB8\xD0\xBD\xD0\xBE.MKV", "\xE4\xB8\xAD\xE6\x96\x87.mp4",
                          "\xF0\x9F\x98\x80.webm"));
  for (const File& f : *files) {
    if (f.Path == at("a.mp4")) {
      EXPECT_EQ(f, (File{at("a.mp4"), 1234, 1700000000}));
    } else if (f.Path == at("movie.mov")) {
      // The link's own size (its target text) and time, not the file's.
      EXPECT_EQ(f, (File{at("movie.mov"), 5, 1600000000}));
    } else if (f.Path == at("dangling.mp4")) {
      // The length of the target text "nowhere/missing.mp4": 7 + 1 + 11 bytes.
      EXPECT_EQ(f.Size, 19);
    }
  }
}

// Large directories have their files read on several threads; the listing
// keeps its order and a file vanishing among them still restarts the walk.
TEST(WalkConcurrencyTest, LargeDirectoryKeepsOrderAndRestartsOnAVanishedFile) {
  testsupport::TempDir dir;
  const std::string root = dir.Join("lib");
  std::vector<std::string> want;
  for (int i = 0; i < 1000; ++i) {
    char name[32];
    // The zero-padded number settles the byte order before the extension is reached, so `want` is
    // built already in walk order. The file size equals the number, for the check at the end.
    std::snprintf(name, sizeof name, "clip-%04d.%s", i, i % 3 == 0 ? "MP4" : "mkv");
    MakeFile(path::Join(root, name), static_cast<size_t>(i));
    if (i != 500) want.push_back(name);
  }
  MakeFile(path::Join(root, "notes.txt"));
  // This pipe has a video name but must be left out, so it is not added to `want`.
  ASSERT_EQ(::mkfifo(path::Join(root, "clip-0999.webm").c_str(), 0644), 0);
  int passes = 0;
  WalkHooksForTesting hooks;
  // The hook can run on several threads at once. `passes` needs no lock because only the one task
  // that reads clip-0000.MP4 changes it, and a pass joins its threads before the next begins.
  hooks.before_lstat = [&](const std::string& p) {
    if (p == path::Join(root, "clip-0000.MP4")) ++passes;
    if (p == path::Join(root, "clip-0500.mkv")) {
      ASSERT_EQ(::unlink(p.c_str()), 0);
    }
  };
  auto files = WalkForTesting(root, hooks);
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_EQ(Paths(*files, root), want);
  // The thread that lists the directory reads its first part itself, so clip 0 is counted in both
  // passes: the one that loses clip 500 and the one that no longer lists it.
  EXPECT_EQ(passes, 2);
  for (const File& f : *files) {
    // Characters 5 to 8 of "clip-0123.mkv" are "0123", so its size must be 123. A result stored
    // with the wrong name would show here.
    EXPECT_EQ(f.Size, std::stoi(path::Base(f.Path).substr(5, 4))) << f.Path;
  }
}

// Directories listed on several threads come together in walk order. With
// names of one width and no byte below "/" in them, that is the byte order
// of the whole paths.
TEST(WalkConcurrencyTest, ManyDirectoriesComeTogetherInWalkOrder) {
  testsupport::TempDir dir;
  const std::string root = dir.Join("lib");
  std::vector<std::string> want;
  auto add = [&](const std::string& rel) {
    MakeFile(path::Join(root, rel));
    want.push_back(rel);
  };
  // Counting down makes the files in another order than the walk must return them. No directory
  // holds more than 20 files, too few to be split into parts, so the work is shared out by
  // directory.
  for (int a = 39; a >= 0; --a) {
    char top[16];
    std::snprintf(top, sizeof top, "d%02d", a);
    for (int f = 0; f < 5; ++f) add(std::string(top) + "/f" + std::to_string(f) + ".mp4");
    for (int b = 0; b < 3; ++b) {
      for (int f = 0; f < 20; ++f) {
        char rel[48];
        std::snprintf(rel, sizeof rel, "%s/s%d/f%02d.mov", top, b, f);
        add(rel);
      }
    }
  }
  std::sort(want.begin(), want.end());
  auto files = Walk(root);
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_EQ(Paths(*files, root), want);
}

TEST(WalkTest, RootThatIsNotARealDirectoryGivesEmptyList) {
  testsupport::TempDir dir;
  MakeFile(dir.Join("videos/a.mp4"));
  // The target is a real directory with a video in it, so an empty result shows that the link was
  // not followed.
  MakeLink(dir.Join("videos"), dir.Join("link"));
  for (const std::string& root : {dir.Join("videos/a.mp4"), dir.Join("link")}) {
    SCOPED_TRACE(root);
    auto files = Walk(root);
    ASSERT_TRUE(files) << files.error().message();
    EXPECT_THAT(*files, IsEmpty());
  }
  // An empty directory gives the same result by another route: it is opened and listed, while the
  // two roots above are turned away after their lstat.
  ASSERT_TRUE(MakeDirs(dir.Join("empty")));
  auto files = Walk(dir.Join("empty"));
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_THAT(*files, IsEmpty());
}

TEST(WalkTest, MissingRootFailsWithAbsoluteRoot) {
  testsupport::TempDir dir;
  const std::string root = dir.Join("gone");
  // The added "/./" must be gone from the message, which names the cleaned root.
  auto files = Walk(root + "/./");
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().message(),
            "扫描 " + root + ": lstat " + root + ": no such file or directory");
  // The wrapped error must still be recognizable as a missing file, not just read like one.
  EXPECT_TRUE(IsNotExist(files.error()));
}

TEST(WalkTest, RelativeAndDotNamedRootsGiveAbsolutePaths) {
  testsupport::TempDir dir;
  MakeFile(dir.Join(".videos/sub/a.mp4"));
  // Hidden names are skipped only below the root: ".videos" is walked because it is the root
  // itself, while ".x" is not entered.
  MakeFile(dir.Join(".videos/.x/b.mp4"));
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  auto files = Walk(".videos/sub/..");
  // The working directory belongs to the whole process, so it is put back before any check on the
  // result can end the test.
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_THAT(*files, ElementsAre(::testing::Field(&File::Path, dir.Join(".videos/sub/a.mp4"))));
}

TEST(WalkTest, UnreadableSubdirectoryIsLeftOutAndUnreadableRootFails) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  testsupport::TempDir dir;
  const std::string root = dir.Join("lib");
  MakeFile(path::Join(root, "a.mp4"));
  MakeFile(path::Join(root, "locked/b.mp4"));
  MakeFile(path::Join(root, "z.mp4"));
  ASSERT_EQ(::chmod(path::Join(root, "locked").c_str(), 0), 0);
  auto files = Walk(root);
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_THAT(Paths(*files, root), ElementsAre("a.mp4", "z.mp4"));

  // The root can still be examined with lstat, which needs no permission on the directory itself,
  // so the failure comes from open, as the message below shows.
  ASSERT_EQ(::chmod(root.c_str(), 0), 0);
  files = Walk(root);
  // Both modes are restored before the result is checked, so a failed check leaves no locked
  // directories behind.
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path::Join(root, "locked").c_str(), 0755), 0);
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().message(),
            "扫描 " + root + ": open " + root + ": permission denied");
}

TEST(WalkTest, FileVanishingBeforeItsLstatStartsTheWalkAgain) {
  testsupport::TempDir dir;
  const std::string root = dir.Join("lib");
  for (const char* name : {"a.mp4", "b.mp4", "c.mp4"}) MakeFile(path::Join(root, name));
  int passes = 0;
  WalkHooksForTesting hooks;
  // Three files are too few to be split, so one thread reads them in name order: each pass counts
  // a.mp4 before it gets to b.mp4.
  hooks.before_lstat = [&](const std::string& p) {
    if (p == path::Join(root, "a.mp4")) ++passes;
    if (p == path::Join(root, "b.mp4")) {
      ASSERT_EQ(::unlink(p.c_str()), 0);
    }
  };
  auto files = WalkForTesting(root, hooks);
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_THAT(Paths(*files, root), ElementsAre("a.mp4", "c.mp4"));
  EXPECT_EQ(passes, 2);
}

TEST(WalkTest, FileVanishingOnEveryPassFailsAfterTwoRestarts) {
  testsupport::TempDir dir;
  const std::string root = dir.Join("lib");
  MakeFile(path::Join(root, "a.mp4"));
  MakeFile(path::Join(root, "x.mp4"));
  // A file renamed back and forth: every pass lists it under the name it is
  // about to lose.
  int renames = 0;
  WalkHooksForTesting hooks;
  // Pass one lists x and loses it to y, pass two lists y and loses it to x, and pass three lists x
  // and loses it again. The restarts are then used up, so the error names x.mp4.
  hooks.before_lstat = [&](const std::string& p) {
    const std::string x = path::Join(root, "x.mp4"), y = path::Join(root, "y.mp4");
    if (p != x && p != y) return;
    ++renames;
    ASSERT_EQ(::rename(p.c_str(), (p == x ? y : x).c_str()), 0);
  };
  auto files = WalkForTesting(root, hooks);
  ASSERT_FALSE(files);
  // One rename for the first pass and one for each of the two restarts.
  EXPECT_EQ(renames, 3);
  EXPECT_EQ(files.error().message(), "扫描 " + root + ": lstat " + path::Join(root, "x.mp4") +
                                         ": no such file or directory");
  EXPECT_TRUE(IsNotExist(files.error()));
}

TEST(WalkTest, DirectoryMovedBeforeItIsEnteredStartsTheWalkAgain) {
  testsupport::TempDir dir;
  const std::string root = dir.Join("lib");
  MakeFile(path::Join(root, "a.mp4"));
  MakeFile(path::Join(root, "z/v.mp4"));
  // "z" moves to "b", a name the pass has already gone by: skipping it would
  // lose v.mp4 from the listing.
  WalkHooksForTesting hooks;
  // The open of "z" then fails with ENOENT, which restarts the walk, where a permission error
  // would only leave the directory out. The second pass lists "b" and the hook no longer matches.
  hooks.before_open_dir = [&](const std::string& p) {
    if (p == path::Join(root, "z")) {
      ASSERT_EQ(::rename(p.c_str(), path::Join(root, "b").c_str()), 0);
    }
  };
  auto files = WalkForTesting(root, hooks);
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_THAT(Paths(*files, root), ElementsAre("a.mp4", "b/v.mp4"));
}

}  // namespace
}  // namespace tavik::scan
