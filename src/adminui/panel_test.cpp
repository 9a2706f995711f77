// The panel's files over real HTTP on loopback: page addresses, assets,
// redirects, cache headers and byte ranges, through a router mounted as
// the service mounts it.
#include "adminui/panel.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "base/embedded.h"
#include "platform/http/client.h"
#include "platform/http/router.h"
#include "platform/http/server.h"

namespace tavik::embedded {
extern const std::vector<File> adminui_panel;
}  // namespace tavik::embedded

namespace tavik::adminui {
namespace {

// A real server on loopback with one panel handler mounted, and a client to ask it. The
// destructor's body runs before any member is destroyed, so the server is shut down while router_
// still exists.
class PanelServer {
 public:
  explicit PanelServer(http::Handler panel) {
    router_.Handle("/ui/", panel);
    // A handler reached by a path outside its subtree answers 404.
    router_.Handle("/elsewhere/", panel);
    // Port 0 lets the system pick a free port; Get reads the chosen one from addr().
    auto server = http::Server::Start({.addr = "127.0.0.1:0"}, router_.AsHandler());
    EXPECT_TRUE(server.has_value());
    server_ = std::move(*server);
  }
  ~PanelServer() { server_->Shutdown(std::chrono::seconds(2)); }

  // A failed request is recorded as a test failure and gives an empty reply, so the caller's own
  // checks still run instead of reading a value that is not there.
  http::ClientResponse Get(const std::string& path, http::Headers headers = {}) const {
    auto reply = client_.Do({.url = "http://" + server_->addr() + path, .headers = std::move(headers)});
    EXPECT_TRUE(reply.has_value()) << path;
    return reply.value_or(http::ClientResponse{});
  }

