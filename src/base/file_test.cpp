/*
 * Runs the file helpers against the real file system. Tests that create files work inside a
 * TempDir, set the scene with WriteFile, MakeDirs and symlink, make the call, and then look at
 * content, mode bits and the entries left behind. The larger tests walk a list of cases and name
 * the current one in the failure output. Some expectations rest on the surroundings: /proc must be
 * there, and the process umask is read to work out one expected mode.
 */
#include "base/file.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/path.h"
#include "tests/support/programs.h"

namespace tavik {
namespace {

// Leaves out "." and "..", so an empty directory gives 0. Temporaries are made beside their
// target, so a forgotten one raises this count.
int CountEntries(const std::string& dir) {
  int n = 0;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = readdir(d)) {
    if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") ++n;
  }
  closedir(d);
  return n;
}

TEST(FileTest, AtomicWriteReplacesWithModeAndLeavesNoTemporary) {
  testsupport::TempDir scratch;
  const std::string dir = scratch.path();
  const std::string p = path::Join(dir, "daemon.toml");
  ASSERT_TRUE(WriteFileAtomic(p, "one", 0600).has_value());
  // The second write meets an existing file, so both creating and replacing are covered.
  ASSERT_TRUE(WriteFileAtomic(p, "two", 0600).has_value());
  EXPECT_EQ(*ReadFile(p), "two");
  struct stat st {};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Only daemon.toml may be left; a stray temporary would make this 2.
  EXPECT_EQ(CountEntries(dir), 1);
  ASSERT_TRUE(RemoveAll(dir).has_value());
}

TEST(FileTest, FailedAtomicWriteKeepsTheOldFile) {
  testsupport::TempDir scratch;
  const std::string dir = scratch.path();
  const std::string p = path::Join(dir, "f");
  ASSERT_TRUE(WriteFile(p, "old").has_value());
  // A directory in the way of the rename makes it fail.
  const std::string blocked = path::Join(dir, "sub");
  ASSERT_TRUE(MakeDirs(path::Join(blocked, "x")).has_value());
  // The temporary is written in full and only the rename fails, since a file cannot replace a
  // directory. This takes the cleanup path at the last step of the write.
  auto r = WriteFileAtomic(blocked, "new");
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(*ReadFile(p), "old");
  // The two entries are f and sub; a temporary left behind would be the third.
  EXPECT_EQ(CountEntries(dir), 2);
  ASSERT_TRUE(RemoveAll(dir).has_value());
}

// The bytes come from the caller's writer; its failure fails the write
// with the old file untouched and the temporary gone.
TEST(FileTest, AtomicWriteByAWriter) {
  testsupport::TempDir scratch;
  const std::string p = path::Join(scratch.path(), "f");
  ASSERT_TRUE(WriteFile(p, "old", 0600).has_value());
  auto r = WriteFileAtomicBy(p, {.bits = 0644}, [](int fd, const std::string& tmp) -> Result<void> {
    // Some bytes are written before the failure, so the test shows that a half-filled temporary
    // never reaches the target.
    if (auto w = WriteAll(fd, "half", tmp); !w) return w;
    return Fail(Error("writer gave up"));
  });
  ASSERT_FALSE(r.has_value());
  // The writer's own error comes back unchanged, with no text added around it.
  EXPECT_EQ(r.error().message(), "writer gave up");
  EXPECT_EQ(*ReadFile(p), "old");
  EXPECT_EQ(CountEntries(scratch.path()), 1);

  // umask can only be read by setting it, so it is set to 0 here and put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct Case {
    AtomicFileMode mode;
    mode_t want;
  };
  // The same bits are asked for twice. Under a umask of 022 the first case must give 0666, set by
  // fchmod, and the second 0644, as masked by open.
  for (const Case& c : {Case{{.bits = 0666}, 0666}, Case{{.bits = 0666, .less_umask = true}, 0666 & ~mask}}) {
    r = WriteFileAtomicBy(p, c.mode, [](int fd, const std::string& tmp) { return WriteAll(fd, "new", tmp); });
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*ReadFile(p), "new");
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.want) << c.mode.less_umask;
    EXPECT_EQ(CountEntries(scratch.path()), 1);
  }
}

