#include "platform/http/server.h"

#include <fcntl.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/owned_fd.h"
#include "platform/http/middleware.h"
#include "platform/http/router.h"
#include "platform/http/testing/raw_conn.h"

namespace tavik::http {
namespace {

using namespace std::chrono_literals;
using testing::Get;
using testing::RawConn;

std::unique_ptr<Server> StartOrDie(Handler h, ServerOptions o = {}) {
  auto s = Server::Start(std::move(o), std::move(h));
  EXPECT_TRUE(s.has_value()) << s.error().message();
  return s ? std::move(*s) : nullptr;
}

// Blocks until the request's context ends; false if it never does.
bool WaitCancelled(const Request& r, std::chrono::seconds bound = 10s) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  std::stop_token token = r.context().token();
  return cv.wait_for(lock, token, bound, [] { return false; }) || token.stop_requested();
}

TEST(ServerTest, KeepAliveFramingAndPipelining) {
  Router router;
  router.Handle("GET /small", [](ResponseWriter& w, Request&) { w.Write("hello"); });
  router.Handle("GET /big", [](ResponseWriter& w, Request&) {
    std::string kb(1024, 'x');
    for (int i = 0; i < 100; ++i) w.Write(kb);
  });
  router.Handle("POST /ignore", [](ResponseWriter& w, Request&) { w.Write("ignored"); });
  auto server = StartOrDie(router.AsHandler());
  RawConn conn(server->port());

  ASSERT_TRUE(conn.Send(Get("/small")));
  auto small = conn.ReadReply();
  ASSERT_TRUE(small);
  EXPECT_EQ(small->body, "hello");
  EXPECT_EQ(small->headers.Get("Content-Length"), "5");
  EXPECT_EQ(small->headers.Get("Content-Type"), "text/plain; charset=utf-8");  // sniffed
  EXPECT_TRUE(small->headers.Has("Date"));

  ASSERT_TRUE(conn.Send(Get("/big")));
  auto big = conn.ReadReply();
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->chunked);
  EXPECT_EQ(big->body.size(), 100u * 1024);

  // A body the handler never read is skipped before the next request.
  ASSERT_TRUE(conn.Send("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 3000\r\n\r\n" +
                        std::string(3000, 'b')));
  auto ignored = conn.ReadReply();
  ASSERT_TRUE(ignored);
  EXPECT_EQ(ignored->body, "ignored");

  // Two requests in one write: two replies, in order.
  ASSERT_TRUE(conn.Send(Get("/small") + Get("/big")));
  auto first = conn.ReadReply();
  auto second = conn.ReadReply();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, "hello");
  EXPECT_EQ(second->body.size(), 100u * 1024);

  ASSERT_TRUE(conn.Send("HEAD /small HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto head = conn.ReadReply(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->headers.Get("Content-Length"), "5");
  ASSERT_TRUE(conn.Send(Get("/small")));
  auto after_head = conn.ReadReply();
  ASSERT_TRUE(after_head);  // no stray body bytes were sent after HEAD
  EXPECT_EQ(after_head->body, "hello");

  // HTTP/1.0 without keep-alive: the reply ends the connection.
  RawConn old(server->port());
  ASSERT_TRUE(old.Send("GET /small HTTP/1.0\r\n\r\n"));
  auto r10 = old.ReadReply();
  ASSERT_TRUE(r10);
  EXPECT_EQ(r10->headers.Get("Connection"), "close");
  EXPECT_TRUE(old.WaitClosed());
}

TEST(ServerTest, ReportsPeerAddress) {
  Handler echo = [](ResponseWriter& w, Request& r) { w.Write(r.remote_addr()); };
  auto v4 = StartOrDie(echo);
  RawConn c4(v4->port());
  ASSERT_TRUE(c4.Send(Get("/")));
  auto r4 = c4.ReadReply();
  ASSERT_TRUE(r4);
  EXPECT_EQ(r4->body.rfind("127.0.0.1:", 0), 0u) << r4->body;
  EXPECT_EQ(v4->addr(), "127.0.0.1:" + std::to_string(v4->port()));

  auto v6 = Server::Start({.addr = "[::1]:0"}, echo);
  if (!v6) GTEST_SKIP() << "no IPv6 loopback here: " << v6.error().message();
  EXPECT_EQ((*v6)->addr(), "[::1]:" + std::to_string((*v6)->port()));
  RawConn c6((*v6)->port(), /*ipv6=*/true);
  ASSERT_TRUE(c6.Send(Get("/")));
  auto r6 = c6.ReadReply();
  ASSERT_TRUE(r6);
  EXPECT_EQ(r6->body.rfind("[::1]:", 0), 0u) << r6->body;
}

TEST(ServerTest, RefusesAddressInUseAndMalformedAddress) {
  auto first = StartOrDie([](ResponseWriter&, Request&) {});
  auto again = Server::Start({.addr = first->addr()}, [](ResponseWriter&, Request&) {});
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().message().find("address already in use"), std::string::npos)
      << again.error().message();
  EXPECT_FALSE(Server::Start({.addr = "127.0.0.1"}, [](ResponseWriter&, Request&) {}).has_value());
}

