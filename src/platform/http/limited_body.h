// A request whose reply body is kept only up to a limit: a longer body is
// cut there and the transfer ended, without a failure, for callers that
// read a service's reply whole but must bound what they hold.
//
//   Result<http::LimitedResponse> r = http::DoLimited(client, req, 8 << 20, ctx);
//   if (!r) return Fail(Errorf("vlm: 请求失败: %w", r.error()));   // no reply
//   if (r->read_error) return Fail(Errorf("vlm: 读取响应: %w", *r->read_error));
//   if (!r->truncated && r->status != 200) ...
//
// Thread-safe as the Client is.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "platform/http/client.h"

namespace tavik::http {

struct LimitedResponse {
  // 0 when `truncated`: the reply was a 2xx one, which one is not known.
  int status = 0;
  // The first `limit` bytes at most. Of a reply outside 2xx, its first 4 KiB.
  std::string body;
  bool truncated = false;
  // The transfer failed after the body had begun; `body` holds what came.
  std::optional<Error> read_error;
};

// The client's Do with the body bounded by `limit` bytes. Fails (the
// client's error) only when no body arrived.
[[nodiscard]] Result<LimitedResponse> DoLimited(const Client& client, const ClientRequest& req,
                                                size_t limit, const Context& ctx = {});

}  // namespace tavik::http
