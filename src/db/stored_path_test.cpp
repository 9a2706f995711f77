/*
 * Runs ResolveStoredPath against real directories and symbolic links: first a table of stored
 * texts, each with its resolved path or a refusal, then a data directory that is itself a link.
 * Expected paths start from the realpath of the data directory, because results have their links
 * resolved and the scratch directory may lie behind one.
 */
#include "db/stored_path.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>

#include <gtest/gtest.h>

#include "base/file.h"
#include "db/test_support.h"

namespace tavik::db {
namespace {

using testing::Must;
using testing::TempDir;

// `p` must exist, since realpath fails on a missing component; the throw then fails the test.
std::string Real(const std::string& p) {
  char buf[PATH_MAX];
  if (realpath(p.c_str(), buf) == nullptr) throw std::runtime_error("realpath " + p);
  return buf;
}

// A folder whose data directory holds a grid image, a source file and links
// of every kind.
struct Folder {
  // Keep this order: `root` is built from `dir` and `data` from `root`, and members are
  // initialised as declared, before the constructor body uses them.
  TempDir dir;
  TempDir elsewhere;
  std::string root = dir / "videos";
  std::string data = root + "/.tavik";

  Folder() {
    Must(MakeDirs(data + "/frames/v1"));
    Must(MakeDirs(data + "/sources"));
    Must(WriteFile(data + "/frames/v1/g.jpg", "jpeg"));
    Must(WriteFile(root + "/secret.txt", "outside the data directory"));
    Link(elsewhere.path(), data + "/frames/out");
    Link(data + "/sources", data + "/frames/in");
    // The target is never created. A plain missing component is accepted, but a link to a missing
    // target must be refused.
    Link(elsewhere / "not-yet", data + "/dangling");
    Link(root + "/secret.txt", data + "/sources/to-secret.vsx");
  }
  static void Link(const std::string& target, const std::string& at) {
    if (symlink(target.c_str(), at.c_str()) != 0) throw std::runtime_error("symlink " + at);
  }
};

TEST(StoredPathTest, StaysInsideTheDataDirectory) {
  Folder f;
  const std::string data = Real(f.data);
  struct Case {
    std::string stored;
    std::optional<std::string> want;  // none: refused
  };
  // In "frames/../../secret.txt" the first ".." returns to .tavik and the second reaches the root,
  // where secret.txt does exist, so the refusal cannot come from a missing file. The text with a
  // NUL would end at the existing g.jpg if read as a C string; appending '\0' as a char keeps the
  // bytes behind it.
  const Case cases[] = {
      {"frames/v1/g.jpg", data + "/frames/v1/g.jpg"},
      {"frames/v1/not-written-yet.jpg", data + "/frames/v1/not-written-yet.jpg"},
      {"sources/new/dir/x.vsx", data + "/sources/new/dir/x.vsx"},
      {"frames/v1/../v1/./g.jpg", data + "/frames/v1/g.jpg"},
      {"frames//v1/g.jpg", data + "/frames/v1/g.jpg"},
      {"frames/in/a.vsx", data + "/sources/a.vsx"},  // a link that stays inside
      {"../secret.txt", std::nullopt},
      {"../../../../etc/passwd", std::nullopt},
      {"frames/../../secret.txt", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"frames/..", std::nullopt},
      {"frames/out/x.jpg", std::nullopt},  // a link leading out
      {"frames/out", std::nullopt},
      {"sources/to-secret.vsx", std::nullopt},
      {"dangling", std::nullopt},
      {"dangling/x", std::nullopt},
      {std::string("frames/v1/g.jpg") + '\0' + "/../../../secret.txt", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    auto got = ResolveStoredPath(f.root, c.stored);
    if (!c.want) {
      ASSERT_FALSE(got) << *got;
      // Is looks through the wrapping, which adds the stored text to the message.
      EXPECT_TRUE(Is(got.error(), ErrOutsideDataDir)) << got.error().message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, *c.want);
  }
}

// The data directory itself may be a link (moved to another disk).
TEST(StoredPathTest, DataDirectoryMayBeALink) {
  TempDir dir, disk;
  const std::string root = dir / "videos";
  Must(MakeDirs(root));
  Must(MakeDirs(disk / "tavik-data/frames"));
  Folder::Link(disk / "tavik-data", root + "/.tavik");
  auto got = ResolveStoredPath(root, "frames/g.jpg");
  ASSERT_TRUE(got) << got.error().message();
  // The answer names the link's target, not root/.tavik. Only the directory goes through Real,
  // because g.jpg was never written.
  EXPECT_EQ(*got, Real(disk / "tavik-data") + "/frames/g.jpg");
}

}  // namespace
}  // namespace tavik::db