TEST(ServerTest, SlowHeaderAndIdleConnectionsAreDropped) {
  ServerOptions o{.read_header_timeout = 300ms, .idle_timeout = 300ms};
  auto server = StartOrDie([](ResponseWriter& w, Request&) { w.Write("ok"); }, o);

  RawConn half(server->port());
  ASSERT_TRUE(half.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "));
  auto timeout = half.ReadReply();
  ASSERT_TRUE(timeout);
  EXPECT_EQ(timeout->status, 408);
  EXPECT_TRUE(half.WaitClosed());

  RawConn silent(server->port());
  EXPECT_EQ(silent.ReadToClose(), "");  // closed without a word

  RawConn idle(server->port());
  ASSERT_TRUE(idle.Send(Get("/")));
  ASSERT_TRUE(idle.ReadReply());
  EXPECT_TRUE(idle.WaitClosed());
}

struct BadRequestCase {
  std::string_view name;
  std::string request;
  int status;
};

// A POST whose body is framed by `framing` header lines: five bytes that
// end a chunked body, then a request of their own for whoever reads them so.
std::string Smuggling(std::string_view framing) {
  return "POST / HTTP/1.1\r\nHost: x\r\n" + std::string(framing) + "Content-Length: 5\r\n\r\n0\r\n\r\n" +
         Get("/smuggled");
}

// The same with chunked framing alone: whoever takes the framing for
// chunked reads the request behind it as one of its own.
std::string ChunkedSmuggling(std::string_view framing) {
  return "POST / HTTP/1.1\r\nHost: x\r\n" + std::string(framing) + "\r\n0\r\n\r\n" + Get("/smuggled");
}

TEST(ServerTest, MalformedRequestsGetAStatusAndAClose) {
  ServerOptions o{.max_header_bytes = 1024};
  auto server = StartOrDie([](ResponseWriter& w, Request&) { w.Write("ok"); }, o);
  const BadRequestCase cases[] = {
      {"header too large", Get("/", "X-Big: " + std::string(2000, 'a') + "\r\n"), 431},
      {"not HTTP", "GARBAGE\r\n\r\n", 400},
      {"no Host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"bad escape", Get("/a%zz"), 400},
      {"bad header line", "GET / HTTP/1.1\r\nHost: x\r\nno colon here\r\n\r\n", 400},
      // A transfer coding that does not end in chunked leaves the body's
      // end unknown: the request behind it must not be answered.
      {"coding not chunked", Smuggling("Transfer-Encoding: xchunked\r\n"), 400},
      {"gzip alone", Smuggling("Transfer-Encoding: gzip\r\n"), 400},
      {"chunked then identity", Smuggling("Transfer-Encoding: chunked, identity\r\n"), 400},
      {"folded value", Smuggling("Transfer-Encoding: chunked,\r\n gzip\r\n"), 400},
      {"folded only", Smuggling("Transfer-Encoding:\r\n xchunked\r\n"), 400},
      {"chunked, folded identity", ChunkedSmuggling("Transfer-Encoding: chunked\r\n identity\r\n"), 400},
      {"chunked, tab-folded identity", ChunkedSmuggling("Transfer-Encoding: chunked\r\n\tidentity\r\n"), 400},
      {"chunked identity unseparated", ChunkedSmuggling("Transfer-Encoding: chunked identity\r\n"), 400},
      {"a second field not a list", ChunkedSmuggling("Transfer-Encoding: gzip x\r\nTransfer-Encoding: chunked\r\n"), 400},
      {"chunked only inside a quoted parameter",
       Smuggling("Transfer-Encoding: chunked, gzip;x=\"a, chunked\"\r\n"), 400},
      // A quote where no value starts opens nothing: the gzip behind it is
      // the last coding to whoever splits the list at commas.
      {"quote as a parameter name", ChunkedSmuggling("Transfer-Encoding: chunked;\"junk, gzip\"\r\n"), 400},
      {"quote inside a token value", ChunkedSmuggling("Transfer-Encoding: chunked;x=a\"b,gzip\"\r\n"), 400},
      {"quote inside a coding", ChunkedSmuggling("Transfer-Encoding: chun\"ked, gzip\"\r\n"), 400},
      {"quoted value never closed", ChunkedSmuggling("Transfer-Encoding: chunked;x=\"unterminated, gzip\r\n"), 400},
      {"escape at the very end", ChunkedSmuggling("Transfer-Encoding: chunked;x=\"a\\\r\n"), 400},
      {"text after a quoted value", ChunkedSmuggling("Transfer-Encoding: chunked;x=\"a\"b\r\n"), 400},
      {"no length", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + Get("/smuggled"), 400},
      // Lengths that no signed 64-bit count holds are refused at once.
      {"length 2^63", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 9223372036854775808\r\n\r\n", 413},
      {"length 2^64-1", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 18446744073709551615\r\n\r\n", 413},
  };
  for (const BadRequestCase& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(server->port());
    ASSERT_TRUE(conn.Send(c.request));
    auto reply = conn.ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->headers.Get("Connection"), "close");
    EXPECT_TRUE(conn.WaitClosed());
    EXPECT_EQ(conn.pending(), "") << "answered after the error";
  }
}

// Lists that do end in chunked keep being read so, with the request
// pipelined behind them served in turn.
TEST(ServerTest, CodingListsEndingInChunkedAreRead) {
  auto server = StartOrDie([](ResponseWriter& w, Request& r) {
    Result<std::string> body = r.ReadAll();
    w.Write(r.path() + ":" + (body ? *body : body.error().message()));
  });
  for (std::string_view framing : {"Transfer-Encoding: chunked\r\n", "Transfer-Encoding: CHUNKED \r\n",
                                   "Transfer-Encoding: gzip, chunked\r\n", "Transfer-Encoding: ,gzip ,\t, chunked\r\n",
                                   "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
                                   "Transfer-Encoding: gzip,\r\n chunked\r\n",
                                   "Transfer-Encoding: chunked;x=\"a,b\"\r\n",
                                   "Transfer-Encoding: gzip, chunked;n=\"a\\\",b;c\"\r\n",
                                   "Transfer-Encoding: gzip, chunked;q=\"\\\"\"\r\n"}) {
    SCOPED_TRACE(framing);
    RawConn conn(server->port());
    ASSERT_TRUE(conn.Send("POST /a HTTP/1.1\r\nHost: x\r\n" + std::string(framing) + "\r\n3\r\nabc\r\n0\r\n\r\n" +
                          Get("/b")));
    auto first = conn.ReadReply();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(first->body, "/a:abc");
    auto second = conn.ReadReply();
    if (!second) {
      ADD_FAILURE() << "no answer to the request behind";
      continue;
    }
    EXPECT_EQ(second->body, "/b:");
  }
}

// A header value far past 64 KiB is still a header: only the head's
// bound refuses it, and the connection serves on.
TEST(ServerTest, LongHeaderValuesWithinTheHeadLimit) {
  auto server = StartOrDie([](ResponseWriter& w, Request& r) {
    w.Write(std::to_string(r.Header("X-Long").size()) + " " + std::string(r.Header("X-After")));
  });
  RawConn conn(server->port());
  ASSERT_TRUE(conn.Send(Get("/", "X-Long: " + std::string(700'000, 'j') + "\r\nX-After: yes\r\n")));
  auto reply = conn.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "700000 yes");
  ASSERT_TRUE(conn.Send(Get("/", "X-Long: " + std::string(1100'000, 'j') + "\r\n")));
  reply = conn.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 431);
}

TEST(ServerTest, BodyLimitsPerRoute) {
  Router router;
  router.Handle("POST /small", Chain(
                                   [](ResponseWriter& w, Request& r) {
                                     Result<std::string> body = r.ReadAll();
                                     if (!body) {
                                       WriteError(w, body.error().message(), 400);
                                       return;
                                     }
                                     w.Write(*body);
                                   },
                                   {MaxBody(16)}));
  router.Handle("POST /big", [](ResponseWriter& w, Request& r) {
    Result<std::string> body = r.ReadAll();
    w.Write(std::to_string(body ? body->size() : 0));
  });
  auto server = StartOrDie(router.AsHandler());
  RawConn conn(server->port());

  ASSERT_TRUE(conn.Send("POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 16\r\n\r\n0123456789abcdef"));
  auto ok = conn.ReadReply();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "0123456789abcdef");

  ASSERT_TRUE(conn.Send("POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" +
                        std::string(100, 'z')));
  auto declared = conn.ReadReply();
  ASSERT_TRUE(declared);
  EXPECT_EQ(declared->status, 413);
  EXPECT_EQ(declared->body, "请求体过大\n");

  RawConn chunked(server->port());
  ASSERT_TRUE(chunked.Send(
      "POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "10\r\n0123456789abcdef\r\n4\r\nmore\r\n0\r\n\r\n"));
  auto over = chunked.ReadReply();
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 400);
  EXPECT_EQ(over->body, "http: request body too large\n");

  // Other routes have no limit of their own.
  RawConn big(server->port());
  ASSERT_TRUE(big.Send("POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 3000000\r\n\r\n" +
                       std::string(3000000, 'q')));
  auto whole = big.ReadReply();
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->body, "3000000");
}

// Cut positions into `body`: pieces sent one read apart.
using Split = std::vector<size_t>;

Split EveryByte(std::string_view body) {
  Split cuts;
  for (size_t i = 1; i < body.size(); ++i) cuts.push_back(i);
  return cuts;
}

// The last chunk's line, then its closing CR, then its LF, each alone.
Split LastChunkInThreeReads(std::string_view body) { return {body.size() - 2, body.size() - 1}; }

Split LastChunkLineThenOneByte(std::string_view body) {
  size_t last = body.rfind("0\r\n");
  return {last + 3, last + 4};
}

TEST(ServerTest, ChunkedBodiesSplitAnywhereOnEveryRoute) {
  Router router;
  router.Handle("POST /echo", [](ResponseWriter& w, Request& r) {
    Result<std::string> body = r.ReadAll();
    w.Write(body ? "got " + *body : body.error().message());
  });
  router.Handle("POST /ignore", [](ResponseWriter& w, Request&) { w.Write("ignored"); });
  router.Handle("GET /ping", [](ResponseWriter& w, Request&) { w.Write("pong"); });
  auto server = StartOrDie(Chain(router.AsHandler(), {HostGuard({.listen_addr = "127.0.0.1:0"})}));

  struct Route {
    std::string_view path, host;
    int status;
    bool echoes;
    bool refused = false;  // the connection ends instead of reading the body
  };
  const Route routes[] = {
      {"/echo", "127.0.0.1", 200, true},
      {"/ignore", "127.0.0.1", 200, false},
      {"/missing", "127.0.0.1", 404, false},
      {"/echo", "evil.example", 403, false, true},
  };
  struct Body {
    std::string_view wire, decoded;
  };
  const Body bodies[] = {
      {"0\r\n\r\n", ""},
      {"00\r\n\r\n", ""},
      {"0;note=x\r\n\r\n", ""},
      {"0\r\nX-Trailer: 1\r\n\r\n", ""},
      {"3\r\nabc\r\n0\r\n\r\n", "abc"},
      {"1\r\na\r\n2\r\nbc\r\n0\r\nX-Trailer: 1\r\n\r\n", "abc"},
  };
  for (const Route& route : routes) {
    for (const Body& body : bodies) {
      const std::pair<std::string_view, Split> splits[] = {
          {"whole", {}},
          {"byte by byte", EveryByte(body.wire)},
          {"last chunk in three reads", LastChunkInThreeReads(body.wire)},
          {"last chunk line then one byte", LastChunkLineThenOneByte(body.wire)},
      };
      for (const auto& [name, cuts] : splits) {
        SCOPED_TRACE(std::string(route.path) + " " + std::string(route.host) + " " +
                     Quote(body.wire) + " " + std::string(name));
        RawConn conn(server->port());
        ASSERT_TRUE(conn.Send("POST " + std::string(route.path) + " HTTP/1.1\r\nHost: " +
                              std::string(route.host) + "\r\nTransfer-Encoding: chunked\r\n\r\n"));
        size_t at = 0;
        for (size_t cut : cuts) {
          ASSERT_TRUE(conn.Send(body.wire.substr(at, cut - at)));
          at = cut;
          // Long enough for the server to take each piece in a read of its own.
          std::this_thread::sleep_for(5ms);
        }
        ASSERT_TRUE(conn.Send(body.wire.substr(at)));
        auto reply = conn.ReadReply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, route.status);
        if (route.echoes) {
          EXPECT_EQ(reply->body, "got " + std::string(body.decoded));
        }
        if (route.refused) {
          EXPECT_EQ(reply->headers.Get("Connection"), "close");
          EXPECT_TRUE(conn.WaitClosed());
          continue;
        }
        // The body ended exactly where it should: the connection goes on.
        ASSERT_TRUE(conn.Send(Get("/ping")));
        auto next = conn.ReadReply();
        ASSERT_TRUE(next);
        EXPECT_EQ(next->body, "pong");
      }
    }
  }
}

TEST(ServerTest, ContinueIsSentWhenTheHandlerReadsTheBody) {
  auto server = StartOrDie([](ResponseWriter& w, Request& r) {
    Result<std::string> body = r.ReadAll();
    w.Write(body ? *body : body.error().message());
  });
  RawConn conn(server->port());
  ASSERT_TRUE(conn.Send("POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  auto interim = conn.ReadReply();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(conn.Send("hello"));
  auto reply = conn.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "hello");
}

TEST(ServerTest, ClientDisconnectCancelsTheHandler) {
  std::promise<void> started;
  std::promise<bool> cancelled;
  auto server = StartOrDie([&](ResponseWriter&, Request& r) {
    started.set_value();
    cancelled.set_value(WaitCancelled(r));
  });
  RawConn conn(server->port());
  ASSERT_TRUE(conn.Send(Get("/wait")));
  ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
  conn.Close();
  auto f = cancelled.get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

TEST(ServerTest, ClientLeavingMidReplyFailsTheWrites) {
  std::promise<std::string> ended;
  Router router;
  router.Handle("GET /stream", [&](ResponseWriter& w, Request& r) {
    std::string chunk(64 * 1024, 's');
    for (int i = 0; i < 100000; ++i) {
      Result<void> res = w.Write(chunk);
      if (!res) {
        ended.set_value(res.error().message() + (r.context().Cancelled() ? " (cancelled)" : ""));
        return;
      }
    }
    ended.set_value("wrote everything");
  });
  router.Handle("GET /ping", [](ResponseWriter& w, Request&) { w.Write("pong"); });
  auto server = StartOrDie(router.AsHandler());
  {
    RawConn conn(server->port());
    ASSERT_TRUE(conn.Send(Get("/stream")));
    ASSERT_TRUE(conn.Fill(10000));
  }
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(f.get(), "http: connection closed (cancelled)");

  RawConn again(server->port());
  ASSERT_TRUE(again.Send(Get("/ping")));
  auto pong = again.ReadReply();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->body, "pong");
}

// Handlers that each wait until `want` of them are inside at once: only
// possible when none holds up another. `peak` says how many were.
struct Rendezvous {
  explicit Rendezvous(int want) : want(want) {}
  void Arrive() {
    std::unique_lock lock(mu);
    peak = std::max(peak, ++inside);
    all_in.notify_all();
    all_in.wait_for(lock, 30s, [&] { return peak >= want; });
    --inside;
  }
  const int want;
  std::mutex mu;
  std::condition_variable all_in;
  int inside = 0;
  int peak = 0;
};

TEST(ServerTest, SlowHandlersRunConcurrently) {
  constexpr int kClients = 200;
  Rendezvous meet(kClients);
  auto server = StartOrDie([&](ResponseWriter& w, Request&) {
    meet.Arrive();
    w.Write("done");
  });
  std::atomic<int> ok{0};
  std::vector<std::jthread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      RawConn conn(server->port());
      if (!conn.Send(Get("/sleep"))) return;
      auto r = conn.ReadReply(false, 60000);
      if (r && r->status == 200 && r->body == "done") ++ok;
    });
  }
  clients.clear();
  EXPECT_EQ(ok.load(), kClients);
  EXPECT_EQ(meet.peak, kClients);
}

// A connection's later requests are served by whichever thread is free,
// not by one of its own; handlers there that block must still not hold up
// each other, however many more of them there are than CPUs.
TEST(ServerTest, SlowHandlersOnKeptConnectionsRunConcurrently) {
  constexpr int kClients = 64;
  Rendezvous meet(kClients);
  auto server = StartOrDie([&](ResponseWriter& w, Request& r) {
    if (r.path() == "/sleep") meet.Arrive();
    w.Write("done");
  });
  std::atomic<int> ok{0};
  std::vector<std::jthread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      RawConn conn(server->port());
      for (const char* path : {"/", "/sleep", "/"}) {
        if (!conn.Send(Get(path))) return;
        auto r = conn.ReadReply(false, 60000);
        if (!r || r->status != 200 || r->body != "done") return;
      }
      ++ok;
    });
  }
  clients.clear();
  EXPECT_EQ(ok.load(), kClients);
  EXPECT_EQ(meet.peak, kClients);
}

// Kept connections that went quiet after a reply, some longer ago than
// others, are all still answered when they speak again, then at once.
TEST(ServerTest, KeptConnectionsQuietForAWhileAreStillServed) {
  constexpr int kConns = 16;
  auto server = StartOrDie([](ResponseWriter& w, Request&) { w.Write("ok"); });
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < kConns; ++i) {
    conns.push_back(std::make_unique<RawConn>(server->port()));
    ASSERT_TRUE(conns.back()->Send(Get("/")));
    ASSERT_TRUE(conns.back()->ReadReply());
    std::this_thread::sleep_for(10ms);  // they go quiet one after another
  }
  std::this_thread::sleep_for(300ms);
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < kConns; ++i) {
      SCOPED_TRACE(Sprintf("round %d, connection %d", round, i));
      ASSERT_TRUE(conns[static_cast<size_t>(i)]->Send(Get("/")));
      auto r = conns[static_cast<size_t>(i)]->ReadReply();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, "ok");
    }
  }
  RawConn fresh(server->port());
  ASSERT_TRUE(fresh.Send(Get("/")));
  ASSERT_TRUE(fresh.ReadReply());
}

