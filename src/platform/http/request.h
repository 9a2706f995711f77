// One HTTP request as a handler sees it: method, target, headers, the
// peer's address, a body to read and a context that ends when the client
// goes away, the server shuts down or the handler returns.
//
//   void Handle(ResponseWriter& w, Request& r) {
//     std::string id(r.PathValue("id"));
//     Result<std::string> body = r.ReadAll(1 << 20);
//     if (r.context().Cancelled()) return;
//   }
//
// A Request belongs to the thread running its handler (thread-compatible);
// only its context may be watched from elsewhere.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/http/headers.h"
#include "platform/http/url.h"

namespace tavik::http {

// Reading past a limit set with Request::LimitBody.
inline const Error ErrBodyTooLarge = Error::Sentinel("http: request body too large");

// The source of a request body.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Up to out.size() bytes; 0 once the body has ended.
  [[nodiscard]] virtual Result<size_t> Read(std::span<char> out) = 0;
};

// A body held in memory, for requests made in process.
class StringBody final : public BodyReader {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  [[nodiscard]] Result<size_t> Read(std::span<char> out) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

struct RequestInit {
  std::string method;
  std::string target;  // origin form "/path?query" as sent
  int version = 11;    // 10 or 11
  Headers headers;
  std::string remote_addr;  // "127.0.0.1:5000" or "[::1]:5000"
  std::optional<int64_t> content_length;
  Context context;
  uint64_t connection_id = 0;  // see Request::connection_id
};

class Request {
 public:
  // Fails when the target's path has a malformed escape.
  [[nodiscard]] static Result<std::unique_ptr<Request>> Make(RequestInit init,
                                                             std::unique_ptr<BodyReader> body);

  const std::string& method() const { return method_; }
  const std::string& target() const { return target_; }
  // The path decoded ("/a b"), and as sent ("/a%20b").
  const std::string& path() const { return path_; }
  const std::string& raw_path() const { return raw_path_; }
  const std::string& raw_query() const { return raw_query_; }
  int version() const { return version_; }
  const Headers& headers() const { return headers_; }
  Headers& headers() { return headers_; }
  std::string_view Header(std::string_view name) const { return headers_.Get(name); }
  std::string_view host() const { return headers_.Get("Host"); }
  const std::string& remote_addr() const { return remote_addr_; }
  // The connection it came on, a number no other connection of its server
  // has had; 0 for a request made in process.
  uint64_t connection_id() const { return connection_id_; }
  // Lets a test listener present its requests as coming from elsewhere.
  void SetRemoteAddrForTesting(std::string addr) { remote_addr_ = std::move(addr); }
  // The declared length; nothing when unknown (chunked).
  std::optional<int64_t> content_length() const { return content_length_; }
  const Context& context() const { return context_; }
  // Replaces the context, for a handler that must outlive its client.
  void SetContext(Context ctx) { context_ = std::move(ctx); }

  // Query parameters, parsed on first use.
  const QueryValues& query() const;
  // The first value of a query parameter, or "".
  std::string_view Query(std::string_view key) const;

  // Values of the pattern's wildcards, set by the router.
  std::string_view PathValue(std::string_view name) const;
  void SetPathValue(std::string name, std::string value);
  // The pattern that matched, "" before routing.
  const std::string& pattern() const { return pattern_; }
  void set_pattern(std::string p) { pattern_ = std::move(p); }

  // Reading fails with ErrBodyTooLarge once more than `max` bytes in all
  // were asked for; a lower earlier limit stays.
  void LimitBody(int64_t max);
  int64_t body_limit() const { return body_limit_; }
  // Up to out.size() bytes of the body; 0 at its end.
  [[nodiscard]] Result<size_t> ReadBody(std::span<char> out);
  // The rest of the body; fails with ErrBodyTooLarge past `max` bytes.
  [[nodiscard]] Result<std::string> ReadAll(size_t max = std::numeric_limits<size_t>::max());
  // True once the body has been read to its end.
  bool body_done() const { return body_done_; }
  // A new body in place of the one that arrived (nothing of which has been
  // read), with its declared length.
  void ReplaceBody(std::unique_ptr<BodyReader> body, std::optional<int64_t> content_length);

 private:
  Request() = default;

  std::string method_;
  std::string target_;
  std::string path_;
  std::string raw_path_;
  std::string raw_query_;
  int version_ = 11;
  Headers headers_;
  std::string remote_addr_;
  uint64_t connection_id_ = 0;
  std::optional<int64_t> content_length_;
  Context context_;
  std::string pattern_;
  std::vector<std::pair<std::string, std::string>> path_values_;
  mutable std::optional<QueryValues> query_;
  std::unique_ptr<BodyReader> body_;
  int64_t body_limit_ = std::numeric_limits<int64_t>::max();
  int64_t body_read_ = 0;
  bool body_done_ = false;
};

}  // namespace tavik::http
