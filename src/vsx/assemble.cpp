/*
 * Builds the final document of a described video from its probed facts, its shots, its speech
 * segments and an outline, and formats shots and speech as text lines. Control runs through
 * assembleDoc: asset ids are settled first, then each shot gets its action and its dialogue, and
 * only then are the shots copied into scenes. Two id sets filled while the assets are built link
 * the steps, since shot references and speakers are kept only when they name an id in them.
 * Outline entries that match nothing are dropped rather than reported, and shots that no scene
 * claims are gathered in a closing scene.
 */
#include "vsx/internal/assemble.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numeric>
#include <set>

#include "base/format.h"
#include "base/strings.h"

namespace tavik::vsx::internal {
namespace {

constexpr std::string_view kGenerator = "tavik describe";
// Accepted as a speaker although no character asset carries this id.
constexpr std::string_view kNarrator = "narrator";
constexpr std::string_view kLeftoverSceneID = "sc_more";
constexpr std::string_view kLeftoverSceneTitle = "未分组";

// The non-blank ones of `parts`, trimmed, joined by "，".
std::string JoinNonBlank(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) {
    p = strings::TrimSpace(p);
    if (p.empty()) continue;
    if (!out.empty()) out += "，";
    out += p;
  }
  return out;
}

// Appends s as a JSON string literal. Bytes from 0x80 up pass through unchanged, so UTF-8 text
// stays readable.
void AppendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char c : s) {
    // Plain char may be signed; without the cast a UTF-8 byte would be negative, pass the control
    // character test below and index kHex out of range.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out += kHex[u >> 4];
          out += kHex[u & 0xf];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// x itself when free, else the first free one of x-2, x-3, ...; the id
// returned is taken.
std::string Unique(const std::string& x, std::set<std::string>& taken) {
  if (taken.insert(x).second) return x;
  // Numbered names are tested against the set too: with "c1" and "c1-2" taken, the next "c1"
  // becomes "c1-3".
  for (int n = 2;; ++n) {
    std::string candidate = x + "-" + std::to_string(n);
    if (taken.insert(candidate).second) return candidate;
  }
}

// Cuts only the last extension and keeps directories: "a/clip.tar.gz" gives "a/clip.tar". A dot
// before the last slash belongs to a directory, so "v1.2/clip" stays whole.
std::string TitleFromFilename(std::string_view name) {
  const size_t dot = name.rfind('.');
  const size_t slash = name.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return std::string(name);
  }
  return std::string(name.substr(0, dot));
}

// Characters, locations and props draw on one id set, so a bare id in a shot's references names
// one asset. A prop repeating a character's id "x" becomes "x-2", and references to "x" mean the
// character. Nullopt when the outline has no assets.
std::optional<Assets> AssetsOf(const Outline& o, std::set<std::string>& asset_ids,
                               std::set<std::string>& character_ids) {
  Assets a;
  for (size_t k = 0; k < o.Characters.size(); ++k) {
    const OutlineCharacter& c = o.Characters[k];
    std::string id = Unique(sanitizeID(c.ID, "c" + std::to_string(k + 1)), asset_ids);
    // Must come before the move below, which empties id.
    character_ids.insert(id);
    a.Characters.push_back(
        Character{.ID = std::move(id), .Name = c.Name, .Appearance = c.Appearance, .Voice = c.Voice});
  }
  for (size_t k = 0; k < o.Locations.size(); ++k) {
    const OutlineLocation& l = o.Locations[k];
    a.Locations.push_back(
        Location{.ID = Unique(sanitizeID(l.ID, "l" + std::to_string(k + 1)), asset_ids),
                 .Name = l.Name,
                 .Description = l.Description});
  }
  for (size_t k = 0; k < o.Props.size(); ++k) {
    const OutlineProp& p = o.Props[k];
    a.Props.push_back(Prop{.ID = Unique(sanitizeID(p.ID, "p" + std::to_string(k + 1)), asset_ids),
                           .Name = p.Name,
                           .Description = p.Description});
  }
  if (a.Characters.empty() && a.Locations.empty() && a.Props.empty()) return std::nullopt;
  return a;
}

