#include "platform/http/downloader.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/file.h"
#include "base/path.h"
#include "platform/http/testing/mirror_server.h"
#include "tests/support/programs.h"

namespace tavik::http {
namespace {

using namespace std::chrono_literals;
using testing::MirrorServer;
using testing::Reply;

using testsupport::TempDir;

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// The texts of the model-file installer, whose redirects may also be http.
DownloadPolicy FilePolicy(int64_t max_bytes) {
  return {.redirect_schemes = {"https", "http"},
          .max_bytes = max_bytes,
          .texts = {.invalid_url = "下载地址无效: %s",
                    .redirect_scheme = "下载重定向协议不合法",
                    .status = "模型文件下载: HTTP %d",
                    .too_large = "模型文件超过 %d 字节上限",
                    .short_transfer = "模型文件下载不完整: %d/%d"}};
}

// The texts of the archive installers: https redirects only.
DownloadPolicy ArchivePolicy(int64_t max_bytes) {
  return {.redirect_schemes = {"https"},
          .max_bytes = max_bytes,
          .texts = {.status = "模型压缩包下载: HTTP %d",
                    .too_large = "模型压缩包超过 %d 字节上限",
                    .short_transfer = "模型压缩包下载不完整: %d/%d"}};
}

struct Progress {
  std::vector<std::pair<int64_t, int64_t>> calls;
  ByteProgress fn() {
    return [this](int64_t done, int64_t total) { calls.emplace_back(done, total); };
  }
};

class DownloaderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cert_dir_ = new TempDir();
    cert_ = new testing::TestCert(testing::MakeTestCert(cert_dir_->path()));
  }
  static void TearDownTestSuite() {
    delete cert_;
    delete cert_dir_;
  }
  static Downloader Trusting() {
    return Downloader({.ca_file = cert_->cert_file, .proxy = ProxyConfig{}});
  }

  static TempDir* cert_dir_;
  static testing::TestCert* cert_;
};
TempDir* DownloaderTest::cert_dir_ = nullptr;
testing::TestCert* DownloaderTest::cert_ = nullptr;

TEST_F(DownloaderTest, SavesTheBodyInANewOwnerOnlyFile) {
  TempDir d;
  const std::string body(300000, 'x');
  MirrorServer server(*cert_, [&](const std::string&) { return Reply().Body(body); });
  Progress p;
  std::string file = d / "download";
  auto got = Trusting().ToFile(server.Url("/m.tar.gz"), file, ArchivePolicy(1 << 20), p.fn(), {});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->bytes, 300000);
  EXPECT_EQ(got->declared, 300000);
  EXPECT_EQ(*ReadFile(file), body);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_FALSE(p.calls.empty());
  EXPECT_EQ(p.calls.back(), std::make_pair(int64_t{300000}, int64_t{300000}));

  // An empty body is an empty file, not a missing one.
  MirrorServer empty(*cert_, [&](const std::string&) { return Reply(); });
  ASSERT_TRUE(Trusting().ToFile(empty.Url("/e"), d / "empty", ArchivePolicy(10), {}, {}).has_value());
  EXPECT_EQ(*ReadFile(d / "empty"), "");
}

