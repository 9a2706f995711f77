/*
 * Runs a configuration record and an environment through the overlay and compares the service
 * settings that come out. One table gives, for each key, a file value, a variable and the results
 * expected in three environments; the same rows then drive the tests of the overlay, of the locked
 * keys and of what a save keeps. The settings are loaded from an environment before the record is
 * laid over them, so defaults and variables are there first. The remaining tests take values that
 * count as not set, keys without a variable, normalising, and the way back from settings to a
 * record.
 */
#include "daemoncfg/overlay.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/format.h"
#include "config/settings.h"

namespace tavik::daemoncfg {
namespace {

using Settings = config::Config;

// One overload per field type lets a table hold each expected value as text; a whole double prints
// without a point, 2.0 as "2". Integer settings have to be int64_t: an int converts equally well
// to bool, int64_t and double, and the call would not compile.
std::string Text(bool b) { return b ? "true" : "false"; }
std::string Text(int64_t v) { return Sprintf("%v", v); }
std::string Text(double v) { return Sprintf("%v", v); }
std::string Text(const std::string& s) { return s; }

// One row of the overlay table, seen from outside: a file value that counts
// as set, the variable that locks it with a value of its own, and the setting
// after the overlay in three environments.
struct RowCase {
  // Has to match what Joined writes before the "=": section, dot and key, or the bare key at the
  // top level.
  std::string key;  // "asr.backend"
  // Changes a default Config. In each row the result, from_file, differs from from_empty, so a
  // file value that was ignored or wrongly applied shows.
  std::function<void(Config&)> set_file;
  std::string variable;
  std::string env_value;
  std::function<std::string(const Settings&)> field;
  std::string from_file;      // variable absent
  // The normalised form, "blob" for a variable holding "Blob". It differs from from_file in each
  // row; otherwise nothing would tell which side won.
  std::string from_variable;  // variable set to env_value
  // The default or an empty text, not the file's value: an empty TAVIK_FRAME_INTERVAL gives "2"
  // although the file says 0.5.
  std::string from_empty;     // variable present and empty
};

// T comes from the member pointer, so the compiler picks the matching Text overload and the rows
// need no casts.
template <typename T>
std::function<std::string(const Settings&)> Field(T Settings::*m) {
  // The member pointer is captured by value because the returned function outlives this call.
  return [m](const Settings& s) { return Text(s.*m); };
}

// Mixed case in the values shows which settings are normalised: "SQLiteVec" comes out as
// "sqlitevec", while "Model-F" keeps its capitals. A new row needs a file value and a variable
// value that give different results, and a file value that does not give the default.
std::vector<RowCase> RowCases() {
  // Two rows need care. "clip.text_query_off" has the opposite sense of its variable and its
  // setting: true in the file makes ClipTextQuery false, and "1" in TAVIK_CLIP_TEXT_QUERY makes it
  // true. "multimodal.audio" is optional in the record, so false there is a value that applies,
  // unlike the false of the plain flags.
  return {
      {"admin_token", [](Config& f) { f.AdminToken = "tok-file"; }, "TAVIK_ADMIN_TOKEN", "tok-env",
       Field(&Settings::AdminToken), "tok-file", "tok-env", ""},
      {"vector_engine", [](Config& f) { f.VectorEngine = "SQLiteVec"; }, "TAVIK_VECTOR_ENGINE",
       "Blob", Field(&Settings::VectorEngine), "sqlitevec", "blob", "blob"},
      {"update_url", [](Config& f) { f.UpdateURL = "https://u/m.json"; }, "TAVIK_UPDATE_URL", "off",
       Field(&Settings::UpdateURL), "https://u/m.json", "off", ""},
      {"frame_interval", [](Config& f) { f.FrameInterval = 0.5; }, "TAVIK_FRAME_INTERVAL", "3",
       Field(&Settings::FrameInterval), "0.5", "3", "2"},
      {"no_vlm", [](Config& f) { f.NoVLM = true; }, "TAVIK_NO_VLM", "0", Field(&Settings::NoVLM),
       "true", "false", "false"},
      {"index_concurrency", [](Config& f) { f.IndexConcurrency = 6; }, "TAVIK_INDEX_CONCURRENCY",
       "5", Field(&Settings::IndexConcurrency), "6", "5", "2"},
      {"asr.backend", [](Config& f) { f.ASR.Backend = "OpenAI"; }, "TAVIK_ASR_BACKEND", "Sherpa",
       Field(&Settings::ASRBackend), "openai", "sherpa", "local"},
      {"asr.bin", [](Config& f) { f.ASR.Bin = "/f/bin"; }, "TAVIK_ASR_BIN", "/e/bin",
       Field(&Settings::ASRBin), "/f/bin", "/e/bin", ""},
      {"asr.model_dir", [](Config& f) { f.ASR.ModelDir = "/f/m"; }, "TAVIK_ASR_MODEL_DIR", "/e/m",
       Field(&Settings::ASRModelDir), "/f/m", "/e/m", ""},
      {"asr.local_model", [](Config& f) { f.ASR.LocalModel = "Model-F"; }, "TAVIK_ASR_LOCAL_MODEL",
       "model-e", Field(&Settings::ASRLocalModel), "Model-F", "model-e", ""},
      {"asr.base_url", [](Config& f) { f.ASR.BaseURL = "https://f"; }, "TAVIK_ASR_BASE_URL",
       "https://e", Field(&Settings::ASRBaseURL), "https://f", "https://e", ""},
      {"asr.api_key", [](Config& f) { f.ASR.APIKey = "kf"; }, "TAVIK_ASR_API_KEY", "ke",
       Field(&Settings::ASRAPIKey), "kf", "ke", ""},
      {"asr.model", [](Config& f) { f.ASR.Model = "whisper-F"; }, "TAVIK_ASR_MODEL", "whisper-e",
       Field(&Settings::ASRModel), "whisper-F", "whisper-e", ""},
      {"embedding.backend", [](Config& f) { f.Embedding.Backend = "HTTP"; }, "TAVIK_EMBED_BACKEND",
       "Off", Field(&Settings::EmbedBackend), "http", "off", ""},
      {"embedding.model", [](Config& f) { f.Embedding.Model = "bge-F"; }, "TAVIK_EMBED_MODEL",
       "bge-e", Field(&Settings::EmbedModel), "bge-F", "bge-e", ""},
      {"embedding.base_url", [](Config& f) { f.Embedding.BaseURL = "https://f"; },
       "TAVIK_EMBED_BASE_URL", "https://e", Field(&Settings::EmbedBaseURL), "https://f",
       "https://e", ""},
      {"embedding.api_key", [](Config& f) { f.Embedding.APIKey = "kf"; }, "TAVIK_EMBED_API_KEY",
       "ke", Field(&Settings::EmbedAPIKey), "kf", "ke", ""},
      {"embedding.onnx_lib", [](Config& f) { f.Embedding.OnnxLib = "/f.so"; },
       "TAVIK_EMBED_ONNX_LIB", "/e.so", Field(&Settings::EmbedOnnxLib), "/f.so", "/e.so", ""},
      {"embedding.cache_dir", [](Config& f) { f.Embedding.CacheDir = "/fc"; },
       "TAVIK_EMBED_CACHE_DIR", "/ec", Field(&Settings::EmbedCacheDir), "/fc", "/ec", ""},
      {"clip.backend", [](Config& f) { f.Clip.Backend = "Local"; }, "TAVIK_CLIP_BACKEND", "OFF",
       Field(&Settings::ClipBackend), "local", "off", ""},
      {"clip.model", [](Config& f) { f.Clip.Model = "clip-F"; }, "TAVIK_CLIP_MODEL", "clip-e",
       Field(&Settings::ClipModel), "clip-F", "clip-e", ""},
      {"clip.cache_dir", [](Config& f) { f.Clip.CacheDir = "/fc"; }, "TAVIK_CLIP_CACHE_DIR", "/ec",
       Field(&Settings::ClipCacheDir), "/fc", "/ec", ""},
      {"clip.text_query_off", [](Config& f) { f.Clip.TextQueryOff = true; },
       "TAVIK_CLIP_TEXT_QUERY", "1", Field(&Settings::ClipTextQuery), "false", "true", "true"},
      {"clip.level", [](Config& f) { f.Clip.Level = "Frame"; }, "TAVIK_VISUAL_LEVEL", "GRID",
       Field(&Settings::VisualLevel), "frame", "grid", "grid"},
      {"vlm.base_url", [](Config& f) { f.VLM.BaseURL = "https://f"; }, "TAVIK_VLM_BASE_URL",
       "https://e", Field(&Settings::VLMBaseURL), "https://f", "https://e", ""},
      {"vlm.api_key", [](Config& f) { f.VLM.APIKey = "kf"; }, "TAVIK_VLM_API_KEY", "ke",
       Field(&Settings::VLMAPIKey), "kf", "ke", ""},
      {"vlm.model", [](Config& f) { f.VLM.Model = "vl-F"; }, "TAVIK_VLM_MODEL", "vl-e",
       Field(&Settings::VLMModel), "vl-F", "vl-e", ""},
      {"vlm.prompt", [](Config& f) { f.VLM.Prompt = "描述"; }, "TAVIK_VLM_PROMPT", "说明",
       Field(&Settings::VLMCustomPrompt), "描述", "说明", ""},
      {"vlm.concurrency", [](Config& f) { f.VLM.Concurrency = 8; }, "TAVIK_VLM_CONCURRENCY", "3",
       Field(&Settings::VLMConcurrency), "8", "3", "4"},
      {"describe.auto", [](Config& f) { f.Describe.Auto = true; }, "TAVIK_AUTO_DESCRIBE", "0",
       Field(&Settings::AutoDescribe), "true", "false", "false"},
      {"describe.base_url", [](Config& f) { f.Describe.BaseURL = "https://f"; },
       "TAVIK_DESCRIBE_LLM_BASE_URL", "https://e", Field(&Settings::DescribeLLMBaseURL),
       "https://f", "https://e", ""},
      {"describe.api_key", [](Config& f) { f.Describe.APIKey = "kf"; },
       "TAVIK_DESCRIBE_LLM_API_KEY", "ke", Field(&Settings::DescribeLLMAPIKey), "kf", "ke", ""},
      {"describe.model", [](Config& f) { f.Describe.Model = "llm-F"; }, "TAVIK_DESCRIBE_LLM_MODEL",
       "llm-e", Field(&Settings::DescribeLLMModel), "llm-F", "llm-e", ""},
      {"describe.framework", [](Config& f) { f.Describe.Framework = "builtin-game"; },
       "TAVIK_DESCRIBE_FRAMEWORK", "builtin-general", Field(&Settings::DescribeFramework),
       "builtin-game", "builtin-general", ""},
      {"describe.scene_threshold", [](Config& f) { f.Describe.SceneThresh = 0.4; },
       "TAVIK_SCDET_THRESH", "0.6", Field(&Settings::SceneDetectThresh), "0.4", "0.6", "0"},
      {"describe.idle_window", [](Config& f) { f.Describe.IdleWindow = "22:00-07:00"; },
       "TAVIK_DESCRIBE_IDLE_WINDOW", "01:00-02:00", Field(&Settings::DescribeIdleWindow),
       "22:00-07:00", "01:00-02:00", ""},
      {"describe.idle_limit_index", [](Config& f) { f.Describe.IdleLimitIndex = true; },
       "TAVIK_DESCRIBE_IDLE_LIMIT_INDEX", "0", Field(&Settings::DescribeIdleLimitIndex), "true",
       "false", "false"},
      {"similarity.threshold", [](Config& f) { f.Similarity.Threshold = 0.7; },
       "TAVIK_SIMILARITY_THRESHOLD", "0.6", Field(&Settings::SimilarityThreshold), "0.7", "0.6",
       "0.8"},
      {"multimodal.backend", [](Config& f) { f.Multimodal.Backend = "Gemma"; },
       "TAVIK_MULTIMODAL_BACKEND", "OFF", Field(&Settings::MultimodalBackend), "gemma", "off",
       "off"},
      {"multimodal.model", [](Config& f) { f.Multimodal.Model = "mm-F"; }, "TAVIK_MULTIMODAL_MODEL",
       "mm-e", Field(&Settings::MultimodalModel), "mm-F", "mm-e", ""},
      {"multimodal.model_dir", [](Config& f) { f.Multimodal.ModelDir = "/fm"; },
       "TAVIK_MULTIMODAL_MODEL_DIR", "/em", Field(&Settings::MultimodalModelDir), "/fm", "/em", ""},
      {"multimodal.dim", [](Config& f) { f.Multimodal.Dim = 128; }, "TAVIK_MULTIMODAL_DIM", "512",
       Field(&Settings::MultimodalDim), "128", "512", "256"},
      {"multimodal.audio", [](Config& f) { f.Multimodal.Audio = false; }, "TAVIK_MULTIMODAL_AUDIO",
       "1", Field(&Settings::MultimodalAudio), "false", "true", "true"},
      {"adsync.interval", [](Config& f) { f.AdSync.Interval = "6h"; }, "TAVIK_ADSYNC_INTERVAL",
       "2h", Field(&Settings::AdSyncInterval), "6h", "2h", "12h"},
      {"adsync.lookback_days", [](Config& f) { f.AdSync.LookbackDays = 7; },
       "TAVIK_ADSYNC_LOOKBACK_DAYS", "14", Field(&Settings::AdSyncLookbackDays), "7", "14", "90"},
      {"adsync.google_video", [](Config& f) { f.AdSync.GoogleVideo = "YTDLP"; },
       "TAVIK_ADSYNC_GOOGLE_VIDEO", "Reference", Field(&Settings::AdSyncGoogleVideo), "ytdlp",
       "reference", "reference"},
  };
}

// Both steps get the same environment. The first reads a variable's value, the second needs to
// know that the variable is present; with two different environments the file could replace a
// value that a variable had set.
Settings Overlaid(const Config& file, const config::Environment& env) {
  Settings s = config::LoadFromEnvironment(env);
  ApplyOverlay(s, &file, env);
  return s;
}

// Gives "asr.backend=TAVIK_ASR_BACKEND " with a blank after each entry, the last one too, so the
// expected texts end in a blank. A top-level key has an empty section and gets no dot. No locks
// give "".
std::string Joined(const std::vector<LockedKey>& keys) {
  std::string out;
  for (const LockedKey& k : keys) {
    out += std::string(k.section) + (k.section.empty() ? "" : ".") + std::string(k.key) + "=" +
           std::string(k.variable) + " ";
  }
  return out;
}

// Comparing the whole joined list, not searching in it, also shows that a row's variable locks
// that one key and no other.
TEST(ApplyOverlayTest, EachRowFromBothSides) {
  for (const RowCase& c : RowCases()) {
    SCOPED_TRACE(c.key);
    // A new record for each row keeps the value of one key from affecting the result of the next.
    Config file;
    c.set_file(file);

    const config::Environment none;
    EXPECT_EQ(c.field(Overlaid(file, none)), c.from_file) << "the file's value applies";
    EXPECT_EQ(Joined(LockedKeys(none)), "");

    const config::Environment set{{c.variable, c.env_value}};
    EXPECT_EQ(c.field(Overlaid(file, set)), c.from_variable) << "a present variable wins";
    EXPECT_EQ(Joined(LockedKeys(set)), c.key + "=" + c.variable + " ");

    // Present and empty differs from absent: with TAVIK_ASR_BACKEND empty the result is "local",
    // not the file's "openai".
    const config::Environment empty{{c.variable, ""}};
    EXPECT_EQ(c.field(Overlaid(file, empty)), c.from_empty) << "an empty variable still locks";
    EXPECT_EQ(Joined(LockedKeys(empty)), c.key + "=" + c.variable + " ");
  }
}

// What a variable fixes for the running service is never what a save
// writes: each locked key keeps the file's value, the others the record's.
TEST(KeepLockedKeysTest, EachLockedRowTakesTheFileValue) {
  // Records are read back through an overlay without variables, so the value that KeepLockedKeys
  // left in them shows and no variable hides it.
  const config::Environment none;
  for (const RowCase& c : RowCases()) {
    SCOPED_TRACE(c.key);
    // The setting when neither side gives a value, for example "256" for "multimodal.dim".
    const std::string from_nothing = c.field(Overlaid(Config{}, none));
    // What the variable holds must make no difference to a save, only that it is present.
    for (const config::Environment& locks :
         {config::Environment{{c.variable, c.env_value}}, config::Environment{{c.variable, ""}}}) {
      Config record;
      c.set_file(record);
      // The record carries an edit and the file has no value: the edit of a locked key is dropped.
      KeepLockedKeys(record, Config{}, locks);
      EXPECT_EQ(c.field(Overlaid(record, none)), from_nothing) << "locked: the file's (unset) value";
      Config file;
      c.set_file(file);
      Config other;
      // The other way round: the record lacks the key and the file has it. Without the copy back,
      // a save would erase a file value that the variable merely hides for now.
      KeepLockedKeys(other, file, locks);
      EXPECT_EQ(c.field(Overlaid(other, none)), c.from_file) << "locked: the file's value comes back";
    }
    // Without a lock the empty file record must not be copied over the edit.
    Config record;
    c.set_file(record);
    KeepLockedKeys(record, Config{}, none);
    EXPECT_EQ(c.field(Overlaid(record, none)), c.from_file) << "not locked: the record's value";
  }
}

TEST(ApplyOverlayTest, ValuesThatCountAsNotSetLeaveTheSettings) {
  // These variables move settings off their defaults, so the final comparison also catches an
  // overlay that resets them.
  const config::Environment env{
      {"TAVIK_VLM_MODEL", "vl"}, {"TAVIK_NO_VLM", "1"}, {"TAVIK_MULTIMODAL_AUDIO", "0"}};
  Settings before = config::LoadFromEnvironment(env);
  // An overlay with a file normalises at its end, so the expected settings need the same step. The
  // other copy is loaded afresh below and left raw, so ApplyOverlay has to do it there.
  before.Normalize();
  Config file;
  file.Addr = "0.0.0.0:1";     // never overlaid
  file.Watch.Debounce = "1s";  // nor the sections of the command line
  file.AdSync.YtdlpPath = "/bin/yt";
  file.AdSync.MaxFileMB = 5;
  file.VLM.Concurrency = -2;  // not above 0
  // Zero counts as not set, so this key cannot ask for a threshold of 0.
  file.Similarity.Threshold = 0;
  file.Clip.TextQueryOff = false;  // false flags switch nothing
  file.Describe.Auto = false;
  // An absent flag leaves the setting alone, here false from the variable; a stored value would be
  // a choice made by the file.
  file.Multimodal.Audio.reset();  // absent
  Settings s = config::LoadFromEnvironment(env);
  ApplyOverlay(s, &file, env);
  EXPECT_EQ(s, before);
}

// A NaN or infinite number in the file (TOML's nan and inf) counts as not
// set: the settings keep their value instead of one no range check bounds.
TEST(ApplyOverlayTest, NonFiniteFileNumbersLeaveTheSettings) {
  struct Case {
    const char* key;
    std::function<void(Config&, double)> set_file;
    std::function<std::string(const Settings&)> field;
    // The default in the form Text gives it, "2" and not "2.0".
    std::string want;
  };
  const Case cases[] = {
      {"frame_interval", [](Config& f, double v) { f.FrameInterval = v; },
       Field(&Settings::FrameInterval), "2"},
      {"describe.scene_threshold", [](Config& f, double v) { f.Describe.SceneThresh = v; },
       Field(&Settings::SceneDetectThresh), "0"},
      {"similarity.threshold", [](Config& f, double v) { f.Similarity.Threshold = v; },
       Field(&Settings::SimilarityThreshold), "0.8"},
  };
  constexpr double kInf = std::numeric_limits<double>::infinity();
  for (const Case& c : cases) {
    // The three need more than a test against 0: positive infinity is above it, and NaN makes each
    // ordered comparison false, so it slips past a check written as "too low or too high".
    for (double v : {std::nan(""), kInf, -kInf}) {
      SCOPED_TRACE(Sprintf("%s = %v", c.key, v));
      Config file;
      c.set_file(file, v);
      EXPECT_EQ(c.field(Overlaid(file, {})), c.want);
    }
  }
}

// Flags and lists in the file only add a choice: true switches access keys on, false does not
// switch them off, and an empty list leaves the present one.
TEST(ApplyOverlayTest, AccessKeysAndFrameworksHaveNoLock) {
  Settings s = config::LoadFromEnvironment({});
  s.MCPAuth.Enabled = true;
  s.MCPAuth.Keys = {{"k0", "live", "sk-0", ""}};
  s.DescribeFrameworks = {{"live", "现用", {{"k", ""}}}};
  {
    SCOPED_TRACE("false and empty change nothing");
    Settings t = s;
    Config file;
    ApplyOverlay(t, &file, {});
    EXPECT_TRUE(t.MCPAuth.Enabled);
    EXPECT_EQ(t.MCPAuth.Keys, s.MCPAuth.Keys);
    EXPECT_EQ(t.DescribeFrameworks, s.DescribeFrameworks);
  }
  {
    SCOPED_TRACE("lists are replaced whole");
    Settings t = config::LoadFromEnvironment({});
    // The settings start with "k0", so a merge would give three keys where the two of the file are
    // expected.
    t.MCPAuth.Keys = s.MCPAuth.Keys;
    Config file;
    file.MCPAuth.Enabled = true;
    file.MCPAuth.Keys = {{"k1", "a", "sk-1", "t1"}, {"k2", "b", "sk-2", "t2"}};
    file.Describe.Frameworks = {{"f", "框架", {}}};
    ApplyOverlay(t, &file, {});
    EXPECT_TRUE(t.MCPAuth.Enabled);
    EXPECT_EQ(t.MCPAuth.Keys, file.MCPAuth.Keys);
    EXPECT_EQ(t.DescribeFrameworks, file.Describe.Frameworks);
  }
}

// An empty variable is the way to run without the model that the file names. The file's base URL
// alone does not enable the VLM.
TEST(ApplyOverlayTest, EmptyVariableKeepsTheModelOutAndDisablesVlm) {
  const config::Environment env{{"TAVIK_VLM_MODEL", ""}};
  Config file;
  file.VLM.BaseURL = "https://vlm";
  file.VLM.Model = "qwen-vl";
  Settings s = Overlaid(file, env);
  EXPECT_EQ(s.VLMModel, "");
  EXPECT_FALSE(s.VLMEnabled());
}

TEST(ApplyOverlayTest, NormalisesAfterwardsButNotWithoutAFile) {
  Config file;
  // Capitals on purpose: both backends have to be recognised although neither is written in its
  // normal form.
  file.Embedding.Backend = "Local";
  file.Multimodal.Backend = "GEMMA";
  Settings s = Overlaid(file, {});
  EXPECT_TRUE(s.EmbeddingEnabled());
  // The file names no model, so an enabled backend gets one filled in; the same holds for the
  // multimodal model below.
  EXPECT_EQ(s.EmbedModel, "fast-bge-small-zh-v1.5");
  EXPECT_TRUE(s.MultimodalEnabled());
  EXPECT_EQ(s.MultimodalModel, "embeddinggemma-2");

  // A null file means no overlay at all, and normalising is left out with it. A caller that needs
  // normalised settings has to call Normalize in that case.
  Settings raw = config::LoadFromEnvironment({});
  Settings untouched = raw;
  ApplyOverlay(untouched, nullptr, {});
  EXPECT_EQ(untouched, raw);
  EXPECT_EQ(untouched.VisualLevel, "") << "not normalised";
}

TEST(SnapshotEnginesTest, RendersTheEffectiveEngineSettings) {
  Settings s = config::LoadFromEnvironment({});
  // Fills in the defaults that the expected record lists although nothing below sets them, such as
  // the "blob" engine and the similarity threshold 0.8.
  s.Normalize();
  // This group, up to MCPAuth, and AdSyncInterval further down are not engine settings. The
  // expected record leaves them out, so comparing whole records fails when one of them gets into
  // the snapshot.
  s.Addr = "0.0.0.0:9";
  s.AdminToken = "adm";
  s.NoVLM = true;
  s.UpdateURL = "off";
  s.MCPAuth.Enabled = true;
  s.IndexConcurrency = 3;
  s.ASRBackend = "openai";
  s.ASRBaseURL = "https://asr";
  s.EmbedBackend = "http";
  s.EmbedCacheDir = "/ec";
  s.VLMModel = "vl";
  s.ClipBackend = "local";
  s.VisualLevel = "frame";
  s.AutoDescribe = true;
  s.DescribeFrameworks = {{"f", "框架", {{"k", "h"}}}};
  s.DescribeIdleWindow = "22:00-07:00";
  s.MultimodalAudio = false;
  s.AdSyncInterval = "1h";

  Config want;
  want.IndexConcurrency = 3;
  want.VectorEngine = "blob";
  want.ASR.Backend = "openai";
  want.ASR.BaseURL = "https://asr";
  want.Embedding.Backend = "http";
  want.Embedding.CacheDir = "/ec";
  want.VLM.Model = "vl";
  want.VLM.Concurrency = 4;
  want.Clip.Backend = "local";
  want.Clip.Level = "frame";
  want.Clip.TextQueryOff = false;  // ClipTextQuery is on
  want.Describe.Auto = true;
  want.Describe.Frameworks = s.DescribeFrameworks;
  want.Describe.IdleWindow = "22:00-07:00";
  want.Similarity.Threshold = 0.8;
  want.Multimodal.Backend = "off";
  want.Multimodal.Dim = 256;
  want.Multimodal.Audio = false;  // present and false
  EXPECT_EQ(SnapshotEngines(s), want);

  // Turns both flags round: the first is stored with the opposite sense, and audio that is on is
  // stored as a present true, not left absent.
  s.ClipTextQuery = false;
  s.MultimodalAudio = true;
  Config flipped = SnapshotEngines(s);
  EXPECT_TRUE(flipped.Clip.TextQueryOff);
  EXPECT_EQ(flipped.Multimodal.Audio, std::optional<bool>(true));
}

// The snapshot has to carry each engine setting in a form that the overlay counts as set. A
// setting outside the engine group must keep its default here, since the snapshot would not bring
// it back.
TEST(SnapshotEnginesTest, OverlayOfTheSnapshotGivesTheEngineSettingsBack) {
  Settings s = config::LoadFromEnvironment({});
  s.ASRBackend = "openai";
  s.ASRModel = "whisper";
  s.EmbedBackend = "local";
  s.ClipTextQuery = false;
  s.VLMConcurrency = 7;
  s.SceneDetectThresh = 0.2;
  s.DescribeIdleLimitIndex = true;
  s.MultimodalBackend = "gemma";
  s.MultimodalDim = 768;
  s.MultimodalAudio = false;
  // The overlay normalises its result, so these settings have to be normalised too before the two
  // are compared.
  s.Normalize();

  Config snapshot = SnapshotEngines(s);
  Settings back = config::LoadFromEnvironment({});
  ApplyOverlay(back, &snapshot, {});
  EXPECT_EQ(back, s);
}

}  // namespace
}  // namespace tavik::daemoncfg
