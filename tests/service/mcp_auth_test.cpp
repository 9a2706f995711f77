// The MCP access gate and the access-key endpoints, through the assembled
// service: the SDK's own client and raw requests.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <toml++/toml.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "platform/json/parse.h"
#include "platform/process/process.h"
#include "tests/service/service_calls.h"
#include "tests/service/service_fixture.h"
#include "tests/service/wire_client.h"
#include "tests/support/process_state.h"
#include "tests/support/time_limits.h"

namespace tavik::testservice {
namespace {

// Refused cases in the table test compare the entire WWW-Authenticate header with this, both when
// the switch asks for a key and when only the remote listener does.
constexpr std::string_view kChallenge = "Bearer realm=\"tavik-mcp\"";
// The 401 body while the switch is on, closing newline included. With the switch off, a refused
// remote request gets another text, which the tests recognise by a fragment instead.
constexpr std::string_view kUnauthorized =
    "未授权：MCP 访问校验已开启，请携带有效的访问密钥（Authorization: Bearer 或 X-API-Key 头）\n";
// Adjacent raw literals join into one JSON line, so the first must keep its trailing comma. The
// request carries id 1; the ping sent later inside a session uses id 2.
constexpr std::string_view kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
    R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";

// Takes the request by value to fill in the Host, so callers name just method, target and body. It
// goes to the ordinary port and adds no key, and the tests still call it after switching the check
// on: the gate covers /mcp, not these endpoints.
WireReply Admin(Service& svc, WireRequest q) {
  q.host = svc.addr();
  return Exchange({.from = "", .to = "127.0.0.1", .port = svc.port()}, Format(q));
}

// An MCP initialize from loopback or from the remote listener.
WireReply Initialize(Service& svc, std::vector<std::pair<std::string, std::string>> headers, bool remote = false) {
  // MCP over HTTP expects a POST to accept both a plain JSON answer and an event stream. The list
  // is a copy, so the headers of a case table stay as written.
  headers.emplace_back("Accept", "application/json, text/event-stream");
  WireRequest q{.method = "POST", .target = "/mcp", .host = svc.addr(), .headers = headers,
                .body = std::string(kInitialize)};
  // Only the port selects the listener. The Host header names the ordinary listen address on the
  // remote port as well.
  return Exchange({.from = "", .to = "127.0.0.1", .port = remote ? svc.remote_port() : svc.port()}, Format(q));
}

// A file that cannot be read gives empty text, so callers compare it with text they know is not
// empty or search it for a marker.
std::string AuthFileText(const std::string& path) {
  Result<std::string> text = ReadFile(path);
  return text ? *text : "";
}

// An empty last_used means that the key has not been recorded as opening the gate.
struct Key {
  std::string id, name, key, created_at, last_used;
};

// The keys of a reply of the key endpoints.
std::vector<Key> KeysOf(const std::string& body) {
  std::vector<Key> out;
  Result<json::Value> v = json::Parse(body);
  // A bad reply records a failure and gives an empty list rather than ending the test. Callers
  // therefore check the size first or use at(0), which throws on an empty list.
  if (!v || !v->Find("keys") || !v->Find("keys")->is_array()) {
    ADD_FAILURE() << "no key list in " << body;
    return out;
  }
  for (const json::Value& k : *v->Find("keys")->if_array()) {
    // A field that is absent and one that is not a string both come out as the empty string, so a
    // check for "" does not tell them apart.
    auto text = [&](std::string_view name) {
      const json::Value* f = k.Find(name);
      return f && f->is_string() ? std::string(f->AsString()) : std::string();
    };
    out.push_back({text("id"), text("name"), text("key"), text("created_at"), text("last_used")});
  }
  return out;
}

std::string CreateKey(Service& svc, std::string_view name) {
  // The template has no quotes around the name because %q adds them.
  WireReply r = Admin(svc, {.method = "POST", .target = "/api/mcpauth/keys", .body = Sprintf(R"({"name":%q})", name)});
  EXPECT_EQ(r.status, 200) << r.body;
  std::vector<Key> keys = KeysOf(r.body);
  // Relies on the reply listing keys in the order of creation, with the new one last. A failed
  // creation gives "", which the callers catch by the length of the key or by a later refusal.
  return keys.empty() ? "" : keys.back().key;
}

// Each header is one "Name: value" argument after the URL. The script path is relative, so the
// command has to run in kTests.
process::Outcome ListTools(const std::string& url, std::vector<std::string> headers) {
  std::vector<std::string> args = {"service/list_tools.mjs", url};
  args.insert(args.end(), headers.begin(), headers.end());
  // Both output streams are captured together, so an error message is found whichever one it was
  // printed to. NO_COLOR keeps escape sequences out of text that is compared exactly.
  process::Command cmd{.program = kNodeDir + "/node", .args = args, .dir = kTests,
                       .env = {{"NO_COLOR", "1"}}, .output = process::Output::kCombined};
  return process::Run(cmd, Context().WithTimeout(testsupport::Limit(std::chrono::minutes(2))));
}

// Lists the tools three times with a real client: without a key while the check is off, without
// one while it is on, and with one. The two successes must print the same tool list.
TEST(MCPGateTest, TheSDKClientWithTheSwitchOffAndOn) {
  struct stat st;
  ASSERT_EQ(::stat((kNodeDir + "/node").c_str(), &st), 0) << "the node test tools are missing: run scripts/setup";
  auto svc = MustStart();
  ASSERT_TRUE(svc);
  const std::string url = svc->base_url() + "/mcp";
  process::Outcome out = ListTools(url, {});
  EXPECT_TRUE(out.ok()) << out.stdout_text;
  EXPECT_EQ(out.stdout_text, ServiceToolLines());

  // The key has to exist before the switch is turned on, since enabling the check with no key
  // stored is answered with 400.
  const std::string key = CreateKey(*svc, "sdk");
  ASSERT_EQ(Admin(*svc, {.method = "PUT", .target = "/api/mcpauth", .body = R"({"enabled":true})"}).status, 200);
  out = ListTools(url, {});
  EXPECT_FALSE(out.ok());
  // Drops the final newline of the expected body, because the client prints the message within
  // output of its own.
  EXPECT_NE(out.stdout_text.find(kUnauthorized.substr(0, kUnauthorized.size() - 1)), std::string::npos)
      << out.stdout_text;
  // The scheme is in lower case on purpose: its case must not matter.
  out = ListTools(url, {"Authorization: bearer " + key});
  EXPECT_TRUE(out.ok()) << out.stdout_text;
  EXPECT_EQ(out.stdout_text, ServiceToolLines());
}

// Runs one table against a single service with two stored keys. A key is needed when the switch is
// on or the request comes through the remote listener; only a loopback request with the switch off
// gets in without one.
TEST(MCPGateTest, PresentedKeysAndPeers) {
  auto svc = MustStart();
  ASSERT_TRUE(svc);
  const std::string key = CreateKey(*svc, "laptop");
  const std::string other = CreateKey(*svc, "desktop");
  // The prefix "sk-tavik-" is 9 characters long and 43 follow it, 52 in all.
  ASSERT_EQ(key.size(), 52u);
  // Swaps the last character for 'A', or for 'B' if it already is 'A', so the result has the right
  // length and prefix but always differs from the real key.
  std::string last_changed = key;
  last_changed.back() = last_changed.back() == 'A' ? 'B' : 'A';

  using Headers = std::vector<std::pair<std::string, std::string>>;
  // The fields enabled and remote are independent, as either one alone makes a key necessary.
  struct Case {
    const char* name;
    bool enabled;
    bool remote;
    Headers headers;
    bool admitted;
  };
  // An Authorization header of another scheme does not get in the way of a valid X-API-Key, but a
  // key sent under Basic or with no scheme does not count. Spaces around a Bearer key are ignored.
  const std::vector<Case> cases = {
      {"off, no key", false, false, {}, true},
      {"off, wrong key", false, false, {{"X-API-Key", "nope"}}, true},
      {"on, no key", true, false, {}, false},
      {"on, Bearer", true, false, {{"Authorization", "Bearer " + key}}, true},
      {"on, bearer in lower case", true, false, {{"Authorization", "bearer " + key}}, true},
      {"on, BEARER with spaces around the key", true, false, {{"Authorization", "BEARER    " + key + "  "}}, true},
      {"on, Basic and X-API-Key", true, false, {{"Authorization", "Basic Zm9vOmJhcg=="}, {"X-API-Key", key}}, true},
      {"on, Basic alone", true, false, {{"Authorization", "Basic " + key}}, false},
      {"on, X-API-Key", true, false, {{"X-API-Key", other}}, true},
      {"on, last character changed", true, false, {{"Authorization", "Bearer " + last_changed}}, false},
      {"on, key without scheme", true, false, {{"Authorization", key}}, false},
      {"off, remote without key", false, true, {}, false},
      {"off, remote with a wrong key", false, true, {{"X-API-Key", last_changed}}, false},
      {"off, remote with a key", false, true, {{"X-API-Key", key}}, true},
      {"on, remote without key", true, true, {}, false},
      {"on, remote with a key", true, true, {{"Authorization", "Bearer " + key}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sets the switch in the settings directly, so cases can turn it on and off in any order
    // without going through the endpoint.
    svc->server().Settings().Update([&](config::Config& cfg) { cfg.MCPAuth.Enabled = c.enabled; });
    WireReply r = Initialize(*svc, c.headers, c.remote);
    if (c.admitted) {
      EXPECT_EQ(r.status, 200) << r.body;
    } else {
      EXPECT_EQ(r.status, 401);
      EXPECT_EQ(r.Get("www-authenticate"), kChallenge);
      // The status and challenge are the same for both refusals and only the body differs. A
      // remote request while the switch is on gets the switch's text, not the remote one.
      if (c.enabled) {
        EXPECT_EQ(r.body, kUnauthorized);
      } else {
        EXPECT_NE(r.body.find("远程访问"), std::string::npos) << r.body;
      }
    }
  }

  // Only the keys that opened the door have a last use.
  svc->server().Settings().Update([&](config::Config& cfg) { cfg.MCPAuth.Enabled = false; });
  std::vector<Key> keys = KeysOf(Admin(*svc, {.target = "/api/mcpauth"}).body);
  ASSERT_EQ(keys.size(), 2u);
  // keys[0] is "laptop", used by several admitted cases. keys[1] is "desktop", which appears in
  // the single case "on, X-API-Key", so that one admission is enough to record a use.
  EXPECT_FALSE(keys[0].last_used.empty());
  EXPECT_FALSE(keys[1].last_used.empty());

  // With the switch off a loopback request records nothing.
  auto fresh = MustStart();
  ASSERT_TRUE(fresh);
  // A new service is needed here because both keys above already have a last use.
  const std::string k = CreateKey(*fresh, "x");
  EXPECT_EQ(Initialize(*fresh, {{"X-API-Key", k}}).status, 200);
  EXPECT_EQ(KeysOf(Admin(*fresh, {.target = "/api/mcpauth"}).body).at(0).last_used, "");
}

// The Host check is against pages driven by DNS rebinding, which hold no
// key: a request with a valid key passes whatever Host and Origin it names;
// one without keeps the Host and Origin rules.
TEST(MCPGateTest, AValidKeyPassesWhateverTheHost) {
  // Listening on every interface: those of a network of the test's own.
  testsupport::PrivateNetwork net;
  // Where the system refuses a network namespace the test is skipped, not failed.
  if (!net.refusal().empty()) GTEST_SKIP() << "no network namespace to listen everywhere in: " << net.refusal();
  // Port 0 lets the system choose, so the loopback Host below is built from the port actually
  // bound.
  auto svc = MustStart({.addr = "0.0.0.0:0"});
  ASSERT_TRUE(svc);
  const std::string key = CreateKey(*svc, "nas client");
  const std::string loopback_host = Sprintf("127.0.0.1:%d", static_cast<int>(svc->port()));
  // Three states of the key: absent, valid, and present but not stored.
  enum class K { kNone, kValid, kWrong };
  const struct {
    const char* name;
    std::string host;
  } hosts[] = {{"name", "nas.lan:8765"}, {"ip", "192.0.2.10:8765"}, {"loopback", loopback_host}};
  // Two switch states, two listeners, three key states, three hosts and three origins make 108
  // requests, each with its own expected status.
  for (bool enabled : {false, true}) {
    svc->server().Settings().Update([&](config::Config& cfg) { cfg.MCPAuth.Enabled = enabled; });
    for (bool remote : {false, true}) {
      for (K k : {K::kNone, K::kValid, K::kWrong}) {
        for (const auto& h : hosts) {
          // The origins are none, a foreign site, and the one that matches the Host of the
          // request.
          for (const std::string& origin : {std::string(), std::string("http://evil.example"), "http://" + h.host}) {
            SCOPED_TRACE(Sprintf("switch %s, %s, key %d, host %s, origin %q", enabled ? "on" : "off",
                                 remote ? "remote" : "loopback", static_cast<int>(k), h.name, origin));
            std::vector<std::pair<std::string, std::string>> headers;
            if (k == K::kValid) headers.emplace_back("Authorization", "Bearer " + key);
            if (k == K::kWrong) headers.emplace_back("X-API-Key", "sk-tavik-wrong");
            if (!origin.empty()) headers.emplace_back("Origin", origin);
            headers.emplace_back("Accept", "application/json, text/event-stream");
            // Built here rather than through Initialize, which always names the listen address as
            // Host.
            WireRequest q{.method = "POST", .target = "/mcp", .host = h.host, .headers = headers,
                          .body = std::string(kInitialize)};
            WireReply r = Exchange({.from = "", .to = "127.0.0.1", .port = remote ? svc->remote_port() : svc->port()},
                                   Format(q));
            int want = 200;
            // The key is judged before Host and Origin: a wrong key on the remote port with the
            // host nas.lan must give 401, not 403. The Host and Origin rules decide only for
            // loopback requests while the switch is off.
            if (k != K::kValid && (enabled || remote)) {
              want = 401;
            } else if (k != K::kValid) {
              // Listening everywhere, an IP address passes as Host, a name
              // does not; a foreign Origin never does.
              want = std::string_view(h.name) == "name" || origin == "http://evil.example" ? 403 : 200;
            }
            EXPECT_EQ(r.status, want) << r.body;
          }
        }
      }
    }
  }
}

// Sessions are limited per client, by its access key or else by its peer,
// and loopback peers, which all share one address, by their connections:
// one client initializing without end never ends another's session.
TEST(MCPGateTest, OneClientCannotEvictAnothersSession) {
  auto svc = MustStart();
  ASSERT_TRUE(svc);
  const std::string mine = CreateKey(*svc, "mine");
  const std::string flood = CreateKey(*svc, "flood");
  // Opens a session, expects success and returns the id that later requests must present.
  auto open = [&](std::vector<std::pair<std::string, std::string>> headers, bool remote) {
    WireReply r = Initialize(*svc, std::move(headers), remote);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.Get("mcp-session-id");
  };
  // Pings within an existing session. A session that had been evicted would not answer 200, so the
  // status tells whether it still lives.
  auto alive = [&](const std::string& session, std::vector<std::pair<std::string, std::string>> headers,
                   bool remote) {
    headers.emplace_back("Accept", "application/json, text/event-stream");
    headers.emplace_back("Mcp-Session-Id", session);
    WireRequest q{.method = "POST", .target = "/mcp", .host = svc->addr(), .headers = headers,
                  .body = std::string(R"({"jsonrpc":"2.0","id":2,"method":"ping"})")};
    return Exchange({.from = "", .to = "127.0.0.1", .port = remote ? svc->remote_port() : svc->port()}, Format(q))
               .status;
  };
  const std::string local = open({}, false);
  for (int i = 0; i < 150; ++i) open({}, false);  // another local program, no key either
  // Opened before the flood, so it is older than the sessions that follow from the same address
  // and would be the first to go if the limit were per peer alone.
  const std::string keyed = open({{"X-API-Key", mine}}, true);
  // The same remote peer as `keyed`, with another key.
  for (int i = 0; i < 1001; ++i) {
    // Stops at the first reply without a session id instead of repeating the same failure up to
    // 1001 times.
    if (open({{"X-API-Key", flood}}, true).empty()) break;
  }
  // Both victims are checked after both floods, each with the headers it was opened with.
  EXPECT_EQ(alive(local, {}, false), 200);
  EXPECT_EQ(alive(keyed, {{"X-API-Key", mine}}, true), 200);
}

// Reads the configuration file itself, so it shows what was saved and not what the service holds
// in memory. A missing key list gives an empty result.
std::vector<std::string> TomlKeyIDs(const std::string& path) {
  std::vector<std::string> ids;
  toml::table t = toml::parse_file(path);
  if (const toml::array* a = t["mcp_auth"]["keys"].as_array()) {
    for (const auto& k : *a) ids.push_back((*k.as_table())["id"].value_or(std::string()));
  }
  return ids;
}

// An absent entry counts as false, the same as a stored false.
bool TomlEnabled(const std::string& path) {
  toml::table t = toml::parse_file(path);
  return t["mcp_auth"]["enabled"].value_or(false);
}

// Follows one service from an empty key list to a full one and back. The steps depend on each
// other: each starts from the keys and the switch that the one before left behind.
TEST(MCPKeysTest, CreateSwitchAndDelete) {
  auto svc = MustStart();
  ASSERT_TRUE(svc);
  EXPECT_EQ(Admin(*svc, {.target = "/api/mcpauth"}).body, "{\"enabled\":false,\"keys\":[]}\n");

  // With the check on and no key stored no client could pass the gate, so the request is refused.
  WireReply r = Admin(*svc, {.method = "PUT", .target = "/api/mcpauth", .body = R"({"enabled":true})"});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "还没有任何 API Key，请先创建一把再开启校验\n");
  // In a raw literal \t reaches the service as a JSON escape and is decoded to a tab there. A name
  // of nothing but white space counts as empty.
  r = Admin(*svc, {.method = "POST", .target = "/api/mcpauth/keys", .body = R"({"name":" \t "})"});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "name 不能为空（给这把密钥标注用途，方便日后更换）\n");

  r = Admin(*svc, {.method = "POST", .target = "/api/mcpauth/keys", .body = R"({"name":"  cursor  "})"});
  ASSERT_EQ(r.status, 200);
  std::vector<Key> keys = KeysOf(r.body);
  ASSERT_EQ(keys.size(), 1u);
  // The spaces around the name sent are trimmed before it is stored.
  EXPECT_EQ(keys[0].name, "cursor");
  EXPECT_TRUE(keys[0].key.starts_with("sk-tavik-"));
  EXPECT_EQ(keys[0].key.size(), 52u);
  // The search starts at offset 9, just past the prefix, and covers the 43 characters after it.
  EXPECT_EQ(keys[0].key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 9),
            std::string::npos);
  EXPECT_EQ(keys[0].id.size(), 8u);
  EXPECT_EQ(keys[0].id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // "2006-01-02T15:04:05+08:00", or "…05Z" in a UTC zone.
  EXPECT_TRUE(keys[0].created_at.size() == 25 || (keys[0].created_at.size() == 20 && keys[0].created_at.back() == 'Z'))
      << keys[0].created_at;
  // Creating the first key does not turn the check on; that stays a separate request.
  EXPECT_NE(r.body.find("\"enabled\":false"), std::string::npos);
  EXPECT_EQ(TomlKeyIDs(svc->config_path()), std::vector<std::string>{keys[0].id});

  r = Admin(*svc, {.method = "PUT", .target = "/api/mcpauth", .body = R"({"enabled":true})"});
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(TomlEnabled(svc->config_path()));
  // The value in force again: nothing is written.
  ASSERT_TRUE(WriteFile(svc->config_path(), AuthFileText(svc->config_path()) + "# untouched\n").has_value());
  r = Admin(*svc, {.method = "PUT", .target = "/api/mcpauth", .body = R"({"enabled":true})"});
  EXPECT_EQ(r.status, 200);
  // The marker was appended from outside the service, so finding it after the second PUT shows
  // that the file was left alone.
  EXPECT_NE(AuthFileText(svc->config_path()).find("# untouched"), std::string::npos);

  // Twenty keys at most, counted at creation.
  for (int i = 1; i < 20; ++i) CreateKey(*svc, Sprintf("k%d", i));
  // "cursor" and k1 to k19 make 20 keys, so this would be the 21st.
  r = Admin(*svc, {.method = "POST", .target = "/api/mcpauth/keys", .body = R"({"name":"one too many"})"});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "访问密钥最多 20 把，请先删除不再使用的\n");
  keys = KeysOf(Admin(*svc, {.target = "/api/mcpauth"}).body);
  ASSERT_EQ(keys.size(), 20u);
  // Index 3 is k3, as "cursor" comes first. With 19 keys left the check stays on, hence
  // auto_disabled is false.
  r = Admin(*svc, {.method = "DELETE", .target = "/api/mcpauth/keys/" + keys[3].id});
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("\"auto_disabled\":false"), std::string::npos);
  EXPECT_EQ(KeysOf(r.body).size(), 19u);
  // The limit counts the keys that exist now, so a deletion makes room for another.
  EXPECT_EQ(CreateKey(*svc, "again").size(), 52u);