// Every way a reply can break the policy, with the file each leaves: none.
TEST_F(DownloaderTest, RepliesThatBreakThePolicy) {
  TempDir d;
  constexpr int64_t kMax = 1000;
  MirrorServer server(*cert_, [&](const std::string& p) {
    if (p == "/404") return Reply().Status(404).Body("nope");
    if (p == "/206") return Reply().Status(206).Body("partial");
    if (p == "/at-limit") return Reply().Body(std::string(kMax, 'a'));
    if (p == "/over-limit") return Reply().Body(std::string(kMax + 1, 'a'));
    if (p == "/one-over-unannounced") return Reply().Body(std::string(kMax + 1, 'a')).NoLength();
    if (p == "/declared-over") return Reply().Length(kMax + 1);
    if (p == "/unannounced-at-limit") return Reply().Body(std::string(kMax, 'a')).NoLength();
    if (p == "/unannounced-over") return Reply().Body(std::string(5000, 'a')).NoLength();
    if (p == "/cut") return Reply().Body(std::string(100, 'a')).Length(500);
    return Reply().Status(500);
  });
  struct Case {
    std::string path;
    std::string want;  // "" for success, else the start of the message
    const Error* is = nullptr;
  } cases[] = {
      {"/404", "模型文件下载: HTTP 404", &ErrHTTPStatus},
      {"/206", "模型文件下载: HTTP 206", &ErrHTTPStatus},
      {"/at-limit", ""},
      {"/over-limit", "模型文件超过 1000 字节上限", &ErrDownloadTooLarge},
      {"/declared-over", "模型文件超过 1000 字节上限", &ErrDownloadTooLarge},
      {"/unannounced-at-limit", ""},
      {"/unannounced-over", "模型文件超过 1000 字节上限", &ErrDownloadTooLarge},
      {"/one-over-unannounced", "模型文件超过 1000 字节上限", &ErrDownloadTooLarge},
      {"/cut", "Get \"" + server.Url("/cut") + "\": transfer closed with 400 bytes remaining"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string file = d / c.path.substr(1);
    auto got = Trusting().ToFile(server.Url(c.path), file, FilePolicy(kMax), {}, {});
    if (c.want.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(ReadFile(file)->size(), static_cast<size_t>(kMax));
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().message().starts_with(c.want)) << got.error().message();
    if (c.is != nullptr) {
      EXPECT_TRUE(Is(got.error(), *c.is));
    }
    EXPECT_FALSE(EntryExists(file));
  }
}

TEST_F(DownloaderTest, ExpectedSizeIsCheckedBeforeAndAfter) {
  TempDir d;
  MirrorServer server(*cert_, [&](const std::string& p) {
    if (p == "/wrong-length") return Reply().Body("12345678");
    return Reply().Body("1234").NoLength();
  });
  DownloadPolicy policy = {.expected_size = 6,
                           .texts = {.size_mismatch = "下载更新失败: 响应大小 %d 与清单不符（应为 %d）",
                                     .short_transfer = "下载不完整（%d/%d 字节）"}};
  auto got = Trusting().ToFile(server.Url("/wrong-length"), d / "a", policy, {}, {});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "下载更新失败: 响应大小 8 与清单不符（应为 6）");
  got = Trusting().ToFile(server.Url("/unannounced"), d / "b", policy, {}, {});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "下载不完整（4/6 字节）");
  EXPECT_TRUE(Is(got.error(), ErrShortBody));
  EXPECT_EQ(Entries(d.path()), std::vector<std::string>{});
}

