// The skill documents built into the executable, from web/skills/<id>/SKILL.md.
//
//   auto [text, found] = adminui::GetEmbeddedSkill("vsx-render");
//   std::vector<std::string> ids = adminui::EmbeddedSkillIDs();
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavik::adminui {

// The document of the skill, and true; "" and false when there is none.
// An id that is not one plain name ("..", "a/b", "") finds nothing.
[[nodiscard]] std::pair<std::string_view, bool> GetEmbeddedSkill(std::string_view id);

// The ids of the built-in skills in ascending order.
[[nodiscard]] std::vector<std::string> EmbeddedSkillIDs();

}  // namespace tavik::adminui
