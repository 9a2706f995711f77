#include "platform/http/client.h"

#include "platform/http/client_json.h"

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"
#include "platform/http/multipart.h"
#include "platform/http/router.h"
#include "platform/http/server.h"

extern char** environ;

namespace tavik::http::testing_records {

struct Echoed {
  std::string method;
  std::vector<int> numbers;
};
BOOST_DESCRIBE_STRUCT(Echoed, (), (method, numbers))

struct Numbers {
  std::vector<int> numbers;
};
BOOST_DESCRIBE_STRUCT(Numbers, (), (numbers))

}  // namespace tavik::http::testing_records

namespace tavik::http {
namespace {

using namespace std::chrono_literals;
using testing_records::Echoed;
using testing_records::Numbers;

bool WaitClientCancelled(const Request& r, std::chrono::seconds bound = 20s) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  std::stop_token token = r.context().token();
  cv.wait_for(lock, token, bound, [] { return false; });
  return token.stop_requested();
}

// Waits until `r` is cancelled or `d` has passed.
void Pause(const Request& r, Duration d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  std::stop_token token = r.context().token();
  cv.wait_for(lock, token, d, [] { return false; });
}

std::vector<std::string> DirEntries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string MakeClientDir() {
  char tmpl[] = "/tmp/tavik-client-XXXXXX";
  return ::mkdtemp(tmpl) ? std::string(tmpl) : std::string();
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeClientDir();
    ASSERT_FALSE(dir_.empty());
    big_ = std::string(1 << 20, '\0');
    for (size_t i = 0; i < big_.size(); ++i) big_[i] = static_cast<char>('a' + i % 26);

    router_.Handle("GET /hello", [](ResponseWriter& w, Request&) { w.Write("hello"); });
    router_.Handle("GET /redirect/{n}", [](ResponseWriter& w, Request& r) {
      int n = std::stoi(std::string(r.PathValue("n")));
      if (n == 0) {
        w.Write("landed");
        return;
      }
      Redirect(w, r, "/redirect/" + std::to_string(n - 1), kStatusFound);
    });
    router_.Handle("GET /loop", [](ResponseWriter& w, Request& r) { Redirect(w, r, "/loop", 302); });
    router_.Handle("GET /slow-hop/{n}", [](ResponseWriter& w, Request& r) {
      int n = std::stoi(std::string(r.PathValue("n")));
      Pause(r, 250ms);
      if (n == 0) {
        w.Write("landed");
        return;
      }
      Redirect(w, r, "/slow-hop/" + std::to_string(n - 1), kStatusFound);
    });
    router_.Handle("GET /to-secret", [this](ResponseWriter& w, Request& r) {
      Redirect(w, r, "http://admin:hunter2@127.0.0.1:" + std::to_string(server_->port()) + "/loop", 302);
    });
    router_.Handle("GET /headers", [this](ResponseWriter& w, Request& r) {
      ++header_requests_;
      std::string out;
      for (const Headers::Field& f : r.headers()) {
        if (f.name.starts_with("X-")) out += f.name + "=" + f.value + "\n";
      }
      w.Write(out);
    });
    router_.Handle("POST /see-other", [](ResponseWriter& w, Request& r) { Redirect(w, r, "/echo", 303); });
    router_.Handle("POST /temporary", [](ResponseWriter& w, Request& r) { Redirect(w, r, "/echo", 307); });
    router_.Handle("/echo", [](ResponseWriter& w, Request& r) {
      Result<std::string> body = r.ReadAll();
      w.Write(r.method() + ":" + (body ? *body : "?") + ":" + std::string(r.Header("Content-Type")));
    });
    router_.Handle("/json-echo", [](ResponseWriter& w, Request& r) {
      Result<std::string> body = r.ReadAll();
      std::string numbers = body && !body->empty() ? *body : R"({"numbers":[]})";
      w.header().Set("Content-Type", "application/json");
      // The request's own numbers back, with the method it came with.
      w.Write(R"({"method":")" + r.method() + R"(",)" + numbers.substr(1));
    });
    router_.Handle("GET /not-json", [](ResponseWriter& w, Request&) { w.Write("<html>"); });
    router_.Handle("GET /auth", [](ResponseWriter& w, Request& r) {
      w.Write("auth=" + std::string(r.Header("Authorization")));
    });
    router_.Handle("GET /elsewhere", [this](ResponseWriter& w, Request& r) {
      Redirect(w, r, "http://localhost:" + std::to_string(server_->port()) + "/auth", 302);
    });
    router_.Handle("/status/{code}", [](ResponseWriter& w, Request& r) {
      WriteError(w, "no such thing", std::stoi(std::string(r.PathValue("code"))));
    });
    router_.Handle("GET /big", [this](ResponseWriter& w, Request&) {
      w.header().Set("Content-Length", std::to_string(big_.size()));
      for (size_t off = 0; off < big_.size(); off += 64 * 1024) {
        if (!w.Write(std::string_view(big_).substr(off, 64 * 1024))) return;
      }
    });
    router_.Handle("GET /stalls", [this](ResponseWriter& w, Request& r) {
      w.Write(std::string(64 * 1024, 'x'));
      w.Flush();
      server_saw_cancel_.set_value(WaitClientCancelled(r));
    });
    router_.Handle("GET /wait", [](ResponseWriter& w, Request& r) {
      WaitClientCancelled(r);
      w.Write("late");
    });
    router_.Handle("POST /form", [this](ResponseWriter& w, Request& r) {
      Result<MultipartForm> form = ParseMultipartForm(r, 16 * 1024, dir_);
      if (!form) {
        WriteError(w, form.error().message(), 400);
        return;
      }
      std::string out = "note=" + std::string(form->Value("note"));
      for (const FormFile& f : form->files) {
        Result<std::string> data = f.ReadAll();
        out += ";" + f.field + "=" + f.filename + "," + std::string(f.content_type()) + "," +
               std::to_string(f.size) + "," + (f.in_memory() ? "memory" : "disk") + "," +
               (data && static_cast<int64_t>(data->size()) == f.size ? "read" : "unread");
        if (!f.in_memory()) spooled_.push_back(f.temp_path);
      }
      w.Write(out);
    });
    auto s = Server::Start({}, router_.AsHandler());
    ASSERT_TRUE(s.has_value()) << s.error().message();
    server_ = std::move(*s);
    base_ = "http://127.0.0.1:" + std::to_string(server_->port());
  }