TEST(ServerTest, FlushSendsEventsAsTheyHappen) {
  std::promise<void> go_on;
  auto go = go_on.get_future().share();
  auto server = StartOrDie([go](ResponseWriter& w, Request&) {
    w.header().Set("Content-Type", "text/event-stream");
    w.Write("data: 1\n\n");
    w.Flush();
    go.wait_for(20s);
    w.Write("data: 2\n\n");
  });
  RawConn conn(server->port());
  ASSERT_TRUE(conn.Send(Get("/events")));
  while (conn.pending().find("data: 1") == std::string::npos) ASSERT_TRUE(conn.Fill(10000));
  EXPECT_NE(conn.pending().find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_EQ(conn.pending().find("data: 2"), std::string::npos);
  go_on.set_value();
  auto reply = conn.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "data: 1\n\ndata: 2\n\n");
}

TEST(ServerTest, ThrowingHandlerGets500AndIsReported) {
  std::mutex mu;
  std::vector<std::string> reported;
  ServerOptions o;
  o.on_error = [&](const Error& e) {
    std::lock_guard lock(mu);
    reported.push_back(e.message());
  };
  auto server = StartOrDie(
      [](ResponseWriter& w, Request& r) {
        if (r.path() == "/boom") throw std::runtime_error("kaput");
        w.Write("fine");
      },
      o);
  RawConn conn(server->port());
  ASSERT_TRUE(conn.Send(Get("/boom")));
  auto boom = conn.ReadReply();
  ASSERT_TRUE(boom);
  EXPECT_EQ(boom->status, 500);
  ASSERT_TRUE(conn.Send(Get("/fine")));
  auto fine = conn.ReadReply();
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->body, "fine");
  std::lock_guard lock(mu);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0], "http: handler for GET /boom threw: kaput");
}

