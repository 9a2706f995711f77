/*
 * Checks routing through a running server with raw requests, and registration on its own through
 * error(). The two routing tests register patterns, pass the router to Serve, which starts a
 * server on it, and then walk a table with Check. EchoRoute handlers answer with the matched
 * pattern and its wildcard values, so one string comparison shows both which route won and what it
 * bound.
 */
#include "platform/http/router.h"

#include <gtest/gtest.h>

#include "platform/http/server.h"
#include "platform/http/testing/raw_conn.h"

namespace tavik::http {
namespace {

using testing::RawConn;

// Answers with the pattern that matched and the wildcard values.
Handler EchoRoute(std::vector<std::string> names) {
  // The lambda owns the names, because it runs long after EchoRoute has returned. A match of {id}
  // with t1 appends "|id=t1" to the pattern.
  return [names = std::move(names)](ResponseWriter& w, Request& r) {
    std::string body = r.pattern();
    for (const std::string& n : names) body += "|" + n + "=" + std::string(r.PathValue(n));
    w.Write(body);
  };
}

// A 404 row leaves `want` unused, as Check compares a fixed body for it; a HEAD row wants ""
// because its reply has no body.
struct RouteCase {
  std::string_view method;
  std::string_view target;
  int status;
  std::string_view want;  // body for 200, Location for 301, Allow for 405
};

class RouterTest : public ::testing::Test {
 protected:
  void Serve(Router& router) {
    // A refused pattern is simply not registered, so without this check it would show up only as
    // puzzling 404s or wrong matches further on.
    ASSERT_FALSE(router.error().has_value()) << router.error()->message();
    auto s = Server::Start({}, router.AsHandler());
    ASSERT_TRUE(s.has_value()) << s.error().message();
    server_ = std::move(*s);
  }

