/*
 * Parses route patterns into segment lists, refuses a pattern that Compare finds equivalent to or
 * overlapping a stored one, and picks one route per request. Stored routes are therefore pairwise
 * disjoint or strictly nested, which lets Best find the narrowest match in one pass, whatever the
 * order of registration. Patterns and request paths are split alike, a trailing slash giving a
 * last segment of its own, so they can be compared index by index. Serve works in a fixed order:
 * clean-path redirect, route lookup, trailing-slash redirect, handler, 405, 404.
 */
#include "platform/http/router.h"

#include <algorithm>
#include <set>

#include "base/format.h"
#include "base/path.h"
#include "platform/http/url.h"

namespace tavik::http {

namespace {

struct Seg {
  enum class Kind { kLiteral, kWild, kMulti } kind;
  std::string text;  // the literal, or the wildcard's name ("" for a bare subtree)
};

// How the requests of one pattern relate to another's.
enum class Rel { kEquivalent, kMoreSpecific, kMoreGeneral, kOverlaps, kDisjoint };

// Joins the relations of two parts that must both match, such as method and path. One disjoint
// part makes the whole disjoint; narrower in one part and wider in the other is an overlap. "GET
// /" against "/a" is narrower by method but wider by path, hence kOverlaps.
Rel Combine(Rel a, Rel b) {
  if (a == Rel::kDisjoint || b == Rel::kDisjoint) return Rel::kDisjoint;
  if (a == Rel::kEquivalent) return b;
  if (b == Rel::kEquivalent) return a;
  if (a == b) return a;
  return Rel::kOverlaps;
}

bool ValidRouteName(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

// Either case is accepted, but MethodMatches compares exactly, so a pattern written with "get"
// does not serve GET.
bool ValidMethod(std::string_view m) {
  return !m.empty() && std::all_of(m.begin(), m.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '_';
  });
}

// The decoded segments of a request path: "/a/b" {"a","b"}, "/" {""},
// "/a/" {"a",""}.
std::vector<std::string> RequestSegments(std::string_view raw_path) {
  std::vector<std::string> out;
  if (raw_path.empty() || raw_path[0] != '/') raw_path = "/";
  std::string_view rest = raw_path.substr(1);
  while (true) {
    size_t slash = rest.find('/');
    std::string_view piece = rest.substr(0, slash);
    // Decoding comes after the split, so "a%2Fb" stays one segment, "a/b". A piece with a
    // malformed escape is kept as it was sent.
    Result<std::string> decoded = PathUnescape(piece);
    out.push_back(decoded ? std::move(*decoded) : std::string(piece));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return out;
}

// Whether CleanPath gives p back as it is: rooted, with no empty, "." or
// ".." element but a trailing slash's. Most paths are, and need no copy.
bool AlreadyClean(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  // In "/a/" the element "a" moves i to 3, the size, and the loop ends before the trailing slash
  // could count as an empty element. In "/a//" i = 3 is the second slash, an empty element, and
  // the path is refused.
  for (size_t i = 1; i < p.size();) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view el = p.substr(i, j - i);
    if (el == "." || el == ".." || (el.empty() && j < p.size())) return false;
    i = j + 1;
  }
  return true;
}

// Go's cleanPath: lexically clean, rooted, keeping a trailing slash.
std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted = p[0] == '/' ? std::string(p) : "/" + std::string(p);
  std::string clean = path::Clean(rooted);
  // Clean drops a trailing slash, which matters here because it tells a subtree from a plain path:
  // "/a/b/../" becomes "/a/", while "/a/." ends in a dot and becomes "/a".
  if (rooted.back() == '/' && clean != "/") clean.push_back('/');
  return clean;
}

}  // namespace

// One pattern in parsed form. ParsePattern leaves at least one segment in `segs`, and a kMulti
// only at the end: "/" is a single nameless kMulti, "/a/{$}" is the literals "a" and "".
struct Router::Route {
  std::string pattern;
  std::string method;  // "" for every method
  std::vector<Seg> segs;
  Handler handler;

