/*
 * Calls the model handlers directly and checks status codes and exact reply bodies. The fixture
 * wires one API object to four real managers, one per model kind, whose installation and readiness
 * steps are scripted, so an installation here downloads nothing. A started installation ends only
 * by cancellation, which holds the queue still while a test steps through it, and the settings it
 * received can be read back afterwards. The last test needs no fixture: it calls the selection
 * validators with stub readiness functions.
 */
#include "server/admin/models_api.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "clipmodels/catalog.h"
#include "embedmodels/catalog.h"
#include "platform/http/testing/recorder.h"
#include "platform/http/testing/request.h"
#include "platform/json/parse.h"
#include "tests/support/must.h"

namespace tavik::server {
namespace {

using http::testing::MakeRequest;
using http::testing::Recorder;
using testsupport::Must;

constexpr std::string_view kBadMethod = "不支持的请求方式\n";
constexpr std::string_view kUnknown = "未知模型 id\n";

// A real manager over a scripted kind: a model is ready when its id, read
// from the settings by `model`, is in `ready`; an installation records the
// settings it was handed and runs until cancelled or closed.
class ScriptedKind {
 public:
  ScriptedKind(std::function<std::string(const config::Config&)> model, ModelManagedFunc managed,
               std::set<std::string> ready)
      : model_(std::move(model)), ready_(std::move(ready)) {
    // Built in the body, once the other members exist, because both callbacks capture this and use
    // them. The object must therefore stay at one address.
    manager = std::make_unique<ModelManager>(
        [this](const Context& ctx, const config::Config& cfg, const asrmodels::ProgressFn&) -> Result<void> {
          {
            // Recorded before cancellation is looked at, so a run that is cancelled at once still
            // leaves its settings behind.
            std::lock_guard lock(mu_);
            prepared_.push_back(cfg);
          }
          cv_.notify_all();
          // Must be constructed before the lock below is taken. If stop was already requested, the
          // callback runs right here on this thread and would deadlock on a mutex this thread
          // held. Destruction runs in reverse, so the mutex is released before the callback's
          // destructor waits for a callback still running elsewhere.
          std::stop_callback wake(ctx.token(), [this] {
            { std::lock_guard held(mu_); }
            // The empty locked block above closes a gap: the waiter may have seen no cancellation
            // but not yet be asleep. It holds the mutex until it sleeps, so passing through the
            // mutex first keeps this notification from being lost.
            cv_.notify_all();
          });
          std::unique_lock lock(mu_);
          // Nothing but cancellation ends this wait, so a started installation keeps its place in
          // the queue until a test deletes it or the manager closes.
          cv_.wait(lock, [&] { return ctx.Cancelled(); });
          return Fail(Error("cancelled"));
        },
        [this](const config::Config& cfg) -> Result<void> {
          // Depends on the id alone, not on whether an installation ran, so readiness is fixed for
          // the whole test. The failure text surfaces as the error of a not_installed row.
          if (ready_.contains(model_(cfg))) return {};
          return Fail(Error("未安装: " + model_(cfg)));
        },
        std::move(managed));
  }
  // The settings of the first installation that started, once it has.
  config::Config FirstPrepared() {
    // Blocks for as long as no installation has started, so call it only after a request that
    // starts one. The result is a copy made under the lock.
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !prepared_.empty(); });
    return prepared_.front();
  }

 private:
  const std::function<std::string(const config::Config&)> model_;
  const std::set<std::string> ready_;
  std::mutex mu_;  // guards prepared_
  std::condition_variable cv_;
  std::vector<config::Config> prepared_;

 public:
  std::unique_ptr<ModelManager> manager;  // last: its workers end before the rest goes
};

// The body must be JSON, so this suits state replies but not plain-text refusals. A missing state
// yields a marker that reads well in a failed comparison.
std::string State(const Recorder& w) {
  json::Value v = Must(json::Parse(w.body));
  const json::Value* s = v.Find("state");
  return s == nullptr ? "<absent>" : std::string(s->AsString());
}

