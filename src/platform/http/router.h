// A request multiplexer with patterns of the form "[METHOD ]/path":
//
//   "GET /api/tasks/{id}/retry"  a method, literal segments and a wildcard
//   "/ui/"                       a subtree: "/ui/" and everything below it
//   "/files/{rest...}"           a subtree whose remainder is named
//   "/exact/{$}"                 only "/exact/", not what lies below
//
// A request goes to the most specific matching pattern: one that matches a
// strict subset of another's requests wins (a literal segment beats a
// wildcard, a wildcard beats a subtree, a method beats none; "GET" also
// serves HEAD). Two patterns that match some request alike, neither more
// specific, conflict: the second is refused at registration. A wildcard
// matches one non-empty segment, decoded (so "%2F" stays inside it).
//
// Serving: a path that is not clean ("/a/../b", "//x") is redirected (301)
// to its clean form; a path that names a subtree without its slash
// ("/ui") is redirected to "/ui/" unless a pattern matches it exactly; a
// path that matches only with other methods gets 405 with "Allow"; else 404.
//
// Register everything before serving; afterwards the router is immutable
// and may serve from any number of threads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/http/response.h"

namespace tavik::http {

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // A malformed or conflicting pattern is not registered; error() reports
  // the first such.
  void Handle(std::string_view pattern, Handler handler);
  const std::optional<Error>& error() const { return error_; }

  void Serve(ResponseWriter& w, Request& r) const;
  // A handler that serves through this router, which must outlive it.
  Handler AsHandler() const;

  // The pattern that would serve `method` and the decoded `path`, "" when
  // none would.
  std::string PatternFor(std::string_view method, std::string_view path) const;

  struct Route;

 private:
  std::vector<std::unique_ptr<Route>> routes_;
  std::optional<Error> error_;
};

}  // namespace tavik::http
