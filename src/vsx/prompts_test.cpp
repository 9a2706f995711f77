/*
 * Pins the prompt texts against golden files and checks how model replies are read back. The
 * prompt tests share kShotLines and kDialogue, so a change to either means new golden files. The
 * parser tests are mostly tables of reply and expected value, with nullopt for a refused reply:
 * prose or a code fence around the JSON is accepted, a known member of the wrong type is not. The
 * last test turns free text into plain ids.
 */
#include "vsx/internal/prompts.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "config/frameworks.h"
#include "vsx/test_docs.h"

namespace tavik::vsx::internal {
namespace {

using testing::Golden;

// The material of the golden prompts in testdata/prompts: a shot line with
// several members, one with an escaped quote, one with the id alone, and a
// blank dialogue line between two others.
const std::vector<std::string> kShotLines = {
    R"({"id":"sh001","subject":"穿红衣的女人站在厨房","action":"切菜","camera":"固定","shot_size":"中景"})",
    R"({"id":"sh002","description":"窗外下着雨，桌上有一杯\"热茶\""})",
    R"({"id":"sh003"})",
};
// The % in the last line would come out damaged if the text were treated as a format string. The
// blank line must keep its index, or the lines after it would shift.
const std::vector<std::string> kDialogue = {
    "0.00-2.50 大家好，欢迎来到我的厨房",
    "2.50-3.10 ",
    "3.10-6.25 今天做100%好吃的红烧肉",
};

TEST(PromptsTest, ShotVisionPromptIsTheGoldenText) {
  EXPECT_EQ(kShotVisionPrompt, Golden("prompts/shot_vision.txt"));
  // 1.25 is exact in binary, so rounding to one decimal is a tie, which goes to the even digit and
  // gives 1.2.
  EXPECT_EQ(Sprintf(kPlainShotFormat, 1.25, 7.0),
            "用中文两三句话客观描述这段画面（覆盖 1.2–7.0 秒）：主体、动作、场景。只描述真实存在的内容。");
}

TEST(PromptsTest, SummaryPromptIsTheGoldenText) {
  EXPECT_EQ(summaryPrompt(kShotLines, kDialogue), Golden("prompts/summary.txt"));
  const std::vector<std::string> one_shot(kShotLines.begin(), kShotLines.begin() + 1);
  // An empty dialogue takes the short branch that prints 无 in place of the list.
  EXPECT_EQ(summaryPrompt(one_shot, {}), Golden("prompts/summary_no_dialogue.txt"));
}

TEST(PromptsTest, AnalysisPromptOfEveryBuiltInFrameworkIsTheGoldenText) {
  const std::vector<config::DescribeFramework> builtins = config::BuiltinFrameworks();
  // A new built-in framework fails here until the count is raised, and it also needs a golden file
  // named after its ID.
  ASSERT_EQ(builtins.size(), 3u);
  for (const config::DescribeFramework& f : builtins) {
    SCOPED_TRACE(f.ID);
    EXPECT_EQ(analysisPrompt(f, kShotLines, kDialogue), Golden("prompts/analysis_" + f.ID + ".txt"));
  }
}

TEST(PromptsTest, AnalysisPromptOfACustomFrameworkKeepsHintsAsStoredAndListsBlankOnesBare) {
  // The %s in the name must come through unchanged. The first hint keeps its outer spaces, while
  // the hint of three spaces and the empty one leave just the key.
  const config::DescribeFramework custom{
      .ID = "mine",
      .Name = "我的 %s 框架",
      .Dimensions = {{"钩子", " 开头三秒 "}, {"节奏", "   "}, {"结尾", ""}},
  };
  const std::vector<std::string> one_shot(kShotLines.begin(), kShotLines.begin() + 1);
  EXPECT_EQ(analysisPrompt(custom, one_shot, {}), Golden("prompts/analysis_custom.txt"));
}

struct ExtractCase {
  std::string name;
  std::string reply;
  std::optional<std::string> want;
};