TEST(ServerTest, ShutdownCancelsRunningHandlersAndStopsListening) {
  std::promise<void> started;
  std::atomic<bool> saw_cancel{false};
  auto server = StartOrDie([&](ResponseWriter& w, Request& r) {
    started.set_value();
    saw_cancel = WaitCancelled(r);
    w.Write("bye");
  });
  const uint16_t port = server->port();
  RawConn busy(port);
  RawConn idle(port);
  ASSERT_TRUE(busy.Send(Get("/work")));
  ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
  server->Shutdown(5s);
  EXPECT_TRUE(saw_cancel.load());
  EXPECT_TRUE(idle.WaitClosed());
  std::string rest = busy.ReadToClose();
  EXPECT_NE(rest.find("bye"), std::string::npos);  // the handler's answer still went out
  EXPECT_NE(rest.find("Connection: close"), std::string::npos);
  RawConn late(port);
  EXPECT_FALSE(late.connected());
  server->Shutdown(5s);  // again: nothing left to do
}

// Accepting that ends by itself is reported once, with its cause; a
// Shutdown is not such an end.
TEST(ServerTest, AcceptEndingOtherThanByShutdownIsReportedOnce) {
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> causes;
  };
  auto start = [](Seen& seen) {
    ServerOptions o;
    o.on_accept_stopped = [&seen](const Error& e) {
      std::lock_guard lock(seen.mu);
      seen.causes.push_back(e.message());
      seen.cv.notify_all();
    };
    return StartOrDie([](ResponseWriter& w, Request&) { w.Write("ok"); }, o);
  };

  Seen broken;
  auto server = start(broken);
  RawConn open(server->port());
  ASSERT_TRUE(open.Send(Get("/before")));
  ASSERT_TRUE(open.ReadReply());
  server->BreakListenerForTesting();
  {
    std::unique_lock lock(broken.mu);
    ASSERT_TRUE(broken.cv.wait_for(lock, 30s, [&] { return !broken.causes.empty(); }));
    EXPECT_NE(broken.causes[0].find("http: accept"), std::string::npos) << broken.causes[0];
  }
  // A connection accepted before goes on being served.
  ASSERT_TRUE(open.Send(Get("/after")));
  auto after = open.ReadReply();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "ok");
  server->Shutdown(5s);
  std::lock_guard lock(broken.mu);
  EXPECT_EQ(broken.causes.size(), 1u);

  Seen orderly;
  auto quiet = start(orderly);
  quiet->Shutdown(0s);
  std::lock_guard lock2(orderly.mu);
  EXPECT_TRUE(orderly.causes.empty());
}

