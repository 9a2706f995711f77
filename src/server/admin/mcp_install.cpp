// The MCP client installer: the known assistant applications, where their
// MCP configuration lies, and the merge of one "tavik" server entry into it.
#include "server/admin/mcp_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/host.h"
#include "base/owned_fd.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/temp_dir.h"
#include "httpx/httpx.h"
#include "platform/http/status.h"
#include "platform/json/parse.h"
#include "platform/json/writer.h"
#include "server/admin/home_path.h"

namespace tavik::server {

namespace {

// The member name the entry is written under and looked up by. With a different name, entries
// already installed would no longer be recognised and a later install would add a second one
// beside them.
constexpr std::string_view kServerName = "tavik";
// The global-storage folder of the Cline extension, named after its
// publisher-qualified identifier.
constexpr std::string_view kClineExtension = "saoudrizwan.claude-dev";
// Also used as a folder name below globalStorage, so it must match the folder on disk exactly.
constexpr std::string_view kRooExtension = "rooveterinaryinc.roo-cline";

// One row of the client table, filled by position, so the member order matters. ConfigPaths are
// candidates in order of preference; DetectPaths only tell whether the client seems to be present.
// Both are written with "~" and expanded against the caller's home.
struct McpClientDef {  // mcpClientDef
  std::string ID, Name, Category, Transport, Desc;
  std::vector<std::string> ConfigPaths;
  std::vector<std::string> DetectPaths;
};

// The three roots below which VS Code keeps extension storage: macOS,
// Windows, Linux.
std::vector<std::string> CodeStorage(std::string_view extension, std::string_view file) {
  std::vector<std::string> out;
  for (std::string_view root : {"~/Library/Application Support", "~/AppData/Roaming", "~/.config"}) {
    std::string dir = std::string(root) + "/Code/User/globalStorage/" + std::string(extension);
    out.push_back(file.empty() ? dir : dir + "/" + std::string(file));
  }
  return out;
}

// Built once on first use and never changed, so pointers to its elements stay valid between
// requests. The row order is the order of the targets reply. A new row also needs a branch in
// MCPServerEntry, or its installation ends in the unknown-client error.
const std::vector<McpClientDef>& MCPClientDefs() {  // mcpClientDefs
  static const std::vector<McpClientDef> defs = {
      {"claude-code", "Claude Code", "global", "http", "Anthropic 终端 Agent（用户级配置）",
       {"~/.claude.json"}, {"~/.claude", "~/.claude.json"}},
      {"claude-desktop", "Claude Desktop", "global", "bridge",
       "Anthropic 桌面客户端（仅支持本地进程接入，经 Node.js mcp-remote 桥接；也可在其「设置 → 连接器」里手动添加远程服务）",
       {"~/Library/Application Support/Claude/claude_desktop_config.json",
        "~/AppData/Roaming/Claude/claude_desktop_config.json", "~/.config/Claude/claude_desktop_config.json"},
       {"~/Library/Application Support/Claude", "~/AppData/Roaming/Claude", "~/.config/Claude"}},
      {"cursor", "Cursor", "global", "http", "Cursor AI 编辑器（全局 MCP 配置）", {"~/.cursor/mcp.json"}, {"~/.cursor"}},
      {"windsurf", "Windsurf", "global", "http", "Codeium Windsurf 编辑器（全局 MCP 配置）",
       {"~/.codeium/windsurf/mcp_config.json"}, {"~/.codeium"}},
      {"gemini-cli", "Gemini CLI", "global", "http", "Google Gemini CLI（用户级设置）", {"~/.gemini/settings.json"},
       {"~/.gemini"}},
      {"copilot", "GitHub Copilot CLI", "global", "http", "GitHub Copilot CLI（用户级 MCP 配置）",
       {"~/.copilot/mcp-config.json"}, {"~/.copilot"}},
      {"cline", "Cline", "global", "http", "VS Code 的 Cline 扩展（全局 MCP 设置）",
       CodeStorage(kClineExtension, "settings/cline_mcp_settings.json"), CodeStorage(kClineExtension, "")},
      {"roo", "Roo Code", "global", "http", "VS Code 的 Roo Code 扩展（全局 MCP 设置）",
       CodeStorage(kRooExtension, "settings/mcp_settings.json"), CodeStorage(kRooExtension, "")},
      {"zcode", "ZCode", "cn", "http", "ZCode 智能编程助手（用户级配置，Settings → MCP 可查看连接状态）",
       {"~/.zcode/cli/config.json"}, {"~/.zcode"}},
      {"trae", "Trae (字节跳动)", "cn", "http", "字节跳动 Trae 编辑器（国内版自动识别 ~/.trae-cn）",
       {"~/.trae/mcp.json", "~/.trae-cn/mcp.json"}, {"~/.trae", "~/.trae-cn"}},
      {"workbuddy", "WorkBuddy (腾讯)", "cn", "http",
       "腾讯 WorkBuddy 智能体助手（标准 mcpServers 配置；也可在其「连接器 → 自定义连接器」手动添加）",
       {"~/.workbuddy/mcp.json"}, {"~/.workbuddy"}},
  };
  return defs;
}

// Matches the id exactly, case included; Install trims blanks before it asks. Null means unknown,
// and the callers turn that into an error.
const McpClientDef* MCPClientDefByID(std::string_view id) {  // mcpClientDefByID
  for (const McpClientDef& d : MCPClientDefs()) {
    if (d.ID == id) return &d;
  }
  return nullptr;
}

// The nested member names, outermost first, that lead to the map of servers. MCPServersAt walks
// them down in an existing file and ManualSnippet wraps them around a new entry, so both agree on
// the place.
std::vector<std::string> MCPContainerKeys(const McpClientDef& def) {  // mcpContainerKeys
  if (def.ID == "zcode") return {"mcp", "servers"};
  return {"mcpServers"};
}

using AuthHeaders = std::vector<std::pair<std::string, std::string>>;

std::string MCPLocalURL(std::string_view addr) {  // mcpLocalURL
  std::string host(addr), port;
  // The last colon splits off the port, since an IPv6 host contains colons of its own.
  if (size_t colon = addr.rfind(':'); colon != std::string_view::npos) {
    host = std::string(addr.substr(0, colon));
    port = std::string(addr.substr(colon + 1));
  }
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.erase(0, 1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.pop_back();
  // A wildcard address says where to listen, not where to connect, so loopback takes its place.
  if (host.empty() || host == "0.0.0.0" || host == "::") host = "127.0.0.1";
  if (port.empty()) port = "8765";
  // An IPv6 literal is a URL's host only in brackets.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return Sprintf("http://%s:%s/mcp", host, port);
}

// At most one header, made from the first key; none when the gate is off or has no key. Callers
// use the empty list as the sign that no key is needed.
AuthHeaders MCPAuthHeaders(const config::Config& cfg) {  // mcpAuthHeaders
  if (!cfg.MCPAuth.Enabled || cfg.MCPAuth.Keys.empty()) return {};
  return {{"Authorization", "Bearer " + cfg.MCPAuth.Keys.front().Key}};
}

// Keeps the first 9 and last 4 bytes of a longer key. For a key starting with "sk-tavik-" those 9
// are just the prefix, so the hint tells keys apart by their last four characters.
std::string MaskMCPKey(std::string_view key) {  // maskMCPKey
  if (key.size() <= 12) return std::string(key);
  return std::string(key.substr(0, 9)) + "…" + std::string(key.substr(key.size() - 4));
}

// `name` as an executable file in a directory of `search_path`.
bool OnSearchPath(std::string_view name, std::string_view search_path) {
  for (const std::string& dir : strings::Split(search_path, ":")) {
    // Empty and relative entries would depend on the server's working directory, so they are
    // skipped.
    if (dir.empty() || dir.front() != '/') continue;
    const std::string candidate = dir + "/" + std::string(name);
    struct stat st;
    // stat follows symbolic links, so a linked program counts. The regular-file test is needed
    // because directories usually carry execute permission too.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) return true;
  }
  return false;
}

// mcpServerEntry
Result<json::Object> MCPServerEntry(const McpClientDef& def, const std::string& url, const AuthHeaders& headers,
                                    const Environment& env) {
  json::Object h;
  for (const auto& [name, value] : headers) h.Set(name, value);
  json::Object e;
  auto with_headers = [&] {
    if (!headers.empty()) e.Set("headers", h);
  };
  // Each client expects its own member names for the same URL and headers, so the branches differ
  // in spelling rather than content. An id without a branch falls through to the error at the end.
  const std::string& id = def.ID;
  if (id == "claude-code" || id == "copilot" || id == "zcode") {
    e.Set("type", "http");
    e.Set("url", url);
    with_headers();
  } else if (id == "cursor" || id == "workbuddy") {
    e.Set("url", url);
    with_headers();
  } else if (id == "roo") {
    e.Set("type", "streamable-http");
    e.Set("url", url);
    with_headers();
  } else if (id == "cline") {
    e.Set("type", "streamableHttp");
    e.Set("url", url);
    with_headers();
  } else if (id == "windsurf") {
    e.Set("serverUrl", url);
    with_headers();
  } else if (id == "gemini-cli") {
    e.Set("httpUrl", url);
    with_headers();
  } else if (id == "trae") {
    // This client cannot send the key, so an entry written while the gate is on would be refused
    // by the server; the install fails with an explanation instead.
    if (!headers.empty()) {
      return Fail(std::string(
          "Trae 的 MCP 配置只支持 url 字段，无法携带访问密钥；请先在 Tavik「访问密钥」页关闭校验，或手动配置"));
    }
    e.Set("url", url);
  } else if (id == "claude-desktop") {
    // The bridge is started through npx, so its absence is reported now rather than left to show
    // when the client starts. The search uses the PATH in `env`.
    if (!OnSearchPath("npx", env.Get("PATH"))) {
      return Fail(Sprintf(
          "未检测到 Node.js（npx 命令）。Claude Desktop 需经 mcp-remote 桥接，请先安装 Node.js 后重试；或在 Claude Desktop「设置 → 连接器」手动添加远程服务：%s",
          url));
    }
    json::Array args = {"-y", "mcp-remote", url};
    json::Object vars;
    // The key stays out of the argument list, which every local user can
    // read from the process table and mcp-remote logs; it expands the
    // variable itself.
    for (const auto& [name, value] : headers) {
      // Every header would share the one variable, which works because MCPAuthHeaders returns at
      // most one. With a key, the arguments end in "--header", "Authorization:${TAVIK_MCP_AUTH}"
      // and the variable holds "Bearer <key>".
      args.push_back("--header");
      args.push_back(name + ":${TAVIK_MCP_AUTH}");
      vars.Set("TAVIK_MCP_AUTH", value);
    }
    e.Set("command", "npx");
    e.Set("args", std::move(args));
    if (!vars.empty()) e.Set("env", std::move(vars));
  } else {
    return Fail(Sprintf("未知客户端 %q", id));
  }
  return e;
}

// The root below which programs on `os` ("linux", "darwin", "windows") keep
// their settings, as the candidates write it.
std::string_view SettingsRoot(std::string_view os) {
  if (os == "darwin") return "~/Library/Application Support/";
  if (os == "windows") return "~/AppData/Roaming/";
  return "~/.config/";
}

// The candidate a client on `os` reads when none of their folders exists
// yet: a file below another platform's settings root is read by nobody here.
const std::string& NativeCandidate(const McpClientDef& def, std::string_view os) {
  for (const std::string& candidate : def.ConfigPaths) {
    // On "darwin" this picks the path below Library even if it is not listed first; on any name
    // other than "darwin" or "windows" the one below .config.
    if (candidate.starts_with(SettingsRoot(os))) return candidate;
  }
  // Reached by clients whose paths lie directly in the home folder and are the same on each
  // system. The list must not be empty, which ResolveMCPConfigPath checks beforehand.
  return def.ConfigPaths.front();
}

// The first candidate whose folder exists, else the one native to `os`.
Result<std::string> ResolveMCPConfigPath(const McpClientDef& def, std::string_view home,
                                         std::string_view os = HostOS()) {  // resolveMCPConfigPath
  if (def.ConfigPaths.empty()) return std::string();
  for (const std::string& candidate : def.ConfigPaths) {
    Result<std::string> p = ResolveUserHomePath(candidate, home);
    if (!p) return Fail(p.error());
    // The folder decides, not the file, so a client that has not written its configuration yet is
    // still found. With only ~/.trae-cn present, ~/.trae/mcp.json is passed over and
    // ~/.trae-cn/mcp.json returned; with both, the first wins.
    if (IsDirectory(path::Dir(*p))) return *p;
  }
  return ResolveUserHomePath(NativeCandidate(def, os), home);
}

std::string_view KindName(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::kArray: return "array";
    case json::Value::Kind::kString: return "string";
    case json::Value::Kind::kBool: return "boolean";
    case json::Value::Kind::kNull: return "null";
    case json::Value::Kind::kObject: return "object";
    default: return "number";
  }
}

// The top-level object of the file, numbers kept as written; a missing file
// is an empty object. A file holding null is refused like any other
// non-object.
Result<json::Object> ReadMCPConfig(const std::string& file) {  // readMCPConfig
  Result<std::string> text = ReadFile(file);
  if (!text) {
    // Only a missing file counts as empty. Any other read error must stop the install, or the
    // user's settings would be replaced by a file holding just the new entry.
    if (IsNotExist(text.error())) return json::Object();
    return Fail(text.error());
  }
  // The whole file is written back after the merge, so numbers keep their text; otherwise a long
  // integer could lose digits in settings that have nothing to do with this entry.
  json::StreamParser parser({.keep_number_text = true});
  auto invalid = [](std::string_view cause) {
    return Fail(Sprintf("不是合法的 JSON（可能含注释）: %s", cause));
  };
  if (Result<size_t> n = parser.Write(*text); !n) return invalid(n.error().message());
  Result<json::Value> v = parser.Finish();
  if (!v) return invalid(v.error().message());
  if (!v->is_object()) return invalid(Sprintf("顶层是 %s，不是对象", KindName(*v)));
  return *v->if_object();
}

// Walks down `keys` from `root`, creating missing or null levels as empty objects, and returns the
// innermost one. The result points into `root` and must be used before `root` is moved or changed
// elsewhere. On an error, levels already added stay in `root`, so the caller must not write it
// out.
Result<json::Object*> MCPServersAt(json::Object& root, const std::vector<std::string>& keys) {  // mcpServersAt
  json::Object* at = &root;
  std::string so_far;
  for (const std::string& key : keys) {
    // Builds the dotted path for the message, such as "mcp.servers" at the second level.
    so_far += so_far.empty() ? key : "." + key;
    json::Value* v = at->Find(key);
    if (v == nullptr || v->is_null()) {
      at->Set(key, json::Object());
      // Looked up again because Set does not hand back the stored value, and the walk must
      // continue inside it.
      v = at->Find(key);
    } else if (!v->is_object()) {
      return Fail(Sprintf("配置里已有的 %q 不是对象（%s），无法安全合并，请手动编辑", so_far, KindName(*v)));
    }
    at = const_cast<json::Object*>(v->if_object());
  }
  return at;
}

// Searches nested objects at every depth, not just the client's own container, so an entry below a
// project section counts too. Arrays are not entered, and a member of that name at the top level
// does not count by itself.
bool MCPConfigHasServer(const json::Object& obj, std::string_view name) {  // mcpConfigHasServer
  for (const auto& member : obj) {
    const json::Object* inner = member.value.if_object();
    if (inner == nullptr) continue;
    if (inner->Contains(name) || MCPConfigHasServer(*inner, name)) return true;
  }
  return false;
}

// A file that cannot be read or parsed counts as not installed, so one broken configuration does
// not fail the whole target list.
bool MCPInstalled(const std::string& file) {  // mcpInstalled
  Result<json::Object> cfg = ReadMCPConfig(file);
  return cfg && MCPConfigHasServer(*cfg, kServerName);
}

Result<std::string> WriteSorted(const json::Value& v) {
  // Members come out sorted, so the user's file may change its order on the first install, while
  // later ones leave the order stable.
  Result<std::string> text = json::Serialize(v, {.indent = true, .escape_html = true, .sort_keys = true});
  if (!text) return Fail(text.error());
  return *text + "\n";
}

// manualSnippet
std::string ManualSnippet(const McpClientDef& def, const std::string& url, const AuthHeaders& headers,
                          const Environment& env) {
  // Without an entry there is nothing to paste, so the result is empty.
  Result<json::Object> entry = MCPServerEntry(def, url, headers, env);
  if (!entry) return "";
  json::Object inner;
  inner.Set(std::string(kServerName), std::move(*entry));
  json::Value wrapped(std::move(inner));
  std::vector<std::string> keys = MCPContainerKeys(def);
  // Wraps from the inside out, hence the reverse order: {"mcp", "servers"} puts the entry in
  // "servers" first and that in "mcp", giving {"mcp":{"servers":{"tavik":…}}}.
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
    json::Object outer;
    outer.Set(*it, std::move(wrapped));
    wrapped = json::Value(std::move(outer));
  }
  Result<std::string> text = json::Serialize(wrapped, {.indent = true, .sort_keys = true});
  return text ? *text : "";
}

// The outcome for one requested client, filled by position. Path stays empty if the install failed
// before a file was chosen, and Updated may be true on a failed item, since it is set before the
// write.
struct McpInstallResultItem {  // mcpInstallResultItem
  std::string TargetID, TargetName, Path;
  bool Success = false, Updated = false;
  std::string Error;
};
BOOST_DESCRIBE_STRUCT(McpInstallResultItem, (), (TargetID, TargetName, Path, Success, Updated, Error))
inline json::FieldTable JsonFields(const McpInstallResultItem*) {
  return {{"TargetID", {.name = "target_id"}}, {"TargetName", {.name = "target_name"}},
          {"Path", {.name = "path"}},          {"Success", {.name = "success"}},
          {"Updated", {.name = "updated"}},    {"Error", {.name = "error", .omit_empty = true}}};
}

// Writes `text` to a fresh ".tavik-mcp-…" sibling (never an existing file)
// with `mode`, then renames it over `file`; the sibling goes on failure.
Result<void> ReplaceFile(const std::string& file, const std::string& text, mode_t mode) {
  // Made in the target's own folder because rename works only within one file system; there it
  // swaps the file in one step, so a reader sees the old text or the new, never half of it.
  Result<TempFile> tmp = TempFile::Make(path::Dir(file), ".tavik-mcp-");
  if (!tmp) return Fail(Sprintf("写入临时文件失败: %s", std::strerror(tmp.error().code().value())));
  size_t done = 0;
  // write may take only part of the text, so the loop goes on from `done` until all of it is out.
  // An interrupted call is simply repeated.
  while (done < text.size()) {
    ssize_t n = ::write(tmp->fd(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(Sprintf("写入临时文件失败: %s", std::strerror(errno)));
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only on close, so the result is checked before the old
  // file is given up.
  if (tmp->Close() != 0) return Fail(std::string(std::strerror(errno)));
  // Set before the rename, so the file never appears under its final name with other permissions.
  if (::chmod(tmp->path().c_str(), mode) != 0) return Fail(std::string(std::strerror(errno)));
  if (::rename(tmp->path().c_str(), file.c_str()) != 0) return Fail(std::string(std::strerror(errno)));
  (void)tmp->Release();
  return {};
}

// installMCPForClient
McpInstallResultItem InstallMCPForClient(const McpClientDef& def, const std::string& url, const AuthHeaders& headers,
                                         const Environment& env) {
  McpInstallResultItem item{def.ID, def.Name, "", false, false, ""};
  // Built before the disk is touched, so a client that cannot be served leaves no folder or file
  // behind.
  Result<json::Object> entry = MCPServerEntry(def, url, headers, env);
  if (!entry) {
    item.Error = entry.error().message();
    return item;
  }
  Result<std::string> file = ResolveMCPConfigPath(def, env.Get("HOME"));
  if (!file) {
    item.Error = file.error().message();
    return item;
  }
  item.Path = *file;
  std::error_code ec;
  // Folders that already exist are no error, so this is also right for an update.
  std::filesystem::create_directories(path::Dir(*file), ec);
  if (ec) {
    item.Error = "创建目录失败: " + ec.message();
    return item;
  }
  // An unreadable or invalid file ends the install here, before the backup and the write; the
  // message carries the snippet for adding the entry by hand.
  Result<json::Object> cfg = ReadMCPConfig(*file);
  if (!cfg) {
    item.Error = "配置文件" + cfg.error().message() + "，未做任何改动；请手动编辑 " + *file + " 添加以下配置：\n" +
                 ManualSnippet(def, url, headers, env);
    return item;
  }
  // A new file carries the bearer key: readable by its owner alone.
  mode_t mode = 0600;
  struct stat st;
  if (::stat(file->c_str(), &st) == 0) {
    // Keeps the permission bits of the existing file and drops the file type: 0100644 becomes
    // 0644.
    mode = st.st_mode & 07777;
    if (Result<std::string> old = ReadFile(*file)) {
      const std::string backup = *file + ".tavik-bak";
      // An earlier backup is truncated and reused, so there is one per configuration file. The
      // mode is set again after the write because open narrows it by the umask and ignores it for
      // a file that exists.
      OwnedFd fd(::open(backup.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
      if (fd.valid()) {
        (void)!::write(fd.get(), old->data(), old->size());
        (void)::fchmod(fd.get(), mode);
      }
    }
  }
  Result<json::Object*> container = MCPServersAt(*cfg, MCPContainerKeys(def));
  if (!container) {
    item.Error = container.error().message() + "（" + *file + "）";
    return item;
  }
  // Must be asked before Set, after which the entry is always there.
  item.Updated = (*container)->Contains(kServerName);
  (*container)->Set(std::string(kServerName), std::move(*entry));
  // `container` points into *cfg, so it must not be used after this move.
  Result<std::string> text = WriteSorted(json::Value(std::move(*cfg)));
  if (!text) {
    item.Error = "序列化配置失败: " + text.error().message();
    return item;
  }
  if (Result<void> written = ReplaceFile(*file, *text, mode); !written) {
    item.Error = written.error().message();
    return item;
  }
  item.Success = true;
  return item;
}

// One row of the target list. EnvDetected and Installed are independent: the first looks for the
// client's own files, the second for the entry in its configuration.
struct McpInstallTarget {  // mcpInstallTarget
  std::string ID, Name, Category, Transport, Desc, ConfigPath;
  bool EnvDetected = false, Installed = false;
};
BOOST_DESCRIBE_STRUCT(McpInstallTarget, (), (ID, Name, Category, Transport, Desc, ConfigPath, EnvDetected, Installed))
inline json::FieldTable JsonFields(const McpInstallTarget*) {
  return {{"ID", {.name = "id"}},           {"Name", {.name = "name"}},
          {"Category", {.name = "category"}}, {"Transport", {.name = "transport"}},
          {"Desc", {.name = "desc"}},       {"ConfigPath", {.name = "config_path"}},
          {"EnvDetected", {.name = "env_detected"}}, {"Installed", {.name = "installed"}}};
}

// `url` and `snippet` serve clients set up by hand. The key hint is left out of the JSON when it
// is empty, that is, when no key is required.
struct McpTargetsReply {
  std::string url;
  std::string snippet;
  std::vector<McpInstallTarget> targets;
  bool auth_enabled = false;
  std::string auth_key_hint;
};
BOOST_DESCRIBE_STRUCT(McpTargetsReply, (), (url, snippet, targets, auth_enabled, auth_key_hint))
inline json::FieldTable JsonFields(const McpTargetsReply*) { return {{"auth_key_hint", {.omit_empty = true}}}; }

struct McpInstallRequest {
  std::vector<std::string> target_ids;
};
BOOST_DESCRIBE_STRUCT(McpInstallRequest, (), (target_ids))

struct McpInstallReply {
  // Counts entries of the request, so total is always installed plus failed.
  int64_t total = 0, installed = 0, failed = 0;
  std::vector<McpInstallResultItem> results;
};
BOOST_DESCRIBE_STRUCT(McpInstallReply, (), (total, installed, failed, results))

}  // namespace

Result<std::string> MCPConfigPathFor(std::string_view client, std::string_view home, std::string_view os) {
  const McpClientDef* def = MCPClientDefByID(client);
  if (def == nullptr) return Fail(Sprintf("未知客户端 %q", client));
  return ResolveMCPConfigPath(*def, home, os);
}

// Reads the settings and the environment once, so the URL, the key and all paths in a reply belong
// to the same moment. It only looks at files and changes none.
void MCPInstallAPI::Targets(http::ResponseWriter& w, http::Request& r) {
  if (r.method() != "GET") {
    http::WriteError(w, "不支持的请求方式", http::kStatusMethodNotAllowed);
    return;
  }
  const config::Config snap = settings_.Snapshot();
  const Environment env = environment_();
  const std::string home(env.Get("HOME"));
  McpTargetsReply reply;
  reply.url = MCPLocalURL(snap.Addr);
  const AuthHeaders headers = MCPAuthHeaders(snap);
  for (const McpClientDef& def : MCPClientDefs()) {
    McpInstallTarget t{def.ID, def.Name, def.Category, def.Transport, def.Desc, "", false, false};
    if (Result<std::string> file = ResolveMCPConfigPath(def, home)) {
      t.ConfigPath = *file;
      t.Installed = MCPInstalled(*file);
    } else {
      // Without a resolved path the candidate is shown unexpanded, "~" included, and Installed
      // stays false.
      t.ConfigPath = def.ConfigPaths.empty() ? "" : NativeCandidate(def, HostOS());
    }
    for (const std::string& detect : def.DetectPaths) {
      Result<std::string> p = ResolveUserHomePath(detect, home);
      // One existing path is enough; paths for other systems are simply not found.
      if (p && PathExists(*p)) t.EnvDetected = true;
    }
    reply.targets.push_back(std::move(t));
  }
  // A general form under "mcpServers", not tied to a listed client, so it ignores the special
  // spellings of MCPServerEntry. It contains the full key when the gate is on.
  json::Object entry{{"url", reply.url}};
  if (!headers.empty()) {
    json::Object h;
    for (const auto& [name, value] : headers) h.Set(name, value);
    entry.Set("headers", std::move(h));
  }
  json::Value snippet = json::Object{{"mcpServers", json::Object{{std::string(kServerName), std::move(entry)}}}};
  reply.snippet = json::Serialize(snippet, {.indent = true, .sort_keys = true}).value_or("");
  reply.auth_enabled = !headers.empty();
  // front() is valid here because headers are only made when there is at least one key.
  if (reply.auth_enabled) reply.auth_key_hint = MaskMCPKey(snap.MCPAuth.Keys.front().Key);
  httpx::WriteJSON(w, reply);
}

// Handles the targets one after another, and a failure is recorded in its own item without
// stopping the rest. An id given twice is installed twice, the second time as an update.
void MCPInstallAPI::Install(http::ResponseWriter& w, http::Request& r) {
  if (r.method() != "POST") {
    http::WriteError(w, "不支持的请求方式", http::kStatusMethodNotAllowed);
    return;
  }
  McpInstallRequest req;
  if (!httpx::ReadJSON(w, r, req)) return;
  if (req.target_ids.empty()) {
    http::WriteError(w, "未选择任何安装目标（target_ids）", http::kStatusBadRequest);
    return;
  }
  const config::Config snap = settings_.Snapshot();
  const Environment env = environment_();
  const std::string url = MCPLocalURL(snap.Addr);
  const AuthHeaders headers = MCPAuthHeaders(snap);
  McpInstallReply reply;
  for (const std::string& id : req.target_ids) {
    // Blanks around an id are ignored for the lookup, but an unknown id is reported back as it was
    // sent.
    const McpClientDef* def = MCPClientDefByID(strings::TrimSpace(id));
    McpInstallResultItem item =
        def ? InstallMCPForClient(*def, url, headers, env) : McpInstallResultItem{id, "", "", false, false, "未知客户端: " + id};
    (item.Success ? reply.installed : reply.failed)++;
    reply.results.push_back(std::move(item));
  }
  reply.total = static_cast<int64_t>(req.target_ids.size());
  httpx::WriteJSON(w, reply);
}

}  // namespace tavik::server
