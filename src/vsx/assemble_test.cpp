/*
 * Checks the steps that join vision results, transcript segments and an outline into a document:
 * first the small number and text helpers, then assembleDoc as a whole. MakeVideo, MakeShot and
 * ThreeShots build one fixed input, a 30.004 s video cut at 10 and 20 s, and the assembleDoc tests
 * vary the outline, the segments or the video row around it. FindShot then looks a shot up by id
 * in whichever scene it landed. The tests set up no model, media tool or file, so each expected
 * value can be worked out from the inputs beside it.
 */
#include "vsx/internal/assemble.h"

#include <time.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "tests/support/process_state.h"
#include "vsx/test_docs.h"

namespace tavik::vsx::internal {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;

TEST(Round2Test, GivesHundredthsRoundingHalfUp) {
  EXPECT_EQ(round2(0), 0);
  EXPECT_EQ(round2(3.14159), 3.14);
  EXPECT_EQ(round2(2.675), 2.68);  // 267.49999... + 0.5 still reaches 268
  EXPECT_EQ(round2(7.9), 7.9);
  EXPECT_EQ(round2(0.004), 0);
  // The value is rounded once: 12.3449 lies below 12.345 and goes down, whereas rounding digit by
  // digit from the right would climb to 12.35.
  EXPECT_EQ(round2(12.3449), 12.34);
}

TEST(ShotSummaryLineTest, HoldsTheIdAndTheNonBlankMembersInTemplateOrder) {
  shotVision v;
  v.Description = "她在切菜";
  v.Elements = "刀,砧板";
  // Blankness decides only whether a member is written. This one is left out, while the subject
  // below keeps its surrounding spaces untrimmed.
  v.Mood = "  ";
  v.Subject = " 穿红衣的女人 ";
  v.Camera = "固定";
  EXPECT_EQ(shotSummaryLine("sh001", v),
            R"({"id":"sh001","subject":" 穿红衣的女人 ","camera":"固定","elements":"刀,砧板","description":"她在切菜"})");
  // A shot nobody described still gets a line, so every shot of the video appears in the prompts
  // built from these lines.
  EXPECT_EQ(shotSummaryLine("sh002", shotVision{}), R"({"id":"sh002"})");
  shotVision escapes;
  // Straight quotes, the backslash and control characters need JSON escapes; curly quotes, Chinese
  // text and <, & and > go through as they are.
  escapes.OnScreenText = "“特价” \"99\" \\ 元\n第二行\t\x01<&>";
  EXPECT_EQ(shotSummaryLine("sh003", escapes),
            R"({"id":"sh003","on_screen_text":"“特价” \"99\" \\ 元\n第二行\t\u0001<&>"})");
}

TEST(BriefTest, IsTheDescriptionElseSubjectAndAction) {
  EXPECT_EQ(briefOf(shotVision{.Subject = "猫", .Action = "跳", .Description = "一只猫跳上沙发"}),
            "一只猫跳上沙发");
  // Both parts are trimmed before they are joined with a full-width comma; the next case shows
  // that a blank part leaves no stray comma.
  EXPECT_EQ(briefOf(shotVision{.Subject = " 猫 ", .Action = " 跳上沙发 "}), "猫，跳上沙发");
  EXPECT_EQ(briefOf(shotVision{.Subject = "  ", .Action = "跳"}), "跳");
  // DescribeShot takes an empty brief as "no previous shot" and leaves the remark out of the next
  // prompt.
  EXPECT_EQ(briefOf(shotVision{}), "");
}

// Carries no speaker: SpeakerMap names speakers by a segment's position in the list, so the order
// of the Seg calls matters.
db::Segment Seg(double start, double end, std::string text) {
  db::Segment s;
  s.Start = start;
  s.End = end;
  s.Text = std::move(text);
  return s;
}

TEST(DialogueLinesTest, OneLinePerSegmentBlankOnesIncluded) {
  // These times do not round half up as round2 does: 10.125 is an exact tie in binary and goes to
  // the even 10.12, and 3.105 is stored slightly too low and gives 3.10. The blank segment keeps
  // its line, so a line's position still equals the segment's index.
  const std::vector<db::Segment> segs = {Seg(0, 2.5, "大家好"), Seg(2.5, 3.105, " "),
                                         Seg(10.125, 12, "再见")};
  EXPECT_THAT(dialogueLines(segs), ElementsAre("0.00-2.50 大家好", "2.50-3.10  ", "10.12-12.00 再见"));
}

using testsupport::ScopedTZ;