// A POST head announcing `length` body bytes, without the body.
std::string PostHead(std::string_view path, size_t length) {
  return Sprintf("POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n", path, length);
}

// Refused requests end their connection instead of reading what may be a
// body sent a byte at a time; an accepted one still has its rest skipped.
TEST(ServerLimitsTest, ARefusedRequestsBodyIsNotRead) {
  const ServerOptions o{.idle_timeout = 1h};
  auto server = StartOrDie(
      [](ResponseWriter& w, Request& r) {
        if (r.path() == "/401") w.WriteHeader(kStatusUnauthorized);
        if (r.path() == "/403") w.WriteHeader(kStatusForbidden);
        w.Write("no body read");
      },
      o);
  for (std::string_view path : {"/401", "/403"}) {
    SCOPED_TRACE(path);
    RawConn c(server->port());
    ASSERT_TRUE(c.Send(PostHead(path, 100000) + "0123456789"));
    auto reply = c.ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, std::stoi(std::string(path.substr(1))));
    EXPECT_EQ(reply->headers.Get("Connection"), "close");
    EXPECT_TRUE(c.WaitClosed());
  }
  // Accepted: the connection waits for the rest of the body and serves on.
  RawConn c(server->port());
  ASSERT_TRUE(c.Send(PostHead("/200", 10) + "01234"));
  auto reply = c.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_NE(reply->headers.Get("Connection"), "close");
  ASSERT_TRUE(c.Send("56789" + Get("/again")));
  auto again = c.ReadReply();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

