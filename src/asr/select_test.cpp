/*
 * Checks how a configuration is turned into a transcription engine: the in-process one, the
 * command-line programs, or an error. Tests that need model files build a scratch installation
 * with Legacy or by hand, adjust the config and run a selection; ExpectEngine then tells the
 * engines apart by their dynamic type. CapturedLog listens meanwhile, so that Fallbacks can count
 * the lines announcing a switch to the programs. Some tests call internal::fromConfig with a
 * LocalRegistry of their own, to control or count runtime initialisation; others go through the
 * public FromConfig and CheckConfig.
 */
#include "asr/select.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "asr/local.h"
#include "asr/sherpa.h"
#include "asr/speech_fixtures.h"
#include "base/file.h"
#include "config/settings.h"
#include "onnxrt/onnxrt.h"
#include "platform/log/handler.h"
#include "platform/ort/testing/make_model.h"
#include "tests/support/process_state.h"

namespace tavik::asr {
namespace {

using ort::testing::LibraryPathForTesting;
using testing_support::ScratchDir;
using testsupport::CapturedLog;
using testsupport::ScopedEnv;

// Fallbacks compares the whole message with this text, so the two must change together: after a
// rewording on one side only, no line would be counted.
constexpr std::string_view kFallback = "asr: 进程内引擎不可用，回退 sherpa-onnx CLI";

// The reasons of the fallback lines logged so far.
std::vector<std::string> Fallbacks(const CapturedLog& log) {
  std::vector<std::string> reasons;
  for (const log::Record& r : log.Records()) {
    if (r.message != kFallback) continue;
    // A fallback is information, not a warning, and carries its reason as its sole attribute.
    EXPECT_EQ(r.level, log::Level::kInfo);
    EXPECT_EQ(r.attrs.size(), 1u);
    // The size is tested again because EXPECT_EQ carries on after a failure, and attrs[0] must not
    // be read from an empty list.
    if (r.attrs.size() == 1 && r.attrs[0].key == "reason") {
      reasons.push_back(r.attrs[0].value.String());
    }
  }
  return reasons;
}

// A legacy SenseVoice layout in `dir`: sense-voice/ with the synthetic model
// (made with `model_args`) and its tokens, silero_vad.onnx beside it, and a
// stand-in for the offline program when `with_program`.
config::Config Legacy(const ScratchDir& dir, bool with_program = true,
                      const std::vector<std::string>& model_args = {}) {
  Result<ort::testing::GeneratedModel> sv = testing_support::SenseVoiceModel(model_args);
  EXPECT_TRUE(sv.has_value()) << sv.error().message();
  Result<std::string> vad = testing_support::StockVad();
  EXPECT_TRUE(vad.has_value()) << vad.error().message();
  config::Config cfg;
  // EXPECT only records a failure, and ASSERT cannot be used in a function that returns a value.
  // The explicit return keeps the code below from dereferencing a failed result.
  if (!sv || !vad) return cfg;
  namespace fs = std::filesystem;
  const std::string models = dir.File("sense-voice");
  EXPECT_TRUE(MakeDirs(models).has_value());
  // Links are enough here; the catalogue test further down needs real copies.
  fs::create_symlink(sv->path, models + "/model.int8.onnx");
  fs::create_symlink(sv->dir + "/tokens.txt", models + "/tokens.txt");
  // The voice-activity model goes next to sense-voice/, not into it, because ResolvePaths looks
  // for it in the parent of the model directory.
  fs::create_symlink(*vad, dir.File("silero_vad.onnx"));
  cfg.ASRModelDir = models;
  // Set even when the program is not written. A configured path ends the search at once, so a
  // sherpa-onnx installed on the test machine cannot change the outcome.
  cfg.ASRBin = dir.File("sherpa-onnx-vad-with-offline-asr");
  if (with_program) {
    // Content and mode are chosen to pass CheckExecutable, which wants a non-empty regular file
    // with an execute bit.
    EXPECT_TRUE(WriteFile(cfg.ASRBin, "#!/bin/sh\nexit 0\n", 0755).has_value());
  }
  cfg.EmbedOnnxLib = LibraryPathForTesting();
  return cfg;
}

// Uses the runtime shared by the whole process. Once that is up it accepts any library, so tests
// about unusable libraries need an onnxrt::Runtime of their own.
EnsureRuntime ProcessOnnxRuntime() {
  return [](std::string_view lib) { return onnxrt::Ensure(lib); };
}

// What a selection should yield: an engine of one of the two types, or an error.
enum class Want { kLocal, kSherpa, kFailure };

// The message is compared only for kFailure. A failed ASSERT leaves this helper but not the
// calling test, so callers that go on to use the result must check it themselves.
void ExpectEngine(const Result<std::shared_ptr<Backend>>& got, Want want,
                  const std::string& message = "") {
  switch (want) {
    case Want::kLocal:
      ASSERT_TRUE(got.has_value()) << got.error().message();
      // The result is a pointer to the Backend base, and the cast gives nullptr for any other
      // engine type.
      EXPECT_NE(dynamic_cast<const Local*>(got->get()), nullptr);
      break;
    case Want::kSherpa:
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_NE(dynamic_cast<const Sherpa*>(got->get()), nullptr);
      break;
    case Want::kFailure:
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), message);
      break;
  }
}

