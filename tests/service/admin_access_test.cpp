// The admin API's access check, compression, routing and hostile input,
// over real loopback connections to the assembled service.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "base/owned_fd.h"
#include "platform/http/server.h"
#include "platform/http/testing/raw_conn.h"
#include "tests/service/service_calls.h"
#include "tests/service/service_fixture.h"
#include "tests/service/wire_client.h"
#include "tests/support/process_state.h"

namespace tavik::testservice {
namespace {

// Compared with the whole reply body, so the final newline is part of the expected text.
constexpr std::string_view kForbidden = "仅允许本机访问；远程访问需在配置中设置管理令牌（X-Admin-Token）\n";
// Mixed case on purpose: the upper-cased copy made below must differ from it for the
// case-sensitivity check to mean anything.
constexpr std::string_view kToken = "s3cret-Token";

// Tells whether this machine has the given address by binding a TCP socket to it, without
// listening. The port in the socket address stays zero, so the kernel picks a free one and a busy
// port cannot cause a false no. The descriptor closes on return.
bool CanBind(const std::string& family_addr) {
  Peer p{.from = family_addr, .to = family_addr, .port = 9};
  // Only IPv6 literals contain a colon, which is enough to choose the family.
  const bool v6 = family_addr.find(':') != std::string::npos;
  OwnedFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0));
  // A kernel without the address family already refuses the socket, which counts as not bindable.
  if (!fd.valid()) return false;
  bool ok;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, p.from.c_str(), &a.sin6_addr);
    ok = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, p.from.c_str(), &a.sin_addr);
    ok = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  return ok;
}

// Every peer kind against every credential and Host/Origin form, with and
// without a configured token. A matching token passes whatever the peer
// and Host; otherwise only a loopback peer whose Host and Origin name this
// machine does.
TEST(AdminAccessTest, PeersCredentialsAndHosts) {
  // The dual-stack service listens on every interface: those of a network
  // of the test's own.
  testsupport::PrivateNetwork net;
  // Both conditions are needed for a listener on [::]: the private network was set up, and ::1
  // exists in it. Without them the test goes on with the IPv4 peers alone.
  const bool have_v6 = net.refusal().empty() && CanBind("::1");
  if (!net.refusal().empty()) {
    GTEST_LOG_(WARNING) << "no network namespace to listen everywhere in (" << net.refusal()
                        << "): the ::1 and ::ffff: peers are left out";
  } else if (!have_v6) {
    GTEST_LOG_(WARNING) << "no IPv6 loopback here: the ::1 and ::ffff: peers are left out";
  }
  // The empty string stands for a service without a configured token; no credential may open that
  // one, not even an empty header.
  for (const std::string& token : std::vector<std::string>{"", std::string(kToken)}) {
    SCOPED_TRACE("token " + token);
    auto v4 = MustStart({.admin_token = token});
    ASSERT_TRUE(v4);
    std::unique_ptr<Service> dual = have_v6 ? MustStart({.addr = "[::]:0", .admin_token = token}) : nullptr;

    struct PeerCase {
      const char* name;
      Service* svc;
      Peer peer;
      // The expected classification of the peer, which the admission rule below relies on.
      bool loopback;
    };
    std::vector<PeerCase> peers = {
        {"127.0.0.1", v4.get(), {.from = "", .to = "127.0.0.1", .port = v4->port()}, true},
        {"127.9.9.9", v4.get(), {.from = "127.9.9.9", .to = "127.0.0.1", .port = v4->port()}, true},
        {"remote listener", v4.get(), {.from = "", .to = "127.0.0.1", .port = v4->remote_port()}, false},
    };
    if (dual) {
      peers.push_back({"::1", dual.get(), {.from = "", .to = "::1", .port = dual->port()}, true});
      peers.push_back({"::ffff:127.0.0.1", dual.get(), {.from = "", .to = "127.0.0.1", .port = dual->port()}, true});
    }

    struct Credential {
      const char* name;
      std::vector<std::pair<std::string, std::string>> headers;
      std::string query;
      bool matches;  // when a token is set
    };
    std::string upper(kToken);
    // std::toupper is undefined for negative values other than EOF, hence the cast to unsigned
    // char.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::vector<Credential> credentials = {
        {"none", {}, "", false},
        {"right header", {{"X-Admin-Token", std::string(kToken)}}, "", true},
        // A header value loses its surrounding white space on the wire
        // (HTTP's own rule), so the untrimmed comparison shows in the query.
        {"trailing space", {}, "?admin_token=" + std::string(kToken) + "%20", false},
        {"other case", {{"X-Admin-Token", upper}}, "", false},
        {"right query", {}, "?admin_token=" + std::string(kToken), true},
        {"wrong header", {{"X-Admin-Token", "wrong"}}, "", false},
        {"empty header", {{"X-Admin-Token", ""}}, "?admin_token=", false},
    };

    // The two flags set the method and the expected result; the name does more than label the
    // trace, since the loop compares it to choose the Host header.
    struct HostCase {
      const char* name;
      bool post;       // POST with an Origin
      bool local;      // Host and Origin name this machine
    };
    const std::vector<HostCase> hosts = {
        {"loopback name", false, true},
        {"listen address", false, true},
        {"evil.example", false, false},
        {"cross-site Origin on POST", true, false},
        {"same-site Origin on POST", true, true},
    };

    // The full cross product: with IPv6 it is 5 peers by 7 credentials by 5 host forms, 175
    // requests for each token setting; without IPv6 it is 105.
    for (const PeerCase& pc : peers) {
      for (const Credential& cred : credentials) {
        for (const HostCase& hc : hosts) {
          SCOPED_TRACE(Sprintf("%s / %s / %s", pc.name, cred.name, hc.name));
          const std::string port = std::to_string(pc.peer.port);
          // POST goes to the random-token route, because the plain route is read with GET. The
          // default Host names this machine, so in the POST cases the Origin alone decides whether
          // the request is local.
          WireRequest q{.method = hc.post ? "POST" : "GET",
                        .target = (hc.post ? "/api/admin-token/random" : "/api/admin-token") + cred.query,
                        .host = "localhost:" + port,
                        .headers = cred.headers};
          // Matches the case names in the table above; renaming an entry there without changing it
          // here would silently send the default Host instead.
          if (std::string_view(hc.name) == "listen address") q.host = pc.svc->addr();
          if (std::string_view(hc.name) == "evil.example") q.host = "evil.example:" + port;
          if (hc.post) {
            q.headers.emplace_back("Origin", hc.local ? "http://127.0.0.1:" + port : "http://evil.example");
            q.body = "{}";
          }
          const bool admitted = (!token.empty() && cred.matches) || (pc.loopback && hc.local);
          WireReply r = Exchange(pc.peer, Format(q));
          if (admitted) {
            EXPECT_EQ(r.status, 200) << r.body;
            EXPECT_TRUE(r.Get("content-type").starts_with("application/json")) << r.Get("content-type");
          } else {
            EXPECT_EQ(r.status, 403);
            EXPECT_EQ(r.body, kForbidden);
            EXPECT_EQ(r.Get("content-type"), "text/plain; charset=utf-8");
          }
        }
      }
    }
  }
}