TEST(FileTest, MissingFileIsNotExist) {
  auto r = ReadFile("/nonexistent/tavik/x");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsNotExist(r.error()));
  EXPECT_EQ(r.error().message(), "open /nonexistent/tavik/x: no such file or directory");
  // Removing something absent succeeds, even when its parent directories are missing too.
  EXPECT_TRUE(RemoveAll("/nonexistent/tavik/x").has_value());
}

// Levels below an existing root are made as needed; a root that went is
// never made again, whatever lies below it was asked for.
TEST(FileTest, MakeDirsBelowNeverMakesTheRoot) {
  testsupport::TempDir scratch;
  const std::string dir = scratch.path();
  const std::string root = path::Join(dir, "videos");
  ASSERT_TRUE(MakeDirs(root).has_value());
  ASSERT_TRUE(MakeDirsBelow(root, path::Join(root, ".tavik/frames/abc")).has_value());
  struct stat st {};
  EXPECT_EQ(stat(path::Join(root, ".tavik/frames/abc").c_str(), &st), 0);
  // With path equal to root no level is left to make; the call only opens the root.
  EXPECT_TRUE(MakeDirsBelow(root, root).has_value());
  // The trailing slash must not matter, and levels that already exist are accepted.
  EXPECT_TRUE(MakeDirsBelow(root + "/", path::Join(root, ".tavik/frames/abc")).has_value());

  ASSERT_TRUE(RemoveAll(root).has_value());
  // Covers the root itself, one level below it and several levels below it. In each case the open
  // of the root fails before any directory is made.
  for (const std::string& target : {root, path::Join(root, ".tavik"), path::Join(root, ".tavik/tmp/x")}) {
    auto r = MakeDirsBelow(root, target);
    ASSERT_FALSE(r.has_value()) << target;
    EXPECT_TRUE(IsNotExist(r.error())) << r.error().message();
    EXPECT_NE(stat(root.c_str(), &st), 0) << target;
  }
  // The path lies beside the root, not below it. That check comes before the root is opened, so
  // the refusal does not depend on the root being gone.
  auto outside = MakeDirsBelow(root, path::Join(dir, "elsewhere"));
  EXPECT_FALSE(outside.has_value());
  EXPECT_NE(stat(path::Join(dir, "elsewhere").c_str(), &st), 0);
  ASSERT_TRUE(RemoveAll(dir).has_value());
}

// The tests differ on links and directories; a dangling link is there only
// as an entry.
TEST(FileTest, ExistsTestsTellLinksAndDirectoriesApart) {
  testsupport::TempDir scratch;
  const std::string dir = scratch.path();
  ASSERT_TRUE(WriteFile(path::Join(dir, "file"), "x").has_value());
  ASSERT_TRUE(MakeDirs(path::Join(dir, "sub")).has_value());
  // Link targets are relative and resolve from the directory that holds the link, so the test's
  // working directory plays no part.
  ASSERT_EQ(symlink("file", path::Join(dir, "to-file").c_str()), 0);
  ASSERT_EQ(symlink("sub", path::Join(dir, "to-sub").c_str()), 0);
  // Nothing named gone is ever made, so stat fails on this link while lstat finds it.
  ASSERT_EQ(symlink("gone", path::Join(dir, "dangling").c_str()), 0);
  struct Case {
    std::string name;
    // Expected answers of PathExists, EntryExists, ExistsNotDir and IsDirectory, in that order. A
    // name that leads nowhere is false in both of the last two, as with "file/below", where a file
    // stands in the place of a directory.
    bool path, entry, not_dir, dir;
  };
  // "sub\0x" would be "sub" to the system call.
  for (const Case& c : {Case{"file", true, true, true, false}, Case{"sub", true, true, false, true},
                        Case{"to-file", true, true, true, false}, Case{"to-sub", true, true, false, true},
                        Case{"dangling", false, true, false, false}, Case{"missing", false, false, false, false},
                        Case{"file/below", false, false, false, false},
                        Case{std::string("sub\0x", 5), false, false, false, false}}) {
    SCOPED_TRACE(c.name);
    const std::string p = path::Join(dir, c.name);
    EXPECT_EQ(PathExists(p), c.path);
    EXPECT_EQ(EntryExists(p), c.entry);
    EXPECT_EQ(ExistsNotDir(p), c.not_dir);
    EXPECT_EQ(IsDirectory(p), c.dir);
  }
  ASSERT_TRUE(RemoveAll(dir).has_value());
}

