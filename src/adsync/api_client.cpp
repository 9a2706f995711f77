/*
 * Sends requests to platform APIs, retries the failures that may pass, and turns other non-2xx
 * replies into typed errors. doJSONRaw loops over doJSONOnceRaw, reads the httpStatusError carried
 * by a failure and waits through the current sleeper; sendOnce is the separate path that hands any
 * status to its caller. Transport errors on both paths pass through MaskURLSecrets, which collects
 * credential values from the URL's query and lets MaskSecrets rewrite the error tree. The sleeper
 * is the one piece of mutable shared state, read and swapped under sleeper_mu.
 */
#include "adsync/api_client.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "platform/http/client.h"
#include "platform/http/http_date.h"
#include "platform/http/url.h"
#include "platform/json/parse.h"

namespace tavik::adsync {
namespace {

constexpr size_t kStatusBodyBytes = 400;
constexpr int kMaxRetries = 3;
// Caps only the wait a server asks for; the loop's own backoff ends at 4 s, so no single wait
// exceeds this.
constexpr auto kMaxRetryAfter = std::chrono::seconds(60);

// Ends a 2xx transfer once the read limit is reached; not a failure.
const Error kBodyLimitReached = Error::Sentinel("adsync: body limit reached");

// Nobody notifies this condition variable and its predicate is constantly false, so only the time
// limit or the context's stop token ends the wait. If the deadline falls first, it waits just that
// long and returns false: with 5 s left, a 30 s wait ends after 5 s and no further attempt is
// made.
bool RealSleep(Duration d, const Context& ctx) {
  std::mutex m;
  std::unique_lock lock(m);
  std::condition_variable_any cv;
  auto until = Context::Clock::now() + d;
  if (auto dl = ctx.deadline(); dl && *dl < until) {
    cv.wait_until(lock, ctx.token(), *dl, [] { return false; });
    return false;
  }
  cv.wait_until(lock, ctx.token(), until, [] { return false; });
  // The wait's own result is false either way, so the context has to tell a full wait from a
  // cancelled one.
  return !ctx.Done();
}

std::mutex sleeper_mu;  // guards sleeper()
// Returns a reference into the shared static, so callers must hold sleeper_mu for as long as they
// use it.
Sleeper& sleeper() {
  static Sleeper s = RealSleep;
  return s;
}

bool Retryable(int code) {
  return code == 408 || code == 429 || code == 500 || code == 502 || code == 503 || code == 504;
}

// Keys whose values are credentials wherever a platform puts them in a URL.
bool SecretKey(std::string_view key) {
  // Matches by substring on the lowercased key, so Access_Token and client_secret both count.
  std::string k = strings::AsciiLower(key);
  return k.find("token") != std::string::npos || k.find("secret") != std::string::npos;
}

}  // namespace

Error MakeStatusError(int code, std::string_view body, std::string retry_after) {
  std::string text;
  // The cut counts bytes and comes before the trim: 500 bytes that start with 10 spaces leave 390
  // bytes of text plus the ellipsis.
  if (body.size() > kStatusBodyBytes) {
    text.assign(body.substr(0, kStatusBodyBytes));
    text += "…";
  } else {
    text.assign(body);
  }
  text = std::string(strings::TrimSpace(text));
  // The record travels inside the Error, which is how doJSONRaw gets back the code and the
  // Retry-After text.
  auto detail = std::make_shared<httpStatusError>();
  detail->code = code;
  detail->body = text;
  detail->retryAfter = std::move(retry_after);
  return Error(Sprintf("平台 API 返回 %d: %s", code, text), std::move(detail));
}

// Each guard restores what it found, so nested guards must end in reverse order of creation.
ScopedSleeperForTesting::ScopedSleeperForTesting(Sleeper s) {
  std::lock_guard lock(sleeper_mu);
  previous_ = std::exchange(sleeper(), std::move(s));
}

ScopedSleeperForTesting::~ScopedSleeperForTesting() {
  std::lock_guard lock(sleeper_mu);
  sleeper() = std::move(previous_);
}

// Returns a copy so that the wait runs after the lock is released; otherwise one waiting thread
// would hold up the others.
Sleeper CurrentSleeper() {
  std::lock_guard lock(sleeper_mu);
  return sleeper();
}

Result<std::string> doJSONOnceRaw(const Context& ctx, const http::Client& client, std::string_view method,
                                  std::string_view url, std::optional<std::string_view> body) {
  http::ClientRequest req{.method = std::string(method), .url = std::string(url)};
  if (body) {
    req.body = std::string(*body);
    req.headers.Set("Content-Type", "application/json");
  } else {
    // An empty field keeps libcurl from typing a body-less POST as a form.
    req.headers.Set("Content-Type", "");
  }
  std::string got;
  auto sink = [&](std::string_view chunk) -> Result<void> {
    // Cannot underflow: got never grows past the limit, and the sink fails as soon as it is
    // reached.
    const size_t room = kMaxResponseBytes - got.size();
    got.append(chunk.substr(0, room));
    if (got.size() >= kMaxResponseBytes) return Fail(kBodyLimitReached);
    return {};
  };
  Result<http::ClientResponse> resp = client.DoStream(req, sink, ctx);
  if (!resp) {
    // Reaching the limit arrives as a transfer error, yet the bytes gathered so far are the
    // result, so this test must come first.
    if (Is(resp.error(), kBodyLimitReached)) return got;
    return Fail(MaskURLSecrets(resp.error(), url));
  }
  if (resp->status >= 200 && resp->status <= 299) return got;
  return Fail(MakeStatusError(resp->status, resp->body, std::string(resp->headers.Get("Retry-After"))));
}

Result<std::string> doJSONRaw(const Context& ctx, const http::Client& client, std::string_view method,
                              std::string_view url, std::optional<std::string_view> body) {
  Duration backoff = std::chrono::seconds(1);
  for (int retries = 0;; ++retries) {
    Result<std::string> r = doJSONOnceRaw(ctx, client, method, url, body);
    if (r) return r;
    const httpStatusError* status = As<httpStatusError>(r.error());
    if (!status || !Retryable(status->code) || retries >= kMaxRetries) return r;
    // With Retry-After 3 on each reply the waits are 3, 3 and 4 s, because the backoff doubles to
    // 1, 2, 4 even when the header wins.
    Duration wait = std::max(backoff, parseRetryAfter(status->retryAfter));
    if (!CurrentSleeper()(wait, ctx)) return r;
    backoff *= 2;
  }
}

Result<std::pair<int, std::string>> sendOnce(const Context& ctx, const http::Client& client, std::string_view method,
                                             std::string_view url,
                                             const std::vector<std::pair<std::string, std::string>>& headers,
                                             std::optional<std::string_view> body, size_t limit,
                                             std::string* retry_after) {
  http::ClientRequest req{.method = std::string(method), .url = std::string(url)};
  for (const auto& [k, v] : headers) req.headers.Set(k, v);
  if (body) req.body = std::string(*body);
  Result<http::ClientResponse> resp = client.Do(req, ctx);
  if (!resp) return Fail(MaskURLSecrets(resp.error(), url));
  // Trims after Do has returned, so the limit bounds what the caller gets, not what is
  // transferred.
  if (limit > 0 && resp->body.size() > limit) resp->body.resize(limit);
  // Written only when a response arrived; after a transport failure the caller's string is
  // untouched.
  if (retry_after) *retry_after = std::string(resp->headers.Get("Retry-After"));
  return std::pair<int, std::string>{resp->status, std::move(resp->body)};
}

Result<json::Value> ParseReply(std::string_view body) {
  return json::Parse(body, {.allow_invalid_utf8 = true, .keep_number_text = true});
}

Duration parseRetryAfter(std::string_view header, std::chrono::system_clock::time_point now) {
  std::string_view s = strings::TrimSpace(header);
  if (s.empty()) return Duration::zero();
  bool digits = true;
  // A sign or a decimal point makes the value a date candidate, so "-5" and "1.5" fail there and
  // give zero.
  for (char c : s) digits = digits && c >= '0' && c <= '9';
  if (digits) {
    // Long digit runs only matter up to the cap.
    if (s.size() > 6) return kMaxRetryAfter;
    // At most six digits remain, so n cannot overflow.
    int64_t n = 0;
    for (char c : s) n = n * 10 + (c - '0');
    if (n > 0) return std::min<Duration>(std::chrono::seconds(n), kMaxRetryAfter);
    return Duration::zero();
  }
  std::optional<http::SysSeconds> at = http::ParseHTTPDate(s);
  if (!at) return Duration::zero();
  // Compared in whole seconds first: a date a few centuries ahead is beyond
  // what the clock's nanoseconds hold.
  const auto whole = *at - std::chrono::floor<std::chrono::seconds>(now);
  if (whole > kMaxRetryAfter) return kMaxRetryAfter;
  // whole is measured from now rounded down, so the exact difference is left to the clamp near
  // zero. With now 0.4 s into its second and a date 10 whole seconds ahead, the wait is 9.6 s.
  if (whole < std::chrono::seconds(-1)) return Duration::zero();
  return std::clamp<Duration>(std::chrono::duration_cast<Duration>(*at - now), Duration::zero(), kMaxRetryAfter);
}

std::string appendQuery(std::string_view base, const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::map<std::string, std::string> kept;  // byte order, last value wins
  for (const auto& [k, v] : pairs) {
    // Skipped before the map is touched, so a later empty value does not erase an earlier one: a=1
    // then a="" yields a=1.
    if (v.empty()) continue;
    kept[k] = v;
  }
  if (kept.empty()) return std::string(base);
  std::string out(base);
  out.push_back(base.find('?') == std::string_view::npos ? '?' : '&');
  bool first = true;
  for (const auto& [k, v] : kept) {
    if (!first) out.push_back('&');
    first = false;
    out += http::QueryEscape(k);
    out.push_back('=');
    out += http::QueryEscape(v);
  }
  return out;
}

std::string appendQuery(std::string_view base, std::initializer_list<std::string_view> pairs) {
  std::vector<std::pair<std::string, std::string>> list;
  const std::string_view* p = pairs.begin();
  // Stops before an unpaired last key: {"a", "1", "b"} gives only a=1.
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) list.emplace_back(std::string(p[i]), std::string(p[i + 1]));
  return appendQuery(base, list);
}

