// The rules every VSX document must pass on read and before write: identity
// and reference integrity and a few numeric bounds, checked in a fixed order;
// the first broken rule is the answer.
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "vsx/doc.h"

namespace tavik::vsx {

namespace {

// Both limits count code points, not bytes: a key of 30 Chinese characters passes although it
// takes 90 bytes.
constexpr size_t kMaxDimensionKeyChars = 30;
constexpr size_t kMaxConclusionChars = 4000;

using IdSet = std::unordered_set<std::string_view>;

// ASCII letters, digits, "_" and "-", at least one.
bool validID(std::string_view id) {
  // The loop below would accept an empty id.
  if (id.empty()) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool Blank(std::string_view s) { return strings::TrimSpace(s).empty(); }

// Checks one shot against the ids gathered before it. The shots set is shared by all scenes and
// grows here, so an id used in an earlier scene is refused in a later one. The sets hold views
// into the document, which must stay unchanged while they are in use.
Result<void> validateShot(const Shot& s, const IdSet& assets, const IdSet& characters,
                          IdSet& shots) {
  if (!validID(s.ID)) return Fail(Errorf("shot id 非法: %q", s.ID));
  if (!shots.insert(s.ID).second) return Fail(Errorf("shot id 重复: %q", s.ID));
  if (s.Start < 0) return Fail(Errorf("shot %s: start 不能为负（%v）", s.ID, s.Start));
  // Written as a negation so that NaN, for which every comparison is false, is refused too.
  if (!(s.Duration > 0)) {
    return Fail(Errorf("shot %s: duration 必须为正秒数（%v）", s.ID, s.Duration));
  }
  if (s.Action && !Blank(s.Action->Refs)) {
    // Refs is a whitespace-separated list that may name assets of any kind; repeats are allowed,
    // so "host  host" passes.
    for (const std::string& ref : strings::Fields(s.Action->Refs)) {
      if (!assets.contains(ref)) {
        return Fail(Errorf("镜头 %s 的 action 引用了未登记的资产 %q", s.ID, ref));
      }
    }
  }
  for (const Dialogue& d : s.Dialogues) {
    const std::string_view speaker = strings::TrimSpace(d.Speaker);
    // Only characters can speak: the id of a location or prop is refused, although the same id is
    // fine in Refs. A blank speaker passes.
    if (speaker.empty() || speaker == "narrator" || characters.contains(speaker)) continue;
    return Fail(Errorf("shot %s: dialogue speaker %q 不是已登记的 character（可用 %q）", s.ID,
                       speaker, "narrator"));
  }
  for (const Anchor& a : s.Anchors) {
    // Compared without trimming or case folding, unlike the speaker: "First" and "reference " both
    // fail.
    if (a.Role != "first" && a.Role != "reference" && a.Role != "last") {
      return Fail(Errorf("shot %s: anchor role 非法 %q（first/reference/last）", s.ID, a.Role));
    }
    if (Blank(a.Href)) return Fail(Errorf("shot %s: anchor href 不能为空", s.ID));
  }
  if (s.Prompt && Blank(s.Prompt->Engine)) {
    return Fail(Errorf("shot %s: prompt 必须声明 engine", s.ID));
  }
  return {};
}

Result<void> validateAnalysis(const std::optional<Analysis>& analysis) {
  if (!analysis) return {};
  // Leaving out the analysis is fine, but one that is present has to say something.
  if (analysis->Dimensions.empty()) return Fail(Error("vsx: analysis 至少需要一个 dimension"));
  IdSet keys;
  for (const AnalysisDimension& d : analysis->Dimensions) {
    // Trimmed before the length and duplicate checks, so " hook\n" and "hook" are the same key.
    const std::string_view key = strings::TrimSpace(d.Key);
    if (key.empty()) return Fail(Error("vsx: analysis dimension key 不能为空"));
    if (utf8::RuneCount(key) > kMaxDimensionKeyChars) {
      return Fail(Errorf("vsx: analysis dimension key 超过 30 字: %q", key));
    }
    if (!keys.insert(key).second) {
      return Fail(Errorf("vsx: analysis dimension key 重复: %q", key));
    }
    if (Blank(d.Text)) return Fail(Errorf("vsx: analysis dimension %s 结论不能为空", key));
    // Counts the text untrimmed: 3999 characters and two trailing spaces make 4001 and fail.
    if (utf8::RuneCount(d.Text) > kMaxConclusionChars) {
      return Fail(Errorf("vsx: analysis dimension %s 结论超过 4000 字", key));
    }
  }
  return {};
}

}  // namespace

// Assets come before the timeline because the shot checks need their finished id sets.
Result<void> Validate(const Doc* doc) {
  if (doc == nullptr) return Fail(Error("vsx: 文档为空"));
  const Doc& d = *doc;
  if (d.Version < 1) return Fail(Errorf("vsx: version 必须 ≥ 1（当前 %d）", d.Version));
  if (!(d.Duration > 0)) {
    return Fail(Errorf("vsx: duration 必须为正秒数（当前 %v）", d.Duration));
  }

  // One set for all three kinds, so a prop cannot share a location's id; characters is the subset
  // allowed to speak.
  IdSet assets, characters;
  if (d.Assets) {
    for (const Character& c : d.Assets->Characters) {
      if (!validID(c.ID)) return Fail(Errorf("vsx: 人物 id 不合法: %q", c.ID));
      if (!assets.insert(c.ID).second) return Fail(Errorf("vsx: 资产 id 重复: %q", c.ID));
      characters.insert(c.ID);
    }
    for (const Location& l : d.Assets->Locations) {
      if (!validID(l.ID)) return Fail(Errorf("vsx: location id 非法: %q", l.ID));
      if (!assets.insert(l.ID).second) return Fail(Errorf("vsx: 资产 id 重复: %q", l.ID));
    }
    for (const Prop& p : d.Assets->Props) {
      if (!validID(p.ID)) return Fail(Errorf("vsx: prop id 非法: %q", p.ID));
      if (!assets.insert(p.ID).second) return Fail(Errorf("vsx: 资产 id 重复: %q", p.ID));
    }
  }

  if (d.Timeline.Scenes.empty()) return Fail(Error("vsx: timeline 至少需要一个 scene"));
  // Scenes and shots have id sets of their own, so a scene, a shot and an asset may all be called
  // "host". Both live outside the loop to catch repeats across the whole timeline.
  IdSet scenes, shots;
  for (const Scene& sc : d.Timeline.Scenes) {
    if (!validID(sc.ID)) return Fail(Errorf("vsx: scene id 非法: %q", sc.ID));
    if (!scenes.insert(sc.ID).second) return Fail(Errorf("vsx: scene id 重复: %q", sc.ID));
    if (sc.Shots.empty()) return Fail(Errorf("vsx: scene %s 至少需要一个 shot", sc.ID));
    for (const Shot& s : sc.Shots) {
      if (auto r = validateShot(s, assets, characters, shots); !r) {
        // Puts the scene in front of the shot's message, as in "vsx: scene s1: shot id 非法: ...".
        return Fail(Errorf("vsx: scene %s: %w", sc.ID, r.error()));
      }
    }
  }
  return validateAnalysis(d.Analysis);
}

// The qualifier is needed: inside the class the plain name finds this member, which takes no
// argument.
Result<void> Doc::Validate() const { return vsx::Validate(this); }

}  // namespace tavik::vsx