// The result points into list, which must outlive it, and is null when no row matches. The list
// must hold a models array.
const json::Value* Row(const json::Value& list, std::string_view id) {
  for (const json::Value& row : *list.Find("models")->if_array()) {
    if (row.Find("id")->AsString() == id) return &row;
  }
  return nullptr;
}

class ModelsAPITest : public ::testing::Test {
 protected:
  using Handler = void (ModelsAPI::*)(http::ResponseWriter&, http::Request&);

  // Handlers are reached by member pointer, so the shared target does not matter. Replies are
  // separate, but the managers keep their state between calls.
  Recorder Call(Handler h, std::string method, std::string body = "") {
    Recorder w;
    (api_.*h)(w, *MakeRequest({.method = std::move(method), .target = "/api/models", .body = std::move(body)}));
    return w;
  }

  const std::string embed0_ = embedmodels::List().at(0).id;
  const std::string clip0_ = clipmodels::List().at(0).id;
  LiveSettings settings_;
  std::optional<std::vector<asrmodels::Model>> speech_rows_ =
      std::vector<asrmodels::Model>{{.id = "here", .name = "Here"},
                                    {.id = "only-elsewhere", .name = "Elsewhere", .unavailable_reason = "该模型仅支持 macOS"}};
  ScriptedKind speech_{[](const config::Config& c) { return c.ASRLocalModel; }, ManagedModelConfig, {"here"}};
  ScriptedKind embed_{[](const config::Config& c) { return c.EmbedModel; }, ManagedEmbedModelConfig, {}};
  ScriptedKind clip_{[](const config::Config& c) { return c.ClipModel; }, ManagedClipModelConfig, {clip0_}};
  ScriptedKind multimodal_{[](const config::Config& c) { return c.MultimodalModel; }, ManagedMultimodalModelConfig, {}};
  // Declared last, so it is destroyed before the settings and managers it was given. The
  // environment sets one variable, for the embedding cache, so the embedding list shows a lock and
  // the speech list none.
  ModelsAPI api_{ModelsParts{
      .settings = settings_,
      .queues = {.speech = speech_.manager, .embed = embed_.manager, .clip = clip_.manager,
                 .multimodal = multimodal_.manager},
      .environment = [] { return Environment{{"TAVIK_EMBED_CACHE_DIR", "/elsewhere"}}; },
      .speech_rows = speech_rows_,
  }};
};

TEST_F(ModelsAPITest, EachRouteAnswersItsOwnMethodsOnly) {
  struct Case {
    const char* name;
    Handler handler;
    std::vector<std::string> refused;
  };
  const std::vector<std::string> not_get = {"POST", "PUT", "DELETE"};
  const std::vector<std::string> not_download = {"GET", "PUT", "PATCH"};
  const std::vector<Case> cases = {
      {"Speech", &ModelsAPI::Speech, not_get},
      {"Embed", &ModelsAPI::Embed, not_get},
      {"Clip", &ModelsAPI::Clip, not_get},
      {"Multimodal", &ModelsAPI::Multimodal, not_get},
      {"SpeechDownload", &ModelsAPI::SpeechDownload, not_download},
      {"EmbedDownload", &ModelsAPI::EmbedDownload, not_download},
      {"ClipDownload", &ModelsAPI::ClipDownload, not_download},
      {"MultimodalDownload", &ModelsAPI::MultimodalDownload, not_download},
  };
  for (const Case& c : cases) {
    for (const std::string& method : c.refused) {
      SCOPED_TRACE(std::string(c.name) + " " + method);
      Recorder w = Call(c.handler, method, R"({"id":"here"})");
      EXPECT_EQ(w.status(), 405);
      EXPECT_EQ(w.body, kBadMethod);
    }
  }
}

