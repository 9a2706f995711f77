#include "platform/http/middleware.h"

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
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[4096];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

const std::string kJson = R"({"videos":[)" + std::string(2000, ' ') + "]}\n";

void RegisterGzipRoutes(Router& router) {
  auto reg = [&router](std::string_view p, Handler h) {
    router.Handle(p, Chain(std::move(h), {GzipJSON()}));
  };
  reg("/json", [](ResponseWriter& w, Request&) {
    w.header().Set("Content-Type", "application/json; charset=utf-8");
    w.Write(kJson);
  });
  reg("/text", [](ResponseWriter& w, Request&) { WriteError(w, "不支持的请求方式", 405); });
  reg("/nothing", [](ResponseWriter&, Request&) {});
  reg("/twice", [](ResponseWriter& w, Request&) {
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(201);
    w.WriteHeader(500);
    w.Write("{}");
  });
  reg("/flushed", [](ResponseWriter& w, Request&) {
    w.header().Set("Content-Type", "application/json");
    w.Write("[1,");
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
      {"192.168.1.20:8765", "192.168.1.20:8765", "", true},
      {"0.0.0.0:8765", "192.168.1.20:8765", "", true},
      {"0.0.0.0:8765", "[fe80::1]:8765", "", true},
      {"0.0.0.0:8765", "evil.example", "", false},
      {"127.0.0.1:8765", "127.0.0.1:8765", "http://127.0.0.1:8765", true},
      {"127.0.0.1:8765", "127.0.0.1:8765", "http://localhost:5173", true},
      {"127.0.0.1:8765", "127.0.0.1:8765", "https://evil.example", false},
      {"127.0.0.1:8765", "127.0.0.1:8765", "null", false},
      {"127.0.0.1:8765", "127.0.0.1:8765", "app://panel", true},  // listed as extra
  };
  for (const GuardCase& c : cases) {
    SCOPED_TRACE(std::string(c.listen) + " / " + std::string(c.host) + " / " + std::string(c.origin));
    Handler guarded = Chain([](ResponseWriter& w, Request&) { w.Write("ok"); },
                            {HostGuard({.listen_addr = std::string(c.listen),
                                        .extra_origins = {"app://panel"}})});
    auto s = Server::Start({}, guarded);
    ASSERT_TRUE(s.has_value());
    RawConn conn((*s)->port());
    std::string req = "GET /mcp HTTP/1.1\r\nHost: " + std::string(c.host) + "\r\n";
    if (!c.origin.empty()) req += "Origin: " + std::string(c.origin) + "\r\n";
    ASSERT_TRUE(conn.Send(req + "\r\n"));
    auto r = conn.ReadReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.allowed ? 200 : 403) << r->body;
  }
}

}  // namespace
}  // namespace tavik::http
