/*
 * Loads, checks, edits and saves the daemon's settings. Load reads the text, decodes the TOML and
 * validates the result, wrapping a failure at each stage with the file path. Validation stops at
 * the first problem, so a caller sees one message at a time. Save encodes the current fields
 * without validating them, so code that changes a Config calls Validate itself when it needs that
 * check. Folder lookups and edits compare resolved paths rather than the stored spelling, and
 * plugin lists can be overridden from the environment.
 */
#include "daemoncfg/config.h"

#include <cmath>
#include <set>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "config/paths.h"
#include "config/text_case.h"
#include "daemoncfg/internal/replace_file.h"
#include "daemoncfg/internal/toml_codec.h"

namespace tavik::daemoncfg {
namespace {

bool Blank(std::string_view s) { return strings::TrimSpace(s).empty(); }

Result<void> ValidateFolders(const std::vector<FolderConfig>& folders) {
  std::set<std::string, std::less<>> seen;
  for (size_t i = 0; i < folders.size(); ++i) {
    const std::string& p = folders[i].Path;
    if (Blank(p)) return Fail(Sprintf("folders[%d].path 不能为空", i));
    Result<std::string> abs = path::Abs(p);
    if (!abs) return Fail(Errorf("folders[%d].path: %w", i, abs.error()));
    // Lexical on purpose: two spellings through a link are one folder for
    // AbsFolders, but not a mistake in the file.
    if (!seen.insert(*abs).second) return Fail(Sprintf("folders[%d]: 目录重复注册 %s", i, *abs));
  }
  return {};
}

// An empty value means unset and passes. The tavik:: prefix picks the parser that takes only text;
// this namespace has its own ParseDuration, which takes a fallback and also demands a positive
// result.
Result<void> ValidateWatchTiming(std::string_view key, const std::string& value) {
  if (value.empty() || tavik::ParseDuration(value)) return {};
  return Fail(Sprintf("%s: 时长格式非法 %q（如 5s / 15m）", key, value));
}

Result<void> ValidateAdSync(const AdSyncConfig& a) {
  if (!a.Interval.empty() && !tavik::ParseDuration(a.Interval)) {
    return Fail(Sprintf("adsync.interval: 时长格式非法 %q（如 12h / 1d 需写成 24h）", a.Interval));
  }
  if (a.LookbackDays < 0) return Fail(Sprintf("adsync.lookback_days 不能为负: %v", a.LookbackDays));
  if (!a.GoogleVideo.empty()) {
    // Lower-cased for the comparison only: "YTDLP" passes, and the field keeps its original
    // spelling.
    std::string v = config::ToLower(a.GoogleVideo);
    if (v != "reference" && v != "ytdlp") {
      return Fail(
          Sprintf("adsync.google_video 取值 %q 不合法（可选 reference=记引用 / ytdlp=下载）",
                  a.GoogleVideo));
    }
  }
  if (a.MaxFileMB < 0) return Fail(Sprintf("adsync.max_file_mb 不能为负: %v", a.MaxFileMB));
  return ValidateAdSyncAccounts(a.Accounts);
}

// The credentials each platform needs; the messages name only the account id.
Result<void> ValidateCredentials(const AdSyncAccount& a) {
  const std::string& id = a.ID;
  // Platform names are matched exactly, so "Meta" ends in the final branch as an unknown platform.
  if (a.Platform == "meta") {
    if (Blank(a.Token)) {
      return Fail(
          Sprintf("adsync.accounts[%s]: Meta 账号 token 必填（长效 access token，ads_read）", id));
    }
  } else if (a.Platform == "google") {
    if (Blank(a.DeveloperToken) || Blank(a.ClientID) || Blank(a.ClientSecret) ||
        Blank(a.RefreshToken)) {
      return Fail(
          Sprintf("adsync.accounts[%s]: Google 账号 developer_token / client_id / "
                  "client_secret / refresh_token 均必填",
                  id));
    }
  } else if (a.Platform == "oceanengine" || a.Platform == "qianchuan") {
    // Application credentials are checked before the tokens, so a user who lacks both is first
    // told about the credentials.
    if (Blank(a.OceanAppID) || Blank(a.OceanSecret)) {
      return Fail(Sprintf(
          "adsync.accounts[%s]: 巨量账号 ocean_app_id / ocean_secret 必填（开放平台应用凭据）",
          id));
    }
    if (Blank(a.OceanAccessToken) || Blank(a.OceanRefreshToken)) {
      return Fail(
          Sprintf("adsync.accounts[%s]: 巨量账号缺少授权 token——请在面板表单填授权码 "
                  "auth_code（授权后从跳转地址栏复制），保存时自动换取",
                  id));
    }
  } else if (a.Platform == "tencent") {
    if (Blank(a.TencentClientID) || Blank(a.TencentClientSecret)) {
      return Fail(
          Sprintf("adsync.accounts[%s]: 腾讯账号 tencent_client_id / tencent_client_secret "
                  "必填（开发者门户应用凭据）",
                  id));
    }
    if (Blank(a.TencentAccessToken) || Blank(a.TencentRefreshToken)) {
      return Fail(
          Sprintf("adsync.accounts[%s]: 腾讯账号缺少授权 token——请在面板表单填授权码 "
                  "auth_code（授权后从跳转地址栏复制），保存时自动换取",
                  id));
    }
  } else {
    return Fail(
        Sprintf("adsync.accounts[%s].platform 取值 %q 不合法（可选 meta / google / "
                "oceanengine / qianchuan / tencent）",
                id, a.Platform));
  }
  return {};
}

// Comma-separated plugin ids, trimmed, empty items dropped.
std::vector<std::string> SplitIDs(std::string_view list) {
  std::vector<std::string> out;
  // "a, ,b," yields a and b; order and duplicates are kept.
  for (const std::string& item : strings::Split(list, ",")) {
    std::string_view id = strings::TrimSpace(item);
    if (!id.empty()) out.emplace_back(id);
  }
  return out;
}

}  // namespace

Result<void> ValidateAdSyncAccounts(const std::vector<AdSyncAccount>& accounts) {
  std::set<std::string, std::less<>> ids;
  for (size_t i = 0; i < accounts.size(); ++i) {
    const AdSyncAccount& a = accounts[i];
    // The id comes first because later messages name the account by it; until it is known to be
    // present and unique, messages use the zero-based index.
    if (Blank(a.ID)) return Fail(Sprintf("adsync.accounts[%d].id 不能为空", i));
    if (!ids.insert(a.ID).second)
      return Fail(Sprintf("adsync.accounts[%d]: 账号 id 重复 %s", i, a.ID));
    if (Result<void> r = ValidateCredentials(a); !r) return r;
    if (Blank(a.Folder)) return Fail(Sprintf("adsync.accounts[%s].folder 不能为空", a.ID));
  }
  return {};
}

Result<void> Config::Validate() const {
  if (Result<void> r = ValidateFolders(Folders); !r) return r;
  if (Result<void> r = ValidateWatchTiming("watch.debounce", Watch.Debounce); !r) return r;
  if (Result<void> r = ValidateWatchTiming("watch.rescan", Watch.Rescan); !r) return r;
  // TOML has nan and inf; neither is a usable interval.
  if (FrameInterval < 0 || !std::isfinite(FrameInterval)) {
    return Fail(Sprintf("frame_interval 不能为负: %v", FrameInterval));
  }
  return ValidateAdSync(AdSync);
}

Result<Config> Load(const std::string& path) {
  Result<std::string> text = ReadFile(path);
  if (!text) return Fail(Errorf("读取配置 %s: %w", path, text.error()));
  Result<Config> cfg = internal::DecodeToml(*text);
  if (!cfg) return Fail(Errorf("解析配置 %s: %w", path, cfg.error()));
  if (Result<void> r = cfg->Validate(); !r) return Fail(Errorf("配置 %s: %w", path, r.error()));
  return cfg;
}

Result<void> Config::Save(const std::string& path) const {
  // The parent directory is made first, so a first save into a new location has somewhere to put
  // the file.
  if (Result<void> r = MakeDirs(path::Dir(path), 0755); !r) return r;
  return internal::ReplaceFile(path, internal::EncodeToml(*this));
}

// The fallback is returned as it is, without the positive check that parsed text must pass; "0s"
// fails.
Result<Duration> ParseDuration(std::string_view text, Duration fallback) {
  if (text.empty()) return fallback;
  Result<Duration> d = tavik::ParseDuration(text);
  if (!d) return Fail(Errorf("时长 %q: %w", text, d.error()));
  if (*d <= Duration::zero()) return Fail(Sprintf("时长 %q 必须为正", text));
  return *d;
}

std::vector<FolderConfig> Config::AbsFolders() const {
  std::vector<FolderConfig> out;
  std::set<std::string, std::less<>> seen;
  for (const FolderConfig& f : Folders) {
    std::string canonical = config::ResolvePath(f.Path);
    // When several entries resolve to one directory the first wins, and its NoVLM flag is the one
    // kept. The set stores its own copy, so the string can be moved into the result afterwards.
    if (!seen.insert(canonical).second) continue;
    out.push_back(FolderConfig{std::move(canonical), f.NoVLM});
  }
  return out;
}

bool Config::HasFolder(std::string_view path) const {
  const std::string canonical = config::ResolvePath(path);
  for (const FolderConfig& f : AbsFolders()) {
    if (f.Path == canonical) return true;
  }
  return false;
}

void Config::AddFolder(std::string_view path, bool no_vlm) {
  // A folder already listed is left alone, including its flag: no_vlm has no effect then.
  if (HasFolder(path)) return;
  Folders.push_back(FolderConfig{config::ResolvePath(path), no_vlm});
}

bool Config::RemoveFolder(std::string_view path) {
  const std::string canonical = config::ResolvePath(path);
  // Removes every entry that resolves to this directory, not just the first, since AbsFolders
  // would otherwise still report it through another spelling.
  return std::erase_if(Folders, [&](const FolderConfig& f) {
           return config::ResolvePath(f.Path) == canonical;
         }) > 0;
}

PluginLists Config::ResolvePlugins() const {
  return ResolvePlugins(config::Environment::Process());
}

// Each variable replaces its whole list and leaves the other alone; nothing is merged. An unset or
// blank variable keeps the configured list, while "," is not blank and splits into no ids, which
// empties it.
PluginLists Config::ResolvePlugins(const config::Environment& env) const {
  PluginLists out{Plugins.Enabled, Plugins.Disabled};
  if (std::string_view v = env.Get("TAVIK_PLUGINS_ENABLED"); !Blank(v)) out.Enabled = SplitIDs(v);
  if (std::string_view v = env.Get("TAVIK_PLUGINS_DISABLED"); !Blank(v)) out.Disabled = SplitIDs(v);
  return out;
}

}  // namespace tavik::daemoncfg
