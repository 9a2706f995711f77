/*
 * Sends raw requests through a front server whose handler is the proxy to a real upstream server,
 * and checks both directions. The upstream's Echo writes what reached it into the reply body, so
 * the body shows what the proxy did to the request, while the reply's status and fields show what
 * it did to the answer. The fixture's target has the path /base/, so /echo/x is served upstream at
 * /base/echo/x. The last test builds proxies of its own for the hooks and for an upstream that is
 * gone.
 */
#include "platform/http/reverse_proxy.h"

#include <gtest/gtest.h>

#include "base/hash.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/http/testing/raw_conn.h"

namespace tavik::http {
namespace {

using testing::RawConn;

std::unique_ptr<Server> StartProxyTarget(Handler h) {
  auto s = Server::Start({}, std::move(h));
  EXPECT_TRUE(s.has_value()) << s.error().message();
  return s ? std::move(*s) : nullptr;
}

// The upstream tells what reached it: method, target, the fields a proxy
// must change or keep, and the body's size and hash.
void Echo(ResponseWriter& w, Request& r) {
  // A failed read shows as "body=0:" with nothing after the colon; a body that is really empty has
  // the hash of zero bytes there.
  Result<std::string> body = r.ReadAll();
  std::string text = r.method() + " " + r.target() + "\n";
  for (const char* name : {"Host", "X-Keep", "Connection", "X-Hop", "Keep-Alive", "Te", "Transfer-Encoding",
                           "Content-Length", "Accept", "User-Agent", "X-Forwarded-For"}) {
    text += std::string(name) + "=" + std::string(r.Header(name)) + "\n";
  }
  text += "body=" + std::to_string(body ? body->size() : 0) + ":" + (body ? Sha256Hex(*body) : "") + "\n";
  w.header().Set("X-Upstream", "1");
  // Naming X-Secret here makes it hop-by-hop, so the proxy has to drop a field that is on no fixed
  // list.
  w.header().Set("Connection", "X-Secret");
  w.header().Set("X-Secret", "hop");
  w.header().Set("Keep-Alive", "timeout=5");
  w.WriteHeader(201);
  (void)w.Write(text);
}

class ReverseProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.Handle("/base/echo/", Echo);
    router_.Handle("/elsewhere/", Echo);
    router_.Handle("GET /base/stream", [](ResponseWriter& w, Request&) {
      // Long enough to go out chunked, with no Content-Length.
      for (int i = 0; i < 64; ++i) {
        (void)w.Write(std::string(4096, static_cast<char>('a' + i % 26)));
        (void)w.Flush();
      }
    });
    // The label says gzip but the 18 bytes are no gzip stream, so a hop that tried to decode them
    // could not return them intact.
    router_.Handle("GET /base/gz", [](ResponseWriter& w, Request&) {
      w.header().Set("Content-Encoding", "gzip");
      w.header().Set("Content-Type", "application/octet-stream");
      (void)w.Write(std::string("\x1f\x8b not really gzip", 18));
    });
    upstream_ = StartProxyTarget(router_.AsHandler());
    Result<Handler> proxy = ReverseProxy({.target = "http://" + upstream_->addr() + "/base/"});
    ASSERT_TRUE(proxy.has_value()) << proxy.error().message();
    front_ = StartProxyTarget(*proxy);
  }

  // Members are destroyed in reverse order, so the router outlives the upstream server, whose
  // handler points to it.
  Router router_;
  std::unique_ptr<Server> upstream_;
  std::unique_ptr<Server> front_;
};

TEST(ReverseProxyTargetTest, RefusesWhatIsNotAnHttpURL) {
  for (const char* bad : {"", "127.0.0.1:8765", "ftp://x/", "http://"}) {
    EXPECT_FALSE(ReverseProxy({.target = bad}).has_value()) << bad;
  }
}

TEST_F(ReverseProxyTest, HopByHopFieldsStayOnTheirHopAndEverythingElsePasses) {
  RawConn conn(front_->port());
  ASSERT_TRUE(conn.Send("PUT /echo/a%20b?q=1&r=%2B HTTP/1.1\r\nHost: page.invalid\r\nX-Keep: yes\r\n"
                        "Connection: keep-alive, X-Hop\r\nX-Hop: gone\r\nKeep-Alive: 300\r\nTE: trailers\r\n"
                        "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"));
  auto reply = conn.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 201);
  EXPECT_EQ(reply->headers.Get("X-Upstream"), "1");
  EXPECT_FALSE(reply->headers.Has("X-Secret"));
  EXPECT_FALSE(reply->headers.Has("Keep-Alive"));
  // The escapes %20 and %2B must arrive undecoded. Transfer-Encoding is hop-by-hop, yet reads
  // chunked here because a body of unknown length has to be framed anew for the second hop. The
  // two chunks make 5 + 6 = 11 bytes.
  EXPECT_EQ(reply->body, "PUT /base/echo/a%20b?q=1&r=%2B\nHost=" + upstream_->addr() +
                             "\nX-Keep=yes\nConnection=\nX-Hop=\nKeep-Alive=\nTe=\n"
                             "Transfer-Encoding=chunked\nContent-Length=\nAccept=\nUser-Agent=\n"
                             "X-Forwarded-For=127.0.0.1\nbody=11:" +
                             Sha256Hex("hello world") + "\n");
}

