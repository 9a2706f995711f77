/*
 * Tests the path from variables to a finished Config: parsing through the table, a .env file
 * filling gaps in the environment, the defaults that Normalize adds, and the capability checks on
 * the result. Dump writes a record as one line per field and FieldOf picks out one of them, so a
 * test can compare the whole record or a single field as text. The variables come from Environment
 * objects built in the tests, so settings exported on the machine do not affect the results.
 */
#include "config/settings.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/strings.h"
#include "base/temp_dir.h"

namespace tavik::config {
namespace {

namespace fs = std::filesystem;

// Every field by name, written out here rather than taken from the variable
// table, so a row that sets the wrong field shows.
std::string Dump(const Config& c) {
  std::string out;
  // The quotes make empty texts and outer spaces visible, as in VLMCustomPrompt=" 描述画面 ".
  auto text = [&](std::string_view name, const std::string& v) { out += Sprintf("%s=%q\n", name, v); };
  auto integer = [&](std::string_view name, int64_t v) { out += Sprintf("%s=%d\n", name, v); };
  // The expected texts rely on the short form of FormatFloat: 2 for 2.0 and 1e-09 for 1e-9.
  auto number = [&](std::string_view name, double v) { out += Sprintf("%s=%s\n", name, FormatFloat(v)); };
  auto flag = [&](std::string_view name, bool v) { out += Sprintf("%s=%t\n", name, v); };
  // Whole dumps are compared as text, so a new field of Config needs a line here and one at the
  // same place in both expected texts below.
  text("Addr", c.Addr);
  text("AdminToken", c.AdminToken);
  flag("MCPAuth.Enabled", c.MCPAuth.Enabled);
  // Lists appear by length only, which is enough here because no variable sets one. The cast turns
  // the unsigned size into the int64_t that the helper takes.
  integer("MCPAuth.Keys", static_cast<int64_t>(c.MCPAuth.Keys.size()));
  number("FrameInterval", c.FrameInterval);
  flag("NoVLM", c.NoVLM);
  text("VLMBaseURL", c.VLMBaseURL);
  text("VLMAPIKey", c.VLMAPIKey);
  text("VLMModel", c.VLMModel);
  text("VLMCustomPrompt", c.VLMCustomPrompt);
  integer("VLMConcurrency", c.VLMConcurrency);
  integer("IndexConcurrency", c.IndexConcurrency);
  text("ASRBin", c.ASRBin);
  text("ASRModelDir", c.ASRModelDir);
  text("ASRLocalModel", c.ASRLocalModel);
  text("ASRBackend", c.ASRBackend);
  text("ASREngine", c.ASREngine);
  text("ASRBaseURL", c.ASRBaseURL);
  text("ASRAPIKey", c.ASRAPIKey);
  text("ASRModel", c.ASRModel);
  text("EmbedBackend", c.EmbedBackend);
  text("EmbedModel", c.EmbedModel);
  text("EmbedBaseURL", c.EmbedBaseURL);
  text("EmbedAPIKey", c.EmbedAPIKey);
  text("EmbedOnnxLib", c.EmbedOnnxLib);
  text("EmbedCacheDir", c.EmbedCacheDir);
  text("ClipBackend", c.ClipBackend);
  text("ClipModel", c.ClipModel);
  text("ClipCacheDir", c.ClipCacheDir);
  flag("ClipTextQuery", c.ClipTextQuery);
  text("MultimodalBackend", c.MultimodalBackend);
  text("MultimodalModel", c.MultimodalModel);
  integer("MultimodalDim", c.MultimodalDim);
  text("MultimodalModelDir", c.MultimodalModelDir);
  flag("MultimodalAudio", c.MultimodalAudio);
  text("VisualLevel", c.VisualLevel);
  text("VectorEngine", c.VectorEngine);
  flag("AutoDescribe", c.AutoDescribe);
  text("DescribeIdleWindow", c.DescribeIdleWindow);
  flag("DescribeIdleLimitIndex", c.DescribeIdleLimitIndex);
  text("DescribeLLMBaseURL", c.DescribeLLMBaseURL);
  text("DescribeLLMAPIKey", c.DescribeLLMAPIKey);
  text("DescribeLLMModel", c.DescribeLLMModel);
  text("DescribeFramework", c.DescribeFramework);
  integer("DescribeFrameworks", static_cast<int64_t>(c.DescribeFrameworks.size()));
  number("SceneDetectThresh", c.SceneDetectThresh);
  number("SearchSemanticMin", c.SearchSemanticMin);
  number("SearchVisualMin", c.SearchVisualMin);
  number("SimilarityThreshold", c.SimilarityThreshold);
  flag("AdSyncDisabled", c.AdSyncDisabled);
  text("AdSyncInterval", c.AdSyncInterval);
  integer("AdSyncLookbackDays", c.AdSyncLookbackDays);
  text("AdSyncGoogleVideo", c.AdSyncGoogleVideo);
  text("UpdateURL", c.UpdateURL);
  return out;
}

// The value of one field in Dump's form.
std::string FieldOf(const Config& c, std::string_view field) {
  for (const std::string& line : strings::Split(Dump(c), "\n")) {
    // The '=' right after the name rules out longer names with the same start. ASRModelDir comes
    // before ASRModel in the dump and would otherwise be taken for it. The size is tested first so
    // that the index stays inside the line.
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == '=') {
      // Drops the name and the '=': "NoVLM=true" gives "true". Text fields keep their quotes, so
      // the wanted values must contain them too.
      return line.substr(field.size() + 1);
    }
  }
  // A misspelt field name in a case fails here by name, rather than only as a puzzling empty
  // value.
  ADD_FAILURE() << "no field " << field;
  return "";
}

// The record with no variable set and before Normalize. ClipTextQuery and MultimodalAudio are true
// because their rows are switched off only by "0"; the fields that Normalize fills are still empty
// or 0.
constexpr std::string_view kDefaults = R"(Addr="127.0.0.1:8765"
AdminToken=""
MCPAuth.Enabled=false
MCPAuth.Keys=0
FrameInterval=2
NoVLM=false
VLMBaseURL=""
VLMAPIKey=""
VLMModel=""
VLMCustomPrompt=""
VLMConcurrency=4
IndexConcurrency=2
ASRBin=""
ASRModelDir=""
ASRLocalModel=""
ASRBackend="local"
ASREngine="auto"
ASRBaseURL=""
ASRAPIKey=""
ASRModel=""
EmbedBackend=""
EmbedModel=""
EmbedBaseURL=""
EmbedAPIKey=""
EmbedOnnxLib=""
EmbedCacheDir=""
ClipBackend=""
ClipModel=""
ClipCacheDir=""
ClipTextQuery=true
MultimodalBackend="off"
MultimodalModel=""
MultimodalDim=256
MultimodalModelDir=""
MultimodalAudio=true
VisualLevel=""
VectorEngine=""
AutoDescribe=false
DescribeIdleWindow=""
DescribeIdleLimitIndex=false
DescribeLLMBaseURL=""
DescribeLLMAPIKey=""
DescribeLLMModel=""
DescribeFramework=""
DescribeFrameworks=0
SceneDetectThresh=0
SearchSemanticMin=0
SearchVisualMin=0.35
SimilarityThreshold=0.8
AdSyncDisabled=false
AdSyncInterval=""
AdSyncLookbackDays=0
AdSyncGoogleVideo=""
UpdateURL=""
)";