// A body dripping in below the minimum rate fails its read and ends the
// connection, however often a byte comes; a prompt body is read whole.
TEST(ServerLimitsTest, ABodyMustKeepPace) {
  ServerOptions o{.idle_timeout = 1h, .body_grace = 200ms, .min_body_rate = 1000};
  std::mutex mu;
  std::vector<std::string> results;
  auto server = StartOrDie(
      [&](ResponseWriter& w, Request& r) {
        Result<std::string> body = r.ReadAll();
        std::lock_guard lock(mu);
        results.push_back(body ? "read " + std::to_string(body->size()) : "failed");
        w.Write("done");
      },
      o);

  RawConn slow(server->port());
  ASSERT_TRUE(slow.Send(PostHead("/slow", 100000)));
  // One byte every 20 ms is 50 bytes a second; the connection must end
  // long before the body would be whole (half an hour at that pace).
  bool closed = false;
  for (int i = 0; i < 3000 && !closed; ++i) {
    closed = !slow.Send("x") || slow.WaitClosed(20);
  }
  EXPECT_TRUE(closed);

  RawConn prompt(server->port());
  ASSERT_TRUE(prompt.Send(PostHead("/prompt", 5000) + std::string(5000, 'y')));
  auto reply = prompt.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "done");
  std::lock_guard lock(mu);
  EXPECT_EQ(results, (std::vector<std::string>{"failed", "read 5000"}));
}

// 127.0.0.2 and 127.0.0.3 play remote peers. One peer gets no more than its
// share, all remote peers together no more than theirs, and loopback is
// served whatever they hold.
TEST(ServerLimitsTest, ConnectionLimitsPerPeerAndForRemotePeersSpareLoopback) {
  ServerOptions o{.idle_timeout = 1h, .max_connections = 4, .max_connections_per_peer = 3};
  o.local_peer = [](const std::string& ip) { return ip == "127.0.0.1"; };
  auto server = StartOrDie([](ResponseWriter& w, Request&) { w.Write("ok"); }, o);
  // A served connection from `from` that stays open.
  auto hold = [&](const char* from) {
    auto c = std::make_unique<RawConn>(server->port(), false, from);
    if (!c->Send(Get("/hold"))) return std::unique_ptr<RawConn>();
    auto r = c->ReadReply();
    return r && r->status == 200 ? std::move(c) : nullptr;
  };
  auto served = [&](const char* from) {
    RawConn c(server->port(), false, from);
    if (!c.Send(Get("/", "Connection: close\r\n"))) return -1;
    auto r = c.ReadReply();
    return r ? r->status : -1;
  };
  // A refused connection is answered at once, before it sends anything.
  auto refused = [&](const char* from) {
    RawConn c(server->port(), false, from);
    auto r = c.ReadReply();
    return r && r->status == 503 && c.WaitClosed();
  };

  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(hold("127.0.0.2"));
    ASSERT_TRUE(held.back()) << i;
  }
  EXPECT_TRUE(refused("127.0.0.2"));  // over its own share
  held.push_back(hold("127.0.0.3"));
  ASSERT_TRUE(held.back());
  EXPECT_TRUE(refused("127.0.0.3"));  // every remote place taken
  for (int i = 0; i < 8; ++i) EXPECT_EQ(served("127.0.0.1"), 200) << i;
  std::vector<std::unique_ptr<RawConn>> local;
  for (int i = 0; i < 8; ++i) {
    local.push_back(hold("127.0.0.1"));
    ASSERT_TRUE(local.back()) << i;
  }

  // A peer's place comes back when one of its connections ends.
  held.front()->Close();
  int again = -1;
  for (int i = 0; i < 500 && again != 200; ++i) {
    again = served("127.0.0.2");
    if (again != 200) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(again, 200);
}