// A stated length, even 0, must arrive as that length, and a request without a body must not gain
// one. None of the three may become chunked.
TEST_F(ReverseProxyTest, BodiesWithAndWithoutLengthAndNone) {
  const std::string big(3 << 20, 'z');
  struct Case {
    std::string request;
    std::string expect_line;
  } cases[] = {
      {"POST /echo/x HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big,
       "Content-Length=" + std::to_string(big.size()) + "\n"},
      {"POST /echo/x HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", "Content-Length=0\n"},
      {"GET /echo/x HTTP/1.1\r\nHost: h\r\n\r\n", "Content-Length=\n"},
  };
  for (const Case& c : cases) {
    RawConn conn(front_->port());
    ASSERT_TRUE(conn.Send(c.request));
    auto reply = conn.ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->body.find(c.expect_line), std::string::npos) << reply->body;
    EXPECT_NE(reply->body.find("Transfer-Encoding=\n"), std::string::npos) << reply->body;
  }
}

TEST_F(ReverseProxyTest, StreamsAndCompressedBodiesPassUnchanged) {
  RawConn conn(front_->port());
  ASSERT_TRUE(conn.Send("GET /stream HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto stream = conn.ReadReply();
  ASSERT_TRUE(stream);
  EXPECT_TRUE(stream->chunked);
  ASSERT_EQ(stream->body.size(), 64u * 4096);
  // Block 27 holds 'a' + 27 % 26 = 'b', so this checks the order of blocks after the letters wrap
  // round.
  EXPECT_EQ(stream->body[4096 * 27], 'b');

  // Reusing the connection also shows that the chunked reply before it was ended properly.
  ASSERT_TRUE(conn.Send("GET /gz HTTP/1.1\r\nHost: h\r\nAccept-Encoding: gzip\r\n\r\n"));
  auto gz = conn.ReadReply();
  ASSERT_TRUE(gz);
  EXPECT_EQ(gz->headers.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(gz->body, std::string("\x1f\x8b not really gzip", 18));
}

TEST_F(ReverseProxyTest, RewriteHookAndUpstreamDown) {
  std::string seen;
  Result<Handler> rewriting = ReverseProxy(
      {.target = "http://" + upstream_->addr(),
       .rewrite = [](ProxiedRequest& out) { out.path = "/elsewhere" + out.path; },
       .on_response = [&](const Request& r, int status, const Headers& h) {
         // The hook sees the client's request, so the path is /p and not the rewritten
         // /elsewhere/p. It runs before the reply is sent on, so `seen` is set by the time the
         // reply has been read.
         seen = r.method() + " " + r.path() + " " + std::to_string(status) + " " + std::string(h.Get("X-Upstream"));
       }});
  ASSERT_TRUE(rewriting.has_value());
  auto front = StartProxyTarget(*rewriting);
  RawConn conn(front->port());
  ASSERT_TRUE(conn.Send("GET /p HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto reply = conn.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body.substr(0, reply->body.find('\n')), "GET /elsewhere/p");
  EXPECT_EQ(seen, "GET /p 201 1");

  std::string down_addr = upstream_->addr();
  upstream_->Shutdown(std::chrono::seconds(1));
  Result<Handler> to_nothing = ReverseProxy(
      {.target = "http://" + down_addr,
       .on_error = [](ResponseWriter& w, Request&, const Error& err) { WriteError(w, "down: " + err.message(), 502); }});
  // Building a proxy to a dead address succeeds; the failure appears only when a request is
  // served.
  ASSERT_TRUE(to_nothing.has_value());
  auto front2 = StartProxyTarget(*to_nothing);
  RawConn conn2(front2->port());
  ASSERT_TRUE(conn2.Send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto down = conn2.ReadReply();
  ASSERT_TRUE(down);
  EXPECT_EQ(down->status, 502);
  // rfind with position 0 tests for a prefix; what follows is the connection error's own text,
  // which is left open.
  EXPECT_EQ(down->body.rfind("down: Get \"http://" + down_addr + "/x\": ", 0), 0u) << down->body;
}

}  // namespace
}  // namespace tavik::http
