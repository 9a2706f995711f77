// The VSX video source file: one XML document per indexed video describing
// its work data, analysis, style, assets, a timeline of scenes and shots,
// audio and render intent. All times are seconds.
//
//   vsx::Doc doc{.Title = "发布会", .Duration = 42.5};
//   doc.Timeline.Scenes.push_back(...);
//   auto path = doc.SaveFile(folder, video_id);   // validated, then written atomically
//   auto back = vsx::LoadFile(folder, video_id);  // parsed, then validated
//
// Field names are the XML names in upper camel case. "Written when set"
// below means a non-empty text, a non-zero number or a present optional part.
// Attributes are written in the order declared, then the child elements.
//
// Plain values: thread-compatible. The functions keep no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavik::vsx {

// The namespace URI of the format, written on every root.
inline constexpr std::string_view kNamespace = "https://tavik.dev/vsx/1";

// Documents above this size are refused unread: a file or reply this large
// is not a source file, and reading it would only spend memory.
inline constexpr size_t kMaxDocumentBytes = size_t{32} << 20;

// Provenance: attributes only, each written when set.
struct Source {
  std::string Href{};         // the video's file name
  std::string Hash{};         // the video's content id
  std::string Generator{};    // "tavik describe" for generated files
  std::string DescribedAt{};  // RFC 3339 local time with zone offset

  bool operator==(const Source&) const = default;
};

// Work data: attributes only, each written when set.
struct Meta {
  std::string Logline{};
  std::string Genre{};
  std::string Language{};  // a language code such as "zh"
  std::string Tags{};      // comma-separated words

  bool operator==(const Meta&) const = default;
};

struct AnalysisDimension {
  std::string Key{};    // always written
  std::string Title{};  // written when set
  std::string Text{};   // the conclusion

  bool operator==(const AnalysisDimension&) const = default;
};

struct Analysis {
  std::string Framework{};  // display name of the analysis framework, when set
  std::vector<AnalysisDimension> Dimensions{};

  bool operator==(const Analysis&) const = default;
};

// Text-only children, each written when set.
struct Style {
  std::string Visual{};
  std::string CameraLanguage{};
  std::string Negative{};  // what to avoid when regenerating

  bool operator==(const Style&) const = default;
};

struct Character {
  std::string ID{};  // always written
  std::string Name{};
  std::string Reference{};  // a reference-image path
  std::string Appearance{};
  std::string Voice{};
  std::string Wardrobe{};

  bool operator==(const Character&) const = default;
};

struct Location {
  std::string ID{};  // always written
  std::string Name{};
  std::string Reference{};
  std::string Description{};

  bool operator==(const Location&) const = default;
};

struct Prop {
  std::string ID{};  // always written
  std::string Name{};
  std::string Description{};

  bool operator==(const Prop&) const = default;
};

// Written as every character, then every location, then every prop.
struct Assets {
  std::vector<Character> Characters{};
  std::vector<Location> Locations{};
  std::vector<Prop> Props{};

  bool operator==(const Assets&) const = default;
};

struct Camera {
  std::string Movement{};
  std::string ShotSize{};
  std::string Angle{};

  bool operator==(const Camera&) const = default;
};

struct Action {
  std::string Refs{};  // asset ids separated by single spaces
  std::string Text{};  // what happens in the shot

  bool operator==(const Action&) const = default;
};

struct Dialogue {
  std::string Speaker{};  // a character id or "narrator"
  double Start = 0;       // seconds from the start of the shot, not of the video
  std::string Emotion{};
  std::string Text{};  // the spoken line

  bool operator==(const Dialogue&) const = default;
};

struct Anchor {
  std::string Role{};  // "first", "reference" or "last"; always written
  std::string Href{};  // the still, relative to the VSX file's directory; always written
  double At = 0;       // seconds from the start of the video; a still at 0 s has none

  bool operator==(const Anchor&) const = default;
};

// A prompt compiled for a generation engine; a slot for rendering tools, never
// written by the generator.
struct Prompt {
  std::string Engine{};  // always written
  std::string ContentHash{};
  std::string Text{};

