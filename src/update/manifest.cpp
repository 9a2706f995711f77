/*
 * Turns the text of an update manifest into a checked Manifest, finds the asset for a platform in
 * it, and converts RFC 3339 times from and to JSON. ParseManifest parses the JSON, brings member
 * names to the spelling in the field tables, decodes the record and then validates and normalises
 * it. The pick methods return pointers into the manifest's own asset list, so they hold only while
 * that list lives and is not changed. A time is kept as a UTC instant, nanoseconds and an offset,
 * so it can be written again in its own zone.
 */
#include "update/manifest.h"

#include <cstdio>

#include "base/format.h"
#include "base/strings.h"
#include "platform/json/parse.h"

namespace tavik::update {

namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Digits s[at, at+n) as a number within [lo, hi], else -1.
int Digits(std::string_view s, size_t at, size_t n, int lo, int hi) {
  // The length is checked before any character is read, so callers may ask for positions past the
  // end. -1 can mean failure because the ranges passed in start at 0 or 1.
  if (at + n > s.size()) return -1;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v < lo || v > hi ? -1 : v;
}

// A key as the ordinary decoder compares it: ASCII letters in lower case,
// and the two non-ASCII letters whose simple case folding lands in ASCII
// (U+017F long s, U+212A Kelvin sign) as the letters they fold to. Any other
// non-ASCII byte can match no member name, all of which are ASCII.
std::string FoldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    // substr shortens at the end of the key, so a sequence cut off there does not match and its
    // bytes are copied as they are. The extra step of i, with the loop's own, passes over the
    // whole sequence.
    if (key.substr(i, 2) == "\xC5\xBF") {
      out.push_back('s');
      ++i;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      out.push_back('k');
      i += 2;
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// The object with each key that folds to one of `names` renamed to it and
// every other key dropped; of several keys naming one member the last
// value counts, as when a decoder assigns them in turn.
json::Object CanonicalKeys(const json::Object& in, const std::vector<std::string>& names) {
  json::Object out;
  for (const json::Member& m : in) {
    std::string folded = FoldKey(m.key);
    // Only the key is folded, so the names must already be in lower case. For example, "Version":
    // "1" followed by "VERSION": "2" leaves a single "version" with the value "2".
    for (const std::string& name : names) {
      if (folded == name) {
        out.Set(name, m.value);
        break;
      }
    }
  }
  return out;
}

template <typename T>
std::vector<std::string> NamesOf() {
  std::vector<std::string> names;
  // Read from the same table the decoder uses, so a field added to JsonFields is matched here
  // without further change.
  for (const auto& f : json::internal::FieldsOf<T>()) names.push_back(f.name);
  return names;
}

// The document with its member names matched without regard to case, so
// the record layer's exact lookup finds them.
json::Value Canonical(const json::Value& doc) {
  const json::Object* top = doc.if_object();
  // Anything but an object passes through unchanged and is left for the decoder to judge.
  if (top == nullptr) return doc;
  json::Object out = CanonicalKeys(*top, NamesOf<Manifest>());
  if (json::Value* assets = out.Find("assets")) {
    if (json::Array* list = assets->if_array()) {
      for (json::Value& a : *list) {
        // The new object is complete before the assignment replaces the old one, so the pointer
        // into the old one is not used after it.
        if (const json::Object* o = a.if_object()) a = CanonicalKeys(*o, NamesOf<Asset>());
      }
    }
  }
  return out;
}

// The first match in list order wins when several assets fit, and null means that none does. The
// pointer refers into the caller's vector.
const Asset* FindAsset(const std::vector<Asset>& assets, auto match) {
  for (const Asset& a : assets) {
    if (match(a)) return &a;
  }
  return nullptr;
}

}  // namespace

// Takes the strict form only: upper-case "T" and "Z", and seconds up to 59, so a leap second is
// refused. "2024-05-01T12:00:00+02:00" gives 10:00:00 UTC with an offset of 120 minutes.
Result<DateTime> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail(Sprintf("parsing time %s: not an RFC 3339 date-time", Quote(s))); };
  int year = Digits(s, 0, 4, 0, 9999);
  int month = Digits(s, 5, 2, 1, 12);
  int day = Digits(s, 8, 2, 1, 31);
  int hour = Digits(s, 11, 2, 0, 23);
  int min = Digits(s, 14, 2, 0, 59);
  int sec = Digits(s, 17, 2, 0, 59);
  // This must come before the separators are looked at: seconds found at position 17 prove that
  // the text has at least 19 characters, which makes the indexing below valid.
  if (year < 0 || month < 0 || day < 0 || hour < 0 || min < 0 || sec < 0) return bad();
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return bad();
  std::chrono::year_month_day ymd{std::chrono::year(year),
                                  std::chrono::month(static_cast<unsigned>(month)),
                                  std::chrono::day(static_cast<unsigned>(day))};
  // The ranges above still let through days such as 30 February; the calendar check refuses them.
  if (!ymd.ok()) return bad();
  std::string_view rest = s.substr(19);
  int64_t nanos = 0;
  if (!rest.empty() && rest.front() == '.') {
    size_t n = 1;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    if (n == 1) return bad();
    // Digits past the ninth are below a nanosecond and dropped.
    int64_t scale = 100000000;
    // Each digit counts a tenth of the one before it: ".25" gives 2 × 100000000 + 5 × 10000000 =
    // 250000000.
    for (size_t i = 1; i < n && i <= 9; ++i, scale /= 10) nanos += (rest[i] - '0') * scale;
    rest.remove_prefix(n);
  }
  int offset = 0;
  if (rest != "Z") {
    if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || rest[3] != ':') return bad();
    int oh = Digits(rest, 1, 2, 0, 23);
    int om = Digits(rest, 4, 2, 0, 59);
    if (oh < 0 || om < 0) return bad();
    // The sign covers hours and minutes together, so "-05:30" is -(5 × 60 + 30) = -330.
    offset = (oh * 60 + om) * (rest[0] == '-' ? -1 : 1);
  }
  DateTime out;
  out.offset_minutes = offset;
  // Local time is UTC plus the offset, so the offset is subtracted: 12:00 at -330 minutes is 17:30
  // UTC.
  out.utc = std::chrono::sys_days(ymd) + hours(hour) + minutes(min) + seconds(sec) -
            minutes(offset);
  out.nanos = static_cast<int32_t>(nanos);
  return out;
}