TEST(SettingsTest, DefaultsWithoutVariables) {
  Config cfg = LoadFromEnvironment(Environment{});
  EXPECT_EQ(Dump(cfg), kDefaults);

  cfg.Normalize();
  // Starts from the same text and changes five lines, so the full comparison also shows that
  // Normalize leaves the others alone. EmbedModel, for one, stays empty because no backend is
  // chosen.
  std::string want(kDefaults);
  // The first element names std::pair so that the element type of the list can be deduced; the
  // bare braces after it take on that type.
  for (auto [from, to] : {std::pair{"VisualLevel=\"\"", "VisualLevel=\"grid\""},
                          {"VectorEngine=\"\"", "VectorEngine=\"blob\""},
                          {"AdSyncInterval=\"\"", "AdSyncInterval=\"12h\""},
                          {"AdSyncLookbackDays=0", "AdSyncLookbackDays=90"},
                          {"AdSyncGoogleVideo=\"\"", "AdSyncGoogleVideo=\"reference\""}}) {
    // The pattern holds the name together with the old value, so other empty fields are not
    // touched.
    want = strings::ReplaceAll(want, from, to);
  }
  EXPECT_EQ(Dump(cfg), want);
}

TEST(SettingsTest, EmptyVariablesCountAsUnset) {
  Environment env;
  // Walks the table itself, so a new row is covered at once and each parse kind is tried with
  // empty text.
  for (const SettingVariable& var : SettingVariables()) env.Set(var.name, "");
  EXPECT_EQ(Dump(LoadFromEnvironment(env)), kDefaults);
}