TEST_F(ModelsAPITest, ListsShowEachRowsInstallationAndTheActiveSelection) {
  settings_.Update([&](config::Config& c) {
    c.ASRBackend = "local";
    c.ASRLocalModel = "here";
    c.ClipModel = "not-a-clip-model";
  });
  Recorder s = Call(&ModelsAPI::Speech, "GET");
  ASSERT_EQ(s.status(), 200) << s.body;
  json::Value speech = Must(json::Parse(s.body));
  ASSERT_EQ(speech.Find("models")->if_array()->size(), 2u);
  EXPECT_EQ(*Row(speech, "here")->Find("installation"), Must(json::Parse(R"({"state":"ready","downloaded":0,"total":0})")));
  EXPECT_EQ(*Row(speech, "only-elsewhere")->Find("installation"),
            Must(json::Parse(R"({"state":"unsupported","downloaded":0,"total":0,"error":"该模型仅支持 macOS"})")));
  EXPECT_EQ(*speech.Find("active"),
            Must(json::Parse(R"({"backend":"local","local_model":"here","model_dir":"","ready":true})")));
  EXPECT_EQ(speech.Find("default_id")->AsString(), "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2025-09-09");
  EXPECT_EQ(*speech.Find("queue_limit"), json::Value(int64_t{4}));
  // The locks come from the environment the parts hand over.
  EXPECT_EQ(*speech.Find("env_locks"), json::Value(json::Object{}));

  Recorder e = Call(&ModelsAPI::Embed, "GET");
  ASSERT_EQ(e.status(), 200) << e.body;
  json::Value embed = Must(json::Parse(e.body));
  EXPECT_EQ(embed.Find("models")->if_array()->size(), embedmodels::List().size());
  // The error is the scripted readiness failure, with the id it was asked about. So the list
  // checks a row with that row's own id put into the settings, not with the selected model.
  EXPECT_EQ(*Row(embed, embed0_)->Find("installation"),
            Must(json::Parse(R"({"state":"not_installed","downloaded":0,"total":0,"error":"未安装: )" + embed0_ +
                             R"("})")));
  EXPECT_EQ(embed.Find("active")->Find("backend")->AsString(), "off");
  EXPECT_EQ(*embed.Find("env_locks"), (json::Value(json::Object{{"cache_dir", "TAVIK_EMBED_CACHE_DIR"}})));
  EXPECT_EQ(embed.Find("default_id")->AsString(), "fast-bge-small-zh-v1.5");

  Recorder c = Call(&ModelsAPI::Clip, "GET");
  ASSERT_EQ(c.status(), 200) << c.body;
  json::Value clip = Must(json::Parse(c.body));
  EXPECT_EQ(Row(clip, clip0_)->Find("installation")->Find("state")->AsString(), "ready");
  // A selection outside the catalogue is echoed as it stands, not replaced by the default, and
  // reported as not ready.
  EXPECT_EQ(clip.Find("active")->Find("model")->AsString(), "not-a-clip-model");
  EXPECT_EQ(*clip.Find("active")->Find("ready"), json::Value(false));
  EXPECT_EQ(clip.Find("default_id")->AsString(), "chinese-clip-vit-b-16");

  Recorder m = Call(&ModelsAPI::Multimodal, "GET");
  ASSERT_EQ(m.status(), 200) << m.body;
  EXPECT_EQ(Must(json::Parse(m.body)).Find("default_id")->AsString(), "embeddinggemma-2");
}