// A peer address that does not parse as an IP literal is never loopback.
TEST(AdminAccessTest, UnparsablePeersAreRemote) {
  // Near misses of a loopback host:port: a name instead of a literal, addresses without a port,
  // IPv6 without brackets, garbage and nothing at all. The Host is the service's own address, a
  // form that a loopback peer is admitted with, so only the peer can cause the refusal.
  for (const char* peer : {"localhost:5000", "127.0.0.1", "garbage", "[::1]", "::1:5000", ""}) {
    SCOPED_TRACE(peer);
    auto svc = MustStart({.remote_peer = peer});
    ASSERT_TRUE(svc);
    WireReply r = Exchange({.from = "", .to = "127.0.0.1", .port = svc->remote_port()},
                           Format({.target = "/api/admin-token", .host = svc->addr()}));
    EXPECT_EQ(r.status, 403);
  }
}

// A token set through the API takes effect with the next request, and so
// does its clearing.
TEST(AdminAccessTest, TokenChangesApplyToTheNextRequest) {
  auto svc = MustStart({});
  ASSERT_TRUE(svc);
  const Peer local{.from = "", .to = "127.0.0.1", .port = svc->port()};
  const Peer remote{.from = "", .to = "127.0.0.1", .port = svc->remote_port()};
  // The Host "x" does not name this machine and the peer is remote, so the token is the only thing
  // that can admit these requests.
  auto remote_get = [&](std::string_view token) {
    return Exchange(remote, Format({.target = "/api/admin-token", .host = "x", .headers = {{"X-Admin-Token", std::string(token)}}}))
        .status;
  };
  // Before any token is set, the very value that will work later must be refused.
  EXPECT_EQ(remote_get("fresh"), 403);
  // The local peer needs no credential to set the first token, as none is configured yet and its
  // Host is the service's own address.
  WireReply put = Exchange(local, Format({.method = "PUT", .target = "/api/admin-token", .host = svc->addr(),
                                          .body = R"({"token":"fresh"})"}));
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(remote_get("fresh"), 200);
  // Sent from the remote side with the current token, which shows that a matching token also
  // permits changes, including the one that removes it.
  put = Exchange(remote, Format({.method = "PUT", .target = "/api/admin-token", .host = "x",
                                 .headers = {{"X-Admin-Token", "fresh"}}, .body = R"({"token":""})"}));
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(remote_get("fresh"), 403);
  // After clearing, the stored token and the header are both empty; the two being equal must not
  // count as a match.
  EXPECT_EQ(remote_get(""), 403);
}

