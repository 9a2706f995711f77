/*
 * Sends HTTP requests with libcurl, one easy handle per hop, over a connection pool the whole
 * process shares. Do, DoStream and Download differ mainly in where the body goes: each hands a
 * body callback to Run, which checks the request, calls Perform once per hop and decides itself
 * whether to follow a redirect. The libcurl callbacks of a hop share a Transfer, in which OnHeader
 * sets the status that OnBody and OnProgress depend on. Relay bypasses Run: it forwards one
 * exchange, follows no redirect, and streams both bodies through its caller's functions.
 */
#include "platform/http/client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>

#include "base/file.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "platform/http/status.h"
#include "platform/http/url.h"

namespace tavik::http {

namespace {

// Bytes of a non-2xx body that DoStream and Download keep for the error text; what follows is
// still received but dropped.
constexpr size_t kErrorBodyKept = 4096;
// The limit CheckStatus passes when it cuts a body down for quoting in its message.
constexpr size_t kStatusSnippet = 512;
// Connections the pool holds, over every host; when one more is handed
// back, the one idle longest is closed.
constexpr long kMaxPooledConnections = 32;

// The connections, DNS answers and TLS sessions of every Client in the
// process. With a pool per Client, the idle connections of one could fill a
// server's connection limit while another Client's request waited for a
// slot (until the server dropped one as idle); with one pool the next
// request of any Client takes them over. libcurl reuses a connection only
// for a request with the same host, port, proxy and TLS settings, so a
// Client trusting its own CA never hands on a connection another would
// refuse. Never destroyed: Clients may be statics destroyed in any order.
class SharedPool {
 public:
  // Client::Impl calls this in its constructor, so curl_global_init has run, and only once, before
  // a Client method creates its first easy handle.
  static CURLSH* Get() {
    static SharedPool* const pool = new SharedPool;
    return pool->share_;
  }

 private:
  SharedPool() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &SharedPool::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &SharedPool::Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  // Lock and Unlock must map a kind of data to the same mutex. The access argument is ignored, so
  // shared access locks as exclusively as single access; the modulo keeps the index inside the
  // array whatever kind libcurl names.
  static void Lock(CURL*, curl_lock_data d, curl_lock_access, void* user) {
    static_cast<SharedPool*>(user)->locks_[static_cast<size_t>(d) % kLocks].lock();
  }
  static void Unlock(CURL*, curl_lock_data d, void* user) {
    static_cast<SharedPool*>(user)->locks_[static_cast<size_t>(d) % kLocks].unlock();
  }

