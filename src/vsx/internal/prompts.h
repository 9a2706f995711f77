// What the source-file generator says to its two models, and how it reads
// their answers: the vision model describes one shot from its stills, the
// text model outlines the whole video and answers an analysis framework.
// Not for other components.
//
//   std::string p = internal::summaryPrompt(shot_lines, dialogue_lines);
//   Result<std::string> reply = llm.Chat(p, {}, ctx);
//   std::optional<internal::Outline> o = internal::parseOutline(*reply);
//
// The structured prompts ask for one bare JSON object; the parsers tolerate
// prose or a code fence around it, never a malformed object. Decoding follows
// the usual lenient rules of a JSON reader: member names match whatever their
// letter case, unknown members are ignored, null and missing members leave
// the field empty, and a member of the wrong type rejects the whole reply.
//
// Pure functions; safe on any thread.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/records.h"

namespace tavik::vsx::internal {

// One shot as the vision model saw it.
struct shotVision {
  std::string Subject{};       // "subject"
  std::string Action{};        // "action"
  std::string Camera{};        // "camera"
  std::string ShotSize{};      // "shot_size"
  std::string OnScreenText{};  // "on_screen_text"
  std::string Mood{};          // "mood"
  std::string Elements{};      // "elements"
  // Not asked for; taken when a reply carries it, and the plain fallback
  // request fills it.
  std::string Description{};  // "description"

  bool operator==(const shotVision&) const = default;
};

struct OutlineCharacter {
  std::string ID{};  // "id", as the model wrote it
  std::string Name{};
  std::string Appearance{};
  std::string Voice{};
  bool operator==(const OutlineCharacter&) const = default;
};

struct OutlineLocation {
  std::string ID{};
  std::string Name{};
  std::string Description{};
  bool operator==(const OutlineLocation&) const = default;
};

struct OutlineProp {
  std::string ID{};
  std::string Name{};
  std::string Description{};
  bool operator==(const OutlineProp&) const = default;
};

struct OutlineScene {
  std::string ID{};
  std::string Title{};
  std::vector<std::string> ShotIDs{};  // "shot_ids"
  bool operator==(const OutlineScene&) const = default;
};

// The text model's reading of the whole video. Ids are the model's own and
// still need sanitizeID before they go into a document.
struct Outline {
  std::string Title{};
  std::string Logline{};
  std::string Genre{};
  std::string Language{};
  std::string Tags{};
  std::string StyleVisual{};    // "style_visual"
  std::string StyleCamera{};    // "style_camera"
  std::string StyleNegative{};  // "style_negative"
  std::vector<OutlineCharacter> Characters{};
  std::vector<OutlineLocation> Locations{};
  std::vector<OutlineProp> Props{};
  std::vector<OutlineScene> Scenes{};
  std::map<std::string, std::vector<std::string>> ShotRefs{};  // "shot_refs": shot id -> asset ids
  std::map<std::string, std::string> SpeakerMap{};  // "speaker_map": dialogue index -> character id
  std::map<std::string, std::string> ShotText{};    // "shot_text": shot id -> refined action

  bool operator==(const Outline&) const = default;
};

// The instruction sent after a shot's time line, with its stills.
extern const std::string_view kShotVisionPrompt;

// The plain request after two failed vision requests; Sprintf with the span's
// start and end seconds.
inline constexpr std::string_view kPlainShotFormat =
    "用中文两三句话客观描述这段画面（覆盖 %.1f–%.1f 秒）：主体、动作、场景。只描述真实存在的内容。";

// The outline request over every shot's summary line (numbered sh001, ...)
// and the dialogue lines (indexed from 0).
[[nodiscard]] std::string summaryPrompt(std::span<const std::string> shot_lines,
                                        std::span<const std::string> dialogue_lines);

// The request to answer `framework` dimension by dimension over the same
// material.
[[nodiscard]] std::string analysisPrompt(const config::DescribeFramework& framework,
                                         std::span<const std::string> shot_lines,
                                         std::span<const std::string> dialogue_lines);

// The text of the reply (trimmed) from its first "{" to its last "}", when
// that text is exactly one well-formed JSON value; nothing otherwise.
[[nodiscard]] std::optional<std::string> extractJSON(std::string_view reply);

// The decoded reply, or nothing when it holds no JSON object or one whose
// members have the wrong types. An empty object is an accepted, empty record.
[[nodiscard]] std::optional<shotVision> parseShotVision(std::string_view reply);
[[nodiscard]] std::optional<Outline> parseOutline(std::string_view reply);
// The dimension key -> conclusion map under "analysis"; nothing unless that
// member is an object of texts (an empty object is accepted).
[[nodiscard]] std::optional<std::map<std::string, std::string>> parseAnalysis(
    std::string_view reply);

// `value` trimmed, lower-cased and stripped of every character but a-z, 0-9,
// "_" and "-"; `fallback` when nothing is left.
[[nodiscard]] std::string sanitizeID(std::string_view value, std::string_view fallback);

}  // namespace tavik::vsx::internal
