/*
 * Decides the level of a log line, builds and shortens its text, and tests lines against a filter.
 * The functions keep no state; a Matcher holds a reference to its filter and its own lower-cased
 * copy of the search text. Truncate cuts through ValidPrefix, so a character split by the limit is
 * dropped whole.
 */
#include "logstore/internal/message.h"

#include <algorithm>

#include "base/utf8.h"
#include "config/text_case.h"

namespace tavik::logstore::internal {

namespace {

constexpr std::string_view kCross = "❌";    // U+274C
constexpr std::string_view kWarning = "⚠";  // U+26A0, also the start of "⚠️"

// Length of the longest prefix of `s` that is valid UTF-8: decoding stops at
// the first invalid sequence, which includes a character cut at the end.
size_t ValidPrefix(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    utf8::Decoded d = utf8::DecodeRune(s, i);
    // A real U+FFFD in the text is three bytes wide; width 1 marks a sequence that does not
    // decode.
    if (d.rune == utf8::kRuneError && d.width == 1) break;
    i += d.width;
  }
  return i;
}

}  // namespace

std::string_view Classify(log::Level level, std::string_view message) {
  const int n = static_cast<int>(level);
  if (n >= static_cast<int>(log::Level::kError)) return "error";
  if (n >= static_cast<int>(log::Level::kWarn)) return "warn";
  if (message.find(kCross) != std::string_view::npos) return "error";
  if (message.find(kWarning) != std::string_view::npos) return "warn";
  return "info";
}

std::string FormatMessage(const log::Record& record) {
  std::string out = record.message;
  for (const log::Attr& attr : record.attrs) {
    out += ' ';
    out += attr.key;
    out += '=';
    out += attr.value.Resolve().String();
  }
  return out;
}

std::string Truncate(std::string text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // Cutting "ab世" to 4 bytes would split the last character, so "ab" is kept. The marker comes on
  // top of max_bytes.
  text.resize(ValidPrefix(std::string_view(text).substr(0, max_bytes)));
  text += kCutMarker;
  return text;
}

// The filter is kept by reference and must outlive the matcher.
Matcher::Matcher(const Filter& filter) : filter_(filter) {
  if (!filter.Q.empty()) q_lower_ = config::ToLower(filter.Q);
}

Matcher::Match Matcher::Test(const Entry& entry) const {
  if (filter_.SinceSeq > 0 && entry.Seq <= filter_.SinceSeq) return {};
  if (!q_lower_.empty() && config::ToLower(entry.Msg).find(q_lower_) == std::string::npos) return {};
  const bool level_ok =
      filter_.Levels.empty() ||
      std::find(filter_.Levels.begin(), filter_.Levels.end(), entry.Level) != filter_.Levels.end();
  // An entry of an unwanted level still sets the first flag, so it is counted per level but not
  // listed.
  return {true, level_ok};
}

}  // namespace tavik::logstore::internal
