/*
 * Checks the gzip and host-guard wrappers end to end, with hand-written requests sent over a raw
 * connection to a started Server and the reply judged as it arrives. The gzip table shares one
 * server and one set of routes. The guard table starts a server for each row, because the options
 * are fixed when the wrapper is built. The last test leaves the interface list to the system, so
 * its outcome depends on the machine's routes and it may skip itself.
 */
#include "platform/http/middleware.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/http/testing/raw_conn.h"

namespace tavik::http {
namespace {

using testing::Get;
using testing::RawConn;

// zlib's own gunzip, as a reader of our output.
std::optional<std::string> Gunzip(std::string_view in) {
  // Zeroed allocator fields make zlib use its own malloc and free, and the input fields must be
  // set before inflateInit2 looks at them.
  z_stream zs{};
  // The added 16 makes inflate take a gzip wrapper alone, so a bare or zlib-wrapped stream fails
  // instead of passing as gzip.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[4096];
  int rc;
  // Runs until inflate stops saying Z_OK. A stream cut short ends the loop too: with no input left
  // and no progress, inflate returns Z_BUF_ERROR.
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  // Z_STREAM_END comes only after the trailer's checksum and length have matched, so this also
  // proves that the wrapper's Close wrote the trailer.
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

// 11 + 2000 + 3 = 2014 bytes, nearly all spaces: long enough for the size check below and sure to
// shrink under a quarter, 503 bytes.
const std::string kJson = R"({"videos":[)" + std::string(2000, ' ') + "]}\n";

// Each route covers one way a handler can drive the writer. The wrapper sits on the route itself,
// so a handler's `w` is the GzipWriter when the client accepts gzip and the server's own writer
// otherwise.
void RegisterGzipRoutes(Router& router) {
  auto reg = [&router](std::string_view p, Handler h) {
    router.Handle(p, Chain(std::move(h), {GzipJSON()}));
  };
  reg("/json", [](ResponseWriter& w, Request&) {
    w.header().Set("Content-Type", "application/json; charset=utf-8");
    // Without a WriteHeader before it, the first Write settles the status as 200 and reads
    // Content-Type at that moment, so the type has to be set earlier.
    w.Write(kJson);
  });
  reg("/text", [](ResponseWriter& w, Request&) { WriteError(w, "不支持的请求方式", 405); });
  // Writes nothing, so no gzip stream is begun and Close must not add a trailer to the empty
  // reply.
  reg("/nothing", [](ResponseWriter&, Request&) {});
  reg("/twice", [](ResponseWriter& w, Request&) {
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(201);
    // Must be ignored: the first status has gone out, and a second pass would set up the deflate
    // state again over a live one.
    w.WriteHeader(500);
    w.Write("{}");
  });
  reg("/flushed", [](ResponseWriter& w, Request&) {
    w.header().Set("Content-Type", "application/json");
    w.Write("[1,");
    // Forces a sync flush in mid-body. The bytes before and after it must still decode as one
    // stream, "[1,2]".
    w.Flush();
    w.Write("2]");
  });
}

struct GzipCase {
  std::string_view path;
  std::string_view accept;
  int status;
  bool gzipped;
  std::string body;  // after decoding
};

TEST(GzipJSONTest, CompressesOnlyJSONForClientsThatAsk) {
  Router router;
  RegisterGzipRoutes(router);
  auto started = Server::Start({}, router.AsHandler());
  ASSERT_TRUE(started.has_value());
  auto& server = *started;
  const GzipCase cases[] = {
      {"/json", "gzip, deflate", 200, true, kJson},
      {"/json", "deflate, gzip;q=0.5", 200, true, kJson},
      {"/json", "", 200, false, kJson},
      {"/json", "GZIP", 200, false, kJson},  // a plain, case-sensitive test
      {"/text", "gzip", 405, false, "不支持的请求方式\n"},
      {"/nothing", "gzip", 200, false, ""},
      {"/twice", "gzip", 201, true, "{}"},
      {"/flushed", "gzip", 200, true, "[1,2]"},
  };
  for (const GzipCase& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " with " + std::string(c.accept));
    RawConn conn(server->port());
    // An empty `accept` leaves the header out altogether instead of sending it without a value.
    std::string extra = c.accept.empty() ? "" : "Accept-Encoding: " + std::string(c.accept) + "\r\n";
    ASSERT_TRUE(conn.Send(Get(c.path, extra)));
    auto r = conn.ReadReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->headers.Get("Content-Encoding"), c.gzipped ? "gzip" : "");
    EXPECT_FALSE(r->headers.Has("Vary"));
    if (c.gzipped) {
      EXPECT_FALSE(r->headers.Has("Content-Length"));
      std::optional<std::string> plain = Gunzip(r->body);
      ASSERT_TRUE(plain.has_value());
      EXPECT_EQ(*plain, c.body);
      // Only the long body is measured. The gzip header and trailer alone take 18 bytes, so "{}"
      // grows when compressed.
      if (c.body.size() > 1000) {
        EXPECT_LT(r->body.size(), c.body.size() / 4);
      }
    } else {
      EXPECT_EQ(r->body, c.body);
    }
  }
}

struct GuardCase {
  std::string_view listen;
  std::string_view host;
  std::string_view origin;  // "" for none
  bool allowed;
};

// Status of one GET sent with `host` and `origin` through a guarded server.
int GuardedStatus(const HostGuardOptions& options, std::string_view host, std::string_view origin) {
  Handler guarded = Chain([](ResponseWriter& w, Request&) { w.Write("ok"); }, {HostGuard(options)});
  auto s = Server::Start({}, guarded);
  EXPECT_TRUE(s.has_value());
  // EXPECT_TRUE does not stop the function, and ASSERT cannot be used where a value is returned.
  // The 0 matches neither 200 nor 403, so the caller's check fails as well.
  if (!s) return 0;
  RawConn conn((*s)->port());
  // Host is free text here, so a row can name a foreign host while the connection still goes to
  // the test server.
  std::string req = "GET /mcp HTTP/1.1\r\nHost: " + std::string(host) + "\r\n";
  // The guard asks whether the header is present, so a row without an origin must not send an
  // empty one.
  if (!origin.empty()) req += "Origin: " + std::string(origin) + "\r\n";
  EXPECT_TRUE(conn.Send(req + "\r\n"));
  auto r = conn.ReadReply();
  EXPECT_TRUE(r);
  return r ? r->status : 0;
}

TEST(HostGuardTest, RefusesForeignHostsAndCrossSiteOrigins) {
  const GuardCase cases[] = {
      {"127.0.0.1:8765", "127.0.0.1:8765", "", true},
      {"127.0.0.1:8765", "localhost:8765", "", true},
      {"127.0.0.1:8765", "LOCALHOST", "", true},
      {"127.0.0.1:8765", "app.localhost:8765", "", true},
      {"127.0.0.1:8765", "[::1]:8765", "", true},
      {"127.0.0.1:8765", "127.0.0.2", "", true},
      {"127.0.0.1:8765", "evil.example:8765", "", false},  // a rebound name
      {"127.0.0.1:8765", "127.0.0.1.nip.io", "", false},
      {"127.0.0.1:8765", "192.168.1.20:8765", "", false},
      {"127.0.0.1:8765", "tavik.lan:8765", "", true},  // a further host
      {"192.168.1.20:8765", "192.168.1.20:8765", "", true},
      {"0.0.0.0:8765", "192.168.1.20:8765", "", true},
      {"0.0.0.0:8765", "[fe80::1]:8765", "", true},
      {"0.0.0.0:8765", "evil.example", "", false},
      {"127.0.0.1:8765", "127.0.0.1:8765", "http://127.0.0.1:8765", true},
      {"127.0.0.1:8765", "127.0.0.1:8765", "http://localhost:5173", true},
      {"127.0.0.1:8765", "127.0.0.1:8765", "https://evil.example", false},
      {"127.0.0.1:8765", "127.0.0.1:8765", "null", false},
      {"127.0.0.1:8765", "127.0.0.1:8765", "app://panel", true},  // listed as extra
      {"127.0.0.1:8765", "127.0.0.1:8765", "http://tavik.lan:3000", true},
      {"192.168.1.20:8765", "192.168.1.20:8765", "http://192.168.1.20:3000", true},
      // Listening on every interface, an Origin must still be this machine.
      {"0.0.0.0:8765", "127.0.0.1:8765", "http://127.0.0.1:5173", true},
      {"[::]:8765", "[::1]:8765", "http://[::1]:8765", true},
      {"0.0.0.0:8765", "127.0.0.1:8765", "http://198.51.100.7:3000", true},  // an own address
      {"[::]:8765", "127.0.0.1:8765", "http://[2001:db8::7]", true},        // spelt otherwise
      {"0.0.0.0:8765", "203.0.113.9:9000", "http://203.0.113.9:9000", true},  // same origin, port map
      {"0.0.0.0:8765", "203.0.113.9", "http://203.0.113.9", true},
      {"0.0.0.0:8765", "203.0.113.9:80", "http://203.0.113.9", true},
      {"0.0.0.0:8765", "203.0.113.9:9000", "http://203.0.113.9:9001", false},
      {"0.0.0.0:8765", "127.0.0.1:8765", "http://203.0.113.9:8765", false},  // a foreign IP
      {"[::]:8765", "[::1]:8765", "http://[2001:db8::99]:8765", false},
      {"0.0.0.0:8765", "127.0.0.1:8765", "http://evil.example:8765", false},
      {"0.0.0.0:8765", "evil.example:8765", "http://evil.example:8765", false},  // rebound, same origin
      {"0.0.0.0:8765", "127.0.0.1:8765", "null", false},
      {"0.0.0.0:8765", "203.0.113.9:8765", "", true},  // no Origin: the Host alone
  };
  for (const GuardCase& c : cases) {
    SCOPED_TRACE(std::string(c.listen) + " / " + std::string(c.host) + " / " + std::string(c.origin));
    // The same options serve every row. "Tavik.LAN" is in mixed case to show that names are
    // folded, and "2001:DB8:0::7" must equal the row's 2001:db8::7 because addresses are compared
    // as bytes. The fixed list keeps the results independent of the machine.
    const HostGuardOptions options{
        .listen_addr = std::string(c.listen),
        .extra_hosts = {"Tavik.LAN"},
        .extra_origins = {"app://panel"},
        .interface_addresses = [] { return std::vector<std::string>{"127.0.0.1", "198.51.100.7", "2001:DB8:0::7"}; },
    };
    EXPECT_EQ(GuardedStatus(options, c.host, c.origin), c.allowed ? 200 : 403);
  }
}

// The address this machine would send from towards `peer`: one of its
// interfaces' addresses, found without asking for the interface list.
std::optional<std::string> RouteSourceAddress(const char* peer) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  ::inet_pton(AF_INET, peer, &to.sin_addr);
  std::optional<std::string> out;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  char text[INET_ADDRSTRLEN] = {};
  // Connecting a datagram socket sends nothing; it only makes the kernel choose a route and bind
  // the local address that getsockname then reads. If a step fails, `out` stays empty and the test
  // is skipped.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
      ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) != nullptr) {
    out = text;
  }
  ::close(fd);
  return out;
}

TEST(HostGuardTest, AdmitsOriginsAtThisMachinesOwnAddresses) {
  std::optional<std::string> own = RouteSourceAddress("203.0.113.1");
  // A loopback address would be admitted before the interface list is consulted, so the test would
  // prove nothing.
  if (!own || IsLoopbackHost(*own)) GTEST_SKIP() << "no interface with a route beyond loopback";
  const HostGuardOptions options{.listen_addr = "0.0.0.0:8765"};
  // The Host is loopback and differs from the Origin, so the same-origin rule cannot let this
  // pass; only the interface list read from the system can.
  EXPECT_EQ(GuardedStatus(options, "127.0.0.1:8765", "http://" + *own + ":3000"), 200);
  EXPECT_EQ(GuardedStatus(options, "127.0.0.1:8765", "http://203.0.113.1:3000"), 403);
}

}  // namespace
}  // namespace tavik::http
