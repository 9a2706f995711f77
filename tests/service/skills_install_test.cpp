// The skill installer on a temporary home.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "adminui/skills.h"
#include "base/file.h"
#include "base/format.h"
#include "platform/json/parse.h"
#include "tests/service/service_fixture.h"
#include "tests/service/wire_client.h"

namespace tavik::testservice {
namespace {

namespace fs = std::filesystem;

// Exercises the skill install and target listing routes over loopback HTTP, on a service whose
// environment holds just HOME, pointed at a temporary directory. A test posts a JSON body, then
// compares the per-destination results in the reply with what appeared on disk. Install expects
// status 200 even when a skill fails, because such failures are reported inside the results array;
// requests refused as a whole go through Post. SetUp must create the home directory and start the
// service before either is used.
class SkillsInstallTest : public testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.Join("home");
    fs::create_directories(home_);
    auto svc = Service::Start({.env = Environment{{"HOME", home_}}});
    ASSERT_TRUE(svc.has_value()) << svc.error().message();
    svc_ = std::move(*svc);
  }

  WireReply Post(const std::string& body) {
    return Exchange({.from = "", .to = "127.0.0.1", .port = svc_->port()},
                    Format({.method = "POST", .target = "/api/skills/install", .host = svc_->addr(), .body = body}));
  }
  // A wrong status is recorded without ending the test, and a body that does not parse comes back
  // as a default value.
  json::Value Install(const std::string& body) {
    WireReply r = Post(body);
    EXPECT_EQ(r.status, 200) << r.body;
    Result<json::Value> v = json::Parse(r.body);
    return v ? *v : json::Value();
  }
  // An absent field and one that is not a string both read as "", so comparing with "" does not
  // prove that the field is there.
  static std::string Text(const json::Value& v, std::string_view key) {
    const json::Value* f = v.Find(key);
    return f && f->is_string() ? std::string(f->AsString()) : "";
  }
  // Absent reads as false, so EXPECT_FALSE on a flag also passes when the reply lacks it.
  static bool Flag(const json::Value& v, std::string_view key) {
    const json::Value* f = v.Find(key);
    return f && f->if_bool() && *f->if_bool();
  }
  // There is no null check: the reply must hold a "results" array. The reference comes from v, so
  // v has to outlive it.
  static const json::Array& Results(const json::Value& v) { return *v.Find("results")->if_array(); }
  // The marker keeps a file that cannot be read apart from one that is empty.
  std::string Read(const std::string& p) {
    Result<std::string> t = ReadFile(p);
    return t ? *t : "<missing>";
  }

  // Declared ahead of svc_, so the service is destroyed before the directory object it works in.
  testsupport::TempDir dir_;
  std::string home_;
  std::unique_ptr<Service> svc_;
};

TEST_F(SkillsInstallTest, RefusalsBeforeAnyWrite) {
  struct Case {
    const char* body;
    const char* text;
  };
  // Blank ids count as no ids at all. In the second case an unknown target and blank entries leave
  // no destination, which refuses the whole request.
  for (const Case& c : {Case{R"({"skill_ids":[" ",""],"target_ids":["claude"]})", "缺少待安装的 skill_id 或 skill_ids\n"},
                        Case{R"({"skill_id":"vsx-render","target_ids":["nobody"," "],"custom_paths":["  "]})",
                             "未选择任何安装目标（target_ids 或 custom_paths）\n"}}) {
    SCOPED_TRACE(c.body);
    WireReply r = Post(c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, c.text);
  }
  // Checked after both refusals: not even a parent directory may have been created.
  EXPECT_TRUE(fs::is_empty(home_));
}