  static constexpr size_t kLocks = 8;
  std::array<std::mutex, kLocks> locks_;  // one per kind of shared data
  CURLSH* share_ = nullptr;
};

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool Is2xx(int status) { return status >= 200 && status < 300; }

// "Get", "Post": the operation as Go's url.Error names it.
std::string OpName(std::string_view method) {
  std::string op = strings::AsciiLower(method);
  if (!op.empty()) op[0] = static_cast<char>(op[0] - 'a' + 'A');
  return op;
}

// TransferError and the redirect errors in Run name the URL through this, so a password in its
// authority part shows as ***.
std::string QuotedURL(std::string_view url) { return Quote(RedactURL(url)); }

Error TransferError(std::string_view method, std::string_view url, const Error& cause) {
  return Errorf("%s %s: %w", OpName(method), QuotedURL(url), cause);
}

// The cause is ErrDeadlineExceeded, as it is when the context's limit runs out; the added text is
// what tells the two apart for a reader.
Error ClientTimeout(std::string_view method, std::string_view url) {
  return TransferError(method, url, Errorf("%w (Client.Timeout exceeded)", ErrDeadlineExceeded));
}

// A token (RFC 9110): what a method or a field name is made of.
bool ValidToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Any byte but a control character other than tab, as Go's client allows.
bool ValidFieldValue(std::string_view s) {
  // The unsigned type matters: where char is signed, bytes from 0x80 up (non-ASCII UTF-8) would be
  // negative and fail the test against 0x20.
  for (unsigned char c : s) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// libcurl copies the method, the header fields, the user agent and the
// type of each form part into the request head as they are, so a CR or LF
// in one would end its line and start a header (or a request) of the
// caller's choosing, and a NUL would cut it short. Checked here, once, for
// every caller and before anything is sent.
std::optional<Error> CheckRequestHead(const ClientRequest& req, const std::string& user_agent) {
  // Checked first, because the errors below put the method into their text.
  if (!ValidToken(req.method)) return Errorf("net/http: invalid method %q", req.method);
  auto invalid = [&](std::string_view what, std::string_view name) {
    return TransferError(req.method, req.url, Errorf("net/http: invalid header field %s %q", what, name));
  };
  for (const Headers::Field& f : req.headers) {
    if (!ValidToken(f.name)) return invalid("name", f.name);
    if (!ValidFieldValue(f.value)) return invalid("value for", f.name);
  }
  if (!ValidFieldValue(user_agent)) return invalid("value for", "User-Agent");
  for (const FormPart& p : req.form) {
    if (!ValidFieldValue(p.content_type)) return invalid("value for", "Content-Type");
  }
  return std::nullopt;
}

// One request as sent on one hop of a redirect chain.
struct Hop {
  std::string method;
  std::string url;
  Headers headers;
  // Both pointers borrow from the ClientRequest, which must outlive the chain of hops. They become
  // null when a redirect turns the request into a GET.
  const std::string* body;
  const std::vector<FormPart>* form;
};

// What the callbacks of one transfer share.
struct Transfer {
  const Context* ctx = nullptr;
  const ProgressFunc* progress = nullptr;
  // Gets the body in pieces, already rid of redirect hops; an error from it ends the transfer.
  std::function<Result<void>(int status, const Headers&, std::string_view)> on_body;
  bool follow_redirects = false;
  // Zero until a status line has arrived, which is how OnProgress knows that no reply has begun.
  int status = 0;
  Headers headers;
  // The reason on_body gave for stopping. libcurl itself reports only a write error, so Perform
  // returns this instead.
  std::optional<Error> sink_error;
  bool stopped_by_context = false;
  // Starts at -1 so that a first report of 0 bytes still counts as a change.
  int64_t reported_done = -1;

  // Tells whether this reply is one to move on from. With redirects turned off, or without a
  // Location, a 3xx is an ordinary answer and its body is delivered. The result means something
  // only once the header fields are in, which holds when libcurl hands over body data.
  bool RedirectHop() const {
    return follow_redirects && IsRedirect(status) && headers.Has("Location");
  }
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line: interim replies and proxy answers come first.
    t->headers.Clear();
    size_t sp = line.find(' ');
    // In "HTTP/1.1 404 Not Found" the space is at index 8, so the three characters from index 9
    // give 404. "HTTP/2 200" works the same way; a line without a space gives 0.
    t->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return size * n;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->headers.Add(strings::TrimSpace(line.substr(0, colon)), strings::TrimSpace(line.substr(colon + 1)));
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->RedirectHop()) return size * n;  // the body of a hop is not the answer
  Result<void> r = t->on_body(t->status, t->headers, std::string_view(data, size * n));
  if (!r) {
    t->sink_error = r.error();
    // A count other than the one handed in makes libcurl stop with CURLE_WRITE_ERROR, which
    // Perform pairs with sink_error.
    return 0;
  }
  return size * n;
}

int OnProgress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // libcurl calls this even while no data moves, so cancelling the context also ends a stalled
  // transfer. A non-zero return aborts it, and the flag tells Perform why.
  if (t->ctx->Done()) {
    t->stopped_by_context = true;
    return 1;
  }
  // Progress is held back until a status is known, and for redirect hops, so the caller sees the
  // download of the answer only. Calls without new bytes are dropped, and an unknown total (0 from
  // libcurl) is passed on as -1.
  if (t->progress && *t->progress && t->status != 0 && !t->RedirectHop() && dlnow != t->reported_done) {
    t->reported_done = dlnow;
    (*t->progress)(static_cast<int64_t>(dlnow), dltotal > 0 ? static_cast<int64_t>(dltotal) : -1);
  }
  return 0;
}

// Owns one handle together with the header list and the form attached to it. libcurl keeps
// pointers to both rather than copies, so they must live until curl_easy_perform has returned; the
// destructor releases them on early returns as well.
struct Easy {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  curl_mime* mime = nullptr;
  ~Easy() {
    if (mime) curl_mime_free(mime);
    if (headers) curl_slist_free_all(headers);
    if (h) curl_easy_cleanup(h);
  }
};

std::optional<Error> AddForm(Easy& e, const std::vector<FormPart>& form) {
  // Stored in e before the first part is added, so that an error return below leaves the
  // half-built form for e to free.
  e.mime = curl_mime_init(e.h);
  for (const FormPart& p : form) {
    curl_mimepart* part = curl_mime_addpart(e.mime);
    curl_mime_name(part, p.name.c_str());
    // A part with a file path is read from disk and its value is ignored. The file name and
    // content type are applied afterwards, so they override what curl_mime_filedata derives from
    // the path.
    if (!p.file_path.empty()) {
      // libcurl opens the file only while sending; say early that it cannot.
      if (::access(p.file_path.c_str(), R_OK) != 0) {
        return Error::FromErrno("open", p.file_path, errno);
      }
      if (curl_mime_filedata(part, p.file_path.c_str()) != CURLE_OK) {
        return Error(Sprintf("read form file %s", p.file_path));
      }
    } else {
      // The explicit size lets a value contain zero bytes.
      curl_mime_data(part, p.value.data(), p.value.size());
    }
    if (!p.filename.empty()) curl_mime_filename(part, p.filename.c_str());
    if (!p.content_type.empty()) curl_mime_type(part, p.content_type.c_str());
  }
  curl_easy_setopt(e.h, CURLOPT_MIMEPOST, e.mime);
  return std::nullopt;
}

// Rounds towards zero: 0.4 ms becomes 0, which libcurl reads as no limit, or as its default when
// connecting. The callers therefore raise the result to at least 1.
long Millis(Duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

struct Client::Impl {
  explicit Impl(ClientOptions o)
      : options(std::move(o)),
        proxy(options.proxy ? *options.proxy : ProxyConfig::FromEnvironment()),
        share(SharedPool::Get()) {}

  // One hop: fills t.status and t.headers, the body through t.on_body.
  // `deadline` is the client's time-out for the whole chain of hops.
  Result<std::string> Perform(const Hop& hop, Transfer& t,
                              std::optional<Context::Clock::time_point> deadline) const;
  Result<ClientResponse> Run(const ClientRequest& req, const Context& ctx,
                             std::optional<Duration> timeout,
                             std::function<Result<void>(int, const Headers&, std::string_view)> on_body,
                             const ProgressFunc* progress) const;

  // Must stay declared before proxy: members are initialised in this order, and the initialiser of
  // proxy reads options, the constructor's argument having been moved from by then.
  const ClientOptions options;
  const ProxyConfig proxy;
  CURLSH* const share;  // the process's, never destroyed
};

Result<std::string> Client::Impl::Perform(const Hop& hop, Transfer& t,
                                          std::optional<Context::Clock::time_point> deadline) const {
  // Each hop gets what is left of both limits, so a chain of redirects
  // ends when the first hop's limit would have.
  Duration limit = Duration::zero();  // zero: none
  bool limit_is_context = false;
  if (deadline) {
    const auto left = std::chrono::duration_cast<Duration>(*deadline - Context::Clock::now());
    // A chain that has used up its time ends here, before another request goes out. The value must
    // not reach limit, where zero means no limit.
    if (left <= Duration::zero()) return Fail(ClientTimeout(hop.method, hop.url));
    limit = left;
  }
  if (auto left = t.ctx->Remaining()) {
    // An expired context is raised to one tick for the same reason: zero would lift the limit
    // instead of ending the request.
    const auto l = std::max(std::chrono::duration_cast<Duration>(*left), Duration(1));
    // The nearer limit wins, and the flag remembers whose it was for the error text. With 30 s
    // left for the client and 5 s for the context, limit is 5 s and the flag is set; on a tie the
    // client's limit stays.
    if (limit == Duration::zero() || l < limit) {
      limit = l;
      limit_is_context = true;
    }
  }
  const bool has_limit = limit > Duration::zero();

  Easy e;
  if (e.h == nullptr) return Fail("curl_easy_init failed");
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* h = e.h;
  curl_easy_setopt(h, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(h, CURLOPT_SHARE, share);
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, kMaxPooledConnections);
  // Keeps libcurl from using signals for its time-outs, which would disturb a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // A URL with another scheme, such as file, fails here instead of being opened.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file.c_str());
  // Run follows redirects itself, because it must refuse a downgrade to http, change the method
  // and drop credentials between hops.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str());
  const std::string proxy_url = proxy.For(hop.url);
  // Always set: an empty string also stops libcurl from reading the
  // environment with rules of its own.
  curl_easy_setopt(h, CURLOPT_PROXY, proxy_url.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, std::max(1L, Millis(options.connect_timeout)));
  if (has_limit) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, std::max(1L, Millis(limit)));

  // Setting this option both asks for gzip and makes libcurl decode it, so the body callback sees
  // plain bytes. A caller that sends its own Accept-Encoding gets the body as the server encoded
  // it.
  if (!hop.headers.Has("Accept-Encoding")) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  for (const Headers::Field& f : hop.headers) {
    e.headers = curl_slist_append(e.headers, (f.name + ": " + f.value).c_str());
  }
  // No 100-continue round trip before a body, as Go's client.
  if (!hop.headers.Has("Expect")) e.headers = curl_slist_append(e.headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, e.headers);

  const bool has_form = hop.form != nullptr && !hop.form->empty();
  const bool has_body = hop.body != nullptr && !hop.body->empty();
  if (hop.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (hop.method == "GET" && !has_body && !has_form) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    // The verb is only a label here; the body options below decide what is sent. A DELETE without
    // a body sets nothing further and goes out without one, while a GET with a body is sent like a
    // POST under the name GET.
    if (hop.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    if (has_form) {
      if (auto err = AddForm(e, *hop.form)) return Fail(*err);
    } else if (has_body || hop.method == "POST") {
      // The size is given explicitly because a body may contain zero bytes. libcurl does not copy
      // the data, so the body must stay unchanged until the transfer ends. A POST without a body
      // still declares length 0.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body ? hop.body->size() : 0));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, hop.body ? hop.body->data() : "");
    }
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  // Without this libcurl never calls OnProgress, and cancelling the context would go unnoticed.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

  CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    // The order matters: an abort from OnProgress comes back as a plain callback error, so the
    // reasons recorded in the Transfer are consulted before libcurl's own text is used.
    if (t.stopped_by_context) {
      return Fail(TransferError(hop.method, hop.url, t.ctx->Err().value_or(ErrCanceled)));
    }
    if (code == CURLE_OPERATION_TIMEDOUT && limit_is_context) {
      return Fail(TransferError(hop.method, hop.url, ErrDeadlineExceeded));
    }
    if (code == CURLE_WRITE_ERROR && t.sink_error) {
      return Fail(TransferError(hop.method, hop.url, *t.sink_error));
    }
    double connected_after = 0;
    curl_easy_getinfo(h, CURLINFO_CONNECT_TIME, &connected_after);
    // True when no connection was made and the connect limit was the shorter one. With a connect
    // time-out of 10 s and 30 s left for the client, such a failure keeps libcurl's message
    // instead of being called a client time-out.
    const bool connect_phase = has_limit && connected_after == 0 && options.connect_timeout < limit;
    if (code == CURLE_OPERATION_TIMEDOUT && has_limit && !connect_phase) {
      return Fail(ClientTimeout(hop.method, hop.url));
    }
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    return Fail(TransferError(hop.method, hop.url, Error(text)));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // libcurl's own final code replaces the one parsed from the header lines before Run looks at it.
  t.status = static_cast<int>(status);
  char* redirect = nullptr;
  // The absolute URL libcurl would have gone to, with a relative Location already resolved. The
  // text belongs to the handle, so it is copied before e is destroyed on return.
  curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &redirect);
  return redirect ? std::string(redirect) : std::string();
}

Result<ClientResponse> Client::Impl::Run(
    const ClientRequest& req, const Context& ctx, std::optional<Duration> timeout,
    std::function<Result<void>(int, const Headers&, std::string_view)> on_body,
    const ProgressFunc* progress) const {
  if (auto err = CheckRequestHead(req, options.user_agent)) return Fail(*err);
  if (auto err = ctx.Err()) return Fail(TransferError(req.method, req.url, *err));
  std::optional<Context::Clock::time_point> deadline;
  // Fixed once, before the first hop, so that all hops draw on the same allowance. A missing, zero
  // or negative time-out means no client limit.
  if (timeout && *timeout > Duration::zero()) deadline = Context::Clock::now() + *timeout;
  Hop hop{req.method, req.url, req.headers, &req.body, &req.form};
  for (int hops = 0;; ++hops) {
    // Fresh for each hop, so that no status, field or error of an earlier reply is carried over.
    // on_body is copied rather than moved because the next hop needs it again.
    Transfer t;
    t.ctx = &ctx;
    t.progress = progress;
    t.on_body = on_body;
    t.follow_redirects = options.max_redirects > 0;
    Result<std::string> next = Perform(hop, t, deadline);
    if (!next) return Fail(next.error());
    // An answer that is no redirect, or one for which libcurl has no target, ends the chain. The
    // URL returned is that of the last hop, not the one first asked for.
    if (!t.RedirectHop() || next->empty()) {
      ClientResponse resp;
      resp.status = t.status;
      resp.headers = std::move(t.headers);
      resp.url = hop.url;
      return resp;
    }
    // hops counts the redirects already followed. With max_redirects at 2, hops 0 and 1 may move
    // on, and a redirect answered at hops 2 is the error. With 0 this is not reached, since
    // RedirectHop is then false.
    if (hops >= options.max_redirects) {
      return Fail(Error(Sprintf("%s %s: stopped after %d redirects", OpName(hop.method), QuotedURL(hop.url),
                                options.max_redirects),
                        {ErrRedirectRefused}));
    }
    Result<URLParts> from = ParseURLParts(hop.url);
    Result<URLParts> to = ParseURLParts(*next);
    if (!from || !to) return Fail(TransferError(hop.method, *next, Error("malformed redirect location")));
    // Only the step down is refused; going from http to https is allowed.
    if (from->scheme == "https" && to->scheme == "http") {
      return Fail(Error(Sprintf("%s %s: refusing redirect from https to http (%s)", OpName(hop.method),
                                QuotedURL(hop.url), RedactURL(*next)),
                        {ErrRedirectRefused}));
    }
    // 301, 302 and 303 turn a request with a body into a GET without one.
    if ((t.status == 301 || t.status == 302 || t.status == 303) && hop.method != "GET" &&
        hop.method != "HEAD") {
      // A 307 or 308 does not come here: it repeats the method and sends the same body again,
      // which works because the hop only points at it. The two fields deleted below describe the
      // body that is dropped.
      hop.method = "GET";
      hop.body = nullptr;
      hop.form = nullptr;
      hop.headers.Del("Content-Type");
      hop.headers.Del("Content-Length");
    }
    // Credentials stay with the host they were meant for.
    if (from->host != to->host) {
      // The hop's headers are a running copy, so a field removed here stays away for the rest of
      // the chain, even if a later redirect leads back to the first host.
      for (const char* h : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) hop.headers.Del(h);
    }
    hop.url = *next;
  }
}

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Client::~Client() = default;

Result<ClientResponse> Client::Do(const ClientRequest& req, const Context& ctx) const {
  std::string body;
  const size_t max = impl_->options.max_body_bytes;
  auto collect = [&](int, const Headers&, std::string_view chunk) -> Result<void> {
    // Zero means no limit. A chunk that would cross the limit is not stored at all, and the error
    // ends the transfer, so the caller gets no shortened body. With gzip in use the count is of
    // decoded bytes.
    if (max > 0 && body.size() + chunk.size() > max) return Fail("http: response body too large");
    body.append(chunk);
    return {};
  };
  // A time-out in the request replaces the client's default, even a zero one, which then means no
  // limit.
  Result<ClientResponse> resp =
      impl_->Run(req, ctx, req.timeout ? req.timeout : impl_->options.timeout, collect, nullptr);
  if (!resp) return resp;
  resp->body = std::move(body);
  return resp;
}

Result<ClientResponse> Client::DoStream(const ClientRequest& req, const BodySink& sink,
                                        const Context& ctx, const ProgressFunc& progress) const {
  std::string kept;
  auto route = [&](int status, const Headers&, std::string_view chunk) -> Result<void> {
    // Only a 2xx body reaches the sink, so an error page does not end up in the caller's data. For
    // other statuses the call still succeeds, with the start of that body in resp->body; the
    // caller has to look at the status.
    if (Is2xx(status)) return sink(chunk);
    // With 4000 bytes kept and a chunk of 1000, 96 are added; later chunks are accepted but
    // dropped, so the transfer can finish normally.
    if (kept.size() < kErrorBodyKept) kept.append(chunk.substr(0, kErrorBodyKept - kept.size()));
    return {};
  };
  Result<ClientResponse> resp =
      impl_->Run(req, ctx, req.timeout ? req.timeout : impl_->options.timeout, route, &progress);
  if (!resp) return resp;
  resp->body = std::move(kept);
  return resp;
}

Result<int64_t> Client::Download(const ClientRequest& req, const std::string& path,
                                 const ProgressFunc& progress, const Context& ctx) const {
  // A new file of our own, renamed over `path` only when complete: opening
  // `path` itself would write through a link planted there, and removing it
  // after a failure would delete whatever was there before.
  const std::string tmp = path + ".tmp-" + RandomHex(6);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0) return Fail(Error::FromErrno("open", tmp, errno));
  struct stat made {};
  // Device and inode identify the file just created. Where fstat fails there is nothing to compare
  // with later, so fail leaves the temporary file in place.
  const bool identified = ::fstat(fd, &made) == 0;
  auto fail = [&](const Error& err) -> Result<int64_t> {
    // Removed only while the name still holds the file made here.
    struct stat now {};
    if (identified && ::lstat(tmp.c_str(), &now) == 0 && now.st_dev == made.st_dev &&
        now.st_ino == made.st_ino) {
      ::unlink(tmp.c_str());
    }
    return Fail(err);
  };

  int64_t written = 0;
  auto to_file = [&](std::string_view chunk) -> Result<void> {
    if (auto r = WriteAll(fd, chunk, tmp); !r) return r;
    // Counts only what has been written in full, and becomes the return value.
    written += static_cast<int64_t>(chunk.size());
    return {};
  };
  std::string kept;
  auto route = [&](int status, const Headers&, std::string_view chunk) -> Result<void> {
    if (Is2xx(status)) return to_file(chunk);
    if (kept.size() < kErrorBodyKept) kept.append(chunk.substr(0, kErrorBodyKept - kept.size()));
    return {};
  };
  // Unlike Do and DoStream this does not fall back to the client's default time-out: without one
  // in the request, a long download is bounded only by the context.
  Result<ClientResponse> resp = impl_->Run(req, ctx, req.timeout, route, &progress);
  std::optional<Error> failure;
  if (!resp) {
    failure = resp.error();
  } else {
    resp->body = std::move(kept);
    // A non-2xx reply counts as a failure, so an error page never replaces the file at path. The
    // sync comes before the rename, so that after a crash the new name should not stand for data
    // that never reached the disk.
    if (auto bad = CheckStatus(*resp)) {
      failure = *bad;
    } else if (::fsync(fd) != 0) {
      failure = Error::FromErrno("sync", tmp, errno);
    }
  }
  // The close comes first in the condition so that it runs on each path, and its error counts only
  // when nothing failed earlier.
  if (::close(fd) != 0 && !failure) failure = Error::FromErrno("close", tmp, errno);
  if (failure) return fail(*failure);
  // The temporary name is in the same directory, hence normally on the same file system, where
  // rename replaces an existing file in one step. Until then the old file is untouched.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(Error::FromErrno("rename " + tmp, path, errno));
  // Make the rename durable; a failure here still leaves a complete file.
  int dir = ::open(path::Dir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return written;
}

namespace {

// What the callbacks of one relayed exchange share.
struct RelayState {
  const Context* ctx = nullptr;
  const RelayRequest* req = nullptr;
  const RelayHandler* handler = nullptr;
  int status = 0;
  Headers headers;
  // Set by the first DeliverHead call, whatever the handler answers, so that on_head runs at most
  // once.
  bool head_sent = false;
  std::optional<Error> handler_error;
  std::optional<Error> read_error;
  bool stopped_by_context = false;

  // Called from the header callback, from the body callback and once more after the transfer, so
  // that the handler has the head before any body byte and gets it even when there is no body.
  // False means on_head refused and handler_error is set.
  bool DeliverHead() {
    if (head_sent) return true;
    head_sent = true;
    if (!handler->on_head) return true;
    Result<void> r = handler->on_head(status, headers);
    if (!r) handler_error = r.error();
    return r.has_value();
  }
};

size_t OnRelayHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<RelayState*>(user);
  std::string_view line(data, size * n);
  if (line.substr(0, 5) == "HTTP/") {
    // Starts over for each head: after a 103 and then a 200, the fields of the 103 do not mix with
    // those of the 200.
    t->headers.Clear();
    size_t sp = line.find(' ');
    t->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return size * n;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    // The end of a head; an interim (1xx) one is not the reply.
    if (t->status >= 200 && !t->DeliverHead()) return 0;
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->headers.Add(strings::TrimSpace(line.substr(0, colon)), strings::TrimSpace(line.substr(colon + 1)));
  }
  return size * n;
}

size_t OnRelayBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<RelayState*>(user);
  if (!t->DeliverHead()) return 0;
  // Without an on_body the data is accepted and thrown away, so the exchange still runs to its
  // end.
  if (!t->handler->on_body) return size * n;
  Result<void> r = t->handler->on_body(std::string_view(data, size * n));
  if (!r) {
    t->handler_error = r.error();
    return 0;
  }
  return size * n;
}

size_t OnRelayRead(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<RelayState*>(user);
  // The caller's function fills libcurl's buffer directly and returns how much it wrote, at most
  // size * n. Zero ends the body.
  Result<size_t> got = t->req->read(std::span<char>(data, size * n));
  if (!got) {
    t->read_error = got.error();
    // Aborts the upload; Relay then reports read_error rather than libcurl's generic text.
    return CURL_READFUNC_ABORT;
  }
  return *got;
}

int OnRelayProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<RelayState*>(user);
  if (t->ctx->Done()) {
    t->stopped_by_context = true;
    return 1;
  }
  return 0;
}

}  // namespace

