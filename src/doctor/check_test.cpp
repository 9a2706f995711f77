/*
 * Checks the doctor's report rows and its repair run against settings built in memory. The fixture
 * points HOME at a temporary directory, so paths under .tavik stay out of the real home, and
 * several cases set PATH as well. Model answers come from NoModels, whose embedding catalogue
 * fails validation, or from DefaultCatalogs where the real default ids matter. Repair cases
 * combine an offline fetcher with a speech installer that counts its calls, so the error, the
 * counter and the disk together show at which step Fix stopped.
 */
#include "doctor/check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/file.h"
#include "base/path.h"
#include "config/settings.h"
#include "doctor/test_support.h"
#include "platform/ort/testing/make_model.h"
#include "tests/support/fake_service.h"

namespace tavik::doctor {
namespace {

using testing_support::LogLines;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testsupport::CannedReply;
using testsupport::FakeService;
using testsupport::RecordedRequest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::vector<std::string> Components(const std::vector<Status>& rows) {
  std::vector<std::string> out;
  for (const Status& s : rows) out.push_back(s.Component);
  return out;
}

// Only the embedding hooks are filled in: every id is known and then fails validation, so a local
// embedding model reads as incomplete. The clip and multimodal catalogues keep unset hooks, which
// the checks treat as knowing no model.
Catalogs NoModels() {
  Catalogs c;
  c.embed = {.default_cache_dir = [] { return std::string("/nonexistent"); },
             .known = [](std::string_view) { return true; },
             .validate = [](const std::string&) -> Result<void> { return Fail("缺少 model.onnx"); }};
  return c;
}

// home_ must stay above env_: members are initialised in declaration order and env_ reads
// home_.path(). Destruction runs the other way, so the directory outlives the environment change.
class CheckTest : public ::testing::Test {
 protected:
  // Mirrors the data directory that the code under test derives from HOME.
  std::string Data(const std::string& rel) const { return path::Join({home_.path(), ".tavik", rel}); }
  TempDir home_;
  ScopedEnv env_{{"HOME", home_.path()}};
};

// Needs ffmpeg and ffprobe in the system directories and no sherpa program there. Rows are read by
// index, so a row inserted early in Check shifts the expectations here and in the cases that read
// row 6 or 7.
TEST_F(CheckTest, RowsInTheirFixedOrderWithRealTools) {
  config::Config cfg;
  cfg.EmbedBackend = "local";
  cfg.EmbedOnnxLib = ort::testing::LibraryPathForTesting();
  cfg.ClipBackend = "local";
  cfg.MultimodalBackend = "gemma";
  cfg.VectorEngine = "sqlitevec";
  ScopedEnv env{{"PATH", "/usr/bin:/bin"}};
  const std::vector<Status> rows = Check(cfg, NoModels());
  // Two programs, four speech rows, one vision row, two each for text embedding, CLIP and
  // multimodal, and one for the vector store: 2+4+1+2+2+2+1 = 14.
  EXPECT_THAT(Components(rows),
              ElementsAre("ffmpeg", "ffprobe", "转写引擎（sherpa）", "转写模型（SenseVoice）", "转写词表文件（tokens）",
                          "人声检测模型（VAD）", "画面理解（AI 看图）", "推理库（onnxruntime）", "语义搜索模型",
                          "推理库（与语义搜索共用）", "画面匹配模型（CLIP）", "推理库（多模态共用）",
                          "统一多模态模型（EmbeddingGemma 2）", "向量存储"));
  // ASSERT and not EXPECT, because the checks below index up to rows[13] and would run past the
  // end of a shorter vector.
  ASSERT_EQ(rows.size(), 14u);
  EXPECT_EQ(rows[0], (Status{"ffmpeg", true, "ffmpeg"}));
  EXPECT_EQ(rows[1], (Status{"ffprobe", true, "ffprobe"}));
  // A program found nowhere is named with the places it was looked for.
  EXPECT_EQ(rows[2], (Status{"转写引擎（sherpa）", false,
                             "在 PATH 和 " + Data("tools/sherpa-onnx-*/bin") +
                                 " 中都没有找到 sherpa-onnx-vad-with-offline-asr"}));
  EXPECT_EQ(rows[3], (Status{"转写模型（SenseVoice）", false, Data("models/sense-voice/model.int8.onnx")}));
  EXPECT_EQ(rows[5], (Status{"人声检测模型（VAD）", false, Data("models/silero_vad.onnx")}));
  EXPECT_EQ(rows[6], (Status{"画面理解（AI 看图）", true, std::string(kVLMUnset)}));
  // A configured library that exists serves every engine, whatever its version.
  EXPECT_EQ(rows[9], (Status{"推理库（与语义搜索共用）", true, cfg.EmbedOnnxLib}));
  EXPECT_EQ(rows[11], (Status{"推理库（多模态共用）", true, cfg.EmbedOnnxLib}));
  // The unset multimodal catalogue knows no model, so this row fails although its library row
  // passes.
  EXPECT_FALSE(rows[12].OK);
  EXPECT_TRUE(rows[13].OK);
}

// The empty PATH hides any system copy, leaving the data directory as the place where a program
// can be found. A hit there is shown by its full path, while a hit on PATH is shown by its bare
// name.
TEST_F(CheckTest, FFmpegRowWithEmptyPath) {
  ScopedEnv env{{"PATH", ""}};
  config::Config cfg;
  std::vector<Status> rows = Check(cfg, NoModels());
  EXPECT_EQ(rows[0], (Status{"ffmpeg", false, std::string(kFFmpegMissing)}));
  EXPECT_EQ(rows[1], (Status{"ffprobe", false, std::string(kFFmpegMissing)}));
  // Only under the data directory's tools: the full path.
  const std::string bin = Data("tools/ffmpeg/bin/ffmpeg");
  ASSERT_TRUE(MakeDirs(path::Dir(bin)).has_value());
  ASSERT_TRUE(WriteFile(bin, "#!/bin/sh\n").has_value());
  ASSERT_EQ(::chmod(bin.c_str(), 0755), 0);
  rows = Check(cfg, NoModels());
  EXPECT_EQ(rows[0], (Status{"ffmpeg", true, bin}));
  // ffprobe was not put beside ffmpeg, so finding one must not vouch for the other.
  EXPECT_FALSE(rows[1].OK);
}

TEST_F(CheckTest, SpeechRowsBySettings) {
  // ok stays unset for settings that give the four local rows, whose state depends on files. When
  // it is set, exactly one row is required before its flag and detail are read.
  struct Case {
    std::string name;
    std::function<void(config::Config&)> set;
    std::vector<std::string> components;
    std::optional<bool> ok;  // of the single row
    std::string detail;      // its detail, or a part of it
  };
  // No speech setting and an explicit "local" must give the same four rows. A remote backend, an
  // unknown one or a named catalogue model reduces them to a single row.
  const std::vector<Case> cases = {
      {"legacy", [](config::Config&) {},
       {"转写引擎（sherpa）", "转写模型（SenseVoice）", "转写词表文件（tokens）", "人声检测模型（VAD）"}, std::nullopt, ""},
      {"backend local", [](config::Config& c) { c.ASRBackend = "local"; },
       {"转写引擎（sherpa）", "转写模型（SenseVoice）", "转写词表文件（tokens）", "人声检测模型（VAD）"}, std::nullopt, ""},
      {"openai",
       [](config::Config& c) {
         c.ASRBackend = "openai";
         c.ASRBaseURL = "http://127.0.0.1:9/v1";
         c.ASRModel = "whisper-1";
       },
       {"语音转写"}, true, "OpenAI / whisper-1（不需要本地模型）"},
      {"unknown backend", [](config::Config& c) { c.ASRBackend = "cloud"; }, {"语音转写"}, false,
       R"(asr: 未知引擎 "cloud"（可选 local/openai）)"},
      {"catalogue model missing", [](config::Config& c) { c.ASRLocalModel = "no-such-model"; }, {"语音转写"}, false,
       "no-such-model"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg;
    c.set(cfg);
    const std::vector<Status> rows = internal::speechRows(cfg);
    EXPECT_EQ(Components(rows), c.components);
    if (c.ok) {
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0].OK, *c.ok);
      EXPECT_THAT(rows[0].Detail, HasSubstr(c.detail));
    }
  }
}

// The endpoint is shown only when NoVLM is false and both the base URL and the model are set. The
// other three entries each break one of these conditions and get kVLMUnset, still with OK true.
TEST_F(CheckTest, VisionRowIsAlwaysOK) {
  struct Case {
    bool no_vlm;
    std::string base, model, want;
  };
  for (const Case& c : std::vector<Case>{{false, "http://vlm", "qwen", "http://vlm / qwen"},
                                         {true, "http://vlm", "qwen", std::string(kVLMUnset)},
                                         {false, "http://vlm", "", std::string(kVLMUnset)},
                                         {false, "", "qwen", std::string(kVLMUnset)}}) {
    config::Config cfg;
    cfg.NoVLM = c.no_vlm, cfg.VLMBaseURL = c.base, cfg.VLMModel = c.model;
    // Default speech settings give four rows, so vision follows two programs and four speech rows,
    // at index 6.
    EXPECT_EQ(Check(cfg, NoModels())[6], (Status{"画面理解（AI 看图）", true, c.want}));
  }
}

// The service lives only in the inner block while url outlives it, so the second Check asks an
// address whose server has gone.
TEST_F(CheckTest, TextEmbeddingServiceUpAndDown) {
  config::Config cfg;
  cfg.EmbedBackend = "http";
  std::string url;
  {
    FakeService svc([](const RecordedRequest& r) {
      return r.target == "/v1/models" ? CannedReply{.body = R"({"data":[]})"} : CannedReply{.status = 404};
    });
    url = svc.url() + "/v1";
    cfg.EmbedBaseURL = url;
    EXPECT_EQ(Check(cfg, NoModels())[7], (Status{"语义搜索服务", true, url}));
  }
  const Status down = Check(cfg, NoModels())[7];
  EXPECT_EQ(down.Component, "语义搜索服务");
  EXPECT_FALSE(down.OK);
  EXPECT_THAT(down.Detail, ::testing::StartsWith("无法连接: "));
}

// Fix: a speech runtime installer that records its call and fails.
FixDeps FailingSpeech(const Fetcher& fetcher, int* calls) {
  FixDeps deps;
  // deps borrows the fetcher, and the runtime hook borrows the counter, so both must outlive the
  // Fix call.
  deps.fetcher = &fetcher;
  deps.catalogs = NoModels();
  // Counts before it fails, so a test can tell an installer that was never reached from one that
  // ran and broke.
  deps.speech.runtime = [calls](const Logf&, const Context&) -> Result<void> {
    ++*calls;
    return Fail("runtime broke");
  };
  deps.speech.model = [](const std::string&, const asrmodels::ProgressFn&, const asrmodels::Model&,
                         const Context&) -> Result<void> { return Fail("no model"); };
  deps.speech.file = [](const std::string&, const std::string&, const Logf&, const Context&) -> Result<void> {
    return Fail("no file");
  };
  return deps;
}

// A failed ffmpeg install is only a warning, while a failed speech install ends the run. The
// embedding and multimodal backends are on so that a run going past speech would need ONNX Runtime
// and leave a trace in the log or on disk.
TEST_F(CheckTest, FixLogsTheFFmpegFailureAndStopsAtSpeech) {
  ScopedEnv env{{"PATH", ""}};
  const Fetcher offline = testing_support::OfflineFetcher();
  int calls = 0;
  config::Config cfg;
  cfg.EmbedBackend = "local";  // would download ONNX Runtime if reached
  cfg.MultimodalBackend = "gemma";
  LogLines log;
  Result<void> r = Fix(cfg, log.logf(), Context(), FailingSpeech(offline, &calls));
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), HasSubstr("runtime broke"));
  EXPECT_EQ(calls, 1);
  const std::vector<std::string> lines = log.lines();
  int warnings = 0;
  for (const std::string& l : lines) {
    // The bool adds 0 or 1, so warnings counts the matching lines.
    warnings += l.starts_with("⚠️ ffmpeg 自动安装失败: ");
    EXPECT_THAT(l, ::testing::Not(HasSubstr("onnxruntime"))) << l;
  }
  EXPECT_EQ(warnings, 1);
  EXPECT_FALSE(std::filesystem::exists(Data("tools/onnxruntime")));
}

