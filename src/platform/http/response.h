// The reply side of a handler, and the handler and middleware types.
//
//   void Hello(ResponseWriter& w, Request& r) {
//     w.header().Set("Content-Type", "text/plain; charset=utf-8");
//     w.WriteHeader(201);            // optional: the first Write sends 200
//     w.Write("hi\n");
//   }
//
// Headers go out with the first Write or Flush; a reply that the handler
// finishes within the writer's buffer gets a Content-Length, a longer one
// (or one flushed early) is sent chunked. Write and Flush fail once the
// client has gone; a handler may ignore that, since the request's context
// is cancelled too.
//
// A ResponseWriter belongs to the thread running its handler.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/http/headers.h"
#include "platform/http/request.h"
#include "platform/http/status.h"

namespace tavik::http {

// Writing a body where the status or method allows none (204, 304, HEAD's
// body is counted but not sent).
inline const Error ErrBodyNotAllowed =
    Error::Sentinel("http: request method or response status code does not allow body");
// Writing more than a Content-Length the handler declared.
inline const Error ErrContentLength = Error::Sentinel("http: wrote more than the declared Content-Length");
// The client went away, or the server closed the connection.
inline const Error ErrConnectionClosed = Error::Sentinel("http: connection closed");

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The reply's headers; changes after the headers went out have no effect.
  virtual Headers& header() = 0;
  // Sets the status; only the first call counts.
  virtual void WriteHeader(int status) = 0;
  // Appends to the body (sending status 200 first when none was set).
  virtual Result<void> Write(std::string_view data) = 0;
  // Sends headers and everything buffered now.
  virtual Result<void> Flush() = 0;
  // The status set so far, 0 when none.
  virtual int status() const = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;
// Wraps a handler (access checks, compression, limits).
using Middleware = std::function<Handler(Handler)>;

// `h` wrapped by `outer` first: Chain(h, {a, b}) runs a, then b, then h.
Handler Chain(Handler h, std::initializer_list<Middleware> outer);

// A plain-text error reply: "text/plain; charset=utf-8", nosniff, any
// Content-Length removed, `text` and a line feed.
void WriteError(ResponseWriter& w, std::string_view text, int status);
// 404 "404 page not found".
void NotFound(ResponseWriter& w, Request& r);
// A redirect to `url` (made absolute against the request's path when it is
// relative), with a short HTML body for GET.
void Redirect(ResponseWriter& w, Request& r, std::string_view url, int status);

}  // namespace tavik::http
