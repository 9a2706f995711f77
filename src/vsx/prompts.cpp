/*
 * Builds the Chinese prompts for the models: a fixed one for the sampled frames of a shot, and two
 * assembled ones for the whole video. summaryPrompt puts the outline schema before the material,
 * analysisPrompt the dimensions of a framework; both end through AppendMaterial, so shots and
 * dialogue look alike in the two. The key names asked for here must stay in step with the code
 * that parses the replies.
 */
#include <string>

#include "base/format.h"
#include "base/strings.h"
#include "vsx/internal/prompts.h"

namespace tavik::vsx::internal {

// The template is one compact JSON line, its values the hints of the fields
// asked for; the model answers in the same shape.
const std::string_view kShotVisionPrompt =
    "你是视频反编译助手。下面是同一个镜头的三张采样帧（按时间顺序：首帧、中帧、末帧）。"
    "请只依据画面输出一个 JSON 对象（不要输出任何其他文字、不要用 markdown 代码块），字段如下："
    R"({"subject":"画面主体：人物外观+关键物体+场景环境，具体可复现",)"
    R"("action":"主体在这段时间内的动作与状态变化",)"
    R"("camera":"镜头运动（固定/推/拉/摇/移/跟），固定机位写'固定'",)"
    R"("shot_size":"景别（远景/全景/中景/近景/特写）",)"
    R"("on_screen_text":"画面中出现的文字，原样转述，没有则为空",)"
    R"("mood":"画面情绪氛围",)"
    R"("elements":"关键视觉元素，逗号分隔"})"
    "\n"
    "只描述画面中真实存在的内容，不要编造，不要复述时间戳。";

namespace {

// The line breaks are ordinary literals between raw ones, since an escape inside a raw string
// would stay two characters.
constexpr std::string_view kOutlineSchema =
    "{\n"
    R"( "title": "视频标题（简短）",)" "\n"
    R"( "logline": "一句话梗概",)" "\n"
    R"( "genre": "类型（vlog/广告/剧情/教程/纪录/访谈…）",)" "\n"
    R"( "language": "主要语言代码（zh/en/ja…）",)" "\n"
    R"( "tags": "标签，逗号分隔",)" "\n"
    R"( "style_visual": "全局视觉风格（影调/色调/质感/画面特点，供重新生成时统一风格）",)" "\n"
    R"( "style_camera": "全局镜头语言",)" "\n"
    R"( "style_negative": "重新生成时应避免的元素",)" "\n"
    R"( "characters": [{"id":"小写英文短id","name":"角色名（无法确定写'未知'）",)"
    R"("appearance":"外观描述（合并各镜头信息，跨镜头一致可复现）","voice":"声音特征（依据对白推测，无法确定留空）"}],)" "\n"
    R"( "locations": [{"id":"小写英文短id","name":"场景名","description":"场景描述"}],)" "\n"
    R"( "props": [{"id":"小写英文短id","name":"道具名","description":"道具描述"}],)" "\n"
    R"( "scenes": [{"id":"sc1","title":"场景标题","shot_ids":["属于该场景的镜头 id，按时间序"]}],)" "\n"
    R"( "shot_refs": {"镜头id": ["该镜头涉及的 character/location/prop id"]},)" "\n"
    R"( "speaker_map": {"对白下标（从0起的十进制字符串）": "character id，无法归属则为空字符串"},)" "\n"
    R"( "shot_text": {"镜头id": "该镜头画面的精修动作描述（一句话，衔接前后镜头叙事）"})" "\n"
    "}\n"
    "要求：所有 id 用小写英文与连字符；shot_refs 只引用已列出的资产 id；每个镜头 id 必须恰好归入一个场景；"
    "无法归属说话人的对白留空字符串。";

// The material both text-model prompts end with: the numbered shot lines,
// then the indexed dialogue (the indices are what speaker_map answers by).
void AppendMaterial(std::string& out, std::span<const std::string> shot_lines,
                    std::span<const std::string> dialogue_lines) {
  // Shots count from 1 and are padded to three digits, so the first is [sh001]; dialogue below
  // counts from 0, as the schema's speaker_map entry tells the model.
  for (size_t i = 0; i < shot_lines.size(); ++i) {
    out += Sprintf("[sh%03d] %s\n", i + 1, shot_lines[i]);
  }
  // With no dialogue the section heading stays, marked 无, so the model is told that there is none.
  if (dialogue_lines.empty()) {
    out += "\n## 对白时间轴\n（无）\n";
    return;
  }
  out += "\n## 对白时间轴（下标: 起止秒 文本）\n";
  for (size_t i = 0; i < dialogue_lines.size(); ++i) {
    out += Sprintf("[%d] %s\n", i, dialogue_lines[i]);
  }
}

}  // namespace

std::string summaryPrompt(std::span<const std::string> shot_lines,
                          std::span<const std::string> dialogue_lines) {
  std::string out =
      "你是视频反编译助手。下面是一段视频按镜头切分的结构化画面描述，以及完整对白时间轴。"
      "请通读后输出一个 JSON 对象（不要输出任何其他文字、不要用 markdown 代码块），schema 如下：\n";
  out += kOutlineSchema;
  out += "\n\n## 镜头描述\n";
  AppendMaterial(out, shot_lines, dialogue_lines);
  return out;
}

std::string analysisPrompt(const config::DescribeFramework& framework,
                           std::span<const std::string> shot_lines,
                           std::span<const std::string> dialogue_lines) {
  std::string out = "你是视频内容分析师。下面是一段视频按镜头切分的结构化画面描述，以及完整对白时间轴。";
  // The name is joined in, not used as a format, so a % in it stays as it is.
  out += "请通读后，按分析框架《" + framework.Name + "》逐维度输出结论：只依据视频真实内容（画面、对白），不编造；";
  out += "每个维度用中文 1~3 句回答，可引用时间点增强说服力；维度确实无从判断时写「无法从视频判断」。\n";
  out += "输出一个 JSON 对象（不要输出任何其他文字、不要用 markdown 代码块），schema 如下：\n";
  out += R"({"analysis": {"维度名": "结论", ...}})" "\n";
  out += "要求：必须覆盖下面列出的每一个维度，维度名与给定的一致。\n";
  out += "\n## 分析框架《" + framework.Name + "》\n";
  for (const config::DescribeDimension& d : framework.Dimensions) {
    // Trimming only decides whether a hint is blank. A hint with text goes in as stored, outer
    // spaces included, and a blank one leaves the key without a colon.
    if (strings::TrimSpace(d.Hint).empty()) {
      out += "- " + d.Key + "\n";
    } else {
      out += "- " + d.Key + "：" + d.Hint + "\n";
    }
  }
  out += "\n## 镜头描述\n";
  AppendMaterial(out, shot_lines, dialogue_lines);
  return out;
}

}  // namespace tavik::vsx::internal
