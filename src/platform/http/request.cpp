/*
 * Builds a Request from its raw parts and meters the reading of its body. Make splits and decodes
 * the target once, while the query is parsed only when first asked for. Body bytes go through
 * ReadBody, which ReadAll calls in a loop, so the limit from LimitBody and the running count in
 * body_read_ hold for both ways of reading.
 */
#include "platform/http/request.h"

#include <algorithm>
#include <cstring>

namespace tavik::http {

Result<size_t> StringBody::Read(std::span<char> out) {
  // At the end of data_ this is 0, which is how a BodyReader reports that the body has ended.
  size_t n = std::min(out.size(), data_.size() - pos_);
  std::memcpy(out.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

Result<std::unique_ptr<Request>> Request::Make(RequestInit init,
                                               std::unique_ptr<BodyReader> body) {
  std::unique_ptr<Request> r(new Request());
  std::string_view target = init.target;
  // Absolute form (as sent to proxies): keep what follows the authority.
  if (size_t scheme = target.find("://"); scheme != std::string_view::npos && target[0] != '/') {
    // The search starts after "://" so that its own slashes aren't taken for the start of the
    // path.
    size_t slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  // Splitting comes before decoding, so an escaped "%3F" stays part of the path.
  size_t q = target.find('?');
  r->raw_path_ = std::string(target.substr(0, q));
  if (q != std::string_view::npos) r->raw_query_ = std::string(target.substr(q + 1));
  Result<std::string> path = PathUnescape(r->raw_path_);
  if (!path) return Fail(path.error());
  r->path_ = std::move(*path);
  r->method_ = std::move(init.method);
  r->target_ = std::move(init.target);
  r->version_ = init.version;
  r->headers_ = std::move(init.headers);
  r->remote_addr_ = std::move(init.remote_addr);
  r->connection_id_ = init.connection_id;
  r->content_length_ = init.content_length;
  r->context_ = std::move(init.context);
  // body_ is never left null here, so ReadBody can call it unchecked.
  r->body_ = body ? std::move(body) : std::make_unique<StringBody>("");
  return r;
}

const QueryValues& Request::query() const {
  // This fills a cache from a const method without a lock, so const callers must stay on one
  // thread too.
  if (!query_) query_ = ParseQuery(raw_query_);
  return *query_;
}

std::string_view Request::Query(std::string_view key) const { return QueryGet(query(), key); }

std::string_view Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_values_) {
    if (k == name) return v;
  }
  return {};
}

void Request::SetPathValue(std::string name, std::string value) {
  for (auto& [k, v] : path_values_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  path_values_.emplace_back(std::move(name), std::move(value));
}

void Request::ReplaceBody(std::unique_ptr<BodyReader> body, std::optional<int64_t> content_length) {
  body_ = body ? std::move(body) : std::make_unique<StringBody>("");
  content_length_ = content_length;
  // The count starts again for the new body, but body_limit_ stays in force.
  body_read_ = 0;
  body_done_ = false;
}

void Request::LimitBody(int64_t max) { body_limit_ = std::min(body_limit_, std::max<int64_t>(max, 0)); }

Result<size_t> Request::ReadBody(std::span<char> out) {
  // An empty `out` also yields 0, so body_done() is what tells the end of the body from it.
  if (body_done_ || out.empty()) return size_t{0};
  const int64_t allowed = body_limit_ - body_read_;
  // One byte beyond the limit tells a body that ends there from a longer one.
  size_t cap = out.size();
  if (allowed < static_cast<int64_t>(cap)) cap = static_cast<size_t>(allowed) + 1;
  Result<size_t> n = body_->Read(out.first(cap));
  if (!n) return n;
  if (*n == 0) {
    body_done_ = true;
    return size_t{0};
  }
  // With a limit of 10 and 8 bytes read, allowed is 2 and cap is 3: getting 3 bytes fails, while 2
  // pass and the next call probes with a cap of 1.
  if (static_cast<int64_t>(*n) > allowed) return Fail(ErrBodyTooLarge);
  body_read_ += static_cast<int64_t>(*n);
  return n;
}

Result<std::string> Request::ReadAll(size_t max) {
  std::string out;
  char buf[16 * 1024];
  while (true) {
    Result<size_t> n = ReadBody(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    // `max` bounds this call's result, apart from LimitBody; the bytes gathered so far are dropped
    // on failure.
    if (out.size() + *n > max) return Fail(ErrBodyTooLarge);
    out.append(buf, *n);
  }
}

}  // namespace tavik::http