  void TearDown() override {
    server_.reset();
    (void)RemoveAll(dir_);
  }

  Client Direct(ClientOptions o = {}) {
    o.proxy = ProxyConfig{};
    return Client(o);
  }

  std::string dir_;
  std::string big_;
  std::string base_;
  Router router_;
  std::unique_ptr<Server> server_;
  std::promise<bool> server_saw_cancel_;
  std::atomic<int> header_requests_{0};
  std::vector<std::string> spooled_;
};

TEST_F(ClientTest, FollowsRedirectsWithinPolicy) {
  Client c = Direct();
  Result<ClientResponse> r = c.Do({.url = base_ + "/redirect/3"});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "landed");
  EXPECT_EQ(r->url, base_ + "/redirect/0");

  Result<ClientResponse> loop = c.Do({.url = base_ + "/loop"});
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(loop.error().message(), "Get \"" + base_ + "/loop\": stopped after 10 redirects");
  EXPECT_TRUE(Is(loop.error(), ErrRedirectRefused));

  Client none = Direct({.max_redirects = 0});
  Result<ClientResponse> raw = none.Do({.url = base_ + "/redirect/1"});
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->status, 302);
  EXPECT_EQ(raw->headers.Get("Location"), "/redirect/0");

  Result<ClientResponse> see = c.Do({.method = "POST", .url = base_ + "/see-other", .body = "payload"});
  ASSERT_TRUE(see.has_value());
  EXPECT_EQ(see->body, "GET::");  // 303: a GET without the body
  Result<ClientResponse> temp = c.Do({.method = "POST",
                                      .url = base_ + "/temporary",
                                      .headers = [] { Headers h; h.Set("Content-Type", "text/plain"); return h; }(),
                                      .body = "payload"});
  ASSERT_TRUE(temp.has_value());
  EXPECT_EQ(temp->body, "POST:payload:text/plain");  // 307 keeps both

  Headers auth;
  auth.Set("Authorization", "Bearer k");
  Result<ClientResponse> same = c.Do({.url = base_ + "/auth", .headers = auth});
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->body, "auth=Bearer k");
  Result<ClientResponse> moved = c.Do({.url = base_ + "/elsewhere", .headers = auth});
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->body, "auth=");  // not handed to another host
}

