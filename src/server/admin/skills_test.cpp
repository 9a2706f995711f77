/*
 * Runs the two skill endpoints by direct calls, with recorded replies and a temporary directory as
 * HOME. The install test is a table: each case posts one body, then compares status, counts, error
 * texts and the files found on disk. The targets test lays out a few application directories first
 * and reads the detection flags back from the JSON. Each install case gets a fresh directory, so
 * files written by one cannot satisfy another.
 */
#include "server/admin/skills.h"

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "adminui/skills.h"
#include "base/file.h"
#include "platform/http/testing/recorder.h"
#include "platform/http/testing/request.h"
#include "platform/json/parse.h"
#include "tests/support/must.h"
#include "tests/support/programs.h"

namespace tavik::server {
namespace {

namespace fs = std::filesystem;
using http::testing::MakeRequest;
using http::testing::Recorder;
using testsupport::Must;

// Status and body must be given for each case; the counts, errors and files default to none.
// want_error is compared only for a status other than 200, the fields after it only for 200.
struct InstallCase {
  std::string name;
  std::string body;
  // False leaves HOME out of the environment; the temporary directory still exists and is
  // reachable through "$T".
  bool has_home = true;
  int want_status;
  std::string want_error = {};  // the refusal's body
  int want_installed = 0, want_failed = 0;
  // Order follows the reply: skills sorted by id, then destinations, known applications before
  // custom folders. So ".." comes before "x/y".
  std::vector<std::string> want_errors = {};  // each failed item's error, in order
  std::map<std::string, std::string> want_files = {};  // below HOME: content
};

TEST(SkillsInstallTest, WritesEachSkillToEachTargetOrSaysWhyNot) {
  // Taken from the embedded set at run time, so the test does not depend on a particular skill
  // being shipped.
  const std::string embedded = adminui::EmbeddedSkillIDs().at(0);
  const std::string embedded_text(adminui::GetEmbeddedSkill(embedded).first);
  // An empty embedded text would make the fallback case below fail for the wrong reason.
  ASSERT_FALSE(embedded_text.empty());
  const std::vector<InstallCase> cases = {
      {.name = "OtherMethod", .body = "", .want_status = 405, .want_error = "不支持的请求方式\n"},
      {.name = "NoSkill", .body = R"({"skill_ids":[" "],"target_ids":["claude"]})", .want_status = 400,
       .want_error = "缺少待安装的 skill_id 或 skill_ids\n"},
      {.name = "NoTarget", .body = R"({"skill_id":"a","target_ids":["nobody"],"custom_paths":[" "]})",
       .want_status = 400, .want_error = "未选择任何安装目标（target_ids 或 custom_paths）\n"},
      // One skill may take the shared content; a custom path is below HOME.
      {.name = "SharedContentToTwoTargets",
       .body = R"({"skill_id":" a ","content":"A!","target_ids":[" claude"],"custom_paths":["~/mine"]})",
       .want_status = 200, .want_installed = 2,
       .want_files = {{".claude/skills/a/SKILL.md", "A!"}, {"mine/a/SKILL.md", "A!"}}},
      // With two skills the shared content goes to neither: each takes its
      // own, else the embedded one, else fails as empty.
      {.name = "PerSkillContentThenEmbedded",
       .body = R"({"skill_ids":["b",")" + embedded + R"(","c"],"content":"shared","contents":{"b":"B!"},)"
               R"("target_ids":["cursor"]})",
       .want_status = 200, .want_installed = 2, .want_failed = 1,
       .want_errors = {"技能 c 内容为空且未在系统内嵌中找到"},
       .want_files = {{".cursor/skills/b/SKILL.md", "B!"}, {".cursor/skills/" + embedded + "/SKILL.md", embedded_text}}},
      // An id is one plain path element.
      {.name = "IdThatLeavesItsDirectory",
       .body = R"({"skill_ids":["..","x/y"],"content":"x","contents":{"..":"x","x/y":"x"},"target_ids":["claude"]})",
       .want_status = 200, .want_failed = 2, .want_errors = {R"(技能 id ".." 非法)", R"(技能 id "x/y" 非法)"}},
      // Without a home only an absolute path is a place.
      {.name = "NoHome", .body = R"({"skill_id":"a","content":"A","target_ids":["claude"],"custom_paths":["$T/abs"]})",
       .has_home = false, .want_status = 200, .want_installed = 1, .want_failed = 1,
       .want_errors = {"无法确定用户主目录"}, .want_files = {{"abs/a/SKILL.md", "A"}}},
  };
  for (const InstallCase& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    // Resolves links in the temporary path, so the home is one canonical spelling.
    const std::string home = fs::canonical(dir.path()).string();
    // Captures by reference: both the case and home outlive the api, which reads the environment
    // during the call.
    SkillsAPI api([&] { return c.has_home ? Environment{{"HOME", home}} : Environment{}; });
    std::string body = c.body;  // "$T": the temporary directory
    // Replaces the first "$T" only, so a case may use it once.
    if (size_t at = body.find("$T"); at != std::string::npos) body.replace(at, 2, home);
    Recorder w;
    // The case's name picks the method: renaming "OtherMethod" would turn it into a POST with an
    // empty body.
    api.Install(w, *MakeRequest({.method = c.name == "OtherMethod" ? "GET" : "POST",
                                 .target = "/api/skills/install", .body = body, .json = true}));
    // Stops the test on a wrong status, as a refusal's plain text could not be parsed as JSON
    // below.
    ASSERT_EQ(w.status(), c.want_status) << w.body;
    if (c.want_status != 200) {
      EXPECT_EQ(w.body, c.want_error);
      continue;
    }
    json::Value v = Must(json::Parse(w.body));
    EXPECT_EQ(v.Find("installed")->ToInt64(), c.want_installed) << w.body;
    EXPECT_EQ(v.Find("failed")->ToInt64(), c.want_failed) << w.body;
    // Ties the three counters together: one installed and one failed must give a total of 2.
    EXPECT_EQ(v.Find("total")->ToInt64(), c.want_installed + c.want_failed);
    std::vector<std::string> errors;
    for (const json::Value& item : *v.Find("results")->if_array()) {
      // Successful items carry no "error" key, so this gathers the failures alone.
      if (const json::Value* e = item.Find("error")) errors.emplace_back(e->AsString());
    }
    EXPECT_EQ(errors, c.want_errors) << w.body;
    for (const auto& [rel, content] : c.want_files) {
      // Reads from disk, so a reply that claims success without the right content fails here.
      EXPECT_EQ(Must(ReadFile(home + "/" + rel)), content) << rel;
    }
  }
}

// Covers each way to be detected: by the skills directory, by the root alone and by another name,
// with kimi as the one that is absent.
TEST(SkillsTargetsTest, DetectsApplicationsAndInstalledSkillsBelowHome) {
  testsupport::TempDir dir;
  const std::string home = fs::canonical(dir.path()).string();
  fs::create_directories(home + "/.cursor");                // the application, no skills yet
  fs::create_directories(home + "/.qianwen");               // another name of one
  fs::create_directories(home + "/.claude/skills/s");
  // The file needs at least one byte, since an empty SKILL.md does not count as installed.
  ASSERT_TRUE(WriteFile(home + "/.claude/skills/s/SKILL.md", "x").has_value());
  SkillsAPI api([&] { return Environment{{"HOME", home}}; });
  Recorder w;
  // "%20s%20" decodes to " s "; the file is found only if the handler trims the id.
  api.Targets(w, *MakeRequest({.target = "/api/skills/targets?skill_id=%20s%20"}));
  ASSERT_EQ(w.status(), 200) << w.body;
  json::Value v = Must(json::Parse(w.body));
  std::map<std::string, const json::Value*> by_id;
  // The map holds pointers into v, which must stay alive and unchanged while they are used.
  for (const json::Value& t : *v.Find("targets")->if_array()) by_id[std::string(t.Find("id")->AsString())] = &t;
  // An unknown id throws from at(), which fails the test instead of reading as false.
  const auto flag = [&](const std::string& id, const char* key) { return *by_id.at(id)->Find(key)->if_bool(); };
  EXPECT_TRUE(flag("claude", "env_detected"));
  EXPECT_TRUE(flag("claude", "installed"));
  EXPECT_EQ(by_id.at("claude")->Find("file_path")->AsString(), home + "/.claude/skills/s/SKILL.md");
  EXPECT_EQ(by_id.at("claude")->Find("resolved_dir")->AsString(), home + "/.claude/skills");
  EXPECT_TRUE(flag("cursor", "env_detected"));
  EXPECT_FALSE(flag("cursor", "installed"));
  EXPECT_TRUE(flag("qwen-office", "env_detected"));
  EXPECT_FALSE(flag("kimi", "env_detected"));

  // A separate recorder, so that the refusal is not mixed with the first reply.
  Recorder refused;
  api.Targets(refused, *MakeRequest({.method = "POST", .target = "/api/skills/targets"}));
  EXPECT_EQ(refused.status(), 405);
}

}  // namespace
}  // namespace tavik::server
