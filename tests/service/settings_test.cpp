// The settings endpoint through the assembled service: the panel's view of
// the engine settings and its changes, locks, checks and saving.
#include <gtest/gtest.h>

#include <toml++/toml.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "base/file.h"
#include "daemoncfg/config.h"
#include "platform/json/record.h"
#include "tests/service/service_calls.h"
#include "tests/service/service_fixture.h"
#include "tests/service/wire_client.h"

namespace tavik::testservice {
namespace {

// Exercises the settings endpoint and the vector-engine status against a running service, covering
// environment locks, body checks, merging and a save that fails. Tests arrange the live settings
// with Update, send a change with PutSettings, and read the outcome from Snapshot, from the TOML
// file or through this helper, which fetches the settings over HTTP and decodes them. The helper
// returns a value, so it can only use the non-fatal EXPECT checks; after a failed decode it hands
// back a default record and the caller's comparisons carry on.
daemoncfg::Config Settings(Service& svc) {
  WireReply r = Do(svc, {.target = "/api/settings"});
  EXPECT_EQ(r.status, 200) << r.body;
  Result<daemoncfg::Config> rec = json::Unmarshal<daemoncfg::Config>(r.body);
  EXPECT_TRUE(rec.has_value()) << r.body;
  return rec ? *rec : daemoncfg::Config{};
}

// Both variables are set, but the multimodal lock map names only dim: it maps a field of that
// section to the variable holding it, and the speech variable belongs to another section.
TEST(SettingsTest, GetShowsStoredValuesAndOnlyPresentMultimodalLocks) {
  auto svc = MustStart({.env = Environment{{"TAVIK_MULTIMODAL_DIM", ""}, {"TAVIK_ASR_MODEL", "x"}}});
  ASSERT_TRUE(svc);
  svc->server().Settings().Update([](config::Config& c) {
    c.ASRAPIKey = "sk-secret";
    c.VectorEngine = "sqlitevec";
  });
  WireReply raw = Do(*svc, {.target = "/api/settings"});
  ASSERT_EQ(raw.status, 200);
  // The raw text is searched, because a decoded record has its mcp_auth member even if the reply
  // left the key out.
  EXPECT_NE(raw.body.find("\"mcp_auth\""), std::string::npos);
  const daemoncfg::Config got = Settings(*svc);
  EXPECT_EQ(got.ASR.APIKey, "sk-secret");
  EXPECT_EQ(got.VectorEngine, "sqlitevec");
  EXPECT_FALSE(got.Multimodal.Ready);
  EXPECT_EQ(got.Multimodal.EnvLocks, (std::map<std::string, std::string>{{"dim", "TAVIK_MULTIMODAL_DIM"}}));
  EXPECT_TRUE(got.AdminToken.empty());

  // POST and DELETE are refused here with 405 and a text, unlike a PUT to /api/vector-engine,
  // which is redirected.
  for (const char* method : {"POST", "DELETE"}) {
    WireReply r = Do(*svc, {.method = method, .target = "/api/settings", .body = "{}"});
    EXPECT_EQ(r.status, 405) << method;
    EXPECT_EQ(r.body, "不支持的请求方式\n");
  }
}


// Starts with a space and ends with the reply's newline, so the variable's name goes directly in
// front and the two together are the whole body.
constexpr std::string_view kLockWords = " 已锁定该设置，请修改环境变量并重启\n";

struct PutCase {
  std::string name;
  Environment env;
  std::string body;
  int status;
  std::string text;  // the reply body on refusal; empty on success
};

// A lock refuses a different value, not the mention of the field, so a client may send back what
// it was shown. With text query stored as on, text_query_off false is an echo and passes, while
// true is a change and gets 409. For dim and the similarity threshold, 0 passes under a lock,
// while 768 and 0.5 are refused.
TEST(SettingsTest, PutLocksAnswer409OnChangeAndPassEchoes) {
  const PutCase cases[] = {
      {"asr_echo", {{"TAVIK_ASR_MODEL", ""}}, R"({"asr":{"model":""}})", 200, ""},
      {"asr_change", {{"TAVIK_ASR_MODEL", ""}}, R"({"asr":{"model":"m2"}})", 409,
       "TAVIK_ASR_MODEL" + std::string(kLockWords)},
      {"level_change", {{"TAVIK_VISUAL_LEVEL", "x"}}, R"({"clip":{"level":"frame"}})", 409,
       "TAVIK_VISUAL_LEVEL" + std::string(kLockWords)},
      {"text_query_echo", {{"TAVIK_CLIP_TEXT_QUERY", ""}}, R"({"clip":{"text_query_off":false}})", 200, ""},
      {"text_query_change", {{"TAVIK_CLIP_TEXT_QUERY", ""}}, R"({"clip":{"text_query_off":true}})", 409,
       "TAVIK_CLIP_TEXT_QUERY" + std::string(kLockWords)},
      {"dim_zero_passes", {{"TAVIK_MULTIMODAL_DIM", ""}}, R"({"multimodal":{"dim":0}})", 200, ""},
      {"dim_change", {{"TAVIK_MULTIMODAL_DIM", ""}}, R"({"multimodal":{"dim":768}})", 409,
       "TAVIK_MULTIMODAL_DIM" + std::string(kLockWords)},
      {"similarity_zero_passes", {{"TAVIK_SIMILARITY_THRESHOLD", ""}}, R"({"similarity":{"threshold":0}})", 200, ""},
      {"similarity_change", {{"TAVIK_SIMILARITY_THRESHOLD", ""}}, R"({"similarity":{"threshold":0.5}})", 409,
       "TAVIK_SIMILARITY_THRESHOLD" + std::string(kLockWords)},
      {"gemma_embed_locked", {{"TAVIK_EMBED_BACKEND", "local"}},
       R"({"embedding":{"backend":"local"},"multimodal":{"backend":"gemma"}})", 409,
       "TAVIK_EMBED_BACKEND 已锁定传统文本嵌入后端为开启状态，请修改环境变量解除锁定后再切换统一多模态模式\n"},
  };
  for (const PutCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto svc = MustStart({.env = c.env});
    ASSERT_TRUE(svc);
    // Gives the echo rows something to match. ClipTextQuery is the inverse of text_query_off, and
    // the stored embedding backend equals the one in the last row, which is then refused for
    // choosing gemma and not for changing a locked field.
    svc->server().Settings().Update([](config::Config& cfg) {
      cfg.ClipTextQuery = true;
      cfg.EmbedBackend = "local";
    });
    const config::Config before = svc->server().Settings().Snapshot();
    WireReply r = PutSettings(*svc, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status != 200) {
      EXPECT_EQ(r.body, c.text);
      // These two fields are the ones that asr_change and gemma_embed_locked would have altered.
      EXPECT_EQ(svc->server().Settings().Snapshot().ASRModel, before.ASRModel);
      EXPECT_EQ(svc->server().Settings().Snapshot().MultimodalBackend, before.MultimodalBackend);
    }
  }
}

TEST(SettingsTest, PutAppliesTheRulesSavesAndKeepsOtherKeys) {
  auto svc = MustStart({.admin_token = "tok"});
  ASSERT_TRUE(svc);
  // Old values that the PUT must clear or flip, so the checks below cannot pass on defaults alone.
  svc->server().Settings().Update([](config::Config& c) {
    c.ASRModel = "old";
    c.VLMBaseURL = "http://vlm";
    c.ClipTextQuery = false;
  });
  // admin_token, no_vlm and mcp_auth are sent but must have no effect. gemma wins over the local
  // embedding and CLIP backends of the same body, turning them into an empty string and "off"; the
  // test sets no variable that locks them, so this is a 200 and not a 409. The missing asr section
  // resets speech to "local" with no model.
  WireReply r = PutSettings(*svc, R"({"admin_token":"evil","no_vlm":true,"mcp_auth":{"enabled":true,"keys":[{"id":"k","key":"v"}]},
      "multimodal":{"backend":"Gemma"},"embedding":{"backend":"local"},"clip":{"backend":"local","text_query_off":false},
      "similarity":{"threshold":0},"vlm":{}})");
  ASSERT_EQ(r.status, 200) << r.body;
  const config::Config live = svc->server().Settings().Snapshot();
  EXPECT_EQ(live.AdminToken, "tok");
  EXPECT_FALSE(live.NoVLM);
  EXPECT_FALSE(live.MCPAuth.Enabled);
  EXPECT_EQ(live.ASRBackend, "local");
  EXPECT_EQ(live.ASRModel, "");
  EXPECT_EQ(live.MultimodalBackend, "gemma");
  EXPECT_EQ(live.EmbedBackend, "");
  EXPECT_EQ(live.ClipBackend, "off");
  EXPECT_TRUE(live.ClipTextQuery);
  EXPECT_EQ(live.SimilarityThreshold, 0.8);
  EXPECT_EQ(live.VLMBaseURL, "");