const Asset* Manifest::Pick(std::string_view goos, std::string_view goarch,
                            std::string_view variant) const {
  return FindAsset(Assets, [&](const Asset& a) {
    return a.Kind == "binary" && a.GOOS == goos && a.GOArch == goarch && a.Variant == variant;
  });
}

// Any variant other than "full" qualifies, an empty one included, so the two installer methods
// never return the same asset.
const Asset* Manifest::PickInstaller(std::string_view goos, std::string_view goarch) const {
  return FindAsset(Assets, [&](const Asset& a) {
    return a.Kind == "installer" && a.GOOS == goos && a.GOArch == goarch && a.Variant != "full";
  });
}

const Asset* Manifest::PickFullInstaller(std::string_view goos, std::string_view goarch) const {
  return FindAsset(Assets, [&](const Asset& a) {
    return a.Kind == "installer" && a.GOOS == goos && a.GOArch == goarch && a.Variant == "full";
  });
}

// The pointer parameter only selects the overload by type and is never read.
json::FieldTable JsonFields(const Asset*) {
  return {{"Kind", {.name = "kind"}},         {"GOOS", {.name = "goos"}},
          {"GOArch", {.name = "goarch"}},     {"Variant", {.name = "variant"}},
          {"Filename", {.name = "filename"}}, {"URL", {.name = "url"}},
          {"SHA256", {.name = "sha256"}},     {"Size", {.name = "size"}},
          {"Key", {.name = "key", .omit_empty = true}}};
}