// Covers explicit choices and defaults with a working runtime. Empty backend and engine select the
// in-process engine, just as local with auto does. Engine names match in any letter case, as
// InProc and SHERPA-CLI show, while the backend Local with a capital is refused as unknown.
TEST(FromConfigTest, ChoosesByBackendAndEngine) {
  ScratchDir dir;
  const config::Config base = Legacy(dir);
  struct Case {
    std::string backend, engine;
    Want want;
    std::string message;
  };
  const Case cases[] = {
      {"", "", Want::kLocal, ""},
      {"local", "auto", Want::kLocal, ""},
      {"local", "InProc", Want::kLocal, ""},
      {"local", "sherpa-cli", Want::kSherpa, ""},
      {"local", "SHERPA-CLI", Want::kSherpa, ""},
      {"Local", "", Want::kFailure, "asr: 未知引擎 \"Local\"（可选 local/openai）"},
      {"whisper", "", Want::kFailure, "asr: 未知引擎 \"whisper\"（可选 local/openai）"},
      {"local", "GPU", Want::kFailure,
       "asr: 未知 TAVIK_ASR_ENGINE \"GPU\"（可选 auto/inproc/sherpa-cli）"},
  };
  CapturedLog logs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.backend + "/" + c.engine);
    config::Config cfg = base;
    cfg.ASRBackend = c.backend;
    cfg.ASREngine = c.engine;
    // A fresh registry for each row, so that no engine built for an earlier row can be handed out
    // again.
    LocalRegistry registry(ProcessOnnxRuntime());
    ExpectEngine(internal::fromConfig(cfg, false, registry), c.want, c.message);
  }
  // Choosing sherpa-cli by name is not a fallback, so even those rows must log nothing.
  EXPECT_TRUE(Fallbacks(logs).empty());
}

// The base URL is set but the model is not. The local paths do not exist, so a selection that
// looked at them first would fail with another message than the one about the two settings.
TEST(FromConfigTest, OpenAIWithoutAModelNeverTouchesLocalFiles) {
  config::Config cfg;
  cfg.ASRBackend = "openai";
  cfg.ASRBaseURL = "http://127.0.0.1:1/v1/";
  cfg.ASRModelDir = "/nonexistent";
  cfg.EmbedOnnxLib = "/nonexistent/libonnxruntime.so";
  Result<std::shared_ptr<Backend>> got = FromConfig(cfg);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "asr: openai 后端需配置 TAVIK_ASR_BASE_URL 与 TAVIK_ASR_MODEL");
}