namespace {

// Replaces in list order, so the caller must put longer forms first.
std::string MaskText(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& s : secrets) {
    if (!s.empty()) text = strings::ReplaceAll(text, s, "***");
  }
  return text;
}

// An empty string is found in any text, so it must be skipped or every message would count as a
// hit.
bool Contains(std::string_view text, const std::vector<std::string>& secrets) {
  return std::any_of(secrets.begin(), secrets.end(),
                     [&](const std::string& s) { return !s.empty() && text.find(s) != std::string_view::npos; });
}

bool ChainContains(const Error& err, const std::vector<std::string>& secrets, int depth = 0) {
  if (depth > 100) return false;
  if (Contains(err.message(), secrets)) return true;
  return std::any_of(err.causes().begin(), err.causes().end(),
                     [&](const Error& c) { return ChainContains(c, secrets, depth + 1); });
}

// Rebuilds only the nodes on a path to a secret, from their masked text and masked causes. A
// wrapper quoting the URL is replaced while a deadline sentinel beneath it stays the same, so Is
// still finds it.
Error MaskNode(const Error& err, const std::vector<std::string>& secrets, int depth = 0) {
  // Nodes that hold no secret keep their identity (sentinels, OS codes).
  if (depth > 100 || !ChainContains(err, secrets)) return err;
  std::vector<Error> causes;
  causes.reserve(err.causes().size());
  for (const Error& c : err.causes()) causes.push_back(MaskNode(c, secrets, depth + 1));
  return Error(MaskText(err.message(), secrets), std::move(causes));
}

}  // namespace