// Gives each variable a value other than its default, so a row that is missing or bound to the
// wrong field shows up in the dump.
TEST(SettingsTest, EveryVariableSetsItsField) {
  // The capitals show which rows lower-case: "OpenAI" is stored as "openai", while "Whisper-1"
  // keeps its letters. The spaces around the prompt show that texts are not trimmed.
  const Environment env{
      {"TAVIK_ADDR", "0.0.0.0:9000"},
      {"TAVIK_ADMIN_TOKEN", "tok"},
      {"TAVIK_FRAME_INTERVAL", "1.5"},
      {"TAVIK_NO_VLM", "1"},
      {"TAVIK_VLM_BASE_URL", "http://vlm"},
      {"TAVIK_VLM_API_KEY", "vlm-key"},
      {"TAVIK_VLM_MODEL", "vlm-model"},
      {"TAVIK_VLM_PROMPT", " 描述画面 "},
      {"TAVIK_VLM_CONCURRENCY", "7"},
      {"TAVIK_INDEX_CONCURRENCY", "3"},
      {"TAVIK_ASR_BIN", "/opt/sherpa"},
      {"TAVIK_ASR_MODEL_DIR", "/m/asr"},
      {"TAVIK_ASR_LOCAL_MODEL", "sense-voice"},
      {"TAVIK_ASR_BACKEND", "OpenAI"},
      {"TAVIK_ASR_ENGINE", "InProc"},
      {"TAVIK_ASR_BASE_URL", "http://asr"},
      {"TAVIK_ASR_API_KEY", "asr-key"},
      {"TAVIK_ASR_MODEL", "Whisper-1"},
      {"TAVIK_EMBED_BACKEND", "HTTP"},
      {"TAVIK_EMBED_MODEL", "Embed-Model"},
      {"TAVIK_EMBED_BASE_URL", "http://embed"},
      {"TAVIK_EMBED_API_KEY", "embed-key"},
      {"TAVIK_EMBED_ONNX_LIB", "/lib/ort.so"},
      {"TAVIK_EMBED_CACHE_DIR", "/c/embed"},
      {"TAVIK_CLIP_BACKEND", "LOCAL"},
      {"TAVIK_CLIP_MODEL", "Clip-Model"},
      {"TAVIK_CLIP_CACHE_DIR", "/c/clip"},
      {"TAVIK_CLIP_TEXT_QUERY", "0"},
      {"TAVIK_MULTIMODAL_BACKEND", "Gemma"},
      {"TAVIK_MULTIMODAL_MODEL", "MM-Model"},
      {"TAVIK_MULTIMODAL_DIM", "512"},
      {"TAVIK_MULTIMODAL_MODEL_DIR", "/m/mm"},
      {"TAVIK_MULTIMODAL_AUDIO", "0"},
      {"TAVIK_VISUAL_LEVEL", "Frame"},
      {"TAVIK_VECTOR_ENGINE", "SQLiteVec"},
      {"TAVIK_AUTO_DESCRIBE", "1"},
      {"TAVIK_DESCRIBE_IDLE_WINDOW", "22:00-07:00"},
      {"TAVIK_DESCRIBE_IDLE_LIMIT_INDEX", "1"},
      {"TAVIK_DESCRIBE_LLM_BASE_URL", "http://llm"},
      {"TAVIK_DESCRIBE_LLM_API_KEY", "llm-key"},
      {"TAVIK_DESCRIBE_LLM_MODEL", "LLM-Model"},
      {"TAVIK_DESCRIBE_FRAMEWORK", "builtin-game"},
      {"TAVIK_SCDET_THRESH", "0.4"},
      {"TAVIK_SEARCH_SEMANTIC_MIN", "0.5"},
      {"TAVIK_SEARCH_VISUAL_MIN", "0.25"},
      {"TAVIK_SIMILARITY_THRESHOLD", "0.9"},
      {"TAVIK_ADSYNC_DISABLED", "1"},
      {"TAVIK_ADSYNC_INTERVAL", "6h"},
      {"TAVIK_ADSYNC_LOOKBACK_DAYS", "30"},
      {"TAVIK_ADSYNC_GOOGLE_VIDEO", "YtDlp"},
      {"TAVIK_UPDATE_URL", "off"},
  };
  // MCPAuth and DescribeFrameworks have no variable, so they stay empty in an otherwise filled
  // record.
  constexpr std::string_view want = R"(Addr="0.0.0.0:9000"
AdminToken="tok"
MCPAuth.Enabled=false
MCPAuth.Keys=0
FrameInterval=1.5
NoVLM=true
VLMBaseURL="http://vlm"
VLMAPIKey="vlm-key"
VLMModel="vlm-model"
VLMCustomPrompt=" 描述画面 "
VLMConcurrency=7
IndexConcurrency=3
ASRBin="/opt/sherpa"
ASRModelDir="/m/asr"
ASRLocalModel="sense-voice"
ASRBackend="openai"
ASREngine="inproc"
ASRBaseURL="http://asr"
ASRAPIKey="asr-key"
ASRModel="Whisper-1"
EmbedBackend="http"
EmbedModel="Embed-Model"
EmbedBaseURL="http://embed"
EmbedAPIKey="embed-key"
EmbedOnnxLib="/lib/ort.so"
EmbedCacheDir="/c/embed"
ClipBackend="local"
ClipModel="Clip-Model"
ClipCacheDir="/c/clip"
ClipTextQuery=false
MultimodalBackend="gemma"
MultimodalModel="MM-Model"
MultimodalDim=512
MultimodalModelDir="/m/mm"
MultimodalAudio=false
VisualLevel="frame"
VectorEngine="sqlitevec"
AutoDescribe=true
DescribeIdleWindow="22:00-07:00"
DescribeIdleLimitIndex=true
DescribeLLMBaseURL="http://llm"
DescribeLLMAPIKey="llm-key"
DescribeLLMModel="LLM-Model"
DescribeFramework="builtin-game"
DescribeFrameworks=0
SceneDetectThresh=0.4
SearchSemanticMin=0.5
SearchVisualMin=0.25
SimilarityThreshold=0.9
AdSyncDisabled=true
AdSyncInterval="6h"
AdSyncLookbackDays=30
AdSyncGoogleVideo="ytdlp"
UpdateURL="off"
)";
  Config cfg = LoadFromEnvironment(env);
  EXPECT_EQ(Dump(cfg), want);
  // Every value above is already normal.
  Config normalized = cfg;
  normalized.Normalize();
  // Compares the records themselves, not their dumps, so the contents of the lists would count as
  // well.
  EXPECT_EQ(normalized, cfg);
}

