/*
 * Exercises file serving end to end: each test starts a real server over a fresh temporary
 * directory and reads replies from raw connections. The fixture builds the files and three routes:
 * one opens files directly by name, one adds an ETag, and one serves a static tree. Most tests
 * walk a table of requests and expected replies, with SCOPED_TRACE naming the failing row.
 */
#include "platform/http/file_server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/path.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/http/testing/raw_conn.h"

namespace tavik::http {
namespace {

using testing::Get;
using testing::RawConn;

// 26 distinct bytes, so a body shows exactly which offsets were sent: 0 is "a" and 25 is "z".
constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz";
// 2024-01-02 03:04:05 UTC.
constexpr time_t kModified = 1704164645;
// Must name the same second as kModified, because tests send it back and expect it to equal the
// file's time.
constexpr std::string_view kModifiedText = "Tue, 02 Jan 2024 03:04:05 GMT";

// The handlers capture `this` and read dir_ while the server runs. server_ is declared last, so it
// is also destroyed before the router and the directory name.
class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into this array, so it cannot be a string constant.
    char tmpl[] = "/tmp/tavik-files-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    Put("alpha.txt", kAlphabet);
    Put("empty.txt", "");
    // The length is given because the data begins with NUL bytes. The literal is split since
    // "\x18" followed directly by "f" would be read as one longer hex escape.
    Put("clip.mp4", std::string("\0\0\0\x18" "ftypmp42", 12));
    // Without an extension the type can come only from the leading bytes.
    Put("noext", std::string("\x89PNG\r\n\x1a\n....", 12));
    Put("page.HTML", "<p>hi</p>");
    Put("blob.weird", std::string("\x01\x02\x03", 3));
    Put("secret.txt", "top secret");
    ASSERT_TRUE(MakeDirs(dir_ + "/static/sub").has_value());
    ASSERT_TRUE(MakeDirs(dir_ + "/static/empty-dir").has_value());
    Put("static/a.txt", "in static");
    Put("static/sub/index.html", "<h1>index</h1>");
    // The target exists and is readable, so a 404 for this link comes from the check on the root,
    // not from a failed open.
    ASSERT_EQ(::symlink((dir_ + "/secret.txt").c_str(), (dir_ + "/static/out").c_str()), 0);

    // Set after the file is written, as writing would move the time again.
    timeval times[2] = {{kModified, 0}, {kModified, 0}};
    ASSERT_EQ(::utimes((dir_ + "/alpha.txt").c_str(), times), 0);

    router_.Handle("GET /file/{name}", [this](ResponseWriter& w, Request& r) {
      ServeFile(w, r, path::Join(dir_, r.PathValue("name")));
    });
    router_.Handle("GET /tagged", [this](ResponseWriter& w, Request& r) {
      // Must precede ServeFile, which compares tag conditions with the ETag already in the
      // response.
      w.header().Set("ETag", "\"v1\"");
      ServeFile(w, r, dir_ + "/alpha.txt");
    });
    router_.Handle("GET /static/", FileServer(dir_ + "/static", "/static/"));
    auto s = Server::Start({}, router_.AsHandler());
    ASSERT_TRUE(s.has_value()) << s.error().message();
    server_ = std::move(*s);
  }

  void TearDown() override {
    // The server goes first so that no handler is running while the files are removed.
    server_.reset();
    (void)RemoveAll(dir_);
  }

  void Put(const std::string& name, std::string_view data) {
    // A failed ASSERT here leaves only Put, not SetUp, though the test is still marked as failed.
    ASSERT_TRUE(WriteFile(dir_ + "/" + name, data).has_value());
  }

  // Opens a new connection per request, so cases do not affect one another. Each line in `headers`
  // must bring its own "\r\n". A missing reply is recorded as a failure and replaced by an empty
  // one, so the caller can go on.
  testing::RawReply Fetch(std::string_view path, std::string_view headers = "") {
    RawConn conn(server_->port());
    EXPECT_TRUE(conn.Send(Get(path, headers)));
    auto r = conn.ReadReply();
    EXPECT_TRUE(r.has_value());
    return r.value_or(testing::RawReply{});
  }

  std::string dir_;
  Router router_;
  std::unique_ptr<Server> server_;
};

// An empty content_range is for replies that carry no such header: full ones and 416 for bad
// syntax.
struct RangeCase {
  std::string_view range;
  int status;
  std::string_view content_range;
  std::string_view body;
};