  const daemoncfg::Config got = Settings(*svc);
  EXPECT_EQ(got.Multimodal.Backend, "gemma");
  EXPECT_EQ(got.Similarity.Threshold, 0.8);
  // The file must hold the merged values and still carry the admin token, which would be lost if
  // the save wrote only the keys this endpoint changes.
  toml::table file = toml::parse_file(svc->config_path());
  EXPECT_EQ(file["multimodal"]["backend"].value_or(std::string()), "gemma");
  EXPECT_EQ(file["clip"]["backend"].value_or(std::string()), "off");
  EXPECT_EQ(file["admin_token"].value_or(std::string()), "tok");
}

TEST(SettingsTest, PutRefusesABadBodyBeforeLocking) {
  auto svc = MustStart({});
  ASSERT_TRUE(svc);
  EXPECT_EQ(PutSettings(*svc, "{not json").status, 400);
  // This is valid JSON, but automatic description without a base URL and a model is refused too.
  WireReply r = PutSettings(*svc, R"({"describe":{"auto":true}})");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_FALSE(svc->server().Settings().Snapshot().AutoDescribe);
}

TEST(SettingsTest, PutWithAFailingSaverChangesNothing) {
  auto svc = MustStart({});
  ASSERT_TRUE(svc);
  // Gives the file a known model first, so the failed save has something to leave intact.
  ASSERT_EQ(PutSettings(*svc, R"({"asr":{"model":"before"}})").status, 200);
  const std::string bytes = *ReadFile(svc->config_path());
  // A non-empty directory where the saver puts its temporary file stops
  // the save even for root; the read-only directory stops it for others.
  const std::string tmp = svc->config_path() + ".tmp";
  std::filesystem::create_directories(tmp + "/keep");
  ::chmod(svc->dir().c_str(), 0555);
  WireReply r = PutSettings(*svc, R"({"asr":{"model":"after"}})");
  ::chmod(svc->dir().c_str(), 0755);
  // Comes after the mode is back at 0755, because removing an entry needs write permission on the
  // directory that holds it.
  std::filesystem::remove_all(tmp);
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.body.starts_with("保存失败，原配置保持不变: ")) << r.body;
  // Read back over HTTP, so a change that went live before the save failed would show as "after".
  EXPECT_EQ(Settings(*svc).ASR.Model, "before");
  EXPECT_EQ(*ReadFile(svc->config_path()), bytes);
}