Error MaskSecrets(const Error& err, const std::vector<std::string>& secrets) {
  // A message may show a value in any of three spellings: "tok en" can also appear as "tok+en" or
  // "tok%20en".
  std::vector<std::string> forms;
  for (const std::string& s : secrets) {
    if (s.empty()) continue;
    forms.push_back(s);
    forms.push_back(http::QueryEscape(s));
    forms.push_back(http::PathEscape(s));
  }
  // Longer forms first, so an escaped form is not half-replaced by a raw one.
  std::sort(forms.begin(), forms.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
  return MaskNode(err, forms);
}

Error MaskURLSecrets(const Error& err, std::string_view url) {
  size_t q = url.find('?');
  if (q == std::string_view::npos) return err;
  std::string_view query = url.substr(q + 1);
  if (size_t hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  std::vector<std::string> secrets;
  for (std::string_view piece : strings::Split(query, "&")) {
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = piece.substr(0, eq);
    std::string_view raw = piece.substr(eq + 1);
    // Decoded first so that a key written as access%5Ftoken is still recognised; a key that cannot
    // be decoded is judged as it stands.
    Result<std::string> k = http::QueryUnescape(key);
    if (!SecretKey(k ? *k : std::string(key))) continue;
    // The raw spelling is kept as well because encoding the decoded value again need not reproduce
    // it: %2f would come back as %2F.
    secrets.emplace_back(raw);
    if (Result<std::string> v = http::QueryUnescape(raw)) secrets.push_back(*v);
  }
  return MaskSecrets(err, secrets);
}

}  // namespace tavik::adsync
