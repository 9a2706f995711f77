// The settings change through the assembled service: the merge rules one by
// one, the readiness of chosen local models, the commit beside concurrent
// writers of other settings, and the settings-saved callback.
#include <gtest/gtest.h>

#include <toml++/toml.h>

#include <filesystem>
#include <functional>
#include <string>

#include "base/file.h"
#include "daemoncfg/config.h"
#include "platform/json/parse.h"
#include "platform/json/record.h"
#include "tests/service/service_calls.h"
#include "tests/service/service_fixture.h"
#include "tests/service/wire_client.h"

namespace tavik::testservice {
namespace {

// Sends settings changes over HTTP to a running service and checks that the reply, the live
// configuration and the TOML file agree. State is arranged by writing straight into the live
// settings with Update; PutSettings then sends the change and Snapshot shows what came of it. One
// table runs the merge rules with a service of its own for each row, while the other tests keep
// one service and build files or hooks around it. kORT is the runtime library path that two of
// them configure, so that the model files decide the outcome.
const std::string kORT = std::string(TAVIK_SERVICE_TEST_BIN_DIR) + "/libonnxruntime.so.1";

// One row of the merge table: env is given to the service at start, stored then edits the live
// settings, and body is the change sent over HTTP.
struct RuleCase {
  std::string name;
  Environment env;
  std::function<void(config::Config&)> stored;
  std::string body;
  int status;
  std::string text;  // the refusal, when not 200
  // Called only after a 200. Refused rows leave it nullptr, and calling an empty std::function
  // would throw.
  std::function<bool(const config::Config&)> live;
};

// In the describe and vlm sections an absent text or number counts as cleared: {"describe":{}}
// turns a stored threshold of 0.5 into 0, and {"vlm":{"model":"n"}} also empties the base URL.
// Multimodal audio differs: left out, it keeps its stored true, and only a carried false turns it
// off. A base URL held by its environment variable survives being left out, as the second VLM row
// shows.
TEST(SettingsPutTest, MergeRulesOneByOne) {
  const auto none = [](config::Config&) {};
  // Some values are turned rather than copied: backend "Gemma" is stored as "gemma", threshold 0
  // as 0.8, and an empty speech backend as "local". The gemma rows that expect 409 echo the stored
  // engine value, so they are refused because gemma needs that engine off while its variable holds
  // it on. With the CLIP variable itself at "off" the same switch passes.
  const RuleCase cases[] = {
      {"backend lower-cased", {}, none, R"({"multimodal":{"backend":"Gemma"}})", 200, "",
       [](const config::Config& c) { return c.MultimodalBackend == "gemma"; }},
      {"dim above 0", {}, none, R"({"multimodal":{"dim":512}})", 200, "",
       [](const config::Config& c) { return c.MultimodalDim == 512; }},
      {"audio false when carried", {}, [](config::Config& c) { c.MultimodalAudio = true; },
       R"({"multimodal":{"audio":false}})", 200, "", [](const config::Config& c) { return !c.MultimodalAudio; }},
      {"audio absent is kept", {}, [](config::Config& c) { c.MultimodalAudio = true; }, R"({"multimodal":{}})", 200,
       "", [](const config::Config& c) { return c.MultimodalAudio; }},
      {"auto false", {}, [](config::Config& c) { c.AutoDescribe = true; }, R"({"describe":{"auto":false}})", 200, "",
       [](const config::Config& c) { return !c.AutoDescribe; }},
      {"scene threshold 0", {}, [](config::Config& c) { c.SceneDetectThresh = 0.5; }, R"({"describe":{}})", 200, "",
       [](const config::Config& c) { return c.SceneDetectThresh == 0; }},
      {"scene threshold kept by its variable", {{"TAVIK_SCDET_THRESH", ""}},
       [](config::Config& c) { c.SceneDetectThresh = 0.5; }, R"({"describe":{"scene_threshold":0.5}})", 200, "",
       [](const config::Config& c) { return c.SceneDetectThresh == 0.5; }},
      {"framework cleared", {}, [](config::Config& c) { c.DescribeFramework = "x"; }, R"({"describe":{}})", 200, "",
       [](const config::Config& c) { return c.DescribeFramework.empty(); }},
      {"frameworks as sent", {}, [](config::Config& c) { c.DescribeFrameworks = {{.ID = "f", .Name = "F", .Dimensions = {}}}; },
       R"({"describe":{"frameworks":[]}})", 200, "", [](const config::Config& c) { return c.DescribeFrameworks.empty(); }},
      {"idle window cleared", {}, [](config::Config& c) { c.DescribeIdleWindow = "01:00-02:00"; },
       R"({"describe":{}})", 200, "", [](const config::Config& c) { return c.DescribeIdleWindow.empty(); }},
      {"idle limit cleared", {}, [](config::Config& c) { c.DescribeIdleLimitIndex = true; }, R"({"describe":{}})", 200,
       "", [](const config::Config& c) { return !c.DescribeIdleLimitIndex; }},
      {"similarity 0 is 0.8", {}, [](config::Config& c) { c.SimilarityThreshold = 0.5; },
       R"({"similarity":{"threshold":0}})", 200, "", [](const config::Config& c) { return c.SimilarityThreshold == 0.8; }},
      {"vlm texts as sent", {}, [](config::Config& c) { c.VLMModel = "m"; c.VLMBaseURL = "http://v"; },
       R"({"vlm":{"model":"n"}})", 200, "",
       [](const config::Config& c) { return c.VLMModel == "n" && c.VLMBaseURL.empty(); }},
      {"vlm kept by its variable", {{"TAVIK_VLM_BASE_URL", "http://v"}},
       [](config::Config& c) { c.VLMBaseURL = "http://v"; }, R"({"vlm":{}})", 200, "",
       [](const config::Config& c) { return c.VLMBaseURL == "http://v"; }},
      {"text query back on", {}, [](config::Config& c) { c.ClipTextQuery = false; },
       R"({"clip":{"text_query_off":false}})", 200, "", [](const config::Config& c) { return c.ClipTextQuery; }},
      {"empty speech backend is local", {}, [](config::Config& c) { c.ASRBackend = "openai"; c.ASRModel = "w"; },
       R"({})", 200, "", [](const config::Config& c) { return c.ASRBackend == "local" && c.ASRModel.empty(); }},
      {"empty embedding backend clears", {}, [](config::Config& c) { c.EmbedBackend = "http"; }, R"({"embedding":{}})",
       200, "", [](const config::Config& c) { return c.EmbedBackend.empty(); }},
      {"gemma replaces both engines", {},
       [](config::Config& c) { c.EmbedBackend = "http"; c.EmbedBaseURL = "http://e"; c.EmbedModel = "m"; },
       R"({"multimodal":{"backend":"gemma"},"embedding":{"backend":"http","base_url":"http://e","model":"m"},"clip":{"backend":"off"}})",
       200, "", [](const config::Config& c) { return c.EmbedBackend.empty() && c.ClipBackend == "off"; }},
      {"gemma with the text backend locked on", {{"TAVIK_EMBED_BACKEND", "http"}},
       [](config::Config& c) { c.EmbedBackend = "http"; c.EmbedBaseURL = "http://e"; c.EmbedModel = "m"; },
       R"({"multimodal":{"backend":"gemma"},"embedding":{"backend":"http","base_url":"http://e","model":"m"}})", 409,
       "TAVIK_EMBED_BACKEND 已锁定传统文本嵌入后端为开启状态，请修改环境变量解除锁定后再切换统一多模态模式\n", nullptr},
      {"gemma with the CLIP backend locked on", {{"TAVIK_CLIP_BACKEND", "local"}},
       [](config::Config& c) { c.ClipBackend = "local"; },
       R"({"multimodal":{"backend":"gemma"},"clip":{"backend":"local"}})", 409,
       "TAVIK_CLIP_BACKEND 已锁定传统视觉检索后端为开启状态，请修改环境变量解除锁定后再切换统一多模态模式\n", nullptr},
      {"gemma with the CLIP lock off", {{"TAVIK_CLIP_BACKEND", "off"}}, [](config::Config& c) { c.ClipBackend = "off"; },
       R"({"multimodal":{"backend":"gemma"},"clip":{"backend":"off"}})", 200, "",
       [](const config::Config& c) { return c.MultimodalBackend == "gemma" && c.ClipBackend == "off"; }},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service for each row, because the environment is given at start and one row's change
    // must not reach the next.
    auto svc = MustStart({.env = c.env});
    ASSERT_TRUE(svc);
    // Update does not go through the HTTP checks, so a row can arrange a value that its own
    // environment locks against a PUT.
    svc->server().Settings().Update(c.stored);
    // Taken after the arrangement, so a refused change is compared with the arranged state and not
    // with the start-up one.
    const config::Config before = svc->server().Settings().Snapshot();
    WireReply r = PutSettings(*svc, c.body);
    // A mismatch ends the whole test, later rows included, since ASSERT returns from the test
    // body.
    ASSERT_EQ(r.status, c.status) << r.body;
    const config::Config live = svc->server().Settings().Snapshot();
    if (c.status != 200) {
      EXPECT_EQ(r.body, c.text);
      // The whole configuration is compared, so a refusal that had already merged a single field
      // would show.
      EXPECT_EQ(live, before);
      continue;
    }
    EXPECT_TRUE(c.live(live));
    // The file holds what went live.
    toml::table file = toml::parse_file(svc->config_path());
    // A key missing from the file reads as an empty string or 0.0. A cleared backend therefore
    // matches whether it is written empty or left out, while a live threshold of 0.8 must really
    // be in the file.
    EXPECT_EQ(file["multimodal"]["backend"].value_or(std::string()), live.MultimodalBackend);
    EXPECT_EQ(file["asr"]["backend"].value_or(std::string()), live.ASRBackend);
    EXPECT_EQ(file["similarity"]["threshold"].value_or(0.0), live.SimilarityThreshold);
  }
}

// A change that picks a local model is refused with 409 until the model's files and the runtime
// are in place. The rows share one service, which works because a refusal must leave both the file
// and the live settings alone.
TEST(SettingsPutTest, ChosenLocalModelsMustBeReady) {
  auto svc = MustStart({});
  ASSERT_TRUE(svc);
  const std::string clip_root = svc->dir() + "/clip";
  const std::string model_dir = clip_root + "/chinese-clip-vit-b-16";
  std::filesystem::create_directories(model_dir);
  // Only the tokenizer is present at first, which makes the CLIP model half installed.
  ASSERT_TRUE(WriteFile(model_dir + "/tokenizer.json", "{}").has_value());
  // With the runtime configured, the missing model files are what the CLIP row trips over.
  svc->server().Settings().Update([&](config::Config& c) { c.EmbedOnnxLib = kORT; });
  const std::string clip = R"({"clip":{"backend":"local","model":"chinese-clip-vit-b-16","cache_dir":")" + clip_root +
                           R"("}})";
  // Only the start of each reply is compared, as the not-ready texts go on with a reason after the
  // colon. The first row names two unknown models and expects the speech text, which fixes the
  // order of the checks.
  struct Case {
    std::string name, body, prefix;
  } const cases[] = {
      {"speech first", R"({"asr":{"backend":"local","local_model":"nope"},"embedding":{"backend":"local","model":"nope"}})",
       "未知的语音转写模型 \"nope\""},
      {"unknown text model", R"({"embedding":{"backend":"local","model":"nope"}})", "未知本地 embedding 模型 \"nope\""},
      {"text model not installed", R"({"embedding":{"backend":"local","model":"fast-bge-small-zh-v1.5","cache_dir":")" +
                                       svc->dir() + R"(/embed"}})",
       "embedding 模型及运行时尚未就绪，原配置保持不变: "},
      {"CLIP model half installed", clip, "CLIP 模型及运行时尚未就绪，原配置保持不变: "},
  };
  // Compared byte for byte after each refusal, so even a rewrite that only changed the layout
  // would fail.
  const std::string bytes = *ReadFile(svc->config_path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WireReply r = PutSettings(*svc, c.body);
    EXPECT_EQ(r.status, 409);
    EXPECT_TRUE(r.body.starts_with(c.prefix)) << r.body;
    EXPECT_EQ(*ReadFile(svc->config_path()), bytes);
  }
  // The last row asked for "local", so "off" shows that the refused choice did not go live.
  EXPECT_EQ(svc->server().Settings().Snapshot().ClipBackend, "off");

  // Complete, the same change goes through.
  ASSERT_TRUE(WriteFile(model_dir + "/model_quantized.onnx", "w").has_value());
  // The stub contents "w" and "{}" are enough: the change is accepted without a model that could
  // be loaded.
  ASSERT_TRUE(WriteFile(model_dir + "/config.json", "{}").has_value());
  WireReply r = PutSettings(*svc, clip);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(svc->server().Settings().Snapshot().ClipBackend, "local");
}

