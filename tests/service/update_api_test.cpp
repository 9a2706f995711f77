// The update routes through the assembled service, against a loopback
// manifest server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "base/file.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/host.h"
#include "platform/http/testing/mirror_server.h"
#include "platform/json/parse.h"
#include "tests/service/service_calls.h"
#include "tests/service/service_fixture.h"
#include "tests/service/wire_client.h"
#include "tests/support/time_limits.h"
#include "update/executable.h"
#include "update/manager.h"

namespace tavik::testservice {
namespace {

using http::testing::MirrorServer;
using http::testing::Reply;

// Checks the update status, check, apply and restart routes with no updater, with the channel
// switched off, and through a whole update from a loopback server. In the flow tests a check reads
// the manifest, an apply starts a download that goes on after its reply, and the status is polled
// until it says "ready", when a restart can be tried. The swap, relaunch and quit hooks just count
// or record their calls. Post sends a body that is not JSON, so its successful replies also show
// that the routes do not need one.
WireReply Post(Service& svc, const std::string& target) {
  return Do(svc, {.method = "POST", .target = target, .body = "not even JSON"});
}

// An unparsable reply gives a marker that equals no expected state, so a poll simply goes on. The
// "state" field itself must be present.
std::string StateOf(Service& svc) {
  Result<json::Value> v = json::Parse(Do(svc, {.target = "/api/update/status"}).body);
  return v ? std::string(v->Find("state")->AsString()) : "<unparsed>";
}

TEST(UpdateApiTest, WithoutAnUpdater) {
  auto svc = Service::Start({.updater = false});
  ASSERT_TRUE(svc.has_value()) << svc.error().message();
  WireReply r = Do(**svc, {.target = "/api/update/status"});
  EXPECT_EQ(r.status, 200);
  // Status answers 200 even without an updater. The exact text also pins the field order and the
  // absence of manifest_url and latest_version.
  EXPECT_EQ(r.body,
            R"({"enabled":false,"current_version":"dev","update_available":false,"comparable":false,"state":"","platform_supported":false})"
            "\n");
  struct Case {
    const char* target;
    const char* body;
  };
  // Check has its own wording; apply and restart share one.
  for (const Case& c : {Case{"/api/update/check", "更新通道未启用\n"}, Case{"/api/update/apply", "更新通道不可用\n"},
                        Case{"/api/update/restart", "更新通道不可用\n"}}) {
    SCOPED_TRACE(c.target);
    r = Post(**svc, c.target);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST(UpdateApiTest, AChannelSwitchedOff) {
  // Here the updater exists but its manifest address is "off". Check answers as it does without an
  // updater, while apply has a different text.
  auto svc = Service::Start({.update_config = [](update::Config& c) { c.ManifestURL = "off"; }});
  ASSERT_TRUE(svc.has_value()) << svc.error().message();
  WireReply r = Post(**svc, "/api/update/check");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "更新通道未启用\n");
  r = Post(**svc, "/api/update/apply");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "更新通道已停用\n");
  Result<json::Value> v = json::Parse(Do(**svc, {.target = "/api/update/status"}).body);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v->Find("enabled")->if_bool(), false);
}

// A release server: the manifest and one asset, whose download holds part
// way until released.
class UpdateFlowTest : public ::testing::Test {
 protected:
  // The padding brings the body to 8212 bytes, so the hold after 4096 falls inside the download.
  const std::string kBuild = "#!/bin/sh\necho new\n" + std::string(8192, '#') + "\n";

  void SetUp() override {
    // Points the updater at a throwaway script before any service starts, in place of the running
    // test program.
    update::SetExecutablePathForTesting(dir_.Join("tavik"));
    ASSERT_TRUE(WriteFile(dir_.Join("tavik"), "#!/bin/sh\necho old\n", 0755).has_value());
    // Started before the manifest is written, because the manifest has to contain this server's
    // own asset address. The lock lets a test change the manifest while the server is answering.
    server_ = std::make_unique<MirrorServer>([this](const std::string& path) {
      std::lock_guard lock(mu_);
      if (path.starts_with("/manifest.json")) return manifest_;
      if (path.starts_with("/asset")) return Reply().Body(kBuild).HoldAfter(4096);
      return Reply().Status(404);
    });
    // The host's own system and architecture make the asset fit the machine running the test. Hash
    // and size are computed from kBuild, so changing its text keeps the manifest in step.
    const std::string asset =
        Sprintf(R"({"kind": "binary", "goos": "%s", "goarch": "%s", "variant": "default", "filename": "tavik", )"
                R"("url": "%s", "sha256": "%s", "size": %d})",
                HostOS(), HostArch(), server_->Url("/asset"), Sha256Hex(kBuild),
                static_cast<int>(kBuild.size()));
    SetManifest(Reply().Body(R"({"schema": 1, "app": "tavik", "version": "2.0.0", )"
                             R"("released_at": "2024-05-01T12:00:00Z", "assets": [)" + asset + "]}"));
  }

  void SetManifest(Reply r) {
    std::lock_guard lock(mu_);
    manifest_ = std::move(r);
  }