// The outline's text for the shot wins, then the vision description, then subject and action
// joined. With none of them there is no action, and the shot's references go with it.
std::optional<vsx::Action> ActionOf(const DescribedShot& s, const Outline& o,
                                    const std::set<std::string>& asset_ids) {
  std::string text;
  if (auto it = o.ShotText.find(s.shot.ID); it != o.ShotText.end()) {
    text = strings::TrimSpace(it->second);
  }
  if (text.empty()) text = s.vision.Description;
  if (text.empty()) text = JoinNonBlank({s.vision.Subject, s.vision.Action});
  if (text.empty()) return std::nullopt;

  std::vector<std::string> refs;
  if (auto it = o.ShotRefs.find(s.shot.ID); it != o.ShotRefs.end()) {
    for (const std::string& raw : it->second) {
      std::string ref(strings::TrimSpace(raw));
      // Compared with the ids as finally assigned, after sanitizing and numbering.
      if (!asset_ids.contains(ref)) continue;
      if (std::find(refs.begin(), refs.end(), ref) != refs.end()) continue;
      refs.push_back(std::move(ref));
    }
  }
  return vsx::Action{.Refs = strings::Join(refs, " "), .Text = std::move(text)};
}

// The shot whose span holds the segment's midpoint, else the last.
size_t ShotForSegment(const db::Segment& seg, const std::vector<DescribedShot>& shots) {
  const double mid = (seg.Start + seg.End) / 2;
  for (size_t i = 0; i < shots.size(); ++i) {
    // Half-open, so a midpoint exactly on a cut belongs to the later shot.
    if (shots[i].span.Start <= mid && mid < shots[i].span.End) return i;
  }
  return shots.size() - 1;
}

// Gives each non-blank segment to one shot, even when it runs across a cut. An unknown speaker is
// cleared but the line is kept.
void AssignDialogue(std::vector<DescribedShot>& shots, std::span<const db::Segment> segments,
                    const Outline& o, const std::set<std::string>& character_ids) {
  for (size_t i = 0; i < segments.size(); ++i) {
    const db::Segment& seg = segments[i];
    if (strings::TrimSpace(seg.Text).empty()) continue;
    DescribedShot& target = shots[ShotForSegment(seg, shots)];
    std::string speaker;
    // The key is the segment's index in the full list, blank segments counted, so skipping blanks
    // does not shift later speakers.
    if (auto it = o.SpeakerMap.find(std::to_string(i)); it != o.SpeakerMap.end()) {
      speaker = strings::TrimSpace(it->second);
      if (speaker != kNarrator && !character_ids.contains(speaker)) speaker.clear();
    }
    const double offset = seg.Start - target.span.Start;
    // Start is relative to the shot. A segment of 9.5 to 11 has its midpoint, 10.25, in a shot
    // starting at 10; its offset of -0.5 becomes 0.
    target.shot.Dialogues.push_back(Dialogue{
        .Speaker = std::move(speaker), .Start = round2(offset < 0 ? 0 : offset), .Text = seg.Text});
  }
}

// Copies the shots into scenes, so their actions and dialogue must be complete before the call.
// Within a scene the outline's order holds; leftovers keep the order of `shots`.
std::vector<Scene> ScenesOf(std::vector<DescribedShot>& shots, const Outline& o) {
  std::vector<bool> taken(shots.size(), false);
  auto find = [&shots](const std::string& id) -> std::optional<size_t> {
    for (size_t i = 0; i < shots.size(); ++i) {
      if (shots[i].shot.ID == id) return i;
    }
    return std::nullopt;
  };
  std::set<std::string> scene_ids;
  std::vector<Scene> scenes;
  for (size_t k = 0; k < o.Scenes.size(); ++k) {
    const OutlineScene& os = o.Scenes[k];
    Scene scene;
    for (const std::string& id : os.ShotIDs) {
      std::optional<size_t> i = find(id);
      // A shot listed twice, here or in an earlier scene, is placed once:
      // a document holding a shot id twice could never be saved.
      if (!i || taken[*i]) continue;
      taken[*i] = true;
      scene.Shots.push_back(shots[*i].shot);
    }
    // Skipped before an id is claimed, though k still counts it: if the second scene is empty, the
    // third still falls back to "sc3".
    if (scene.Shots.empty()) continue;
    scene.ID = Unique(sanitizeID(os.ID, "sc" + std::to_string(k + 1)), scene_ids);
    scene.Title = os.Title;
    scenes.push_back(std::move(scene));
  }
  Scene rest;
  for (size_t i = 0; i < shots.size(); ++i) {
    if (!taken[i]) rest.Shots.push_back(shots[i].shot);
  }
  if (!rest.Shots.empty()) {
    // An outline scene may already hold this id, in which case the leftovers get "sc_more-2".
    rest.ID = Unique(std::string(kLeftoverSceneID), scene_ids);
    rest.Title = std::string(kLeftoverSceneTitle);
    scenes.push_back(std::move(rest));
  }
  return scenes;
}

}  // namespace