  r = Admin(*svc, {.method = "DELETE", .target = "/api/mcpauth/keys/ffffffff"});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "API Key 不存在或已删除\n");

  // A key id stored twice goes with both entries; the last key going
  // switches the check off.
  svc->server().Settings().Update([](config::Config& c) {
    // The copies go into a separate vector first, because their source is an element of the list
    // being replaced.
    std::vector<config::MCPAPIKey> twice = {c.MCPAuth.Keys[0], c.MCPAuth.Keys[0]};
    c.MCPAuth.Keys = twice;
  });
  const std::string id = KeysOf(Admin(*svc, {.target = "/api/mcpauth"}).body).at(0).id;
  r = Admin(*svc, {.method = "DELETE", .target = "/api/mcpauth/keys/" + id});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"enabled\":false,\"keys\":[],\"auto_disabled\":true}\n");
  EXPECT_FALSE(TomlEnabled(svc->config_path()));
  EXPECT_TRUE(TomlKeyIDs(svc->config_path()).empty());

  const std::string last = CreateKey(*svc, "last");
  r = Admin(*svc, {.method = "DELETE", .target = "/api/mcpauth/keys/" + KeysOf(Admin(*svc, {.target = "/api/mcpauth"}).body).at(0).id});
  // auto_disabled reports that this deletion turned the check off, not that it is off. It was
  // already off here, so the last key goes without the flag.
  EXPECT_EQ(r.body, "{\"enabled\":false,\"keys\":[],\"auto_disabled\":false}\n");

  // Each pair takes a method that is served on the other path or not at all there, so the route
  // must match path and method together.
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/api/mcpauth"}, {"DELETE", "/api/mcpauth"}, {"GET", "/api/mcpauth/keys"}, {"PUT", "/api/mcpauth/keys"}}) {
    SCOPED_TRACE(method + " " + target);
    r = Admin(*svc, {.method = method, .target = target, .body = "{}"});
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.body, "method not allowed\n");
  }
}

