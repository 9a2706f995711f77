// The skill installer: SKILL.md documents written into the skill
// directories of known assistant applications or of folders the user names.
#include "server/admin/skills.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "adminui/skills.h"
#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "httpx/httpx.h"
#include "platform/http/status.h"
#include "server/admin/home_path.h"

namespace tavik::server {

namespace {

// A row's patterns stay unresolved here, because "~" can only be replaced once a request has read
// HOME. DirPattern is where files go; EnvRootPattern and AltEnvPatterns serve detection alone.
struct SkillAgentDef {
  std::string ID, Name, Category, DirPattern, EnvRootPattern;
  std::vector<std::string> AltEnvPatterns;
  std::string Description;
};

// Built on the first call and shared afterwards. Rows are filled by position, so a new field must
// go in the same place in each row. Row order is the order of targets in the reply. IDs must stay
// unique, since Install adds a destination for each row whose ID matches.
const std::vector<SkillAgentDef>& SkillAgentDefs() {  // skillAgentDefs
  static const std::vector<SkillAgentDef> defs = {
      {"agents", "Agent Skills 标准 (通用)", "global", "~/.agents/skills", "~/.agents", {},
       "跨智能体开放技能规范标准目录，众多开源框架默认支持"},
      {"claude", "Claude Code / Claude", "global", "~/.claude/skills", "~/.claude", {},
       "Anthropic Claude Code 与 Claude 桌面客户端技能目录"},
      {"cursor", "Cursor", "global", "~/.cursor/skills", "~/.cursor", {}, "Cursor AI 编程编辑器用户级全局技能目录"},
      {"windsurf", "Windsurf", "global", "~/.codeium/windsurf/skills", "~/.codeium", {},
       "Codeium Windsurf AI 编程环境全局技能目录"},
      {"cline", "Cline", "global", "~/.cline/skills", "~/.cline", {}, "VS Code 热门自主 Agent 扩展 Cline 全局技能目录"},
      {"roo", "Roo Code", "global", "~/.roo/skills", "~/.roo", {}, "VS Code Roo Code (Roo Cline) 智能体技能目录"},
      {"copilot", "GitHub Copilot", "global", "~/.copilot/skills", "~/.copilot", {},
       "GitHub Copilot CLI 与工作区智能体技能目录"},
      {"antigravity", "Google Antigravity", "global", "~/.gemini/antigravity/skills", "~/.gemini/antigravity", {},
       "Google Antigravity 智能体全局技能目录"},
      {"opencode", "OpenCode", "global", "~/.opencode/skills", "~/.opencode", {}, "开源终端智能体框架 OpenCode 技能目录"},
      {"trae", "Trae (字节跳动)", "cn", "~/.trae/skills", "~/.trae", {}, "字节跳动推出的 AI 原生编程环境 Trae 全局技能目录"},
      {"kimi", "Kimi (月之暗面)", "cn", "~/.kimi/skills", "~/.kimi", {}, "月之暗面 Kimi 智能助手与命令行环境技能目录"},
      {"lingma", "通义灵码 (阿里云)", "cn", "~/.lingma/skills", "~/.lingma", {}, "阿里云通义灵码智能研发助手全局技能目录"},
      {"codegeex", "CodeGeeX / 智谱", "cn", "~/.codegeex/skills", "~/.codegeex", {},
       "智谱 AI / CodeGeeX 全流程智能研发助手技能目录"},
      {"comate", "文心快码 (百度)", "cn", "~/.comate/skills", "~/.comate", {},
       "百度基于文心大模型的智能代码与工程助手技能目录"},
      {"zcode", "ZCode", "cn", "~/.zcode/skills", "~/.zcode", {}, "ZCode 智能编程助手全局技能目录"},
      {"workbuddy", "WorkBuddy", "cn", "~/.workbuddy/skills", "~/.workbuddy", {}, "WorkBuddy 协同办公智能体助手技能目录"},
      {"qwen-office", "千问办公 (通义千问)", "cn", "~/.qwen/skills", "~/.qwen", {"~/.qianwen", "~/.qwen-office"},
       "阿里巴巴通义千问办公助手全局技能目录"},
      {"doubao-office", "豆包办公 (字节跳动)", "cn", "~/.doubao/skills", "~/.doubao", {"~/.doubao-office"},
       "字节跳动豆包办公智能体技能目录"},
  };
  return defs;
}

// What Targets reports for one row, after its patterns have been tried against the caller's home.
struct SkillAgentTarget {
  std::string ID, Name, Category, DirPattern, ResolvedDir, Description;
  bool EnvDetected = false, Installed = false;
  std::string FilePath;
};
BOOST_DESCRIBE_STRUCT(SkillAgentTarget, (),
                      (ID, Name, Category, DirPattern, ResolvedDir, Description, EnvDetected, Installed, FilePath))
inline json::FieldTable JsonFields(const SkillAgentTarget*) {
  // The left names must match the members as described to Boost, the right ones are the JSON keys.
  // They are not always the same word: Description goes out as "desc".
  return {{"ID", {.name = "id"}},
          {"Name", {.name = "name"}},
          {"Category", {.name = "category"}},
          {"DirPattern", {.name = "dir_pattern"}},
          {"ResolvedDir", {.name = "resolved_dir"}},
          {"Description", {.name = "desc"}},
          {"EnvDetected", {.name = "env_detected"}},
          {"Installed", {.name = "installed"}},
          {"FilePath", {.name = "file_path"}}};
}

// Has no JsonFields table: the members are already spelled as their JSON keys.
struct SkillTargetsReply {
  std::vector<SkillAgentTarget> targets;
  std::vector<std::string> embedded_skill_ids;
};
BOOST_DESCRIBE_STRUCT(SkillTargetsReply, (), (targets, embedded_skill_ids))

struct SkillInstallRequest {
  // SkillID and SkillIDs are merged into one set, so a client may send either or both. Contents is
  // looked up by the trimmed skill id, while Content is considered only when a single distinct
  // skill is asked for.
  std::string SkillID;
  std::vector<std::string> SkillIDs;
  std::string Content;
  std::map<std::string, std::string> Contents;
  std::vector<std::string> TargetIDs;
  std::vector<std::string> CustomPaths;
};
BOOST_DESCRIBE_STRUCT(SkillInstallRequest, (), (SkillID, SkillIDs, Content, Contents, TargetIDs, CustomPaths))
inline json::FieldTable JsonFields(const SkillInstallRequest*) {
  return {{"SkillID", {.name = "skill_id"}},     {"SkillIDs", {.name = "skill_ids"}},
          {"Content", {.name = "content"}},      {"Contents", {.name = "contents"}},
          {"TargetIDs", {.name = "target_ids"}}, {"CustomPaths", {.name = "custom_paths"}}};
}

// The outcome of one skill at one destination. Path stays empty when the destination or the id is
// refused, as no path is built then. Error is left out of the JSON when empty, so a successful
// item has no "error" key.
struct SkillInstallResultItem {
  std::string TargetID, TargetName, SkillID, Path;
  bool Success = false;
  std::string Error;
};
BOOST_DESCRIBE_STRUCT(SkillInstallResultItem, (), (TargetID, TargetName, SkillID, Path, Success, Error))
inline json::FieldTable JsonFields(const SkillInstallResultItem*) {
  return {{"TargetID", {.name = "target_id"}}, {"TargetName", {.name = "target_name"}},
          {"SkillID", {.name = "skill_id"}},   {"Path", {.name = "path"}},
          {"Success", {.name = "success"}},    {"Error", {.name = "error", .omit_empty = true}}};
}

// Total is the number of Results and equals Installed plus Failed; two skills at three
// destinations give 6.
struct SkillInstallResponse {
  int64_t Total = 0, Installed = 0, Failed = 0;
  std::vector<SkillInstallResultItem> Results;
};
BOOST_DESCRIBE_STRUCT(SkillInstallResponse, (), (Total, Installed, Failed, Results))
inline json::FieldTable JsonFields(const SkillInstallResponse*) {
  return {{"Total", {.name = "total"}},
          {"Installed", {.name = "installed"}},
          {"Failed", {.name = "failed"}},
          {"Results", {.name = "results"}}};
}

// Keeps a failed resolution instead of dropping the destination, so that Install can report the
// reason against each skill.
struct TargetDest {  // targetDest
  std::string targetID, targetName;
  Result<std::string> baseDir;
};

// stat follows links, so a link to a filled file counts. A missing file, a directory and an empty
// file do not.
bool CheckFileNonEmpty(const std::string& file) {  // checkFileNonEmpty
  struct stat st;
  return ::stat(file.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && st.st_size > 0;
}

// A skill id is joined into paths: one plain element only.
bool PlainSkillID(std::string_view id) {
  // "." would name the base directory itself and ".." its parent. A NUL would cut the path short
  // where it is passed as a C string. The backslash is refused along with the slash: "a" passes,
  // "x/y" and "x\y" do not.
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\\') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

// Joins without checking the id; callers test PlainSkillID before they touch the file.
std::string SkillFile(const std::string& base, const std::string& id) { return path::Join({base, id, "SKILL.md"}); }

// Creates the missing parent directories and replaces an existing file's content. Expects a path
// made from a checked id.
Result<void> WriteSkill(const std::string& file, const std::string& content) {
  std::error_code ec;
  // A directory that already exists is no error, so a second install into the same place passes.
  std::filesystem::create_directories(path::Dir(file), ec);
  if (ec) return Fail("创建目录失败: " + ec.message());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing flushes the buffer, so a write that fails only then, as on a full disk, is still seen
  // by the test below. A failed open also leaves the stream in its failed state, so one test
  // covers open, write and close.
  out.close();
  if (!out) return Fail(Sprintf("写入文件失败: %s", std::strerror(errno)));
  return {};
}

}  // namespace

// Lists the whole table in its order, detected or not. Without a skill_id the file path stays
// empty and Installed false.
void SkillsAPI::Targets(http::ResponseWriter& w, http::Request& r) {
  if (r.method() != "GET") {
    http::WriteError(w, "不支持的请求方式", http::kStatusMethodNotAllowed);
    return;
  }
  const std::string skill(strings::TrimSpace(r.Query("skill_id")));
  const std::string home(environment_().Get("HOME"));
  // A pattern that cannot be resolved counts as a directory that is not there.
  auto dirAt = [&](const std::string& pattern) {
    Result<std::string> p = ResolveUserHomePath(pattern, home);
    return p && IsDirectory(*p);
  };
  SkillTargetsReply reply;
  for (const SkillAgentDef& d : SkillAgentDefs()) {
    SkillAgentTarget t{d.ID, d.Name, d.Category, d.DirPattern, "", d.Description, false, false, ""};
    Result<std::string> dir = ResolveUserHomePath(d.DirPattern, home);
    // Without a resolved path the reply shows the pattern itself, so the field is still readable.
    t.ResolvedDir = dir ? *dir : d.DirPattern;
    // The root alone is enough: an application that has "~/.cursor" but no "skills" below it yet
    // is detected, and Install creates the rest.
    t.EnvDetected = dirAt(d.EnvRootPattern) || (dir && IsDirectory(*dir));
    // Other names widen detection only. With just "~/.qianwen" present, qwen-office is detected
    // while its directory remains "~/.qwen/skills".
    for (const std::string& alt : d.AltEnvPatterns) t.EnvDetected = t.EnvDetected || dirAt(alt);
    if (!skill.empty() && dir) {
      t.FilePath = SkillFile(*dir, skill);
      // The id test comes first, so a file is looked up only for a plain id.
      t.Installed = PlainSkillID(skill) && CheckFileNonEmpty(t.FilePath);
    }
    reply.targets.push_back(std::move(t));
  }
  reply.embedded_skill_ids = adminui::EmbeddedSkillIDs();
  httpx::WriteJSON(w, reply);
}

// Validates the request as a whole, then writes each skill to each destination. Once there is a
// skill and a destination the reply is a JSON report, even if each item in it failed.
void SkillsAPI::Install(http::ResponseWriter& w, http::Request& r) {
  if (r.method() != "POST") {
    http::WriteError(w, "不支持的请求方式", http::kStatusMethodNotAllowed);
    return;
  }
  SkillInstallRequest req;
  if (!httpx::ReadJSON(w, r, req)) return;
  // The set drops repeats after trimming and fixes the order of the results: " b ", "a" and "b"
  // become "a", "b".
  std::set<std::string> skills;
  auto add = [&](std::string_view id) {
    std::string t(strings::TrimSpace(id));
    if (!t.empty()) skills.insert(std::move(t));
  };
  add(req.SkillID);
  for (const std::string& id : req.SkillIDs) add(id);
  if (skills.empty()) {
    http::WriteError(w, "缺少待安装的 skill_id 或 skill_ids", http::kStatusBadRequest);
    return;
  }
  const std::string home(environment_().Get("HOME"));
  std::vector<TargetDest> dests;
  // An id that matches no row is passed over; it leads to a refusal only when no destination
  // remains at all.
  for (const std::string& raw : req.TargetIDs) {
    const std::string id(strings::TrimSpace(raw));
    for (const SkillAgentDef& d : SkillAgentDefs()) {
      if (d.ID == id) dests.push_back({d.ID, d.Name, ResolveUserHomePath(d.DirPattern, home)});
    }
  }
  for (const std::string& raw : req.CustomPaths) {
    const std::string p(strings::TrimSpace(raw));
    if (p.empty()) continue;
    // Custom folders share the id "custom", so the name carries the path to tell them apart.
    dests.push_back({"custom", "自定义目录 (" + p + ")", ResolveUserHomePath(p, home)});
  }
  if (dests.empty()) {
    http::WriteError(w, "未选择任何安装目标（target_ids 或 custom_paths）", http::kStatusBadRequest);
    return;
  }

  SkillInstallResponse reply;
  for (const std::string& skill : skills) {
    std::string content;
    if (auto it = req.Contents.find(skill); it != req.Contents.end()) content = it->second;
    // The skill's own text comes first, then the shared one, then the embedded one. The shared
    // text is used for a single skill only, as it would otherwise be written under several ids.
    // The count is of distinct ids: "a" sent in both fields is still one.
    if (content.empty() && skills.size() == 1) content = req.Content;
    if (content.empty()) content = std::string(adminui::GetEmbeddedSkill(skill).first);
    const bool valid_id = PlainSkillID(skill);
    // Only the test trims; the content itself is written byte for byte.
    const bool blank = strings::TrimSpace(content).empty();
    for (const TargetDest& d : dests) {
      SkillInstallResultItem item{d.targetID, d.targetName, skill, "", false, ""};
      // The destination's error is reported before the skill's, and an invalid id before empty
      // content. No path is built until both the destination and the id have passed.
      if (!d.baseDir) {
        item.Error = d.baseDir.error().message();
      } else if (!valid_id) {
        item.Error = Sprintf("技能 id %q 非法", skill);
      } else {
        // Set before the content is tested, so that empty content and a failed write still show
        // where the file would be.
        item.Path = SkillFile(*d.baseDir, skill);
        if (blank) {
          item.Error = Sprintf("技能 %s 内容为空且未在系统内嵌中找到", skill);
        } else if (Result<void> ok = WriteSkill(item.Path, content); !ok) {
          item.Error = ok.error().message();
        } else {
          item.Success = true;
        }
      }
      (item.Success ? reply.Installed : reply.Failed)++;
      // The item is moved away here, so its Success must be counted before this.
      reply.Results.push_back(std::move(item));
    }
  }
  reply.Total = static_cast<int64_t>(reply.Results.size());
  httpx::WriteJSON(w, reply);
}

}  // namespace tavik::server