// Each row makes the runtime unusable in another way: a path that does not exist, a shared library
// without the expected entry point, and a runtime that reports too old a version. Selection must
// still succeed with the programs and say why.
TEST(FromConfigTest, AutoFallsBackToTheProgramsWithTheReasonLogged) {
  struct Case {
    const char* name;
    std::string lib;  // "" for one that does not exist
    // Checked separately because varying text can lie between them; in the first row it is the
    // path inside the scratch directory.
    std::string reason_prefix, reason_part;
  };
  const Case cases[] = {
      {"missing", "", "缺少 onnxruntime 动态库 ", "（运行 tavik doctor --fix，或设 TAVIK_EMBED_ONNX_LIB）"},
      {"another library", std::string(TAVIK_BIN_DIR) + "/vec0.so", "初始化 onnxruntime: ",
       "no OrtGetApiBase"},
      {"too old", TAVIK_ORT_FAKE_OLD_RUNTIME, "初始化 onnxruntime: ", "1.16.3 is too old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    config::Config cfg = Legacy(dir);
    cfg.EmbedOnnxLib = c.lib.empty() ? dir.File("libonnxruntime.so") : c.lib;
    // A runtime of the test's own, not yet initialised: the process's may
    // already be up, and then accepts any library.
    onnxrt::Runtime runtime([] { return std::string(); });
    // The lambda holds runtime by reference, so runtime has to be declared before the registry and
    // thus destroyed after it.
    LocalRegistry registry([&](std::string_view lib) { return runtime.Ensure(lib); });
    CapturedLog logs;
    ExpectEngine(internal::fromConfig(cfg, false, registry), Want::kSherpa);
    std::vector<std::string> reasons = Fallbacks(logs);
    // An ASSERT, since the next lines read reasons[0].
    ASSERT_EQ(reasons.size(), 1u);
    EXPECT_TRUE(reasons[0].starts_with(c.reason_prefix)) << reasons[0];
    EXPECT_NE(reasons[0].find(c.reason_part), std::string::npos) << reasons[0];

    // The second argument asks for a quiet selection. It picks the same engine, and the count
    // stays at the one line logged by the call above.
    ExpectEngine(internal::fromConfig(cfg, true, registry), Want::kSherpa);
    EXPECT_EQ(Fallbacks(logs).size(), 1u) << "quiet still logged";
  }
}

// Two selections give two lines, so the notice is not limited to once per process. CheckConfig
// then succeeds, because the programs can serve this config, and leaves the count at two.
TEST(FromConfigTest, EachCallLogsTheFallbackAndCheckConfigNone) {
  ScratchDir dir;
  config::Config cfg = Legacy(dir);
  cfg.EmbedOnnxLib = dir.File("missing.so");
  CapturedLog logs;
  ExpectEngine(FromConfig(cfg), Want::kSherpa);
  ExpectEngine(FromConfig(cfg), Want::kSherpa);
  EXPECT_EQ(Fallbacks(logs).size(), 2u);
  Result<void> ok = CheckConfig(cfg);
  EXPECT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(Fallbacks(logs).size(), 2u);
}

// Neither engine is usable: the library is missing and the configured program does not exist. The
// fallback line is still logged once, but the error returned is that of the programs. It names the
// configured path rather than the places searched, since ASRBin is not empty.
TEST(FromConfigTest, WithoutEitherEngineTheProgramsFailureIsTheResult) {
  ScratchDir dir;
  config::Config cfg = Legacy(dir, /*with_program=*/false);
  cfg.EmbedOnnxLib = dir.File("missing.so");
  CapturedLog logs;
  ExpectEngine(FromConfig(cfg), Want::kFailure,
               "sherpa-onnx 转写器不可用: " + cfg.ASRBin + "（运行 tavik doctor --fix）");
  EXPECT_EQ(Fallbacks(logs).size(), 1u);
}

// With inproc asked for by name there is no second choice, so the reason that auto would log
// becomes the error, behind a common prefix.
TEST(FromConfigTest, InprocReportsWhyTheEngineCannotBeBuilt) {
  ScratchDir dir, other;
  config::Config missing_lib = Legacy(dir);
  missing_lib.ASREngine = "inproc";
  missing_lib.EmbedOnnxLib = dir.File("missing.so");
  config::Config whisper = Legacy(other);
  whisper.ASREngine = "inproc";
  whisper.ASRLocalModel = "sherpa-onnx-whisper-base";
  // This directory is never created, yet the error is about the kind of model, so the kind is
  // judged before the absence of files is reported.
  whisper.ASRModelDir = dir.File("whisper");

  CapturedLog logs;
  ExpectEngine(FromConfig(missing_lib), Want::kFailure,
               "asr: 进程内引擎不可用: 缺少 onnxruntime 动态库 " + missing_lib.EmbedOnnxLib +
                   "（运行 tavik doctor --fix，或设 TAVIK_EMBED_ONNX_LIB）");
  ExpectEngine(FromConfig(whisper), Want::kFailure,
               "asr: 进程内引擎不可用: 模型 sherpa-onnx-whisper-base 不是 SenseVoice，进程内引擎不支持");
  EXPECT_TRUE(Fallbacks(logs).empty());
}

// The model is of the wrong kind for the in-process engine and is not installed for the programs
// either, so auto logs the first fact and returns the second.
TEST(FromConfigTest, AutoWithAModelThatIsNotSenseVoiceGoesToThePrograms) {
  ScratchDir dir;
  config::Config cfg = Legacy(dir);
  cfg.ASRLocalModel = "sherpa-onnx-whisper-base";
  cfg.ASRModelDir = dir.File("whisper");  // not installed: the programs' engine says so
  // Asking the programs' engine directly supplies the expected message, so this test need not
  // repeat the wording of the model validation.
  Result<Sherpa> programs = NewConfigured(cfg);
  ASSERT_FALSE(programs.has_value());

  CapturedLog logs;
  ExpectEngine(FromConfig(cfg), Want::kFailure, programs.error().message());
  std::vector<std::string> reasons = Fallbacks(logs);
  ASSERT_EQ(reasons.size(), 1u);
  EXPECT_EQ(reasons[0], "模型 sherpa-onnx-whisper-base 不是 SenseVoice，进程内引擎不支持");

  Result<void> check = CheckConfig(cfg);
  ASSERT_FALSE(check.has_value());
  EXPECT_EQ(check.error().message(), programs.error().message());
  // Still the single line from FromConfig: the failed check added none.
  EXPECT_EQ(Fallbacks(logs).size(), 1u);
}

// The synthetic model is made with its input x renamed to speech. Files and runtime are in order,
// so the mismatch can only be found by opening the model, and CheckConfig has to report it
// already.
TEST(CheckConfigTest, AModelOfAnotherInterfaceIsRefusedAtSelection) {
  ScratchDir dir;
  config::Config cfg = Legacy(dir, true, {"--rename=x:speech"});
  const std::string reason =
      "加载 SenseVoice 会话: 模型输入 [speech:float x_length:int32 language:int32 "
      "text_norm:int32]、输出 [logits:float] 不是 x:float x_length:int32 language:int32 "
      "text_norm:int32 → logits:float";
  CapturedLog logs;
  cfg.ASREngine = "inproc";
  Result<void> check = CheckConfig(cfg);
  ASSERT_FALSE(check.has_value());
  EXPECT_EQ(check.error().message(), "asr: 进程内引擎不可用: " + reason);

  // The same model under auto passes the check, since the programs are available. The check logs
  // nothing, so the one line counted below comes from FromConfig.
  cfg.ASREngine = "auto";
  EXPECT_TRUE(CheckConfig(cfg).has_value());
  ExpectEngine(FromConfig(cfg), Want::kSherpa);
  std::vector<std::string> reasons = Fallbacks(logs);
  ASSERT_EQ(reasons.size(), 1u);
  EXPECT_EQ(reasons[0], reason);
}

// A checked engine should not be built twice. The registry has to keep it after the caller lets
// go, so the selection that follows gets the same object.
TEST(CheckConfigTest, LeavesItsEngineForTheNextSelection) {
  ScratchDir dir;
  const config::Config cfg = Legacy(dir);
  std::atomic<int> constructions = 0;
  LocalRegistry registry([&](std::string_view lib) {
    // Counts how often the registry asks for the runtime, which stands for the number of engine
    // constructions.
    ++constructions;
    return onnxrt::Ensure(lib);
  });
  Result<std::shared_ptr<Backend>> checked = internal::fromConfig(cfg, true, registry);
  ASSERT_TRUE(checked.has_value()) << checked.error().message();
  // Kept only to compare addresses later; it does not own the engine.
  const Backend* built = checked->get();
  checked->reset();  // CheckConfig drops its result
  EXPECT_EQ(constructions, 1);

  Result<std::shared_ptr<Backend>> used = internal::fromConfig(cfg, false, registry);
  ExpectEngine(used, Want::kLocal);
  // An equal address alone could be a new object in reused memory. Together with the count still
  // being 1 it shows that the engine was kept.
  EXPECT_EQ(used->get(), built);
  EXPECT_EQ(constructions, 1);
}

// Runs the catalogue path from option building to a loaded engine. The model directory lies
// outside the data directory, so a voice-activity path wrongly derived from the model's parent
// would point into models and fail the comparison.
TEST(FromConfigTest, ASenseVoiceCatalogueModelRunsInProcess) {
  ScratchDir home, models;
  ScopedEnv scoped("HOME", home.File(""));  // and so the program data directory
  Result<ort::testing::GeneratedModel> sv = testing_support::SenseVoiceModel();
  ASSERT_TRUE(sv.has_value()) << sv.error().message();
  Result<std::string> vad = testing_support::StockVad();
  ASSERT_TRUE(vad.has_value()) << vad.error().message();
  // The catalogue's voice-activity model is always D/models/silero_vad.onnx.
  ASSERT_TRUE(MakeDirs(home.File(".tavik/models")).has_value());
  std::filesystem::create_symlink(*vad, home.File(".tavik/models/silero_vad.onnx"));
  // The model directory is validated without following links: real copies.
  const std::string dir = models.File("sense-voice-2024");
  ASSERT_TRUE(MakeDirs(dir).has_value());
  std::filesystem::copy_file(sv->path, dir + "/model.int8.onnx");
  std::filesystem::copy_file(sv->dir + "/tokens.txt", dir + "/tokens.txt");

  config::Config cfg;
  cfg.ASRLocalModel = "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2024-07-17";
  cfg.ASRModelDir = dir;
  cfg.EmbedOnnxLib = LibraryPathForTesting();
  Result<LocalOptions> opts = internal::localOptionsFromConfig(cfg);
  ASSERT_TRUE(opts.has_value()) << opts.error().message();
  // The extra parentheses are needed: braces do not shield commas from the preprocessor, which
  // would otherwise split the initialiser into several macro arguments.
  EXPECT_EQ(*opts, (LocalOptions{.model = dir + "/model.int8.onnx",
                                 .tokens = dir + "/tokens.txt",
                                 .vad_model = home.File(".tavik/models/silero_vad.onnx"),
                                 .onnx_lib = LibraryPathForTesting(),
                                 .threads = 0,
                                 .use_itn = true}));

  CapturedLog logs;
  Result<std::shared_ptr<Backend>> engine = FromConfig(cfg);
  ExpectEngine(engine, Want::kLocal);
  EXPECT_TRUE(Fallbacks(logs).empty());
}

// None of these paths needs to exist, because building the options only joins names. The parent of
// /data/models/sense-voice is /data/models, which gives /data/models/silero_vad.onnx.
TEST(LocalOptionsFromConfigTest, LegacyDirectoryGivesItsFilesAndTheSiblingVad) {
  config::Config cfg;
  cfg.ASRModelDir = "/data/models/sense-voice";
  cfg.EmbedOnnxLib = "/opt/ort/libonnxruntime.so";
  Result<LocalOptions> opts = internal::localOptionsFromConfig(cfg);
  ASSERT_TRUE(opts.has_value()) << opts.error().message();
  EXPECT_EQ(*opts, (LocalOptions{.model = "/data/models/sense-voice/model.int8.onnx",
                                 .tokens = "/data/models/sense-voice/tokens.txt",
                                 .vad_model = "/data/models/silero_vad.onnx",
                                 .onnx_lib = "/opt/ort/libonnxruntime.so",
                                 .threads = 0,
                                 .use_itn = true}));
}

}  // namespace
}  // namespace tavik::asr
