/*
 * Tests the MCP gate by running requests through it and looking at the body, status, challenge
 * header and recorded key uses. The gate's decisions are driven by a table of switch, peer and
 * header combinations, with one parameterized test body for all rows. Separate tests cover the
 * gate without a keyed handler, a switch changed while the gate is in use, the naming of session
 * owners and the key-use record by itself. Each test builds its own settings and access object, so
 * no recorded use carries over from one to another.
 */
#include "server/mcp/access.h"

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/http/testing/recorder.h"
#include "platform/http/testing/request.h"

namespace tavik::server {
namespace {

using http::testing::MakeRequest;
using http::testing::Recorder;

constexpr std::string_view kLocal = "127.0.0.1:5000";
// An address from the range reserved for documentation, so it is a peer off this machine wherever
// the test runs.
constexpr std::string_view kRemote = "192.0.2.7:5000";
// The newline at the end is part of the response body but not of the gate's own constant; the
// whole body is compared, so it has to stand here.
constexpr std::string_view kOnText =
    "未授权：MCP 访问校验已开启，请携带有效的访问密钥（Authorization: Bearer 或 X-API-Key 头）\n";
// Expected only for a remote peer with the switch off. With the switch on, a remote peer gets the
// same text as a local one.
constexpr std::string_view kRemoteText =
    "未授权：从其他机器远程访问 MCP 须携带有效的访问密钥（Authorization: Bearer 或 X-API-Key 头）\n";

// Two keys, so that a test can tell the use of the matching key from a use recorded under the
// wrong id.
config::Config WithKeys(bool enabled) {
  config::Config c;
  c.MCPAuth.Enabled = enabled;
  c.MCPAuth.Keys = {{.ID = "k1", .Name = "one", .Key = "secret-1", .CreatedAt = ""},
                    {.ID = "k2", .Name = "two", .Key = "secret-2", .CreatedAt = ""}};
  return c;
}

struct GateCase {
  std::string_view name;
  bool enabled;
  std::string_view peer;
  std::string_view authorization;  // "" sends none
  std::string_view api_key;        // "" sends none
  std::string_view want;           // "next", "keyed" or the 401's body
  // Left empty, it demands that neither key has a recorded use.
  std::optional<std::string_view> want_used;  // the key id whose use is recorded
};

const GateCase kGateCases[] = {
    {.name = "OffLocalWithoutKeyGoesOn", .enabled = false, .peer = kLocal, .authorization = "", .api_key = "",
     .want = "next", .want_used = {}},
    // A key opens the keyed handler even with the switch off, but its use
    // is only recorded where a key is asked for.
    {.name = "OffLocalWithKeyIsKeyedUnrecorded", .enabled = false, .peer = kLocal, .authorization = "",
     .api_key = "secret-2", .want = "keyed", .want_used = {}},
    {.name = "OffLocalWrongKeyGoesOn", .enabled = false, .peer = kLocal, .authorization = "Bearer nope",
     .api_key = "", .want = "next", .want_used = {}},
    {.name = "OffIPv6LoopbackGoesOn", .enabled = false, .peer = "[::1]:5000", .authorization = "", .api_key = "",
     .want = "next", .want_used = {}},
    {.name = "OnLocalWithoutKeyRefused", .enabled = true, .peer = kLocal, .authorization = "", .api_key = "",
     .want = kOnText, .want_used = {}},
    {.name = "OnLocalWrongKeyRefused", .enabled = true, .peer = kLocal, .authorization = "",
     .api_key = "secret-3", .want = kOnText, .want_used = {}},
    {.name = "OnBearerAnyCaseTrimmed", .enabled = true, .peer = kLocal, .authorization = "bEaReR   secret-1 ",
     .api_key = "", .want = "keyed", .want_used = "k1"},
    {.name = "OnApiKeyHeader", .enabled = true, .peer = kLocal, .authorization = "", .api_key = " secret-2",
     .want = "keyed", .want_used = "k2"},
    // Another scheme is no key, so the X-API-Key header decides.
    {.name = "OtherSchemeFallsToApiKey", .enabled = true, .peer = kLocal, .authorization = "Basic secret-1",
     .api_key = "secret-2", .want = "keyed", .want_used = "k2"},
    {.name = "OtherSchemeAloneRefused", .enabled = true, .peer = kLocal, .authorization = "Basic secret-1",
     .api_key = "", .want = kOnText, .want_used = {}},
    // The switch does not open the door to other machines.
    {.name = "OffRemoteWithoutKeyRefused", .enabled = false, .peer = kRemote, .authorization = "", .api_key = "",
     .want = kRemoteText, .want_used = {}},
    {.name = "OffRemoteWithKeyIsKeyed", .enabled = false, .peer = kRemote, .authorization = "Bearer secret-1",
     .api_key = "", .want = "keyed", .want_used = "k1"},
    {.name = "OnRemoteWithoutKeyRefused", .enabled = true, .peer = kRemote, .authorization = "", .api_key = "",
     .want = kOnText, .want_used = {}},
    {.name = "UnparsablePeerIsRemote", .enabled = false, .peer = "localhost:5000", .authorization = "",
     .api_key = "", .want = kRemoteText, .want_used = {}},
    {.name = "MappedLoopbackIsLocal", .enabled = false, .peer = "[::ffff:127.0.0.9]:1", .authorization = "",
     .api_key = "", .want = "next", .want_used = {}},
};

// Failures name the case, not its bytes.
void PrintTo(const GateCase& c, std::ostream* os) { *os << c.name; }

class MCPGateTest : public ::testing::TestWithParam<GateCase> {};

TEST_P(MCPGateTest, LetsThroughOrRefuses) {
  const GateCase& c = GetParam();
  // Declared before the access object and the gate, which both refer back to it and so must be
  // destroyed first.
  LiveSettings settings(WithKeys(c.enabled));
  MCPAccess access(settings);
  // The two handlers differ only in the body they write, which is how a case sees the one that
  // ran.
  http::Handler gate = access.Gate(
      [](http::ResponseWriter& w, http::Request&) { (void)w.Write("next"); },
      [](http::ResponseWriter& w, http::Request&) { (void)w.Write("keyed"); });
  http::Headers headers;
  if (!c.authorization.empty()) headers.Set("Authorization", c.authorization);
  if (!c.api_key.empty()) headers.Set("X-API-Key", c.api_key);
  auto req = MakeRequest({.method = "POST", .target = "/mcp", .headers = headers, .remote_addr = std::string(c.peer)});
  Recorder w;
  gate(w, *req);
  EXPECT_EQ(w.body, c.want);
  // Any other `want` is the text of a refusal, so status and challenge header follow from this one
  // field.
  const bool refused = c.want != "next" && c.want != "keyed";
  EXPECT_EQ(w.status(), refused ? 401 : 200);
  EXPECT_EQ(w.header().Get("WWW-Authenticate"), refused ? R"(Bearer realm="tavik-mcp")" : "");
  // An empty optional equals no id. With `want_used` of "k1", the comparison is true for k1 and
  // false for k2, so a use recorded under the wrong key fails too.
  for (const char* id : {"k1", "k2"}) {
    EXPECT_EQ(access.KeyUsage().LastUse(id).has_value(), c.want_used == id) << id;
  }
}

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores. The prefix makes the suite `Cases/MCPGateTest`, which keeps it apart
// from the plain tests below under `MCPGateTest`.
INSTANTIATE_TEST_SUITE_P(Cases, MCPGateTest, ::testing::ValuesIn(kGateCases),
                         [](const ::testing::TestParamInfo<GateCase>& info) { return std::string(info.param.name); });

// Gate puts `next` in place of a missing keyed handler; without that, a valid key would lead to
// calling an empty function.
TEST(MCPGateTest, WithoutKeyedHandlerAKeyGoesToNext) {
  LiveSettings settings(WithKeys(true));
  MCPAccess access(settings);
  http::Handler gate = access.Gate([](http::ResponseWriter& w, http::Request&) { (void)w.Write("next"); });
  http::Headers headers;
  headers.Set("X-API-Key", "secret-1");
  auto req = MakeRequest({.method = "POST", .target = "/mcp", .headers = headers, .remote_addr = std::string(kLocal)});
  Recorder w;
  gate(w, *req);
  EXPECT_EQ(w.body, "next");
}

// The gate is built once, before the switch changes. It takes a settings snapshot inside the
// handler, so the second call sees the update; a snapshot taken when the gate is built would
// answer 200 twice.
TEST(MCPGateTest, ReadsTheSwitchAtEachRequest) {
  LiveSettings settings(WithKeys(false));
  MCPAccess access(settings);
  http::Handler gate = access.Gate([](http::ResponseWriter& w, http::Request&) { (void)w.Write("next"); });
  // A local request without a key, the one kind of peer whose answer depends on the switch alone.
  const auto call = [&] {
    Recorder w;
    gate(w, *MakeRequest({.method = "POST", .target = "/mcp", .remote_addr = std::string(kLocal)}));
    return w.status();
  };
  EXPECT_EQ(call(), 200);
  settings.Update([](config::Config& c) { c.MCPAuth.Enabled = true; });
  EXPECT_EQ(call(), 401);
}

// The switch is off here and plays no part: SessionOwner looks only at the stored keys and the one
// presented.
TEST(MCPSessionOwnerTest, AStoredKeyNamesTheOwnerElseThePeer) {
  LiveSettings settings(WithKeys(false));
  MCPAccess access(settings);
  http::Headers keyed;
  keyed.Set("Authorization", "Bearer secret-2");
  EXPECT_EQ(access.SessionOwner(*MakeRequest({.headers = keyed, .remote_addr = "192.0.2.7:1"})).name, "key k2");
  http::Headers wrong;
  wrong.Set("X-API-Key", "secret-9");
  // A key that is not stored counts as none. The expected name is taken from PeerSessionOwner for
  // the same request, so the test does not depend on how that name is formed.
  auto unkeyed = MakeRequest({.headers = wrong, .remote_addr = "192.0.2.7:1"});
  EXPECT_EQ(access.SessionOwner(*unkeyed).name, mcp::PeerSessionOwner(*unkeyed).name);
  EXPECT_NE(access.SessionOwner(*unkeyed).name, "key k2");
  EXPECT_FALSE(access.KeyUsage().LastUse("k2").has_value());  // naming the owner is no use
}

TEST(MCPKeyUsageTest, RecordsTheLastUseAndForgets) {
  MCPKeyUsage used;
  // Fixed times rather than the clock, so that the second Record for "a" must replace the first:
  // 200 seconds is expected, not 100. The entry for "b" shows that Forget leaves other keys alone.
  const auto t1 = MCPKeyUsage::Time(std::chrono::seconds(100));
  const auto t2 = MCPKeyUsage::Time(std::chrono::seconds(200));
  EXPECT_FALSE(used.LastUse("a").has_value());
  used.Record("a", t1);
  used.Record("a", t2);
  used.Record("b", t1);
  EXPECT_EQ(used.LastUse("a"), t2);
  used.Forget("a");
  EXPECT_FALSE(used.LastUse("a").has_value());
  EXPECT_EQ(used.LastUse("b"), t1);
}

}  // namespace
}  // namespace tavik::server