TEST(RFC3339Test, LocalTimeWithItsOffset) {
  // 2026-03-01T06:05:09Z
  const auto t = std::chrono::system_clock::from_time_t(1772345109);
  struct Case {
    const char* tz;
    const char* want;
  };
  // POSIX TZ strings count hours west of UTC, so XST-8 is ahead of UTC and prints +08:00, while
  // NST+3:30 is behind it: 06:05:09 less 3:30 is 02:35:09. A zero offset is written as Z.
  for (const Case& c : {Case{"XST-8", "2026-03-01T14:05:09+08:00"}, Case{"UTC0", "2026-03-01T06:05:09Z"},
                        Case{"NST+3:30", "2026-03-01T02:35:09-03:30"}}) {
    ScopedTZ tz(c.tz);
    EXPECT_EQ(FormatRFC3339Local(t), c.want) << c.tz;
  }
}

db::Video MakeVideo() {
  db::Video v;
  v.ID = testing::kHash;
  v.Filepath = "/media/厨房.vlog.mp4";
  v.Filename = "厨房.vlog.mp4";
  // Slightly off a whole number, so that the rounding of the document's duration shows.
  v.Duration = 30.004;
  v.Width = 1920;
  v.Height = 1080;
  v.Status = "done";
  return v;
}

// Fills a shot as DescribeVideo does: the span keeps the exact times, the shot gets rounded ones.
// MakeShot(3, 20, 30.004) has a span of 10.004 s and a Duration of 10.
DescribedShot MakeShot(int n, double start, double end, shotVision vision = {}) {
  DescribedShot s;
  s.span = {start, end};
  s.shot.ID = Sprintf("sh%03d", n);
  s.shot.Start = round2(start);
  s.shot.Duration = round2(end - start);
  s.vision = std::move(vision);
  return s;
}

// Three shots cut at 10 and 20 s.
std::vector<DescribedShot> ThreeShots() {
  return {MakeShot(1, 0, 10, {.Subject = "女人", .Action = "切菜"}),
          MakeShot(2, 10, 20, {.Description = "窗外下雨"}), MakeShot(3, 20, 30.004)};
}

// Returns a pointer into `d`, so it lasts only as long as that document; null when no scene holds
// the id.
const Shot* FindShot(const Doc& d, std::string_view id) {
  for (const Scene& sc : d.Timeline.Scenes) {
    for (const Shot& s : sc.Shots) {
      if (s.ID == id) return &s;
    }
  }
  return nullptr;
}

TEST(AssembleTest, WithoutAnOutlineEveryShotIsInOneUngroupedScene) {
  // An empty Outline is also what DescribeVideo passes when the outline request fails, so this is
  // the document of a degraded run.
  Doc d = assembleDoc(MakeVideo(), ThreeShots(), {}, Outline{}, std::nullopt,
                      "2026-03-01T14:05:09+08:00");
  EXPECT_EQ(d.Title, "厨房.vlog");
  EXPECT_EQ(d.Xmlns, kNamespace);
  EXPECT_EQ(d.Version, 1);
  EXPECT_EQ(d.Duration, 30);
  // 1920 and 1080 share the factor 120, which leaves 16:9.
  EXPECT_EQ(d.Aspect, "16:9");
  EXPECT_EQ(d.FPS, 0);
  EXPECT_EQ(d.Source, (Source{"厨房.vlog.mp4", testing::kHash, "tavik describe",
                              "2026-03-01T14:05:09+08:00"}));
  EXPECT_EQ(d.Meta, Meta{});  // present though empty
  EXPECT_FALSE(d.Assets);
  EXPECT_FALSE(d.Style);
  EXPECT_FALSE(d.Analysis);
  ASSERT_EQ(d.Timeline.Scenes.size(), 1u);
  EXPECT_EQ(d.Timeline.Scenes[0].ID, "sc_more");
  EXPECT_EQ(d.Timeline.Scenes[0].Title, "未分组");
  EXPECT_THAT(d.Timeline.Scenes[0].Shots,
              ElementsAre(Field(&Shot::ID, "sh001"), Field(&Shot::ID, "sh002"), Field(&Shot::ID, "sh003")));
  // Actions fall back to the description, then to subject and action; a
  // shot the model said nothing about has none.
  EXPECT_EQ(FindShot(d, "sh001")->Action, (Action{"", "女人，切菜"}));
  EXPECT_EQ(FindShot(d, "sh002")->Action, (Action{"", "窗外下雨"}));
  EXPECT_FALSE(FindShot(d, "sh003")->Action);
  // Described::Save refuses a document that does not validate, so even this minimal one has to
  // pass.
  EXPECT_TRUE(d.Validate().has_value());
}