// Both ways of exchanging leave the new directory in place and whatever was
// there at the fresh name (a link moved, never followed), and nothing is
// lost when the fresh directory is missing.
TEST(FileTest, ExchangeIntoPutsTheFreshDirectoryInPlaceAndKeepsTheOld) {
  using Exchange = Result<void> (*)(const std::string&, const std::string&);
  // What stands at target before the exchange.
  enum class Old { kNone, kDir, kFile, kLink };
  for (Exchange exchange : {&ExchangeInto, &internal::ExchangeByRenames}) {
    for (Old old : {Old::kNone, Old::kDir, Old::kFile, Old::kLink}) {
      SCOPED_TRACE(Sprintf("%s old=%d", exchange == &ExchangeInto ? "one step" : "renames",
                           static_cast<int>(old)));
      testsupport::TempDir scratch;
      // Both names lie under one scratch directory and so on one file system, which rename needs.
      const std::string fresh = path::Join(scratch.path(), "stage/grids");
      const std::string target = path::Join(scratch.path(), "frames/v");
      const std::string elsewhere = path::Join(scratch.path(), "elsewhere");
      ASSERT_TRUE(MakeDirs(fresh).has_value());
      ASSERT_TRUE(MakeDirs(elsewhere).has_value());
      // Only the parent of target is made, so for kNone nothing is at target itself.
      ASSERT_TRUE(MakeDirs(path::Dir(target)).has_value());
      ASSERT_TRUE(WriteFile(path::Join(fresh, "grid_001.jpg"), "new").has_value());
      // Different content under the same file name shows whether a link at target was followed:
      // "theirs" must still be here at the end.
      ASSERT_TRUE(WriteFile(path::Join(elsewhere, "grid_001.jpg"), "theirs").has_value());
      switch (old) {
        case Old::kNone: break;
        case Old::kDir:
          ASSERT_TRUE(MakeDirs(target).has_value());
          ASSERT_TRUE(WriteFile(path::Join(target, "grid_001.jpg"), "old").has_value());
          break;
        case Old::kFile: ASSERT_TRUE(WriteFile(target, "old").has_value()); break;
        case Old::kLink: ASSERT_EQ(symlink(elsewhere.c_str(), target.c_str()), 0); break;
      }

      auto done = exchange(fresh, target);
      ASSERT_TRUE(done.has_value()) << done.error().message();
      EXPECT_EQ(ReadFile(path::Join(target, "grid_001.jpg")).value_or("?"), "new");
      struct stat st {};
      // lstat is used so that a link leading to a directory would not pass for the directory
      // itself.
      EXPECT_EQ(lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode), true);
      switch (old) {
        // With no old entry the exchange is a plain move, so the fresh name must be free
        // afterwards.
        case Old::kNone: EXPECT_FALSE(EntryExists(fresh)); break;
        case Old::kDir: EXPECT_EQ(ReadFile(path::Join(fresh, "grid_001.jpg")).value_or("?"), "old"); break;
        case Old::kFile: EXPECT_EQ(ReadFile(fresh).value_or("?"), "old"); break;
        case Old::kLink:
          // The link itself must have moved to fresh, still as a link.
          EXPECT_EQ(lstat(fresh.c_str(), &st) == 0 && S_ISLNK(st.st_mode), true);
          EXPECT_EQ(ReadFile(path::Join(elsewhere, "grid_001.jpg")).value_or("?"), "theirs");
          break;
      }
      // The rename variant parks the old entry under this name for a moment; it must be gone once
      // the call succeeds.
      EXPECT_FALSE(EntryExists(fresh + ".old"));

      // A fresh directory that is not there changes nothing.
      auto missing = exchange(path::Join(scratch.path(), "stage/none"), target);
      EXPECT_FALSE(missing.has_value());
      EXPECT_EQ(ReadFile(path::Join(target, "grid_001.jpg")).value_or("?"), "new");
    }
  }
}