TEST_F(ClientTest, ErrorTexts) {
  Client c = Direct();
  Result<ClientResponse> missing = c.Do({.url = base_ + "/status/404"});
  ASSERT_TRUE(missing.has_value());
  std::optional<Error> bad = CheckStatus(*missing);
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->message(), "http: 404 Not Found: no such thing");
  EXPECT_TRUE(Is(*bad, ErrHTTPStatus));
  EXPECT_FALSE(CheckStatus(*c.Do({.url = base_ + "/hello"})).has_value());

  Result<ClientResponse> json = c.SendJSON("POST", base_ + "/status/503", "{}");
  ASSERT_FALSE(json.has_value());
  EXPECT_EQ(json.error().message(), "http: 503 Service Unavailable: no such thing");

  // A port nobody listens on: take one from a server that is gone.
  std::string dead;
  {
    auto gone = Server::Start({}, [](ResponseWriter&, Request&) {});
    ASSERT_TRUE(gone.has_value());
    dead = "http://127.0.0.1:" + std::to_string((*gone)->port()) + "/";
  }
  Result<ClientResponse> refused = c.Do({.url = dead});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message().rfind("Get \"" + dead + "\": ", 0), 0u) << refused.error().message();
  EXPECT_NE(refused.error().message().find("onnect"), std::string::npos) << refused.error().message();

  Result<ClientResponse> scheme = c.Do({.url = "ftp://127.0.0.1/x"});
  EXPECT_FALSE(scheme.has_value());
}

TEST_F(ClientTest, TypedJSONCalls) {
  Client c = Direct();
  Result<Echoed> posted = PostJSON<Echoed>(c, base_ + "/json-echo", Numbers{{1, 2, 3}});
  ASSERT_TRUE(posted.has_value()) << posted.error().message();
  EXPECT_EQ(posted->method, "POST");
  EXPECT_EQ(posted->numbers, (std::vector<int>{1, 2, 3}));
  Result<Echoed> got = GetJSON<Echoed>(c, base_ + "/json-echo");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->method, "GET");

  Result<Echoed> html = GetJSON<Echoed>(c, base_ + "/not-json");
  ASSERT_FALSE(html.has_value());
  EXPECT_EQ(html.error().message(),
            "GET \"" + base_ + "/not-json\": decoding the reply: json: syntax error at offset 0");
  Result<Echoed> missing = GetJSON<Echoed>(c, base_ + "/status/404");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), ErrHTTPStatus));
}

TEST_F(ClientTest, TimeoutsAndCancellation) {
  Client quick = Direct({.timeout = 300ms});
  Result<ClientResponse> slow = quick.Do({.url = base_ + "/wait"});
  ASSERT_FALSE(slow.has_value());
  EXPECT_TRUE(Is(slow.error(), ErrDeadlineExceeded));
  EXPECT_EQ(slow.error().message(),
            "Get \"" + base_ + "/wait\": context deadline exceeded (Client.Timeout exceeded)");

  Client c = Direct();
  Result<ClientResponse> by_deadline = c.Do({.url = base_ + "/wait"}, Context().WithTimeout(300ms));
  ASSERT_FALSE(by_deadline.has_value());
  EXPECT_TRUE(Is(by_deadline.error(), ErrDeadlineExceeded));

  CancelSource early;
  early.Cancel();
  Result<ClientResponse> before = c.Do({.url = base_ + "/hello"}, early.context());
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error().message(), "Get \"" + base_ + "/hello\": context canceled");
}

TEST_F(ClientTest, DownloadReportsProgressAndWritesTheFile) {
  Client c = Direct();
  std::vector<std::pair<int64_t, int64_t>> seen;
  const std::string file = dir_ + "/big.bin";
  Result<int64_t> n = c.Download({.url = base_ + "/big"}, file,
                                 [&](int64_t done, int64_t total) { seen.emplace_back(done, total); });
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(*n, static_cast<int64_t>(big_.size()));
  EXPECT_EQ(ReadFile(file).value(), big_);
  ASSERT_FALSE(seen.empty());
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i].first, seen[i - 1].first);
  const auto size = static_cast<int64_t>(big_.size());
  EXPECT_EQ(seen.back().first, size);
  EXPECT_EQ(seen.back().second, size);

  const std::string not_there = dir_ + "/missing.bin";
  Result<int64_t> failed = c.Download({.url = base_ + "/status/404"}, not_there);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "http: 404 Not Found: no such thing");
  EXPECT_TRUE(IsNotExist(ReadFile(not_there).error()));
}

