/*
 * Turns free-text replies that carry a JSON object into typed values, or into nothing when the
 * object is absent, malformed or of the wrong shape. The text between the outermost braces is cut
 * out and parsed, then its members are matched by name to bindings, small decoders that write
 * through references into a result local to the parse function. The first wrong type stops
 * decoding and the half-filled result is dropped, so a caller sees a whole value or none. Absent
 * members keep their defaults. ID cleaning stands apart and uses none of this.
 */
#include <unicode/uchar.h>

#include <functional>
#include <initializer_list>
#include <string>

#include "base/strings.h"
#include "base/utf8.h"
#include "config/text_case.h"
#include "platform/json/parse.h"
#include "platform/json/value.h"
#include "vsx/internal/prompts.h"

namespace tavik::vsx::internal {
namespace {

// Member names compare by Unicode simple case folding, so "Subject",
// "SUBJECT" and even "ſubject" all name the subject.
bool EqualFold(std::string_view a, std::string_view b) {
  // Two indices, because characters that fold alike may differ in width: "ſ" takes two bytes and
  // "s" one, so comparing sizes first would refuse a valid match.
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    utf8::Decoded x = utf8::DecodeRune(a, i);
    utf8::Decoded y = utf8::DecodeRune(b, j);
    i += x.width;
    j += y.width;
    if (x.rune == y.rune) continue;
    if (u_foldCase(static_cast<UChar32>(x.rune), U_FOLD_CASE_DEFAULT) !=
        u_foldCase(static_cast<UChar32>(y.rune), U_FOLD_CASE_DEFAULT)) {
      return false;
    }
  }
  // Both names must be used up, or "tag" would match "tags".
  return i == a.size() && j == b.size();
}

// Each decoder returns false for a value of the wrong type; null leaves a
// text unchanged and empties a list or map.
using MemberDecoder = std::function<bool(const json::Value&)>;
struct Binding {
  std::string_view key;
  // Writes through a captured reference, so the target has to outlive the DecodeObject call.
  MemberDecoder decode;
};

// Members are taken in the order of the reply; one that no binding names is
// skipped.
bool DecodeObject(const json::Value& v, std::initializer_list<Binding> bindings) {
  // Null counts as an object without members: a null list element stays default-built instead of
  // failing the list.
  if (v.is_null()) return true;
  const json::Object* o = v.if_object();
  if (o == nullptr) return false;
  for (const json::Member& m : *o) {
    for (const Binding& b : bindings) {
      // A repeated member is decoded again, so for a text the last non-null value wins.
      if (!EqualFold(m.key, b.key)) continue;
      if (!b.decode(m.value)) return false;
      break;
    }
  }
  return true;
}

bool DecodeText(const json::Value& v, std::string& out) {
  if (v.is_null()) return true;
  const std::string* s = v.if_string();
  if (s == nullptr) return false;
  out = *s;
  return true;
}

template <typename T, typename ElementDecoder>
bool DecodeList(const json::Value& v, std::vector<T>& out, ElementDecoder decode) {
  // Emptied before the resize so that a repeated member starts from fresh elements; otherwise
  // fields the second list omits would keep values from the first.
  out.clear();
  if (v.is_null()) return true;
  const json::Array* a = v.if_array();
  if (a == nullptr) return false;
  out.resize(a->size());
  for (size_t i = 0; i < a->size(); ++i) {
    if (!decode((*a)[i], out[i])) return false;
  }
  return true;
}

// Map keys are taken exactly; a second object under the same member adds to
// the first.
template <typename T, typename ElementDecoder>
bool DecodeMap(const json::Value& v, std::map<std::string, T>& out, ElementDecoder decode) {
  if (v.is_null()) {
    out.clear();
    return true;
  }
  const json::Object* o = v.if_object();
  if (o == nullptr) return false;
  for (const json::Member& m : *o) {
    // Built anew for each entry, so a null entry is stored as a default: {"a": null} in a map of
    // texts gives "a" an empty string.
    T value{};
    if (!decode(m.value, value)) return false;
    out[m.key] = std::move(value);
  }
  return true;
}

MemberDecoder Text(std::string& out) {
  return [&out](const json::Value& v) { return DecodeText(v, out); };
}

bool DecodeTexts(const json::Value& v, std::vector<std::string>& out) {
  return DecodeList(v, out, DecodeText);
}

bool DecodeCharacter(const json::Value& v, OutlineCharacter& c) {
  return DecodeObject(v, {{"id", Text(c.ID)},
                          {"name", Text(c.Name)},
                          {"appearance", Text(c.Appearance)},
                          {"voice", Text(c.Voice)}});
}

bool DecodeLocation(const json::Value& v, OutlineLocation& l) {
  return DecodeObject(
      v, {{"id", Text(l.ID)}, {"name", Text(l.Name)}, {"description", Text(l.Description)}});
}

bool DecodeProp(const json::Value& v, OutlineProp& p) {
  return DecodeObject(
      v, {{"id", Text(p.ID)}, {"name", Text(p.Name)}, {"description", Text(p.Description)}});
}

bool DecodeScene(const json::Value& v, OutlineScene& s) {
  return DecodeObject(v, {{"id", Text(s.ID)},
                          {"title", Text(s.Title)},
                          {"shot_ids", [&s](const json::Value& m) { return DecodeTexts(m, s.ShotIDs); }}});
}

// The reply's JSON object, parsed. Numbers stay as their text: a reply is
// never refused for a number too large for a double, only for a number where
// a text belongs. Stray invalid UTF-8 is repaired rather than fatal.
std::optional<json::Value> ReplyValue(std::string_view reply) {
  // extractJSON parses only as a check and hands back text, so the value is parsed again here.
  // Both calls pass the same options and so agree on what is acceptable.
  std::optional<std::string> text = extractJSON(reply);
  if (!text) return std::nullopt;
  Result<json::Value> v =
      json::Parse(*text, {.allow_invalid_utf8 = true, .keep_number_text = true});
  if (!v) return std::nullopt;
  return std::move(*v);
}

}  // namespace