TEST_F(ModelsAPITest, StrictDownloadsStartQueueAndCancel) {
  settings_.Update([](config::Config& c) { c.EmbedCacheDir = "/cache"; });
  const std::vector<embedmodels::Model> rows = embedmodels::List();
  ASSERT_GE(rows.size(), 5u);
  const auto body = [](std::string_view id) { return R"({"id":")" + std::string(id) + R"("})"; };
  struct Step {
    std::string method;
    std::string body;
    int want_status;
    std::string want_body;
  };
  const std::string zero = R"(,"downloaded":0,"total":0})" "\n";
  // The steps share one manager, so their order matters. Row 0 starts and stays preparing; posting
  // it again reports the same state and takes no second place. Rows 1 to 3 queue, which makes four
  // with the running one, the limit, so row 4 gets 429. Deleting waiting row 1 ends it at once and
  // frees a place, and row 4 then queues. Deleting running row 0 reports cancelling, since its
  // worker still has to stop.
  const std::vector<Step> steps = {
      {"POST", body("nope"), 400, std::string(kUnknown)},
      {"POST", R"({"id":"x","n":1})", 400, "请求仅接受模型 id\n"},
      {"POST", R"({"id":"x"} {})", 400, "请求体必须为单个 JSON 对象\n"},
      {"DELETE", body(rows[0].id), 200, R"({"state":"not_installed")" + zero},
      {"POST", body(rows[0].id), 202, R"({"state":"preparing")" + zero},
      {"POST", body(rows[0].id), 202, R"({"state":"preparing")" + zero},
      {"POST", body(rows[1].id), 202, R"({"state":"queued")" + zero},
      {"POST", body(rows[2].id), 202, R"({"state":"queued")" + zero},
      {"POST", body(rows[3].id), 202, R"({"state":"queued")" + zero},
      {"POST", body(rows[4].id), 429,
       R"({"state":"failed","downloaded":0,"total":0,"error":"下载队列已满，请稍后重试"})" "\n"},
      {"DELETE", body(rows[1].id), 200, R"({"state":"cancelled")" + zero},
      {"POST", body(rows[4].id), 202, R"({"state":"queued")" + zero},
      {"DELETE", body(rows[0].id), 200, R"({"state":"cancelling")" + zero},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE(std::to_string(i) + " " + s.method + " " + s.body);
    Recorder w = Call(&ModelsAPI::EmbedDownload, s.method, s.body);
    EXPECT_EQ(w.status(), s.want_status);
    EXPECT_EQ(w.body, s.want_body);
    // Refusals with 400 are plain text, while the 429 is still a state reply and so has the JSON
    // content type.
    if (s.want_status != 400) {
      EXPECT_EQ(w.header().Get("Content-Type"), "application/json; charset=utf-8");
    }
  }
  // The installation runs with the live settings managed for its model.
  const config::Config prepared = embed_.FirstPrepared();
  EXPECT_EQ(prepared.EmbedBackend, "local");
  EXPECT_EQ(prepared.EmbedModel, rows[0].id);
  EXPECT_EQ(prepared.EmbedCacheDir, "/cache");
}