TEST(ExtractJSONTest, TakesTheSpanFromTheFirstBraceToTheLastWhenItIsOneValue) {
  // The span must be a single JSON value. Two objects yield a span holding both, and so fail; a }
  // inside a string does no harm, as the last } decides where the span ends.
  const ExtractCase cases[] = {
      {"bare", R"({"a":1})", R"({"a":1})"},
      {"blanks around", " \n\t{\"a\": [1, 2]}\n ", R"({"a": [1, 2]})"},
      {"code fence with prose",
       "好的，结果如下：\n```json\n{\"subject\": \"猫\"}\n```\n希望有帮助。",
       R"({"subject": "猫"})"},
      {"nested braces", R"(x {"a":{"b":"}"}} y)", R"({"a":{"b":"}"}})"},
      {"two objects", R"({"a":1} {"b":2})", std::nullopt},
      {"truncated", R"({"subject":"猫","action":"跳)", std::nullopt},
      {"prose", "画面里一只猫跳上沙发。", std::nullopt},
      {"closing brace before the opening", "} 然后 {", std::nullopt},
      {"only an opening brace", "{", std::nullopt},
      {"braces around prose", "{猫}", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const ExtractCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extractJSON(c.reply), c.want);
  }
}

struct VisionCase {
  std::string name;
  std::string reply;
  std::optional<shotVision> want;
};

TEST(ParseShotVisionTest, DecodesLenientlyAndRejectsWrongTypes) {
  // Keys match by case folding, so U+017F, the long s, counts as s. A null leaves its field empty.
  // When a key comes twice in different spellings, the later one replaces the earlier, here 暖 over
  // 冷. One known member of the wrong type rejects the whole reply.
  const VisionCase cases[] = {
      {"every member",
       R"({"subject":"女人","action":"切菜","camera":"固定","shot_size":"中景",)"
       R"("on_screen_text":"欢迎","mood":"温馨","elements":"刀,砧板","description":"她在切菜"})",
       shotVision{"女人", "切菜", "固定", "中景", "欢迎", "温馨", "刀,砧板", "她在切菜"}},
      {"fenced with prose", "结果：\n```json\n{\"subject\":\"猫\"}\n```", shotVision{.Subject = "猫"}},
      {"keys in any letter case", R"({"Subject":"猫","SHOT_SIZE":"特写","On_Screen_Text":"喵"})",
       shotVision{.Subject = "猫", .ShotSize = "特写", .OnScreenText = "喵"}},
      {"keys folded beyond ASCII", "{\"\u017fubject\":\"猫\"}", shotVision{.Subject = "猫"}},
      {"unknown members and null ignored",
       R"({"subject":null,"action":"跑","confidence":0.9,"extra":{"x":[1]}})",
       shotVision{.Action = "跑"}},
      {"the later of two spellings wins", R"({"mood":"冷","Mood":"暖"})", shotVision{.Mood = "暖"}},
      {"empty object", "{}", shotVision{}},
      {"elements as a list", R"({"subject":"猫","elements":["沙发","猫"]})", std::nullopt},
      {"a number for a text", R"({"camera":1})", std::nullopt},
      {"a huge number for a text", R"({"camera":1e999})", std::nullopt},
      {"a boolean for a text", R"({"mood":true})", std::nullopt},
      {"two objects", R"({"subject":"猫"}{"subject":"狗"})", std::nullopt},
      {"truncated", R"({"subject":"猫)", std::nullopt},
      {"prose", "一只猫。", std::nullopt},
  };
  for (const VisionCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseShotVision(c.reply), c.want);
  }
}

