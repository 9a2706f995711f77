/*
 * Moves values between the file record and the settings record by walking one constant table. A
 * pair of member paths and a few flags are turned at compile time into a row of plain function
 * pointers, so the loops at the end need not know a field's type. The overlay goes from file to
 * settings, the snapshot goes back, and the lock functions ask the environment about the same
 * rows. A key added to the table thereby takes part in the overlay, and in the locks if it names a
 * variable; the snapshot needs its flag as well.
 */
#include "daemoncfg/overlay.h"

#include <cmath>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "config/text_case.h"

namespace tavik::daemoncfg {
namespace {

using Settings = config::Config;

// The member reached from a record through the member pointers M..., with
// the record's constness.
template <auto M, auto... Rest, typename R>
auto& Walk(R& r) {
  // The last pointer must end the recursion at compile time, because Walk cannot be instantiated
  // without one. For &Config::ASR, &EngineASR::Backend the first step yields r.ASR and the second
  // its Backend.
  if constexpr (sizeof...(Rest) == 0) {
    return r.*M;
  } else {
    return Walk<Rest...>(r.*M);
  }
}
// Wraps a member path in a type, so that a row can take two paths of any length as separate
// template arguments.
template <auto... M>
struct At {
  template <typename R>
  static auto& Of(R& r) {
    return Walk<M...>(r);
  }
};

// Whether a file value counts as set.
bool IsSet(const std::string& v) { return !v.empty(); }
// Zero and negative numbers leave the setting as it was, so the file cannot set a number to 0.
bool IsSet(int64_t v) { return v > 0; }
// A NaN or infinite number from the file (TOML has both) is never set.
bool IsSet(double v) { return std::isfinite(v) && v > 0; }
// Presence decides, not the value: `audio = false` in the file is set and can switch the setting
// off.
bool IsSet(const std::optional<bool>& v) { return v.has_value(); }
// The overloads stand ahead of Carry because its call must find them there: argument-dependent
// lookup does not search this namespace for numbers or strings.
template <typename T>
bool IsSet(const std::vector<T>& v) {
  return !v.empty();
}

// The value as the settings field takes it, which is the value itself for these types.
template <typename T>
const T& Stored(const T& v) {
  return v;
}
// Preferred over the template for an optional flag. The optional must hold a value, which Carry
// ensures by asking IsSet first.
bool Stored(const std::optional<bool>& v) { return *v; }

// Bits that may be combined in one row.
enum RowFlags : unsigned {
  kPlain = 0,
  kLower = 1,     // lower-cased after the row, whatever the source
  kSnapshot = 2,  // part of SnapshotEngines
};

// A file value copied into its settings field.
template <typename FileAt, typename SettingAt, unsigned kFlags>
struct Carry {
  // `locked` stops the file's value alone; the lower-casing below runs in either case, since a
  // value that came from the variable may hold capitals too.
  static void Overlay(Settings& s, const Config& f, bool locked) {
    const auto& v = FileAt::Of(f);
    if (!locked && IsSet(v)) SettingAt::Of(s) = Stored(v);
    if constexpr ((kFlags & kLower) != 0) {
      // The reference to std::string makes kLower on a field of another type a compile error.
      std::string& t = SettingAt::Of(s);
      if (!t.empty()) t = config::ToLower(t);
    }
  }
  // Copies the setting without asking whether it counts as set, so a 0 or an empty text arrives in
  // the record as it is. An optional flag becomes present by the assignment.
  static void Snapshot(const Settings& s, Config& f) { FileAt::Of(f) = SettingAt::Of(s); }
  // Copies empty values too: a key the file leaves out is emptied in `to`.
  static void Keep(Config& to, const Config& from) { FileAt::Of(to) = FileAt::Of(from); }
};

// A file flag that can only switch its setting to `kTo`; false in the file
// counts as not set.
template <typename FileAt, typename SettingAt, bool kTo, unsigned kFlags>
struct Switch {
  static void Overlay(Settings& s, const Config& f, bool locked) {
    // With kTo false, as for `text_query_off`, a true in the file sets ClipTextQuery to false. A
    // false in the file leaves the setting alone, whatever it holds.
    if (!locked && FileAt::Of(f)) SettingAt::Of(s) = kTo;
  }
  // The reverse of the overlay: ClipTextQuery false gives `text_query_off` true, and true gives
  // false.
  static void Snapshot(const Settings& s, Config& f) { FileAt::Of(f) = SettingAt::Of(s) == kTo; }
  static void Keep(Config& to, const Config& from) { FileAt::Of(to) = FileAt::Of(from); }
};

// One file key with its types erased: the function pointers hide which fields and conversions are
// behind it. The views refer to string literals, so copies of them stay valid after a call
// returns.
struct OverlayRow {
  // "" for a key at the top level of the file.
  std::string_view section;
  std::string_view key;
  std::string_view lock;  // "" when no variable locks the key
  // The caller works out `locked`, so the row needs no access to the environment.
  void (*overlay)(Settings&, const Config&, bool locked);
  void (*snapshot)(const Settings&, Config&);  // null when not part of the snapshot
  void (*keep)(Config& to, const Config& from);  // copies the file key
};

// Builds the row for a key whose value is carried over. Without kSnapshot the snapshot pointer is
// null, and SnapshotEngines passes over the row.
template <typename FileAt, typename SettingAt, unsigned kFlags = kPlain>
constexpr OverlayRow Copy(std::string_view section, std::string_view key, std::string_view lock) {
  using C = Carry<FileAt, SettingAt, kFlags>;
  return {section, key, lock, &C::Overlay, (kFlags & kSnapshot) != 0 ? &C::Snapshot : nullptr, &C::Keep};
}
// The same for a flag that works in one direction, with kTo as the value it switches the setting
// to.
template <typename FileAt, typename SettingAt, bool kTo, unsigned kFlags = kPlain>
constexpr OverlayRow SwitchTo(std::string_view section, std::string_view key,
                              std::string_view lock) {
  using C = Switch<FileAt, SettingAt, kTo, kFlags>;
  return {section, key, lock, &C::Overlay, (kFlags & kSnapshot) != 0 ? &C::Snapshot : nullptr, &C::Keep};
}

// For names that are both normalised in case and shown in the snapshot.
constexpr unsigned kLowerSnapshot = kLower | kSnapshot;

// In the order of application. `vector_engine` and `clip.level` are
// lower-cased like the backends: validation accepts any case, and every
// consumer compares them exactly.
constexpr OverlayRow kRows[] = {
    Copy<At<&Config::AdminToken>, At<&Settings::AdminToken>>("", "admin_token",
                                                             "TAVIK_ADMIN_TOKEN"),
    Copy<At<&Config::VectorEngine>, At<&Settings::VectorEngine>, kLowerSnapshot>(
        "", "vector_engine", "TAVIK_VECTOR_ENGINE"),
    Copy<At<&Config::UpdateURL>, At<&Settings::UpdateURL>>("", "update_url", "TAVIK_UPDATE_URL"),
    Copy<At<&Config::FrameInterval>, At<&Settings::FrameInterval>>("", "frame_interval",
                                                                   "TAVIK_FRAME_INTERVAL"),
    SwitchTo<At<&Config::NoVLM>, At<&Settings::NoVLM>, true>("", "no_vlm", "TAVIK_NO_VLM"),
    Copy<At<&Config::IndexConcurrency>, At<&Settings::IndexConcurrency>, kSnapshot>(
        "", "index_concurrency", "TAVIK_INDEX_CONCURRENCY"),
    SwitchTo<At<&Config::MCPAuth, &config::MCPAuth::Enabled>,
             At<&Settings::MCPAuth, &config::MCPAuth::Enabled>, true>("mcp_auth", "enabled", ""),
    Copy<At<&Config::MCPAuth, &config::MCPAuth::Keys>,
         At<&Settings::MCPAuth, &config::MCPAuth::Keys>>("mcp_auth", "keys", ""),

    Copy<At<&Config::ASR, &EngineASR::Backend>, At<&Settings::ASRBackend>, kLowerSnapshot>(
        "asr", "backend", "TAVIK_ASR_BACKEND"),
    Copy<At<&Config::ASR, &EngineASR::Bin>, At<&Settings::ASRBin>, kSnapshot>("asr", "bin",
                                                                              "TAVIK_ASR_BIN"),
    Copy<At<&Config::ASR, &EngineASR::ModelDir>, At<&Settings::ASRModelDir>, kSnapshot>(
        "asr", "model_dir", "TAVIK_ASR_MODEL_DIR"),
    Copy<At<&Config::ASR, &EngineASR::LocalModel>, At<&Settings::ASRLocalModel>, kSnapshot>(
        "asr", "local_model", "TAVIK_ASR_LOCAL_MODEL"),
    Copy<At<&Config::ASR, &EngineASR::BaseURL>, At<&Settings::ASRBaseURL>, kSnapshot>(
        "asr", "base_url", "TAVIK_ASR_BASE_URL"),
    Copy<At<&Config::ASR, &EngineASR::APIKey>, At<&Settings::ASRAPIKey>, kSnapshot>(
        "asr", "api_key", "TAVIK_ASR_API_KEY"),
    Copy<At<&Config::ASR, &EngineASR::Model>, At<&Settings::ASRModel>, kSnapshot>(
        "asr", "model", "TAVIK_ASR_MODEL"),

    Copy<At<&Config::Embedding, &EngineEmbedding::Backend>, At<&Settings::EmbedBackend>,
         kLowerSnapshot>("embedding", "backend", "TAVIK_EMBED_BACKEND"),
    Copy<At<&Config::Embedding, &EngineEmbedding::Model>, At<&Settings::EmbedModel>, kSnapshot>(
        "embedding", "model", "TAVIK_EMBED_MODEL"),
    Copy<At<&Config::Embedding, &EngineEmbedding::BaseURL>, At<&Settings::EmbedBaseURL>, kSnapshot>(
        "embedding", "base_url", "TAVIK_EMBED_BASE_URL"),
    Copy<At<&Config::Embedding, &EngineEmbedding::APIKey>, At<&Settings::EmbedAPIKey>, kSnapshot>(
        "embedding", "api_key", "TAVIK_EMBED_API_KEY"),
    Copy<At<&Config::Embedding, &EngineEmbedding::OnnxLib>, At<&Settings::EmbedOnnxLib>, kSnapshot>(
        "embedding", "onnx_lib", "TAVIK_EMBED_ONNX_LIB"),
    Copy<At<&Config::Embedding, &EngineEmbedding::CacheDir>, At<&Settings::EmbedCacheDir>,
         kSnapshot>("embedding", "cache_dir", "TAVIK_EMBED_CACHE_DIR"),

    Copy<At<&Config::Clip, &EngineClip::Backend>, At<&Settings::ClipBackend>, kLowerSnapshot>(
        "clip", "backend", "TAVIK_CLIP_BACKEND"),
    Copy<At<&Config::Clip, &EngineClip::Model>, At<&Settings::ClipModel>, kSnapshot>(
        "clip", "model", "TAVIK_CLIP_MODEL"),
    Copy<At<&Config::Clip, &EngineClip::CacheDir>, At<&Settings::ClipCacheDir>, kSnapshot>(
        "clip", "cache_dir", "TAVIK_CLIP_CACHE_DIR"),
    SwitchTo<At<&Config::Clip, &EngineClip::TextQueryOff>, At<&Settings::ClipTextQuery>, false,
             kSnapshot>("clip", "text_query_off", "TAVIK_CLIP_TEXT_QUERY"),
    Copy<At<&Config::Clip, &EngineClip::Level>, At<&Settings::VisualLevel>, kLowerSnapshot>(
        "clip", "level", "TAVIK_VISUAL_LEVEL"),

    Copy<At<&Config::VLM, &EngineVLM::BaseURL>, At<&Settings::VLMBaseURL>, kSnapshot>(
        "vlm", "base_url", "TAVIK_VLM_BASE_URL"),
    Copy<At<&Config::VLM, &EngineVLM::APIKey>, At<&Settings::VLMAPIKey>, kSnapshot>(
        "vlm", "api_key", "TAVIK_VLM_API_KEY"),
    Copy<At<&Config::VLM, &EngineVLM::Model>, At<&Settings::VLMModel>, kSnapshot>(
        "vlm", "model", "TAVIK_VLM_MODEL"),
    Copy<At<&Config::VLM, &EngineVLM::Prompt>, At<&Settings::VLMCustomPrompt>, kSnapshot>(
        "vlm", "prompt", "TAVIK_VLM_PROMPT"),
    Copy<At<&Config::VLM, &EngineVLM::Concurrency>, At<&Settings::VLMConcurrency>, kSnapshot>(
        "vlm", "concurrency", "TAVIK_VLM_CONCURRENCY"),

    SwitchTo<At<&Config::Describe, &EngineDescribe::Auto>, At<&Settings::AutoDescribe>, true,
             kSnapshot>("describe", "auto", "TAVIK_AUTO_DESCRIBE"),
    Copy<At<&Config::Describe, &EngineDescribe::BaseURL>, At<&Settings::DescribeLLMBaseURL>,
         kSnapshot>("describe", "base_url", "TAVIK_DESCRIBE_LLM_BASE_URL"),
    Copy<At<&Config::Describe, &EngineDescribe::APIKey>, At<&Settings::DescribeLLMAPIKey>,
         kSnapshot>("describe", "api_key", "TAVIK_DESCRIBE_LLM_API_KEY"),
    Copy<At<&Config::Describe, &EngineDescribe::Model>, At<&Settings::DescribeLLMModel>, kSnapshot>(
        "describe", "model", "TAVIK_DESCRIBE_LLM_MODEL"),
    Copy<At<&Config::Describe, &EngineDescribe::Framework>, At<&Settings::DescribeFramework>,
         kSnapshot>("describe", "framework", "TAVIK_DESCRIBE_FRAMEWORK"),
    Copy<At<&Config::Describe, &EngineDescribe::Frameworks>, At<&Settings::DescribeFrameworks>,
         kSnapshot>("describe", "frameworks", ""),
    Copy<At<&Config::Describe, &EngineDescribe::SceneThresh>, At<&Settings::SceneDetectThresh>,
         kSnapshot>("describe", "scene_threshold", "TAVIK_SCDET_THRESH"),
    Copy<At<&Config::Describe, &EngineDescribe::IdleWindow>, At<&Settings::DescribeIdleWindow>,
         kSnapshot>("describe", "idle_window", "TAVIK_DESCRIBE_IDLE_WINDOW"),
    SwitchTo<At<&Config::Describe, &EngineDescribe::IdleLimitIndex>,
             At<&Settings::DescribeIdleLimitIndex>, true, kSnapshot>(
        "describe", "idle_limit_index", "TAVIK_DESCRIBE_IDLE_LIMIT_INDEX"),

    Copy<At<&Config::Similarity, &EngineSimilarity::Threshold>, At<&Settings::SimilarityThreshold>,
         kSnapshot>("similarity", "threshold", "TAVIK_SIMILARITY_THRESHOLD"),

    Copy<At<&Config::Multimodal, &EngineMultimodal::Backend>, At<&Settings::MultimodalBackend>,
         kLowerSnapshot>("multimodal", "backend", "TAVIK_MULTIMODAL_BACKEND"),
    Copy<At<&Config::Multimodal, &EngineMultimodal::Model>, At<&Settings::MultimodalModel>,
         kSnapshot>("multimodal", "model", "TAVIK_MULTIMODAL_MODEL"),
    Copy<At<&Config::Multimodal, &EngineMultimodal::ModelDir>, At<&Settings::MultimodalModelDir>,
         kSnapshot>("multimodal", "model_dir", "TAVIK_MULTIMODAL_MODEL_DIR"),
    Copy<At<&Config::Multimodal, &EngineMultimodal::Dim>, At<&Settings::MultimodalDim>, kSnapshot>(
        "multimodal", "dim", "TAVIK_MULTIMODAL_DIM"),
    Copy<At<&Config::Multimodal, &EngineMultimodal::Audio>, At<&Settings::MultimodalAudio>,
         kSnapshot>("multimodal", "audio", "TAVIK_MULTIMODAL_AUDIO"),

    Copy<At<&Config::AdSync, &AdSyncConfig::Interval>, At<&Settings::AdSyncInterval>>(
        "adsync", "interval", "TAVIK_ADSYNC_INTERVAL"),
    Copy<At<&Config::AdSync, &AdSyncConfig::LookbackDays>, At<&Settings::AdSyncLookbackDays>>(
        "adsync", "lookback_days", "TAVIK_ADSYNC_LOOKBACK_DAYS"),
    Copy<At<&Config::AdSync, &AdSyncConfig::GoogleVideo>, At<&Settings::AdSyncGoogleVideo>, kLower>(
        "adsync", "google_video", "TAVIK_ADSYNC_GOOGLE_VIDEO"),
};

// Presence is what counts, so a variable set to empty text locks as well. Rows without a variable,
// such as those of `mcp_auth`, are never locked; the test for an empty name also keeps it out of
// the lookup.
bool Locked(const OverlayRow& row, const config::Environment& env) {
  return !row.lock.empty() && env.Lookup(row.lock).has_value();
}

}  // namespace

// Takes the locks from the process environment; the overload below accepts another one.
void ApplyOverlay(config::Config& settings, const Config* file) {
  ApplyOverlay(settings, file, config::Environment::Process());
}

void ApplyOverlay(config::Config& settings, const Config* file, const config::Environment& env) {
  // Leaves before Normalize, so settings without a file record stay exactly as they came.
  if (file == nullptr) return;
  // Runs locked rows as well, because they may still have to lower-case their setting.
  for (const OverlayRow& row : kRows) row.overlay(settings, *file, Locked(row, env));
  // Comes last so that it sees the values from the file, already lower-cased where the row asks
  // for it.
  settings.Normalize();
}

// Starts from a default record and fills in the flagged rows. Keys without the flag, among them
// `admin_token` and those of `mcp_auth` and `adsync`, keep their defaults and do not show up.
Config SnapshotEngines(const config::Config& settings) {
  Config out;
  for (const OverlayRow& row : kRows) {
    if (row.snapshot != nullptr) row.snapshot(settings, out);
  }
  return out;
}

// Covers the rows outside the snapshot too. If TAVIK_ASR_API_KEY is present and `record` holds the
// key taken from it, that key is replaced by the file's own, or by empty text if the file has
// none, so the variable's value is not saved. Unlocked keys in `record` stay as submitted.
void KeepLockedKeys(Config& record, const Config& file, const config::Environment& env) {
  for (const OverlayRow& row : kRows) {
    if (Locked(row, env)) row.keep(record, file);
  }
}

// Uses the same test as the overlay, so the keys listed here are those whose file values
// ApplyOverlay skips for the same environment. The result is empty when no lock variable is
// present.
std::vector<LockedKey> LockedKeys(const config::Environment& env) {
  std::vector<LockedKey> out;
  for (const OverlayRow& row : kRows) {
    if (Locked(row, env)) out.push_back({row.section, row.key, row.lock});
  }
  return out;
}

}  // namespace tavik::daemoncfg