TEST_F(ModelsAPITest, DownloadsOfReadyAndUninstallableRows) {
  struct Case {
    const char* name;
    Handler handler;
    std::string body;
    int want_status;
    std::string want_body;
  };
  // A ready model answers 200 with its state, not the 202 of a started installation. An
  // unsupported row is refused with its own reason, an unlisted id with the general message.
  const std::vector<Case> cases = {
      {"ClipReady", &ModelsAPI::ClipDownload, R"({"id":")" + clip0_ + R"("})", 200,
       R"({"state":"ready","downloaded":0,"total":0})" "\n"},
      {"ClipUnknown", &ModelsAPI::ClipDownload, R"({"id":"nope"})", 400, std::string(kUnknown)},
      {"SpeechReady", &ModelsAPI::SpeechDownload, R"({"id":"here"})", 200,
       R"({"state":"ready","downloaded":0,"total":0})" "\n"},
      {"SpeechUnsupported", &ModelsAPI::SpeechDownload, R"({"id":"only-elsewhere"})", 400, "该模型仅支持 macOS\n"},
      // Rows given in place of the built-in catalogue are the only ones.
      {"SpeechBuiltIn", &ModelsAPI::SpeechDownload,
       R"({"id":"sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2025-09-09"})", 400, std::string(kUnknown)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder w = Call(c.handler, "POST", c.body);
    EXPECT_EQ(w.status(), c.want_status);
    EXPECT_EQ(w.body, c.want_body);
  }
}

TEST_F(ModelsAPITest, MultimodalBodiesAreLenientAndDefaultToTheDefaultModel) {
  struct Case {
    std::string name, body;
    int want_status;
    std::string want_state;  // "" for a refusal
  };
  // A body without a usable string id falls back to the default model: empty, broken JSON or a
  // number. An extra key is ignored here, though the embedding download refuses one. The first
  // four cases all mean the same model, so the first starts it and the others find it running.
  const std::vector<Case> cases = {
      {"Empty", "", 202, "preparing"},
      {"NotJSON", "{not json", 202, "preparing"},
      {"NumberID", R"({"id":1})", 202, "preparing"},
      {"OtherKeys", R"({"id":"embeddinggemma-2","x":[1]})", 202, "preparing"},
      {"Unknown", R"({"id":"nope"})", 400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder w = Call(&ModelsAPI::MultimodalDownload, "POST", c.body);
    EXPECT_EQ(w.status(), c.want_status);
    if (c.want_state.empty()) {
      EXPECT_EQ(w.body, kUnknown);
    } else {
      EXPECT_EQ(State(w), c.want_state);
    }
  }
  EXPECT_EQ(multimodal_.FirstPrepared().MultimodalModel, "embeddinggemma-2");
  // With no body the cancellation also falls back to the default model, the one started above.
  Recorder cancel = Call(&ModelsAPI::MultimodalDownload, "DELETE");
  EXPECT_EQ(State(cancel), "cancelling");
}

TEST(ModelSelectionTest, ALocalSelectionMustBeKnownAndReady) {
  using Validate = Result<void> (*)(const config::Config&, const ModelReadyFunc&);
  // The cases keep pointers to these two functions, so both must outlive the table.
  const ModelReadyFunc ready = [](const config::Config&) -> Result<void> { return {}; };
  const ModelReadyFunc missing = [](const config::Config&) -> Result<void> { return Fail(Error("缺少文件")); };
  const std::string embed0 = embedmodels::List().at(0).id;
  const std::string clip0 = clipmodels::List().at(0).id;
  struct Case {
    const char* name;
    Validate validate;
    std::function<void(config::Config&)> set;
    const ModelReadyFunc* ready;
    std::string want;  // the error; empty for none
  };
  // Unknown-id cases use ready, so the error can only come from the id check; not-ready cases use
  // a known id, so it comes from the readiness check. Where missing is paired with no error,
  // readiness does not count: the speech backend is not local, or no embedding model is chosen.
  const std::vector<Case> cases = {
      {"SpeechNotLocal", ValidateModelSelection, [](config::Config& c) { c.ASRLocalModel = "nope"; }, &missing, ""},
      {"SpeechUnknown", ValidateModelSelection,
       [](config::Config& c) {
         c.ASRBackend = "local";
         c.ASRLocalModel = "nope";
       },
       &ready, "未知的语音转写模型 \"nope\""},
      {"SpeechNotReady", ValidateModelSelection,
       [](config::Config& c) {
         c.ASRBackend = "local";
         c.ASRLocalModel = "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2025-09-09";
       },
       &missing, "模型及运行时尚未就绪，原配置保持不变: 缺少文件"},
      {"EmbedNoModel", ValidateEmbedSelection, [](config::Config& c) { c.EmbedBackend = "local"; }, &missing, ""},
      {"EmbedUnknown", ValidateEmbedSelection,
       [](config::Config& c) {
         c.EmbedBackend = "local";
         c.EmbedModel = "nope";
       },
       &ready, "未知本地 embedding 模型 \"nope\""},
      {"EmbedNotReady", ValidateEmbedSelection,
       [&](config::Config& c) {
         c.EmbedBackend = "local";
         c.EmbedModel = embed0;
       },
       &missing, "embedding 模型及运行时尚未就绪，原配置保持不变: 缺少文件"},
      {"EmbedReady", ValidateEmbedSelection,
       [&](config::Config& c) {
         c.EmbedBackend = "local";
         c.EmbedModel = embed0;
       },
       &ready, ""},
      {"ClipUnknown", ValidateClipSelection,
       [](config::Config& c) {
         c.ClipBackend = "local";
         c.ClipModel = "nope";
       },
       &ready, "未知 CLIP 模型 \"nope\""},
      {"ClipNotReady", ValidateClipSelection,
       [&](config::Config& c) {
         c.ClipBackend = "local";
         c.ClipModel = clip0;
       },
       &missing, "CLIP 模型及运行时尚未就绪，原配置保持不变: 缺少文件"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg;
    c.set(cfg);
    Result<void> got = c.validate(cfg, *c.ready);
    // Success is mapped to the empty string, so one comparison covers both outcomes.
    EXPECT_EQ(got ? "" : got.error().message(), c.want);
  }
}

}  // namespace
}  // namespace tavik::server
