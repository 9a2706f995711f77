// The built-in skill documents are true to the service: their front matter
// reads, they name only the service's tools, their sample VSX passes the
// validator, and the reference checker of the creative-analysis document
// accepts the sample and names the broken reference of an altered copy.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "adminui/skills.h"
#include "base/file.h"
#include "base/strings.h"
#include "platform/process/process.h"
#include "tests/support/programs.h"
#include "vsx/doc.h"

namespace tavik::adminui {
namespace {

// The service's MCP tools, as clients list them.
const std::set<std::string> kTools = {"index_folder", "index_status", "list_videos", "search",
                                      "search_by_image", "get_video", "get_frames", "remove_video",
                                      "get_video_source", "find_similar", "get_frequent_clips", "download_clip"};

// The bodies of the fenced blocks of one language, in order.
std::vector<std::string> Fenced(std::string_view doc, std::string_view lang) {
  std::vector<std::string> out;
  const std::string open = "```" + std::string(lang) + "\n";
  for (size_t at = doc.find(open); at != std::string_view::npos; at = doc.find(open, at)) {
    const size_t body = at + open.size();
    const size_t end = doc.find("\n```", body);
    if (end == std::string_view::npos) break;
    out.emplace_back(doc.substr(body, end - body + 1));
    at = end + 4;
  }
  return out;
}

// Every `word` in backticks that reads like a tool name of this service.
std::vector<std::string> ToolLikeNames(std::string_view doc) {
  std::vector<std::string> out;
  for (size_t at = doc.find('`'); at != std::string_view::npos;) {
    size_t end = doc.find('`', at + 1);
    if (end == std::string_view::npos) break;
    std::string word(doc.substr(at + 1, end - at - 1));
    for (std::string_view verb : {"index_", "list_", "get_", "search", "find_", "remove_", "download_"}) {
      if (word.starts_with(verb) && word.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") == std::string::npos) {
        out.push_back(word);
        break;
      }
    }
    at = doc.find('`', end + 1);
  }
  return out;
}

TEST(SkillDocsTest, FrontMatterToolsAndSampleVSX) {
  for (const std::string& id : EmbeddedSkillIDs()) {
    SCOPED_TRACE(id);
    const std::string doc(GetEmbeddedSkill(id).first);
    ASSERT_TRUE(doc.starts_with("---\n"));
    const size_t end = doc.find("\n---\n", 4);
    ASSERT_NE(end, std::string::npos);
    std::string name, description;
    for (const std::string& line : strings::Split(doc.substr(4, end - 4), "\n")) {
      if (line.starts_with("name: ")) name = line.substr(6);
      if (line.starts_with("description: ")) description = line.substr(13);
    }
    EXPECT_EQ(name, id);
    EXPECT_FALSE(strings::TrimSpace(description).empty());

    const std::vector<std::string> named = ToolLikeNames(doc);
    EXPECT_FALSE(named.empty());
    for (const std::string& tool : named) EXPECT_TRUE(kTools.contains(tool)) << tool;

    const std::vector<std::string> samples = Fenced(doc, "xml");
    ASSERT_FALSE(samples.empty());
    for (const std::string& xml : samples) {
      Result<vsx::Doc> parsed = vsx::Parse(xml);
      EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error().message());
    }
  }
  // The workbench document lists every tool.
  std::set<std::string> listed;
  for (const std::string& t : ToolLikeNames(GetEmbeddedSkill("tavik-creative-analysis").first)) listed.insert(t);
  EXPECT_EQ(listed, kTools);
}

TEST(SkillDocsTest, TheReferenceCheckerJudgesTheSample) {
  const std::string doc(GetEmbeddedSkill("tavik-creative-analysis").first);
  const std::vector<std::string> scripts = Fenced(doc, "python");
  const std::vector<std::string> samples = Fenced(doc, "xml");
  ASSERT_EQ(scripts.size(), 1u);
  ASSERT_FALSE(samples.empty());
  testsupport::TempDir dir;
  ASSERT_TRUE(WriteFile(dir.Join("check.py"), scripts[0]).has_value());
  ASSERT_TRUE(WriteFile(dir.Join("good.vsx"), samples[0]).has_value());
  std::string broken = samples[0];
  const size_t at = broken.find("refs=\"runner shoe\"");
  ASSERT_NE(at, std::string::npos);
  broken.replace(at, 18, "refs=\"runner ghost\"");
  ASSERT_TRUE(vsx::Parse(broken).has_value() == false);  // the validator refuses it too
  ASSERT_TRUE(WriteFile(dir.Join("broken.vsx"), broken).has_value());

  auto run = [&](const std::string& file) {
    return process::Run({.program = "/usr/bin/python3", .args = {dir.Join("check.py"), dir.Join(file)},
                         .output = process::Output::kCombined},
                        Context().WithTimeout(std::chrono::minutes(1)));
  };
  process::Outcome good = run("good.vsx");
  EXPECT_TRUE(good.ok()) << good.stdout_text;
  EXPECT_EQ(good.stdout_text, "OK\n");
  process::Outcome bad = run("broken.vsx");
  EXPECT_EQ(bad.exit_code, 1) << bad.stdout_text;
  EXPECT_NE(bad.stdout_text.find("镜头 sh001 的 action 引用了未登记的资产 ghost"), std::string::npos) << bad.stdout_text;
}

}  // namespace
}  // namespace tavik::adminui