 private:
  http::Router router_;
  std::unique_ptr<http::Server> server_;
  // Redirects are not followed, so a test sees the 301 and its Location itself.
  http::Client client_{{.max_redirects = 0}};
};

// The bytes of an embedded file by its full name, such as "ui/index.html"; an empty view when no
// name matches.
std::string_view Embedded(std::string_view name) {
  for (const auto& f : embedded::adminui_panel) {
    if (f.name == name) return f.data;
  }
  return {};
}

// One server is shared by the whole suite: it starts before the first test and is deleted after
// the last. The tests only send it requests, so their order does not matter.
class PanelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto panel = Handler();
    ASSERT_TRUE(panel.has_value()) << panel.error().message();
    server_ = new PanelServer(*panel);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static PanelServer* server_;
};
PanelServer* PanelTest::server_ = nullptr;

TEST_F(PanelTest, EmbeddedTreeIsTheBuiltPanel) {
  // The index page and two assets. A panel build that puts out another file needs this number
  // changed.
  ASSERT_EQ(embedded::adminui_panel.size(), 3u);
  std::string index(Embedded("ui/index.html"));
  EXPECT_NE(index.find("<html lang=\"zh-CN\">"), std::string::npos);
  EXPECT_NE(index.find("<title>Tavik 配置面板</title>"), std::string::npos);
  EXPECT_NE(index.find("<div id=\"root\"></div>"), std::string::npos);
  EXPECT_NE(index.find("tavik_theme"), std::string::npos);
  EXPECT_NE(index.find("rel=\"icon\" href=\"data:"), std::string::npos);
  // The two assets are referenced by absolute path and both are embedded.
  for (const auto& f : embedded::adminui_panel) {
    if (f.name == "ui/index.html") continue;
    // Assets must sit directly in "ui/assets/": a deeper folder or another extension fails here.
    EXPECT_TRUE(std::regex_match(std::string(f.name), std::regex(R"(ui/assets/[^/]+\.(js|css))"))) << f.name;
    // The quotes are part of the search, so the page must hold the whole address as one quoted
    // value, not as a piece of a longer one.
    EXPECT_NE(index.find("\"/" + std::string(f.name) + "\""), std::string::npos) << f.name;
    EXPECT_GT(f.data.size(), 0u);
  }
  EXPECT_NE(index.find("<script type=\"module\" crossorigin src=\"/ui/assets/"), std::string::npos);
}

TEST_F(PanelTest, PageAddressesGetTheIndexPage) {
  const std::string_view index = Embedded("ui/index.html");
  // "/ui/assets/" is in this list because Tree::Names refuses a name ending in "/", so the address
  // counts as unknown. "/ui/assets" without the slash is a known folder and is redirected, as the
  // next test shows. A query plays no part in the choice.
  for (const char* path : {"/ui/", "/ui/settings", "/ui/access", "/ui/mcp", "/ui/videos?path=/x", "/ui/no/such/page",
                           "/ui/assets/", "/ui/tasks/"}) {
    SCOPED_TRACE(path);
    http::ClientResponse r = server_->Get(path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
    EXPECT_EQ(r.body, index);
  }
}

TEST_F(PanelTest, AssetsRedirectsAndMisses) {
  std::string js, css;
  // The asset names are read from the embedded list because they carry a hash and change with the
  // build.
  for (const auto& f : embedded::adminui_panel) {
    if (f.name.ends_with(".js")) js = "/" + std::string(f.name);
    if (f.name.ends_with(".css")) css = "/" + std::string(f.name);
  }
  struct Case {
    std::string path;
    int status;
    std::string cache;
    std::string type;      // checked when not empty
    std::string location;  // checked when not empty
  };
  // The cache header follows the address, not the outcome. A dot in any name but index.html gives
  // an hour even on a 404 or a 301, while "/ui/assets" has no dot and gets "no-store".
  const std::vector<Case> cases = {
      {js, 200, "private, max-age=3600", "text/javascript; charset=utf-8", ""},
      {css, 200, "private, max-age=3600", "text/css; charset=utf-8", ""},
      {"/ui/assets/nothing.js", 404, "private, max-age=3600", "", ""},
      {"/ui/favicon.ico", 404, "private, max-age=3600", "", ""},
      // A page address with a dot is a file address.
      {"/ui/release-1.2", 404, "private, max-age=3600", "", ""},
      {"/ui/index.html", 301, "no-store", "", "/ui/"},
      {"/ui/index.html?tab=mcp", 301, "no-store", "", "/ui/?tab=mcp"},
      {"/ui/assets", 301, "no-store", "", "/ui/assets/"},
      {js + "/", 301, "private, max-age=3600", "", js},
      {"/elsewhere/app.js", 404, "private, max-age=3600", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    http::ClientResponse r = server_->Get(c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers.Get("Cache-Control"), c.cache);
    if (!c.type.empty()) {
      EXPECT_EQ(r.headers.Get("Content-Type"), c.type);
    }
    if (!c.location.empty()) {
      EXPECT_EQ(r.headers.Get("Location"), c.location);
    }
    if (c.status == 200) {
      // Without its leading "/" the address is the embedded name.
      EXPECT_EQ(r.body, Embedded(c.path.substr(1)));
    }
  }

  http::Headers range;
  // Both ends of the range count, so 0-9 is ten bytes.
  range.Set("Range", "bytes=0-9");
  http::ClientResponse part = server_->Get(js, range);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, Embedded(js.substr(1)).substr(0, 10));
  EXPECT_EQ(part.headers.Get("Accept-Ranges"), "bytes");
}

TEST(PanelHandlerTest, TreeWithoutIndexOrFiles) {
  // Without an index page, page addresses fall through to the file server.
  const std::vector<embedded::File> no_index = {{"ui/assets/a.js", "let a;"}, {"other/index.html", "x"}};
  auto handler = HandlerFor(no_index, "ui");
  ASSERT_TRUE(handler.has_value());
  PanelServer server(*handler);
  EXPECT_EQ(server.Get("/ui/videos").status, 404);
  // The root is a folder of the tree but holds no index.html, so it answers 404 and not a listing.
  EXPECT_EQ(server.Get("/ui/").status, 404);
  EXPECT_EQ(server.Get("/ui/assets/a.js").body, "let a;");
  EXPECT_EQ(server.Get("/ui/assets").headers.Get("Location"), "/ui/assets/");

  // No name begins with "ui/", so the tree stays empty and HandlerFor fails.
  const std::vector<embedded::File> none = {{"other/index.html", "x"}};
  EXPECT_FALSE(HandlerFor(none, "ui").has_value());
}

}  // namespace
}  // namespace tavik::adminui
