// The settings endpoint: the engine settings as the panel shows them, and
// their change, checked against the environment locks, saved through the
// command line's saver and then made live.
#include "server/admin/settings.h"

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "daemoncfg/config.h"
#include "daemoncfg/overlay.h"
#include "httpx/httpx.h"
#include "platform/http/status.h"
#include "doctor/clip_checks.h"
#include "doctor/check.h"
#include "server/admin/env_locks.h"
#include "server/admin/models_api.h"

namespace tavik::server {

namespace {

// The model whose installation progress is put in every reply, whichever multimodal model the
// settings name.
constexpr std::string_view kMultimodalModel = "embeddinggemma-2";

using LockTable = EnvLockTable;

// Gives the name of the variable that locks `key`, or null when the key is free. The pointer leads
// into `table`, so the table has to be kept in a local while the result is in use.
const std::string* LockFor(const LockTable& table, std::string_view key) {
  auto it = table.find(std::string(key));
  return it == table.end() ? nullptr : &it->second;
}

// The first locked key of `table` whose request value differs from the
// current one; `differs` answers for one key.
template <typename Differs>
const std::string* FirstLocked(const LockTable& table, std::initializer_list<std::string_view> keys,
                               Differs differs) {
  // The order of `keys` decides which variable is named when several conflict. A locked key whose
  // value is unchanged passes, so a client may send the full settings back with just a free field
  // altered.
  for (std::string_view key : keys) {
    const std::string* var = LockFor(table, key);
    if (var && differs(key)) return var;
  }
  return nullptr;
}

// The live settings that this endpoint owns, taken from `from`. Everything
// else in `to` (the listen address above all) stays as its own writers
// left it.
void CopyEngineFields(const config::Config& from, config::Config& to) {
  // A new engine setting needs a line here; without it the endpoint could save the value while the
  // live settings keep the old one.
  to.VectorEngine = from.VectorEngine;
  to.ASRBackend = from.ASRBackend;
  to.ASRLocalModel = from.ASRLocalModel;
  to.ASRModelDir = from.ASRModelDir;
  to.ASRBin = from.ASRBin;
  to.ASRBaseURL = from.ASRBaseURL;
  to.ASRAPIKey = from.ASRAPIKey;
  to.ASRModel = from.ASRModel;
  to.EmbedBackend = from.EmbedBackend;
  to.EmbedModel = from.EmbedModel;
  to.EmbedBaseURL = from.EmbedBaseURL;
  to.EmbedAPIKey = from.EmbedAPIKey;
  to.EmbedOnnxLib = from.EmbedOnnxLib;
  to.EmbedCacheDir = from.EmbedCacheDir;
  to.VLMBaseURL = from.VLMBaseURL;
  to.VLMAPIKey = from.VLMAPIKey;
  to.VLMModel = from.VLMModel;
  to.VLMCustomPrompt = from.VLMCustomPrompt;
  to.VLMConcurrency = from.VLMConcurrency;
  to.ClipBackend = from.ClipBackend;
  to.ClipModel = from.ClipModel;
  to.ClipCacheDir = from.ClipCacheDir;
  to.ClipTextQuery = from.ClipTextQuery;
  to.VisualLevel = from.VisualLevel;
  to.AutoDescribe = from.AutoDescribe;
  to.DescribeLLMBaseURL = from.DescribeLLMBaseURL;
  to.DescribeLLMAPIKey = from.DescribeLLMAPIKey;
  to.DescribeLLMModel = from.DescribeLLMModel;
  to.SceneDetectThresh = from.SceneDetectThresh;
  to.DescribeFramework = from.DescribeFramework;
  to.DescribeFrameworks = from.DescribeFrameworks;
  to.DescribeIdleWindow = from.DescribeIdleWindow;
  to.DescribeIdleLimitIndex = from.DescribeIdleLimitIndex;
  to.SimilarityThreshold = from.SimilarityThreshold;
  to.MultimodalBackend = from.MultimodalBackend;
  to.MultimodalModel = from.MultimodalModel;
  to.MultimodalDim = from.MultimodalDim;
  to.MultimodalModelDir = from.MultimodalModelDir;
  to.MultimodalAudio = from.MultimodalAudio;
}

// An empty name and "off" both mean that the backend is switched off.
bool BackendOn(const std::string& b) { return !b.empty() && b != "off"; }

}  // namespace

// Serves the GET, the answer to a PUT and the on_saved callback alike. It begins with the engine
// settings of `snap` and adds what they do not hold: whether the multimodal model is installed,
// which variables lock its keys and how far its installation is.
daemoncfg::Config SettingsAPI::Reply(const config::Config& snap) {
  daemoncfg::Config rec = daemoncfg::SnapshotEngines(snap);
  rec.Multimodal.Ready = doctor::MultimodalModelInstalled(snap, doctor::DefaultCatalogs().multimodal);
  rec.Multimodal.EnvLocks.clear();
  for (auto& [key, var] : MultimodalEnvLocks(environment_())) rec.Multimodal.EnvLocks[key] = var;
  const Progress p = queues_.multimodal->Status(std::string(kMultimodalModel), snap);
  // If the progress cannot be turned into JSON, the field is left as it was and the rest of the
  // reply still goes out.
  if (Result<json::Value> v = json::ToValue(p)) rec.Multimodal.Installation = std::move(*v);
  return rec;
}

// GET replies with the live settings. PUT checks the body by itself, then, inside one edit,
// compares it with the environment locks, builds the new settings in a copy, checks the chosen
// models, saves, applies and replies. A refusal at any step before the save leaves both the stored
// and the live settings untouched.
void SettingsAPI::Settings(http::ResponseWriter& w, http::Request& r) {
  if (r.method() == "GET") {
    httpx::WriteJSON(w, Reply(settings_.Snapshot()));
    return;
  }
  if (r.method() != "PUT") {
    http::WriteError(w, "不支持的请求方式", http::kStatusMethodNotAllowed);
    return;
  }
  daemoncfg::Config body;
  if (!httpx::ReadJSON(w, r, body)) return;
  // Needs nothing but the body, so it runs before the edit begins.
  if (Result<void> valid = daemoncfg::ValidateEngines(body); !valid) {
    http::WriteError(w, valid.error().message(), http::kStatusBadRequest);
    return;
  }
  // The panel never sends anything outside the engine settings; the rest
  // has endpoints of its own with their own checks, so the overlay must not
  // reach it.
  {
    // Starts from defaults, so sections that are not moved over reach the later steps as if they
    // had not been sent.
    daemoncfg::Config engines;
    engines.VectorEngine = std::move(body.VectorEngine);
    engines.ASR = std::move(body.ASR);
    engines.Embedding = std::move(body.Embedding);
    engines.VLM = std::move(body.VLM);
    engines.Clip = std::move(body.Clip);
    engines.Describe = std::move(body.Describe);
    engines.Similarity = std::move(body.Similarity);
    engines.Multimodal = std::move(body.Multimodal);
    body = std::move(engines);
  }

  // Everything from the snapshot to the reply happens in one edit, so the values compared with the
  // locks are still current when the copy is saved. A plain return leaves the edit early, after
  // the error reply has been written.
  settings_.Edit([&] {
    const Environment env = environment_();
    // All changes below go into this copy; the live settings change in SaveThenApply alone.
    config::Config copy = settings_.Snapshot();
    // Replies 409 with the variable's name. It returns void, so `return locked(*var)` both answers
    // and leaves the edit.
    auto locked = [&](const std::string& var) {
      http::WriteError(w, var + " 已锁定该设置，请修改环境变量并重启", http::kStatusConflict);
    };

    // Speech: each text goes into the copy right after its own check.
    {
      const LockTable t = ASREnvLocks(env);
      const std::pair<std::string_view, std::pair<std::string*, std::string*>> rows[] = {
          {"backend", {&body.ASR.Backend, &copy.ASRBackend}},
          {"local_model", {&body.ASR.LocalModel, &copy.ASRLocalModel}},
          {"model_dir", {&body.ASR.ModelDir, &copy.ASRModelDir}},
          {"bin", {&body.ASR.Bin, &copy.ASRBin}},
          {"base_url", {&body.ASR.BaseURL, &copy.ASRBaseURL}},
          {"api_key", {&body.ASR.APIKey, &copy.ASRAPIKey}},
          {"model", {&body.ASR.Model, &copy.ASRModel}},
      };
      // An empty text is copied as well, so clearing a field takes effect; an empty backend is
      // later filled in as "local". Earlier rows may already be in the copy when a later one is
      // refused, which does no harm as the copy is then dropped.
      for (const auto& [key, fields] : rows) {
        if (const std::string* var = LockFor(t, key); var && *fields.first != *fields.second) return locked(*var);
        *fields.second = *fields.first;
      }
    }
    {
      const LockTable t = EmbedEnvLocks(env);
      // Pairs the requested text with the current one for each key. `at` throws on a missing key,
      // so a key added to the list below needs an entry here or a branch of its own in the
      // comparison.
      const std::map<std::string_view, std::pair<const std::string*, const std::string*>> f = {
          {"backend", {&body.Embedding.Backend, &copy.EmbedBackend}},
          {"model", {&body.Embedding.Model, &copy.EmbedModel}},
          {"base_url", {&body.Embedding.BaseURL, &copy.EmbedBaseURL}},
          {"api_key", {&body.Embedding.APIKey, &copy.EmbedAPIKey}},
          {"onnx_lib", {&body.Embedding.OnnxLib, &copy.EmbedOnnxLib}},
          {"cache_dir", {&body.Embedding.CacheDir, &copy.EmbedCacheDir}},
      };
      if (const std::string* var =
              FirstLocked(t, {"backend", "model", "base_url", "api_key", "onnx_lib", "cache_dir"},
                          [&](std::string_view k) { return *f.at(k).first != *f.at(k).second; }))
        return locked(*var);
    }
    {
      const LockTable t = ClipEnvLocks(env);
      const std::map<std::string_view, std::pair<const std::string*, const std::string*>> f = {
          {"backend", {&body.Clip.Backend, &copy.ClipBackend}},
          {"model", {&body.Clip.Model, &copy.ClipModel}},
          {"cache_dir", {&body.Clip.CacheDir, &copy.ClipCacheDir}},
          {"level", {&body.Clip.Level, &copy.VisualLevel}},
      };
      if (const std::string* var =
              FirstLocked(t, {"backend", "model", "cache_dir", "level", "text_query"}, [&](std::string_view k) {
                // The request says "off" while the setting says "on", so equal flags mean a
                // change: TextQueryOff true with ClipTextQuery true asks to turn off something
                // that is on.
                if (k == "text_query") return body.Clip.TextQueryOff == copy.ClipTextQuery;
                return *f.at(k).first != *f.at(k).second;
              }))
        return locked(*var);
    }
    {
      const LockTable t = DescribeEnvLocks(env);
      const auto& d = body.Describe;
      const std::map<std::string_view, std::pair<const std::string*, const std::string*>> f = {
          {"base_url", {&d.BaseURL, &copy.DescribeLLMBaseURL}},
          {"api_key", {&d.APIKey, &copy.DescribeLLMAPIKey}},
          {"model", {&d.Model, &copy.DescribeLLMModel}},
          {"framework", {&d.Framework, &copy.DescribeFramework}},
          {"idle_window", {&d.IdleWindow, &copy.DescribeIdleWindow}},
      };
      if (const std::string* var = FirstLocked(
              t, {"base_url", "api_key", "model", "framework", "idle_window", "auto", "idle_limit_index",
                  "scene_threshold"},
              [&](std::string_view k) {
                // The flag and the numbers have no entry in `f`, so they must be answered before
                // the lookup at the end.
                if (k == "auto") return d.Auto != copy.AutoDescribe;
                if (k == "idle_limit_index") return d.IdleLimitIndex != copy.DescribeIdleLimitIndex;
                if (k == "scene_threshold") return d.SceneThresh != copy.SceneDetectThresh;
                return *f.at(k).first != *f.at(k).second;
              }))
        return locked(*var);
    }
    // A threshold of 0 or less means that none was sent, so it does not count as a conflict with
    // the variable.
    if (env.Lookup("TAVIK_SIMILARITY_THRESHOLD") && body.Similarity.Threshold > 0 &&
        body.Similarity.Threshold != copy.SimilarityThreshold)
      return locked("TAVIK_SIMILARITY_THRESHOLD");
    {
      const LockTable t = MultimodalEnvLocks(env);
      const auto& m = body.Multimodal;
      const std::map<std::string_view, std::pair<const std::string*, const std::string*>> f = {
          {"backend", {&m.Backend, &copy.MultimodalBackend}},
          {"model", {&m.Model, &copy.MultimodalModel}},
          {"model_dir", {&m.ModelDir, &copy.MultimodalModelDir}},
      };
      if (const std::string* var = FirstLocked(t, {"backend", "model", "model_dir", "dim", "audio"},
                                               [&](std::string_view k) {
                                                 // A dimension of 0 means "not sent", and so does an
                                                 // absent `Audio`; neither conflicts with a lock.
                                                 if (k == "dim") return m.Dim > 0 && m.Dim != copy.MultimodalDim;
                                                 if (k == "audio") return m.Audio && *m.Audio != copy.MultimodalAudio;
                                                 return *f.at(k).first != *f.at(k).second;
                                               }))
        return locked(*var);
    }

    // Comes after the lock checks, which need the copy's current values to compare with. The
    // assignments below follow it and have the last word on their fields; for several of them
    // false, zero or an empty text from the request counts as a value.
    daemoncfg::ApplyOverlay(copy, &body, env);
    const auto& m = body.Multimodal;
    const auto& d = body.Describe;
    // Lowered so that "Gemma" is recognised by the comparison with "gemma" below. An empty name
    // leaves the copy's backend alone.
    if (!m.Backend.empty()) copy.MultimodalBackend = strings::AsciiLower(m.Backend);
    if (m.Dim > 0) copy.MultimodalDim = m.Dim;
    if (m.Audio && !env.Lookup("TAVIK_MULTIMODAL_AUDIO")) copy.MultimodalAudio = *m.Audio;
    // Needs no look at the environment: a locked "auto" that differs from the current value has
    // already been refused.
    copy.AutoDescribe = d.Auto;
    if (!env.Lookup("TAVIK_SCDET_THRESH")) copy.SceneDetectThresh = d.SceneThresh;
    if (!env.Lookup("TAVIK_DESCRIBE_FRAMEWORK")) copy.DescribeFramework = d.Framework;
    copy.DescribeFrameworks = d.Frameworks;
    if (!env.Lookup("TAVIK_DESCRIBE_IDLE_WINDOW")) copy.DescribeIdleWindow = d.IdleWindow;
    if (!env.Lookup("TAVIK_DESCRIBE_IDLE_LIMIT_INDEX")) copy.DescribeIdleLimitIndex = d.IdleLimitIndex;
    // With no variable set, a request of 0.65 is stored as 0.65 and a request of 0 falls back to
    // 0.8.
    if (!env.Lookup("TAVIK_SIMILARITY_THRESHOLD"))
      copy.SimilarityThreshold = body.Similarity.Threshold > 0 ? body.Similarity.Threshold : 0.8;
    // The VLM texts take no part in the conflict checks above. Where a variable is set, the
    // request's text is passed over here without an error.
    if (!env.Lookup("TAVIK_VLM_BASE_URL")) copy.VLMBaseURL = body.VLM.BaseURL;
    if (!env.Lookup("TAVIK_VLM_API_KEY")) copy.VLMAPIKey = body.VLM.APIKey;
    if (!env.Lookup("TAVIK_VLM_MODEL")) copy.VLMModel = body.VLM.Model;
    if (!env.Lookup("TAVIK_VLM_PROMPT")) copy.VLMCustomPrompt = body.VLM.Prompt;
    copy.ClipTextQuery = !body.Clip.TextQueryOff;
    if (copy.ASRBackend.empty()) copy.ASRBackend = "local";
    // An empty backend in the request is a choice, no text embedding, so it is cleared whatever
    // the overlay left there.
    if (body.Embedding.Backend.empty()) copy.EmbedBackend.clear();
    // The unified multimodal mode takes the place of the text embedding and visual search
    // backends, so both are switched off. If a variable locks one of them while it is on, the
    // change is refused with 409, since the environment would contradict it; a lock on a backend
    // that is off does not stand in the way.
    if (copy.MultimodalBackend == "gemma") {
      const LockTable embed = EmbedEnvLocks(env);
      const LockTable clip = ClipEnvLocks(env);
      if (const std::string* var = LockFor(embed, "backend"); var && BackendOn(copy.EmbedBackend)) {
        http::WriteError(w, *var + " 已锁定传统文本嵌入后端为开启状态，请修改环境变量解除锁定后再切换统一多模态模式",
                         http::kStatusConflict);
        return;
      }
      if (const std::string* var = LockFor(clip, "backend"); var && BackendOn(copy.ClipBackend)) {
        http::WriteError(w, *var + " 已锁定传统视觉检索后端为开启状态，请修改环境变量解除锁定后再切换统一多模态模式",
                         http::kStatusConflict);
        return;
      }
      // The two are switched off in different spellings, empty here and "off" below; BackendOn
      // treats them alike.
      copy.EmbedBackend.clear();
      copy.ClipBackend = "off";
    }

    // A chosen local model must be usable before it goes live.
    const std::function<Result<void>()> selections[] = {
        [&] { return ValidateModelSelection(copy, queues_.speech->Ready()); },
        [&] { return ValidateEmbedSelection(copy, queues_.embed->Ready()); },
        [&] { return ValidateClipSelection(copy, queues_.clip->Ready()); },
    };
    // Stops at the first failure, so one reply is written. It has to follow the multimodal block,
    // because the backends as finally decided are what must be checked.
    for (const auto& check : selections) {
      if (Result<void> ok = check(); !ok) {
        http::WriteError(w, ok.error().message(), http::kStatusConflict);
        return;
      }
    }

    const ConfigSaver& saver = settings_.Savers().settings;
    // When no saver is set, nullptr is passed as the save step. The apply step copies just the
    // engine fields into the live settings, so the rest of `copy` is not written back.
    if (Result<void> saved = settings_.SaveThenApply(
            saver ? std::function<Result<void>()>([&] { return saver(daemoncfg::SnapshotEngines(copy)); }) : nullptr,
            [&](config::Config& live) { CopyEngineFields(copy, live); });
        !saved) {
      http::WriteError(w, saved.error().message(), http::kStatusInternalServerError);
      return;
    }
    // Built from a new snapshot, so the reply shows what is now live and not merely what was asked
    // for.
    const daemoncfg::Config saved = Reply(settings_.Snapshot());
    // Runs inside the edit and before the reply is written, so a slow callback holds up both this
    // client and the next edit.
    if (settings_.Savers().on_saved) settings_.Savers().on_saved(saved);
    httpx::WriteJSON(w, saved);
  });
}

}  // namespace tavik::server