// Every way a bounded read of a regular file ends, with a limit of 8 bytes.
// /proc files are regular with a size of 0, so one stands for a file that
// grows past the limit after the check of its size.
TEST(FileTest, ReadRegularFileRefusesWhatIsNotAWholeRegularFileWithinTheLimit) {
  testsupport::TempDir scratch;
  const std::string dir = scratch.path();
  ASSERT_TRUE(WriteFile(path::Join(dir, "empty"), "").has_value());
  // Exactly 8 bytes must still be read whole, and the 9 bytes of "over" are the smallest size to
  // be refused.
  ASSERT_TRUE(WriteFile(path::Join(dir, "at-limit"), "12345678").has_value());
  ASSERT_TRUE(WriteFile(path::Join(dir, "over"), "123456789").has_value());
  ASSERT_TRUE(MakeDirs(path::Join(dir, "sub")).has_value());
  // No process writes to this pipe, so a blocking open would hang the test here.
  ASSERT_EQ(mkfifo(path::Join(dir, "pipe").c_str(), 0600), 0);
  ASSERT_EQ(symlink("at-limit", path::Join(dir, "link").c_str()), 0);
  using Reason = RegularFileRefusal::Reason;
  // One expected outcome for a name: content for success, reason with size and grew for a refusal,
  // or code for an error of the system.
  struct Case {
    std::string name;
    bool no_follow = false;
    std::optional<std::string> content = std::nullopt;  // else an error
    std::optional<Reason> reason = std::nullopt;       // a refusal, else the system's error
    int64_t size = 0;
    bool grew = false;
    std::optional<std::errc> code = std::nullopt;
  };
  // Both refusals for size expect 9, by different routes: "over" has 9 bytes by fstat and is
  // refused unread, while the /proc file reports 0 and is stopped after 8 + 1 bytes.
  const std::vector<Case> cases = {
      {.name = "empty", .content = ""},
      {.name = "at-limit", .content = "12345678"},
      {.name = "link", .content = "12345678"},
      {.name = "link", .no_follow = true, .code = std::errc::too_many_symbolic_link_levels},
      {.name = "missing", .code = std::errc::no_such_file_or_directory},
      {.name = "sub", .reason = Reason::kNotRegular},
      {.name = "pipe", .reason = Reason::kNotRegular},
      {.name = "over", .reason = Reason::kTooLarge, .size = 9},
      {.name = "/proc/self/status", .reason = Reason::kTooLarge, .size = 9, .grew = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + (c.no_follow ? " (no follow)" : ""));
    const std::string p = c.name.starts_with('/') ? c.name : path::Join(dir, c.name);
    Result<std::string> got = ReadRegularFile(p, 8, {.no_follow = c.no_follow});
    if (c.content) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, *c.content);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    const RegularFileRefusal* refusal = As<RegularFileRefusal>(got.error());
    // A failure of the system must carry no refusal detail. Both such cases, the link not followed
    // and the missing file, fail at open, hence the prefix checked below.
    if (!c.reason) {
      EXPECT_EQ(refusal, nullptr);
      EXPECT_TRUE(HasCode(got.error(), *c.code)) << got.error().message();
      EXPECT_TRUE(got.error().message().starts_with("open " + p + ": ")) << got.error().message();
      continue;
    }
    ASSERT_NE(refusal, nullptr) << got.error().message();
    EXPECT_EQ(refusal->reason, *c.reason);
    EXPECT_EQ(refusal->size, c.size);
    EXPECT_EQ(refusal->grew, c.grew);
  }
  // With a limit of 1048576 bytes the same /proc file is read, so the refusal above came from the
  // limit and not from its reported size of 0.
  EXPECT_TRUE(ReadRegularFile("/proc/self/status", 1 << 20).has_value());
  ASSERT_TRUE(RemoveAll(dir).has_value());
}

}  // namespace
}  // namespace tavik
