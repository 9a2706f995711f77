/*
 * Checks ResolveWithin against real directories and symbolic links in a temporary folder. One test
 * runs a table of relative texts, one tells a missing root from a refusal, and one resolves paths
 * while a second thread creates the directories. The setup helpers throw on failure, so a broken
 * tree is not mistaken for a result.
 */
#include "base/confined_path.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"
#include "tests/support/programs.h"

namespace tavik {
namespace {

std::string Real(const std::string& p) {
  char buf[PATH_MAX];
  if (realpath(p.c_str(), buf) == nullptr) throw std::runtime_error("realpath " + p);
  return buf;
}

// symlink does not require the target to exist, which lets a test make a dangling link.
void Link(const std::string& target, const std::string& at) {
  if (symlink(target.c_str(), at.c_str()) != 0) throw std::runtime_error("symlink " + at);
}

// Member order matters: dir is initialised from tmp, so tmp must come first.
struct Scratch {
  testsupport::TempDir tmp;
  std::string dir = tmp.path();
};

// Any root, not only a catalogue's data directory: a target folder whose
// platform directory is a link out of it.
TEST(ResolveWithinTest, RefusesWhatLeavesTheRootThroughTextOrLinks) {
  Scratch s;
  const std::string root = s.dir + "/target", outside = s.dir + "/outside";
  ASSERT_TRUE(MakeDirs(root + "/google/acct").has_value());
  ASSERT_TRUE(MakeDirs(outside).has_value());
  Link(outside, root + "/meta");
  // A link that stays below the root is followed, not refused.
  Link(root + "/google", root + "/alias");
  Link(s.dir + "/nowhere", root + "/gone");
  struct Case {
    std::string rel;
    std::optional<std::string> want;  // none: ErrOutsideRoot
  };
  // Answers have their links resolved, so expected paths start from the real root; the scratch
  // directory may itself lie behind a link.
  const std::string real = Real(root);
  // google/../../outside climbs to the root and then above it, while google/.. ends on the root
  // itself. The tencent directories do not exist and are still accepted.
  const Case cases[] = {
      {"google/acct/v.mp4", real + "/google/acct/v.mp4"},
      {"tencent/new/dir/v.mp4", real + "/tencent/new/dir/v.mp4"},
      {"alias/acct/v.mp4", real + "/google/acct/v.mp4"},
      {"meta/acct/v.mp4", std::nullopt},
      {"gone/v.mp4", std::nullopt},
      {"gone", std::nullopt},
      {"google/../../outside/v.mp4", std::nullopt},
      {"google/..", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    Result<std::string> got = ResolveWithin(root, c.rel);
    if (!c.want) {
      ASSERT_FALSE(got.has_value()) << *got;
      // Failing is not enough: a refusal must carry this very error.
      EXPECT_TRUE(Is(got.error(), ErrOutsideRoot)) << got.error().message();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, *c.want);
  }
}

TEST(ResolveWithinTest, AMissingRootIsNoRefusal) {
  Scratch s;
  Result<std::string> got = ResolveWithin(s.dir + "/nowhere", "a.mp4");
  ASSERT_FALSE(got.has_value());
  EXPECT_FALSE(Is(got.error(), ErrOutsideRoot));
  EXPECT_TRUE(IsNotExist(got.error())) << got.error().message();
}

// Two downloads into one new account directory: one makes the directories
// while the other resolves a path below them. What appears mid-walk is no
// dangling link.
TEST(ResolveWithinTest, DirectoriesMadeWhileResolvingAreNoRefusal) {
  Scratch s;
  const std::string root = s.dir + "/target";
  ASSERT_TRUE(MakeDirs(root).has_value());
  constexpr int kRounds = 500;
  // Starts below round 0, so the maker waits until the first round is announced.
  std::atomic<int> resolving{-1};
  std::atomic<int> refused{0};
  std::thread maker([&] {
    for (int i = 0; i < kRounds; ++i) {
      while (resolving.load() < i) std::this_thread::yield();
      (void)MakeDirs(root + "/d" + std::to_string(i) + "/acct");
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    const std::string rel = "d" + std::to_string(i) + "/acct/v.mp4";
    resolving.store(i);
    // Until the directories are there; what is missing is no refusal.
    for (int tries = 0; tries < 10000; ++tries) {
      Result<std::string> got = ResolveWithin(root, rel);
      if (!got && Is(got.error(), ErrOutsideRoot)) refused.fetch_add(1);
      if (!got) continue;
      struct stat st {};
      // A path resolves even while its directories are missing, so success alone does not end the
      // round; acct must exist too.
      if (::stat((root + "/d" + std::to_string(i) + "/acct").c_str(), &st) == 0) break;
    }
  }
  // Must come before root, which the thread uses, goes out of scope.
  maker.join();
  EXPECT_EQ(refused.load(), 0);
}

}  // namespace
}  // namespace tavik
