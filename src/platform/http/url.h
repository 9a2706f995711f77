// Percent-encoding and query strings, with Go's net/url rules.
//
//   PathEscape("a b/c")             // "a%20b%2Fc"   (one path segment)
//   QueryEscape("a b&c")            // "a+b%26c"
//   ParseQuery("q=a+b&n=1&q=2")     // {{"q","a b"},{"n","1"},{"q","2"}}
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tavik::http {

using QueryValues = std::vector<std::pair<std::string, std::string>>;

// Decodes %XX escapes ("+" stays). Fails on a malformed escape.
[[nodiscard]] Result<std::string> PathUnescape(std::string_view s);
// Decodes %XX escapes and "+" as a space.
[[nodiscard]] Result<std::string> QueryUnescape(std::string_view s);
// Escapes for use as one path segment: ASCII letters, digits and
// - _ . ~ $ & + : = @ stay, every other byte becomes %XX (upper case).
std::string PathEscape(std::string_view s);
// Escapes a path, keeping "/" as the separator.
std::string EscapePath(std::string_view path);
// Escapes for a query key or value: a space becomes "+", only letters,
// digits and - _ . ~ stay.
std::string QueryEscape(std::string_view s);

// Pairs in order; pairs with a malformed escape are skipped, as are empty
// pieces between "&".
QueryValues ParseQuery(std::string_view raw);
// The first value of `key`, or "".
std::string_view QueryGet(const QueryValues& values, std::string_view key);
// "k=v&k2=v2" in the given order.
std::string EncodeQuery(const QueryValues& values);

// True for "localhost", names under ".localhost" and loopback IP literals
// (127.0.0.0/8, ::1, and 127.0.0.0/8 mapped into IPv6), with or without
// brackets.
bool IsLoopbackHost(std::string_view host);

// Splits "host:port", "[v6]:port", "host" into host (brackets removed) and
// port ("" when absent).
std::pair<std::string, std::string> SplitHostPort(std::string_view hostport);

// The scheme (lower case), host (lower case, brackets removed) and port
// (the scheme's default when absent) of an absolute URL.
struct URLParts {
  std::string scheme;
  std::string host;
  std::string port;
};
[[nodiscard]] Result<URLParts> ParseURLParts(std::string_view url);

}  // namespace tavik::http