  void Check(const RouteCase* begin, const RouteCase* end) {
    RawConn conn(server_->port());  // one keep-alive connection for all cases
    for (const RouteCase* c = begin; c != end; ++c) {
      SCOPED_TRACE(std::string(c->method) + " " + std::string(c->target));
      // The target goes out exactly as the table has it, so dot segments, double slashes and
      // escapes reach the router unaltered.
      ASSERT_TRUE(conn.Send(std::string(c->method) + " " + std::string(c->target) +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
      // A reply to HEAD may state a Content-Length without sending a body, so the reader has to be
      // told not to wait for one.
      auto reply = conn.ReadReply(c->method == "HEAD");
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(reply->status, c->status);
      switch (c->status) {
        case 200:
          EXPECT_EQ(reply->body, c->want);
          break;
        case 301:
          EXPECT_EQ(reply->headers.Get("Location"), c->want);
          break;
        case 405:
          EXPECT_EQ(reply->headers.Get("Allow"), c->want);
          break;
        case 404:
          EXPECT_EQ(reply->body, "404 page not found\n");
          break;
      }
    }
  }

  std::unique_ptr<Server> server_;
};

TEST_F(RouterTest, MostSpecificPatternWins) {
  Router router;
  router.Handle("GET /api/tasks/{id}/retry", EchoRoute({"id"}));
  router.Handle("POST /api/tasks/clear", EchoRoute({}));
  router.Handle("/api/tasks", EchoRoute({}));
  router.Handle("GET /api/adsync/accounts/{id}/verify", EchoRoute({"id"}));
  router.Handle("GET /api/adsync/accounts/{id}", EchoRoute({"id"}));
  // Registered after the {id} pattern that also matches it, yet it must win: specificity decides,
  // not order.
  router.Handle("GET /api/adsync/accounts/new", EchoRoute({}));
  router.Handle("/ui/", EchoRoute({}));
  router.Handle("GET /files/{rest...}", EchoRoute({"rest"}));
  router.Handle("/exact/{$}", EchoRoute({}));
  router.Handle("DELETE /api/mcpauth/keys/{id}", EchoRoute({"id"}));
  router.Handle("/api/mcpauth/keys", EchoRoute({}));
  router.Handle("POST /mcp", EchoRoute({}));
  router.Handle("GET /mcp", EchoRoute({}));
  router.Handle("DELETE /mcp", EchoRoute({}));
  Serve(router);
  // The 405 rows list the methods of every route whose path matches, sorted, with HEAD added for
  // GET: PUT /mcp gives "DELETE, GET, HEAD, POST". "/api/adsync/accounts/" is a 404 because {id}
  // refuses an empty segment. ".x" and "..y" are ordinary names, so that path is clean and gets no
  // redirect.
  const RouteCase cases[] = {
      {"GET", "/api/tasks/t1/retry", 200, "GET /api/tasks/{id}/retry|id=t1"},
      {"HEAD", "/api/tasks/t1/retry", 200, ""},
      {"POST", "/api/tasks/t1/retry", 405, "GET, HEAD"},
      {"POST", "/api/tasks/clear", 200, "POST /api/tasks/clear"},
      {"GET", "/api/tasks/clear", 405, "POST"},
      {"PUT", "/api/tasks", 200, "/api/tasks"},
      {"GET", "/api/tasks?state=done", 200, "/api/tasks"},
      {"GET", "/api/adsync/accounts/7/verify", 200, "GET /api/adsync/accounts/{id}/verify|id=7"},
      {"GET", "/api/adsync/accounts/a%2Fb/verify", 200,
       "GET /api/adsync/accounts/{id}/verify|id=a/b"},
      {"GET", "/api/adsync/accounts/7", 200, "GET /api/adsync/accounts/{id}|id=7"},
      {"GET", "/api/adsync/accounts/new", 200, "GET /api/adsync/accounts/new"},
      {"GET", "/api/adsync/accounts/%E4%B8%AD", 200, "GET /api/adsync/accounts/{id}|id=中"},
      {"GET", "/api/adsync/accounts/", 404, ""},
      {"GET", "/ui/", 200, "/ui/"},
      {"GET", "/ui/assets/app.js", 200, "/ui/"},
      {"GET", "/ui", 301, "/ui/"},
      {"GET", "/ui?tab=mcp", 301, "/ui/?tab=mcp"},
      {"GET", "/files/a/b/c.txt", 200, "GET /files/{rest...}|rest=a/b/c.txt"},
      {"GET", "/files/", 200, "GET /files/{rest...}|rest="},
      {"GET", "/exact/", 200, "/exact/{$}"},
      {"GET", "/exact/more", 404, ""},
      {"GET", "/exact", 301, "/exact/"},
      {"DELETE", "/api/mcpauth/keys/k1", 200, "DELETE /api/mcpauth/keys/{id}|id=k1"},
      {"GET", "/api/mcpauth/keys/k1", 405, "DELETE"},
      {"GET", "/api/mcpauth/keys", 200, "/api/mcpauth/keys"},
      {"POST", "/mcp", 200, "POST /mcp"},
      {"GET", "/mcp", 200, "GET /mcp"},
      {"DELETE", "/mcp", 200, "DELETE /mcp"},
      {"PUT", "/mcp", 405, "DELETE, GET, HEAD, POST"},
      {"GET", "/api/../ui/", 301, "/ui/"},
      {"GET", "//ui/x", 301, "/ui/x"},
      {"GET", "/ui/a/./b", 301, "/ui/a/b"},
      {"GET", "/ui/a/.", 301, "/ui/a"},
      {"GET", "/ui/a/b/..", 301, "/ui/a"},
      {"GET", "/ui/a//", 301, "/ui/a/"},
      {"GET", "/ui/.x/..y/", 200, "/ui/"},
      {"GET", "/nothing", 404, ""},
  };
  Check(std::begin(cases), std::end(cases));
}

TEST_F(RouterTest, CatchAllTakesWhatNothingElseMatches) {
  Router router;
  router.Handle("/", EchoRoute({}));
  router.Handle("/ui/", EchoRoute({}));
  router.Handle("GET /api/logs", EchoRoute({}));
  Serve(router);
  // "/" matches all of these paths, so there is no 404, and "/ui" must still be redirected
  // although the catch-all could serve it. "/anything/else" is not redirected, since adding a
  // slash finds no subtree of that name.
  const RouteCase cases[] = {
      {"GET", "/", 200, "/"},
      {"GET", "/anything/else", 200, "/"},
      {"POST", "/api/logs", 200, "/"},  // no 405 while a pattern takes every method
      {"GET", "/api/logs", 200, "GET /api/logs"},
      {"GET", "/ui", 301, "/ui/"},
  };
  Check(std::begin(cases), std::end(cases));
}

// `first` is well formed in each row, so a recorded error comes from `second`, be it a conflict or
// bad syntax.
struct PatternCase {
  std::string_view first;
  std::string_view second;
  bool second_accepted;
};

TEST(RouterPatternTest, ConflictsAndMalformedPatternsAreRefused) {
  // GET with HEAD on one path is accepted because HEAD is the narrower of the two. In the
  // malformed rows "/ok" is only a neighbour that could not conflict with the second pattern.
  const PatternCase cases[] = {
      {"/a/{x}", "/a/b", true},
      {"GET /x", "/x", true},
      {"GET /x", "HEAD /x", true},
      {"/a/", "/a/b/{c}", true},
      {"/a/{x}", "/{y}/b", false},  // both match /a/b, neither is narrower
      {"GET /", "/a", false},       // GET-only everywhere vs any method at /a
      {"/a/", "/a/{rest...}", false},
      {"/{x}", "/{y}", false},
      {"/x", "/x", false},
      {"/ok", "api", false},
      {"/ok", "/a/{x", false},
      {"/ok", "/{a}/{a}", false},
      {"/ok", "/{x...}/y", false},
      {"/ok", "/a//b", false},
      {"/ok", "/{1x}", false},
  };
  for (const PatternCase& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " then " + std::string(c.second));
    // Each row needs a new router, since error() keeps the first failure and would carry it into
    // the rows that follow.
    Router router;
    router.Handle(c.first, EchoRoute({}));
    router.Handle(c.second, EchoRoute({}));
    EXPECT_EQ(!router.error().has_value(), c.second_accepted);
  }
}

}  // namespace
}  // namespace tavik::http
