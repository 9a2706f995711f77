/*
 * Fetches a URL with libcurl and hands the response to two callbacks, first its head and then its
 * body in pieces as they arrive. Get follows redirects itself, running one transfer per hop with a
 * fresh handle and a fresh Transfer. OnHeader, OnBody and OnProgress can stop a transfer only
 * through their return value, so they leave the reason in Transfer, and Get reads it before
 * libcurl's own result. An error status such as 404 is passed to on_head like any other, which
 * leaves the verdict to the caller.
 */
#include "asrmodels/downloader.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "base/format.h"
#include "base/strings.h"

namespace tavik::asrmodels::internal {
namespace {

// Counts the first request too, so at most nine redirects are followed.
constexpr int kMaxRequests = 10;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlParts {
  std::string scheme, host, user;
};

std::optional<UrlParts> ParseUrl(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), curl_url_cleanup);
  if (!h || curl_url_set(h.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  UrlParts parts;
  auto get = [&](CURLUPart part, std::string* out) {
    char* v = nullptr;
    // A part the URL lacks leaves *out empty, which is how CheckDownloadURL sees that there is no
    // user.
    if (curl_url_get(h.get(), part, &v, 0) == CURLUE_OK && v != nullptr) *out = v;
    curl_free(v);
  };
  get(CURLUPART_SCHEME, &parts.scheme);
  get(CURLUPART_HOST, &parts.host);
  get(CURLUPART_USER, &parts.user);
  parts.scheme = strings::AsciiLower(parts.scheme);
  return parts;
}

// State of one request, shared with libcurl's callbacks.
struct Transfer {
  // The pointers borrow from Get's arguments and locals, so a Transfer must not outlive its turn
  // of the loop.
  const Context* ctx;
  const std::function<Result<void>(const ResponseHead&)>* on_head;
  const std::function<Result<void>(std::string_view)>* on_body;
  CURL* curl;
  Context::Clock::time_point started;
  std::chrono::milliseconds header_timeout;
  bool head_done = false;
  const std::string* url;
  std::optional<std::string> location;  // the current response's Location header
  std::optional<std::string> redirect;  // set when the response is a redirect
  std::optional<Error> failure;         // why a callback stopped the transfer
  bool header_timed_out = false;
};

// `ref` resolved against `base`, as a browser would; nothing when unusable.
std::optional<std::string> Resolve(const std::string& base, const std::string& ref) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), curl_url_cleanup);
  // Setting a second URL on a handle that already has one resolves it against the first: path
  // "/x/y" with "../z" gives "/z" on the same host.
  if (!h || curl_url_set(h.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(h.get(), CURLUPART_URL, ref.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  char* out = nullptr;
  if (curl_url_get(h.get(), CURLUPART_URL, &out, 0) != CURLUE_OK) return std::nullopt;
  std::string s = out;
  curl_free(out);
  return s;
}

// Receives one header line per call and decides at the blank line that ends the head, because
// Location may stand anywhere before it. Returning anything but size * n makes libcurl stop.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.size() > 9 && strings::EqualFoldAscii(line.substr(0, 9), "location:")) {
    t->location = std::string(strings::TrimSpace(line.substr(9)));
    return size * n;
  }
  // Without the reset, a Location from an interim response could turn the next one into a
  // redirect.
  if (line.starts_with("HTTP/")) t->location.reset();  // a new response begins
  if (line != "\r\n" && line != "\n") return size * n;
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return size * n;  // an interim response; the real one follows
  // A 3xx without Location, such as 304, goes on to on_head.
  if (status >= 300 && status < 400 && t->location) {
    // An unusable target becomes an empty string rather than no redirect, so that Get refuses it.
    t->redirect = Resolve(*t->url, *t->location).value_or("");
    return 0;  // the redirect's body is of no interest
  }
  t->head_done = true;
  ResponseHead head;
  head.status = static_cast<int>(status);
  curl_off_t length = -1;
  if (curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
      length >= 0) {
    head.content_length = length;
  }
  if (auto r = (*t->on_head)(head); !r) {
    t->failure = r.error();
    return 0;
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // Claims the bytes as consumed, since a smaller count would abort the transfer.
  if (!t->head_done) return size * n;
  if (auto err = t->ctx->Err()) {
    t->failure = *err;
    return 0;
  }
  if (auto r = (*t->on_body)(std::string_view(data, size * n)); !r) {
    t->failure = r.error();
    return 0;
  }
  return size * n;
}

// libcurl calls this even while no data flows, so a cancelled context or a silent server is
// noticed here. A non-zero return aborts.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (auto err = t->ctx->Err()) {
    t->failure = *err;
    return 1;
  }
  // The time runs from before the connection is made, so connecting counts towards the header
  // timeout.
  if (!t->head_done && !t->redirect &&
      Context::Clock::now() - t->started > t->header_timeout) {
    t->header_timed_out = true;
    return 1;
  }
  return 0;
}

}  // namespace