  bool HasMulti() const { return !segs.empty() && segs.back().kind == Seg::Kind::kMulti; }

  bool MethodMatches(std::string_view m) const {
    return method.empty() || method == m || (method == "GET" && m == "HEAD");
  }

  // Matches the path; binds wildcard values into `values` when given.
  bool PathMatches(const std::vector<std::string>& req,
                   std::vector<std::pair<std::string, std::string>>* values) const {
    // Counts the request segments consumed so far. A mismatch can come after some wildcards were
    // bound, so `values` is meaningful only when the result is true.
    size_t i = 0;
    for (const Seg& s : segs) {
      switch (s.kind) {
        case Seg::Kind::kLiteral:
          if (i >= req.size() || req[i] != s.text) return false;
          ++i;
          break;
        case Seg::Kind::kWild:
          // "/keys/" splits into "keys" and "", and the empty one must not bind, or {id} would
          // match with no id.
          if (i >= req.size() || req[i].empty()) return false;
          if (values) values->emplace_back(s.text, req[i]);
          ++i;
          break;
        case Seg::Kind::kMulti: {
          // A subtree needs one segment left, even an empty one: "/ui/" matches "/ui/" but not
          // "/ui", which leaves Serve to redirect it.
          if (i >= req.size()) return false;
          if (values && !s.text.empty()) {
            std::string rest;
            for (size_t k = i; k < req.size(); ++k) {
              if (k > i) rest.push_back('/');
              rest += req[k];
            }
            values->emplace_back(s.text, std::move(rest));
          }
          return true;
        }
      }
    }
    return i == req.size();
  }

  // A match that is not merely a subtree's: its remainder is just the
  // trailing slash, or there is no subtree.
  bool ExactMatch(const std::vector<std::string>& req) const {
    // Expects a path that already matches. For "/ui/" there are two segments, so {"ui", ""} is
    // exact, while {"ui", "x"} and {"ui", "x", ""} are not.
    if (!HasMulti()) return true;
    return req.size() == segs.size() && req.back().empty();
  }
};