// One variable set to one text, and what the field must then read in Dump's form.
struct ValueCase {
  std::string_view variable, value, field, want;
};

// Normalize is not called here, so values outside the useful range stay as parsed: a threshold of
// 1.5, a lookback of -5, a dimension of 0.
TEST(SettingsTest, ParsesOrFallsBackPerVariable) {
  // Integers that do not fit are refused, not clamped: 9223372036854775807 is the largest int64_t,
  // and one more gives the fallback 2. Numbers treat the two ends differently: too large gives the
  // fallback, too small gives 0. What counts is the value as a whole, not the exponent: 0.001e312
  // is 1e309, above the largest double of about 1.8e308, so it gives 2, while 1000e-330 is 1e-327,
  // below the smallest positive double, so it gives 0.
  const ValueCase cases[] = {
      // Flags switched only by exactly "1" or "0".
      {"TAVIK_NO_VLM", "1", "NoVLM", "true"},
      {"TAVIK_NO_VLM", "true", "NoVLM", "false"},
      {"TAVIK_NO_VLM", "yes", "NoVLM", "false"},
      {"TAVIK_NO_VLM", "2", "NoVLM", "false"},
      {"TAVIK_NO_VLM", " 1", "NoVLM", "false"},
      {"TAVIK_AUTO_DESCRIBE", "TRUE", "AutoDescribe", "false"},
      {"TAVIK_ADSYNC_DISABLED", "1", "AdSyncDisabled", "true"},
      {"TAVIK_CLIP_TEXT_QUERY", "0", "ClipTextQuery", "false"},
      {"TAVIK_CLIP_TEXT_QUERY", "false", "ClipTextQuery", "true"},
      {"TAVIK_CLIP_TEXT_QUERY", "no", "ClipTextQuery", "true"},
      {"TAVIK_CLIP_TEXT_QUERY", "00", "ClipTextQuery", "true"},
      {"TAVIK_MULTIMODAL_AUDIO", "off", "MultimodalAudio", "true"},
      // Integers: optional sign and digits, nothing else.
      {"TAVIK_VLM_CONCURRENCY", "abc", "VLMConcurrency", "4"},
      {"TAVIK_VLM_CONCURRENCY", " 8", "VLMConcurrency", "4"},
      {"TAVIK_VLM_CONCURRENCY", "8 ", "VLMConcurrency", "4"},
      {"TAVIK_VLM_CONCURRENCY", "8.0", "VLMConcurrency", "4"},
      {"TAVIK_VLM_CONCURRENCY", "0x10", "VLMConcurrency", "4"},
      {"TAVIK_VLM_CONCURRENCY", "1e3", "VLMConcurrency", "4"},
      {"TAVIK_VLM_CONCURRENCY", "+8", "VLMConcurrency", "8"},
      {"TAVIK_VLM_CONCURRENCY", "-3", "VLMConcurrency", "-3"},
      {"TAVIK_VLM_CONCURRENCY", "+-3", "VLMConcurrency", "4"},
      {"TAVIK_VLM_CONCURRENCY", "-", "VLMConcurrency", "4"},
      {"TAVIK_VLM_CONCURRENCY", "0008", "VLMConcurrency", "8"},
      {"TAVIK_VLM_CONCURRENCY", "９", "VLMConcurrency", "4"},
      {"TAVIK_INDEX_CONCURRENCY", "9223372036854775807", "IndexConcurrency", "9223372036854775807"},
      {"TAVIK_INDEX_CONCURRENCY", "9223372036854775808", "IndexConcurrency", "2"},
      {"TAVIK_MULTIMODAL_DIM", "0", "MultimodalDim", "0"},
      {"TAVIK_ADSYNC_LOOKBACK_DAYS", "-5", "AdSyncLookbackDays", "-5"},
      // Numbers: decimal notation only.
      {"TAVIK_FRAME_INTERVAL", "0.5", "FrameInterval", "0.5"},
      {"TAVIK_FRAME_INTERVAL", ".5", "FrameInterval", "0.5"},
      {"TAVIK_FRAME_INTERVAL", "5.", "FrameInterval", "5"},
      {"TAVIK_FRAME_INTERVAL", "+1e1", "FrameInterval", "10"},
      {"TAVIK_FRAME_INTERVAL", "25E-1", "FrameInterval", "2.5"},
      {"TAVIK_FRAME_INTERVAL", "-1", "FrameInterval", "-1"},
      {"TAVIK_FRAME_INTERVAL", "1e", "FrameInterval", "2"},
      {"TAVIK_FRAME_INTERVAL", ".", "FrameInterval", "2"},
      {"TAVIK_FRAME_INTERVAL", "1,5", "FrameInterval", "2"},
      {"TAVIK_FRAME_INTERVAL", " 1", "FrameInterval", "2"},
      {"TAVIK_FRAME_INTERVAL", "inf", "FrameInterval", "2"},
      {"TAVIK_FRAME_INTERVAL", "NaN", "FrameInterval", "2"},
      {"TAVIK_FRAME_INTERVAL", "0x1p3", "FrameInterval", "2"},
      {"TAVIK_FRAME_INTERVAL", "1e400", "FrameInterval", "2"},
      {"TAVIK_FRAME_INTERVAL", "0.001e312", "FrameInterval", "2"},
      {"TAVIK_FRAME_INTERVAL", "100000e-400", "FrameInterval", "0"},
      {"TAVIK_SEARCH_VISUAL_MIN", "1e-400", "SearchVisualMin", "0"},
      {"TAVIK_SEARCH_VISUAL_MIN", "0.0000001e-320", "SearchVisualMin", "0"},
      {"TAVIK_SEARCH_VISUAL_MIN", "1000e-330", "SearchVisualMin", "0"},
      {"TAVIK_FRAME_INTERVAL", "1_0", "FrameInterval", "2"},
      {"TAVIK_SIMILARITY_THRESHOLD", "1.5", "SimilarityThreshold", "1.5"},
      {"TAVIK_SEARCH_VISUAL_MIN", "x", "SearchVisualMin", "0.35"},
      // Texts are kept as given; lower-case texts are lower-cased beyond ASCII.
      {"TAVIK_ADDR", " :8080 ", "Addr", R"(" :8080 ")"},
      {"TAVIK_ADSYNC_INTERVAL", "1d", "AdSyncInterval", R"("1d")"},
      {"TAVIK_ADSYNC_INTERVAL", "-5m", "AdSyncInterval", R"("-5m")"},
      {"TAVIK_EMBED_BACKEND", "Local", "EmbedBackend", R"("local")"},
      {"TAVIK_EMBED_BACKEND", " Local", "EmbedBackend", R"(" local")"},
      {"TAVIK_ASR_ENGINE", "SHERPA-CLI", "ASREngine", R"("sherpa-cli")"},
      {"TAVIK_ASR_BACKEND", "ÀPI", "ASRBackend", R"("àpi")"},
      {"TAVIK_VECTOR_ENGINE", "ＢＬＯＢ", "VectorEngine", R"("ｂｌｏｂ")"},
      {"TAVIK_CLIP_BACKEND", "Lo\xff" "cal", "ClipBackend", R"("lo�cal")"},
      {"TAVIK_VLM_MODEL", "Qwen-VL", "VLMModel", R"("Qwen-VL")"},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(Sprintf("%s=%q", c.variable, c.value));
    // A misspelt variable would leave the default in place, and a case that expects the fallback
    // would then pass without testing anything.
    ASSERT_NE(FindSettingVariable(c.variable), nullptr);
    // The environment holds just this one variable, so no case can influence the next.
    Config cfg = LoadFromEnvironment(Environment{{c.variable, c.value}});
    EXPECT_EQ(FieldOf(cfg, c.field), c.want);
  }
}

