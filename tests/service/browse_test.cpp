// The directory picker through the assembled service, over a real tree.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "platform/json/parse.h"
#include "platform/json/record.h"
#include "tests/service/service_calls.h"
#include "tests/service/service_fixture.h"
#include "tests/service/wire_client.h"

namespace tavik::testservice {
namespace {

namespace fs = std::filesystem;


// Every byte but the unreserved ones percent-encoded.
std::string Escape(std::string_view s) {
  // The slash is kept as well, so paths stay readable in the query string.
  std::string out;
  // Reading the bytes as unsigned char keeps isalnum within its defined range and stops %02X from
  // printing a sign-extended value: byte 0xFF becomes %FF and a space becomes %20.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += Sprintf("%%%02X", static_cast<int>(c));
    }
  }
  return out;
}

// One tree for every case: 600 directories, hidden ones, files, links of
// every kind and names that need care.
class BrowseTest : public ::testing::Test {
 protected:
  // Runs once, before the first test. The tests share this tree, so a test may add a directory
  // beside these but must not change the ones whose entries are counted.
  static void SetUpTestSuite() {
    tree_ = new testsupport::TempDir();
    const std::string t = tree_->path();
    fs::create_directories(t + "/many");
    // The zero padding makes byte order equal to numeric order, so the entry at index i is the one
    // named for i.
    for (int i = 0; i < 600; ++i) fs::create_directory(Sprintf("%s/many/d%03d", t, i));
    // A dot sorts before the letter d, so if hidden names were listed this one would displace d000
    // from the front.
    fs::create_directory(t + "/many/.hidden");
    // The sizes lie just below, at and just above the limit of 500. The plain file sorts after
    // every directory; in n500 it must not count as a further entry and turn the truncated flag
    // on.
    for (int n : {499, 500, 501}) {
      const std::string dir = Sprintf("%s/n%d", t, n);
      fs::create_directories(dir);
      for (int i = 0; i < n; ++i) fs::create_directory(Sprintf("%s/d%03d", dir, i));
      ASSERT_TRUE(WriteFile(dir + "/zz-file", "x").has_value());
    }
    const std::string m = t + "/mixed";
    fs::create_directories(m + "/target");
    fs::create_directories(m + "/with space");
    fs::create_directories(m + "/中文目录");
    // The byte 0xFF cannot occur in valid UTF-8, so this name cannot go into JSON unchanged.
    fs::create_directories(m + "/bad\xff");
    fs::create_directories(m + "/.git");
    ASSERT_TRUE(WriteFile(m + "/plain.txt", "x").has_value());
    fs::create_directory_symlink(m + "/target", m + "/dirlink");
    fs::create_symlink(m + "/plain.txt", m + "/filelink");
    fs::create_symlink(m + "/gone", m + "/dangling");
    // A symlink may be made before its target exists. These two point at each other, so resolving
    // either one fails.
    fs::create_symlink(m + "/loop-b", m + "/loop-a");
    fs::create_symlink(m + "/loop-a", m + "/loop-b");
    fs::create_directory_symlink(m + "/target", m + "/.hiddenlink");
    fs::create_directories(t + "/home/someone");
  }
  static void TearDownTestSuite() {
    delete tree_;
    tree_ = nullptr;
  }
  // Each test has its own service, with HOME inside the tree so that the home entry is
  // predictable. A fatal failure here keeps the test body from running.
  void SetUp() override {
    svc_ = MustStart({.env = Environment{{"HOME", tree_->path() + "/home/someone"}}});
    ASSERT_TRUE(svc_);
  }

  // The query is appended as given, question mark included. Callers escape it themselves, which
  // lets them send %00 or a repeated parameter.
  WireReply Browse(std::string_view raw_query) {
    return Do(*svc_, {.target = "/api/browse" + std::string(raw_query)});
  }

  static std::string T() { return tree_->path(); }

  static testsupport::TempDir* tree_;
  std::unique_ptr<Service> svc_;
};

testsupport::TempDir* BrowseTest::tree_ = nullptr;

