#include "base/file.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/path.h"

namespace tavik {
namespace {

std::string TempDir() {
  std::string tmpl = ::testing::TempDir() + "tavik-file-XXXXXX";
  char* d = mkdtemp(tmpl.data());
  EXPECT_NE(d, nullptr);
  return tmpl;
}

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
  const std::string dir = TempDir();
  const std::string p = path::Join(dir, "daemon.toml");
  ASSERT_TRUE(WriteFileAtomic(p, "one", 0600).has_value());
  ASSERT_TRUE(WriteFileAtomic(p, "two", 0600).has_value());
  EXPECT_EQ(*ReadFile(p), "two");
  struct stat st {};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(CountEntries(dir), 1);
  ASSERT_TRUE(RemoveAll(dir).has_value());
}

TEST(FileTest, FailedAtomicWriteKeepsTheOldFile) {
  const std::string dir = TempDir();
  const std::string p = path::Join(dir, "f");
  ASSERT_TRUE(WriteFile(p, "old").has_value());
  // A directory in the way of the rename makes it fail.
  const std::string blocked = path::Join(dir, "sub");
  ASSERT_TRUE(MakeDirs(path::Join(blocked, "x")).has_value());
  auto r = WriteFileAtomic(blocked, "new");
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(*ReadFile(p), "old");
  EXPECT_EQ(CountEntries(dir), 2);
  ASSERT_TRUE(RemoveAll(dir).has_value());
}

TEST(FileTest, MissingFileIsNotExist) {
  auto r = ReadFile("/nonexistent/tavik/x");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsNotExist(r.error()));
  EXPECT_EQ(r.error().message(), "open /nonexistent/tavik/x: no such file or directory");
  EXPECT_TRUE(RemoveAll("/nonexistent/tavik/x").has_value());
}

// Levels below an existing root are made as needed; a root that went is
// never made again, whatever lies below it was asked for.
TEST(FileTest, MakeDirsBelowNeverMakesTheRoot) {
  const std::string dir = TempDir();
  const std::string root = path::Join(dir, "videos");
  ASSERT_TRUE(MakeDirs(root).has_value());
  ASSERT_TRUE(MakeDirsBelow(root, path::Join(root, ".tavik/frames/abc")).has_value());
  struct stat st {};
  EXPECT_EQ(stat(path::Join(root, ".tavik/frames/abc").c_str(), &st), 0);
  EXPECT_TRUE(MakeDirsBelow(root, root).has_value());
  EXPECT_TRUE(MakeDirsBelow(root + "/", path::Join(root, ".tavik/frames/abc")).has_value());

  ASSERT_TRUE(RemoveAll(root).has_value());
  for (const std::string& target : {root, path::Join(root, ".tavik"), path::Join(root, ".tavik/tmp/x")}) {
    auto r = MakeDirsBelow(root, target);
    ASSERT_FALSE(r.has_value()) << target;
    EXPECT_TRUE(IsNotExist(r.error())) << r.error().message();
    EXPECT_NE(stat(root.c_str(), &st), 0) << target;
  }
  auto outside = MakeDirsBelow(root, path::Join(dir, "elsewhere"));
  EXPECT_FALSE(outside.has_value());
  EXPECT_NE(stat(path::Join(dir, "elsewhere").c_str(), &st), 0);
  ASSERT_TRUE(RemoveAll(dir).has_value());
}

}  // namespace
}  // namespace tavik
