/*
 * Checks each validation rule by breaking a valid document in one place and comparing the complete
 * error message. Every table row starts from a new base document, applies its change and names the
 * message it expects, or none if the document should stay valid. Rows that break two rules pin the
 * order of the checks. Since only the first broken rule is reported, a change must keep the
 * earlier rules satisfied to reach the one it is after.
 */
#include <cmath>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "vsx/doc.h"

namespace tavik::vsx {
namespace {

// Every part the rules look at, each valid.
Doc Base() {
  Doc d;
  d.Version = 1;
  d.Duration = 30;
  // One asset of each kind, all named in the shot's Refs below. A row that renames or removes one
  // therefore has to adjust the Refs and the speaker too, unless it expects an earlier error.
  d.Assets = Assets{
      .Characters = {{.ID = "host"}}, .Locations = {{.ID = "stage"}}, .Props = {{.ID = "cup"}}};
  Shot s{.ID = "sh1", .Start = 0, .Duration = 5};
  s.Action = Action{.Refs = "host stage cup"};
  s.Dialogues = {{.Speaker = "host", .Text = "你好"}};
  // By position: role, href and a time of 0.
  s.Anchors = {{"first", "a.jpg", 0}};
  s.Prompt = Prompt{.Engine = "veo"};
  d.Timeline.Scenes = {{.ID = "s1", .Shots = {s}}};
  d.Analysis = Analysis{.Dimensions = {{.Key = "hook", .Text = "结论"}}};
  return d;
}

// Needs at least one scene with one shot. The reference points into the document's vectors, so it
// must not be kept across a change that grows or clears them.
Shot& FirstShot(Doc& d) { return d.Timeline.Scenes[0].Shots[0]; }

// Repeats the whole string, so n counts characters when s is a single one, however many bytes it
// takes.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct ValidateCase {
  std::string name;
  // Edits the base document in place.
  std::function<void(Doc&)> change;
  std::string want;  // empty: valid
};

// Limits come in pairs on either side: a key of 30 characters passes and one of 31 fails, a
// conclusion of 4000 passes and one of 4001 fails. Rows with surrounding spaces show which texts
// are trimmed first: the key of 31 is quoted without its spaces, whereas the spaces after a
// conclusion count towards its length.
const ValidateCase kValidateCases[] = {
    {"base document", [](Doc&) {}, ""},
    {"version 0", [](Doc& d) { d.Version = 0; }, "vsx: version 必须 ≥ 1（当前 0）"},
    {"negative version", [](Doc& d) { d.Version = -3; }, "vsx: version 必须 ≥ 1（当前 -3）"},
    {"zero duration", [](Doc& d) { d.Duration = 0; }, "vsx: duration 必须为正秒数（当前 0）"},
    {"negative duration", [](Doc& d) { d.Duration = -1.5; },
     "vsx: duration 必须为正秒数（当前 -1.5）"},
    {"NaN duration", [](Doc& d) { d.Duration = std::nan(""); },
     "vsx: duration 必须为正秒数（当前 NaN）"},
    // Assets.
    {"Chinese character id", [](Doc& d) { d.Assets->Characters[0].ID = "主持"; },
     "vsx: 人物 id 不合法: \"主持\""},
    {"character id with a space", [](Doc& d) { d.Assets->Characters[0].ID = "a b"; },
     "vsx: 人物 id 不合法: \"a b\""},
    {"empty character id", [](Doc& d) { d.Assets->Characters[0].ID = ""; },
     "vsx: 人物 id 不合法: \"\""},
    {"two characters, one id", [](Doc& d) { d.Assets->Characters.push_back({.ID = "host"}); },
     "vsx: 资产 id 重复: \"host\""},
    {"location sharing a character's id", [](Doc& d) { d.Assets->Locations[0].ID = "host"; },
     "vsx: 资产 id 重复: \"host\""},
    {"invalid location id", [](Doc& d) { d.Assets->Locations[0].ID = "stage!"; },
     "vsx: location id 非法: \"stage!\""},
    {"invalid prop id", [](Doc& d) { d.Assets->Props[0].ID = "杯"; }, "vsx: prop id 非法: \"杯\""},
    {"prop sharing a location's id", [](Doc& d) { d.Assets->Props[0].ID = "stage"; },
     "vsx: 资产 id 重复: \"stage\""},
    {"scene sharing an asset's and a shot's id",
     [](Doc& d) {
       // The asset "host" stays registered, so the same id now stands for a character, a scene and
       // a shot, each kept in a separate set.
       d.Timeline.Scenes[0].ID = "host";
       FirstShot(d).ID = "host";
     },
     ""},
    {"every id character class",
     [](Doc& d) {
       // Holds an upper-case and a lower-case letter, a digit, "-" and "_". The Refs and the
       // speaker follow the rename, or they would name an unregistered id.
       d.Assets->Characters[0].ID = "Ab-9_z";
       FirstShot(d).Action->Refs = "Ab-9_z";
       FirstShot(d).Dialogues[0].Speaker = "Ab-9_z";
     },
     ""},
    // Timeline.
    {"no scene", [](Doc& d) { d.Timeline.Scenes.clear(); }, "vsx: timeline 至少需要一个 scene"},
    {"invalid scene id", [](Doc& d) { d.Timeline.Scenes[0].ID = "场景1"; },
     "vsx: scene id 非法: \"场景1\""},
    {"repeated scene id",
     [](Doc& d) {
       // The shot has a new id, so the repeated scene id is the only fault.
       d.Timeline.Scenes.push_back({.ID = "s1", .Shots = {{.ID = "sh2", .Duration = 1}}});
     },
     "vsx: scene id 重复: \"s1\""},
    {"scene without shots", [](Doc& d) { d.Timeline.Scenes.push_back({.ID = "s2"}); },
     "vsx: scene s2 至少需要一个 shot"},
    // Shots.
    {"invalid shot id", [](Doc& d) { FirstShot(d).ID = "sh 1"; },
     "vsx: scene s1: shot id 非法: \"sh 1\""},
    {"shot id repeated in another scene",
     [](Doc& d) {
       // The new scene is valid in itself; only its shot repeats an id, and the message names the
       // second scene, where the repeat is found.
       d.Timeline.Scenes.push_back({.ID = "s2", .Shots = {{.ID = "sh1", .Duration = 1}}});
     },
     "vsx: scene s2: shot id 重复: \"sh1\""},
    {"negative start", [](Doc& d) { FirstShot(d).Start = -0.5; },
     "vsx: scene s1: shot sh1: start 不能为负（-0.5）"},
    {"duration rounded to zero", [](Doc& d) { FirstShot(d).Duration = 0; },
     "vsx: scene s1: shot sh1: duration 必须为正秒数（0）"},
    {"overlapping shots and gaps",
     [](Doc& d) {
       // Shot sh1 covers 0 to 5 s and sh2 covers 1 to 101 s, so they overlap, and sh2 outlasts the
       // 30 s document. Shot sh3 starts after a gap, far beyond the end, and lasts 4 ms. None of
       // this is a fault: a shot's times are checked on their own, not against other shots or the
       // document's length.
       d.Timeline.Scenes[0].Shots.push_back({.ID = "sh2", .Start = 1, .Duration = 100});
       d.Timeline.Scenes[0].Shots.push_back({.ID = "sh3", .Start = 500, .Duration = 0.004});
     },
     ""},
    {"unregistered ref", [](Doc& d) { FirstShot(d).Action->Refs = "host ghost"; },
     "vsx: scene s1: 镜头 sh1 的 action 引用了未登记的资产 \"ghost\""},
    {"blank refs", [](Doc& d) { FirstShot(d).Action->Refs = " \t\n "; }, ""},
    {"repeated ref with two spaces", [](Doc& d) { FirstShot(d).Action->Refs = "host  host"; }, ""},
    {"speaker that is a location", [](Doc& d) { FirstShot(d).Dialogues[0].Speaker = "stage"; },
     "vsx: scene s1: shot sh1: dialogue speaker \"stage\" 不是已登记的 character（可用 "
     "\"narrator\"）"},
    {"speaker trimmed", [](Doc& d) { FirstShot(d).Dialogues[0].Speaker = " ghost\t"; },
     "vsx: scene s1: shot sh1: dialogue speaker \"ghost\" 不是已登记的 character（可用 "
     "\"narrator\"）"},
    {"narrator and no speaker without assets",
     [](Doc& d) {
       // Without assets the Refs of the action would fail before the speakers are looked at, so
       // the action goes too.
       d.Assets.reset();
       FirstShot(d).Action.reset();
       FirstShot(d).Dialogues = {{.Speaker = " narrator "}, {.Speaker = ""}};
     },
     ""},
    {"any speaker without assets",
     [](Doc& d) {
       d.Assets.reset();
       // Removed for the same reason, which leaves the base speaker "host" as the first fault.
       FirstShot(d).Action.reset();
     },
     "vsx: scene s1: shot sh1: dialogue speaker \"host\" 不是已登记的 character（可用 "
     "\"narrator\"）"},
    {"anchor role in capitals", [](Doc& d) { FirstShot(d).Anchors[0].Role = "First"; },
     "vsx: scene s1: shot sh1: anchor role 非法 \"First\"（first/reference/last）"},
    {"anchor role with a space", [](Doc& d) { FirstShot(d).Anchors[0].Role = "reference "; },
     "vsx: scene s1: shot sh1: anchor role 非法 \"reference \"（first/reference/last）"},
    {"blank anchor href", [](Doc& d) { FirstShot(d).Anchors[0].Href = " \u3000"; },
     "vsx: scene s1: shot sh1: anchor href 不能为空"},
    {"prompt without engine", [](Doc& d) { FirstShot(d).Prompt->Engine = "  "; },
     "vsx: scene s1: shot sh1: prompt 必须声明 engine"},
    // Analysis.
    {"analysis without dimensions", [](Doc& d) { d.Analysis->Dimensions.clear(); },
     "vsx: analysis 至少需要一个 dimension"},
    {"blank key", [](Doc& d) { d.Analysis->Dimensions[0].Key = " "; },
     "vsx: analysis dimension key 不能为空"},
    {"key of 30 characters", [](Doc& d) { d.Analysis->Dimensions[0].Key = Repeat("钩", 30); }, ""},
    {"key of 31 characters",
     [](Doc& d) { d.Analysis->Dimensions[0].Key = " " + Repeat("钩", 31) + " "; },
     "vsx: analysis dimension key 超过 30 字: \"" + Repeat("钩", 31) + "\""},
    {"keys equal once trimmed",
     [](Doc& d) { d.Analysis->Dimensions.push_back({.Key = " hook\n", .Text = "x"}); },
     "vsx: analysis dimension key 重复: \"hook\""},
    {"blank conclusion", [](Doc& d) { d.Analysis->Dimensions[0].Text = "\n\t "; },
     "vsx: analysis dimension hook 结论不能为空"},
    {"conclusion of 4000 characters",
     [](Doc& d) { d.Analysis->Dimensions[0].Text = Repeat("论", 4000); }, ""},
    {"conclusion of 4001 characters with its spaces",
     [](Doc& d) { d.Analysis->Dimensions[0].Text = Repeat("论", 3999) + "  "; },
     "vsx: analysis dimension hook 结论超过 4000 字"},
    // Order: the first broken rule is reported.
    {"version before timeline",
     [](Doc& d) {
       // Both faults are present, and the version is looked at first.
       d.Version = 0;
       d.Timeline.Scenes.clear();
     },
     "vsx: version 必须 ≥ 1（当前 0）"},
    {"shots before analysis",
     [](Doc& d) {
       // The analysis is checked after the whole timeline, so the shot's fault is the one
       // reported.
       d.Analysis->Dimensions.clear();
       FirstShot(d).Duration = -1;
     },
     "vsx: scene s1: shot sh1: duration 必须为正秒数（-1）"},
};

TEST(ValidateTest, RulesInTheirOrderWithTheirMessages) {
  for (const ValidateCase& c : kValidateCases) {
    SCOPED_TRACE(c.name);
    // Built again for every row, so no change carries over to the next.
    Doc d = Base();
    c.change(d);
    // Goes through the member function, which forwards to the free one, so the table covers both.
    auto r = d.Validate();
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      // Ends the test at once, as a valid result has no error to read; the rows after it are then
      // not run.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

TEST(ValidateTest, NoDocument) {
  // Calls the free function directly, because a member function cannot be called without a
  // document.
  auto r = Validate(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "vsx: 文档为空");
}

}  // namespace
}  // namespace tavik::vsx
