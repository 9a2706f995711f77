// The documents of this component's golden files (testdata/*.vsx), built in
// code, and small helpers shared by its tests.
#pragma once

#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "base/file.h"
#include "vsx/doc.h"

namespace tavik::vsx::testing {

inline constexpr char kHash[] = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

inline std::string Golden(const std::string& name) {
  auto data = ReadFile(std::string(TAVIK_VSX_TESTDATA) + "/" + name);
  if (!data) ADD_FAILURE() << data.error().message();
  return data ? *data : std::string();
}

inline std::string GoldenPath(const std::string& name) {
  return std::string(TAVIK_VSX_TESTDATA) + "/" + name;
}

// testdata/full.vsx
inline Doc FullDoc() {
  const std::string anchors = std::string(kHash) + "_anchors/";
  Doc d;
  d.Title = "新品发布会 & 访谈";
  d.Duration = 95.5;
  d.FPS = 29.97;
  d.Width = 1920;
  d.Height = 1080;
  d.Aspect = "16:9";
  d.Source = Source{.Href = "launch.mp4",
                    .Hash = kHash,
                    .Generator = "tavik describe",
                    .DescribedAt = "2026-03-01T14:05:09+08:00"};
  d.Meta = Meta{.Logline = "一场新品发布会的现场记录",
                .Genre = "纪录",
                .Language = "zh",
                .Tags = "发布会,产品,访谈"};
  d.Analysis = Analysis{.Framework = "叙事结构",
                        .Dimensions = {{"hook", "开场钩子", "前三秒以特写抓住注意力。"},
                                       {"cta", "", "结尾引导\"立即购买\"。"}}};
  d.Style = Style{.Visual = "冷色调，高对比", .CameraLanguage = "手持跟拍", .Negative = "避免过曝"};
  d.Assets = Assets{
      .Characters = {{"host", "主持人", "refs/host.jpg", "短发，深色西装", "沉稳男声", "深蓝西装"},
                     {.ID = "guest_1", .Name = "嘉宾"}},
      .Locations = {{"stage", "主舞台", "refs/stage.jpg", "大屏幕前的舞台"}},
      .Props = {{"phone-x", "新手机", "银色机身"}}};
  Shot first{.ID = "sh001", .Start = 0, .Duration = 4.2, .Transition = "cut"};
  first.Camera = Camera{"push-in", "close-up", "eye-level"};
  first.Action = Action{"host stage", "主持人走上舞台\n挥手致意"};
  first.Dialogues = {{.Speaker = "host", .Emotion = "热情", .Text = "大家好！"},
                     {.Speaker = "narrator", .Start = 1.5, .Text = "欢迎来到发布会。"}};
  first.SFX = "掌声";
  first.Music = "激昂的电子乐";
  first.TextOverlay = "2026 新品发布";
  first.Anchors = {{"first", anchors + "sh001_first.jpg", 0},
                   {"reference", anchors + "sh001_reference.jpg", 2.1},
                   {"last", anchors + "sh001_last.jpg", 4.1}};
  first.Prompt = Prompt{"veo", "c0ffee", "close-up of a host waving"};
  Shot black{.ID = "sh003", .Start = 95.5, .Duration = 0.04};
  black.Action = Action{.Text = "黑场"};
  d.Timeline.Scenes = {{.ID = "s1",
                        .Title = "开场",
                        .Summary = "主持人登台。",
                        .Shots = {first, {.ID = "sh002", .Start = 4.2, .Duration = 91.3}}},
                       {.ID = "s2", .Shots = {black}}};
  d.Audio = Audio{"全片电子乐", "人声优先"};
  d.Render = Render{"veo", "1920x1080", 30, "42"};
  return d;
}

// testdata/minimal.vsx: an empty title, a shot and an anchor at 0 s, a line
// at the very start of its shot.
inline Doc MinimalDoc() {
  Doc d;
  d.Duration = 12;
  Shot s{.ID = "sh1", .Start = 0, .Duration = 12};
  s.Dialogues = {{.Speaker = "narrator", .Start = 0, .Text = "开始"}};
  s.Anchors = {{"first", "v_anchors/sh1_first.jpg", 0}};
  d.Timeline.Scenes = {{.ID = "s1", .Shots = {s}}};
  return d;
}

// testdata/numbers.vsx: numbers on both sides of the exponent-form limits.
inline Doc NumbersDoc() {
  Doc d;
  d.Title = "数字";
  d.Duration = 1.5e6;
  d.FPS = 23.976;
  d.Width = std::numeric_limits<int64_t>::max();
  d.Height = -1080;
  Shot last{.ID = "sh5", .Start = 123456.789, .Duration = 12};
  last.Dialogues = {{.Start = 0.04, .Text = "一"}};
  last.Anchors = {{"reference", "a.jpg", 1e-7}};
  d.Timeline.Scenes = {{.ID = "s1",
                        .Shots = {{.ID = "sh1", .Start = 0, .Duration = 0.0001},
                                  {.ID = "sh2", .Start = 0.0001, .Duration = 5e-5},
                                  {.ID = "sh3", .Start = 999999, .Duration = 1},
                                  {.ID = "sh4", .Start = 1e6, .Duration = 0.1 + 0.2},
                                  last}}};
  d.Render = Render{.FPS = 59.94};
  return d;
}

// testdata/escapes.vsx is written from this document; its texts hold every
// character the writer escapes or replaces.
inline Doc EscapesDoc() {
  Doc d;
  d.Title = "a & b < c > d \"e\" 'f' ]]>";
  d.Duration = 1;
  d.Meta = Meta{.Logline = "一行\n两行\r\n\t缩进", .Tags = "中文：“引号”,😀"};
  Shot s{.ID = "sh1", .Start = 0, .Duration = 1};
  s.Action = Action{.Text = "<script>alert('x')</script> &amp;"};
  s.Dialogues = {{.Speaker = "narrator", .Emotion = "<怒>", .Text = "“你好”\t制表符"}};
  // A byte that is not UTF-8, a control character, a non-character and a
  // real U+FFFD, which stays.
  d.Timeline.Scenes = {
      {.ID = "s1", .Summary = "坏字节\xff控制\x01非字符\xef\xbf\xbe原样\uFFFD结束", .Shots = {s}}};
  return d;
}

// The same document as read back: what the writer replaced is U+FFFD now.
inline Doc EscapesDocRead() {
  Doc d = EscapesDoc();
  d.Timeline.Scenes[0].Summary = "坏字节\uFFFD控制\uFFFD非字符\uFFFD原样\uFFFD结束";
  return d;
}

// With the defaults Write fills in, as a document read from a golden file has.
inline Doc Filled(Doc d) {
  d.Xmlns = std::string(kNamespace);
  d.Version = 1;
  return d;
}

}  // namespace tavik::vsx::testing