TEST(VectorEngineTest, StatusReportsTheRecordedEngineAgainstTheWantedOne) {
  auto svc = MustStart({});
  ASSERT_TRUE(svc);
  const std::string folder = svc->dir() + "/videos";
  std::filesystem::create_directories(folder);
  // Attached before the wanted engine changes: the folder has recorded "blob", and the later
  // switch to "sqlitevec" makes mismatch true.
  server::Attached attached = svc->server().GetFolders().Attach(folder);
  ASSERT_FALSE(attached.error) << attached.error->message();
  svc->server().Settings().Update([](config::Config& c) { c.VectorEngine = "sqlitevec"; });
  WireReply r = Do(*svc, {.target = "/api/vector-engine"});
  EXPECT_EQ(r.status, 200);
  // The whole reply is compared, so the key order counts too, and the folder is expected under the
  // path that Attach returned.
  EXPECT_EQ(r.body, "{\"configured\":\"sqlitevec\",\"folders\":[{\"folder\":\"" + attached.folder +
                        "\",\"stored\":\"blob\",\"mismatch\":true}]}\n");
  // Bound to GET: another method is the panel's.
  EXPECT_EQ(Do(*svc, {.method = "PUT", .target = "/api/vector-engine", .body = "{}"}).status, 302);
}

}  // namespace
}  // namespace tavik::testservice
