/*
 * Runs one table of cases through the four update handlers, called directly rather than through a
 * router. Each case builds its own updater, or none, wraps it in a new UpdateAPI and compares the
 * recorded status and body. Refusals are compared word for word, since the handlers pass the
 * updater's messages on to the client unchanged.
 */
#include "server/admin/update_api.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http/testing/mirror_server.h"
#include "platform/http/testing/recorder.h"
#include "platform/http/testing/request.h"
#include "update/manager.h"

namespace tavik::server {
namespace {

using http::testing::MakeRequest;
using http::testing::MirrorServer;
using http::testing::Recorder;
using http::testing::Reply;

// kNone hands the API a null manager, kOff one whose manifest URL is "off", and kBroken one whose
// manifest answers 404.
enum class Channel { kNone, kOff, kBroken };

TEST(UpdateAPITest, EachRouteAsTheUpdaterAllows) {
  // The broken channel's manifest is a 404 on loopback.
  MirrorServer feed([](const std::string&) { return Reply().Status(404); });
  struct Case {
    std::string name;
    Channel channel;
    std::string route;
    int want_status;
    std::string want_body;  // the status reply's start, else whole
  };
  const std::vector<Case> cases = {
      {"NoneCheck", Channel::kNone, "check", 409, "更新通道未启用\n"},
      {"NoneApply", Channel::kNone, "apply", 409, "更新通道不可用\n"},
      {"NoneRestart", Channel::kNone, "restart", 409, "更新通道不可用\n"},
      {"OffCheck", Channel::kOff, "check", 409, "更新通道未启用\n"},
      {"OffApply", Channel::kOff, "apply", 409, "更新通道已停用\n"},
      // A check that cannot reach its manifest is the upstream's failure.
      {"BrokenCheck", Channel::kBroken, "check", 502, "拉取更新清单失败: HTTP 404\n"},
      {"BrokenRestartWithNothingStaged", Channel::kBroken, "restart", 409, "没有待重启的已装更新（当前状态 idle）\n"},
      {"NoneStatus", Channel::kNone, "status", 200,
       R"({"enabled":false,"current_version":"1.0.0","update_available":false,"comparable":false,"state":"")"},
  };
  // Declared outside the loop because UpdateAPI keeps a reference to the string, not a copy.
  const std::string version = "1.0.0";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<update::Manager> manager;
    if (c.channel != Channel::kNone) {
      manager = std::make_unique<update::Manager>(
          update::Config{.ManifestURL = c.channel == Channel::kOff ? "off" : feed.Url("/manifest.json"),
                         .CurrentVersion = version,
                         .Logger = [](std::string_view) {}});
    }
    // Borrows the manager, so it is declared after it and destroyed first at the end of each
    // round.
    UpdateAPI api(manager.get(), version);
    Recorder w;
    auto req = MakeRequest({.method = c.route == "status" ? "GET" : "POST", .target = "/api/update/" + c.route});
    if (c.route == "status") api.Status(w, *req);
    if (c.route == "check") api.Check(w, *req);
    if (c.route == "apply") api.Apply(w, *req);
    if (c.route == "restart") api.Restart(w, *req);
    EXPECT_EQ(w.status(), c.want_status) << w.body;
    if (c.route == "status") {
      // The expected text stops after the empty state, so members that follow it in the reply are
      // left unchecked.
      EXPECT_TRUE(w.body.starts_with(c.want_body)) << w.body;
    } else {
      // Compared whole, including the newline that ends an error body.
      EXPECT_EQ(w.body, c.want_body);
    }
  }
}

}  // namespace
}  // namespace tavik::server