// Makes the save fail for each kind of change and expects both the file and the service's own
// state to stay as they were.
TEST(MCPKeysTest, AFailedSaveChangesNothing) {
  auto svc = MustStart();
  ASSERT_TRUE(svc);
  CreateKey(*svc, "kept");
  const std::string before = AuthFileText(svc->config_path());
  const std::string list = Admin(*svc, {.target = "/api/mcpauth"}).body;
  const std::string tmp = svc->config_path() + ".tmp";
  // A directory under the name of the temporary file blocks the save. The entry inside keeps it
  // from being replaced or removed as an empty directory would be.
  std::filesystem::create_directories(tmp + "/keep");
  const std::string id = KeysOf(list).at(0).id;
  // Each request is valid by itself: one key exists, so enabling is allowed and the id to delete
  // is real. The failure can thus come only from saving.
  for (const WireRequest& q : std::vector<WireRequest>{
           {.method = "PUT", .target = "/api/mcpauth", .body = R"({"enabled":true})"},
           {.method = "POST", .target = "/api/mcpauth/keys", .body = R"({"name":"new"})"},
           {.method = "DELETE", .target = "/api/mcpauth/keys/" + id}}) {
    SCOPED_TRACE(q.method);
    WireReply r = Admin(*svc, q);
    EXPECT_EQ(r.status, 500);
    // Only the start is compared, since the cause reported by the system follows it.
    EXPECT_TRUE(r.body.starts_with("保存失败，原配置保持不变: MCP 访问校验设置保存失败: ")) << r.body;
  }
  std::filesystem::remove_all(tmp);
  EXPECT_EQ(AuthFileText(svc->config_path()), before);
  // The list is asked from the running service, so a change kept in memory after the failed save
  // would show here even with the file intact.
  EXPECT_EQ(Admin(*svc, {.target = "/api/mcpauth"}).body, list);
}

}  // namespace
}  // namespace tavik::testservice