// Each case loads a record, normalises it and looks at one field, covering both values that must
// be replaced and values that must be kept.
TEST(SettingsTest, NormalizeFillsOnlyEmptyOrOutOfRange) {
  struct Case {
    Environment env;
    std::string_view field, want;
  };
  // The threshold may be above 0 and up to 1 inclusive: 1 and 1e-9 stay, while 0 and 1.5 become
  // 0.8. A dimension of 0 is replaced only under "gemma". "GEMMA" works as well because loading
  // lower-cases it before Normalize compares.
  const Case cases[] = {
      {{{"TAVIK_SIMILARITY_THRESHOLD", "1.5"}}, "SimilarityThreshold", "0.8"},
      {{{"TAVIK_SIMILARITY_THRESHOLD", "1"}}, "SimilarityThreshold", "1"},
      {{{"TAVIK_SIMILARITY_THRESHOLD", "0"}}, "SimilarityThreshold", "0.8"},
      {{{"TAVIK_SIMILARITY_THRESHOLD", "-0.2"}}, "SimilarityThreshold", "0.8"},
      {{{"TAVIK_SIMILARITY_THRESHOLD", "1e-9"}}, "SimilarityThreshold", "1e-09"},
      {{{"TAVIK_MULTIMODAL_BACKEND", "gemma"}, {"TAVIK_MULTIMODAL_DIM", "0"}}, "MultimodalDim", "256"},
      {{{"TAVIK_MULTIMODAL_BACKEND", "gemma"}, {"TAVIK_MULTIMODAL_DIM", "-1"}}, "MultimodalDim", "256"},
      {{{"TAVIK_MULTIMODAL_BACKEND", "gemma"}, {"TAVIK_MULTIMODAL_DIM", "128"}}, "MultimodalDim", "128"},
      {{{"TAVIK_MULTIMODAL_DIM", "0"}}, "MultimodalDim", "0"},
      {{{"TAVIK_MULTIMODAL_BACKEND", "GEMMA"}}, "MultimodalModel", R"("embeddinggemma-2")"},
      {{{"TAVIK_MULTIMODAL_BACKEND", "gemma"}, {"TAVIK_MULTIMODAL_MODEL", "mine"}}, "MultimodalModel", R"("mine")"},
      {{{"TAVIK_EMBED_BACKEND", "Local"}}, "EmbedModel", R"("fast-bge-small-zh-v1.5")"},
      {{{"TAVIK_EMBED_BACKEND", "http"}}, "EmbedModel", R"("")"},
      {{{"TAVIK_EMBED_BACKEND", "local"}, {"TAVIK_EMBED_MODEL", "bge-m3"}}, "EmbedModel", R"("bge-m3")"},
      {{{"TAVIK_CLIP_BACKEND", "local"}}, "ClipModel", R"("chinese-clip-vit-b-16")"},
      {{{"TAVIK_CLIP_BACKEND", "off"}}, "ClipModel", R"("")"},
      {{{"TAVIK_VISUAL_LEVEL", "frame"}}, "VisualLevel", R"("frame")"},
      {{{"TAVIK_VECTOR_ENGINE", "sqlitevec"}}, "VectorEngine", R"("sqlitevec")"},
      {{{"TAVIK_ADSYNC_INTERVAL", "30m"}}, "AdSyncInterval", R"("30m")"},
      {{{"TAVIK_ADSYNC_LOOKBACK_DAYS", "-5"}}, "AdSyncLookbackDays", "90"},
      {{{"TAVIK_ADSYNC_LOOKBACK_DAYS", "7"}}, "AdSyncLookbackDays", "7"},
      {{{"TAVIK_ADSYNC_GOOGLE_VIDEO", "YTDLP"}}, "AdSyncGoogleVideo", R"("ytdlp")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    Config cfg = LoadFromEnvironment(c.env);
    cfg.Normalize();
    EXPECT_EQ(FieldOf(cfg, c.field), c.want);
    Config again = cfg;
    again.Normalize();
    // Holds only if each value that Normalize writes passes its own test; a default outside the
    // accepted range would be rewritten on the second call.
    EXPECT_EQ(again, cfg);
  }
}

TEST(SettingsTest, NormalizeComparesBackendsExactly) {
  // Lower-casing belongs to loading; a record set directly keeps its letters.
  Config cfg = LoadFromEnvironment(Environment{});
  // These assignments bypass the loader, so "Local" is not equal to "local" and none of the model
  // defaults applies.
  cfg.EmbedBackend = "Local";
  cfg.ClipBackend = "LOCAL";
  cfg.MultimodalBackend = "Gemma";
  cfg.Normalize();
  EXPECT_EQ(cfg.EmbedModel, "");
  EXPECT_EQ(cfg.ClipModel, "");
  EXPECT_EQ(cfg.MultimodalModel, "");
}

TEST(SettingsTest, CapabilityPredicates) {
  struct Case {
    const char* name;
    Environment env;
    // The expected answers, in the order in which the loop asks the four predicates.
    bool embedding, clip, multimodal, vlm;
  };
  // The VLM needs both a URL and a model, and TAVIK_NO_VLM overrules them. The case that expects
  // true sets no API key, so a key is not part of the condition.
  const Case cases[] = {
      {"defaults", {}, false, false, false, false},
      {"embed local in capitals", {{"TAVIK_EMBED_BACKEND", "Local"}}, true, false, false, false},
      {"embed http", {{"TAVIK_EMBED_BACKEND", "http"}}, true, false, false, false},
      {"embed off", {{"TAVIK_EMBED_BACKEND", "off"}}, false, false, false, false},
      {"clip local", {{"TAVIK_CLIP_BACKEND", "local"}}, false, true, false, false},
      {"clip http is not a clip backend", {{"TAVIK_CLIP_BACKEND", "http"}}, false, false, false, false},
      {"multimodal gemma", {{"TAVIK_MULTIMODAL_BACKEND", "gemma"}}, false, false, true, false},
      {"vlm url and model", {{"TAVIK_VLM_BASE_URL", "http://v"}, {"TAVIK_VLM_MODEL", "m"}}, false, false,
       false, true},
      {"vlm without model", {{"TAVIK_VLM_BASE_URL", "http://v"}}, false, false, false, false},
      {"vlm without url", {{"TAVIK_VLM_MODEL", "m"}}, false, false, false, false},
      {"vlm switched off",
       {{"TAVIK_VLM_BASE_URL", "http://v"}, {"TAVIK_VLM_MODEL", "m"}, {"TAVIK_NO_VLM", "1"}},
       false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = LoadFromEnvironment(c.env);
    // Filling in a model or a dimension must not switch a capability on, so the predicates are
    // asked after Normalize.
    cfg.Normalize();
    EXPECT_EQ(cfg.EmbeddingEnabled(), c.embedding);
    EXPECT_EQ(cfg.ClipEnabled(), c.clip);
    EXPECT_EQ(cfg.MultimodalEnabled(), c.multimodal);
    EXPECT_EQ(cfg.VLMEnabled(), c.vlm);
  }
  // The second case above loads the same "Local" and gets true, because the loader lower-cases it;
  // stored directly, it matches neither "local" nor "http".
  Config direct = LoadFromEnvironment(Environment{});
  direct.EmbedBackend = "Local";
  EXPECT_FALSE(direct.EmbeddingEnabled());
}

TEST(SettingsTest, FindsRowsByNameAndField) {
  const SettingVariable* by_name = FindSettingVariable("TAVIK_VLM_MODEL");
  ASSERT_NE(by_name, nullptr);
  const SettingVariable* by_field = FindSettingVariable(SettingField(&Config::VLMModel));
  ASSERT_NE(by_field, nullptr);
  // Compares addresses: both lookups must return a pointer to the same row of one table, not two
  // equal copies.
  EXPECT_EQ(by_field, by_name);
  // A double field, so the search has to pass text, integer and flag rows that hold other
  // alternatives of the variant.
  EXPECT_EQ(FindSettingVariable(SettingField(&Config::SearchVisualMin))->name, "TAVIK_SEARCH_VISUAL_MIN");
  // TAVIK_CONFIG sets no field of the record and so has no row. The next line shows that names are
  // matched with their case.
  EXPECT_EQ(FindSettingVariable("TAVIK_CONFIG"), nullptr);
  EXPECT_EQ(FindSettingVariable("tavik_addr"), nullptr);
}

// A fresh directory with a ".env" file, removed at the end of the test.
class DotEnvDir {
 public:
  explicit DotEnvDir(std::string_view content) {
    Result<tavik::TempDir> made = tavik::TempDir::Make(SystemTempDir(), "tavik-dotenv-");
    if (!made) {
      // A constructor cannot return an error, so the failure is recorded for the running test and
      // the file is not written.
      ADD_FAILURE() << made.error().message();
      return;
    }
    // Moves ownership into the member; left in the local Result, the directory would go away when
    // the constructor ends.
    dir_ = std::move(*made);
    // Binary mode keeps "\r\n" as given on any platform. The stream is a temporary that closes at
    // the end of the statement, so the content is on disk before Load opens the file.
    std::ofstream(file(), std::ios::binary) << content;
  }
  std::string file() const { return dir_.Join(".env"); }
  void Rewrite(std::string_view content) const {
    // Truncating leaves nothing of the earlier content, so the second Load sees only the new
    // lines.
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << content;
  }

 private:
  tavik::TempDir dir_;
};

TEST(SettingsTest, DotEnvFillsOnlyUnsetOrEmptyVariables) {
  // Mixes a comment, Windows line ends, a quoted value, spaces around '=' and an empty value. The
  // reader must strip all of these: if " 8" or "8\r" reached the integer parser, VLMConcurrency
  // would be 4 and not 8.
  DotEnvDir dir(
      "# settings for this machine\r\n"
      "TAVIK_VLM_MODEL=qwen-vl\r\n"
      "TAVIK_ADDR=0.0.0.0:1\r\n"
      "TAVIK_VLM_BASE_URL=\"http://vlm/v1\"\r\n"
      "TAVIK_VLM_CONCURRENCY = 8\r\n"
      "TAVIK_ADMIN_TOKEN=\r\n"
      "TAVIK_CONFIG=/etc/tavik.toml\r\n");
  // One variable is present but empty and one has a value, the two states that filling must tell
  // apart.
  Environment env{{"TAVIK_VLM_MODEL", ""}, {"TAVIK_ADDR", "127.0.0.1:9"}};
  Config cfg = Load(env, dir.file());

  EXPECT_EQ(cfg.VLMModel, "qwen-vl");          // exported empty: filled
  EXPECT_EQ(cfg.Addr, "127.0.0.1:9");          // exported non-empty: kept
  EXPECT_EQ(cfg.VLMBaseURL, "http://vlm/v1");
  EXPECT_EQ(cfg.VLMConcurrency, 8);
  EXPECT_TRUE(cfg.VLMEnabled());
  // The file's values count as set afterwards, also those without a field,
  // and an empty one is present.
  EXPECT_EQ(env.Get("TAVIK_CONFIG"), "/etc/tavik.toml");
  // Get gives "" for an absent variable as well, so Lookup is needed to tell present but empty
  // from absent.
  EXPECT_EQ(env.Lookup("TAVIK_ADMIN_TOKEN"), std::optional<std::string_view>(""));
  EXPECT_EQ(env.Get("TAVIK_ADDR"), "127.0.0.1:9");

  // Read again on every Load; what an earlier call set stays.
  dir.Rewrite("TAVIK_VLM_MODEL=other\nTAVIK_ADMIN_TOKEN=late\n");
  // env still holds "qwen-vl" from the first call, so "other" is ignored. TAVIK_ADMIN_TOKEN was
  // present but empty, which still counts as open, so "late" goes in.
  cfg = Load(env, dir.file());
  EXPECT_EQ(cfg.VLMModel, "qwen-vl");
  EXPECT_EQ(cfg.AdminToken, "late");
}

// A NaN or infinite number would pass every range check after it (NaN
// compares false with everything), so no text source gives one.
TEST(SettingsTest, NonFiniteNumbersGiveTheDefaultFromEverySource) {
  struct Case {
    std::string_view variable, field, want;
  };
  // These are the five double fields of Config, each with the fallback of its row.
  const Case cases[] = {
      {"TAVIK_FRAME_INTERVAL", "FrameInterval", "2"},
      {"TAVIK_SCDET_THRESH", "SceneDetectThresh", "0"},
      {"TAVIK_SEARCH_SEMANTIC_MIN", "SearchSemanticMin", "0"},
      {"TAVIK_SEARCH_VISUAL_MIN", "SearchVisualMin", "0.35"},
      {"TAVIK_SIMILARITY_THRESHOLD", "SimilarityThreshold", "0.8"},
  };
  for (const Case& c : cases) {
    // The words are refused as not decimal. 1e309 is written correctly but lies above the largest
    // double, about 1.8e308, and must not turn into infinity.
    for (std::string_view text : {"nan", "-NaN", "inf", "+inf", "-Infinity", "1e309"}) {
      SCOPED_TRACE(Sprintf("%s=%s", c.variable, text));
      Config from_env = LoadFromEnvironment(Environment{{c.variable, text}});
      EXPECT_EQ(FieldOf(from_env, c.field), c.want) << "environment";
      DotEnvDir dir(Sprintf("%s=%s\n", c.variable, text));
      // Starts empty, so the text can only come from the file.
      Environment env;
      Config from_file = Load(env, dir.file());
      EXPECT_EQ(FieldOf(from_file, c.field), c.want) << ".env";
    }
  }
}

TEST(SettingsTest, NormalizeReplacesANonFiniteThreshold) {
  // The range test fails for all three: NaN in both comparisons, plus infinity at the upper bound
  // and minus infinity at the lower one.
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(v);
    Config cfg = LoadFromEnvironment(Environment{});
    // Set directly, because loading from text cannot produce these values.
    cfg.SimilarityThreshold = v;
    cfg.Normalize();
    EXPECT_EQ(cfg.SimilarityThreshold, 0.8);
  }
}

TEST(SettingsTest, MissingDotEnvChangesNothing) {
  Environment env{{"TAVIK_NO_VLM", "1"}};
  Config cfg = Load(env, "/nonexistent-tavik-dir/.env");
  EXPECT_TRUE(cfg.NoVLM);
  // The default address goes into the record only; loading does not write defaults back into the
  // environment.
  EXPECT_EQ(env.Lookup("TAVIK_ADDR"), std::nullopt);

  DotEnvDir dir("");
  // Puts a directory in place of the file, so the path exists but its content cannot be read.
  fs::remove(dir.file());
  fs::create_directory(dir.file());  // a directory cannot be read as a file
  cfg = Load(env, dir.file());
  // The failed read is not reported to the caller: Load still returns a complete record with the
  // table's defaults.
  EXPECT_EQ(cfg.Addr, "127.0.0.1:8765");
}

}  // namespace
}  // namespace tavik::config