Result<void> Client::Relay(const RelayRequest& req, const RelayHandler& handler, const Context& ctx) const {
  // Built only for the header check, without the body. The user agent is passed as empty because
  // Relay does not use the client's: it sends one only if the request's headers carry it, and
  // those are checked as fields.
  ClientRequest head{.method = req.method, .url = req.url, .headers = req.headers};
  if (auto err = CheckRequestHead(head, "")) return Fail(*err);
  if (auto err = ctx.Err()) return Fail(TransferError(req.method, req.url, *err));

  Easy e;
  if (e.h == nullptr) return Fail("curl_easy_init failed");
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* h = e.h;
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, kMaxPooledConnections);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!impl_->options.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, impl_->options.ca_file.c_str());
  // A redirect is handed to the handler like any other reply, leaving the decision to whoever the
  // exchange is relayed for.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Chunked transfer coding, which is requested below for a body of unknown length, exists in
  // HTTP/1.1 but not in HTTP/2.
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  // The body is passed on as encoded by the server, so that it still matches the Content-Encoding
  // field the handler was given.
  curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  const std::string proxy_url = impl_->proxy.For(req.url);
  curl_easy_setopt(h, CURLOPT_PROXY, proxy_url.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, std::max(1L, Millis(impl_->options.connect_timeout)));
  bool limit_is_context = false;
  if (auto left = ctx.Remaining()) {
    // Time already used up gives zero or less, which is raised to 1 ms, since 0 would mean no
    // limit.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, std::max(1L, Millis(std::chrono::duration_cast<Duration>(*left))));
    limit_is_context = true;
  }

  // An unknown length counts as a body: nullopt becomes -1, which is not 0. A declared length of 0
  // does not, even with a read function set, and read is then not called.
  const bool has_body = static_cast<bool>(req.read) && req.body_length.value_or(-1) != 0;
  for (const Headers::Field& f : req.headers) {
    e.headers = curl_slist_append(e.headers, (f.name + ": " + f.value).c_str());
  }
  // An empty value stops libcurl from sending a field of its own.
  for (const char* own : {"Accept", "User-Agent", "Expect"}) {
    if (!req.headers.Has(own)) e.headers = curl_slist_append(e.headers, (std::string(own) + ":").c_str());
  }
  // Without a length the receiver can find the end of the body only through chunking. A caller's
  // own Transfer-Encoding field is left as it is.
  if (has_body && !req.body_length && !req.headers.Has("Transfer-Encoding")) {
    e.headers = curl_slist_append(e.headers, "Transfer-Encoding: chunked");
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, e.headers);

  RelayState t;
  t.ctx = &ctx;
  t.req = &req;
  t.handler = &handler;
  if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (has_body) {
    // Selects sending through OnRelayRead; for PUT and the like only the verb is replaced
    // afterwards. The length of -1 passed for an unknown size tells libcurl not to declare one.
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &OnRelayRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body_length.value_or(-1)));
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    // An empty body is still declared, as "Content-Length: 0".
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    // Methods such as DELETE or OPTIONS without a body go out under their own name, with no length
    // declared.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnRelayHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnRelayBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnRelayProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

  CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    // As in Perform, the recorded reasons come before libcurl's text. An error from the handler or
    // from read reaches libcurl only as a failed callback, so its own message would not tell what
    // went wrong.
    if (t.stopped_by_context) {
      return Fail(TransferError(req.method, req.url, ctx.Err().value_or(ErrCanceled)));
    }
    if (code == CURLE_OPERATION_TIMEDOUT && limit_is_context) {
      return Fail(TransferError(req.method, req.url, ErrDeadlineExceeded));
    }
    if (t.handler_error) return Fail(TransferError(req.method, req.url, *t.handler_error));
    if (t.read_error) return Fail(TransferError(req.method, req.url, *t.read_error));
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    return Fail(TransferError(req.method, req.url, Error(text)));
  }
  // A reply without a body (HEAD, 204, 304) ends at its head.
  if (!t.DeliverHead()) return Fail(TransferError(req.method, req.url, *t.handler_error));
  return {};
}

