/*
 * Exercises temporary directories, named temporary files and unnamed ones on the real file system.
 * The ownership tests keep the path in a string that outlives an inner block, let the owner die at
 * the closing brace or release it first, and then look at the disk. What they create lies below a
 * testsupport::TempDir, a separate type from the TempDir under test. The failure cases use a
 * parent under /nonexistent and check both the kind of the error and the start of its message.
 */
#include "base/temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string_view>

#include "base/environment.h"
#include "base/file.h"
#include "base/path.h"
#include "tests/support/programs.h"

namespace tavik {
namespace {

TEST(TempDirTest, GoesWithEverythingInIt) {
  testsupport::TempDir scratch;
  std::string made;
  {
    Result<TempDir> dir = TempDir::Make(scratch.path(), "work-");
    ASSERT_TRUE(dir) << dir.error().message();
    made = dir->path();
    EXPECT_EQ(path::Dir(made), scratch.path());
    EXPECT_TRUE(path::Base(made).starts_with("work-"));
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries; 0700 leaves the directory to
    // its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Entries lie both three levels down and at the top, so removal has to be recursive: rmdir
    // refuses a directory that is not empty.
    ASSERT_TRUE(MakeDirs(dir->Join("a/b/c")));
    ASSERT_TRUE(WriteFile(dir->Join("a/b/c/f"), "x"));
    ASSERT_TRUE(WriteFile(*dir / "top", "y"));
  }
  EXPECT_FALSE(EntryExists(made));
}

// A link inside is removed as a link: what it points to, outside the tree,
// stays whole, whether it is a directory or a file.
TEST(TempDirTest, RemovalDoesNotFollowLinks) {
  testsupport::TempDir scratch;
  // Both link targets lie beside the directory under test, not in it, so they could vanish only by
  // removal going through a link.
  const std::string outside = scratch.Join("outside");
  ASSERT_TRUE(MakeDirs(path::Join(outside, "deep")));
  ASSERT_TRUE(WriteFile(path::Join(outside, "deep/kept"), "k"));
  ASSERT_TRUE(WriteFile(scratch.Join("file"), "f"));
  std::string made;
  {
    Result<TempDir> dir = TempDir::Make(scratch.path(), "links-");
    ASSERT_TRUE(dir) << dir.error().message();
    made = dir->path();
    ASSERT_EQ(::symlink(outside.c_str(), dir->Join("to-dir").c_str()), 0);
    ASSERT_EQ(::symlink(scratch.Join("file").c_str(), dir->Join("to-file").c_str()), 0);
    // This target does not exist, so following the link gives an error. The link itself must still
    // go, or its directory would not be empty and would stay behind.
    ASSERT_EQ(::symlink("/nonexistent/tavik", dir->Join("dangling").c_str()), 0);
  }
  EXPECT_FALSE(EntryExists(made));
  // A failed read becomes an empty string here, so a deleted file shows up as a mismatch with "k".
  EXPECT_EQ(ReadFile(path::Join(outside, "deep/kept")).value_or(""), "k");
  EXPECT_EQ(ReadFile(scratch.Join("file")).value_or(""), "f");
}

TEST(TempDirTest, MovedFromAndReleasedRemoveNothing) {
  testsupport::TempDir scratch;
  Result<TempDir> dir = TempDir::Make(scratch.path(), "moved-");
  ASSERT_TRUE(dir) << dir.error().message();
  const std::string made = dir->path();
  {
    TempDir taken(std::move(*dir));
    // The move empties the TempDir inside the Result, not the Result itself, so dir can still be
    // dereferenced here and even moved from once more.
    EXPECT_EQ(dir->path(), "");
    { TempDir gone(std::move(*dir)); }  // owns nothing
    EXPECT_TRUE(PathExists(made));
    EXPECT_EQ(taken.Release(), made);
  }
  EXPECT_TRUE(PathExists(made));
}

TEST(TempDirTest, MissingParentFailsNamingTheTemplate) {
  Result<TempDir> dir = TempDir::Make("/nonexistent/tavik", "x-");
  ASSERT_FALSE(dir);
  EXPECT_TRUE(IsNotExist(dir.error()));
  // Compared only up to the caller's prefix, so neither the generated part of the name nor the
  // system's error text matters.
  EXPECT_TRUE(dir.error().message().starts_with("mkdtemp /nonexistent/tavik/x-")) << dir.error().message();
}

// The two files differ in one step: a is left to its destructor, while b gives up its path through
// Release and must survive the block.
TEST(TempFileTest, RemovedUnlessReleased) {
  testsupport::TempDir scratch;
  std::string dropped, kept;
  {
    Result<TempFile> a = TempFile::Make(scratch.path(), "spool-", ".zip");
    ASSERT_TRUE(a) << a.error().message();
    dropped = a->path();
    EXPECT_TRUE(path::Base(dropped).starts_with("spool-"));
    EXPECT_TRUE(dropped.ends_with(".zip"));
    ASSERT_TRUE(WriteAll(a->fd(), "data", a->path()));
    // Close ends the descriptor but not the ownership of the path: the file can still be read
    // below, and goes at the end of the block.
    EXPECT_EQ(a->Close(), 0);
    EXPECT_EQ(a->fd(), -1);
    EXPECT_EQ(ReadFile(dropped).value_or(""), "data");  // closing keeps the file

    Result<TempFile> b = TempFile::Make(scratch.path(), "keep-");
    ASSERT_TRUE(b) << b.error().message();
    struct stat st {};
    ASSERT_EQ(::fstat(b->fd(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    kept = b->Release();
    EXPECT_EQ(b->path(), "");
  }
  EXPECT_FALSE(EntryExists(dropped));
  EXPECT_TRUE(PathExists(kept));
}

TEST(TempFileTest, MissingParentFailsAsOpen) {
  Result<TempFile> f = TempFile::Make("/nonexistent/tavik", "x-", ".plist");
  ASSERT_FALSE(f);
  EXPECT_TRUE(IsNotExist(f.error()));
  EXPECT_TRUE(f.error().message().starts_with("open /nonexistent/tavik/x-")) << f.error().message();
}

// An empty TMPDIR counts as unset; other variables such as HOME have no influence.
TEST(SystemTempDirTest, TmpdirElseTmp) {
  struct Case {
    std::initializer_list<std::pair<std::string_view, std::string_view>> env;
    std::string_view want;
  };
  const Case cases[] = {
      {{{"TMPDIR", "/var/t"}}, "/var/t"},
      {{{"TMPDIR", ""}}, "/tmp"},
      {{{"HOME", "/home/u"}}, "/tmp"},
  };
  for (const Case& c : cases) EXPECT_EQ(SystemTempDir(Environment(c.env)), c.want);
}

// The file is there to write and read back, with no entry in the directory.
TEST(UnnamedTempFileTest, HasNoNameAndFailsOnAMissingDirectory) {
  testsupport::TempDir scratch;
  Result<OwnedFd> fd = OpenUnnamedTempFile(scratch.path(), "spool-");
  ASSERT_TRUE(fd) << fd.error().message();
  ASSERT_TRUE(WriteAll(fd->get(), "data", "unnamed"));
  std::array<char, 8> back{};
  // pread takes its own offset, so the file position left by the write does not matter. It asks
  // for 8 bytes and gets the 4 there are.
  EXPECT_EQ(::pread(fd->get(), back.data(), back.size(), 0), 4);
  EXPECT_EQ(std::string_view(back.data(), 4), "data");
  EXPECT_TRUE(std::filesystem::is_empty(scratch.path()));

  Result<OwnedFd> missing = OpenUnnamedTempFile("/nonexistent/tavik", "spool-");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // message names the directory alone, without the name prefix.
  EXPECT_EQ(missing.error().message().rfind("open /nonexistent/tavik: ", 0), 0u) << missing.error().message();
}

}  // namespace
}  // namespace tavik