// Checks replies on the wire against one service shared by the whole suite. Its requests carry no
// token and pass as local ones, and one test compares the reply with an empty token, so a test
// that leaves a token set would disturb the others.
class AdminWireTest : public testing::Test {
 protected:
  // Ownership passes to the static pointer until TearDownTestSuite deletes it. If the start fails
  // the pointer is null, and SetUp then stops each test before it dereferences it.
  static void SetUpTestSuite() { svc_ = MustStart({}).release(); }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(svc_); }

  // Takes the request by value so it can fill in the Host. A test that sets its own Host keeps it.
  WireReply Do(WireRequest q) {
    if (q.host.empty()) q.host = svc_->addr();
    return Exchange({.from = "", .to = "127.0.0.1", .port = svc_->port()}, Format(q));
  }

  static Service* svc_;
};
Service* AdminWireTest::svc_ = nullptr;

TEST_F(AdminWireTest, JSONIsCompressedOnlyForGzipClients) {
  WireReply plain = Do({.target = "/api/admin-token"});
  ASSERT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, "{\"token\":\"\",\"env_locked\":false}\n");
  EXPECT_FALSE(plain.Has("content-encoding"));

  struct Case {
    const char* accept;
    bool compressed;
  };
  // The expectations are those of a case-sensitive search for "gzip" anywhere in the header:
  // "x-gzip" contains it and "GZIP" does not, while a quality value, even q=0, has no influence.
  for (const Case& c : {Case{"gzip, deflate", true}, Case{"GZIP", false}, Case{"x-gzip", true},
                        Case{"deflate", false}, Case{"gzip;q=0", true}}) {
    SCOPED_TRACE(c.accept);
    WireReply r = Do({.target = "/api/admin-token", .headers = {{"Accept-Encoding", c.accept}}});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.Get("content-type"), "application/json; charset=utf-8");
    if (c.compressed) {
      EXPECT_EQ(r.Get("content-encoding"), "gzip");
      // The length of the compressed body is not announced, so the client has to find its end in
      // another way.
      EXPECT_FALSE(r.Has("content-length"));
      EXPECT_EQ(Gunzip(r.body), plain.body);
    } else {
      EXPECT_FALSE(r.Has("content-encoding"));
      EXPECT_EQ(r.body, plain.body);
    }
    EXPECT_FALSE(r.Has("vary"));
  }
}

