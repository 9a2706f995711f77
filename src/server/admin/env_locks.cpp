/*
 * Builds each section's lock table by passing a fixed list of key and variable pairs through one
 * shared filter, which keeps the pairs whose variable is present in the given environment. The
 * public functions differ only in their rows, so a new lock is a new row. Results are freshly
 * built maps, with no state kept between calls.
 */
#include "server/admin/env_locks.h"

#include <initializer_list>
#include <string_view>
#include <utility>

namespace tavik::server {

namespace {

using LockRow = std::pair<std::string_view, std::string_view>;  // key, variable

// Copies the matching rows into owned strings, so the table does not depend on the row list, which
// lasts only for the call. Keys within one list must be distinct, since emplace keeps the first.
EnvLockTable Present(const Environment& env, std::initializer_list<LockRow> rows) {
  EnvLockTable out;
  for (const auto& [key, var] : rows) {
    // Tests presence, not content, so a variable set to "" still locks its setting. Only the
    // variable's name is stored; the value of an API key, say, never enters the table.
    if (env.Lookup(var)) out.emplace(std::string(key), std::string(var));
  }
  return out;
}

}  // namespace

EnvLockTable ASREnvLocks(const Environment& env) {
  return Present(env, {{"backend", "TAVIK_ASR_BACKEND"},
                       {"local_model", "TAVIK_ASR_LOCAL_MODEL"},
                       {"model_dir", "TAVIK_ASR_MODEL_DIR"},
                       {"bin", "TAVIK_ASR_BIN"},
                       {"base_url", "TAVIK_ASR_BASE_URL"},
                       {"api_key", "TAVIK_ASR_API_KEY"},
                       {"model", "TAVIK_ASR_MODEL"}});
}

EnvLockTable EmbedEnvLocks(const Environment& env) {
  return Present(env, {{"backend", "TAVIK_EMBED_BACKEND"},
                       {"model", "TAVIK_EMBED_MODEL"},
                       {"base_url", "TAVIK_EMBED_BASE_URL"},
                       {"api_key", "TAVIK_EMBED_API_KEY"},
                       {"onnx_lib", "TAVIK_EMBED_ONNX_LIB"},
                       {"cache_dir", "TAVIK_EMBED_CACHE_DIR"}});
}

EnvLockTable ClipEnvLocks(const Environment& env) {
  return Present(env, {{"backend", "TAVIK_CLIP_BACKEND"},
                       {"model", "TAVIK_CLIP_MODEL"},
                       {"cache_dir", "TAVIK_CLIP_CACHE_DIR"},
                       {"text_query", "TAVIK_CLIP_TEXT_QUERY"},
                       {"level", "TAVIK_VISUAL_LEVEL"}});
}

// Variable names cannot be derived from the keys: auto and scene_threshold do not follow the
// section's usual prefix, so each pair is spelled out.
EnvLockTable DescribeEnvLocks(const Environment& env) {
  return Present(env, {{"auto", "TAVIK_AUTO_DESCRIBE"},
                       {"base_url", "TAVIK_DESCRIBE_LLM_BASE_URL"},
                       {"api_key", "TAVIK_DESCRIBE_LLM_API_KEY"},
                       {"model", "TAVIK_DESCRIBE_LLM_MODEL"},
                       {"scene_threshold", "TAVIK_SCDET_THRESH"},
                       {"framework", "TAVIK_DESCRIBE_FRAMEWORK"},
                       {"idle_window", "TAVIK_DESCRIBE_IDLE_WINDOW"},
                       {"idle_limit_index", "TAVIK_DESCRIBE_IDLE_LIMIT_INDEX"}});
}

EnvLockTable MultimodalEnvLocks(const Environment& env) {
  return Present(env, {{"backend", "TAVIK_MULTIMODAL_BACKEND"},
                       {"model", "TAVIK_MULTIMODAL_MODEL"},
                       {"dim", "TAVIK_MULTIMODAL_DIM"},
                       {"model_dir", "TAVIK_MULTIMODAL_MODEL_DIR"},
                       {"audio", "TAVIK_MULTIMODAL_AUDIO"}});
}

}  // namespace tavik::server
