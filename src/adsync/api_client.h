// The small layer every platform provider shares: one JSON exchange with a
// fixed retry policy, the error of a non-success status, the query builder,
// and masking of tokens in transport failures.
//
//   struct Page { std::vector<Row> data; json::Value paging; };
//   Page page;
//   Result<void> r = doJSON(ctx, client, "GET", appendQuery(base + "/me/adaccounts", {"access_token", tok}), &page);
//   if (const httpStatusError* s = As<httpStatusError>(r.error())) ... s->code ...
//
// Free functions without state; safe on any number of threads.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/format.h"
#include "platform/json/record.h"
#include "platform/json/value.h"

namespace tavik::http {
class Client;
}

namespace tavik::adsync {

// A reply whose status lies outside 200–299; its text is "平台 API 返回 %d: %s".
struct httpStatusError : ErrorDetail {
  int code = 0;
  std::string body;        // the first 400 bytes, "…" when cut, trimmed
  std::string retryAfter;  // the Retry-After header as received
};

// The status error with `body` cut and trimmed as the record says.
[[nodiscard]] Error MakeStatusError(int code, std::string_view body, std::string retry_after);

// Waits `d` unless `ctx` ends first; false when it ended.
using Sleeper = std::function<bool(Duration d, const Context& ctx)>;

// Replaces the retry waits of doJSON (and of the providers' token calls)
// until the guard goes, so tests run without waiting.
class ScopedSleeperForTesting {
 public:
  explicit ScopedSleeperForTesting(Sleeper sleeper);
  ~ScopedSleeperForTesting();
  ScopedSleeperForTesting(const ScopedSleeperForTesting&) = delete;
  ScopedSleeperForTesting& operator=(const ScopedSleeperForTesting&) = delete;

 private:
  Sleeper previous_;
};

// The sleeper in effect: a real wait unless a test replaced it.
Sleeper CurrentSleeper();

// The longest body read; more is silently left unread.
inline constexpr size_t kMaxResponseBytes = size_t{32} << 20;

// One attempt. With a body (even empty) it is sent with Content-Type
// application/json; no other header is set. A 2xx body is returned whole
// (up to kMaxResponseBytes); any other status is an httpStatusError.
// Transport failures come back as the client wrote them, access tokens of
// the URL masked.
[[nodiscard]] Result<std::string> doJSONOnceRaw(const Context& ctx, const http::Client& client,
                                                std::string_view method, std::string_view url,
                                                std::optional<std::string_view> body);

// doJSONOnceRaw retried on 408, 429, 500, 502, 503 and 504 at most three
// times, waiting the larger of 1 s, 2 s, 4 s and the reply's Retry-After;
// a cancellation during a wait returns the last status error at once.
[[nodiscard]] Result<std::string> doJSONRaw(const Context& ctx, const http::Client& client,
                                            std::string_view method, std::string_view url,
                                            std::optional<std::string_view> body);

// One request the provider builds itself (its own headers), sent once. At
// most `limit` bytes of the body are kept (0: all); transport failures come
// back with the URL's tokens masked. Any status is a response.
[[nodiscard]] Result<std::pair<int, std::string>> sendOnce(const Context& ctx, const http::Client& client,
                                                           std::string_view method, std::string_view url,
                                                           const std::vector<std::pair<std::string, std::string>>& headers,
                                                           std::optional<std::string_view> body, size_t limit,
                                                           std::string* retry_after = nullptr);

// A reply body parsed for the providers: numbers keep their text (a 19-digit
// id never passes through a double), bad UTF-8 repaired.
[[nodiscard]] Result<json::Value> ParseReply(std::string_view body);

// Decodes a 2xx body into `out` (unknown keys ignored); "解析响应失败: %w".
template <typename T>
[[nodiscard]] Result<void> DecodeReply(std::string_view body, T* out) {
  if (!out) return {};
  Result<json::Value> v = ParseReply(body);
  if (!v) return Fail(Errorf("解析响应失败: %w", v.error()));
  if (Result<void> r = json::Decode(*v, *out); !r) return Fail(Errorf("解析响应失败: %w", r.error()));
  return {};
}

// One JSON exchange with retries; `out`, when given, is filled from the reply.
template <typename T>
[[nodiscard]] Result<void> doJSON(const Context& ctx, const http::Client& client, std::string_view method,
                                  std::string_view url, T* out, std::optional<std::string_view> body = {}) {
  Result<std::string> text = doJSONRaw(ctx, client, method, url, body);
  if (!text) return Fail(text.error());
  return DecodeReply(*text, out);
}
inline Result<void> doJSON(const Context& ctx, const http::Client& client, std::string_view method,
                           std::string_view url, std::nullptr_t, std::optional<std::string_view> body = {}) {
  Result<std::string> text = doJSONRaw(ctx, client, method, url, body);
  if (!text) return Fail(text.error());
  return {};
}

// The same without retries.
template <typename T>
[[nodiscard]] Result<void> doJSONOnce(const Context& ctx, const http::Client& client, std::string_view method,
                                      std::string_view url, T* out, std::optional<std::string_view> body = {}) {
  Result<std::string> text = doJSONOnceRaw(ctx, client, method, url, body);
  if (!text) return Fail(text.error());
  return DecodeReply(*text, out);
}

// The wait a Retry-After value asks for: whole seconds above 0 or an
// HTTP-date, at most 60 s; 0 when empty, unreadable, 0 or negative, or a
// date already past.
// `now` is the instant a date is measured from.
Duration parseRetryAfter(std::string_view header,
                         std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// `base` with the (key, value) pairs appended as a query: empty values
// skipped, the last of a repeated key kept, keys in byte order, Go's query
// encoding; "?" or "&" as the base needs. No pair left: `base` unchanged.
std::string appendQuery(std::string_view base, std::initializer_list<std::string_view> pairs);
std::string appendQuery(std::string_view base, const std::vector<std::pair<std::string, std::string>>& pairs);

// `err` with every token or secret value that `url`'s query carries, raw and
// percent-encoded, replaced by "***" in its text. Causes are kept, so
// cancellation and deadlines stay recognisable.
[[nodiscard]] Error MaskURLSecrets(const Error& err, std::string_view url);
// The same for given secret values.
[[nodiscard]] Error MaskSecrets(const Error& err, const std::vector<std::string>& secrets);

}  // namespace tavik::adsync
