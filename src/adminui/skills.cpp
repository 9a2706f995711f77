/*
 * Finds skill documents in the embedded file list and lists their ids. Both functions use the same
 * prefix, suffix and PlainName check, so an id from the list can be looked up again. The lookup
 * returns a view of the embedded text, not a copy.
 */
#include "adminui/skills.h"

#include <algorithm>

#include "base/embedded.h"

namespace tavik::embedded {
extern const std::vector<File> adminui_skills;
}  // namespace tavik::embedded

namespace tavik::adminui {

namespace {

constexpr std::string_view kSkillPrefix = "web/skills/";
constexpr std::string_view kFile = "/SKILL.md";

bool PlainName(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\\') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

}  // namespace

std::pair<std::string_view, bool> GetEmbeddedSkill(std::string_view id) {
  if (!PlainName(id)) return {"", false};
  const std::string name = std::string(kSkillPrefix) + std::string(id) + std::string(kFile);
  for (const embedded::File& f : embedded::adminui_skills) {
    if (f.name == name) return {f.data, true};
  }
  return {"", false};
}

std::vector<std::string> EmbeddedSkillIDs() {
  std::vector<std::string> ids;
  for (const embedded::File& f : embedded::adminui_skills) {
    std::string_view n = f.name;
    if (!n.starts_with(kSkillPrefix) || !n.ends_with(kFile)) continue;
    n.remove_prefix(kSkillPrefix.size());
    n.remove_suffix(kFile.size());
    // "web/skills/vsx-render/SKILL.md" has become "vsx-render" here; a deeper
    // "web/skills/a/b/SKILL.md" leaves "a/b", which is refused.
    if (PlainName(n)) ids.emplace_back(n);
  }
  std::sort(ids.begin(), ids.end());
  // unique drops only equal neighbours, so it needs the sort first.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace tavik::adminui