// A recogniser named in the settings is not replaced by an installed one: Fix reports its path and
// leaves the runtime installer uncalled.
TEST_F(CheckTest, FixStopsAtACustomRecogniserThatCannotRun) {
  ScopedEnv env{{"PATH", "/usr/bin:/bin"}};  // ffmpeg is there: its step does nothing
  const Fetcher offline = testing_support::OfflineFetcher();
  const std::string program = path::Join(home_.path(), "sherpa");
  ASSERT_TRUE(WriteFile(program, "not executable").has_value());
  int calls = 0;
  config::Config cfg;
  cfg.ASRBin = program;
  cfg.EmbedBackend = "local";
  cfg.ClipBackend = "local";
  LogLines log;
  Result<void> r = Fix(cfg, log.logf(), Context(), FailingSpeech(offline, &calls));
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), HasSubstr("sherpa-onnx 转写器不可用: " + program));
  EXPECT_EQ(calls, 0);
  // Local embeddings and CLIP would both want this directory, so its absence shows that the speech
  // error came first.
  EXPECT_FALSE(std::filesystem::exists(Data("tools/onnxruntime")));
}

}  // namespace
}  // namespace tavik::doctor

namespace tavik::doctor {
namespace {

// Both errors speak of an unfinished directory and not of an unknown model, which shows that the
// real catalogues recognise the default ids and place them under the temporary HOME.
TEST_F(CheckTest, DefaultCatalogsKnowTheDefaultModels) {
  config::Config cfg;
  cfg.EmbedBackend = "local";
  cfg.ClipBackend = "local";
  // ClipReady tests the library before the model, so without a library file the model error wanted
  // here would not be reached.
  cfg.EmbedOnnxLib = ort::testing::LibraryPathForTesting();
  const Catalogs catalogs = DefaultCatalogs();
  Result<void> r = ClipReady(cfg, catalogs.clip);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(),
              ::testing::StartsWith("画面匹配模型尚未就绪（" + Data("models/clip/chinese-clip-vit-b-16") + "）: "));
  Result<void> e = EmbedReady(cfg, catalogs.embed);
  ASSERT_FALSE(e.has_value());
  EXPECT_THAT(e.error().message(), HasSubstr(Data("models/embeddings/fast-bge-small-zh-v1.5")));
}

}  // namespace
}  // namespace tavik::doctor