TEST_F(DownloaderTest, RedirectsAreCheckedAtEveryHop) {
  TempDir d;
  MirrorServer plain([&](const std::string&) { return Reply().Body("plain"); });
  MirrorServer* self = nullptr;
  MirrorServer server(*cert_, [&](const std::string& p) {
    if (p.starts_with("/hop")) {  // /hopN redirects N more times, the last one relative
      int left = std::stoi(p.substr(4));
      if (left == 0) return Reply().Status(307).Header("Location", "/file");
      return Reply().Status(301).Header("Location", self->Url("/hop" + std::to_string(left - 1)));
    }
    if (p == "/to-http") return Reply().Status(302).Header("Location", plain.Url("/x"));
    if (p == "/to-ftp") return Reply().Status(302).Header("Location", "ftp://127.0.0.1/x");
    if (p == "/to-userinfo") return Reply().Status(303).Header("Location", "https://u:p@127.0.0.1/x");
    if (p == "/no-location") return Reply().Status(302);
    return Reply().Body("the file");
  });
  self = &server;
  struct Case {
    std::string name, path;
    bool http_allowed;
    std::string want;  // "" for success, else the whole message
  } cases[] = {
      // Ten requests: the first and nine redirects.
      {"nine redirects", "/hop8", false, ""},
      {"ten redirects", "/hop9", false,
       "Get \"" + server.Url("/file") + "\": 下载重定向次数过多"},
      {"to http, https only", "/to-http", false,
       "Get \"" + plain.Url("/x") + "\": 下载重定向必须使用 HTTPS"},
      {"to http, allowed", "/to-http", true, ""},
      {"to ftp", "/to-ftp", true, "Get \"ftp://127.0.0.1/x\": 下载重定向协议不合法"},
      {"to an address with user information", "/to-userinfo", true,
       "Get \"https://u:***@127.0.0.1/x\": 下载地址无效: https://u:***@127.0.0.1/x"},
      {"a redirect status without a location", "/no-location", true, "模型文件下载: HTTP 302"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadPolicy policy = c.http_allowed ? FilePolicy(0) : ArchivePolicy(0);
    if (c.http_allowed) policy.texts.too_many_redirects = "下载重定向次数过多";
    std::string file = d / c.name;
    auto got = Trusting().ToFile(server.Url(c.path), file, policy, {}, {});
    if (c.want.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_NE(got->url, server.Url(c.path));
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_FALSE(EntryExists(file));
  }
  EXPECT_EQ(*ReadFile(d / "nine redirects"), "the file");
  EXPECT_EQ(*ReadFile(d / "to http, allowed"), "plain");

  // Without a request cap the chain may be long; the refusal wraps the
  // sentinel of refused redirects.
  DownloadPolicy uncapped = ArchivePolicy(0);
  uncapped.max_requests = 0;
  EXPECT_TRUE(Trusting().ToFile(server.Url("/hop15"), d / "long", uncapped, {}, {}).has_value());
  auto refused = Trusting().ToFile(server.Url("/to-http"), d / "refused", uncapped, {}, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(Is(refused.error(), ErrRedirectRefused));
}

TEST_F(DownloaderTest, BadAddressesFailBeforeAnyRequest) {
  TempDir d;
  const std::string urls[] = {"ftp://127.0.0.1/x", "https:///x", "https://u:p@127.0.0.1/x", "::", "",
                              "https://127.0.0.1/a\r\nX-Evil: 1"};
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    auto got = Trusting().ToFile(url, d / "f", FilePolicy(0), {}, {});
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().message().starts_with("下载地址无效: ")) << got.error().message();
    EXPECT_EQ(got.error().message().find("u:p@"), std::string::npos);
    EXPECT_TRUE(Is(got.error(), ErrBadDownloadURL));
    auto plain = Trusting().ToFile(url, d / "f", ArchivePolicy(0), {}, {});
    ASSERT_FALSE(plain.has_value());
    EXPECT_EQ(plain.error().message(), "下载地址无效");
  }
  EXPECT_EQ(Entries(d.path()), std::vector<std::string>{});

  // Where a caller allows user information, errors mask the password.
  DownloadPolicy with_user = FilePolicy(0);
  with_user.allow_userinfo = true;
  auto got = Trusting().ToFile("http://user:secret@127.0.0.1:1/x", d / "f", with_user, {}, {});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().message().starts_with("Get \"http://user:***@127.0.0.1:1/x\": "))
      << got.error().message();
}

TEST_F(DownloaderTest, CertificatesAreVerified) {
  TempDir d;
  MirrorServer server(*cert_, [&](const std::string&) { return Reply().Body("x"); });
  // The system's store does not know the fixture's certificate.
  Downloader untrusting({.proxy = ProxyConfig{}});
  auto got = untrusting.ToFile(server.Url("/x"), d / "f", ArchivePolicy(0), {}, {});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().message().starts_with("Get \"" + server.Url("/x") + "\": "));
  EXPECT_NE(got.error().message().find("certificate"), std::string::npos) << got.error().message();
  EXPECT_FALSE(EntryExists(d / "f"));
}

// An existing name is never written through, followed or removed.
TEST_F(DownloaderTest, NewFileModeNeverTouchesWhatIsThere) {
  TempDir d;
  MirrorServer server(*cert_, [&](const std::string&) { return Reply().Body("new"); });
  ASSERT_TRUE(WriteFile(d / "theirs", "keep").has_value());
  ASSERT_EQ(::symlink((d / "theirs").c_str(), (d / "link").c_str()), 0);
  for (std::string name : {"theirs", "link"}) {
    SCOPED_TRACE(name);
    auto got = Trusting().ToFile(server.Url("/x"), d / name, ArchivePolicy(0), {}, {});
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(IsExist(got.error())) << got.error().message();
    EXPECT_TRUE(EntryExists(d / name));
  }
  EXPECT_EQ(*ReadFile(d / "theirs"), "keep");
}

