/*
 * Sends single requests to the settings endpoint and checks what reached the saver, what went live
 * and what was replied. The PUT cases start from one small configuration; each builds a fresh
 * LiveSettings and endpoint, and records the calls of the saver and of on_saved in two optionals.
 * Comparing those with the live snapshot afterwards shows the order the endpoint keeps: a refusal
 * stops before the saver, and a failed save leaves the live values alone. A separate test covers a
 * wrong method and a body that does not parse.
 */
#include "server/admin/settings.h"

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/format.h"
#include "daemoncfg/config.h"
#include "platform/http/testing/recorder.h"
#include "platform/http/testing/request.h"
#include "server/models/model_manager.h"
#include "tests/support/programs.h"

namespace tavik::server {
namespace {

using http::testing::MakeRequest;
using http::testing::Recorder;

// The engine sections as the panel sends them.
struct Body {
  // The defaults equal the values the PUT test starts from, except where a case sets initial_clip,
  // so a case writes down just what it changes. Under a lock on the speech model, "whisper-x"
  // therefore counts as unchanged and passes, while "other" is refused with 409.
  std::string asr_model = "whisper-x";
  std::string embed = "off";
  std::string clip = "off";
  std::string multimodal = "off";
  std::string vlm_model = "vlm-init";

  // Values are pasted in without JSON escaping, so they must hold no quotes or backslashes. The
  // embedding section carries neither base_url nor model, which is what makes embed = "http" an
  // incomplete section that is answered with 400.
  std::string JSON() const {
    return Sprintf(R"({"asr":{"backend":"local","model":"%s"},"embedding":{"backend":"%s"},"clip":{"backend":"%s"},)"
                   R"("multimodal":{"backend":"%s"},"vlm":{"base_url":"http://vlm","model":"%s"}})",
                   asr_model, embed, clip, multimodal, vlm_model);
  }
};

// The defaulted comparison lets one assertion check the four fields together. Initializers go by
// position: {"vlm-init", "", "off", "gemma"} means an empty embed backend, clip off and multimodal
// gemma.
struct Live {
  std::string vlm_model, embed, clip, multimodal;
  bool operator==(const Live&) const = default;
};

struct PutCase {
  std::string_view name;
  Environment env;
  std::string_view initial_clip = "off";
  bool saver_fails = false;
  std::string body;
  int want_status;
  std::string_view want_body;  // "" for the reply of a saved change
  // True when the saver was called, not when it succeeded: the failing-saver case expects true
  // together with status 500.
  bool want_saved;
  Live want_live;
};

// GoogleTest finds this through argument-dependent lookup and prints the case name instead of the
// struct's raw bytes.
void PrintTo(const PutCase& c, std::ostream* os) { *os << c.name; }

// These two stand ahead of the table because its rows copy them, and dynamic initialization within
// one source file runs in order of definition.
const Live kUnchanged = {"vlm-init", "off", "off", "off"};
const Live kOffWithClip = {"vlm-init", "off", "local", "off"};

// In EnvironmentKeepsItsValue the body sends vlm-2 and the environment names vlm-env, yet the
// saved record and the live settings are both expected to stay at vlm-init. In
// UnifiedModelTurnsSeparateOnesOff clip starts as local and the body sends gemma: embed ends as an
// empty string, clip as "off".
const PutCase kPutCases[] = {
    {.name = "ChangeSavedThenLive", .env = {}, .body = Body{.vlm_model = "vlm-2"}.JSON(), .want_status = 200,
     .want_body = "", .want_saved = true, .want_live = {"vlm-2", "off", "off", "off"}},
    // The environment decides a field it names; the body's value is dropped.
    {.name = "EnvironmentKeepsItsValue", .env = Environment{{"TAVIK_VLM_MODEL", "vlm-env"}},
     .body = Body{.vlm_model = "vlm-2"}.JSON(), .want_status = 200, .want_body = "", .want_saved = true,
     .want_live = kUnchanged},
    {.name = "LockedFieldChangeRefused", .env = Environment{{"TAVIK_ASR_MODEL", "whisper-x"}},
     .body = Body{.asr_model = "other", .vlm_model = "vlm-2"}.JSON(), .want_status = 409,
     .want_body = "TAVIK_ASR_MODEL 已锁定该设置，请修改环境变量并重启\n", .want_saved = false,
     .want_live = kUnchanged},
    {.name = "LockedFieldUnchangedPasses", .env = Environment{{"TAVIK_ASR_MODEL", "whisper-x"}},
     .body = Body{.vlm_model = "vlm-2"}.JSON(), .want_status = 200, .want_body = "", .want_saved = true,
     .want_live = {"vlm-2", "off", "off", "off"}},
    {.name = "LockedBackendRefused", .env = Environment{{"TAVIK_CLIP_BACKEND", "off"}},
     .body = Body{.clip = "local"}.JSON(), .want_status = 409,
     .want_body = "TAVIK_CLIP_BACKEND 已锁定该设置，请修改环境变量并重启\n", .want_saved = false,
     .want_live = kUnchanged},
    // The sections are checked whole before any lock is looked at.
    {.name = "IncompleteSectionRefusedFirst", .env = Environment{{"TAVIK_EMBED_BACKEND", "off"}},
     .body = Body{.embed = "http"}.JSON(), .want_status = 400,
     .want_body = "语义搜索使用 API 服务（http）时，base_url 与 model 必填\n", .want_saved = false,
     .want_live = kUnchanged},
    // The unified model turns the separate ones off, unless the
    // environment holds one on.
    {.name = "UnifiedModelTurnsSeparateOnesOff", .env = {}, .initial_clip = "local",
     .body = Body{.clip = "local", .multimodal = "gemma"}.JSON(), .want_status = 200, .want_body = "",
     .want_saved = true, .want_live = {"vlm-init", "", "off", "gemma"}},
    {.name = "UnifiedModelRefusedWhileVisualLockedOn", .env = Environment{{"TAVIK_CLIP_BACKEND", "local"}},
     .initial_clip = "local", .body = Body{.clip = "local", .multimodal = "gemma"}.JSON(), .want_status = 409,
     .want_body = "TAVIK_CLIP_BACKEND 已锁定传统视觉检索后端为开启状态，请修改环境变量解除锁定后再切换统一多模态模式\n",
     .want_saved = false, .want_live = kOffWithClip},
    {.name = "FailedSaveKeepsLive", .env = {}, .saver_fails = true, .body = Body{.vlm_model = "vlm-2"}.JSON(),
     .want_status = 500, .want_body = "保存失败，原配置保持不变: disk full\n", .want_saved = true,
     .want_live = kUnchanged},
};

class SettingsPutTest : public ::testing::TestWithParam<PutCase> {};

TEST_P(SettingsPutTest, ChecksLocksThenSavesBeforeGoingLive) {
  const PutCase& c = GetParam();
  testsupport::TempDir dir;
  config::Config initial;
  initial.ASRBackend = "local";
  initial.ASRModel = "whisper-x";
  initial.EmbedBackend = "off";
  initial.ClipBackend = std::string(c.initial_clip);
  initial.MultimodalBackend = "off";
  initial.MultimodalModelDir = dir.path() + "/mm";
  initial.VLMBaseURL = "http://vlm";
  initial.VLMModel = "vlm-init";
  LiveSettings settings(initial);
  std::optional<daemoncfg::Config> saved;
  std::optional<daemoncfg::Config> told;
  settings.Savers().settings = [&](const daemoncfg::Config& rec) -> Result<void> {
    // Recorded before the failure is returned, so a failed save still shows what the saver was
    // handed.
    saved = rec;
    if (c.saver_fails) return Fail(Error("disk full"));
    return {};
  };
  settings.Savers().on_saved = [&](const daemoncfg::Config& reply) { told = reply; };
  const std::unique_ptr<ModelManager> speech = NewModelManager();
  const std::unique_ptr<ModelManager> embed = NewEmbedModelManager();
  const std::unique_ptr<ModelManager> clip = NewClipModelManager();
  const std::unique_ptr<ModelManager> multimodal = NewMultimodalModelManager();
  // The endpoint borrows the settings and the managers, so they are declared before it and
  // destroyed after it.
  SettingsAPI api(settings, ModelQueues{speech, embed, clip, multimodal}, [&] { return c.env; });

  Recorder w;
  api.Settings(w, *MakeRequest({.method = "PUT", .target = "/api/settings", .body = c.body, .json = true}));
  EXPECT_EQ(w.status(), c.want_status) << w.body;
  if (c.want_body.empty()) {
    EXPECT_NE(w.body.find(R"("vlm":{"base_url":"http://vlm")"), std::string::npos) << w.body;
  } else {
    EXPECT_EQ(w.body, c.want_body);
  }
  EXPECT_EQ(saved.has_value(), c.want_saved);
  if (saved) {
    // With the failing saver the record must carry vlm-2 while the live model stays vlm-init,
    // which proves that the saver gets the new value before anything goes live.
    EXPECT_EQ(saved->VLM.Model, c.saver_fails ? "vlm-2" : c.want_live.vlm_model);
  }
  // Only a saved change is told, with the reply sent.
  EXPECT_EQ(told.has_value(), c.want_status == 200);
  const config::Config live = settings.Snapshot();
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ((Live{live.VLMModel, live.EmbedBackend, live.ClipBackend, live.MultimodalBackend}), c.want_live);
}

// The case names become part of the test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, SettingsPutTest, ::testing::ValuesIn(kPutCases),
                         [](const ::testing::TestParamInfo<PutCase>& info) { return std::string(info.param.name); });

TEST(SettingsRefusalTest, MethodAndBody) {
  LiveSettings settings;
  const std::unique_ptr<ModelManager> speech = NewModelManager();
  const std::unique_ptr<ModelManager> embed = NewEmbedModelManager();
  const std::unique_ptr<ModelManager> clip = NewClipModelManager();
  const std::unique_ptr<ModelManager> multimodal = NewMultimodalModelManager();
  SettingsAPI api(settings, ModelQueues{speech, embed, clip, multimodal}, [] { return Environment(); });
  Recorder post;
  api.Settings(post, *MakeRequest({.method = "POST", .target = "/api/settings", .body = "{}", .json = true}));
  EXPECT_EQ(post.status(), 405);
  EXPECT_EQ(post.body, "不支持的请求方式\n");
  Recorder bad;
  api.Settings(bad, *MakeRequest({.method = "PUT", .target = "/api/settings", .body = "{", .json = true}));
  EXPECT_EQ(bad.status(), 400);
  // The parser's own message follows this prefix, so its wording is left unchecked.
  EXPECT_TRUE(bad.body.starts_with("请求体解析失败: ")) << bad.body;
}

}  // namespace
}  // namespace tavik::server