TEST_F(ClientTest, CancelledDownloadStopsBothEnds) {
  Client c = Direct();
  CancelSource cancel;
  const std::string file = dir_ + "/partial.bin";
  Result<int64_t> n = c.Download({.url = base_ + "/stalls"}, file,
                                 [&](int64_t done, int64_t) {
                                   if (done > 0) cancel.Cancel();
                                 },
                                 cancel.context());
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(Is(n.error(), ErrCanceled)) << n.error().message();
  EXPECT_TRUE(IsNotExist(ReadFile(file).error()));  // nothing half-written is left
  auto saw = server_saw_cancel_.get_future();
  ASSERT_EQ(saw.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(saw.get());
}

TEST_F(ClientTest, MultipartFormsSmallInMemoryLargeOnDisk) {
  const std::string big_file = dir_ + "/upload.bin";
  ASSERT_TRUE(WriteFile(big_file, big_.substr(0, 64 * 1024)).has_value());
  Client c = Direct();
  Result<ClientResponse> r = c.Do({.method = "POST",
                                   .url = base_ + "/form",
                                   .form = {{.name = "note", .value = "你好"},
                                            {.name = "small", .value = "tiny", .filename = "a.txt",
                                             .content_type = "text/plain"},
                                            {.name = "large", .file_path = big_file, .filename = "dir/b.bin",
                                             .content_type = "application/octet-stream"}}});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->body,
            "note=你好;small=a.txt,text/plain,4,memory,read;"
            "large=b.bin,application/octet-stream,65536,disk,read");
  ASSERT_EQ(spooled_.size(), 1u);
  EXPECT_TRUE(IsNotExist(ReadFile(spooled_[0]).error()));  // removed with the form

  Result<ClientResponse> missing_file =
      c.Do({.method = "POST", .url = base_ + "/form", .form = {{.name = "f", .file_path = dir_ + "/nope"}}});
  ASSERT_FALSE(missing_file.has_value());
  EXPECT_TRUE(IsNotExist(missing_file.error()));

  Headers h;
  h.Set("Content-Type", "multipart/form-data; boundary=XYZ");
  Result<ClientResponse> broken = c.Do({.method = "POST", .url = base_ + "/form", .headers = h,
                                        .body = "--XYZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nno end"});
  ASSERT_TRUE(broken.has_value());
  EXPECT_EQ(broken->status, 400);
  EXPECT_EQ(broken->body, "multipart: unexpected end of body in a part\n");
}

TEST_F(ClientTest, GoesThroughTheConfiguredProxy) {
  std::mutex mu;
  std::vector<std::string> proxied;
  auto proxy = Server::Start({}, [&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard lock(mu);
      proxied.push_back(r.target());
    }
    w.Write("via proxy");
  });
  ASSERT_TRUE(proxy.has_value());
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string((*proxy)->port());
  Client c({.proxy = ProxyConfig{.http_proxy = proxy_url, .no_proxy = "skip.invalid"}});

  Result<ClientResponse> r = c.Do({.url = "http://example.invalid/path?q=1"});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->body, "via proxy");
  Result<ClientResponse> local = c.Do({.url = base_ + "/hello"});  // loopback goes direct
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->body, "hello");
  std::lock_guard lock(mu);
  ASSERT_EQ(proxied.size(), 1u);
  EXPECT_EQ(proxied[0], "http://example.invalid/path?q=1");
}

struct ProxyCase {
  std::string_view url;
  std::string_view no_proxy;
  std::string_view want;
};

TEST(ProxyConfigTest, ChoosesByEnvironmentRules) {
  const ProxyCase cases[] = {
      {"http://example.com/", "", "http://proxy:3128"},
      {"https://example.com/", "", "http://secure:8443"},
      {"http://localhost:8765/", "", ""},
      {"http://127.0.0.1:8765/", "", ""},
      {"http://[::1]:8765/", "", ""},
      {"http://example.com/", "*", ""},
      {"http://example.com/", "example.com", ""},
      {"http://api.example.com/", "example.com", ""},
      {"http://notexample.com/", "example.com", "http://proxy:3128"},
      {"http://example.com/", ".example.com", "http://proxy:3128"},
      {"http://a.example.com/", ".example.com", ""},
      {"http://10.1.2.3/", "10.0.0.0/8", ""},
      {"http://11.1.2.3/", "10.0.0.0/8", "http://proxy:3128"},
      {"http://example.com:8080/", "example.com:9090", "http://proxy:3128"},
      {"http://example.com:9090/", "example.com:9090", ""},
      {"http://EXAMPLE.com/", " other.org , Example.COM ", ""},
  };
  ProxyConfig p{.http_proxy = "proxy:3128", .https_proxy = "http://secure:8443"};
  for (const ProxyCase& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " no_proxy=" + std::string(c.no_proxy));
    p.no_proxy = std::string(c.no_proxy);
    EXPECT_EQ(p.For(c.url), c.want);
  }

  ::setenv("HTTP_PROXY", "http://upper:1", 1);
  ::setenv("http_proxy", "http://lower:2", 1);
  ::unsetenv("HTTPS_PROXY");
  ::setenv("https_proxy", "http://lower:3", 1);
  ::setenv("NO_PROXY", "internal", 1);
  ProxyConfig env = ProxyConfig::FromEnvironment();
  EXPECT_EQ(env.http_proxy, "http://upper:1");
  EXPECT_EQ(env.https_proxy, "http://lower:3");
  EXPECT_EQ(env.no_proxy, "internal");
  for (const char* v : {"HTTP_PROXY", "http_proxy", "https_proxy", "NO_PROXY"}) ::unsetenv(v);
}

