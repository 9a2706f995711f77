#include "platform/http/downloader.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <stop_token>

#include "base/format.h"
#include "base/hash.h"
#include "base/path.h"
#include "base/strings.h"

namespace tavik::http {
namespace {

using Clock = Context::Clock;
using std::chrono::milliseconds;

// Large pieces keep the per-piece work (callbacks, write calls) out of the
// way of a fast link.
constexpr long kBufferSize = 512 * 1024;
// How long the transfer loop sleeps at most between its own checks; the
// Context's cancellation wakes it at once.
constexpr milliseconds kPollSlice(250);

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool IsRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The policy's text with as many of `args` as it has verbs.
std::string Text(std::string_view format, std::initializer_list<FmtArg> args) {
  size_t verbs = 0;
  for (size_t i = 0; i + 1 < format.size(); ++i) {
    if (format[i] != '%') continue;
    if (format[i + 1] != '%') ++verbs;
    ++i;
  }
  const FmtArg* a = args.begin();
  switch (std::min(verbs, args.size())) {
    case 0: return SprintfArgs(format, {});
    case 1: return SprintfArgs(format, {a[0]});
    default: return SprintfArgs(format, {a[0], a[1]});
  }
}

using CurlUrl = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

CurlUrl NewUrl() { return CurlUrl(curl_url(), curl_url_cleanup); }

std::string UrlPart(CURLU* h, CURLUPart part) {
  char* v = nullptr;
  std::string out;
  if (curl_url_get(h, part, &v, 0) == CURLUE_OK && v != nullptr) out = v;
  curl_free(v);
  return out;
}

Error GetError(const std::string& url, const Error& cause) {
  return Errorf("Get %s: %w", Quote(RedactURL(url)), cause);
}

// The scheme of `url` when it passes the checks of step 1.
std::optional<std::string> CheckedScheme(std::string_view url, bool allow_userinfo) {
  // libcurl's parser forgives "https:///x" (taking "x" as the host); the
  // authority must be there as written.
  size_t start = url.find("://");
  if (start == std::string_view::npos) return std::nullopt;
  std::string_view authority = url.substr(start + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.empty()) return std::nullopt;
  if (!allow_userinfo && authority.find('@') != std::string_view::npos) return std::nullopt;
  if (url.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) return std::nullopt;
  CurlUrl h = NewUrl();
  const std::string text(url);
  if (!h || curl_url_set(h.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  if (UrlPart(h.get(), CURLUPART_HOST).empty()) return std::nullopt;
  if (!allow_userinfo && !UrlPart(h.get(), CURLUPART_USER).empty()) return std::nullopt;
  return strings::AsciiLower(UrlPart(h.get(), CURLUPART_SCHEME));
}

bool Allowed(const std::vector<std::string>& schemes, const std::string& scheme) {
  return std::any_of(schemes.begin(), schemes.end(),
                     [&](const std::string& s) { return strings::EqualFoldAscii(s, scheme); });
}

// `ref` resolved against `base`, as a browser would.
std::optional<std::string> Resolve(const std::string& base, const std::string& ref) {
  CurlUrl h = NewUrl();
  if (!h || curl_url_set(h.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(h.get(), CURLUPART_URL, ref.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  std::string out = UrlPart(h.get(), CURLUPART_URL);
  if (out.empty()) return std::nullopt;
  return out;
}

long AtLeastOneMilli(Duration d) {
  return static_cast<long>(std::max<int64_t>(1, std::chrono::duration_cast<milliseconds>(d).count()));
}

// One request of a chain and what its callbacks share.
struct DownloadHop {
  const std::string* url = nullptr;
  CURL* curl = nullptr;
  const std::function<Result<void>(const DownloadHead&)>* on_head = nullptr;
  const ChunkSink* on_body = nullptr;
  std::optional<std::string> location = {};  // of the response being read
  std::optional<std::string> redirect = {};  // set when the response is one
  bool head_done = false;
  std::optional<Error> failure = {};  // why a callback stopped the transfer
};

size_t OnDownloadHeader(char* data, size_t size, size_t n, void* user) {
  auto* h = static_cast<DownloadHop*>(user);
  const size_t len = size * n;
  if (h->head_done) return len;  // trailers
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    h->location.reset();  // a new response begins (after an interim one)
    return len;
  }
  if (line.size() > 9 && strings::EqualFoldAscii(line.substr(0, 9), "location:")) {
    h->location = std::string(strings::TrimSpace(line.substr(9)));
    return len;
  }
  if (line != "\r\n" && line != "\n") return len;
  long status = 0;
  curl_easy_getinfo(h->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return len;  // an interim response; the real one follows
  if (IsRedirectStatus(status) && h->location) {
    h->redirect = *h->location;
    return 0;  // its body is of no interest
  }
  h->head_done = true;
  DownloadHead head;
  head.status = static_cast<int>(status);
  head.url = *h->url;
  curl_off_t length = -1;
  if (curl_easy_getinfo(h->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
    head.content_length = length;
  }
  if (auto r = (*h->on_head)(head); !r) {
    h->failure = r.error();
    return 0;
  }
  return len;
}

size_t OnDownloadBody(char* data, size_t size, size_t n, void* user) {
  auto* h = static_cast<DownloadHop*>(user);
  if (!h->head_done) return size * n;
  if (auto r = (*h->on_body)(std::string_view(data, size * n)); !r) {
    h->failure = r.error();
    return 0;
  }
  return size * n;
}

// The redirect loop and one transfer per hop, the body to `on_body` after
// `on_head` accepted the final reply.
class Chain {
 public:
  Chain(const DownloaderOptions& options, const ProxyConfig& proxy, const DownloadPolicy& policy,
        const Context& ctx)
      : options_(options), proxy_(proxy), policy_(policy), ctx_(ctx) {
    if (policy.timeout > Duration::zero()) {
      chain_deadline_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(policy.timeout);
    }
  }

  Result<void> Run(std::string url, const std::function<Result<void>(const DownloadHead&)>& on_head,
                   const ChunkSink& on_body) {
    for (int requests = 1;; ++requests) {
      if (auto err = ctx_.Err()) return Fail(*err);
      DownloadHop hop{.url = &url, .on_head = &on_head, .on_body = &on_body};
      if (auto r = Perform(hop); !r) return r;
      if (!hop.redirect) return {};
      auto next = Resolve(url, *hop.redirect);
      if (!next) {
        return Fail(GetError(url, Error(Sprintf("failed to parse Location header %q", *hop.redirect))));
      }
      url = *next;
      const DownloadTexts& t = policy_.texts;
      if (policy_.max_requests > 0 && requests >= policy_.max_requests) {
        return Fail(GetError(url, Error(Text(t.too_many_redirects, {}), {ErrRedirectRefused})));
      }
      auto scheme = CheckedScheme(url, policy_.allow_userinfo);
      if (scheme && !Allowed(policy_.redirect_schemes, *scheme)) {
        return Fail(GetError(url, Error(Text(t.redirect_scheme, {RedactURL(url)}), {ErrRedirectRefused})));
      }
      if (!scheme) {
        return Fail(GetError(
            url, Error(Text(t.invalid_url, {RedactURL(url)}), {ErrRedirectRefused, ErrBadDownloadURL})));
      }
    }
  }

 private:
  Result<void> Perform(DownloadHop& hop);
  // The earliest of the chain's deadline and the header deadline, if any.
  std::optional<Clock::time_point> NextDeadline(const DownloadHop& hop, Clock::time_point started) const;

  const DownloaderOptions& options_;
  const ProxyConfig& proxy_;
  const DownloadPolicy& policy_;
  const Context& ctx_;
  std::optional<Clock::time_point> chain_deadline_;
};

std::optional<Clock::time_point> Chain::NextDeadline(const DownloadHop& hop, Clock::time_point started) const {
  std::optional<Clock::time_point> d = chain_deadline_;
  if (!hop.head_done && policy_.header_timeout > Duration::zero()) {
    // Counted from the moment the request goes out, so a slow connect does
    // not eat into it (the connect time-out covers that).
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(hop.curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    if (pretransfer > 0) {
      auto h = started + std::chrono::microseconds(pretransfer) +
               std::chrono::duration_cast<Clock::duration>(policy_.header_timeout);
      if (!d || h < *d) d = h;
    }
  }
  return d;
}

Result<void> Chain::Perform(DownloadHop& hop) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), curl_multi_cleanup);
  if (!easy || !multi) return Fail(GetError(*hop.url, Error("curl: out of memory")));
  CURL* c = easy.get();
  hop.curl = c;
  char errbuf[CURL_ERROR_SIZE] = "";
  const std::string proxy = proxy_.For(*hop.url);
  curl_easy_setopt(c, CURLOPT_URL, hop.url->c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Always set: an empty string also keeps libcurl from reading the
  // environment by rules of its own.
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, AtLeastOneMilli(policy_.connect_timeout));
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kBufferSize);
  curl_easy_setopt(c, CURLOPT_USERAGENT, options_.user_agent.c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> fields(nullptr, curl_slist_free_all);
  if (!policy_.accept.empty()) {
    fields.reset(curl_slist_append(nullptr, ("Accept: " + policy_.accept).c_str()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, fields.get());
  }
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options_.ca_file.c_str());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnDownloadHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnDownloadBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &hop);
  if (curl_multi_add_handle(multi.get(), c) != CURLM_OK) {
    return Fail(GetError(*hop.url, Error("curl: cannot start the transfer")));
  }

  const Clock::time_point started = Clock::now();
  std::optional<Error> stopped;  // set when the loop ends the transfer itself
  {
    // A cancellation wakes the wait below at once.
    CURLM* m = multi.get();
    std::stop_callback wake(ctx_.token(), [m] { curl_multi_wakeup(m); });
    int running = 1;
    while (true) {
      if (CURLMcode mc = curl_multi_perform(m, &running); mc != CURLM_OK) {
        stopped = GetError(*hop.url, Error(curl_multi_strerror(mc)));
        break;
      }
      if (running == 0) break;
      if (auto err = ctx_.Err()) {
        stopped = *err;
        break;
      }
      auto now = Clock::now();
      auto deadline = NextDeadline(hop, started);
      if (deadline && now >= *deadline) {
        if (chain_deadline_ && now >= *chain_deadline_) {
          stopped = GetError(*hop.url, Errorf("%w (Client.Timeout exceeded)", ErrDeadlineExceeded));
        } else {
          stopped = GetError(*hop.url, Error("net/http: timeout awaiting response headers"));
        }
        break;
      }
      auto wait = kPollSlice;
      if (auto left = ctx_.Remaining()) wait = std::min(wait, std::chrono::ceil<milliseconds>(*left));
      if (deadline) wait = std::min(wait, std::chrono::ceil<milliseconds>(*deadline - now));
      curl_multi_poll(m, nullptr, 0, static_cast<int>(std::max<int64_t>(1, wait.count())), nullptr);
    }
  }
  CURLcode rc = CURLE_OK;
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
    if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
  }
  curl_multi_remove_handle(multi.get(), c);

  if (hop.failure) return Fail(*hop.failure);
  if (stopped) return Fail(*stopped);
  if (hop.redirect) return {};
  if (rc != CURLE_OK) {
    if (auto err = ctx_.Err()) return Fail(*err);
    return Fail(GetError(*hop.url, Error(errbuf[0] ? errbuf : curl_easy_strerror(rc))));
  }
  if (!hop.head_done) return Fail(GetError(*hop.url, Error("no response")));
  return {};
}

// The download's output: a file created exclusively, or a temporary sibling
// renamed over the target at the end.
class TargetFile {
 public:
  TargetFile(const std::string& path, const DownloadPolicy& policy) : path_(path), policy_(policy) {}
  TargetFile(const TargetFile&) = delete;
  TargetFile& operator=(const TargetFile&) = delete;
  ~TargetFile() { Discard(); }

  Result<void> Open() {
    if (policy_.target == TargetMode::kCreateNew) return OpenAt(path_);
    for (int attempt = 0;; ++attempt) {
      std::string tmp = path::Join(path::Dir(path_), policy_.temp_prefix + RandomHex(8));
      Result<void> r = OpenAt(tmp);
      if (r || !HasCode(r.error(), std::errc::file_exists) || attempt >= 8) return r;
    }
  }

  Result<void> Write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(Error::FromErrno("write", written_, errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  bool open() const { return fd_ >= 0; }

  // Closes the file; for kReplace also flushes it and renames it over the
  // target. On failure the file is removed.
  Result<void> Finish() {
    if (policy_.target == TargetMode::kReplace && ::fsync(fd_) != 0) {
      return Fail(Error::FromErrno("sync", written_, errno));
    }
    if (auto r = Close(); !r) return r;
    if (policy_.target == TargetMode::kReplace) {
      if (::rename(written_.c_str(), path_.c_str()) != 0) {
        return Fail(Error::FromErrno("rename", written_ + " " + path_, errno));
      }
      int dfd = ::open(path::Dir(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dfd >= 0) {
        (void)::fsync(dfd);  // the rename is done; a failed flush changes nothing we can act on
        ::close(dfd);
      }
    }
    created_ = false;
    return {};
  }

  // Closes the file when open; the close's failure, if any.
  Result<void> Close() {
    if (fd_ < 0) return {};
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return Fail(Error::FromErrno("close", written_, errno));
    return {};
  }

 private:
  Result<void> OpenAt(const std::string& file) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, policy_.file_mode);
    if (fd < 0) return Fail(Error::FromErrno("open", file, errno));
    // The mode given to open passes through the umask.
    if (::fchmod(fd, policy_.file_mode) != 0) {
      Error err = Error::FromErrno("chmod", file, errno);
      ::close(fd);
      ::unlink(file.c_str());
      return Fail(err);
    }
    struct stat st {};
    ::fstat(fd, &st);
    fd_ = fd;
    written_ = file;
    created_ = true;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    return {};
  }

  // Removes what we created, and only that: the name may have been taken
  // over meanwhile.
  void Discard() {
    (void)Close();  // the file goes anyway
    if (!created_) return;
    struct stat st {};
    if (::lstat(written_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
      ::unlink(written_.c_str());
    }
    created_ = false;
  }

  const std::string& path_;
  const DownloadPolicy& policy_;
  int fd_ = -1;
  std::string written_;  // the file actually open
  bool created_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

}  // namespace

Result<void> CheckDownloadURL(std::string_view url, const DownloadPolicy& policy) {
  auto scheme = CheckedScheme(url, policy.allow_userinfo);
  if (!scheme || !Allowed(policy.schemes, *scheme)) {
    return Fail(Error(Text(policy.texts.invalid_url, {RedactURL(url)}), {ErrBadDownloadURL}));
  }
  return {};
}

Downloader::Downloader(DownloaderOptions options)
    : options_(std::move(options)),
      proxy_(options_.proxy ? *options_.proxy : ProxyConfig::FromEnvironment()) {
  GlobalInit();
}

Result<Downloaded> Downloader::Fetch(const std::string& url, const DownloadPolicy& policy,
                                     const std::function<Result<void>(const DownloadHead&)>& on_head,
                                     const ChunkSink& sink, const ByteProgress& progress,
                                     const Context& ctx) const {
  Result<Downloaded> got = Transfer(url, policy, on_head, sink, progress, ctx);
  if (got && progress) progress(got->bytes, got->declared);
  return got;
}

Result<Downloaded> Downloader::ToFile(const std::string& url, const std::string& path,
                                      const DownloadPolicy& policy, const ByteProgress& progress,
                                      const Context& ctx) const {
  TargetFile file(path, policy);
  // Opened once the reply passed its checks, so a refused reply leaves no file.
  auto open = [&](const DownloadHead&) { return file.Open(); };
  auto write = [&](std::string_view chunk) { return file.Write(chunk); };
  Result<Downloaded> got = Transfer(url, policy, open, write, progress, ctx);
  if (!got) {
    // A cancellation stays the first cause, so it is still recognised.
    if (auto closed = file.Close(); !closed) return Fail(Errorf("%w\n%w", got.error(), closed.error()));
    return got;
  }
  if (auto r = file.Finish(); !r) return Fail(r.error());
  if (progress) progress(got->bytes, got->declared);
  return got;
}

Result<Downloaded> Downloader::Transfer(const std::string& url, const DownloadPolicy& policy,
                                        const std::function<Result<void>(const DownloadHead&)>& on_head,
                                        const ChunkSink& sink, const ByteProgress& progress,
                                        const Context& ctx) const {
  if (auto r = CheckDownloadURL(url, policy); !r) return Fail(r.error());
  // libcurl copies the value into the head as it is: a CR or LF would start
  // a header of its own.
  for (unsigned char ch : policy.accept) {
    if ((ch < 0x20 && ch != '\t') || ch == 0x7f) {
      return Fail(GetError(url, Errorf("net/http: invalid header field value for %q", "Accept")));
    }
  }
  if (auto err = ctx.Err()) return Fail(*err);
  const DownloadTexts& t = policy.texts;
  const int64_t max = policy.max_bytes;
  Downloaded got;
  std::optional<Clock::time_point> last_report;

  auto head = [&](const DownloadHead& h) -> Result<void> {
    if (h.status != 200) return Fail(Error(Text(t.status, {h.status}), {ErrHTTPStatus}));
    int64_t declared = h.content_length.value_or(0);
    if (max > 0 && declared > max) return Fail(Error(Text(t.too_large, {max}), {ErrDownloadTooLarge}));
    if (policy.expected_size > 0 && declared > 0 && declared != policy.expected_size) {
      return Fail(Error(Text(t.size_mismatch, {declared, policy.expected_size}), {ErrShortBody}));
    }
    got.declared = declared;
    got.url = h.url;
    if (on_head) return on_head(h);
    return {};
  };
  auto body = [&](std::string_view chunk) -> Result<void> {
    // Up to one byte past the limit: enough to know the body is too long.
    // A body of exactly that length must fail too, so the count decides.
    if (max > 0 && static_cast<int64_t>(chunk.size()) > max + 1 - got.bytes) {
      chunk = chunk.substr(0, static_cast<size_t>(max + 1 - got.bytes));
    }
    if (auto r = sink(chunk); !r) return r;
    got.bytes += static_cast<int64_t>(chunk.size());
    if (max > 0 && got.bytes > max) {
      return Fail(Error(Text(t.body_too_large.empty() ? t.too_large : t.body_too_large, {max}),
                        {ErrDownloadTooLarge}));
    }
    auto now = Clock::now();
    if (progress && (!last_report || now - *last_report >= policy.progress_interval)) {
      last_report = now;
      progress(got.bytes, got.declared);
    }
    return {};
  };
  Chain chain(options_, proxy_, policy, ctx);
  if (auto r = chain.Run(url, head, body); !r) return Fail(r.error());
  const int64_t want = policy.expected_size > 0 ? policy.expected_size : got.declared;
  if (want > 0 && got.bytes != want) {
    return Fail(Error(Text(t.short_transfer, {got.bytes, want}), {ErrShortBody}));
  }
  return got;
}

}  // namespace tavik::http
