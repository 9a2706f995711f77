// The settings endpoint through the assembled service: the panel's view of
// the engine settings and its changes, locks, checks and saving.
#include <gtest/gtest.h>

#include <toml++/toml.h>

#include <string>

#include "daemoncfg/config.h"
#include "platform/json/record.h"
#include "tests/service/service_fixture.h"
#include "tests/service/wire_client.h"

namespace tavik::testservice {
namespace {

std::unique_ptr<Service> MustStart(ServiceOptions options) {
  auto svc = Service::Start(std::move(options));
  EXPECT_TRUE(svc.has_value()) << (svc ? "" : svc.error().message());
  return svc ? std::move(*svc) : nullptr;
}

WireReply Do(Service& svc, WireRequest q) {
  if (q.host.empty()) q.host = svc.addr();
  return Exchange({.from = "", .to = "127.0.0.1", .port = svc.port()}, Format(q));
}

daemoncfg::Config Settings(Service& svc) {
  WireReply r = Do(svc, {.target = "/api/settings"});
  EXPECT_EQ(r.status, 200) << r.body;
  Result<daemoncfg::Config> rec = json::Unmarshal<daemoncfg::Config>(r.body);
  EXPECT_TRUE(rec.has_value()) << r.body;
  return rec ? *rec : daemoncfg::Config{};
}

TEST(SettingsTest, GetShowsStoredValuesAndOnlyPresentMultimodalLocks) {
  auto svc = MustStart({.env = Environment{{"TAVIK_MULTIMODAL_DIM", ""}, {"TAVIK_ASR_MODEL", "x"}}});
  ASSERT_TRUE(svc);
  svc->server().UpdateConfig([](config::Config& c) {
    c.ASRAPIKey = "sk-secret";
    c.VectorEngine = "sqlitevec";
  });
  WireReply raw = Do(*svc, {.target = "/api/settings"});
  ASSERT_EQ(raw.status, 200);
  EXPECT_NE(raw.body.find("\"mcp_auth\""), std::string::npos);
  const daemoncfg::Config got = Settings(*svc);
  EXPECT_EQ(got.ASR.APIKey, "sk-secret");
  EXPECT_EQ(got.VectorEngine, "sqlitevec");
  EXPECT_FALSE(got.Multimodal.Ready);
  EXPECT_EQ(got.Multimodal.EnvLocks, (std::map<std::string, std::string>{{"dim", "TAVIK_MULTIMODAL_DIM"}}));
  EXPECT_TRUE(got.AdminToken.empty());

  for (const char* method : {"POST", "DELETE"}) {
    WireReply r = Do(*svc, {.method = method, .target = "/api/settings", .body = "{}"});
    EXPECT_EQ(r.status, 405) << method;
    EXPECT_EQ(r.body, "不支持的请求方式\n");
  }
}

}  // namespace
}  // namespace tavik::testservice