// The four requests share one home and earlier files stay there, so each request writes to
// destinations the others do not use.
TEST_F(SkillsInstallTest, ContentsContentAndBuiltIns) {
  // One skill with content: that text.
  json::Value v = Install(R"({"skill_id":"mine","content":"# mine\n","target_ids":["claude"]})");
  EXPECT_EQ(Read(home_ + "/.claude/skills/mine/SKILL.md"), "# mine\n");

  // Two skills with only content: each falls back to its built-in, and one
  // without a built-in fails at every destination.
  v = Install(R"({"skill_ids":["vsx-render","mine"],"content":"ignored","target_ids":["cursor"," kimi "]})");
  // Two skills at two targets make 4 items. Only vsx-render has a built-in, so 2 are installed and
  // the 2 for "mine" fail. The padded " kimi " still reaches .kimi.
  EXPECT_EQ(v.Find("total")->ToInt64(), 4);
  EXPECT_EQ(v.Find("installed")->ToInt64(), 2);
  EXPECT_EQ(Read(home_ + "/.cursor/skills/vsx-render/SKILL.md"), adminui::GetEmbeddedSkill("vsx-render").first);
  EXPECT_EQ(Read(home_ + "/.kimi/skills/vsx-render/SKILL.md"), adminui::GetEmbeddedSkill("vsx-render").first);
  int failures = 0;
  for (const json::Value& item : Results(v)) {
    if (Text(item, "skill_id") != "mine") continue;
    ++failures;
    EXPECT_EQ(Text(item, "error"), "技能 mine 内容为空且未在系统内嵌中找到");
    // A failed item still names the file it would have written.
    EXPECT_TRUE(Text(item, "path").ends_with("/mine/SKILL.md"));
  }
  EXPECT_EQ(failures, 2);

  // A contents entry of white space is used, found blank, and fails.
  v = Install(R"({"skill_id":"vsx-render","contents":{"vsx-render":"  \n"},"target_ids":["roo"]})");
  EXPECT_EQ(Text(Results(v)[0], "error"), "技能 vsx-render 内容为空且未在系统内嵌中找到");

  // Two skills, three destinations (a custom "~/" path among them).
  v = Install(R"({"skill_ids":["vsx-render","tavik-creative-analysis"],"target_ids":["agents","agents"],)"
              R"("custom_paths":[" ~/my skills "]})");
  // The repeated "agents" is not merged: 2 skills times 3 destinations is 6, where merging would
  // give 4.
  EXPECT_EQ(v.Find("total")->ToInt64(), 6);
  EXPECT_EQ(v.Find("failed")->ToInt64(), 0);
  EXPECT_EQ(Read(home_ + "/my skills/tavik-creative-analysis/SKILL.md"),
            adminui::GetEmbeddedSkill("tavik-creative-analysis").first);
  bool saw_custom = false;
  for (const json::Value& item : Results(v)) {
    if (Text(item, "target_id") == "custom") {
      saw_custom = true;
      // The name shows the custom path trimmed but with its "~", although the file went under the
      // real home.
      EXPECT_EQ(Text(item, "target_name"), "自定义目录 (~/my skills)");
    }
  }
  // Without this the loop above would pass on a reply with no custom item.
  EXPECT_TRUE(saw_custom);
}

TEST_F(SkillsInstallTest, SkillIdsThatAreNotOnePlainNameFail) {
  // These ids would change the destination path if they were joined to it as they are.
  for (const char* id : {"../../escape", "a/b", "..", "."}) {
    SCOPED_TRACE(id);
    json::Value v = Install(Sprintf(R"({"skill_id":%q,"content":"x","target_ids":["claude"]})", id));
    // A bad id is a failed item in a 200 reply, not a refusal of the request.
    ASSERT_EQ(Results(v).size(), 1u);
    EXPECT_FALSE(Flag(Results(v)[0], "success"));
    EXPECT_EQ(Text(Results(v)[0], "error"), Sprintf("技能 id %q 非法", id));
  }
  EXPECT_FALSE(fs::exists(dir_.Join("escape")));
  // The id is rejected before the target's skills directory is made.
  EXPECT_FALSE(fs::exists(home_ + "/.claude/skills"));
}

TEST_F(SkillsInstallTest, NoHomeDirectoryFailsTheItem) {
  // A second service with an empty environment, since the fixture's own has HOME set.
  auto svc = Service::Start({.env = Environment{}});
  ASSERT_TRUE(svc.has_value());
  WireReply r = Exchange({.from = "", .to = "127.0.0.1", .port = (*svc)->port()},
                         Format({.method = "POST", .target = "/api/skills/install", .host = (*svc)->addr(),
                                 .body = R"({"skill_id":"vsx-render","target_ids":["claude"],"custom_paths":["~/x","/abs/never"]})"}));
  ASSERT_EQ(r.status, 200);
  json::Value v = *json::Parse(r.body);
  // Both the claude target and "~/x" need a home directory, so both items carry the same error.
  EXPECT_EQ(Text(Results(v)[0], "error"), "无法确定用户主目录");
  EXPECT_EQ(Text(Results(v)[1], "error"), "无法确定用户主目录");
  // A "~" entry here would mean that the path had been used without expansion.
  EXPECT_FALSE(fs::exists(fs::current_path() / "~"));
}

TEST_F(SkillsInstallTest, Targets) {
  fs::create_directories(home_ + "/.qianwen");                 // only an alternative of qwen-office
  fs::create_directories(home_ + "/.claude/skills/vsx-render");
  ASSERT_TRUE(WriteFile(home_ + "/.claude/skills/vsx-render/SKILL.md", "x").has_value());
  fs::create_directories(home_ + "/.cursor/skills/vsx-render");
  ASSERT_TRUE(WriteFile(home_ + "/.cursor/skills/vsx-render/SKILL.md", "").has_value());
  fs::create_directories(home_ + "/.roo/skills");
  auto get = [&](std::string_view query) {
    WireReply r = Exchange({.from = "", .to = "127.0.0.1", .port = svc_->port()},
                           Format({.target = "/api/skills/targets" + std::string(query), .host = svc_->addr()}));
    EXPECT_EQ(r.status, 200);
    return *json::Parse(r.body);
  };
  // The encoded spaces around the id must be gone from the file_path checked below.
  json::Value v = get("?skill_id=%20vsx-render%20");
  const json::Array& targets = *v.Find("targets")->if_array();
  ASSERT_EQ(targets.size(), 18u);
  auto row = [&](std::string_view id) -> const json::Value& {
    for (const json::Value& t : targets) {
      if (Text(t, "id") == id) return t;
    }
    // An unknown id is recorded as a failure and yields an empty value, so the caller's check can
    // still run.
    static json::Value none;
    ADD_FAILURE() << id;
    return none;
  };
  EXPECT_EQ(Text(targets[0], "id"), "agents");
  EXPECT_EQ(Text(targets[17], "id"), "doubao-office");
  EXPECT_TRUE(Flag(row("qwen-office"), "env_detected"));
  EXPECT_FALSE(Flag(row("doubao-office"), "env_detected"));
  // The bare skills directory is enough for detection; no skill has to be in it.
  EXPECT_TRUE(Flag(row("roo"), "env_detected"));
  EXPECT_TRUE(Flag(row("claude"), "installed"));
  EXPECT_FALSE(Flag(row("cursor"), "installed"));  // empty file
  EXPECT_FALSE(Flag(row("kimi"), "installed"));
  EXPECT_EQ(Text(row("kimi"), "file_path"), home_ + "/.kimi/skills/vsx-render/SKILL.md");
  EXPECT_EQ(Text(row("kimi"), "resolved_dir"), home_ + "/.kimi/skills");
  EXPECT_EQ(Text(row("kimi"), "dir_pattern"), "~/.kimi/skills");
  const json::Array& ids = *v.Find("embedded_skill_ids")->if_array();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0].AsString(), "tavik-creative-analysis");

  // Assigning v replaces what targets, row and ids refer to, so none of them may be used from here
  // on.
  v = get("");
  for (const json::Value& t : *v.Find("targets")->if_array()) {
    // With no skill id there is no file to name, and even claude, which holds a skill, reads as
    // not installed.
    EXPECT_EQ(Text(t, "file_path"), "") << Text(t, "id");
    EXPECT_FALSE(Flag(t, "installed"));
  }
}

}  // namespace
}  // namespace tavik::testservice