TEST(AssembleTest, TitlesAndAspectsFromTheVideo) {
  struct Case {
    std::string filename;
    int width, height;
    std::string title, aspect;
  };
  // Only the last extension is dropped, so a.b.mp4 keeps "a.b" and .mp4 leaves nothing. A width or
  // height of 0 gives no aspect.
  for (const Case& c : {Case{"a.b.mp4", 1080, 1920, "a.b", "9:16"}, Case{"noext", 640, 480, "noext", "4:3"},
                        Case{".mp4", 0, 480, "", ""}, Case{"x.mkv", 720, 0, "x", ""}}) {
    db::Video v = MakeVideo();
    v.Filename = c.filename;
    v.Width = c.width;
    v.Height = c.height;
    Outline o;
    // A blank title counts as none, which lets the file name through.
    o.Title = "  ";
    Doc d = assembleDoc(v, ThreeShots(), {}, o, std::nullopt, "");
    EXPECT_EQ(d.Title, c.title) << c.filename;
    EXPECT_EQ(d.Aspect, c.aspect) << c.filename;
  }
  Outline o;
  o.Title = "  厨房日常 ";
  EXPECT_EQ(assembleDoc(MakeVideo(), ThreeShots(), {}, o, std::nullopt, "").Title, "厨房日常");
}

TEST(AssembleTest, AssetIdsAreSanitisedAndUniqueAndOnlyTheirOwnFormsAreReferenced) {
  Outline o;
  // Sanitising lowers the case and drops the space but keeps the hyphen, so "Chef Li" and
  // "chef-li" stay distinct. Nothing usable is left of 李, which gets c3 from its kind and
  // position.
  o.Characters = {{"Chef Li", "李师傅", "红衣", "低沉"}, {"chef-li", "李二", "", ""}, {"李", "路人", "", ""}};
  o.Locations = {{"chefli", "厨房", "小厨房"}, {"厨房", "阳台", ""}};
  o.Props = {{"Knife", "菜刀", ""}, {"", "砧板", ""}};
  // References are trimmed and repeats dropped, with the first mention fixing the order.
  o.ShotRefs = {{"sh001", {"Chef Li", " chefli ", "knife", "knife", "chefli-2", "p2"}},
                {"sh009", {"knife"}}};
  // The keys are segment positions. "narrator" is accepted although no character has that id.
  o.SpeakerMap = {{"0", " chefli "}, {"1", "Chef Li"}, {"2", "narrator"}, {"3", "chefli-2"},
                  {"4", "chefli-3"}};
  // All the midpoints lie before 10 s, so every line lands in sh001 and the speakers can be read
  // off in segment order.
  const std::vector<db::Segment> segs = {Seg(1, 2, "a"), Seg(2, 3, "b"), Seg(3, 4, "c"),
                                         Seg(4, 5, "d"), Seg(5, 6, "e")};
  Doc d = assembleDoc(MakeVideo(), ThreeShots(), segs, o, std::nullopt, "");
  ASSERT_TRUE(d.Assets);
  EXPECT_THAT(d.Assets->Characters,
              ElementsAre(Character{"chefli", "李师傅", "", "红衣", "低沉", ""},
                          Field(&Character::ID, "chef-li"), Field(&Character::ID, "c3")));
  // Ids are unique across the three kinds.
  EXPECT_THAT(d.Assets->Locations,
              ElementsAre(Location{"chefli-2", "厨房", "", "小厨房"}, Field(&Location::ID, "l2")));
  EXPECT_THAT(d.Assets->Props, ElementsAre(Field(&Prop::ID, "knife"), Field(&Prop::ID, "p2")));
  EXPECT_EQ(FindShot(d, "sh001")->Action->Refs, "chefli knife chefli-2 p2");

  // A location id is not a speaker; an unsanitised id names nobody.
  std::vector<std::string> speakers;
  for (const Dialogue& l : FindShot(d, "sh001")->Dialogues) speakers.push_back(l.Speaker);
  EXPECT_THAT(speakers, ElementsAre("chefli", "", "narrator", "", ""));
  EXPECT_TRUE(d.Validate().has_value()) << d.Validate().error().message();
}