// Loopback connections all come from one address, so a flood from one local
// program cannot be told from the rest by it: with every local place taken,
// the connection that has waited longest on its client makes room for a
// newcomer; one whose request is being served never does.
TEST(ServerLimitsTest, AFullLoopbackTableMakesRoomFromTheLongestWaiting) {
  std::mutex mu;
  std::condition_variable cv;
  int uploads = 0;  // handlers reading a body
  int busy = 0;     // handlers held until released
  bool released = false;
  Router router;
  router.Handle("POST /upload", [&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard lock(mu);
      ++uploads;
      cv.notify_all();
    }
    Result<std::string> body = r.ReadAll();
    w.Write(body ? "read " + std::to_string(body->size()) : "failed");
  });
  router.Handle("GET /busy", [&](ResponseWriter& w, Request&) {
    std::unique_lock lock(mu);
    ++busy;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    w.Write("done");
  });
  router.Handle("GET /", [](ResponseWriter& w, Request&) { w.Write("ok"); });
  auto server = StartOrDie(router.AsHandler(), {.idle_timeout = 1h, .max_local_connections = 4});
  auto release = [&] {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  };
  // Held handlers go before the server does, however the test ends.
  struct Releaser {
    std::function<void()> f;
    ~Releaser() { f(); }
  } releaser{release};
  auto reach = [&](int& count, int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return count >= n; });
  };
  auto status = [&](RawConn& c) {
    auto r = c.ReadReply();
    return r ? r->status : -1;
  };

  // The oldest connection is being served; three stalled bodies follow.
  // A handler that has begun is still being served until its read of the
  // body's rest waits on the client: only then may it be told to go.
  RawConn first(server->port());
  ASSERT_TRUE(first.Send(Get("/busy")));
  ASSERT_TRUE(reach(busy, 1));
  std::vector<std::unique_ptr<RawConn>> stalled;
  for (int i = 0; i < 3; ++i) {
    stalled.push_back(std::make_unique<RawConn>(server->port()));
    ASSERT_TRUE(stalled.back()->Send(PostHead("/upload", 10) + "01234"));
    ASSERT_TRUE(reach(uploads, i + 1));
    ASSERT_TRUE(server->WaitForLocalWaitingForTesting(i + 1, 10s)) << i;
  }
  RawConn newcomer(server->port());
  ASSERT_TRUE(newcomer.Send(Get("/", "Connection: close\r\n")));
  EXPECT_EQ(status(newcomer), 200);
  // Closed once its handler has ended: until then it is being served, and
  // a stalled connection waiting between its requests below would go in
  // its stead.
  EXPECT_TRUE(newcomer.WaitClosed());
  EXPECT_TRUE(stalled[0]->WaitClosed()) << "the longest stalled made room";
  for (size_t i = 1; i < stalled.size(); ++i) {
    ASSERT_TRUE(stalled[i]->Send("56789"));
    auto r = stalled[i]->ReadReply();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->body, "read 10");
  }

  // Every place being served: nobody can make room.
  ASSERT_TRUE(stalled[1]->Send(Get("/busy")));
  ASSERT_TRUE(stalled[2]->Send(Get("/busy")));
  RawConn fourth(server->port());
  ASSERT_TRUE(fourth.Send(Get("/busy")));
  ASSERT_TRUE(reach(busy, 4));
  RawConn refused(server->port());
  EXPECT_EQ(status(refused), 503);
  release();
  for (RawConn* c : {&first, stalled[1].get(), stalled[2].get(), &fourth}) EXPECT_EQ(status(*c), 200);
}