// A throwaway HTTPS server: Python's http.server behind ssl, with a
// certificate made by the openssl tool.
class TlsServer {
 public:
  TlsServer(const std::string& dir, const std::string& redirect_to) {
    cert_ = dir + "/cert.pem";
    const std::string key = dir + "/key.pem";
    const std::string port_file = dir + "/port";
    std::string gen = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                      "-addext subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + cert_ +
                      " >/dev/null 2>&1";
    if (std::system(gen.c_str()) != 0) {
      error_ = "the openssl tool could not make a certificate (is openssl installed?)";
      return;
    }
    const char* script = R"(
import http.server, ssl, sys
port_file, cert, key, target = sys.argv[1:5]
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path == '/down':
            self.send_response(302)
            self.send_header('Location', target)
            self.send_header('Content-Length', '0')
            self.end_headers()
            return
        body = b'secure'
        self.send_response(200)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
srv = http.server.HTTPServer(('127.0.0.1', 0), H)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
open(port_file + '.tmp', 'w').write(str(srv.server_address[1]))
import os
os.rename(port_file + '.tmp', port_file)
srv.serve_forever()
)";
    std::vector<std::string> args = {"/usr/bin/python3", "-c", script, port_file, cert_, key, redirect_to};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
      error_ = "cannot run /usr/bin/python3";
      pid_ = -1;
      return;
    }
    for (int i = 0; i < 200 && port_ == 0; ++i) {
      if (Result<std::string> p = ReadFile(port_file)) {
        port_ = std::stoi(*p);
      } else {
        std::this_thread::sleep_for(50ms);
      }
    }
    if (port_ == 0) error_ = "the Python HTTPS server did not start";
  }
  ~TlsServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& error() const { return error_; }
  std::string url(std::string_view path) const { return "https://127.0.0.1:" + std::to_string(port_) + std::string(path); }
  const std::string& cert() const { return cert_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string cert_;
  std::string error_;
};

TEST_F(ClientTest, TlsIsVerifiedAndNeverDowngraded) {
  TlsServer tls(dir_, base_ + "/hello");
  ASSERT_TRUE(tls.error().empty()) << tls.error();

  Result<ClientResponse> untrusted = Direct().Do({.url = tls.url("/")});
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_NE(untrusted.error().message().find("certificate"), std::string::npos)
      << untrusted.error().message();

  Client trusting = Direct({.ca_file = tls.cert()});
  Result<ClientResponse> ok = trusting.Do({.url = tls.url("/")});
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->body, "secure");
  // The connection trusted through the private CA is pooled for the
  // process, but never handed to a Client that does not trust it.
  Result<ClientResponse> still_untrusted = Direct().Do({.url = tls.url("/")});
  ASSERT_FALSE(still_untrusted.has_value());
  EXPECT_NE(still_untrusted.error().message().find("certificate"), std::string::npos)
      << still_untrusted.error().message();

  Result<ClientResponse> down = trusting.Do({.url = tls.url("/down")});
  ASSERT_FALSE(down.has_value());
  EXPECT_TRUE(Is(down.error(), ErrRedirectRefused));
  EXPECT_EQ(down.error().message(), "Get \"" + tls.url("/down") + "\": refusing redirect from https to http (" +
                                        base_ + "/hello)");
}

struct HeadCase {
  std::string_view label;
  ClientRequest req;
  std::string user_agent;
  std::string want;  // the error, or "" when the request goes out
  std::string echoed = {};
};

