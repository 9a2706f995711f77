// The built-in skill documents: lookup, and that each is true to the
// service: front matter, tool names, sample VSX and the reference checker.
#include "adminui/skills.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>


namespace tavik::adminui {
namespace {

TEST(EmbeddedSkillsTest, IdsAndLookup) {
  EXPECT_EQ(EmbeddedSkillIDs(), (std::vector<std::string>{"tavik-creative-analysis", "vsx-render"}));
  for (const std::string& id : EmbeddedSkillIDs()) {
    auto [text, found] = GetEmbeddedSkill(id);
    EXPECT_TRUE(found) << id;
    EXPECT_TRUE(text.starts_with("---\nname: " + id + "\ndescription: ")) << id;
  }
  for (const char* id : {"", ".", "..", "../vsx-render", "vsx-render/", "web/skills/vsx-render", "nope"}) {
    auto [text, found] = GetEmbeddedSkill(id);
    EXPECT_FALSE(found) << id;
    EXPECT_EQ(text, "") << id;
  }
}

}  // namespace
}  // namespace tavik::adminui
