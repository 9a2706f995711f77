/*
 * Calls the three MCP key endpoints directly, without a router, and compares the reply, the record
 * handed to the saver and the live settings afterwards. One parameterised test runs a table of
 * cases: each seeds the settings, installs a saver that notes its input and can fail on demand,
 * makes one call and checks the outcome. The save-first order shows in the failing cases, where
 * the saver has seen the new state while the live one is unchanged. Two further tests cover
 * generated keys and last-use times, which no fixed body can hold.
 */
#include "server/admin/mcp_auth.h"

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/format.h"
#include "daemoncfg/config.h"
#include "platform/http/testing/recorder.h"
#include "platform/http/testing/request.h"
#include "platform/json/parse.h"

namespace tavik::server {
namespace {

using http::testing::MakeRequest;
using http::testing::Recorder;

// `n` keys "id0".. with fixed secrets and times, so replies are exact.
config::Config Initial(bool enabled, int n) {
  config::Config c;
  c.MCPAuth.Enabled = enabled;
  for (int i = 0; i < n; ++i) {
    // The creation time must equal the one KeyJSON prints, because the table compares whole reply
    // bodies byte for byte.
    c.MCPAuth.Keys.push_back({.ID = Sprintf("id%d", i), .Name = Sprintf("n%d", i), .Key = Sprintf("sk-%d", i),
                              .CreatedAt = "2026-01-02T03:04:05Z"});
  }
  return c;
}

// The reply form of the key Initial makes at index `i`, members in the order the API writes them.
// There is no "last_used" member, since the table's cases record no use.
std::string KeyJSON(int i) {
  return Sprintf(R"({"id":"id%d","name":"n%d","key":"sk-%d","created_at":"2026-01-02T03:04:05Z"})", i, i, i);
}

// Selects the handler a case calls; the test's switch needs a branch for each value.
enum class Call { kAuth, kKeys, kDelete };

// What the cases compare of the MCP access section: the switch and the number of keys. Which keys
// remain is checked through want_body, as in the delete case that keeps id0 and id2.
struct State {
  bool enabled;
  int keys;
  bool operator==(const State&) const = default;
};

// One call, its starting state and what is expected of it. The table uses designated initialisers,
// which C++ accepts only in member order, so moving a member means reordering the rows.
struct AuthCase {
  std::string_view name;
  State initial;
  bool saver_fails = false;
  Call call;
  std::string_view method;
  std::string body;        // or the id deleted
  int want_status;
  std::string want_body;   // "" when the reply holds a fresh key
  // Empty means the saver must not run at all, as for reads, refused requests and a PUT that
  // changes nothing.
  std::optional<State> want_saved;  // what the saver was handed
  State want_live;
};

// Read a row as start, call, reply, saved, live. FailedSaveKeepsSwitch starts at {false, 1} and
// asks for on: the saver is handed {true, 1} and fails, so the reply is 500 and the live state is
// still {false, 1}. PutOnSavesThenGoesLive makes the same request with a working saver and ends
// live at {true, 1}.
const AuthCase kAuthCases[] = {
    {.name = "GetShowsSwitchAndKeys", .initial = {true, 2}, .call = Call::kAuth, .method = "GET", .body = "",
     .want_status = 200, .want_body = R"({"enabled":true,"keys":[)" + KeyJSON(0) + "," + KeyJSON(1) + "]}\n",
     .want_saved = {}, .want_live = {true, 2}},
    {.name = "PutOnSavesThenGoesLive", .initial = {false, 1}, .call = Call::kAuth, .method = "PUT",
     .body = R"({"enabled":true})", .want_status = 200,
     .want_body = R"({"enabled":true,"keys":[)" + KeyJSON(0) + "]}\n", .want_saved = State{true, 1},
     .want_live = {true, 1}},
    {.name = "PutUnchangedSavesNothing", .initial = {true, 1}, .call = Call::kAuth, .method = "PUT",
     .body = R"({"enabled":true})", .want_status = 200,
     .want_body = R"({"enabled":true,"keys":[)" + KeyJSON(0) + "]}\n", .want_saved = {}, .want_live = {true, 1}},
    {.name = "PutOnWithoutKeysRefused", .initial = {false, 0}, .call = Call::kAuth, .method = "PUT",
     .body = R"({"enabled":true})", .want_status = 400,
     .want_body = "还没有任何 API Key，请先创建一把再开启校验\n", .want_saved = {}, .want_live = {false, 0}},
    {.name = "FailedSaveKeepsSwitch", .initial = {false, 1}, .saver_fails = true, .call = Call::kAuth,
     .method = "PUT", .body = R"({"enabled":true})", .want_status = 500,
     .want_body = "保存失败，原配置保持不变: disk full\n", .want_saved = State{true, 1}, .want_live = {false, 1}},
    {.name = "AuthOtherMethodRefused", .initial = {false, 1}, .call = Call::kAuth, .method = "POST",
     .body = R"({"enabled":true})", .want_status = 405, .want_body = "method not allowed\n", .want_saved = {},
     .want_live = {false, 1}},
    {.name = "KeyAddedSavedThenLive", .initial = {true, 1}, .call = Call::kKeys, .method = "POST",
     .body = R"({"name":" laptop "})", .want_status = 200, .want_body = "", .want_saved = State{true, 2},
     .want_live = {true, 2}},
    {.name = "KeyNameBlankRefused", .initial = {false, 0}, .call = Call::kKeys, .method = "POST",
     .body = R"({"name":" \t"})", .want_status = 400,
     .want_body = "name 不能为空（给这把密钥标注用途，方便日后更换）\n", .want_saved = {}, .want_live = {false, 0}},
    {.name = "TwentyKeysAtMost", .initial = {false, 20}, .call = Call::kKeys, .method = "POST",
     .body = R"({"name":"one more"})", .want_status = 400,
     .want_body = "访问密钥最多 20 把，请先删除不再使用的\n", .want_saved = {}, .want_live = {false, 20}},
    {.name = "KeyAddFailedSaveKeepsKeys", .initial = {false, 1}, .saver_fails = true, .call = Call::kKeys,
     .method = "POST", .body = R"({"name":"x"})", .want_status = 500,
     .want_body = "保存失败，原配置保持不变: disk full\n", .want_saved = State{false, 2}, .want_live = {false, 1}},
    {.name = "KeysOtherMethodRefused", .initial = {false, 0}, .call = Call::kKeys, .method = "GET", .body = "",
     .want_status = 405, .want_body = "method not allowed\n", .want_saved = {}, .want_live = {false, 0}},
    {.name = "DeleteKeepsTheOthersInOrder", .initial = {true, 3}, .call = Call::kDelete, .method = "DELETE",
     .body = "id1", .want_status = 200,
     .want_body = R"({"enabled":true,"keys":[)" + KeyJSON(0) + "," + KeyJSON(2) + R"(],"auto_disabled":false})" "\n",
     .want_saved = State{true, 2}, .want_live = {true, 2}},
    // The gate cannot stay on with no key to open it.
    {.name = "DeleteLastSwitchesOff", .initial = {true, 1}, .call = Call::kDelete, .method = "DELETE",
     .body = "id0", .want_status = 200, .want_body = "{\"enabled\":false,\"keys\":[],\"auto_disabled\":true}\n",
     .want_saved = State{false, 0}, .want_live = {false, 0}},
    {.name = "DeleteUnknownIsNotFound", .initial = {true, 1}, .call = Call::kDelete, .method = "DELETE",
     .body = "id9", .want_status = 404, .want_body = "API Key 不存在或已删除\n", .want_saved = {},
     .want_live = {true, 1}},
    {.name = "DeleteFailedSaveKeepsKey", .initial = {true, 1}, .saver_fails = true, .call = Call::kDelete,
     .method = "DELETE", .body = "id0", .want_status = 500,
     .want_body = "保存失败，原配置保持不变: disk full\n", .want_saved = State{false, 0}, .want_live = {true, 1}},
};

// Failures name the case, not its bytes.
void PrintTo(const AuthCase& c, std::ostream* os) { *os << c.name; }

class MCPAuthAPITest : public ::testing::TestWithParam<AuthCase> {};

TEST_P(MCPAuthAPITest, AnswersAndSavesBeforeGoingLive) {
  const AuthCase& c = GetParam();
  LiveSettings settings(Initial(c.initial.enabled, c.initial.keys));
  std::optional<State> saved;
  settings.Savers().mcp_auth = [&](const daemoncfg::Config& record) -> Result<void> {
    // Noted before the failure below, so a case with a failing saver can still check what was
    // about to be saved.
    saved = State{record.MCPAuth.Enabled, static_cast<int>(record.MCPAuth.Keys.size())};
    if (c.saver_fails) return Fail(Error("disk full"));
    return {};
  };
  MCPKeyUsage used;
  // The API holds references to both objects, so they are declared before it and outlive it.
  MCPAuthAPI api(settings, used);
  Recorder w;
  switch (c.call) {
    case Call::kAuth:
      api.Auth(w, *MakeRequest({.method = std::string(c.method), .target = "/api/mcpauth", .body = c.body,
                                .json = true}));
      break;
    case Call::kKeys:
      api.Keys(w, *MakeRequest({.method = std::string(c.method), .target = "/api/mcpauth/keys", .body = c.body,
                                .json = true}));
      break;
    case Call::kDelete:
      // With no router to take the id out of the path, it is also passed as a path value; `body`
      // carries the id here and no request body is sent.
      api.KeyDelete(w, *MakeRequest({.method = std::string(c.method), .target = "/api/mcpauth/keys/" + c.body,
                                     .path_values = {{"id", c.body}}}));
      break;
  }
  EXPECT_EQ(w.status(), c.want_status) << w.body;
  if (!c.want_body.empty()) {
    EXPECT_EQ(w.body, c.want_body);
  }
  EXPECT_EQ(saved, c.want_saved);
  // Taken after the call, so it shows whether the change went live or was dropped.
  const config::Config live = settings.Snapshot();
  EXPECT_EQ((State{live.MCPAuth.Enabled, static_cast<int>(live.MCPAuth.Keys.size())}), c.want_live);
}

// The case name becomes part of the test name, so it must be unique and hold only characters
// GoogleTest accepts there, such as letters and digits.
INSTANTIATE_TEST_SUITE_P(Cases, MCPAuthAPITest, ::testing::ValuesIn(kAuthCases),
                         [](const ::testing::TestParamInfo<AuthCase>& info) { return std::string(info.param.name); });

// No saver is installed here, which Persist counts as success, so the new keys go live. The same
// name is posted twice: duplicates are accepted, and only id and secret tell the keys apart.
TEST(MCPAuthKeysTest, ANewKeyIsFreshNamedAndShownWithTheOthers) {
  LiveSettings settings(Initial(false, 1));
  MCPKeyUsage used;
  MCPAuthAPI api(settings, used);
  std::vector<std::string> secrets;
  for (int i = 0; i < 2; ++i) {
    Recorder w;
    api.Keys(w, *MakeRequest({.method = "POST", .target = "/api/mcpauth/keys", .body = R"({"name":" laptop "})",
                              .json = true}));
    ASSERT_EQ(w.status(), 200) << w.body;
    Result<json::Value> v = json::Parse(w.body);
    ASSERT_TRUE(v.has_value()) << w.body;
    const json::Array& keys = *v->Find("keys")->if_array();
    // One seeded key plus those added so far: 2 in the first round, 3 in the second. New keys go
    // to the end, so id0 stays in front.
    ASSERT_EQ(keys.size(), static_cast<size_t>(2 + i));
    EXPECT_EQ(keys.front().Find("id")->AsString(), "id0");
    const json::Value& added = keys.back();
    EXPECT_EQ(added.Find("name")->AsString(), "laptop");
    EXPECT_EQ(added.Find("id")->AsString().size(), 8u);
    const std::string secret(added.Find("key")->AsString());
    // 32 random bytes in unpadded URL-safe Base64 after the prefix.
    EXPECT_TRUE(secret.starts_with("sk-tavik-")) << secret;
    // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters, and the prefix adds
    // 9, 52 in all.
    EXPECT_EQ(secret.size(), 9u + 43u) << secret;
    EXPECT_EQ(secret.find_first_of("+/="), std::string::npos) << secret;
    EXPECT_EQ(settings.Snapshot().MCPAuth.Keys.back().Key, secret);
    secrets.push_back(secret);
  }
  EXPECT_NE(secrets[0], secrets[1]);
}

TEST(MCPAuthKeysTest, LastUseShownAndForgottenWithItsKey) {
  LiveSettings settings(Initial(true, 2));
  MCPKeyUsage used;
  // Only id1 gets a use, so the same reply shows a key with a time and one without.
  used.Record("id1", std::chrono::system_clock::now());
  MCPAuthAPI api(settings, used);
  Recorder got;
  api.Auth(got, *MakeRequest({.target = "/api/mcpauth"}));
  Result<json::Value> v = json::Parse(got.body);
  ASSERT_TRUE(v.has_value()) << got.body;
  const json::Array& keys = *v->Find("keys")->if_array();
  ASSERT_EQ(keys.size(), 2u);
  // A key never used lacks the member altogether; it is neither null nor an empty string.
  EXPECT_EQ(keys[0].Find("last_used"), nullptr);
  ASSERT_NE(keys[1].Find("last_used"), nullptr);
  EXPECT_FALSE(keys[1].Find("last_used")->AsString().empty());

  Recorder del;
  api.KeyDelete(del, *MakeRequest({.method = "DELETE", .target = "/api/mcpauth/keys/id1",
                                   .path_values = {{"id", "id1"}}}));
  ASSERT_EQ(del.status(), 200) << del.body;
  // Removing the key must drop its use record too, or entries would pile up for ids that no longer
  // exist.
  EXPECT_FALSE(used.LastUse("id1").has_value());
}

}  // namespace
}  // namespace tavik::server