  bool operator==(const Prompt&) const = default;
};

struct Shot {
  std::string ID{};     // always written
  double Start = 0;     // seconds from the start of the video; always written
  double Duration = 0;  // always written
  std::string Transition{};
  std::optional<vsx::Camera> Camera{};
  std::optional<vsx::Action> Action{};
  std::vector<Dialogue> Dialogues{};
  std::string SFX{};
  std::string Music{};
  std::string TextOverlay{};
  std::vector<Anchor> Anchors{};
  std::optional<vsx::Prompt> Prompt{};

  bool operator==(const Shot&) const = default;
};

struct Scene {
  std::string ID{};  // always written
  std::string Title{};
  std::string Summary{};
  std::vector<Shot> Shots{};

  bool operator==(const Scene&) const = default;
};

struct Timeline {
  std::vector<Scene> Scenes{};

  bool operator==(const Timeline&) const = default;
};

struct Audio {
  std::string Music{};
  std::string Mix{};

  bool operator==(const Audio&) const = default;
};

struct Render {
  std::string Engine{};
  std::string Resolution{};
  double FPS = 0;
  std::string Seed{};

  bool operator==(const Render&) const = default;
};

struct Doc {
  std::string Xmlns{};  // always written; Write fills in kNamespace when empty
  int64_t Version = 0;  // always written; Write fills in 1 when 0
  std::string Title{};  // always written, also when empty
  double Duration = 0;  // length of the video; always written
  double FPS = 0;
  int64_t Width = 0;
  int64_t Height = 0;
  std::string Aspect{};  // width:height reduced by their greatest common divisor
  std::optional<vsx::Source> Source{};
  std::optional<vsx::Meta> Meta{};
  std::optional<vsx::Analysis> Analysis{};
  std::optional<vsx::Style> Style{};
  std::optional<vsx::Assets> Assets{};
  vsx::Timeline Timeline{};  // always written, also without scenes
  std::optional<vsx::Audio> Audio{};
  std::optional<vsx::Render> Render{};

  bool operator==(const Doc&) const = default;

  // The canonical serialisation: UTF-8, two-space indentation, no
  // self-closing elements, attributes and children in declared order,
  // numbers in their shortest round-trip form. Fills the Xmlns and Version
  // defaults on this document first. Never fails in practice; a failure
  // reads "vsx: 编码失败: <cause>".
  [[nodiscard]] Result<std::string> Write();

  // The first rule the document breaks, as its Chinese message; nothing
  // when it is valid. Reads only.
  [[nodiscard]] Result<void> Validate() const;

  // Validates (its error unchanged, nothing touched), creates the sources
  // directory, writes VSXPath through a temporary sibling and a rename, mode
  // 0644, and returns that path. A crash or a full disk leaves the previous
  // file whole. Errors: "vsx: 创建目录: …", "vsx: 写入 <path>: …".
  [[nodiscard]] Result<std::string> SaveFile(std::string_view folder, std::string_view video_id);
};

// Validate of a document that may be missing: "vsx: 文档为空" for none.
[[nodiscard]] Result<void> Validate(const Doc* doc);

// Decodes a document (XML without a document type declaration, hence without
// entities of its own) and validates it; only a valid document is returned.
// Decoding failures read "vsx: 解析失败: <cause>"; a well-formed but invalid
// document gives the Validate error unchanged.
[[nodiscard]] Result<Doc> Parse(std::string_view data);

// Reads VSXPath ("vsx: 读取 <path>: <cause>", also when missing), then Parse.
[[nodiscard]] Result<Doc> LoadFile(std::string_view folder, std::string_view video_id);

// <folder>/.tavik/sources
[[nodiscard]] std::string SourcesDir(std::string_view folder);
// <sources>/<video id>.vsx
[[nodiscard]] std::string VSXPath(std::string_view folder, std::string_view video_id);
// <sources>/<video id>_anchors
[[nodiscard]] std::string AnchorsDir(std::string_view folder, std::string_view video_id);

}  // namespace tavik::vsx