// The reply is read as plain JSON instead of being decoded into the record, because a decoded
// Ready of false would look the same whether the key was absent or sent as false.
TEST(SettingsPutTest, GetShowsTheMultimodalInstallation) {
  auto svc = MustStart({});
  ASSERT_TRUE(svc);
  svc->server().Settings().Update([&](config::Config& c) {
    // This directory is never created, so the state must be not_installed, with an error beside
    // it.
    c.MultimodalModelDir = svc->dir() + "/mm";
    c.EmbedOnnxLib = kORT;
  });
  WireReply r = Do(*svc, {.target = "/api/settings"});
  ASSERT_EQ(r.status, 200);
  Result<json::Value> v = json::Parse(r.body);
  ASSERT_TRUE(v.has_value());
  const json::Value* mm = v->Find("multimodal");
  ASSERT_TRUE(mm);
  EXPECT_EQ(mm->Find("ready"), nullptr);
  const json::Value* inst = mm->Find("installation");
  ASSERT_TRUE(inst) << r.body;
  EXPECT_EQ(*inst->Find("state"), json::Value("not_installed"));
  EXPECT_NE(inst->Find("error"), nullptr);
}

// Another writer changes the listen address while the PUT is under way, just before it saves. The
// commit has to merge into the current settings; writing back a copy taken earlier would undo that
// change.
TEST(SettingsPutTest, CommitKeepsAListenAddressChangedMeanwhileAndTellsTheCallback) {
  // The hook needs the service that is still being built, so it captures this pointer by reference
  // and the pointer is filled in after the start. No save may fire the hook before that. self and
  // told are declared ahead of svc, so they outlive it.
  Service* self = nullptr;
  std::optional<daemoncfg::Config> told;
  auto svc = MustStart({
      .before_settings_save =
          [&] { self->server().Settings().Update([](config::Config& c) { c.Addr = "127.0.0.1:1"; }); },
      .on_settings_saved = [&](const daemoncfg::Config& saved) { told = saved; },
  });
  ASSERT_TRUE(svc);
  self = svc.get();
  // Kept from before the PUT, since the hook is about to replace the address in the settings.
  const std::string addr = svc->addr();
  // Turning auto on takes a base URL and a model as well; with auto alone the change is refused
  // with 400.
  WireReply r = PutSettings(*svc, R"({"describe":{"auto":true,"base_url":"http://llm","model":"m"}})");
  ASSERT_EQ(r.status, 200) << r.body;
  const config::Config live = svc->server().Settings().Snapshot();
  EXPECT_EQ(live.Addr, "127.0.0.1:1");
  EXPECT_TRUE(live.AutoDescribe);
  ASSERT_TRUE(told.has_value());
  // The callback gets the reply record itself.
  EXPECT_EQ(json::Marshal(*told, {.escape_html = true}).value() + "\n", r.body);
  EXPECT_TRUE(told->Describe.Auto);
  // Puts the real listen address back before svc is torn down.
  svc->server().Settings().Update([&](config::Config& c) { c.Addr = addr; });
}

}  // namespace
}  // namespace tavik::testservice