  // Returns null if the service does not start, so callers must assert on it. The hooks capture
  // the fixture; each test keeps the service in a local, which ends before the fixture does.
  std::unique_ptr<Service> Start(bool with_quit) {
    auto svc = Service::Start({.update_config = [this, with_quit](update::Config& c) {
      c.ManifestURL = server_->Url("/manifest.json");
      c.CurrentVersion = "1.0.0";
      c.Swap = [this](const std::string&, std::string_view) -> Result<void> {
        ++swaps_;
        return {};
      };
      c.Relaunch = [this]() -> Result<void> {
        ++relaunches_;
        return {};
      };
      c.Logger = [](std::string_view) {};
      // Leaving Quit unset is what makes a restart refused later.
      if (with_quit) c.Quit = [this](std::string_view reason) { quit_reason_ = std::string(reason); };
    }});
    EXPECT_TRUE(svc.has_value()) << svc.error().message();
    return svc ? std::move(*svc) : nullptr;
  }

  // Polls every 20 ms, so a state that passes quickly can be missed; wait only for one that lasts,
  // such as "ready".
  bool WaitState(Service& svc, const std::string& want) {
    const auto deadline = std::chrono::steady_clock::now() + testsupport::Limit(std::chrono::seconds(60));
    while (std::chrono::steady_clock::now() < deadline) {
      if (StateOf(svc) == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  testsupport::TempDir dir_;
  std::mutex mu_;
  Reply manifest_;
  // Declared after mu_ and manifest_, so the server is destroyed before the lock and the reply its
  // handler uses.
  std::unique_ptr<MirrorServer> server_;
  std::atomic<int> swaps_{0}, relaunches_{0};
  std::string quit_reason_;
};

TEST_F(UpdateFlowTest, CheckApplyRestart) {
  auto svc = Start(true);
  ASSERT_TRUE(svc);
  // Nothing has been checked yet, so there is no release to apply, and the refusal leaves the
  // state idle.
  WireReply r = Post(*svc, "/api/update/apply");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "没有可安装的更新（请先检查更新）\n");
  EXPECT_EQ(StateOf(*svc), "idle");
  r = Post(*svc, "/api/update/restart");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "没有待重启的已装更新（当前状态 idle）\n");

  r = Post(*svc, "/api/update/check");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.body.starts_with(R"({"enabled":true,"manifest_url":")" + server_->Url("/manifest.json") +
                                 R"(","current_version":"1.0.0","latest_version":"2.0.0","update_available":true,)"))
      << r.body;
  // The check's reply is the same document that status gives right afterwards.
  EXPECT_EQ(r.body, Do(*svc, {.target = "/api/update/status"}).body);

  r = Post(*svc, "/api/update/apply");
  ASSERT_EQ(r.status, 200) << r.body;
  // Apply replies while the download is still to be done.
  EXPECT_NE(r.body.find(R"("state":"downloading")"), std::string::npos) << r.body;
  // Waits for the download to stop at the hold, so the second apply surely meets a job in
  // progress. Without the Release below, the state would not reach "ready".
  server_->WaitHeld();
  r = Post(*svc, "/api/update/apply");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "更新任务进行中，请稍候\n");
  server_->Release();
  ASSERT_TRUE(WaitState(*svc, "ready"));
  // The refused second apply did not cause another swap.
  EXPECT_EQ(swaps_.load(), 1);
  // Once ready, apply is refused with a different text and does not install again.
  r = Post(*svc, "/api/update/apply");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "新版本已就绪，重启即可生效\n");

  r = Post(*svc, "/api/update/restart");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"restarting\":true}\n");
  // The new process is launched once, and the quit hook receives the reason.
  EXPECT_EQ(relaunches_.load(), 1);
  EXPECT_EQ(quit_reason_, "自更新重启");
}

TEST_F(UpdateFlowTest, RestartWithoutAQuitHookAndAFailingManifest) {
  auto svc = Start(false);
  ASSERT_TRUE(svc);
  ASSERT_EQ(Post(*svc, "/api/update/check").status, 200);
  ASSERT_EQ(Post(*svc, "/api/update/apply").status, 200);
  server_->Release();
  ASSERT_TRUE(WaitState(*svc, "ready"));
  WireReply r = Post(*svc, "/api/update/restart");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "当前运行形态不支持自动重启，请手动重启\n");
  // The refusal comes before the relaunch hook, so no second process is started beside one that
  // cannot quit.
  EXPECT_EQ(relaunches_.load(), 0);

  // Replaced while the service runs: the next check must fetch the manifest again to see it.
  SetManifest(Reply().Status(500).Body("down"));
  r = Post(*svc, "/api/update/check");
  // A failure of the manifest server is a 502, unlike the 409 given when the updater's own state
  // forbids a request.
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "拉取更新清单失败: HTTP 500\n");
  EXPECT_EQ(r.Get("content-type"), "text/plain; charset=utf-8");
  // A failed check does not discard the update that is already installed and waiting for a
  // restart.
  EXPECT_EQ(StateOf(*svc), "ready");
}

}  // namespace
}  // namespace tavik::testservice
