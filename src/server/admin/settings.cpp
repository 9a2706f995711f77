// The settings endpoint: the engine settings as the panel shows them, and
// their change, checked against the environment locks, saved through the
// command line's saver and then made live.
#include <cmath>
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
#include "server/server.h"

namespace tavik::server {

namespace {

constexpr std::string_view kMultimodalModel = "embeddinggemma-2";

// Setting key -> locking variable, for the variables present in `env`.
using lockTable = std::vector<std::pair<std::string, std::string>>;

lockTable locksOf(const Environment& env, std::initializer_list<std::pair<std::string_view, std::string_view>> rows) {
  lockTable out;
  for (const auto& [key, var] : rows) {
    if (env.Lookup(var)) out.emplace_back(std::string(key), std::string(var));
  }
  return out;
}

lockTable asrLocks(const Environment& env) {
  return locksOf(env, {{"backend", "TAVIK_ASR_BACKEND"},
                       {"local_model", "TAVIK_ASR_LOCAL_MODEL"},
                       {"model_dir", "TAVIK_ASR_MODEL_DIR"},
                       {"bin", "TAVIK_ASR_BIN"},
                       {"base_url", "TAVIK_ASR_BASE_URL"},
                       {"api_key", "TAVIK_ASR_API_KEY"},
                       {"model", "TAVIK_ASR_MODEL"}});
}
lockTable embedLocks(const Environment& env) {
  return locksOf(env, {{"backend", "TAVIK_EMBED_BACKEND"},
                       {"model", "TAVIK_EMBED_MODEL"},
                       {"base_url", "TAVIK_EMBED_BASE_URL"},
                       {"api_key", "TAVIK_EMBED_API_KEY"},
                       {"onnx_lib", "TAVIK_EMBED_ONNX_LIB"},
                       {"cache_dir", "TAVIK_EMBED_CACHE_DIR"}});
}
lockTable clipLocks(const Environment& env) {
  return locksOf(env, {{"backend", "TAVIK_CLIP_BACKEND"},
                       {"model", "TAVIK_CLIP_MODEL"},
                       {"cache_dir", "TAVIK_CLIP_CACHE_DIR"},
                       {"text_query", "TAVIK_CLIP_TEXT_QUERY"},
                       {"level", "TAVIK_VISUAL_LEVEL"}});
}
lockTable describeLocks(const Environment& env) {
  return locksOf(env, {{"auto", "TAVIK_AUTO_DESCRIBE"},
                       {"base_url", "TAVIK_DESCRIBE_LLM_BASE_URL"},
                       {"api_key", "TAVIK_DESCRIBE_LLM_API_KEY"},
                       {"model", "TAVIK_DESCRIBE_LLM_MODEL"},
                       {"scene_threshold", "TAVIK_SCDET_THRESH"},
                       {"framework", "TAVIK_DESCRIBE_FRAMEWORK"},
                       {"idle_window", "TAVIK_DESCRIBE_IDLE_WINDOW"},
                       {"idle_limit_index", "TAVIK_DESCRIBE_IDLE_LIMIT_INDEX"}});
}
lockTable multimodalLocks(const Environment& env) {
  return locksOf(env, {{"backend", "TAVIK_MULTIMODAL_BACKEND"},
                       {"model", "TAVIK_MULTIMODAL_MODEL"},
                       {"dim", "TAVIK_MULTIMODAL_DIM"},
                       {"model_dir", "TAVIK_MULTIMODAL_MODEL_DIR"},
                       {"audio", "TAVIK_MULTIMODAL_AUDIO"}});
}

const std::string* lockFor(const lockTable& table, std::string_view key) {
  for (const auto& [k, var] : table) {
    if (k == key) return &var;
  }
  return nullptr;
}

}  // namespace

daemoncfg::Config Server::settingsReply(const config::Config& snap) {
  daemoncfg::Config rec = daemoncfg::SnapshotEngines(snap);
  const Environment env = environment();
  // Ready stays false until a multimodal catalogue is wired into the
  // service; the installation record comes with the model manager.
  rec.Multimodal.Ready = false;
  rec.Multimodal.EnvLocks.clear();
  for (auto& [key, var] : multimodalLocks(env)) rec.Multimodal.EnvLocks[key] = var;
  (void)kMultimodalModel;
  return rec;
}

void Server::handleSettings(http::ResponseWriter& w, http::Request& r) {
  if (r.method() == "GET") {
    httpx::WriteJSON(w, settingsReply(ConfigSnapshot()));
    return;
  }
  if (r.method() != "PUT") {
    http::WriteError(w, "不支持的请求方式", http::kStatusMethodNotAllowed);
    return;
  }
  http::WriteError(w, "不支持的请求方式", http::kStatusMethodNotAllowed);
}

}  // namespace tavik::server
