/*
 * Turns a handler's calls into the bytes of an HTTP/1.x reply. Write gathers body bytes in a
 * buffer; if the handler ends before it fills or is flushed, Finish sends head and body together
 * with an exact length. Otherwise Send puts the head out early, and a body of undeclared length
 * follows in chunks, or runs until the connection closes for clients older than 1.1. BuildHead
 * settles the framing and sets committed_, after which header changes have no effect. A failed
 * send sets failed_, which refuses later writes and makes Finish end the connection.
 */
#include "platform/http/internal/server_response.h"

#include <array>
#include <charconv>
#include <chrono>

#include "platform/http/http_date.h"
#include "platform/http/mime.h"
#include "platform/http/status.h"

namespace tavik::http::internal {

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds capitals onto small letters, 'A' (0x41) to 'a' (0x61), and brings no
  // other character into the range.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

namespace {

// A line break in a value would start a header of the caller's choosing.
void AppendValue(std::string& out, std::string_view v) {
  for (char c : v) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

// Formats the date at most once a second per thread, without a lock. The reference is to
// thread-local text that a later call on the same thread may rewrite.
const std::string& CachedDate() {
  thread_local std::chrono::sys_seconds last{};
  thread_local std::string text;
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  if (now != last || text.empty()) {
    last = now;
    text = FormatHTTPDate(now);
  }
  return text;
}

std::string ChunkHeader(size_t n) {
  char buf[24];
  // Two bytes are held back for the line break; a 64-bit size needs at most 16 hex digits. For 300
  // the result is "12c" and the break.
  auto res = std::to_chars(buf, buf + sizeof buf - 2, n, 16);
  *res.ptr++ = '\r';
  *res.ptr++ = '\n';
  return std::string(buf, res.ptr);
}

}  // namespace

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsTokenChar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

void ServerResponse::WriteHeader(int status) {
  // The first accepted status stands; later calls are ignored.
  if (status_ != 0 || committed_) return;
  if (status < 200 || status > 999) return;  // interim replies are not offered
  status_ = status;
  std::string_view cl = header_.Get("Content-Length");
  if (!cl.empty()) {
    int64_t n = -1;
    auto res = std::from_chars(cl.data(), cl.data() + cl.size(), n);
    // The whole value must be a number: "12a" or "-1" loses the header, and the reply is framed as
    // if no length had been declared.
    if (res.ec == std::errc() && res.ptr == cl.data() + cl.size() && n >= 0) {
      declared_ = n;
    } else {
      header_.Del("Content-Length");
    }
  }
}

std::string ServerResponse::BuildHead(bool final) {
  const int code = status_;
  const bool body_ok = StatusAllowsBody(code);
  // The framing is decided below, so a handler's own Transfer-Encoding must not contradict it.
  header_.Del("Transfer-Encoding");
  if (!body_ok) {
    header_.Del("Content-Length");
    declared_.reset();
  }
  if (body_ok && !header_.Has("Content-Type") && !buf_.empty()) {
    header_.Set("Content-Type", DetectContentType(buf_));
  }
  if (!header_.Has("Date")) header_.Set("Date", CachedDate());
  if (final) {
    // With final set, buf_ is the whole body. For HEAD it stays empty, so the length comes from
    // written_; if nothing was written, none is claimed, since the matching GET may well have a
    // body.
    if (body_ok && !declared_ && !(facts_.head && written_ == 0)) {
      header_.Set("Content-Length", std::to_string(facts_.head ? written_ : static_cast<int64_t>(buf_.size())));
    }
  } else if (body_ok && !declared_ && !facts_.head) {
    if (facts_.version >= 11) {
      chunked_ = true;
      header_.Set("Transfer-Encoding", "chunked");
    } else {
      close_ = true;  // the end of the body is the end of the connection
    }
  }
  // A refused request's body is not worth reading: whoever was refused may
  // be sending it a byte at a time to hold the connection.
  const bool refused = code == kStatusUnauthorized || code == kStatusForbidden;
  if (!facts_.keep_alive || sink_.Closing() || HasToken(header_.Get("Connection"), "close") ||
      (refused && sink_.BodyPending())) {
    close_ = true;
  }
  if (close_) {
    header_.Set("Connection", "close");
  } else if (facts_.version < 11) {
    header_.Set("Connection", "keep-alive");
  }

  size_t size = 32;
  for (const Headers::Field& f : header_) size += f.name.size() + f.value.size() + 4;
  std::string head;
  head.reserve(size);
  head += "HTTP/1.1 ";
  head += std::to_string(code);
  head += ' ';
  head += StatusText(code);
  head += "\r\n";
  for (const Headers::Field& f : header_) {
    // A name that is no token, say one with a space or line break, would garble the head, so its
    // field is dropped.
    if (!IsToken(f.name)) continue;
    head += f.name;
    head += ": ";
    AppendValue(head, f.value);
    head += "\r\n";
  }
  head += "\r\n";
  committed_ = true;
  return head;
}

Result<void> ServerResponse::Send(std::string_view extra) {
  std::string head;
  // Must come before the chunk header, because BuildHead decides chunked_.
  if (!committed_) head = BuildHead(false);
  std::array<std::string_view, 5> pieces;
  size_t n = 0;
  if (!head.empty()) pieces[n++] = head;
  const size_t body = buf_.size() + extra.size();
  std::string chunk_header;
  // A chunk of size zero would end the body, so a flush with nothing buffered sends the head
  // alone.
  if (chunked_ && body > 0) {
    chunk_header = ChunkHeader(body);
    pieces[n++] = chunk_header;
  }
  if (!buf_.empty()) pieces[n++] = buf_;
  if (!extra.empty()) pieces[n++] = extra;
  if (chunked_ && body > 0) pieces[n++] = "\r\n";
  if (n == 0) return {};
  // The pieces are views of locals and buf_, so buf_ may be cleared only after this returns.
  Result<void> r = sink_.Send(std::span<const std::string_view>(pieces.data(), n));
  buf_.clear();
  if (!r) failed_ = true;
  return r;
}

Result<void> ServerResponse::Write(std::string_view data) {
  if (failed_) return Fail(ErrConnectionClosed);
  if (status_ == 0) WriteHeader(kStatusOK);
  if (!StatusAllowsBody(status_)) return Fail(ErrBodyNotAllowed);
  if (data.empty()) return {};
  // Refuses the whole piece before counting it: with 10 declared and 8 written, 3 more bytes fail
  // and written_ stays 8.
  if (declared_ && written_ + static_cast<int64_t>(data.size()) > *declared_) {
    return Fail(ErrContentLength);
  }
  // Counted before the HEAD return, so that BuildHead can still state the length.
  written_ += static_cast<int64_t>(data.size());
  if (facts_.head) return {};
  if (buf_.size() + data.size() < kBufferSize) {
    buf_.append(data);
    return {};
  }
  return Send(data);
}

Result<void> ServerResponse::Flush() {
  if (failed_) return Fail(ErrConnectionClosed);
  if (status_ == 0) WriteHeader(kStatusOK);
  if (committed_ && buf_.empty()) return {};
  return Send({});
}

void ServerResponse::Finish() {
  if (failed_) {
    sink_.Finish({}, false);
    return;
  }
  if (status_ == 0) WriteHeader(kStatusOK);
  std::string last;
  if (!committed_) {
    last = BuildHead(true);
    last += buf_;
  } else if (chunked_) {
    if (!buf_.empty()) {
      last = ChunkHeader(buf_.size());
      last += buf_;
      last += "\r\n";
    }
    last += "0\r\n\r\n";
  } else {
    last = std::move(buf_);
  }
  buf_.clear();
  // A body shorter than its declared length leaves the client waiting for
  // the rest; only closing tells it otherwise.
  const bool short_body = declared_ && written_ < *declared_ && !facts_.head;
  sink_.Finish(std::move(last), !close_ && !short_body);
}

void ServerResponse::Abort() {
  if (committed_ || failed_) {
    failed_ = true;
    return;
  }
  // Everything the handler set goes, including status_, since WriteHeader would ignore the 500
  // while an earlier status stood.
  header_.Clear();
  buf_.clear();
  status_ = 0;
  written_ = 0;
  declared_.reset();
  WriteError(*this, "500 Internal Server Error", kStatusInternalServerError);
}

}  // namespace tavik::http::internal
