// The ResponseWriter of a server connection: buffers the first bytes so
// that short replies carry a Content-Length, frames longer ones as chunks,
// and hands bytes to the connection through a ResponseSink. Used by the
// handler's thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/http/response.h"

namespace tavik::http::internal {

// A token of HTTP (RFC 9110 5.6.2): one or more tchar, as header names and
// transfer codings are.
bool IsToken(std::string_view s);
// One tchar.
bool IsTokenChar(unsigned char c);

class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // Writes the pieces in order and returns once they are sent.
  [[nodiscard]] virtual Result<void> Send(std::span<const std::string_view> pieces) = 0;
  // Queues the last bytes and returns; keep_alive false ends the connection.
  virtual void Finish(std::string last, bool keep_alive) = 0;
  // True once the connection will end after this reply (server shutdown).
  virtual bool Closing() const = 0;
  // True while the request's body has not been read to its end.
  virtual bool BodyPending() const { return false; }
};

struct RequestFacts {
  bool head = false;
  int version = 11;
  bool keep_alive = true;  // what the client asked for
};

class ServerResponse final : public ResponseWriter {
 public:
  // Replies up to this size go out in one piece with a Content-Length.
  static constexpr size_t kBufferSize = 32 * 1024;

  // Room for the usual few fields, so that setting them grows nothing.
  ServerResponse(ResponseSink& sink, RequestFacts facts) : sink_(sink), facts_(facts) { header_.Reserve(6); }

  Headers& header() override { return header_; }
  void WriteHeader(int status) override;
  Result<void> Write(std::string_view data) override;
  Result<void> Flush() override;
  int status() const override { return status_; }

  // After the handler returned: sends what is left.
  void Finish();
  // After the handler threw: a 500 if nothing went out yet, else the
  // connection is cut so the client sees a truncated reply.
  void Abort();

 private:
  std::string BuildHead(bool final);
  Result<void> Send(std::string_view extra);

  ResponseSink& sink_;
  const RequestFacts facts_;
  Headers header_;
  int status_ = 0;
  bool committed_ = false;  // the head went out
  bool chunked_ = false;
  bool close_ = false;      // the connection ends after this reply
  bool failed_ = false;
  std::optional<int64_t> declared_;  // Content-Length the handler set
  int64_t written_ = 0;
  std::string buf_;
};

}  // namespace tavik::http::internal