TEST_F(ClientTest, RefusesRequestHeadsThatWouldEndTheirLine) {
  const std::string url = base_ + "/headers";
  const std::string op = "Get \"" + url + "\": ";
  auto with = [](std::string name, std::string value) {
    Headers h;
    h.Add(name, value);
    return h;
  };
  const HeadCase cases[] = {
      {"CRLF in a value", {.url = url, .headers = with("X-Token", "abc\r\nX-Injected: yes")}, "tavik",
       op + R"(net/http: invalid header field value for "X-Token")"},
      {"LF in a value", {.url = url, .headers = with("X-Token", "abc\nX-Injected: yes")}, "tavik",
       op + R"(net/http: invalid header field value for "X-Token")"},
      {"CR in a value", {.url = url, .headers = with("X-Token", "abc\rX-Injected: yes")}, "tavik",
       op + R"(net/http: invalid header field value for "X-Token")"},
      {"NUL in a value", {.url = url, .headers = with("X-Token", std::string("abc\0def", 7))}, "tavik",
       op + R"(net/http: invalid header field value for "X-Token")"},
      {"DEL in a value", {.url = url, .headers = with("X-Token", "abc\x7f")}, "tavik",
       op + R"(net/http: invalid header field value for "X-Token")"},
      {"CRLF in a name", {.url = url, .headers = with("X-Injected: yes\r\nX-Token", "abc")}, "tavik",
       op + R"(net/http: invalid header field name "X-Injected: yes\r\nX-Token")"},
      {"NUL in a name", {.url = url, .headers = with(std::string("X-To\0ken", 8), "abc")}, "tavik",
       op + R"(net/http: invalid header field name "X-To\x00ken")"},
      {"colon in a name", {.url = url, .headers = with("Host: evil.example X", "abc")}, "tavik",
       op + R"(net/http: invalid header field name "Host: evil.example X")"},
      {"empty name", {.url = url, .headers = with("", "abc")}, "tavik",
       op + R"(net/http: invalid header field name "")"},
      {"CRLF in the user agent", {.url = url}, "tavik\r\nX-Injected: yes",
       op + R"(net/http: invalid header field value for "User-Agent")"},
      {"CRLF in the method", {.method = "GET / HTTP/1.1\r\nX-Injected: yes\r\n", .url = url}, "tavik",
       R"(net/http: invalid method "GET / HTTP/1.1\r\nX-Injected: yes\r\n")"},
      {"CRLF in a form part's type",
       {.method = "POST", .url = base_ + "/form",
        .form = {{.name = "a", .value = "b", .content_type = "text/plain\r\nX-Injected: yes"}}},
       "tavik", "Post \"" + base_ + R"(/form": net/http: invalid header field value for "Content-Type")"},
      {"tab, spaces and UTF-8 go out", {.url = url, .headers = with("X-Token", "a\tb c 中文")}, "tavik", "",
       "X-Token=a\tb c 中文\n"},
  };
  int sent = 0;
  for (const HeadCase& c : cases) {
    SCOPED_TRACE(c.label);
    Client client = Direct({.user_agent = c.user_agent});
    const int before = header_requests_.load();
    Result<ClientResponse> r = client.Do(c.req);
    if (c.want.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->body, c.echoed);
      ++sent;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << "sent, the server saw:\n" << r->body;
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(header_requests_.load(), before);  // refused before sending
  }
  EXPECT_EQ(header_requests_.load(), sent);
}

struct RedactCase {
  std::string_view url;
  std::string_view want;
};

TEST(RedactURLTest, MasksOnlyThePassword) {
  const RedactCase cases[] = {
      {"http://user:s3cret@example.com/p?q=1", "http://user:***@example.com/p?q=1"},
      {"https://user:s3cret@127.0.0.1:8443/", "https://user:***@127.0.0.1:8443/"},
      {"http://user:@example.com/", "http://user:***@example.com/"},
      {"http://user:p@ss:w@example.com/", "http://user:***@example.com/"},
      {"http://u:s3cret@[::1]:80/x", "http://u:***@[::1]:80/x"},
      {"http://user:s3cret@example.com:port/", "http://user:***@example.com:port/"},
      {"http://user:s3cret@example.com", "http://user:***@example.com"},
      {"user:s3cret@example.com/x", "user:***@example.com/x"},
      {"//user:s3cret@example.com/x", "//user:***@example.com/x"},
      {"http://user@example.com/", "http://user@example.com/"},
      {"http://example.com/a:b@c", "http://example.com/a:b@c"},
      {"http://example.com?next=a:b@c", "http://example.com?next=a:b@c"},
      {"http://example.com#a:b@c", "http://example.com#a:b@c"},
      {"http://[::1]:8765/", "http://[::1]:8765/"},
      {"", ""},
  };
  for (const RedactCase& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(RedactURL(c.url), c.want);
  }
}

