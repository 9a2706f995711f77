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

}  // namespace
}  // namespace tavik
