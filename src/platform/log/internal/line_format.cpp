/*
 * Renders strings and timestamps onto the end of a caller's buffer, which is never cleared, so
 * calls chain to build up a line. Text strings get one scan that settles pure ASCII by itself and
 * leaves the judging of other characters to Quote. JSON strings are escaped rune by rune without
 * Quote. Both time functions share one helper and differ in the fraction they ask for.
 */
#include "platform/log/internal/line_format.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "base/format.h"
#include "base/utf8.h"

namespace tavik::log::internal {

void AppendTextString(std::string& out, std::string_view s) {
  if (s.empty()) {
    out += "\"\"";
    return;
  }
  bool non_ascii = false;
  size_t backslashes = 0;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) {
      // Not decided yet: a later blank or control byte can still force quotes.
      non_ascii = true;
    } else if (c == ' ' || c == '=' || c == '"' || c < 0x20 || c == 0x7F) {
      out += Quote(s);
      return;
    } else if (c == '\\') {
      ++backslashes;
    }
  }
  if (!non_ascii) {
    out += s;
    return;
  }
  // Quote escapes exactly the runes that must not stand bare (non-printing,
  // white space beyond the ASCII blank, invalid bytes), and every escape is
  // longer than what it replaces; a backslash alone needs no quotes.
  std::string q = Quote(s);
  // Equal sizes mean Quote added its two quotes and doubled the backslashes, nothing else. "a",
  // U+00A0, "b" is 4 bytes but 10 quoted, not 6, so it stays quoted.
  if (q.size() == s.size() + 2 + backslashes) {
    out += s;
  } else {
    out += q;
  }
}

void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const utf8::Decoded d = utf8::DecodeRune(s, i);
    // Width 1 marks an invalid byte; a genuine U+FFFD is three bytes wide and is copied below.
    if (d.rune == utf8::kRuneError && d.width == 1) {
      out += "\\ufffd";
    } else if (d.rune == 0x2028) {
      out += "\\u2028";
    } else if (d.rune == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(s.substr(i, d.width));
    }
    i += d.width;
  }
  out.push_back('"');
}

namespace {

// Date, clock and zone of `t` in local time, plus the nanoseconds.
void AppendRFC3339(std::string& out, TimePoint t, bool millis) {
  // floor, not truncation, keeps the remainder non-negative before the epoch: -0.5 s becomes
  // second -1 plus 500'000'000 ns.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto nanos = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count());
  const std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  out.append(buf, static_cast<size_t>(n));
  if (millis) {
    n = std::snprintf(buf, sizeof buf, ".%03ld", nanos / 1'000'000);
    out.append(buf, static_cast<size_t>(n));
  } else if (nanos != 0) {
    // A nonzero digit is certain here, so the trimming stops before the point: ".567800000"
    // becomes ".5678".
    n = std::snprintf(buf, sizeof buf, ".%09ld", nanos);
    while (buf[n - 1] == '0') --n;
    out.append(buf, static_cast<size_t>(n));
  }
  const long off = tm.tm_gmtoff;
  if (off == 0) {
    out.push_back('Z');
    return;
  }
  // The sign is written apart, so the divisions see a positive number: -12600 gives "-03:30".
  const long a = off < 0 ? -off : off;
  n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
  out.append(buf, static_cast<size_t>(n));
}

}  // namespace

void AppendRFC3339Millis(std::string& out, TimePoint t) { AppendRFC3339(out, t, true); }
void AppendRFC3339Nano(std::string& out, TimePoint t) { AppendRFC3339(out, t, false); }

}  // namespace tavik::log::internal
