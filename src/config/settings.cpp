/*
 * Turns environment variables into a Config by walking one constant table, in which a row ties a
 * variable name to a member pointer, a fallback and a way of parsing. Load first lets the .env
 * file fill gaps in the environment and then applies the rows, so file values and exported values
 * go through the same parsing. Normalize is a separate, later step; it and the Enabled checks
 * compare backend names exactly and rely on the lower-casing done while loading.
 */
#include "config/settings.h"

#include <algorithm>
#include <type_traits>

#include "config/dotenv.h"
#include "config/internal/numbers.h"
#include "config/text_case.h"

namespace tavik::config {
namespace {

// These helpers set field type, fallback type and parse mode together. A row built by hand with,
// say, an integer field and a text fallback would make std::get in Apply throw.
constexpr SettingVariable Text(std::string_view name, std::string Config::*field,
                               std::string_view fallback = {}) {
  return {name, field, fallback, SettingParse::kText};
}
constexpr SettingVariable Lower(std::string_view name, std::string Config::*field,
                                std::string_view fallback = {}) {
  return {name, field, fallback, SettingParse::kLowerText};
}
// The range is not checked here: -3 is stored as -3, and only text that does not parse gives the
// fallback.
constexpr SettingVariable Integer(std::string_view name, int64_t Config::*field, int64_t fallback) {
  return {name, field, fallback, SettingParse::kInteger};
}
// An int literal in the table, such as 2, becomes a double at this parameter, so the variant holds
// the alternative that Apply asks for.
constexpr SettingVariable Number(std::string_view name, double Config::*field, double fallback) {
  return {name, field, fallback, SettingParse::kNumber};
}
// False unless the text is exactly "1".
constexpr SettingVariable FlagOn(std::string_view name, bool Config::*field) {
  return {name, field, false, SettingParse::kFlagOn};
}
// True unless the text is exactly "0".
constexpr SettingVariable FlagOff(std::string_view name, bool Config::*field) {
  return {name, field, true, SettingParse::kFlagOff};
}

// Both name and field serve as lookup keys and the first match wins, so each must stay unique. Two
// rows for one field would also overwrite each other, the later one winning. The empty or 0
// fallbacks of VisualLevel, VectorEngine, AdSyncInterval, AdSyncLookbackDays and AdSyncGoogleVideo
// get their working defaults in Normalize.
constexpr SettingVariable kVariables[] = {
    Text("TAVIK_ADDR", &Config::Addr, "127.0.0.1:8765"),
    Text("TAVIK_ADMIN_TOKEN", &Config::AdminToken),
    Number("TAVIK_FRAME_INTERVAL", &Config::FrameInterval, 2),
    FlagOn("TAVIK_NO_VLM", &Config::NoVLM),
    Text("TAVIK_VLM_BASE_URL", &Config::VLMBaseURL),
    Text("TAVIK_VLM_API_KEY", &Config::VLMAPIKey),
    Text("TAVIK_VLM_MODEL", &Config::VLMModel),
    Text("TAVIK_VLM_PROMPT", &Config::VLMCustomPrompt),
    Integer("TAVIK_VLM_CONCURRENCY", &Config::VLMConcurrency, 4),
    Integer("TAVIK_INDEX_CONCURRENCY", &Config::IndexConcurrency, 2),
    Text("TAVIK_ASR_BIN", &Config::ASRBin),
    Text("TAVIK_ASR_MODEL_DIR", &Config::ASRModelDir),
    Text("TAVIK_ASR_LOCAL_MODEL", &Config::ASRLocalModel),
    Lower("TAVIK_ASR_BACKEND", &Config::ASRBackend, "local"),
    Lower("TAVIK_ASR_ENGINE", &Config::ASREngine, "auto"),
    Text("TAVIK_ASR_BASE_URL", &Config::ASRBaseURL),
    Text("TAVIK_ASR_API_KEY", &Config::ASRAPIKey),
    Text("TAVIK_ASR_MODEL", &Config::ASRModel),
    Lower("TAVIK_EMBED_BACKEND", &Config::EmbedBackend),
    Text("TAVIK_EMBED_MODEL", &Config::EmbedModel),
    Text("TAVIK_EMBED_BASE_URL", &Config::EmbedBaseURL),
    Text("TAVIK_EMBED_API_KEY", &Config::EmbedAPIKey),
    Text("TAVIK_EMBED_ONNX_LIB", &Config::EmbedOnnxLib),
    Text("TAVIK_EMBED_CACHE_DIR", &Config::EmbedCacheDir),
    Lower("TAVIK_CLIP_BACKEND", &Config::ClipBackend),
    Text("TAVIK_CLIP_MODEL", &Config::ClipModel),
    Text("TAVIK_CLIP_CACHE_DIR", &Config::ClipCacheDir),
    FlagOff("TAVIK_CLIP_TEXT_QUERY", &Config::ClipTextQuery),
    Lower("TAVIK_MULTIMODAL_BACKEND", &Config::MultimodalBackend, "off"),
    Text("TAVIK_MULTIMODAL_MODEL", &Config::MultimodalModel),
    Integer("TAVIK_MULTIMODAL_DIM", &Config::MultimodalDim, 256),
    Text("TAVIK_MULTIMODAL_MODEL_DIR", &Config::MultimodalModelDir),
    FlagOff("TAVIK_MULTIMODAL_AUDIO", &Config::MultimodalAudio),
    Lower("TAVIK_VISUAL_LEVEL", &Config::VisualLevel),
    Lower("TAVIK_VECTOR_ENGINE", &Config::VectorEngine),
    FlagOn("TAVIK_AUTO_DESCRIBE", &Config::AutoDescribe),
    Text("TAVIK_DESCRIBE_IDLE_WINDOW", &Config::DescribeIdleWindow),
    FlagOn("TAVIK_DESCRIBE_IDLE_LIMIT_INDEX", &Config::DescribeIdleLimitIndex),
    Text("TAVIK_DESCRIBE_LLM_BASE_URL", &Config::DescribeLLMBaseURL),
    Text("TAVIK_DESCRIBE_LLM_API_KEY", &Config::DescribeLLMAPIKey),
    Text("TAVIK_DESCRIBE_LLM_MODEL", &Config::DescribeLLMModel),
    Text("TAVIK_DESCRIBE_FRAMEWORK", &Config::DescribeFramework),
    Number("TAVIK_SCDET_THRESH", &Config::SceneDetectThresh, 0),
    Number("TAVIK_SEARCH_SEMANTIC_MIN", &Config::SearchSemanticMin, 0),
    Number("TAVIK_SEARCH_VISUAL_MIN", &Config::SearchVisualMin, 0.35),
    Number("TAVIK_SIMILARITY_THRESHOLD", &Config::SimilarityThreshold, 0.8),
    FlagOn("TAVIK_ADSYNC_DISABLED", &Config::AdSyncDisabled),
    Text("TAVIK_ADSYNC_INTERVAL", &Config::AdSyncInterval),
    Integer("TAVIK_ADSYNC_LOOKBACK_DAYS", &Config::AdSyncLookbackDays, 0),
    Lower("TAVIK_ADSYNC_GOOGLE_VIDEO", &Config::AdSyncGoogleVideo),
    Text("TAVIK_UPDATE_URL", &Config::UpdateURL),
};

// The field's value for `text`; unset and empty arrive here as "".
void Apply(const SettingVariable& var, Config& cfg, std::string_view text) {
  // The lambda is instantiated once per member type, and if constexpr drops the branches that
  // would not compile for that type.
  std::visit(
      [&](auto member) {
        using T = std::remove_reference_t<decltype(cfg.*member)>;
        auto& out = cfg.*member;
        if constexpr (std::is_same_v<T, std::string>) {
          out = text.empty() ? std::string(std::get<std::string_view>(var.fallback)) : std::string(text);
          // Runs after the fallback is chosen, so a fallback written with capitals would be
          // lower-cased too.
          if (var.parse == SettingParse::kLowerText) out = ToLower(out);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          // Empty text needs no test of its own: it does not parse, and value_or supplies the
          // fallback, just as "abc" gives 4 for TAVIK_VLM_CONCURRENCY.
          out = internal::ParseInteger(text).value_or(std::get<int64_t>(var.fallback));
        } else if constexpr (std::is_same_v<T, double>) {
          out = internal::ParseNumber(text).value_or(std::get<double>(var.fallback));
        } else {
          if (text.empty()) {
            out = std::get<bool>(var.fallback);
          } else {
            // Other text leaves a flag in its default state: "true" is not "1", so NoVLM stays
            // false, and "false" is not "0", so ClipTextQuery stays true.
            out = var.parse == SettingParse::kFlagOn ? text == "1" : text != "0";
          }
        }
      },
      var.field);
}

}  // namespace

std::span<const SettingVariable> SettingVariables() { return kVariables; }

const SettingVariable* FindSettingVariable(std::string_view name) {
  auto it = std::find_if(std::begin(kVariables), std::end(kVariables),
                         [&](const SettingVariable& v) { return v.name == name; });
  // The row lives in static storage, so the pointer stays valid for the whole run.
  return it == std::end(kVariables) ? nullptr : &*it;
}

// Variants are equal only when they hold the same alternative and the same member pointer, so a
// text field cannot match a number field.
const SettingVariable* FindSettingVariable(const SettingField& field) {
  auto it = std::find_if(std::begin(kVariables), std::end(kVariables),
                         [&](const SettingVariable& v) { return v.field == field; });
  return it == std::end(kVariables) ? nullptr : &*it;
}

Config LoadFromEnvironment(const Environment& env) {
  Config cfg;
  // Rows do not depend on each other. MCPAuth and DescribeFrameworks have no row and keep their
  // empty value.
  for (const SettingVariable& var : kVariables) Apply(var, cfg, env.Get(var.name));
  return cfg;
}

Config Load(Environment& env, const std::string& dotenv_path) {
  // Has to come before the record is built, since the rows read only env. An exported non-empty
  // value wins over the file, and a file that cannot be read adds nothing.
  env.Fill(ReadDotEnv(dotenv_path));
  return LoadFromEnvironment(env);
}

Config Load() { return LoadFromEnvironment(FillProcessVariables(ReadDotEnv(".env"))); }

// Belongs after any overlay: if EmbedBackend became "local" later, EmbedModel would stay empty.
void Config::Normalize() {
  // Only "local" has a default model; with "http" an empty model stays empty.
  if (EmbedBackend == "local" && EmbedModel.empty()) EmbedModel = "fast-bge-small-zh-v1.5";
  if (ClipBackend == "local" && ClipModel.empty()) ClipModel = "chinese-clip-vit-b-16";
  if (MultimodalBackend == "gemma") {
    if (MultimodalModel.empty()) MultimodalModel = "embeddinggemma-2";
    // Corrected for "gemma" alone; with the backend "off", a dimension of 0 stays 0.
    if (MultimodalDim <= 0) MultimodalDim = 256;
  }
  if (VisualLevel.empty()) VisualLevel = "grid";
  if (VectorEngine.empty()) VectorEngine = "blob";
  // Written so that NaN, which fails every comparison, is out of range too.
  if (!(SimilarityThreshold > 0 && SimilarityThreshold <= 1)) SimilarityThreshold = 0.8;
  if (AdSyncInterval.empty()) AdSyncInterval = "12h";
  // 0 is also the table's fallback, so unset, 0 and -5 all end as 90.
  if (AdSyncLookbackDays <= 0) AdSyncLookbackDays = 90;
  if (AdSyncGoogleVideo.empty()) AdSyncGoogleVideo = "reference";
}

bool Config::EmbeddingEnabled() const { return EmbedBackend == "local" || EmbedBackend == "http"; }
bool Config::ClipEnabled() const { return ClipBackend == "local"; }
bool Config::MultimodalEnabled() const { return MultimodalBackend == "gemma"; }
bool Config::VLMEnabled() const { return !NoVLM && !VLMBaseURL.empty() && !VLMModel.empty(); }

}  // namespace tavik::config