Result<ClientResponse> Client::SendJSON(std::string_view method, std::string_view url, std::string json,
                                        const Headers& headers, const Context& ctx) const {
  ClientRequest req;
  req.method = std::string(method);
  req.url = std::string(url);
  req.headers = headers;
  // Defaults only: a type or Accept value the caller has set is kept. The request headers are a
  // copy, so the caller's object does not change.
  if (!req.headers.Has("Content-Type")) req.headers.Set("Content-Type", "application/json");
  if (!req.headers.Has("Accept")) req.headers.Set("Accept", "application/json");
  req.body = std::move(json);
  Result<ClientResponse> resp = Do(req, ctx);
  if (!resp) return resp;
  // Unlike Do, a status outside 2xx is an error here, so callers may parse the body of a returned
  // response without checking the status.
  if (auto bad = CheckStatus(*resp)) return Fail(*bad);
  return resp;
}

// Replaces the password in a URL's authority part and leaves the rest as it is. For
// "user:pw@host/x" the authority is "user:pw@host", with the colon at 4 and the @ at 7, so the
// result is "user:***@host/x".
std::string RedactURL(std::string_view url) {
  // The authority follows "scheme://"; libcurl reads text without a scheme
  // as starting with the authority.
  size_t start = 0;
  const size_t mark = url.find_first_of(":/?#@");
  if (mark != std::string_view::npos && mark > 0 && url.substr(mark, 3) == "://") {
    start = mark + 3;
  } else if (url.starts_with("//")) {
    start = 2;
  }
  // The authority ends at the first slash, question mark or hash, so an @ or a colon in the path
  // or query is not taken for credentials. With none of them, find_first_of returns npos and min
  // gives the end of the text.
  const size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::string_view authority = url.substr(start, end - start);
  // The last @ counts, so a password that itself contains an @ is hidden whole.
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);  // a user name only
  return std::string(url.substr(0, start + colon + 1)) + "***" + std::string(url.substr(start + at));
}

// Turns a reply outside 2xx into an error that carries ErrHTTPStatus, and gives nothing for a 2xx.
// A 404 with the body "no such item" reads "http: 404 Not Found: no such item"; an unknown code or
// a blank body just leaves out its piece.
std::optional<Error> CheckStatus(const ClientResponse& resp) {
  if (Is2xx(resp.status)) return std::nullopt;
  std::string msg = "http: " + std::to_string(resp.status);
  if (std::string_view text = StatusText(resp.status); !text.empty()) msg += " " + std::string(text);
  std::string_view snippet = strings::TrimSpace(utf8::TruncateBytes(resp.body, kStatusSnippet));
  // A server may send any bytes, so the snippet goes through Repair before it becomes part of a
  // message.
  if (!snippet.empty()) msg += ": " + utf8::Repair(snippet);
  return Error(std::move(msg), {ErrHTTPStatus});
}

}  // namespace tavik::http