TEST_F(DownloaderTest, ReplaceModeSwapsInOnlyAFinishedFile) {
  TempDir d;
  MirrorServer server(*cert_, [&](const std::string& p) {
    if (p == "/cut") return Reply().Body("partial").Length(100);
    if (p == "/missing") return Reply().Status(404);
    return Reply().Body("new content");
  });
  DownloadPolicy policy = {.target = TargetMode::kReplace, .file_mode = 0644, .temp_prefix = ".part-"};
  std::string file = d / "tool";
  ASSERT_TRUE(WriteFile(file, "old").has_value());
  for (std::string path : {"/cut", "/missing"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(Trusting().ToFile(server.Url(path), file, policy, {}, {}).has_value());
    EXPECT_EQ(*ReadFile(file), "old");
    EXPECT_EQ(Entries(d.path()), std::vector<std::string>{"tool"});
  }
  ASSERT_TRUE(Trusting().ToFile(server.Url("/good"), file, policy, {}, {}).has_value());
  EXPECT_EQ(*ReadFile(file), "new content");
  EXPECT_EQ(Entries(d.path()), std::vector<std::string>{"tool"});
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(DownloaderTest, CancellationEndsAHeldTransferAtOnce) {
  TempDir d;
  MirrorServer server(*cert_,
                      [&](const std::string&) { return Reply().Body(std::string(5000, 'a')).HoldAfter(100); });
  CancelSource src;
  std::jthread canceller([&] {
    server.WaitHeld();
    std::this_thread::sleep_for(50ms);
    src.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto got = Trusting().ToFile(server.Url("/x"), d / "f", ArchivePolicy(0), {}, src.context());
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "context canceled");
  EXPECT_TRUE(Is(got.error(), ErrCanceled));
  EXPECT_LT(took, 2s);
  EXPECT_FALSE(EntryExists(d / "f"));
  server.Release();
}

TEST_F(DownloaderTest, DeadlinesAndTimeOuts) {
  TempDir d;
  MirrorServer server(*cert_, [&](const std::string& p) {
    if (p == "/silent") return Reply().HoldHead();
    return Reply().Body(std::string(5000, 'a')).HoldAfter(100);
  });
  struct Case {
    std::string name, path;
    Duration header_timeout, timeout;
    std::optional<Duration> ctx_timeout;
    std::string want;
    bool is_deadline;
  } cases[] = {
      {"context deadline", "/held", 30s, Duration::zero(), 300ms, "context deadline exceeded", true},
      {"whole-chain time-out", "/held", 30s, 300ms, std::nullopt,
       "Get \"" + server.Url("/held") + "\": context deadline exceeded (Client.Timeout exceeded)", true},
      {"no reply headers", "/silent", 300ms, Duration::zero(), std::nullopt,
       "Get \"" + server.Url("/silent") + "\": net/http: timeout awaiting response headers", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadPolicy policy = ArchivePolicy(0);
    policy.header_timeout = c.header_timeout;
    policy.timeout = c.timeout;
    Context ctx = c.ctx_timeout ? Context().WithTimeout(*c.ctx_timeout) : Context();
    auto got = Trusting().ToFile(server.Url(c.path), d / "f", policy, {}, ctx);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_EQ(Is(got.error(), ErrDeadlineExceeded), c.is_deadline);
    EXPECT_FALSE(EntryExists(d / "f"));
  }
  server.Release();
}

TEST_F(DownloaderTest, ProgressIsThrottledAndEndsWithTheTotal) {
  TempDir d;
  MirrorServer server(*cert_, [&](const std::string& p) {
    Reply r = Reply().Pattern(std::string(64 * 1024, 'p'), 8 << 20);
    if (p == "/unannounced") r.NoLength();
    return r;
  });
  for (std::string path : {"/announced", "/unannounced"}) {
    SCOPED_TRACE(path);
    const int64_t total = path == "/announced" ? 8 << 20 : 0;
    DownloadPolicy policy = ArchivePolicy(0);
    policy.progress_interval = std::chrono::hours(1);
    Progress p;
    ASSERT_TRUE(Trusting().ToFile(server.Url(path), d / path.substr(1), policy, p.fn(), {}).has_value());
    // The first piece, then nothing within the interval, then the end.
    ASSERT_EQ(p.calls.size(), 2u);
    EXPECT_GT(p.calls[0].first, 0);
    EXPECT_EQ(p.calls[0].second, total);
    EXPECT_EQ(p.calls[1], std::make_pair(int64_t{8 << 20}, total));

    policy.progress_interval = Duration::zero();
    Progress every;
    auto all = Trusting().ToFile(server.Url(path), d / ("every" + path.substr(1)), policy, every.fn(), {});
    ASSERT_TRUE(all.has_value());
    EXPECT_GT(every.calls.size(), 3u);
    EXPECT_TRUE(std::is_sorted(every.calls.begin(), every.calls.end()));
  }
}

// One Downloader serves many threads; each call has its own connections.
TEST_F(DownloaderTest, ConcurrentDownloadsThroughOneDownloader) {
  TempDir d;
  MirrorServer server(*cert_, [&](const std::string& p) { return Reply().Body(p + std::string(100000, '.')); });
  const Downloader shared = Trusting();
  std::vector<std::jthread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      std::string name = "/f" + std::to_string(i);
      Progress p;
      auto got = shared.ToFile(server.Url(name), d / name.substr(1), ArchivePolicy(1 << 20), p.fn(), {});
      if (got && *ReadFile(d / name.substr(1)) == name + std::string(100000, '.')) ++ok;
    });
  }
  threads.clear();
  EXPECT_EQ(ok, 6);
}

TEST_F(DownloaderTest, FetchHandsTheBodyToASink) {
  MirrorServer server(*cert_, [&](const std::string&) { return Reply().Body("abcdef"); });
  std::string seen;
  std::optional<DownloadHead> head;
  auto got = Trusting().Fetch(
      server.Url("/x"), ArchivePolicy(0), [&](const DownloadHead& h) -> Result<void> {
        head = h;
        return {};
      },
      [&](std::string_view chunk) -> Result<void> {
        seen.append(chunk);
        return {};
      },
      {}, {});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(seen, "abcdef");
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->content_length, 6);

  // A sink's failure ends the transfer and comes back as it is.
  const Error stop = Error::Sentinel("disk full");
  got = Trusting().Fetch(server.Url("/x"), ArchivePolicy(0), {},
                         [&](std::string_view) -> Result<void> { return Fail(stop); }, {}, {});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().SameAs(stop));
}

}  // namespace
}  // namespace tavik::http

