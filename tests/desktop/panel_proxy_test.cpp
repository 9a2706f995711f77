// The panel proxy inside the bridge handler, fed in-process requests as the
// window's scheme handler makes them, against the real service on
// loopback: the path rules, pass-through of replies, ranges and large
// uploads, the access guard, and the 502 when the service is gone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/hash.h"
#include "desktop/bridge.h"
#include "desktop/desktop_test_support.h"
#include "platform/http/client.h"
#include "platform/http/file_server.h"
#include "plugin/plugin.h"
#include "tests/service/service_fixture.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/process_state.h"

namespace tavik::desktop {
namespace {

using ::testing::HasSubstr;
using namespace tavik::desktop::fakes;

// Filled by SetUpTestSuite before the service starts. The video route's handler captures nothing,
// so it reads the path from here at request time.
std::string g_video;  // path of the generated test video

// Routes for what the service's own routes do not offer yet in one place:
// a file with ranges and an upload that reports what arrived.
class DeskPlugin final : public plugin::Plugin {
 public:
  Result<void> Close() override { return {}; }
  std::vector<doctor::Status> Doctor(const config::Config&, const daemoncfg::Config&) override { return {}; }
  std::string ID() const override { return "desk"; }
  Result<void> Init(plugin::Host& host) override {
    host.HandleRoute("GET /api/desk/video", [](http::ResponseWriter& w, http::Request& r) {
      http::ServeFile(w, r, g_video);
    });
    host.HandleRoute("POST /api/desk/upload", [](http::ResponseWriter& w, http::Request& r) {
      // The reply is the byte count, a space and the SHA-256, so a test can check a large upload
      // without having it echoed back.
      Result<std::string> body = r.ReadAll();
      w.header().Set("Content-Type", "text/plain; charset=utf-8");
      (void)w.Write(body ? std::to_string(body->size()) + " " + Sha256Hex(*body) : "read failed");
    });
    return {};
  }
  plugin::Meta Meta() const override {
    return {.Name = "Desk", .Description = "测试", .Section = "desk", .Lab = false, .UI = std::nullopt};
  }
  void Reload(const daemoncfg::Config&) override {}
  Result<void> Start() override { return {}; }
};

// One service is shared by the whole suite, while each test gets its own proxy, App and native
// fake. Send runs the bridge handler in-process; Direct asks the same service over loopback and so
// gives the reply to compare with.
class PanelProxyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Result<std::string> video = testsupport::TestVideo();
    ASSERT_TRUE(video.has_value()) << video.error().message();
    g_video = *video;
    auto svc = testservice::Service::Start(
        {.extra_plugin = [](auto) -> std::unique_ptr<plugin::Plugin> { return std::make_unique<DeskPlugin>(); }});
    ASSERT_TRUE(svc.has_value()) << svc.error().message();
    // Ownership moves to the raw static pointer, which TearDownTestSuite shuts down and deletes.
    service_ = svc->release();
  }
  static void TearDownTestSuite() {
    // Still null if SetUpTestSuite stopped at a failed assertion.
    if (service_ != nullptr) service_->Shutdown();
    delete service_;
    service_ = nullptr;
  }

  void SetUp() override {
    // A failed assertion in SetUpTestSuite leaves only that function, so the missing service is
    // caught here before base_url() is called on it.
    ASSERT_NE(service_, nullptr);
    Result<http::Handler> proxy = newPanelProxy(service_->base_url());
    ASSERT_TRUE(proxy.has_value()) << proxy.error().message();
    app_.native = &native_;
    handler_ = NewBridgeHandler(app_, *proxy);
  }

  struct Got {
    int status;
    http::Headers headers;
    std::string body;
  };

  Got Send(const std::string& method, const std::string& target, std::string body = "", http::Headers headers = {}) {
    // A caller's own Host is kept; otherwise the request carries the page's host, as in a call
    // from the window.
    if (!headers.Has("Host")) headers.Set("Host", "main");
    auto r = MakeRequest(method, target, std::move(body), std::move(headers));
    Recorder w;
    handler_(w, *r);
    return {w.status(), w.header(), w.body};
  }

  static http::ClientResponse Direct(const std::string& method, const std::string& path, http::Headers headers = {}) {
    // With no redirects followed, a 302 comes back as itself, which the root test relies on.
    http::Client client({.max_redirects = 0, .proxy = http::ProxyConfig{}});
    Result<http::ClientResponse> r =
        client.Do({.method = method, .url = service_->base_url() + path, .headers = std::move(headers)});
    // ASSERT macros need a void function, so a failure is recorded here and an empty response
    // returned for the caller's own checks to fail on.
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? *r : http::ClientResponse{};
  }

  static testservice::Service* service_;
  // Declared before app_, which is given its address, so it is destroyed after app_.
  RecordingNative native_;
  App app_;
  http::Handler handler_;
};

testservice::Service* PanelProxyTest::service_ = nullptr;