TEST_F(FileServerTest, ByteRanges) {
  const RangeCase cases[] = {
      {"bytes=0-4", 206, "bytes 0-4/26", "abcde"},
      {"bytes=-3", 206, "bytes 23-25/26", "xyz"},
      {"bytes=20-", 206, "bytes 20-25/26", "uvwxyz"},
      {"bytes=25-100", 206, "bytes 25-25/26", "z"},
      {"bytes= 2-3 ", 206, "bytes 2-3/26", "cd"},
      {"bytes=-100", 206, "bytes 0-25/26", kAlphabet},
      {"bytes=26-", 416, "bytes */26", "invalid range: failed to overlap\n"},
      {"bytes=-0", 416, "bytes */26", "invalid range: failed to overlap\n"},
      {"bytes=5-2", 416, "", "invalid range\n"},
      {"items=0-1", 416, "", "invalid range\n"},
      {"bytes=a-b", 416, "", "invalid range\n"},
      {"bytes=0-25,0-25", 200, "", kAlphabet},  // more than the file: sent whole
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.range);
    testing::RawReply r = Fetch("/file/alpha.txt", "Range: " + std::string(c.range) + "\r\n");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers.Get("Content-Range"), c.content_range);
    EXPECT_EQ(r.body, c.body);
  }
  // In an empty file even offset 0 is past the end, so "0-" overlaps nothing.
  testing::RawReply empty = Fetch("/file/empty.txt", "Range: bytes=0-\r\n");
  EXPECT_EQ(empty.status, 416);
  EXPECT_EQ(empty.headers.Get("Content-Range"), "bytes */0");
}

TEST_F(FileServerTest, SeveralRangesComeAsMultipart) {
  // The two ranges total 4 bytes of 26, well under the size at which the server would send
  // everything instead.
  testing::RawReply r = Fetch("/file/alpha.txt", "Range: bytes=0-1,24-\r\n");
  ASSERT_EQ(r.status, 206);
  std::string_view type = r.headers.Get("Content-Type");
  const std::string_view prefix = "multipart/byteranges; boundary=";
  ASSERT_EQ(type.substr(0, prefix.size()), prefix);
  // The boundary differs with each reply, so the expected body is built from the one in the
  // header.
  const std::string boundary(type.substr(prefix.size()));
  EXPECT_EQ(r.body, "--" + boundary +
                        "\r\nContent-Range: bytes 0-1/26\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nab"
                        "\r\n--" + boundary +
                        "\r\nContent-Range: bytes 24-25/26\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nyz"
                        "\r\n--" + boundary + "--\r\n");
  // Guards the length the server adds up before writing any part.
  EXPECT_EQ(r.headers.Get("Content-Length"), std::to_string(r.body.size()));
}

struct ConditionCase {
  std::string_view name;
  std::string_view path;
  std::string headers;
  int status;
};

// The /file route sets no ETag, so its rows test dates alone. /tagged serves the same file with
// both a tag and a date, which lets "tag beats date" show that a differing tag gives 200 although
// the date alone would give 304.
TEST_F(FileServerTest, ConditionalRequests) {
  const std::string date(kModifiedText);
  const ConditionCase cases[] = {
      {"plain", "/file/alpha.txt", "", 200},
      {"not modified since", "/file/alpha.txt", "If-Modified-Since: " + date + "\r\n", 304},
      {"modified since", "/file/alpha.txt", "If-Modified-Since: Mon, 01 Jan 2024 00:00:00 GMT\r\n", 200},
      {"unmodified since later", "/file/alpha.txt", "If-Unmodified-Since: Wed, 03 Jan 2024 00:00:00 GMT\r\n", 200},
      {"unmodified since earlier", "/file/alpha.txt", "If-Unmodified-Since: Mon, 01 Jan 2024 00:00:00 GMT\r\n", 412},
      {"tag matches", "/tagged", "If-None-Match: \"v0\", \"v1\"\r\n", 304},
      {"weak tag matches", "/tagged", "If-None-Match: W/\"v1\"\r\n", 304},
      {"tag differs", "/tagged", "If-None-Match: \"v2\"\r\n", 200},
      {"tag beats date", "/tagged", "If-None-Match: \"v2\"\r\nIf-Modified-Since: " + date + "\r\n", 200},
      {"if-match fails", "/tagged", "If-Match: \"v2\"\r\n", 412},
      {"if-match holds", "/tagged", "If-Match: \"v1\"\r\n", 200},
      {"if-range date holds", "/file/alpha.txt", "Range: bytes=0-0\r\nIf-Range: " + date + "\r\n", 206},
      {"if-range date old", "/file/alpha.txt",
       "Range: bytes=0-0\r\nIf-Range: Mon, 01 Jan 2024 00:00:00 GMT\r\n", 200},
      {"if-range tag holds", "/tagged", "Range: bytes=0-0\r\nIf-Range: \"v1\"\r\n", 206},
      {"if-range weak tag", "/tagged", "Range: bytes=0-0\r\nIf-Range: W/\"v1\"\r\n", 200},
  };
  for (const ConditionCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RawReply r = Fetch(c.path, c.headers);
    EXPECT_EQ(r.status, c.status);
    // Rows with a failed If-Range land here too: the range is ignored and the full alphabet must
    // come back.
    if (c.status == 200) {
      EXPECT_EQ(r.body, kAlphabet);
    }
    if (c.status == 304) {
      EXPECT_EQ(r.body, "");
      EXPECT_FALSE(r.headers.Has("Content-Type"));
    }
  }
  testing::RawReply plain = Fetch("/file/alpha.txt");
  EXPECT_EQ(plain.headers.Get("Last-Modified"), kModifiedText);
  EXPECT_EQ(plain.headers.Get("Accept-Ranges"), "bytes");
  EXPECT_EQ(plain.headers.Get("Content-Length"), "26");
}