TEST(ParseOutlineTest, DecodesEveryMember) {
  const std::string reply = R"(```json
{
  "title": "厨房日常", "logline": "一人做饭", "genre": "vlog", "language": "zh", "tags": "美食,家常",
  "style_visual": "暖色", "style_camera": "手持", "style_negative": "水印",
  "characters": [{"id": "Chef Li", "name": "李师傅", "appearance": "红衣", "voice": "低沉"}, null],
  "locations": [{"id": "kitchen", "Name": "厨房", "description": "小厨房"}],
  "props": [{"id": "knife", "name": "菜刀", "description": "不锈钢"}],
  "scenes": [{"id": "sc1", "title": "备菜", "shot_ids": ["sh001", "sh002"]}],
  "shot_refs": {"sh001": ["chef", "knife"], "sh002": null},
  "speaker_map": {"0": "chef", "2": ""},
  "shot_text": {"sh001": "她开始切菜"}
}
```)";
  Outline want;
  want.Title = "厨房日常";
  want.Logline = "一人做饭";
  want.Genre = "vlog";
  want.Language = "zh";
  want.Tags = "美食,家常";
  want.StyleVisual = "暖色";
  want.StyleCamera = "手持";
  want.StyleNegative = "水印";
  // A null in the list becomes an empty entry instead of being dropped, and the id "Chef Li" is
  // kept as the model wrote it; parseOutline does not clean ids.
  want.Characters = {{"Chef Li", "李师傅", "红衣", "低沉"}, {}};
  want.Locations = {{"kitchen", "厨房", "小厨房"}};
  want.Props = {{"knife", "菜刀", "不锈钢"}};
  want.Scenes = {{"sc1", "备菜", {"sh001", "sh002"}}};
  // A null list still creates the key, with nothing in it.
  want.ShotRefs = {{"sh001", {"chef", "knife"}}, {"sh002", {}}};
  want.SpeakerMap = {{"0", "chef"}, {"2", ""}};
  want.ShotText = {{"sh001", "她开始切菜"}};
  EXPECT_EQ(parseOutline(reply), want);
}

TEST(ParseOutlineTest, AcceptsAnEmptyObjectAndRejectsWrongTypesAnywhere) {
  EXPECT_EQ(parseOutline("{}"), Outline{});
  EXPECT_EQ(parseOutline(R"({"characters": null, "shot_text": null})"), Outline{});
  // The wrong type sits at different depths, down to one number inside shot_ids; the last two
  // replies hold no single JSON value at all.
  const std::string rejected[] = {
      R"({"title": ["a"]})",
      R"({"characters": {"id": "a"}})",
      R"({"characters": [{"id": 7}]})",
      R"({"characters": ["chef"]})",
      R"({"scenes": [{"id": "sc1", "shot_ids": "sh001"}]})",
      R"({"scenes": [{"id": "sc1", "shot_ids": [1]}]})",
      R"({"shot_refs": {"sh001": "chef"}})",
      R"({"speaker_map": {"0": 1}})",
      R"({"shot_text": ["sh001"]})",
      R"({"title": "a"} {"title": "b"})",
      "没有结果",
  };
  for (const std::string& reply : rejected) {
    SCOPED_TRACE(reply);
    EXPECT_EQ(parseOutline(reply), std::nullopt);
  }
}

TEST(ParseAnalysisTest, NeedsAnObjectOfTextsUnderAnalysis) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    std::string reply;
    std::optional<Map> want;
  };
  // An empty analysis object is accepted, but a missing or null one is not. A null text under a
  // dimension becomes an empty text. The later ANALYSIS null overrides the valid object before it,
  // so that reply fails.
  const Case cases[] = {
      {R"({"analysis": {"主题": "做饭", "亮点": "刀工"}})", Map{{"主题", "做饭"}, {"亮点", "刀工"}}},
      {"分析如下：{\"Analysis\": {\"主题\": \"做饭\"}, \"note\": 1}", Map{{"主题", "做饭"}}},
      {R"({"analysis": {}})", Map{}},
      {R"({"analysis": {"主题": null}})", Map{{"主题", ""}}},
      {R"({"analysis": null})", std::nullopt},
      {R"({"analysis": {"主题": "做饭"}, "ANALYSIS": null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"主题": "做饭"})", std::nullopt},
      {R"({"analysis": ["做饭"]})", std::nullopt},
      {R"({"analysis": {"主题": ["做饭"]}})", std::nullopt},
      {R"({"analysis": {"主题": 3}})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(parseAnalysis(c.reply), c.want);
  }
}

TEST(SanitizeIDTest, KeepsLowerCaseASCIILettersDigitsUnderscoresAndHyphens) {
  struct Case {
    std::string value, want;
  };
  // Characters outside the allowed set are dropped, not replaced, so "a.b/c" gives abc. If none is
  // left, the fallback c1 is returned. Lower-casing covers Unicode and comes before the filter,
  // which is why the Kelvin sign ends up as k.
  const Case cases[] = {
      {"chef", "chef"},
      {"  Chef Li-2  ", "chefli-2"},
      {"Main_Hall", "main_hall"},
      {"李师傅", "c1"},
      {"   ", "c1"},
      {"", "c1"},
      {"李 Li 师傅", "li"},
      {"Café", "caf"},
      {"\u212Aitchen", "kitchen"},  // KELVIN SIGN lower-cases to k
      {"\u0130D", "id"},            // dotted capital I lower-cases to i
      {"ＡＢ", "c1"},                // full-width letters are not ASCII
      {"a.b/c", "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(sanitizeID(c.value, "c1"), c.want);
  }
}

}  // namespace
}  // namespace tavik::vsx::internal
