/*
 * Exercises the directory picker against a small temporary tree, comparing whole response bodies
 * so that key order, link markers and trailing newlines are all pinned. Each request calls the
 * handler directly with an injected environment, so the process's own HOME plays no part. The last
 * test skips HTTP and calls ListSubdirs itself to probe the entry limit.
 */
#include "server/admin/browse.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "platform/http/testing/recorder.h"
#include "platform/http/testing/request.h"
#include "server/admin/admin_test_support.h"
#include "tests/support/programs.h"

namespace tavik::server {
namespace {

namespace fs = std::filesystem;
using http::testing::MakeRequest;
using http::testing::Recorder;

using testing::Quoted;

// A small tree: a home, and a directory with a subdirectory, a hidden one,
// a file, and links to each and to nothing.
class BrowseAPITest : public ::testing::Test {
 protected:
  // Resolving the temporary directory first keeps links out of t_, so the only links met are the
  // three made here: dl to a directory, fl to a file and dangling to a target that is never
  // created.
  void SetUp() override {
    t_ = fs::canonical(dir_.path()).string();
    fs::create_directories(t_ + "/home/u");
    fs::create_directories(t_ + "/m/target/c");
    fs::create_directories(t_ + "/m/b");
    fs::create_directories(t_ + "/m/.git");
    ASSERT_TRUE(WriteFile(t_ + "/m/f.txt", "x").has_value());
    fs::create_directory_symlink(t_ + "/m/target", t_ + "/m/dl");
    fs::create_symlink(t_ + "/m/f.txt", t_ + "/m/fl");
    fs::create_symlink(t_ + "/m/gone", t_ + "/m/dangling");
  }

  testsupport::TempDir dir_;
  std::string t_;
};

TEST_F(BrowseAPITest, ListsCleansAndRefuses) {
  struct Case {
    std::string name;
    std::string home;  // HOME
    std::string method, target;
    int want_status;
    std::string want_body;
  };
  const std::string m = t_ + "/m";
  const std::string home = t_ + "/home/u";
  // The opening view served when no path is given; the home entry shows only the last component,
  // "u", but carries the full path.
  const std::string start = R"({"path":"","parent":"","home":)" + Quoted(home) +
                            R"(,"entries":[{"name":"🏠 主目录（u）","path":)" + Quoted(home) +
                            R"(},{"name":" 根目录 /","path":"/"}]})" "\n";
  // Escapes are decoded before trimming, so %20%09 is blank and gives the start view. In
  // CleanedFirstPath " m//x/../dl/." shrinks to m/dl although x does not exist, and the parent is
  // m, not the link target's parent.
  const std::vector<Case> cases = {
      {"StartWithoutPath", home, "GET", "/api/browse", 200, start},
      {"StartWithBlankPath", home, "GET", "/api/browse?path=%20%09", 200, start},
      // A home that is no directory is named but not offered.
      {"StartHomeNotDirectory", m + "/f.txt", "GET", "/api/browse", 200,
       R"({"path":"","parent":"","home":)" + Quoted(m + "/f.txt") + R"(,"entries":[{"name":" 根目录 /","path":"/"}]})"
       "\n"},
      // Directories and links to them in byte order; files, hidden
      // entries and links to anything else left out.
      {"Listing", home, "GET", "/api/browse?path=" + m, 200,
       R"({"path":)" + Quoted(m) + R"(,"parent":)" + Quoted(t_) + R"(,"home":)" + Quoted(home) +
           R"(,"entries":[{"name":"b","path":)" + Quoted(m + "/b") + R"(},{"name":"dl 🔗","path":)" +
           Quoted(m + "/dl") + R"(},{"name":"target","path":)" + Quoted(m + "/target") +
           R"(}],"truncated":false})" "\n"},
      // The first path alone counts, cleaned lexically; a link is kept as named.
      {"CleanedFirstPath", home, "GET", "/api/browse?path=%20" + m + "//x/../dl/.&path=/", 200,
       R"({"path":)" + Quoted(m + "/dl") + R"(,"parent":)" + Quoted(m) + R"(,"home":)" + Quoted(home) +
           R"(,"entries":[{"name":"c","path":)" + Quoted(m + "/dl/c") + R"(}],"truncated":false})" "\n"},
      {"Relative", home, "GET", "/api/browse?path=m/b", 400, "需要绝对路径\n"},
      {"File", home, "GET", "/api/browse?path=" + m + "/f.txt", 400, "目录不存在或不可访问: " + m + "/f.txt\n"},
      {"LinkToFile", home, "GET", "/api/browse?path=" + m + "/fl", 400, "目录不存在或不可访问: " + m + "/fl\n"},
      {"Dangling", home, "GET", "/api/browse?path=" + m + "/dangling", 400,
       "目录不存在或不可访问: " + m + "/dangling\n"},
      // Control bytes are shown escaped, and a NUL does not cut the path short.
      {"NulShownEscaped", home, "GET", "/api/browse?path=" + m + "%00/b", 400,
       "目录不存在或不可访问: " + m + "\\x00/b\n"},
      {"OtherMethod", home, "POST", "/api/browse?path=" + m, 405, "不支持的请求方式\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets its own API holding a copy of its home, so cases cannot influence one
    // another.
    BrowseAPI api([home = c.home] { return Environment{{"HOME", home}}; });
    Recorder w;
    api.Browse(w, *MakeRequest({.method = c.method, .target = c.target}));
    EXPECT_EQ(w.status(), c.want_status);
    EXPECT_EQ(w.body, c.want_body);
  }
}

TEST_F(BrowseAPITest, ReadsTheHomeAtEachRequest) {
  std::string home = t_ + "/home/u";
  // Captured by reference, so the assignment between the two requests is visible to the second; an
  // API that stored the home at construction would still answer "u".
  BrowseAPI api([&home] { return Environment{{"HOME", home}}; });
  Recorder first;
  api.Browse(first, *MakeRequest({.target = "/api/browse"}));
  EXPECT_NE(first.body.find("主目录（u）"), std::string::npos) << first.body;
  home = t_ + "/m";
  Recorder second;
  api.Browse(second, *MakeRequest({.target = "/api/browse"}));
  EXPECT_NE(second.body.find("主目录（m）"), std::string::npos) << second.body;
}

TEST_F(BrowseAPITest, ListSubdirsCutsOnlyWhenMoreFollow) {
  const std::string many = t_ + "/many";
  // Makes exactly 500 directories, d1000 to d1499. The fixed width makes byte order agree with
  // numeric order, so the last name is predictable.
  for (int i = 0; i < 500; ++i) fs::create_directories(many + "/d" + std::to_string(1000 + i));
  Result<SubdirList> full = ListSubdirs(many);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->entries.size(), kMaxBrowseEntries);
  EXPECT_FALSE(full->truncated);
  // A file after the last does not count as more.
  ASSERT_TRUE(WriteFile(many + "/zz", "x").has_value());
  EXPECT_FALSE(ListSubdirs(many)->truncated);
  // Sorts after both d1499 and the file zz, making it the 501st listable entry: it sets the flag
  // without displacing any of the first 500.
  fs::create_directories(many + "/zz-dir");
  Result<SubdirList> cut = ListSubdirs(many);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->entries.size(), kMaxBrowseEntries);
  EXPECT_TRUE(cut->truncated);
  EXPECT_EQ(cut->entries.back().name, "d1499");
  // A directory that cannot be opened is an error, not an empty list.
  EXPECT_FALSE(ListSubdirs(t_ + "/missing").has_value());
}

}  // namespace
}  // namespace tavik::server