TEST_F(PanelProxyTest, RootAndUiAreFetchedAsThePanelOthersUnchanged) {
  const std::string panel = Direct("GET", "/ui/").body;
  // Makes sure the reference is really the panel, so that the comparisons below cannot pass on two
  // equal error pages.
  ASSERT_TRUE(panel.starts_with("<!doctype html>")) << panel;
  for (const char* path : {"/", "/ui", "/ui/"}) {
    Got got = Send("GET", path);
    EXPECT_EQ(got.status, 200) << path;
    EXPECT_EQ(got.body, panel) << path;
  }
  // Shows that the 200 for "/" above comes from the proxy's path rule and not from the service.
  EXPECT_EQ(Direct("GET", "/").status, 302);  // the service itself redirects

  // The last path starts like a panel path but must still go through unchanged. Location is
  // compared too, so a redirect would have to be passed on rather than followed.
  for (const char* path : {"/api/overview", "/desktop/bridge/", "/ui/x?y=1"}) {
    http::ClientResponse direct = Direct("GET", path);
    Got got = Send("GET", path);
    EXPECT_EQ(got.status, direct.status) << path;
    EXPECT_EQ(got.body, direct.body) << path;
    EXPECT_EQ(got.headers.Get("Content-Type"), direct.headers.Get("Content-Type")) << path;
    EXPECT_EQ(got.headers.Get("Location"), direct.headers.Get("Location")) << path;
  }
}

TEST_F(PanelProxyTest, RangeOfAVideoPassesAs206WithTheSameBytes) {
  Result<std::string> bytes = ReadFile(g_video);
  ASSERT_TRUE(bytes.has_value());
  // Keeps the range below wholly inside the file, so it cannot be cut short.
  ASSERT_GT(bytes->size(), 3000u);
  http::Headers range;
  // Both ends are inclusive: 2999 - 1000 + 1 = 2000 bytes, hence substr(1000, 2000) below.
  range.Set("Range", "bytes=1000-2999");
  Got got = Send("GET", "/api/desk/video", "", range);
  EXPECT_EQ(got.status, 206);
  EXPECT_EQ(got.headers.Get("Content-Range"), "bytes 1000-2999/" + std::to_string(bytes->size()));
  EXPECT_EQ(got.headers.Get("Content-Type"), "video/mp4");
  EXPECT_EQ(got.body, bytes->substr(1000, 2000));

  Got whole = Send("GET", "/api/desk/video");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, *bytes);
}

TEST_F(PanelProxyTest, TenMiBUploadArrivesWhole) {
  std::string body(10 << 20, '\0');
  // Gives 0, 131, 11, ... and repeats every 251 bytes. As 251 is prime and divides no power of
  // two, a lost or swapped block of such a size changes the hash.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131 % 251);
  http::Headers h;
  h.Set("Content-Type", "application/octet-stream");
  Got got = Send("POST", "/api/desk/upload", body, h);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, std::to_string(body.size()) + " " + Sha256Hex(body));
}

// The page's origin is not the service's; proxied requests carry the
// target's Host and no Origin, so the service's guard admits them.
TEST_F(PanelProxyTest, TheAccessGuardAdmitsProxiedRequests) {
  http::Headers page;
  page.Set("Origin", "app://main");
  page.Set("Host", "main");
  Got got = Send("GET", "/api/alpha/ping", "", page);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "{\"plugin\":\"alpha\"}\n");

  // The counter-check: the same Origin sent straight to the service is refused, so the 200 above
  // depends on what the proxy does to the headers.
  http::Headers origin;
  origin.Set("Origin", "app://main");
  EXPECT_EQ(Direct("GET", "/api/alpha/ping", origin).status, 403);
}

TEST_F(PanelProxyTest, ServiceDownAnswers502AndLogs) {
  const std::string addr = "127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort());
  testsupport::CapturedLog capture;
  Result<http::Handler> proxy = newPanelProxy("http://" + addr);
  // Building the proxy succeeds with no service there; the failure shows up when a request is
  // made.
  ASSERT_TRUE(proxy.has_value());
  // A separate handler, because handler_ from SetUp leads to the running service.
  http::Handler handler = NewBridgeHandler(app_, *proxy);
  auto r = MakeRequest("GET", "/api/overview", "");
  Recorder w;
  handler(w, *r);
  EXPECT_EQ(w.status(), 502);
  // The text after this prefix depends on the system's connection error, so it is not spelled out
  // here.
  const std::string prefix = "Tavik 服务未响应（Get \"http://" + addr + "/api/overview\": ";
  EXPECT_EQ(w.body.rfind(prefix, 0), 0u) << w.body;
  EXPECT_TRUE(w.body.ends_with("）\n")) << w.body;
  const std::string open = "Tavik 服务未响应（", close = "）\n";
  // Cuts out what stands between the brackets, counted in UTF-8 bytes on both sides, to require
  // the very same cause in the single log line.
  const std::string cause = w.body.substr(open.size(), w.body.size() - open.size() - close.size());
  EXPECT_THAT(capture.Messages(), ::testing::ElementsAre("⚠️  面板请求失败: " + cause));
}

TEST_F(PanelProxyTest, DebugLineForEachReplyWhenOnAtBuildTime) {
  testsupport::CapturedLog capture;
  {
    // The variable is set only while the proxy is built and is restored before Send, so the logged
    // line proves the setting was read at build time.
    testsupport::ScopedEnv debug("TAVIK_DESKTOP_DEBUG", "1");
    Result<http::Handler> proxy = newPanelProxy(service_->base_url());
    ASSERT_TRUE(proxy.has_value());
    handler_ = NewBridgeHandler(app_, *proxy);
  }
  Send("GET", "/api/alpha/ping");
  EXPECT_THAT(capture.Messages(),
              ::testing::ElementsAre("[desktop] GET /api/alpha/ping → 200 (application/json; charset=utf-8)"));
}

}  // namespace
}  // namespace tavik::desktop