// Two decimals, halves rounded up for non-negative x: 1.236 becomes 123.6, then 124.1, cut to 124,
// giving 1.24.
double round2(double x) { return std::trunc(100 * x + 0.5) / 100; }

std::string briefOf(const shotVision& v) {
  if (!v.Description.empty()) return v.Description;
  return JoinNonBlank({v.Subject, v.Action});
}

// One JSON object on a single line, since line breaks in values are escaped. The id is always
// present and the other keys keep a fixed order; blank values are left out, the rest written
// untrimmed.
std::string shotSummaryLine(std::string_view shot_id, const shotVision& v) {
  const std::pair<std::string_view, const std::string*> members[] = {
      {"subject", &v.Subject},   {"action", &v.Action},
      {"camera", &v.Camera},     {"shot_size", &v.ShotSize},
      {"on_screen_text", &v.OnScreenText}, {"mood", &v.Mood},
      {"elements", &v.Elements}, {"description", &v.Description},
  };
  std::string out = "{";
  AppendQuoted(out, "id");
  out += ':';
  AppendQuoted(out, shot_id);
  for (const auto& [key, value] : members) {
    if (strings::TrimSpace(*value).empty()) continue;
    out += ',';
    AppendQuoted(out, key);
    out += ':';
    AppendQuoted(out, *value);
  }
  out += '}';
  return out;
}

std::vector<std::string> dialogueLines(std::span<const db::Segment> segments) {
  std::vector<std::string> out;
  out.reserve(segments.size());
  // Blank segments get a line too, so position i here matches the index AssignDialogue uses to
  // look up speakers.
  for (const db::Segment& s : segments) out.push_back(Sprintf("%.2f-%.2f %s", s.Start, s.End, s.Text));
  return out;
}

std::string FormatRFC3339Local(std::chrono::system_clock::time_point t) {
  const time_t tt = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&tt, &tm);
  std::string out = Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                            tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  const long offset_min = tm.tm_gmtoff / 60;
  if (offset_min == 0) return out + "Z";
  // The sign is taken off before splitting, so that -210 minutes prints as "-03:30" and not with a
  // minus in both parts.
  const long a = std::labs(offset_min);
  return out + Sprintf("%s%02d:%02d", offset_min < 0 ? "-" : "+", a / 60, a % 60);
}

Doc assembleDoc(const db::Video& video, std::vector<DescribedShot> shots,
                std::span<const db::Segment> segments, const Outline& outline,
                std::optional<Analysis> analysis, std::string described_at) {
  Doc d;
  d.Xmlns = std::string(kNamespace);
  d.Version = 1;
  d.Title = std::string(strings::TrimSpace(outline.Title));
  if (d.Title.empty()) d.Title = TitleFromFilename(video.Filename);
  d.Duration = round2(video.Duration);
  d.Width = video.Width;
  d.Height = video.Height;
  // The guard also keeps g from being 0, which would divide by zero. For 1920 by 1080, g is 120
  // and the aspect "16:9".
  if (video.Width > 0 && video.Height > 0) {
    const int g = std::gcd(video.Width, video.Height);
    d.Aspect = Sprintf("%d:%d", video.Width / g, video.Height / g);
  }
  d.Source = vsx::Source{.Href = video.Filename,
                         .Hash = video.ID,
                         .Generator = std::string(kGenerator),
                         .DescribedAt = std::move(described_at)};
  d.Meta = vsx::Meta{.Logline = outline.Logline,
                     .Genre = outline.Genre,
                     .Language = outline.Language,
                     .Tags = outline.Tags};

  std::set<std::string> asset_ids;
  std::set<std::string> character_ids;
  // Fills both id sets, which ActionOf and AssignDialogue read below; run later, it would leave
  // them empty and every reference and named character would be dropped.
  d.Assets = AssetsOf(outline, asset_ids, character_ids);
  if (!outline.StyleVisual.empty() || !outline.StyleCamera.empty() ||
      !outline.StyleNegative.empty()) {
    d.Style = vsx::Style{.Visual = outline.StyleVisual,
                         .CameraLanguage = outline.StyleCamera,
                         .Negative = outline.StyleNegative};
  }
  d.Analysis = std::move(analysis);

  for (DescribedShot& s : shots) s.shot.Action = ActionOf(s, outline, asset_ids);
  AssignDialogue(shots, segments, outline, character_ids);
  d.Timeline.Scenes = ScenesOf(shots, outline);
  return d;
}

}  // namespace tavik::vsx::internal
