// The daemon configuration file "daemon.toml" as a record: what the user
// configured for the running service (listen address and access, video
// folders, watch timings, engine sections, ad-sync accounts, the set-up flag
// and the plugin switches).
//
//   Result<Config> cfg = Load(ConfigPath());
//   if (!cfg) return Fail(cfg.error());         // "解析配置 /x/daemon.toml: ..."
//   cfg->AddFolder("/videos/new", false);
//   if (auto saved = cfg->Save(path); !saved) log::Warn(...);
//
// A Config is a plain value without a lock: the owner serialises changes and
// saves (Save reads the whole record while it encodes it). Where the file
// lives and the template are in paths.h and template.h; how the record is
// laid over the settings record is in overlay.h.
#pragma once

#include <boost/describe/class.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "config/environment.h"
#include "config/records.h"
#include "daemoncfg/sections.h"
#include "platform/json/record.h"

namespace tavik::daemoncfg {

// The enabled and disabled plugin ids after the environment overrides.
struct PluginLists {
  std::vector<std::string> Enabled;
  std::vector<std::string> Disabled;
  bool operator==(const PluginLists&) const = default;
};

struct Config {
  std::string Addr;                   // "addr": listen address
  std::string AdminToken;             // "admin_token"
  double FrameInterval = 0;           // "frame_interval"
  bool NoVLM = false;                 // "no_vlm"
  int64_t IndexConcurrency = 0;       // "index_concurrency"
  WatchConfig Watch;                  // [watch]
  std::vector<FolderConfig> Folders;  // [[folders]]
  std::string VectorEngine;           // "vector_engine"
  std::string UpdateURL;              // "update_url"
  config::MCPAuth MCPAuth;            // [mcp_auth]
  EngineASR ASR;                      // [asr]
  EngineEmbedding Embedding;          // [embedding]
  EngineVLM VLM;                      // [vlm]
  EngineClip Clip;                    // [clip]
  EngineDescribe Describe;            // [describe]
  EngineSimilarity Similarity;        // [similarity]
  EngineMultimodal Multimodal;        // [multimodal]
  AdSyncConfig AdSync;                // [adsync]
  SetupConfig Setup;                  // [setup]
  PluginsConfig Plugins;              // [plugins]

  // The checks of a loaded file (folders, watch timings, frame interval,
  // which must also be finite, the ad-sync section); the first failure. Engine sections are not checked
  // here (ValidateEngines in overlay.h).
  [[nodiscard]] Result<void> Validate() const;

  // Writes the whole record as TOML to `path` (mode 0600), creating its
  // directory (0755). The text goes to the sibling "<path>.tmp", which is
  // created afresh (a stale one, or a link in its place, is removed first),
  // synced and renamed over `path`. On failure `path` is untouched and the
  // temporary file is removed.
  [[nodiscard]] Result<void> Save(const std::string& path) const;

  // Each folder's path in canonical form (config::ResolvePath), in list
  // order, keeping the first entry of each canonical path with its NoVLM.
  [[nodiscard]] std::vector<FolderConfig> AbsFolders() const;
  [[nodiscard]] bool HasFolder(std::string_view path) const;
  // Appends the canonical path unless HasFolder finds it (an existing entry
  // keeps its NoVLM). Does not save.
  void AddFolder(std::string_view path, bool no_vlm);
  // Removes every entry whose canonical path is that of `path`; the others
  // keep their order and their paths as written. Does not save.
  bool RemoveFolder(std::string_view path);

  // [plugins] with TAVIK_PLUGINS_ENABLED and TAVIK_PLUGINS_DISABLED: a
  // variable that is not blank replaces its own list by its comma-separated,
  // trimmed, non-empty items (order and repeats kept). Reads the process
  // environment at the call.
  [[nodiscard]] PluginLists ResolvePlugins() const;
  [[nodiscard]] PluginLists ResolvePlugins(const config::Environment& env) const;

  bool operator==(const Config&) const = default;
};

BOOST_DESCRIBE_STRUCT(Config, (),
                      (Addr, AdminToken, FrameInterval, NoVLM, IndexConcurrency, Watch, Folders,
                       VectorEngine, UpdateURL, MCPAuth, ASR, Embedding, VLM, Clip, Describe,
                       Similarity, Multimodal, AdSync, Setup, Plugins))

inline json::FieldTable JsonFields(const Config*) {
  return {{"Addr", {.name = "addr", .omit_empty = true}},
          {"AdminToken", {.name = "admin_token", .omit_empty = true}},
          {"FrameInterval", {.name = "frame_interval", .omit_empty = true}},
          {"NoVLM", {.name = "no_vlm", .omit_empty = true}},
          {"IndexConcurrency", {.name = "index_concurrency", .omit_empty = true}},
          {"Watch", {.name = "watch"}},
          {"Folders", {.name = "folders", .omit_empty = true}},
          {"VectorEngine", {.name = "vector_engine", .omit_empty = true}},
          {"UpdateURL", {.name = "update_url", .omit_empty = true}},
          {"MCPAuth", {.name = "mcp_auth"}},
          {"ASR", {.name = "asr"}},
          {"Embedding", {.name = "embedding"}},
          {"VLM", {.name = "vlm"}},
          {"Clip", {.name = "clip"}},
          {"Describe", {.name = "describe"}},
          {"Similarity", {.name = "similarity"}},
          {"Multimodal", {.name = "multimodal"}},
          {"AdSync", {.name = "adsync"}},
          {"Setup", {.name = "setup"}},
          {"Plugins", {.name = "plugins"}}};
}

// Reads, decodes and validates the file at `path`. Failures: "读取配置 %s: %w",
// "解析配置 %s: %w" (the cause names the line, and the key for a value of the
// wrong type; keys the record does not know are ignored) and "配置 %s: %w".
// Fills in no defaults.
[[nodiscard]] Result<Config> Load(const std::string& path);

// The first failure of a list of ad-sync accounts, in list order; the ad
// creative sync also calls it before it saves accounts.
[[nodiscard]] Result<void> ValidateAdSyncAccounts(const std::vector<AdSyncAccount>& accounts);

// A watch timing: `fallback` for empty text, else a positive duration.
// Failures: "时长 %q: %w" and "时长 %q 必须为正".
[[nodiscard]] Result<Duration> ParseDuration(std::string_view text, Duration fallback);

}  // namespace tavik::daemoncfg