TEST_F(BrowseTest, StartPoints) {
  const std::string home = T() + "/home/someone";
  // The last query is an escaped space and tab: a blank path counts as no path.
  for (const char* q : {"", "?path=", "?path=%20%09"}) {
    SCOPED_TRACE(q);
    WireReply r = Browse(q);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"path":"","parent":"","home":)" + Quoted(home) +
                          R"(,"entries":[{"name":"🏠 主目录（someone）","path":)" + Quoted(home) +
                          R"(},{"name":" 根目录 /","path":"/"}]})" "\n");
  }

  // A home that is not a directory gives only the root.
  auto other = MustStart({.env = Environment{{"HOME", T() + "/mixed/plain.txt"}}});
  ASSERT_TRUE(other);
  // The home field still repeats HOME as it was set; only its entry is dropped from the list.
  WireReply r = Do(*other, {.target = "/api/browse"});
  EXPECT_EQ(r.body, R"({"path":"","parent":"","home":)" + Quoted(T() + "/mixed/plain.txt") +
                        R"(,"entries":[{"name":" 根目录 /","path":"/"}]})" "\n");

  // Without HOME the password database tells.
  auto nohome = MustStart({.env = Environment{}});
  ASSERT_TRUE(nohome);
  struct passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  // Only the beginning is compared, because whether a home entry follows depends on that directory
  // existing on the machine.
  r = Do(*nohome, {.target = "/api/browse"});
  EXPECT_TRUE(r.body.starts_with(R"({"path":"","parent":"","home":)" + Quoted(pw->pw_dir) + ",")) << r.body;
}

// The expected order follows the first bytes: b, d, t, w, then the Chinese name, whose UTF-8 bytes
// are all above ASCII. Hidden names, the plain file, the link to it, the dangling link and the
// loop must be absent.
TEST_F(BrowseTest, MixedEntriesInByteOrder) {
  const std::string m = T() + "/mixed";
  WireReply r = Browse("?path=" + Escape(m));
  ASSERT_EQ(r.status, 200);
  // Invalid UTF-8 is repaired on the way out.
  EXPECT_EQ(r.body, R"({"path":)" + Quoted(m) + R"(,"parent":)" + Quoted(T()) + R"(,"home":)" +
                        Quoted(T() + "/home/someone") + R"(,"entries":[)" +
                        R"({"name":"bad\ufffd","path":")" + m + R"(/bad\ufffd"},)" +
                        R"({"name":"dirlink 🔗","path":)" + Quoted(m + "/dirlink") + "}," +
                        R"({"name":"target","path":)" + Quoted(m + "/target") + "}," +
                        R"({"name":"with space","path":)" + Quoted(m + "/with space") + "}," +
                        R"({"name":"中文目录","path":)" + Quoted(m + "/中文目录") + "}" +
                        R"(],"truncated":false})" "\n")
      << r.body;
}

TEST_F(BrowseTest, CutAtFiveHundredOnlyWhenMoreFollow) {
  struct Case {
    std::string dir;
    size_t listed;
    bool truncated;
  };
  for (const Case& c : std::vector<Case>{{"n499", 499, false}, {"n500", 500, false}, {"n501", 500, true},
                                         {"many", 500, true}}) {
    SCOPED_TRACE(c.dir);
    WireReply r = Browse("?path=" + Escape(T() + "/" + c.dir));
    ASSERT_EQ(r.status, 200);
    Result<json::Value> v = json::Parse(r.body);
    ASSERT_TRUE(v.has_value());
    const json::Array& entries = *v->Find("entries")->if_array();
    ASSERT_EQ(entries.size(), c.listed);
    EXPECT_EQ(entries.front().Find("name")->AsString(), "d000");
    // The cut keeps the lowest names: with 500 listed, the last one is d499, whether 501 or 600
    // directories exist.
    EXPECT_EQ(entries.back().Find("name")->AsString(), Sprintf("d%03d", static_cast<int>(c.listed) - 1));
    EXPECT_EQ(*v->Find("truncated")->if_bool(), c.truncated);
  }
}