TEST_F(AdminWireTest, EverythingButJSONPassesUncompressed) {
  // Each request offers gzip, so a missing encoding follows from the kind of reply and not from
  // what the client accepts.
  const std::vector<std::pair<std::string, std::string>> gzip = {{"Accept-Encoding", "gzip, deflate"}};
  struct Case {
    const char* name;
    WireRequest q;
    int status;
    const char* type_prefix;
  };
  // The first two are error replies from a route that otherwise answers in JSON: they are plain
  // text and must stay uncompressed as well.
  const std::vector<Case> cases = {
      {"405", {.method = "DELETE", .target = "/api/admin-token", .headers = gzip}, 405, "text/plain"},
      {"400", {.method = "PUT", .target = "/api/admin-token", .headers = gzip, .body = "{"}, 400, "text/plain"},
      {"metrics", {.target = "/api/metrics", .headers = gzip}, 200, "text/plain; version=0.0.4"},
      {"pprof index", {.target = "/api/debug/pprof/", .headers = gzip}, 200, "text/html"},
      {"pprof cmdline", {.target = "/api/debug/pprof/cmdline", .headers = gzip}, 200, "text/plain"},
      {"disabled plugin", {.target = "/api/beta/ping", .headers = gzip}, 503, "text/plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WireReply r = Do(c.q);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_TRUE(r.Get("content-type").starts_with(c.type_prefix)) << r.Get("content-type");
    EXPECT_FALSE(r.Has("content-encoding"));
  }
  WireReply r = Do({.method = "DELETE", .target = "/api/admin-token", .headers = gzip});
  EXPECT_EQ(r.body, "不支持的请求方式\n");
  EXPECT_EQ(r.Get("x-content-type-options"), "nosniff");
  r = Do({.target = "/api/metrics", .headers = gzip});
  EXPECT_NE(r.body.find("tavik_task_queue_depth"), std::string::npos);

  // A handler that writes nothing: an empty 200 without an encoding.
  r = Do({.target = "/api/alpha/empty", .headers = gzip});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(r.Has("content-encoding"));
  // An active plugin's JSON route is compressed like any other.
  r = Do({.target = "/api/alpha/ping", .headers = gzip});
  EXPECT_EQ(r.Get("content-encoding"), "gzip");
  EXPECT_EQ(Gunzip(r.body), "{\"plugin\":\"alpha\"}\n");
}

// The shared multiplexer sends what no admin route takes to the panel;
// the admin routes on their own answer the router's 404 and 405.
TEST_F(AdminWireTest, UnservedMethodsAndPathsOnTheSharedAndTheOwnMultiplexer) {
  // Serves the admin handler alone on a second listener, so the same request can be compared with
  // and without the panel behind it.
  auto own_handler = svc_->server().Admin().Handler();
  ASSERT_TRUE(own_handler.has_value()) << own_handler.error().message();
  auto own = http::Server::Start({.addr = "127.0.0.1:0"}, *own_handler);
  ASSERT_TRUE(own.has_value());
  auto on_own = [&](WireRequest q) {
    // Replaces any Host given, since the access check has to see this listener's address and not
    // that of the shared service.
    q.host = (*own)->addr();
    return Exchange({.from = "", .to = "127.0.0.1", .port = (*own)->port()}, Format(q));
  };

  struct Case {
    const char* method;
    const char* target;
    int shared;
    int own;
  };
  // On its own, the router tells a known path with the wrong method (405) from an unknown path
  // (404). On the shared multiplexer both fall through to the panel, which redirects with 302.
  for (const Case& c : {Case{"GET", "/api/search/image", 302, 405}, Case{"PUT", "/api/search", 302, 405},
                        Case{"DELETE", "/api/plugins", 302, 405}, Case{"GET", "/api/x", 302, 404},
                        Case{"GET", "/api/admin-token/random", 302, 405}}) {
    SCOPED_TRACE(Sprintf("%s %s", c.method, c.target));
    WireReply shared = Do({.method = c.method, .target = c.target});
    EXPECT_EQ(shared.status, c.shared);
    EXPECT_EQ(shared.Get("location"), "/ui/");
    EXPECT_EQ(on_own({.method = c.method, .target = c.target}).status, c.own);
  }
  // HEAD on a GET route reaches the handler, which serves GET only.
  WireReply head = Do({.method = "HEAD", .target = "/api/search?q=x"});
  EXPECT_EQ(head.status, 405);
  EXPECT_EQ(head.Get("content-type"), "text/plain; charset=utf-8");
  // The own multiplexer still runs the access check.
  EXPECT_EQ(on_own({.target = "/api/admin-token", .headers = {{"Origin", "http://evil.example"}}}).status, 403);
  (*own)->Shutdown(std::chrono::seconds(2));
}

TEST_F(AdminWireTest, HostileBodiesAndHeads) {
  struct Case {
    const char* name;
    std::string body;
  };
  // The NUL case passes its length of 15 explicitly: 10 bytes up to the opening quote of the
  // value, then a, NUL, b, the quote and the brace. Without the length the string would end at the
  // NUL and merely repeat the truncated case. The 2 MiB body is well-formed JSON, so only its size
  // can get it refused.
  const std::vector<Case> bodies = {
      {"2 MiB", "{\"token\":\"" + std::string(2 << 20, 'a') + "\"}"},
      {"truncated", "{\"token\":\"ab"},
      {"array", "[\"token\"]"},
      {"number for token", "{\"token\":5}"},
      {"NUL", std::string("{\"token\":\"a\0b\"}", 15)},
      {"empty", ""},
  };
  for (const Case& c : bodies) {
    SCOPED_TRACE(c.name);
    WireReply r = Do({.method = "PUT", .target = "/api/admin-token", .body = c.body});
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_TRUE(r.body.starts_with("请求体解析失败: ")) << r.body;
  }
  // None of the refused bodies may have changed the setting, not even in part; a stored token
  // would show here.
  EXPECT_EQ(svc_->server().Settings().Snapshot().AdminToken, "");

  // The filler is 1536 * 1024 = 1,572,864 bytes and must be refused, while the 700,000 bytes of
  // the next request must pass, so the limit on the head has to lie between the two.
  WireReply big_head = Do({.target = "/api/admin-token", .headers = {{"X-Filler", std::string(1536 << 10, 'h')}}});
  EXPECT_EQ(big_head.status, 431);
  // The desktop window copies each JSON body into a header: a large one is
  // still a request like any other.
  WireReply big_copy = Do({.target = "/api/admin-token", .headers = {{"X-JSON-Body", std::string(700'000, 'j')}}});
  EXPECT_EQ(big_copy.status, 200);

  // Half a head holds only its own connection.
  http::testing::RawConn half(svc_->port());
  ASSERT_TRUE(half.connected());
  // No blank line follows, so the server keeps waiting for the rest of this head. The connection
  // stays open until the test ends, so the request below is answered while it is still pending.
  ASSERT_TRUE(half.Send("GET /api/admin-token HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Partial: "));
  EXPECT_EQ(Do({.target = "/api/admin-token"}).status, 200);
}

}  // namespace
}  // namespace tavik::testservice