TEST_F(ClientTest, ErrorTextsNeverShowAPassword) {
  std::string dead;
  {
    auto gone = Server::Start({}, [](ResponseWriter&, Request&) {});
    ASSERT_TRUE(gone.has_value());
    dead = "127.0.0.1:" + std::to_string((*gone)->port());
  }
  const std::string host = "127.0.0.1:" + std::to_string(server_->port());
  const std::string secret = "http://user:s3cret@" + host;
  const std::string shown = "http://user:***@" + host;
  Client c = Direct();
  Client quick = Direct({.timeout = 300ms});
  CancelSource cancelled;
  cancelled.Cancel();
  Headers bad;
  bad.Set("X-Token", "a\r\nb");

  struct Row {
    std::string_view label;
    std::function<std::optional<Error>()> run;
    std::string want_prefix;
  };
  auto failure = [](auto r) -> std::optional<Error> {
    if (r) return std::nullopt;
    return r.error();
  };
  const Row rows[] = {
      {"refused", [&] { return failure(c.Do({.url = "http://user:s3cret@" + dead + "/"})); },
       "Get \"http://user:***@" + dead + "/\": "},
      {"redirect loop", [&] { return failure(c.Do({.url = secret + "/loop"})); },
       "Get \"" + shown + "/loop\": stopped after 10 redirects"},
      {"credentials in a Location", [&] { return failure(c.Do({.url = base_ + "/to-secret"})); },
       "Get \"http://admin:***@" + host + "/loop\": stopped after 10 redirects"},
      {"time-out", [&] { return failure(quick.Do({.url = secret + "/wait"})); },
       "Get \"" + shown + "/wait\": context deadline exceeded (Client.Timeout exceeded)"},
      {"cancelled", [&] { return failure(c.Do({.url = secret + "/hello"}, cancelled.context())); },
       "Get \"" + shown + "/hello\": context canceled"},
      {"refused header", [&] { return failure(c.Do({.url = secret + "/hello", .headers = bad})); },
       "Get \"" + shown + "/hello\": net/http: invalid header field value for \"X-Token\""},
      {"undecodable reply", [&] { return failure(GetJSON<Echoed>(c, secret + "/not-json")); },
       "GET \"" + shown + "/not-json\": decoding the reply: "},
      {"download", [&] { return failure(c.Download({.url = "http://user:s3cret@" + dead + "/"}, dir_ + "/f")); },
       "Get \"http://user:***@" + dead + "/\": "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    std::optional<Error> err = row.run();
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->message().rfind(row.want_prefix, 0), 0u) << err->message();
    EXPECT_EQ(err->message().find("s3cret"), std::string::npos) << err->message();
    EXPECT_EQ(err->message().find("hunter2"), std::string::npos) << err->message();
  }
}