Result<void> CheckDownloadURL(const std::string& url) {
  // libcurl's parser forgives "https:///x" (taking "x" as the host); the
  // authority must be there as written.
  size_t start = url.find("://");
  if (start == std::string::npos) return Fail("下载地址无效");
  std::string_view authority = std::string_view(url).substr(start + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // Looks for "@" in the authority alone, so one in the path or query is allowed.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return Fail("下载地址无效");
  auto parts = ParseUrl(url);
  if (!parts || (parts->scheme != "https" && parts->scheme != "http") || parts->host.empty() ||
      !parts->user.empty()) {
    return Fail("下载地址无效");
  }
  return {};
}

Downloader::Downloader(DownloaderOptions options) : options_(std::move(options)) { GlobalInit(); }

Result<void> Downloader::Get(const std::string& first_url, const Context& ctx,
                             const std::function<Result<void>(const ResponseHead&)>& on_head,
                             const std::function<Result<void>(std::string_view)>& on_body) const {
  std::string url = first_url;
  // Captures url by reference, so a message names the hop that failed, not the first address.
  auto url_error = [&](std::string_view reason) {
    return Fail(Sprintf("Get %q: %s", url, reason));
  };
  if (auto r = CheckDownloadURL(url); !r) return url_error(r.error().message());

  for (int requests = 1;; ++requests) {
    if (auto err = ctx.Err()) return Fail(*err);
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return url_error("curl: out of memory");
    Transfer t{.ctx = &ctx,
               .on_head = &on_head,
               .on_body = &on_body,
               .curl = curl.get(),
               .started = Context::Clock::now(),
               .header_timeout = options_.header_timeout,
               .head_done = false,
               .url = &url,
               .location = std::nullopt,
               .redirect = std::nullopt,
               .failure = std::nullopt,
               .header_timed_out = false};
    CURL* c = curl.get();
    char errbuf[CURL_ERROR_SIZE] = "";
    // Each hop gets the full request timeout again, while the context's remaining time limits them
    // all together.
    auto timeout = options_.request_timeout;
    if (auto left = ctx.Remaining()) {
      timeout = std::min(timeout, std::chrono::duration_cast<std::chrono::milliseconds>(*left));
    }
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    // Redirects stay off in libcurl so that each target passes the checks below before it is
    // requested.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    // libcurl takes 0 as no limit, so a used-up remainder is raised to 1 ms.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, timeout.count())));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
    curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, 30L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "tavik");
    if (!options_.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options_.ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    // OnProgress is not called unless this is 0.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

    CURLcode rc = curl_easy_perform(c);
    // failure and redirect come before rc: OnHeader stops at a redirect by returning 0, which
    // libcurl reports as a write error although nothing went wrong.
    if (t.failure) return Fail(*t.failure);
    if (t.redirect) {
      std::string next = *t.redirect;
      url = next;
      auto parts = ParseUrl(next);
      // Plain http is accepted for the first URL but not for a redirect target.
      if (!parts || parts->scheme != "https" || !CheckDownloadURL(next)) {
        return url_error("下载重定向必须使用 HTTPS");
      }
      if (requests >= kMaxRequests) return url_error("下载重定向次数过多");
      continue;
    }
    if (t.header_timed_out) return url_error("timeout awaiting response headers");
    if (rc != CURLE_OK) {
      // The context's deadline may have set the curl timeout, so its own error takes precedence
      // over libcurl's message.
      if (auto err = ctx.Err()) return Fail(*err);
      return url_error(errbuf[0] ? errbuf : curl_easy_strerror(rc));
    }
    if (!t.head_done) return url_error("no response");
    return {};
  }
}

}  // namespace tavik::asrmodels::internal