namespace tavik::doctor {
namespace {

// The embedding backend is the only setting that differs between the rounds, so the failed library
// download in the last one is due to it.
TEST_F(CheckTest, FixInstallsONNXRuntimeOnlyForLocalTextEmbeddings) {
  ScopedEnv env{{"PATH", "/usr/bin:/bin"}};
  const Fetcher offline = testing_support::OfflineFetcher();
  for (const char* backend : {"", "http", "local"}) {
    SCOPED_TRACE(backend);
    int calls = 0;
    config::Config cfg;
    // A remote speech backend that can be built: the speech step only tests it.
    cfg.ASRBackend = "openai";
    cfg.ASRBaseURL = "http://127.0.0.1:9/v1";
    cfg.ASRModel = "whisper-1";
    cfg.EmbedBackend = backend;
    Result<void> r = Fix(cfg, Discard(), Context(), FailingSpeech(offline, &calls));
    EXPECT_EQ(calls, 0);
    // Compared as a string_view, because == between a const char* and a literal compares
    // addresses.
    if (std::string_view(backend) == "local") {
      ASSERT_FALSE(r.has_value());  // the download of ONNX Runtime ran and found no network
      EXPECT_THAT(r.error().message(), HasSubstr("onnxruntime"));
    } else {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    }
  }
}

}  // namespace
}  // namespace tavik::doctor

namespace tavik::doctor {
namespace {

// The default multimodal directory already ends in the model's name, and nothing is appended to
// it, unlike the CLIP path of root plus id.
TEST_F(CheckTest, DefaultMultimodalCatalogue) {
  config::Config cfg;
  cfg.MultimodalBackend = "gemma";
  cfg.EmbedOnnxLib = ort::testing::LibraryPathForTesting();
  const Catalogs catalogs = DefaultCatalogs();
  EXPECT_EQ(MultimodalReady(cfg, catalogs.multimodal).error().message(),
            "统一多模态模型尚未就绪（" + Data("models/multimodal/embeddinggemma-2") +
                "）: 请在面板下载或运行 tavik doctor --fix");
  cfg.MultimodalModel = "gemma-9";
  EXPECT_EQ(MultimodalReady(cfg, catalogs.multimodal).error().message(), R"(未知的统一多模态模型 "gemma-9")");
}

}  // namespace
}  // namespace tavik::doctor