TEST_F(ClientTest, TimeOutCoversTheWholeRedirectChain) {
  // Five hops of 250 ms each; every hop alone is well within 400 ms.
  const std::string url = base_ + "/slow-hop/4";
  Client by_client = Direct({.timeout = 400ms});
  Client plain = Direct();
  const std::string file = dir_ + "/chain.bin";
  struct Row {
    std::string_view label;
    std::function<std::optional<Error>()> run;
  };
  auto failure = [](auto r) -> std::optional<Error> {
    if (r) return std::nullopt;
    return r.error();
  };
  const Row rows[] = {
      {"client time-out", [&] { return failure(by_client.Do({.url = url})); }},
      {"request time-out", [&] { return failure(plain.Do({.url = url, .timeout = 400ms})); }},
      {"streamed", [&] {
         return failure(plain.DoStream({.url = url, .timeout = 400ms}, [](std::string_view) -> Result<void> {
           return {};
         }));
       }},
      {"download", [&] { return failure(plain.Download({.url = url, .timeout = 400ms}, file)); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    std::optional<Error> err = row.run();
    ASSERT_TRUE(err.has_value()) << "the chain finished within the time-out of one hop";
    EXPECT_TRUE(Is(*err, ErrDeadlineExceeded)) << err->message();
    EXPECT_TRUE(err->message().ends_with("\": context deadline exceeded (Client.Timeout exceeded)"))
        << err->message();
  }
  EXPECT_EQ(DirEntries(dir_), std::vector<std::string>{});
}

enum class AtTarget { kNothing, kFile, kLink, kDanglingLink, kDirectory };

struct DownloadCase {
  std::string_view label;
  AtTarget before;
  bool succeeds;
};

TEST_F(ClientTest, DownloadNeverWritesThroughALinkNorRemovesWhatItDidNotMake) {
  const DownloadCase cases[] = {
      {"new file", AtTarget::kNothing, true},          {"failed new file", AtTarget::kNothing, false},
      {"over a file", AtTarget::kFile, true},          {"failed over a file", AtTarget::kFile, false},
      {"over a link", AtTarget::kLink, true},          {"failed over a link", AtTarget::kLink, false},
      {"over a dangling link", AtTarget::kDanglingLink, true},
      {"failed over a dangling link", AtTarget::kDanglingLink, false},
      {"over a directory", AtTarget::kDirectory, false},
  };
  Client c = Direct();
  for (const DownloadCase& tc : cases) {
    SCOPED_TRACE(tc.label);
    const std::string work = dir_ + "/" + std::string(tc.label);
    const std::string elsewhere = dir_ + "/elsewhere-" + std::string(tc.label);
    ASSERT_TRUE(MakeDirs(work).has_value());
    ASSERT_TRUE(MakeDirs(elsewhere).has_value());
    const std::string target = work + "/model.bin";
    const std::string victim = elsewhere + "/precious";
    ASSERT_TRUE(WriteFile(victim, "precious").has_value());
    switch (tc.before) {
      case AtTarget::kNothing: break;
      case AtTarget::kFile: ASSERT_TRUE(WriteFile(target, "earlier").has_value()); break;
      case AtTarget::kLink: ASSERT_EQ(::symlink(victim.c_str(), target.c_str()), 0); break;
      case AtTarget::kDanglingLink:
        ASSERT_EQ(::symlink((elsewhere + "/planted").c_str(), target.c_str()), 0);
        break;
      case AtTarget::kDirectory: ASSERT_TRUE(MakeDirs(target).has_value()); break;
    }

    Result<int64_t> n = c.Download({.url = base_ + (tc.succeeds ? "/hello" : "/status/404")}, target);
    ASSERT_EQ(n.has_value(), tc.succeeds) << (n ? "" : n.error().message());

    EXPECT_EQ(ReadFile(victim).value(), "precious");  // never written through
    EXPECT_EQ(DirEntries(elsewhere), std::vector<std::string>{"precious"});
    // No temporary file left, and nothing where nothing was.
    const bool has_target = tc.succeeds || tc.before != AtTarget::kNothing;
    EXPECT_EQ(DirEntries(work), has_target ? std::vector<std::string>{"model.bin"} : std::vector<std::string>{});
    if (!has_target) continue;
    struct stat st {};
    ASSERT_EQ(::lstat(target.c_str(), &st), 0);
    if (tc.succeeds) {
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(ReadFile(target).value(), "hello");
      continue;
    }
    switch (tc.before) {
      case AtTarget::kNothing: break;  // handled above
      case AtTarget::kFile: EXPECT_EQ(ReadFile(target).value(), "earlier"); break;
      case AtTarget::kLink:
      case AtTarget::kDanglingLink: EXPECT_TRUE(S_ISLNK(st.st_mode)); break;
      case AtTarget::kDirectory: EXPECT_TRUE(S_ISDIR(st.st_mode)); break;
    }
  }
}

TEST(ClientConcurrencyTest, IdleConnectionsOfOneClientServeTheNextOfAnother) {
  // A server that holds a thread per open connection, idle ones included.
  constexpr int kSlots = 4;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  const ServerOptions options{.max_connections = kSlots, .max_local_connections = kSlots};
  auto server = Server::Start(options, [&](ResponseWriter& w, Request& r) {
    if (r.target() == "/together") {
      // Held until all are in, so that each came on a connection of its own.
      std::unique_lock lock(mu);
      ++arrived;
      cv.notify_all();
      cv.wait_for(lock, 20s, [&] { return arrived >= kSlots; });
    }
    w.Write("ok");
  });
  ASSERT_TRUE(server.has_value()) << server.error().message();
  const std::string base = "http://127.0.0.1:" + std::to_string((*server)->port());

  Client first({.proxy = ProxyConfig{}});
  {
    std::vector<std::jthread> calls;
    for (int i = 0; i < kSlots; ++i) {
      calls.emplace_back([&] {
        Result<ClientResponse> r = first.Do({.url = base + "/together"});
        EXPECT_TRUE(r.has_value()) << r.error().message();
      });
    }
  }
  ASSERT_EQ(arrived, kSlots);

  // Every slot is now an idle connection of `first`. A request of another
  // Client must not wait for the server to drop one of them (two minutes).
  Client second({.proxy = ProxyConfig{}, .user_agent = "other"});
  Result<ClientResponse> r = second.Do({.url = base + "/hello"}, Context().WithTimeout(10s));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->body, "ok");
}

}  // namespace
}  // namespace tavik::http