json::FieldTable JsonFields(const Manifest*) {
  return {{"Schema", {.name = "schema"}},
          {"App", {.name = "app"}},
          {"Version", {.name = "version"}},
          {"ReleasedAt", {.name = "released_at"}},
          {"GitCommit", {.name = "git_commit", .omit_empty = true}},
          {"Notes", {.name = "notes", .omit_empty = true}},
          {"Assets", {.name = "assets"}}};
}

Result<Manifest> ParseManifest(std::string_view data) {
  // Bad UTF-8 in a text is repaired, not refused, as ordinary decoders do.
  Result<json::Value> doc = json::Parse(data, {.allow_invalid_utf8 = true});
  Manifest m;
  if (doc) {
    // A decoding error is put in place of the document, so syntax errors and type errors leave
    // through the same line with the same prefix.
    if (Result<void> r = json::Decode(Canonical(*doc), m); !r) doc = Fail(r.error());
  }
  if (!doc) return Fail(Errorf("update: 解析 manifest: %w", doc.error()));
  if (m.Schema != 1) return Fail(Sprintf("update: 不支持的 manifest schema %d（仅支持 1）", m.Schema));
  std::string_view version = strings::TrimSpace(m.Version);
  if (version.empty()) return Fail("update: manifest 缺少 version");
  if (version.front() == 'v') version.remove_prefix(1);
  // The view points into m.Version itself, so a separate string is built from it before the
  // assignment. " v1.0 " becomes "1.0".
  m.Version = std::string(version);
  for (size_t i = 0; i < m.Assets.size(); ++i) {
    Asset& a = m.Assets[i];
    if (a.Kind.empty()) a.Kind = "binary";
    // One incomplete asset refuses the whole manifest, even when it is meant for another platform.
    // The index in the message counts from 0.
    if (a.URL.empty() || a.SHA256.empty()) {
      return Fail(Sprintf("update: assets[%d] 缺少 url/sha256", i));
    }
  }
  return m;
}

}  // namespace tavik::update

namespace tavik::json {

void Codec<update::DateTime>::Encode(Writer& w, const update::DateTime& v) {
  using namespace std::chrono;
  // The offset is added before the split into day and time, since it can move the date: 23:00 UTC
  // at +120 minutes is written as 01:00 on the next day.
  auto local = v.utc + minutes(v.offset_minutes);
  // floor rounds towards the past, which keeps the time of day from going negative for instants
  // before 1970.
  auto day = floor<days>(local);
  year_month_day ymd(day);
  hh_mm_ss<seconds> tod(local - day);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02ld:%02ld:%02ld", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long>(tod.hours().count()), static_cast<long>(tod.minutes().count()),
                static_cast<long>(tod.seconds().count()));
  std::string text = buf;
  // The test for zero also makes the trimming loop stop at a digit: 250000000 becomes ".250000000"
  // and then ".25".
  if (v.nanos != 0) {
    std::snprintf(buf, sizeof buf, ".%09d", static_cast<int>(v.nanos));
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    text += frac;
  }
  if (v.offset_minutes == 0) {
    text += "Z";
  } else {
    // The sign is written separately, so the division works on the magnitude: -330 gives 330 / 60
    // = 5 and 330 % 60 = 30, written "-05:30".
    int off = v.offset_minutes < 0 ? -v.offset_minutes : v.offset_minutes;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", v.offset_minutes < 0 ? '-' : '+', off / 60,
                  off % 60);
    text += buf;
  }
  w.String(text);
}

Result<void> Codec<update::DateTime>::Decode(const Value& v, update::DateTime& out,
                                             internal::DecodeState& st) {
  // A null counts as success and leaves the target as it was.
  if (v.is_null()) return {};
  const std::string* s = v.if_string();
  if (s == nullptr) return Fail(st.TypeError(v, kName));
  // Parsed into a local result first, so a bad text leaves the target unchanged.
  Result<update::DateTime> t = update::ParseRFC3339(*s);
  if (!t) return Fail(t.error());
  out = *t;
  return {};
}

}  // namespace tavik::json