TEST_F(BrowseTest, PathsCleanedCheckedAndRefused) {
  struct Case {
    std::string query;
    int status;
    std::string path_or_body;  // the cleaned path when 200, else the body
    std::string parent;
  };
  const std::string t = T();
  // 5000 characters in a single component, far beyond what common file systems accept as a name.
  const std::string long_path = "/" + std::string(4999, 'a');
  // Cleaning works on the text alone: mixed/x does not exist, yet mixed/x/../target is accepted. A
  // link to a directory keeps its own name in the reply and is not replaced by its target.
  const std::vector<Case> cases = {
      {"/", 200, "/", ""},
      {Escape(t + "/mixed/x/../target"), 200, t + "/mixed/target", t + "/mixed"},
      {Escape("  " + t + "//mixed/./dirlink/ "), 200, t + "/mixed/dirlink", t + "/mixed"},
      {"rel", 400, "需要绝对路径\n", ""},
      {"./x", 400, "需要绝对路径\n", ""},
      {"/a/../b", 400, "目录不存在或不可访问: /b\n", ""},
      {"//x/./y/", 400, "目录不存在或不可访问: /x/y\n", ""},
      {Escape(t + "/mixed/plain.txt"), 400, "目录不存在或不可访问: " + t + "/mixed/plain.txt\n", ""},
      {Escape(t + "/mixed/filelink"), 400, "目录不存在或不可访问: " + t + "/mixed/filelink\n", ""},
      {Escape(t + "/mixed/dangling"), 400, "目录不存在或不可访问: " + t + "/mixed/dangling\n", ""},
      {Escape(t + "/mixed/loop-a"), 400, "目录不存在或不可访问: " + t + "/mixed/loop-a\n", ""},
      {Escape(t + "/missing"), 400, "目录不存在或不可访问: " + t + "/missing\n", ""},
      // A NUL must not cut the path short to the directory before it.
      // Shown escaped in the refusal.
      {Escape(t + "/mixed") + "%00/target", 400, "目录不存在或不可访问: " + t + "/mixed\\x00/target\n", ""},
      {Escape(t + "/mixed") + "%00", 400, "目录不存在或不可访问: " + t + "/mixed\\x00\n", ""},
      {Escape(t + "/mi\nxed"), 400, "目录不存在或不可访问: " + t + "/mi\\nxed\n", ""},
      {long_path, 400, "目录不存在或不可访问: " + long_path + "\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query.substr(0, 120));
    // The second path parameter must be ignored. If it won, the refused cases would list the root
    // with status 200.
    WireReply r = Browse("?path=" + c.query + "&path=/");
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status != 200) {
      EXPECT_EQ(r.body, c.path_or_body);
      EXPECT_EQ(r.Get("content-type"), "text/plain; charset=utf-8");
      // Refusals are plain text, so they must not reach the JSON parser below.
      continue;
    }
    Result<json::Value> v = json::Parse(r.body);
    ASSERT_TRUE(v.has_value()) << r.body;
    EXPECT_EQ(v->Find("path")->AsString(), c.path_or_body);
    EXPECT_EQ(v->Find("parent")->AsString(), c.parent);
    // A listed directory carries this key even when nothing was cut, unlike the start points.
    EXPECT_NE(v->Find("truncated"), nullptr);
  }
  for (const char* method : {"POST", "DELETE"}) {
    WireReply r = Do(*svc_, {.method = method, .target = "/api/browse", .body = "{}"});
    EXPECT_EQ(r.status, 405) << method;
    EXPECT_EQ(r.body, "不支持的请求方式\n");
  }
}

TEST_F(BrowseTest, AnUnreadableDirectoryIsAServerError) {
  // Permission bits do not stop root, so the listing would succeed and there would be no error to
  // check.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  const std::string locked = T() + "/locked";
  fs::create_directories(locked);
  ::chmod(locked.c_str(), 0);
  // The mode is put back before the checks, so a failed one leaves no unreadable directory behind.
  WireReply r = Browse("?path=" + Escape(locked));
  ::chmod(locked.c_str(), 0755);
  // The directory exists and can be examined through its parent, but not read, hence 500 and not
  // the 400 given for a missing path.
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.body.starts_with("读取目录失败: ")) << r.body;
}

}  // namespace
}  // namespace tavik::testservice