namespace {

// Must agree with MethodMatches: since a GET route also takes HEAD, GET counts as the wider of the
// two and both may be registered.
Rel CompareMethods(const Router::Route& a, const Router::Route& b) {
  if (a.method == b.method) return Rel::kEquivalent;
  if (a.method.empty()) return Rel::kMoreGeneral;
  if (b.method.empty()) return Rel::kMoreSpecific;
  if (a.method == "GET" && b.method == "HEAD") return Rel::kMoreGeneral;
  if (a.method == "HEAD" && b.method == "GET") return Rel::kMoreSpecific;
  return Rel::kDisjoint;
}

Rel ComparePaths(const std::vector<Seg>& a, const std::vector<Seg>& b) {
  Rel rel = Rel::kEquivalent;
  for (size_t i = 0;; ++i) {
    const bool a_end = i >= a.size();
    const bool b_end = i >= b.size();
    if (a_end && b_end) return rel;
    if (a_end || b_end) return Rel::kDisjoint;  // exact ends of different lengths
    const Seg& x = a[i];
    const Seg& y = b[i];
    using K = Seg::Kind;
    // A subtree takes everything that remains, so the comparison is settled here. Wildcard names
    // play no part: "/a/" and "/a/{rest...}" come out equivalent.
    if (x.kind == K::kMulti || y.kind == K::kMulti) {
      if (x.kind == y.kind) return Combine(rel, Rel::kEquivalent);
      return Combine(rel, x.kind == K::kMulti ? Rel::kMoreGeneral : Rel::kMoreSpecific);
    }
    if (x.kind == K::kLiteral && y.kind == K::kLiteral) {
      if (x.text != y.text) return Rel::kDisjoint;
      continue;
    }
    if (x.kind == K::kWild && y.kind == K::kWild) continue;
    const Seg& lit = x.kind == K::kLiteral ? x : y;
    if (lit.text.empty()) return Rel::kDisjoint;  // a wildcard never matches ""
    rel = Combine(rel, x.kind == K::kLiteral ? Rel::kMoreSpecific : Rel::kMoreGeneral);
    if (rel == Rel::kOverlaps) return rel;
  }
}

Rel Compare(const Router::Route& a, const Router::Route& b) {
  Rel m = CompareMethods(a, b);
  if (m == Rel::kDisjoint) return m;
  return Combine(m, ComparePaths(a.segs, b.segs));
}

Result<std::unique_ptr<Router::Route>> ParsePattern(std::string_view pattern) {
  auto route = std::make_unique<Router::Route>();
  route->pattern = std::string(pattern);
  std::string_view p = pattern;
  auto bad = [&](std::string_view why) {
    return Fail(Sprintf("http: pattern %s: %s", Quote(pattern), why));
  };
  if (!p.empty() && p[0] != '/') {
    size_t sp = p.find_first_of(" \t");
    if (sp == std::string_view::npos) return bad("missing path");
    if (!ValidMethod(p.substr(0, sp))) return bad("bad method");
    route->method = std::string(p.substr(0, sp));
    p = p.substr(sp);
    while (!p.empty() && (p[0] == ' ' || p[0] == '\t')) p.remove_prefix(1);
  }
  if (p.empty() || p[0] != '/') return bad("the path must begin with \"/\" (host patterns are not supported)");
  std::set<std::string> names;
  std::string_view rest = p.substr(1);
  while (true) {
    size_t slash = rest.find('/');
    std::string_view piece = rest.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    // Only a trailing slash may give an empty piece, and it stands for the subtree.
    if (piece.empty()) {
      if (!last) return bad("empty segment");
      route->segs.push_back(Seg{Seg::Kind::kMulti, ""});
      break;
    }
    if (piece.front() == '{' && piece.back() == '}') {
      std::string_view inner = piece.substr(1, piece.size() - 2);
      if (inner == "$") {
        if (!last) return bad("{$} must come last");
        // An empty literal equals just the empty segment of a trailing slash, which keeps out
        // everything below.
        route->segs.push_back(Seg{Seg::Kind::kLiteral, ""});
        break;
      }
      // For "{...}" the size is exactly 3, so the dots are not stripped and the name check refuses
      // them.
      bool multi = inner.size() > 3 && inner.substr(inner.size() - 3) == "...";
      if (multi) inner.remove_suffix(3);
      if (!ValidRouteName(inner)) return bad("bad wildcard name");
      if (!names.insert(std::string(inner)).second) return bad("duplicate wildcard name");
      if (multi && !last) return bad("{...} wildcard must come last");
      route->segs.push_back(Seg{multi ? Seg::Kind::kMulti : Seg::Kind::kWild, std::string(inner)});
    } else {
      // A wildcard must fill its whole segment, so "a{x}" is refused. Testing before decoding
      // still allows a literal brace written as %7B.
      if (piece.find_first_of("{}") != std::string_view::npos) return bad("bad wildcard segment");
      Result<std::string> lit = PathUnescape(piece);
      if (!lit) return bad(lit.error().message());
      route->segs.push_back(Seg{Seg::Kind::kLiteral, std::move(*lit)});
    }
    if (last) break;
    rest = rest.substr(slash + 1);
  }
  return route;
}

// The most specific route matching the request, or nullptr.
const Router::Route* Best(const std::vector<std::unique_ptr<Router::Route>>& routes,
                          std::string_view method, const std::vector<std::string>& segs) {
  const Router::Route* best = nullptr;
  for (const auto& r : routes) {
    if (!r->MethodMatches(method) || !r->PathMatches(segs, nullptr)) continue;
    // Two routes that match the same request are not disjoint, so one of them is strictly narrower
    // and no tie can arise.
    if (best == nullptr || Compare(*r, *best) == Rel::kMoreSpecific) best = r.get();
  }
  return best;
}

}  // namespace