// Takes everything from the first "{" to the last "}", which drops prose or code fences around the
// object: Here: {"a":1} ok. yields {"a":1}. The slice must parse as it stands, so a stray brace in
// the surrounding prose can make the whole reply yield nothing.
std::optional<std::string> extractJSON(std::string_view reply) {
  reply = strings::TrimSpace(reply);
  const size_t first = reply.find('{');
  const size_t last = reply.rfind('}');
  // The last test also refuses a closing brace that comes before the only opening one, as in "}
  // {".
  if (first == std::string_view::npos || last == std::string_view::npos || first >= last) {
    return std::nullopt;
  }
  std::string_view candidate = reply.substr(first, last - first + 1);
  if (!json::Parse(candidate, {.allow_invalid_utf8 = true, .keep_number_text = true})) {
    return std::nullopt;
  }
  // An owned copy, since the candidate only views the caller's reply.
  return std::string(candidate);
}

// An object with no known member still succeeds and gives a default shotVision.
std::optional<shotVision> parseShotVision(std::string_view reply) {
  std::optional<json::Value> v = ReplyValue(reply);
  if (!v) return std::nullopt;
  shotVision out;
  if (!DecodeObject(*v, {{"subject", Text(out.Subject)},
                         {"action", Text(out.Action)},
                         {"camera", Text(out.Camera)},
                         {"shot_size", Text(out.ShotSize)},
                         {"on_screen_text", Text(out.OnScreenText)},
                         {"mood", Text(out.Mood)},
                         {"elements", Text(out.Elements)},
                         {"description", Text(out.Description)}})) {
    return std::nullopt;
  }
  return out;
}

std::optional<Outline> parseOutline(std::string_view reply) {
  std::optional<json::Value> v = ReplyValue(reply);
  if (!v) return std::nullopt;
  Outline o;
  // Tags are one text here, so a JSON array under "tags" refuses the whole outline.
  const bool ok = DecodeObject(
      *v,
      {{"title", Text(o.Title)},
       {"logline", Text(o.Logline)},
       {"genre", Text(o.Genre)},
       {"language", Text(o.Language)},
       {"tags", Text(o.Tags)},
       {"style_visual", Text(o.StyleVisual)},
       {"style_camera", Text(o.StyleCamera)},
       {"style_negative", Text(o.StyleNegative)},
       {"characters", [&o](const json::Value& m) { return DecodeList(m, o.Characters, DecodeCharacter); }},
       {"locations", [&o](const json::Value& m) { return DecodeList(m, o.Locations, DecodeLocation); }},
       {"props", [&o](const json::Value& m) { return DecodeList(m, o.Props, DecodeProp); }},
       {"scenes", [&o](const json::Value& m) { return DecodeList(m, o.Scenes, DecodeScene); }},
       {"shot_refs", [&o](const json::Value& m) { return DecodeMap(m, o.ShotRefs, DecodeTexts); }},
       {"speaker_map", [&o](const json::Value& m) { return DecodeMap(m, o.SpeakerMap, DecodeText); }},
       {"shot_text", [&o](const json::Value& m) { return DecodeMap(m, o.ShotText, DecodeText); }}});
  if (!ok) return std::nullopt;
  return o;
}

// The result is empty both for a refused reply and for one without an "analysis" member;
// {"analysis": {}} differs, giving a present but empty map.
std::optional<std::map<std::string, std::string>> parseAnalysis(std::string_view reply) {
  std::optional<json::Value> v = ReplyValue(reply);
  if (!v) return std::nullopt;
  // A null member takes back an earlier object, as it would empty a map.
  std::optional<std::map<std::string, std::string>> analysis;
  const bool ok = DecodeObject(*v, {{"analysis", [&analysis](const json::Value& m) {
                                       if (m.is_null()) {
                                         analysis.reset();
                                         return true;
                                       }
                                       // Created only if not there yet, so a second object adds to
                                       // the first. A value of the wrong type still yields
                                       // nothing, through the check of ok below.
                                       if (!analysis) analysis.emplace();
                                       return DecodeMap(m, *analysis, DecodeText);
                                     }}});
  if (!ok) return std::nullopt;
  return analysis;
}

// Lowercases and then drops what is not an ASCII letter, digit, "_" or "-": "Host A" becomes
// "hosta", while "主持人" leaves nothing and gives the fallback, which is returned unfiltered.
// Different inputs can meet in one id, as "a b" and "ab" do.
std::string sanitizeID(std::string_view value, std::string_view fallback) {
  const std::string lower = config::ToLower(strings::TrimSpace(value));
  std::string out;
  for (char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') out += c;
  }
  if (out.empty()) return std::string(fallback);
  return out;
}

}  // namespace tavik::vsx::internal
