// The sections of "daemon.toml": plain records, one per table of the file.
// Each field notes its TOML key; the JSON keys, and which keys are left out
// when empty, are in the JsonFields tables below (the admin API sends and
// receives these records as JSON). Empty text, false, 0 and an empty list
// all mean "not set": Load fills in no defaults.
#pragma once

#include <boost/describe/class.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/records.h"
#include "platform/json/record.h"
#include "platform/json/value.h"

namespace tavik::daemoncfg {

// Watch timings as duration texts; empty means 5s and 15m.
struct WatchConfig {
  std::string Debounce;  // "debounce": quiet time after the last file event
  std::string Rescan;    // "rescan": period of the full rescan of every folder
  bool operator==(const WatchConfig&) const = default;
};

// A registered video folder.
struct FolderConfig {
  std::string Path;    // "path"
  bool NoVLM = false;  // "no_vlm": skip grid descriptions in this folder
  bool operator==(const FolderConfig&) const = default;
};

struct EngineASR {
  std::string Backend;     // "backend": "local" or "openai"
  std::string Bin;         // "bin"
  std::string ModelDir;    // "model_dir"
  std::string LocalModel;  // "local_model"
  std::string BaseURL;     // "base_url"
  std::string APIKey;      // "api_key"
  std::string Model;       // "model"
  bool operator==(const EngineASR&) const = default;
};

struct EngineEmbedding {
  std::string Backend;   // "backend": "off", "local" or "http"
  std::string Model;     // "model"
  std::string BaseURL;   // "base_url"
  std::string APIKey;    // "api_key"
  std::string OnnxLib;   // "onnx_lib"
  std::string CacheDir;  // "cache_dir"
  bool operator==(const EngineEmbedding&) const = default;
};

struct EngineVLM {
  std::string BaseURL;      // "base_url"
  std::string APIKey;       // "api_key"
  std::string Model;        // "model"
  std::string Prompt;       // "prompt"
  int64_t Concurrency = 0;  // "concurrency"
  bool operator==(const EngineVLM&) const = default;
};

struct EngineClip {
  std::string Backend;        // "backend": "off" or "local"
  std::string Model;          // "model"
  std::string CacheDir;       // "cache_dir"
  bool TextQueryOff = false;  // "text_query_off": true switches CLIP text queries off
  std::string Level;          // "level": "grid" or "frame"
  bool operator==(const EngineClip&) const = default;
};

struct EngineDescribe {
  bool Auto = false;                                  // "auto"
  std::string BaseURL;                                // "base_url"
  std::string APIKey;                                 // "api_key"
  std::string Model;                                  // "model"
  double SceneThresh = 0;                             // "scene_threshold"
  std::string Framework;                              // "framework": the active framework id
  std::vector<config::DescribeFramework> Frameworks;  // "frameworks": custom ones
  std::string IdleWindow;                             // "idle_window": "HH:MM-HH:MM"
  bool IdleLimitIndex = false;                        // "idle_limit_index"
  bool operator==(const EngineDescribe&) const = default;
};

struct EngineSimilarity {
  double Threshold = 0;  // "threshold"
  bool operator==(const EngineSimilarity&) const = default;
};

struct EngineMultimodal {
  std::string Backend;        // "backend": "off" or "gemma"
  std::string Model;          // "model"
  int64_t Dim = 0;            // "dim"
  std::string ModelDir;       // "model_dir"
  std::optional<bool> Audio;  // "audio": absent, true and false are three states
  // JSON only, never in the file; the admin API fills them.
  bool Ready = false;                           // "ready"
  std::map<std::string, std::string> EnvLocks;  // "env_locks": key -> locking variable
  std::optional<json::Value> Installation;      // "installation": install progress record
  bool operator==(const EngineMultimodal&) const = default;
};

// One advertising account of the ad creative sync, which owns the meaning of
// the credentials. Every field but Enabled and AdAccountIDs is text.
struct AdSyncAccount {
  std::string ID;        // "id"
  std::string Platform;  // "platform": meta, google, oceanengine, qianchuan, tencent
  std::string Name;      // "name"
  std::string Folder;    // "folder"
  bool Enabled = false;  // "enabled"
  std::vector<std::string> AdAccountIDs;  // "ad_account_ids"
  std::string Token;                      // "token"
  std::string AppID;                      // "app_id"
  std::string AppSecret;                  // "app_secret"
  std::string DeveloperToken;             // "developer_token"
  std::string ClientID;                   // "client_id"
  std::string ClientSecret;               // "client_secret"
  std::string RefreshToken;               // "refresh_token"
  std::string LoginCustomerID;            // "login_customer_id"
  std::string OceanAppID;                 // "ocean_app_id"
  std::string OceanSecret;                // "ocean_secret"
  std::string OceanRedirectURI;           // "ocean_redirect_uri"
  std::string OceanAccessToken;           // "ocean_access_token"
  std::string OceanRefreshToken;          // "ocean_refresh_token"
  std::string OceanTokenExpiresAt;        // "ocean_token_expires_at"
  std::string TencentClientID;            // "tencent_client_id"
  std::string TencentClientSecret;        // "tencent_client_secret"
  std::string TencentRedirectURI;         // "tencent_redirect_uri"
  std::string TencentAccessToken;         // "tencent_access_token"
  std::string TencentRefreshToken;        // "tencent_refresh_token"
  std::string TencentTokenExpiresAt;      // "tencent_token_expires_at"
  bool operator==(const AdSyncAccount&) const = default;
};

struct AdSyncConfig {
  std::string Interval;                 // "interval": duration text
  int64_t LookbackDays = 0;             // "lookback_days"
  std::string GoogleVideo;              // "google_video": "reference" or "ytdlp"
  std::string YtdlpPath;                // "ytdlp_path"
  int64_t MaxFileMB = 0;                // "max_file_mb": megabytes
  std::vector<AdSyncAccount> Accounts;  // "accounts": [[adsync.accounts]]
  bool operator==(const AdSyncConfig&) const = default;
};

struct SetupConfig {
  bool Done = false;  // "done": the panel's first-run guide is completed
  bool operator==(const SetupConfig&) const = default;
};

struct PluginsConfig {
  std::vector<std::string> Enabled;   // "enabled": plugin ids
  std::vector<std::string> Disabled;  // "disabled"
  bool operator==(const PluginsConfig&) const = default;
};

BOOST_DESCRIBE_STRUCT(WatchConfig, (), (Debounce, Rescan))
BOOST_DESCRIBE_STRUCT(FolderConfig, (), (Path, NoVLM))
BOOST_DESCRIBE_STRUCT(EngineASR, (), (Backend, Bin, ModelDir, LocalModel, BaseURL, APIKey, Model))
BOOST_DESCRIBE_STRUCT(EngineEmbedding, (), (Backend, Model, BaseURL, APIKey, OnnxLib, CacheDir))
BOOST_DESCRIBE_STRUCT(EngineVLM, (), (BaseURL, APIKey, Model, Prompt, Concurrency))
BOOST_DESCRIBE_STRUCT(EngineClip, (), (Backend, Model, CacheDir, TextQueryOff, Level))
BOOST_DESCRIBE_STRUCT(EngineDescribe, (),
                      (Auto, BaseURL, APIKey, Model, SceneThresh, Framework, Frameworks, IdleWindow,
                       IdleLimitIndex))
BOOST_DESCRIBE_STRUCT(EngineSimilarity, (), (Threshold))
BOOST_DESCRIBE_STRUCT(EngineMultimodal, (),
                      (Backend, Model, Dim, ModelDir, Audio, Ready, EnvLocks, Installation))
BOOST_DESCRIBE_STRUCT(AdSyncAccount, (),
                      (ID, Platform, Name, Folder, Enabled, AdAccountIDs, Token, AppID, AppSecret,
                       DeveloperToken, ClientID, ClientSecret, RefreshToken, LoginCustomerID,
                       OceanAppID, OceanSecret, OceanRedirectURI, OceanAccessToken,
                       OceanRefreshToken, OceanTokenExpiresAt, TencentClientID, TencentClientSecret,
                       TencentRedirectURI, TencentAccessToken, TencentRefreshToken,
                       TencentTokenExpiresAt))
BOOST_DESCRIBE_STRUCT(AdSyncConfig, (),
                      (Interval, LookbackDays, GoogleVideo, YtdlpPath, MaxFileMB, Accounts))
BOOST_DESCRIBE_STRUCT(SetupConfig, (), (Done))
BOOST_DESCRIBE_STRUCT(PluginsConfig, (), (Enabled, Disabled))

// JSON keys. Watch and folder entries keep their field names in JSON.
inline json::FieldTable JsonFields(const EngineASR*) {
  return {{"Backend", {.name = "backend"}},
          {"Bin", {.name = "bin", .omit_empty = true}},
          {"ModelDir", {.name = "model_dir", .omit_empty = true}},
          {"LocalModel", {.name = "local_model", .omit_empty = true}},
          {"BaseURL", {.name = "base_url", .omit_empty = true}},
          {"APIKey", {.name = "api_key", .omit_empty = true}},
          {"Model", {.name = "model", .omit_empty = true}}};
}
inline json::FieldTable JsonFields(const EngineEmbedding*) {
  return {{"Backend", {.name = "backend"}},
          {"Model", {.name = "model", .omit_empty = true}},
          {"BaseURL", {.name = "base_url", .omit_empty = true}},
          {"APIKey", {.name = "api_key", .omit_empty = true}},
          {"OnnxLib", {.name = "onnx_lib", .omit_empty = true}},
          {"CacheDir", {.name = "cache_dir", .omit_empty = true}}};
}
inline json::FieldTable JsonFields(const EngineVLM*) {
  return {{"BaseURL", {.name = "base_url", .omit_empty = true}},
          {"APIKey", {.name = "api_key", .omit_empty = true}},
          {"Model", {.name = "model", .omit_empty = true}},
          {"Prompt", {.name = "prompt", .omit_empty = true}},
          {"Concurrency", {.name = "concurrency", .omit_empty = true}}};
}
inline json::FieldTable JsonFields(const EngineClip*) {
  return {{"Backend", {.name = "backend"}},
          {"Model", {.name = "model", .omit_empty = true}},
          {"CacheDir", {.name = "cache_dir", .omit_empty = true}},
          {"TextQueryOff", {.name = "text_query_off", .omit_empty = true}},
          {"Level", {.name = "level", .omit_empty = true}}};
}
inline json::FieldTable JsonFields(const EngineDescribe*) {
  return {{"Auto", {.name = "auto"}},
          {"BaseURL", {.name = "base_url", .omit_empty = true}},
          {"APIKey", {.name = "api_key", .omit_empty = true}},
          {"Model", {.name = "model", .omit_empty = true}},
          {"SceneThresh", {.name = "scene_threshold", .omit_empty = true}},
          {"Framework", {.name = "framework", .omit_empty = true}},
          {"Frameworks", {.name = "frameworks", .omit_empty = true}},
          {"IdleWindow", {.name = "idle_window", .omit_empty = true}},
          {"IdleLimitIndex", {.name = "idle_limit_index", .omit_empty = true}}};
}
inline json::FieldTable JsonFields(const EngineSimilarity*) {
  return {{"Threshold", {.name = "threshold"}}};
}
inline json::FieldTable JsonFields(const EngineMultimodal*) {
  return {{"Backend", {.name = "backend"}},
          {"Model", {.name = "model", .omit_empty = true}},
          {"Dim", {.name = "dim", .omit_empty = true}},
          {"ModelDir", {.name = "model_dir", .omit_empty = true}},
          {"Audio", {.name = "audio", .omit_empty = true}},
          {"Ready", {.name = "ready", .omit_empty = true}},
          {"EnvLocks", {.name = "env_locks", .omit_empty = true}},
          {"Installation", {.name = "installation", .omit_empty = true}}};
}
inline json::FieldTable JsonFields(const AdSyncAccount*) {
  constexpr json::FieldOptions kOmit{.omit_empty = true};
  auto omit = [&](std::string_view name) {
    json::FieldOptions o = kOmit;
    o.name = name;
    return o;
  };
  return {{"ID", {.name = "id"}},
          {"Platform", {.name = "platform"}},
          {"Name", omit("name")},
          {"Folder", {.name = "folder"}},
          {"Enabled", {.name = "enabled"}},
          {"AdAccountIDs", omit("ad_account_ids")},
          {"Token", omit("token")},
          {"AppID", omit("app_id")},
          {"AppSecret", omit("app_secret")},
          {"DeveloperToken", omit("developer_token")},
          {"ClientID", omit("client_id")},
          {"ClientSecret", omit("client_secret")},
          {"RefreshToken", omit("refresh_token")},
          {"LoginCustomerID", omit("login_customer_id")},
          {"OceanAppID", omit("ocean_app_id")},
          {"OceanSecret", omit("ocean_secret")},
          {"OceanRedirectURI", omit("ocean_redirect_uri")},
          {"OceanAccessToken", omit("ocean_access_token")},
          {"OceanRefreshToken", omit("ocean_refresh_token")},
          {"OceanTokenExpiresAt", omit("ocean_token_expires_at")},
          {"TencentClientID", omit("tencent_client_id")},
          {"TencentClientSecret", omit("tencent_client_secret")},
          {"TencentRedirectURI", omit("tencent_redirect_uri")},
          {"TencentAccessToken", omit("tencent_access_token")},
          {"TencentRefreshToken", omit("tencent_refresh_token")},
          {"TencentTokenExpiresAt", omit("tencent_token_expires_at")}};
}
inline json::FieldTable JsonFields(const AdSyncConfig*) {
  return {{"Interval", {.name = "interval", .omit_empty = true}},
          {"LookbackDays", {.name = "lookback_days", .omit_empty = true}},
          {"GoogleVideo", {.name = "google_video", .omit_empty = true}},
          {"YtdlpPath", {.name = "ytdlp_path", .omit_empty = true}},
          {"MaxFileMB", {.name = "max_file_mb", .omit_empty = true}},
          {"Accounts", {.name = "accounts"}}};
}
inline json::FieldTable JsonFields(const SetupConfig*) {
  return {{"Done", {.name = "done", .omit_empty = true}}};
}
inline json::FieldTable JsonFields(const PluginsConfig*) {
  return {{"Enabled", {.name = "enabled", .omit_empty = true}},
          {"Disabled", {.name = "disabled", .omit_empty = true}}};
}

}  // namespace tavik::daemoncfg
