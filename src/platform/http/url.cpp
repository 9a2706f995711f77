/*
 * Converts between raw and percent-encoded text, and takes apart query strings, host:port pairs
 * and absolute URLs. Unescape and Escape do the byte work; the public functions choose how spaces
 * and "+" are treated and which bytes stay. ParseQuery splits before it decodes and EncodeQuery
 * escapes before it joins, so separators inside a key or value survive the round trip.
 * ParseURLParts isolates the authority, then leaves the port and bracket rules to SplitHostPort.
 */
#include "platform/http/url.h"

#include <arpa/inet.h>

#include <cstring>

#include <algorithm>

#include "base/format.h"
#include "base/strings.h"

namespace tavik::http {

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

// Returns -1 for a non-digit, which Unescape checks before it combines two values.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '_' || c == '.' || c == '~';
}

Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must be present: for "%4", i + 2 equals the size 2, so the escape fails before
      // s[i + 2] is read.
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
        size_t end = std::min(s.size(), i + 3);
        return Fail(Sprintf("invalid URL escape %s", Quote(s.substr(i, end - i))));
      }
      // "%2F" gives 2 * 16 + 15 = 47, the byte "/". Decoded bytes are not scanned again, so
      // "%2541" becomes "%41".
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

template <typename Keep>
std::string Escape(std::string_view s, Keep keep, bool space_as_plus) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // char may be signed; without the cast a byte such as 0xE4 could index kUpperHex with a
    // negative number.
    const auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out.push_back(ch);
    } else if (c == ' ' && space_as_plus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 0xF]);
    }
  }
  return out;
}

// "/" is left out, so a slash inside a segment becomes %2F and cannot pass for a separator;
// EscapePath adds it back.
bool KeepInSegment(unsigned char c) {
  return IsUnreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
}

}  // namespace

Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }
Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }

std::string PathEscape(std::string_view s) { return Escape(s, KeepInSegment, false); }

std::string EscapePath(std::string_view path) {
  return Escape(path, [](unsigned char c) { return c == '/' || KeepInSegment(c); }, false);
}

std::string QueryEscape(std::string_view s) { return Escape(s, IsUnreserved, true); }

QueryValues ParseQuery(std::string_view raw) {
  QueryValues out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view piece = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    std::string_view k = piece.substr(0, eq);
    // Only the first "=" splits: "a=b=c" gives the value "b=c", and a bare "a" gives an empty one.
    std::string_view v = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    // Decoding comes after the split, so "a=1%262" yields the one value "1&2".
    Result<std::string> key = QueryUnescape(k);
    Result<std::string> value = QueryUnescape(v);
    if (!key || !value) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

// The view points into `values`, so it must not outlive them. A key with an empty value looks the
// same as an absent key.
std::string_view QueryGet(const QueryValues& values, std::string_view key) {
  for (const auto& [k, v] : values) {
    if (k == key) return v;
  }
  return {};
}

std::string EncodeQuery(const QueryValues& values) {
  std::string out;
  for (const auto& [k, v] : values) {
    // Even a pair with an empty key and value leaves "=" in out, so each later pair gets its "&".
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(k);
    out.push_back('=');
    out += QueryEscape(v);
  }
  return out;
}

std::pair<std::string, std::string> SplitHostPort(std::string_view hp) {
  if (!hp.empty() && hp.front() == '[') {
    size_t close = hp.find(']');
    // An unclosed bracket is not an error here: the whole text comes back as the host, with no
    // port.
    if (close == std::string_view::npos) return {std::string(hp), ""};
    std::string host(hp.substr(1, close - 1));
    std::string_view rest = hp.substr(close + 1);
    if (!rest.empty() && rest.front() == ':') return {host, std::string(rest.substr(1))};
    return {host, ""};
  }
  size_t colon = hp.rfind(':');
  // More than one colon without brackets: a bare IPv6 address.
  if (colon == std::string_view::npos || hp.find(':') != colon) return {std::string(hp), ""};
  return {std::string(hp.substr(0, colon)), std::string(hp.substr(colon + 1))};
}

bool IsLoopbackHost(std::string_view host_in) {
  std::string host = strings::AsciiLower(host_in);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (!host.empty() && host.back() == '.') host.pop_back();  // fully qualified form
  if (host == "localhost") return true;
  // ".localhost" is 10 characters, so the size must exceed 10 for a name to stand before the dot.
  if (host.size() > 10 && host.substr(host.size() - 10) == ".localhost") return true;
  unsigned char v4[4];
  // inet_pton takes only four-part dotted decimal, so a short form such as "127.1" does not match.
  if (inet_pton(AF_INET, host.c_str(), v4) == 1) return v4[0] == 127;
  unsigned char v6[16];
  if (inet_pton(AF_INET6, host.c_str(), v6) == 1) {
    static const unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(v6, kLoop, 16) == 0) return true;
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(v6, kMapped, 12) == 0 && v6[12] == 127;
  }
  return false;
}

Result<URLParts> ParseURLParts(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) {
    return Fail(Sprintf("parse %s: missing scheme", Quote(url)));
  }
  URLParts out;
  out.scheme = strings::AsciiLower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Drops user information up to the last "@", whose colon would otherwise upset the port split.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  auto [host, port] = SplitHostPort(authority);
  if (host.empty()) return Fail(Sprintf("parse %s: missing host", Quote(url)));
  out.host = strings::AsciiLower(host);
  out.port = port;
  // Schemes other than http and https keep an empty port.
  if (out.port.empty()) out.port = out.scheme == "https" ? "443" : out.scheme == "http" ? "80" : "";
  return out;
}

}  // namespace tavik::http