// Covers both sources of the type: the extension, also in capitals, and the sniffed bytes for a
// name without one.
TEST_F(FileServerTest, ContentTypeFromNameOrBytes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"clip.mp4", "video/mp4"},
      {"alpha.txt", "text/plain; charset=utf-8"},
      {"page.HTML", "text/html; charset=utf-8"},
      {"noext", "image/png"},
      {"blob.weird", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Fetch("/file/" + std::string(name)).headers.Get("Content-Type"), type);
  }
  EXPECT_EQ(Fetch("/file/missing").status, 404);
  EXPECT_EQ(Fetch("/file/static").status, 404);  // a directory
}

// `want` is compared only for 200 and 301; rows with other statuses leave it empty.
struct TreeCase {
  std::string_view path;
  int status;
  std::string_view want;  // body for 200, Location for 301
};

// Opens the pipe's writing end once, so that a reader stuck opening it
// gets through and finds it empty.
void ReleasePipeReaders(const std::string& fifo) {
  // With O_NONBLOCK, opening for writing fails at once when no reader is waiting, so this helper
  // cannot get stuck itself.
  int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

// A blocking open of a pipe with no writer would hang the handler, so each reply has a time limit.
// The pipe under /static/ lies inside the root and so passes the path checks, while /file/null is
// a link that reaches the device through the route without a root check.
TEST_F(FileServerTest, RefusesPipesDevicesAndSocketsWithoutWaiting) {
  ASSERT_EQ(::mkfifo((dir_ + "/pipe").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir_ + "/static/pipe").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/null", (dir_ + "/null").c_str()), 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock = dir_ + "/sock";
  // sun_path is a fixed array; the strict comparison leaves room for the terminating NUL copied
  // below.
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(listener);  // the socket file stays

  // The second value is the pipe to release if the handler hangs; it is empty where there is no
  // pipe.
  const std::pair<std::string_view, std::string> cases[] = {
      {"/file/pipe", dir_ + "/pipe"},
      {"/static/pipe", dir_ + "/static/pipe"},
      {"/file/null", ""},  // a character device
      {"/file/sock", ""},
  };
  for (const auto& [path, fifo] : cases) {
    SCOPED_TRACE(path);
    RawConn conn(server_->port());
    ASSERT_TRUE(conn.Send(Get(path)));
    auto r = conn.ReadReply(/*head=*/false, /*timeout_ms=*/5000);
    // Frees a stuck handler before reporting, so that one failure does not also block the
    // remaining cases and the server's shutdown.
    if (!r && !fifo.empty()) {
      ReleasePipeReaders(fifo);
      r = conn.ReadReply();
      ADD_FAILURE() << "the handler waited for the pipe's writer";
    }
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 404);
  }
  // The server still serves files after refusing the pipes.
  EXPECT_EQ(Fetch("/file/alpha.txt").body, kAlphabet);
}

// The rows with ".." expect 301 rather than 400. FileServer itself answers an encoded slash with
// 400, so the redirect for "/static/..%2fsecret.txt" shows that the path is cleaned before the
// handler sees it. The 400 rows are the ones that do reach its own checks.
TEST_F(FileServerTest, StaticTreeNeverLeavesItsRoot) {
  const TreeCase cases[] = {
      {"/static/a.txt", 200, "in static"},
      {"/static/sub/", 200, "<h1>index</h1>"},
      {"/static/sub", 301, "/static/sub/"},
      {"/static/sub/index.html", 301, "/static/sub/"},
      {"/static/sub%2Findex.html", 400, ""},  // an encoded separator
      {"/static/sub%2findex.html", 400, ""},
      {"/static/..%2fsecret.txt", 301, "/secret.txt"},  // cleaned first, outside the tree
      {"/static/a%5c..%5csecret.txt", 400, ""},
      {"/static/x%00", 400, ""},
      {"/static/%2e%2e/secret.txt", 301, "/secret.txt"},
      {"/static/../secret.txt", 301, "/secret.txt"},
      {"/static/out", 404, ""},  // a link that leads outside
      {"/static/missing.txt", 404, ""},
      {"/static/empty-dir/", 404, ""},  // no listing
  };
  for (const TreeCase& c : cases) {
    SCOPED_TRACE(c.path);
    testing::RawReply r = Fetch(c.path);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.want);
    }
    if (c.status == 301) {
      EXPECT_EQ(r.headers.Get("Location"), c.want);
    }
  }
  // Follows the redirects above to their target: no route covers it, so the file stays out of
  // reach although it exists in the directory.
  EXPECT_EQ(Fetch("/secret.txt").status, 404);
}

}  // namespace
}  // namespace tavik::http