TEST(AssembleTest, DialogueGoesToTheShotHoldingItsMidpointWithAShotRelativeStart) {
  const std::vector<db::Segment> segs = {
      Seg(0, 0.5, "开场"),       // 0: first shot, at its very start
      Seg(8, 12, "跨过切点"),     // 1: midpoint exactly on the cut at 10: the later shot
      Seg(12, 13, "   "),        // 2: blank, left out but still counted
      Seg(9.5, 10.3, "早了一点"),  // 3: midpoint 9.9, first shot
      Seg(29, 40, "超出结尾"),     // 4: midpoint beyond the last span: the last shot
      Seg(-0.2, 1, "负的开始"),    // 5: starts before its shot: offset 0
  };
  Outline o;
  o.Characters = {{"host", "主持人", "", ""}};
  // Key 2 belongs to the blank segment. If blanks were not counted, key 4 would name the segment
  // starting at -0.2 instead of the one starting at 29.
  o.SpeakerMap = {{"1", "host"}, {"2", "host"}, {"4", "narrator"}};
  Doc d = assembleDoc(MakeVideo(), ThreeShots(), segs, o, std::nullopt, "");
  // Lines keep the transcript's order and are not sorted by offset: 9.5 stands before the last 0.
  EXPECT_EQ(FindShot(d, "sh001")->Dialogues,
            (std::vector<Dialogue>{{"", 0, "", "开场"}, {"", 9.5, "", "早了一点"}, {"", 0, "", "负的开始"}}));
  // The offset is the segment's start less the shot's, held at 0 or above: 8 - 10 becomes 0 here,
  // and 29 - 20 gives 9 in the next shot.
  EXPECT_EQ(FindShot(d, "sh002")->Dialogues, (std::vector<Dialogue>{{"host", 0, "", "跨过切点"}}));
  EXPECT_EQ(FindShot(d, "sh003")->Dialogues, (std::vector<Dialogue>{{"narrator", 9, "", "超出结尾"}}));
}

TEST(AssembleTest, ScenesFollowTheOutlineAndLeftoversFormTheLastScene) {
  Outline o;
  o.Scenes = {
      {"Intro Part", "开场", {"sh003", "sh001", "sh003", "sh404"}},  // sc1, not in time order
      {"empty", "空", {"sh404"}},                                    // collects nothing: dropped
      {"intro-part", "再来", {"sh001"}},                             // sh001 already taken: dropped
      {"场景", "后半", {"sh002"}},                                    // falls back to sc4
  };
  Doc d = assembleDoc(MakeVideo(), ThreeShots(), {}, o, std::nullopt, "");
  // Every shot was taken by a listed scene, so no scene for leftovers is added.
  ASSERT_EQ(d.Timeline.Scenes.size(), 2u);
  EXPECT_EQ(d.Timeline.Scenes[0].ID, "intropart");
  EXPECT_EQ(d.Timeline.Scenes[0].Title, "开场");
  // The outline's order is kept, with the repeated sh003 and the unknown sh404 skipped.
  EXPECT_THAT(d.Timeline.Scenes[0].Shots, ElementsAre(Field(&Shot::ID, "sh003"), Field(&Shot::ID, "sh001")));
  // The number comes from the scene's place in the outline, not from the scenes that survive: it
  // is the fourth entry, though only the second kept.
  EXPECT_EQ(d.Timeline.Scenes[1].ID, "sc4");
  EXPECT_THAT(d.Timeline.Scenes[1].Shots, ElementsAre(Field(&Shot::ID, "sh002")));
  EXPECT_TRUE(d.Validate().has_value()) << d.Validate().error().message();

  Outline more;
  // The outline may itself use the id of the leftovers' scene. Later uses get a suffix, and the
  // scene holding the leftover sh001 is no exception.
  more.Scenes = {{"sc_more", "占用", {"sh002"}}, {"sc_more", "又一个", {"sh003"}}};
  Doc d2 = assembleDoc(MakeVideo(), ThreeShots(), {}, more, std::nullopt, "");
  std::vector<std::string> ids;
  for (const Scene& sc : d2.Timeline.Scenes) ids.push_back(sc.ID + ":" + sc.Title);
  EXPECT_THAT(ids, ElementsAre("sc_more:占用", "sc_more-2:又一个", "sc_more-3:未分组"));
}

TEST(AssembleTest, ShotTextStyleMetaAndAnalysisComeFromTheModels) {
  Outline o;
  o.Logline = "一人做饭";
  o.Tags = "美食";
  o.StyleNegative = "水印";
  o.ShotText = {{"sh001", "  她开始切菜 "}, {"sh003", " "}};
  Analysis a{.Framework = "通用内容拆解", .Dimensions = {{"主题", "这条视频在讲什么", "做饭"}}};
  Doc d = assembleDoc(MakeVideo(), ThreeShots(), {}, o, a, "");
  EXPECT_EQ(d.Meta, (Meta{.Logline = "一人做饭", .Tags = "美食"}));
  EXPECT_EQ(d.Style, (Style{.Negative = "水印"}));
  EXPECT_EQ(d.Analysis, a);
  // The outline's text is trimmed and wins over the 女人，切菜 that the vision result would give.
  EXPECT_EQ(FindShot(d, "sh001")->Action, (Action{"", "她开始切菜"}));
  EXPECT_FALSE(FindShot(d, "sh003")->Action);  // a blank shot_text falls back, to nothing here
}

}  // namespace
}  // namespace tavik::vsx::internal