// Defined here because destroying the unique_ptrs to Route needs the complete type, which the
// header only declares.
Router::Router() = default;
Router::~Router() = default;

void Router::Handle(std::string_view pattern, Handler handler) {
  Result<std::unique_ptr<Route>> route = ParsePattern(pattern);
  if (!route) {
    // Only the first error is kept, and later patterns that are valid are still registered.
    if (!error_) error_ = route.error();
    return;
  }
  for (const auto& existing : routes_) {
    Rel rel = Compare(**route, *existing);
    if (rel == Rel::kEquivalent || rel == Rel::kOverlaps) {
      if (!error_) {
        error_ = Error(Sprintf("http: pattern %s conflicts with pattern %s", Quote(pattern),
                               Quote(existing->pattern)));
      }
      return;
    }
  }
  (*route)->handler = std::move(handler);
  routes_.push_back(std::move(*route));
}

std::string Router::PatternFor(std::string_view method, std::string_view path) const {
  // RequestSegments decodes, so the decoded path is escaped first; otherwise a literal "%41" would
  // turn into "A". No redirect is followed here.
  std::vector<std::string> segs = RequestSegments(EscapePath(path));
  const Route* r = Best(routes_, method, segs);
  return r ? r->pattern : std::string();
}

void Router::Serve(ResponseWriter& w, Request& r) const {
  // CONNECT names a host and port rather than a path, so there is nothing to clean.
  if (r.method() != "CONNECT" && !AlreadyClean(r.path())) {
    if (const std::string clean = CleanPath(r.path()); clean != r.path()) {
      std::string to = EscapePath(clean);
      if (!r.raw_query().empty()) to += "?" + r.raw_query();
      Redirect(w, r, to, kStatusMovedPermanently);
      return;
    }
  }
  const std::vector<std::string> segs = RequestSegments(r.raw_path());
  const Route* best = Best(routes_, r.method(), segs);
  // Runs even when a wider subtree matched. With "/" and "/ui/" registered, "/ui" matches "/"
  // inexactly, and "/ui/" then matches the slashed form exactly, so it redirects. For "/x" the
  // slashed form finds only "/", inexactly, and "/" serves it.
  if ((best == nullptr || !best->ExactMatch(segs)) && !r.path().empty() && r.path().back() != '/') {
    std::vector<std::string> with_slash = segs;
    with_slash.push_back("");
    const Route* sub = Best(routes_, r.method(), with_slash);
    if (sub != nullptr && sub->ExactMatch(with_slash)) {
      std::string to = r.raw_path() + "/";
      if (!r.raw_query().empty()) to += "?" + r.raw_query();
      Redirect(w, r, to, kStatusMovedPermanently);
      return;
    }
  }
  if (best != nullptr) {
    std::vector<std::pair<std::string, std::string>> values;
    best->PathMatches(segs, &values);
    for (auto& [k, v] : values) r.SetPathValue(std::move(k), std::move(v));
    r.set_pattern(best->pattern);
    best->handler(w, r);
    return;
  }
  std::set<std::string> allowed;
  for (const auto& route : routes_) {
    // A route for every method would already have been chosen if its path matched, so only routes
    // with a method matter. The set sorts the names and removes repeats.
    if (!route->method.empty() && route->PathMatches(segs, nullptr)) {
      allowed.insert(route->method);
      if (route->method == "GET") allowed.insert("HEAD");
    }
  }
  if (!allowed.empty()) {
    std::string allow;
    for (const std::string& m : allowed) {
      if (!allow.empty()) allow += ", ";
      allow += m;
    }
    w.header().Set("Allow", allow);
    WriteError(w, "Method Not Allowed", kStatusMethodNotAllowed);
    return;
  }
  NotFound(w, r);
}

Handler Router::AsHandler() const {
  return [this](ResponseWriter& w, Request& r) { Serve(w, r); };
}

}  // namespace tavik::http
