#include "config/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/temp_dir.h"

namespace tavik::config {
namespace {

namespace fs = std::filesystem;

// A fresh directory, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    Result<tavik::TempDir> made = tavik::TempDir::Make(SystemTempDir(), "tavik-paths-");
    if (!made) {
      ADD_FAILURE() << made.error().message();
      return;
    }
    dir_ = std::move(*made);
    path_ = dir_.path();
  }
  ~TempDir() {
    // A test takes its permissions away; without them the tree cannot go.
    std::error_code ec;
    fs::permissions(path_ / "locked", fs::perms::owner_all, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  tavik::TempDir dir_;
  fs::path path_;
};

TEST(DefaultDataDirTest, FollowsHomeThenTmpdir) {
  struct Case {
    const char* name;
    Environment env;
    std::string want;
  };
  const Case cases[] = {
      {"home wins over tmpdir", {{"HOME", "/home/u"}, {"TMPDIR", "/var/t"}}, "/home/u/.tavik"},
      {"home with trailing slash", {{"HOME", "/home/u/"}}, "/home/u/.tavik"},
      {"home is the root", {{"HOME", "/"}}, "/.tavik"},
      {"empty home uses tmpdir", {{"HOME", ""}, {"TMPDIR", "/var/t/"}}, "/var/t/.tavik"},
      {"unset home uses tmpdir", {{"TMPDIR", "/var/t"}}, "/var/t/.tavik"},
      {"both empty", {{"HOME", ""}, {"TMPDIR", ""}}, "/tmp/.tavik"},
      {"both unset", {}, "/tmp/.tavik"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DefaultDataDir(c.env), c.want);
  }
}

// Layout below the temp dir `t` (canonical form `base`):
//   real/dir/file   link -> real   dangling -> nowhere   loop -> loop
//   plain.txt       locked/inner (locked has no permissions)
TEST(ResolvePathTest, ResolvesLongestExistingAncestor) {
  TempDir tmp;
  const fs::path& t = tmp.path();
  fs::create_directories(t / "real" / "dir");
  std::ofstream(t / "real" / "dir" / "file") << "x";
  std::ofstream(t / "plain.txt") << "x";
  fs::create_directory_symlink("real", t / "link");
  fs::create_symlink("nowhere", t / "dangling");
  fs::create_symlink("loop", t / "loop");
  fs::create_directories(t / "locked" / "inner");
  fs::permissions(t / "locked", fs::perms::none);
  // The temp dir itself may lie below a link (/tmp on macOS, a TMPDIR link).
  const std::string base = fs::canonical(t).string();
  const std::string in = t.string();

  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {in + "/link/dir/file", base + "/real/dir/file"},
      {in + "/link/dir/missing.mp4", base + "/real/dir/missing.mp4"},
      {in + "/link/b/c", base + "/real/b/c"},
      {in + "/real/b/c", base + "/real/b/c"},
      {in + "/link/dir/", base + "/real/dir"},
      {in + "//link/./dir/../dir", base + "/real/dir"},
      {in + "/link/New Folder/Clip.MP4", base + "/real/New Folder/Clip.MP4"},
      // Below a file, a dangling link or a loop nothing resolves further.
      {in + "/plain.txt/x", base + "/plain.txt/x"},
      {in + "/dangling", base + "/dangling"},
      {in + "/dangling/x", base + "/dangling/x"},
      {in + "/loop/x", base + "/loop/x"},
      // Unsearchable (for anyone but root) is treated like missing.
      {in + "/locked/inner", base + "/locked/inner"},
      {in + "/locked/inner/x", base + "/locked/inner/x"},
      {"/", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ResolvePath(c.in), c.want);
  }
}

TEST(ResolvePathTest, SameFormBeforeAndAfterCreation) {
  TempDir tmp;
  fs::create_directory(tmp.path() / "real");
  fs::create_directory_symlink("real", tmp.path() / "link");
  const std::string p = (tmp.path() / "link" / "sub" / "v.mp4").string();

  const std::string before = ResolvePath(p);
  fs::create_directory(tmp.path() / "real" / "sub");
  std::ofstream(tmp.path() / "real" / "sub" / "v.mp4") << "x";
  EXPECT_EQ(ResolvePath(p), before);
  EXPECT_EQ(before, fs::canonical(tmp.path()).string() + "/real/sub/v.mp4");
}

TEST(ResolvePathTest, RelativeToWorkingDirectory) {
  const std::string cwd = fs::canonical(fs::current_path()).string();
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"x", cwd + "/x"},
      {"dir/../x", cwd + "/x"},
      {"./x/", cwd + "/x"},
      {".", cwd},
      {"", cwd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ResolvePath(c.in), c.want);
  }
}

}  // namespace
}  // namespace tavik::config