// Lowers this process's soft limit on open files for the life of the
// object, having first made `sockets` TCP sockets numbered above the new
// limit: a server started meanwhile has only the numbers below it, and the
// test's own ends of its connections take none of them.
class LowOpenFileLimit {
 public:
  LowOpenFileLimit(rlim_t limit, size_t sockets) {
    if (::getrlimit(RLIMIT_NOFILE, &old_) != 0) return;
    const rlim_t room = limit + sockets + 64;
    if (old_.rlim_max != RLIM_INFINITY && old_.rlim_max < room) return;
    rlimit wide = old_;
    wide.rlim_cur = std::max<rlim_t>(old_.rlim_cur, room);
    if (::setrlimit(RLIMIT_NOFILE, &wide) != 0) return;
    for (size_t i = 0; i < sockets; ++i) {
      OwnedFd made(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockets_.emplace_back(::fcntl(made.get(), F_DUPFD_CLOEXEC, static_cast<int>(limit)));
      if (!sockets_.back().valid()) return;
    }
    rlimit low = old_;
    low.rlim_cur = limit;
    ok_ = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
  }
  ~LowOpenFileLimit() { ::setrlimit(RLIMIT_NOFILE, &old_); }
  LowOpenFileLimit(const LowOpenFileLimit&) = delete;
  LowOpenFileLimit& operator=(const LowOpenFileLimit&) = delete;

  bool ok() const { return ok_; }
  // An unconnected socket above the limit, for a RawConn to own.
  int Take() { return next_ < sockets_.size() ? sockets_[next_++].release() : -1; }

 private:
  rlimit old_{};
  std::vector<OwnedFd> sockets_;
  size_t next_ = 0;
  bool ok_ = false;
};

// What a server reports through on_error.
class Reports {
 public:
  std::function<void(const Error&)> Sink() {
    return [this](const Error& e) {
      std::lock_guard lock(mu_);
      all_.push_back(e.message());
    };
  }
  std::vector<std::string> Containing(std::string_view part) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const std::string& m : all_) {
      if (m.find(part) != std::string::npos) out.push_back(m);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> all_;
};

// Slow bodies from one loopback peer, or from sixteen remote peers at their
// own limit each, more of them than the limit on open files allows: the
// connection limits keep within it, so accepting never runs short, and a
// loopback client is served throughout.
TEST(ServerLimitsTest, FloodsBeyondTheOpenFileLimit) {
  struct Flood {
    std::string_view name;
    int peers;
    int per_peer;
  };
  const Flood floods[] = {{"one loopback peer", 1, 400}, {"sixteen remote peers", 16, 64}};
  for (const Flood& f : floods) {
    SCOPED_TRACE(f.name);
    const size_t total = static_cast<size_t>(f.peers * f.per_peer);
    LowOpenFileLimit limit(256, total + 1);
    if (!limit.ok()) GTEST_SKIP() << "the hard limit on open files is too low for the flood";
    Reports reports;
    ServerOptions o{.idle_timeout = 1h, .on_error = reports.Sink()};
    o.local_peer = [](const std::string& ip) { return ip == "127.0.0.1"; };
    auto server = StartOrDie(
        [](ResponseWriter& w, Request& r) {
          Result<std::string> body = r.ReadAll();
          w.Write(body ? "ok" : "failed");
        },
        o);
    std::vector<std::unique_ptr<RawConn>> flood;
    for (int p = 0; p < f.peers; ++p) {
      const std::string from = f.peers == 1 ? "127.0.0.1" : "127.0.0." + std::to_string(2 + p);
      for (int i = 0; i < f.per_peer; ++i) {
        flood.push_back(std::make_unique<RawConn>(server->port(), false, from.c_str(), limit.Take()));
        (void)flood.back()->Send(PostHead("/upload", 1 << 20) + "x");  // refused ones may be gone
      }
    }
    RawConn client(server->port(), false, "127.0.0.1", limit.Take());
    ASSERT_TRUE(client.Send(Get("/", "Connection: close\r\n")));
    auto reply = client.ReadReply(false, 5000);
    ASSERT_TRUE(reply) << "a loopback client went unserved";
    EXPECT_EQ(reply->status, 200);
    // Connections refused were told so as they came: their words are here.
    int refused = 0;
    for (auto& c : flood) {
      if (!c->Fill(0)) continue;
      auto r = c->ReadReply(false, 1000);
      if (!r) continue;
      EXPECT_EQ(r->status, 503);
      ++refused;
    }
    if (f.peers > 1) {
      EXPECT_GT(refused, 0);
    }
    EXPECT_EQ(reports.Containing("accept"), std::vector<std::string>{});
  }
}

// Descriptors taken by something else: the connections waiting are told
// 503 at once, through a descriptor the server holds in reserve; accepting
// pauses instead of spinning, the shortage is reported once for its period,
// and serving goes on when descriptors come back.
TEST(ServerLimitsTest, OutOfDescriptorsRefusesAtOnceAndReportsOncePerPeriod) {
  constexpr size_t kWaiting = 16;
  LowOpenFileLimit limit(128, kWaiting + 1);
  if (!limit.ok()) GTEST_SKIP() << "the hard limit on open files is too low";
  Reports reports;
  auto server = StartOrDie([](ResponseWriter& w, Request&) { w.Write("ok"); }, {.on_error = reports.Sink()});
  const auto start = std::chrono::steady_clock::now();
  std::vector<OwnedFd> taken;
  while (true) {
    OwnedFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) break;
    taken.push_back(std::move(fd));
  }
  ASSERT_EQ(errno, EMFILE);
  std::vector<std::unique_ptr<RawConn>> waiting;
  for (size_t i = 0; i < kWaiting; ++i) {
    waiting.push_back(std::make_unique<RawConn>(server->port(), false, nullptr, limit.Take()));
  }
  for (auto& c : waiting) {
    auto r = c->ReadReply(false, 5000);
    ASSERT_TRUE(r) << "left hanging";
    EXPECT_EQ(r->status, 503);
  }
  taken.clear();
  RawConn after(server->port(), false, nullptr, limit.Take());
  ASSERT_TRUE(after.Send(Get("/")));
  auto served = after.ReadReply(false, 5000);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);

  const auto took = std::chrono::steady_clock::now() - start;
  const std::vector<std::string> told = reports.Containing("accept");
  ASSERT_FALSE(told.empty());
  EXPECT_NE(told[0].find("too many open files"), std::string::npos) << told[0];
  // Once at the start, then at most once every ten seconds.
  EXPECT_LE(told.size(), static_cast<size_t>(1 + took / 10s)) << told.back();
}

TEST(ServerLimitsTest, RaiseOpenFileLimitLiftsTheSoftLimit) {
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  const rlim_t want = std::min<rlim_t>(old.rlim_max, 65536);
  if (want <= 64) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  rlimit low = old;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  Result<void> raised = RaiseOpenFileLimit();
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  ::setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_TRUE(raised.has_value()) << raised.error().message();
  EXPECT_EQ(now.rlim_cur, want);
  EXPECT_EQ(now.rlim_max, old.rlim_max);
}

}  // namespace
}  // namespace tavik::http