namespace tavik::http {
namespace {

TEST_F(DownloaderTest, AcceptGoesWithEveryHopAndNeverEndsItsLine) {
  MirrorServer server(*cert_, [&](const std::string& path) {
    if (path == "/first") return Reply().Status(302).Header("Location", "/manifest.json");
    return Reply().Body("{}");
  });
  DownloadPolicy policy = ArchivePolicy(1 << 10);
  policy.accept = "application/json";
  auto sink = [](std::string_view) -> Result<void> { return {}; };
  auto got = Trusting().Fetch(server.Url("/first"), policy, {}, sink, {}, {});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_NE(server.LastHead("/first").find("\r\nAccept: application/json\r\n"), std::string::npos)
      << server.LastHead("/first");
  EXPECT_NE(server.LastHead("/manifest.json").find("\r\nAccept: application/json\r\n"), std::string::npos);

  // Without one, libcurl's own "*/*" goes.
  got = Trusting().Fetch(server.Url("/manifest.json"), ArchivePolicy(1 << 10), {}, sink, {}, {});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_NE(server.LastHead("/manifest.json").find("\r\nAccept: */*\r\n"), std::string::npos);

  policy.accept = "application/json\r\nX-Injected: yes";
  got = Trusting().Fetch(server.Url("/other"), policy, {}, sink, {}, {});
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().message().find("invalid header field value for \"Accept\""), std::string::npos)
      << got.error().message();
  EXPECT_EQ(server.Requests("/other"), 0);
}

}  // namespace
}  // namespace tavik::http
