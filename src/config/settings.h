// The settings record of one run: built-in defaults, then ".env" of the
// working directory, then the TAVIK_* environment variables. The daemon
// configuration file is laid over it later, and Normalize fills in the
// defaults that depend on other fields.
//
//   Config cfg = Load();       // start-up, before worker threads run
//   cfg.Normalize();           // or through the daemon file's overlay
//   if (cfg.VLMEnabled()) ...
//
// Every variable is one row of SettingVariables(): its name, the field it
// sets, the value for unset or empty text, and how its text is parsed.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/environment.h"
#include "config/records.h"

namespace tavik::config {

// A plain value: copies are independent, nothing is locked. The service keeps
// the live record behind its own lock and hands out copies.
struct Config {
  std::string Addr;
  std::string AdminToken;
  config::MCPAuth MCPAuth;
  double FrameInterval = 0;
  bool NoVLM = false;
  std::string VLMBaseURL;
  std::string VLMAPIKey;
  std::string VLMModel;
  std::string VLMCustomPrompt;
  int64_t VLMConcurrency = 0;
  int64_t IndexConcurrency = 0;
  std::string ASRBin;
  std::string ASRModelDir;
  std::string ASRLocalModel;
  std::string ASRBackend;
  std::string ASREngine;
  std::string ASRBaseURL;
  std::string ASRAPIKey;
  std::string ASRModel;
  std::string EmbedBackend;
  std::string EmbedModel;
  std::string EmbedBaseURL;
  std::string EmbedAPIKey;
  std::string EmbedOnnxLib;
  std::string EmbedCacheDir;
  std::string ClipBackend;
  std::string ClipModel;
  std::string ClipCacheDir;
  bool ClipTextQuery = false;
  std::string MultimodalBackend;
  std::string MultimodalModel;
  int64_t MultimodalDim = 0;
  std::string MultimodalModelDir;
  bool MultimodalAudio = false;
  std::string VisualLevel;
  std::string VectorEngine;
  bool AutoDescribe = false;
  std::string DescribeIdleWindow;
  bool DescribeIdleLimitIndex = false;
  std::string DescribeLLMBaseURL;
  std::string DescribeLLMAPIKey;
  std::string DescribeLLMModel;
  std::string DescribeFramework;
  std::vector<config::DescribeFramework> DescribeFrameworks;
  double SceneDetectThresh = 0;
  double SearchSemanticMin = 0;
  double SearchVisualMin = 0;
  double SimilarityThreshold = 0;
  bool AdSyncDisabled = false;
  std::string AdSyncInterval;
  int64_t AdSyncLookbackDays = 0;
  std::string AdSyncGoogleVideo;
  std::string UpdateURL;

  // Fills in the derived defaults: model ids of the "local" and "gemma"
  // backends, the multimodal dimension, the visual level, the vector engine,
  // the similarity threshold and the ad-sync defaults. Changes only empty or
  // out-of-range values, so a second call changes nothing.
  void Normalize();

  // Exact, case-sensitive comparisons of the stored texts.
  [[nodiscard]] bool EmbeddingEnabled() const;   // EmbedBackend "local" or "http"
  [[nodiscard]] bool ClipEnabled() const;        // ClipBackend "local"
  [[nodiscard]] bool MultimodalEnabled() const;  // MultimodalBackend "gemma"
  // NoVLM false and both VLMBaseURL and VLMModel set.
  [[nodiscard]] bool VLMEnabled() const;

  bool operator==(const Config&) const = default;
};

// How the text of a variable becomes the value of its field. Unset and empty
// text always give the row's fallback.
enum class SettingParse {
  kText,       // as it is, untrimmed
  kLowerText,  // lower-cased (ToLower)
  kInteger,    // decimal integer with optional sign, else the fallback
  kNumber,     // decimal floating-point number, else the fallback
  kFlagOn,     // true only for exactly "1"
  kFlagOff,    // false only for exactly "0"
};

using SettingField =
    std::variant<std::string Config::*, int64_t Config::*, double Config::*, bool Config::*>;
using SettingValue = std::variant<std::string_view, int64_t, double, bool>;

// One row of the variable table. `field` and `fallback` hold the same
// alternative (a text field has a text fallback, and so on).
struct SettingVariable {
  std::string_view name;  // "TAVIK_ADDR"
  SettingField field;
  SettingValue fallback;
  SettingParse parse;
};

// Every variable Load reads, in the order of the record's fields.
[[nodiscard]] std::span<const SettingVariable> SettingVariables();
// The row of `name`, or nullptr.
[[nodiscard]] const SettingVariable* FindSettingVariable(std::string_view name);
// The row that sets `field`, or nullptr (MCPAuth and DescribeFrameworks have none).
[[nodiscard]] const SettingVariable* FindSettingVariable(const SettingField& field);

// Reads ".env" of the working directory into the process environment (see
// dotenv.h), then builds the record from the process environment. Never
// fails. Changes the process environment, so it belongs to start-up or a
// one-shot command, before other threads read the environment. Does not
// normalise.
[[nodiscard]] Config Load();
// The same, with `env` in place of the process environment (changed as that
// would be) and the file `dotenv_path` in place of ".env".
[[nodiscard]] Config Load(Environment& env, const std::string& dotenv_path);
// The record from the variables of `env` alone.
[[nodiscard]] Config LoadFromEnvironment(const Environment& env);

}  // namespace tavik::config
