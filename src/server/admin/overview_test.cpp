/*
 * Checks the dashboard summary and the tool list by calling the handlers with a recorder. The
 * fixture lends its own settings, folder registry and task runner to the API object, so a request
 * sees what a test has last put there. Setup leaves the runner with one task started and one
 * waiting, which gives the summary fixed counts. The engine reports are compared as exact JSON
 * text, the other summary fields as parsed values.
 */
#include "server/admin/overview.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http/testing/recorder.h"
#include "platform/http/testing/request.h"
#include "platform/json/parse.h"
#include "server/admin/admin_test_support.h"
#include "tests/support/must.h"

namespace tavik::server {
namespace {

using http::testing::MakeRequest;
using http::testing::Recorder;
using testsupport::Must;

// The dashboard's parts: a registry with one folder, a runner with one
// running and one queued task, started an hour ago.
class OverviewAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The opener succeeds with a null database: the summary only counts folders and needs no open
    // one.
    ASSERT_TRUE(registry_.Attach("/v", [] { return Result<std::shared_ptr<db::DB>>(nullptr); }).has_value());
    (void)runner_->SubmitRescanManual("/v/a", false);
    // The second submission must come after the first has started. Without this wait both could
    // still be queued, and the counts would be 0 and 2.
    runner_.WaitStarted("/v/a");
    (void)runner_->SubmitRescanManual("/v/b", false);
  }

  // The result holds references to the fixture's members and must not outlive it. The start time
  // is set at this call, so later checks see an uptime of at least 3600 seconds.
  OverviewAPI Api(ToolsFunc tools = [] { return std::vector<mcp::Tool>{}; }) {
    return OverviewAPI({.settings = settings_,
                        .folders = registry_,
                        .tasks = *runner_,
                        .started_at = std::chrono::system_clock::now() - std::chrono::hours(1),
                        .version = version_,
                        .watching = true,
                        .tools = std::move(tools)});
  }

  // Declared before the runner, which is built with it.
  LiveSettings settings_;
  FolderRegistry registry_{[](std::string_view) {}};
  testing::HeldRunner runner_{settings_};
  const std::string version_ = "1.2.3";
};

TEST_F(OverviewAPITest, EnginesAsTheSettingsHaveThem) {
  struct Case {
    std::string name;
    std::function<void(config::Config&)> set;
    std::string want;  // the reply from "asr" on
  };
  // Starting at asr leaves out the uptime, which changes from run to run. Comparing text also
  // fixes the key order and shows which empty fields are dropped.
  const std::vector<Case> cases = {
      {"Defaults", [](config::Config&) {},
       R"("asr":{"backend":""},"embedding":{"backend":"off"},"multimodal":{"backend":"off"},)"
       R"("vlm":{"backend":"openai"},"vlm_enabled":false})"},
      // Service keys are never shown.
      {"RemoteEngines",
       [](config::Config& c) {
         c.ASRBackend = "http";
         c.ASRModel = "whisper-1";
         c.ASRBaseURL = "http://asr";
         c.ASRAPIKey = "secret";
         c.EmbedBackend = "http";
         c.EmbedModel = "e5";
         c.EmbedBaseURL = "http://embed";
         c.EmbedAPIKey = "secret";
         c.VLMBaseURL = "http://vlm";
         c.VLMModel = "qwen";
         c.VLMAPIKey = "secret";
       },
       R"("asr":{"backend":"http","model":"whisper-1","base_url":"http://asr"},)"
       R"("embedding":{"backend":"http","model":"e5","base_url":"http://embed"},"multimodal":{"backend":"off"},)"
       R"("vlm":{"backend":"openai","model":"qwen","base_url":"http://vlm"},"vlm_enabled":true})"},
      // The unified model stands in for the text embedding.
      {"UnifiedModel",
       [](config::Config& c) {
         c.EmbedBackend = "local";
         c.EmbedModel = "bge";
         c.MultimodalBackend = "gemma";
         c.MultimodalModel = "gemma-3n";
       },
       R"("asr":{"backend":""},"embedding":{"backend":"gemma","model":"gemma-3n"},)"
       R"("multimodal":{"backend":"gemma","model":"gemma-3n"},"vlm":{"backend":"openai"},"vlm_enabled":false})"},
      {"VisionSwitchedOff",
       [](config::Config& c) {
         c.VLMBaseURL = "http://vlm";
         c.VLMModel = "qwen";
         c.NoVLM = true;
       },
       R"("asr":{"backend":""},"embedding":{"backend":"off"},"multimodal":{"backend":"off"},)"
       R"("vlm":{"backend":"openai","model":"qwen","base_url":"http://vlm"},"vlm_enabled":false})"},
  };
  // One object serves all cases, which shows that settings are read at each request and not when
  // it is built.
  OverviewAPI api = Api();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings_.Update([&](config::Config& cfg) {
      // Back to defaults first, as the settings persist across cases and one case's engines would
      // carry over into the next.
      cfg = config::Config();
      cfg.Addr = "127.0.0.1:8420";
      c.set(cfg);
    });
    Recorder w;
    api.Overview(w, *MakeRequest({.target = "/api/overview"}));
    ASSERT_EQ(w.status(), 200);
    const size_t at = w.body.find(R"("asr":)");
    ASSERT_NE(at, std::string::npos) << w.body;
    // Compared to the end of the body, so a service key in an engine report would fail the case.
    EXPECT_EQ(w.body.substr(at), c.want + "\n");
    json::Value v = Must(json::Parse(w.body));
    EXPECT_EQ(v.Find("version")->AsString(), "1.2.3");
    EXPECT_EQ(v.Find("addr")->AsString(), "127.0.0.1:8420");
    EXPECT_EQ(v.Find("folders")->ToInt64(), 1);
    EXPECT_EQ(*v.Find("watching")->if_bool(), true);
    EXPECT_GE(*v.Find("uptime_sec")->ToInt64(), 3600);
    EXPECT_EQ(v.Find("tasks")->Find("running")->ToInt64(), 1);
    EXPECT_EQ(v.Find("tasks")->Find("queued")->ToInt64(), 1);
  }
}

TEST_F(OverviewAPITest, ToolsInTheirProtocolForm) {
  int calls = 0;
  OverviewAPI api = Api([&] {
    ++calls;
    // Neither schema is set: the input schema must be filled in, the output schema left out.
    mcp::Tool bare{.name = "bare", .description = "no schema"};
    mcp::Tool full{.name = "full",
                   .description = "both",
                   .input_schema = Must(json::Parse(R"({"type":"object","required":["q"]})")),
                   .output_schema = Must(json::Parse(R"({"type":"object"})"))};
    return std::vector<mcp::Tool>{bare, full};
  });
  Recorder w;
  // No method is named; the handler answers only GET, so this relies on the request defaulting to
  // it.
  api.Tools(w, *MakeRequest({.target = "/api/tools"}));
  EXPECT_EQ(w.body, R"({"tools":[{"name":"bare","description":"no schema","inputSchema":{"type":"object"}},)"
                    R"({"name":"full","description":"both","inputSchema":{"type":"object","required":["q"]},)"
                    R"("outputSchema":{"type":"object"}}],"count":2})" "\n");
  Recorder post;
  api.Tools(post, *MakeRequest({.method = "POST", .target = "/api/tools"}));
  EXPECT_EQ(post.status(), 405);
  EXPECT_EQ(post.body, "不支持的请求方式\n");
  EXPECT_EQ(calls, 1);  // a refused call asks for no list
}

}  // namespace
}  // namespace tavik::server
