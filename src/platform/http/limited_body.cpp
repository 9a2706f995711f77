#include "platform/http/limited_body.h"

#include <utility>

namespace tavik::http {
namespace {

// Ends the transfer at the limit; never reaches a caller.
const Error kLimitReached = Error::Sentinel("http: body limit reached");

}  // namespace

Result<LimitedResponse> DoLimited(const Client& client, const ClientRequest& req, size_t limit,
                                  const Context& ctx) {
  LimitedResponse out;
  bool body_began = false;
  auto keep = [&](std::string_view chunk) -> Result<void> {
    body_began = true;
    const size_t room = limit - out.body.size();
    if (chunk.size() > room) {
      out.body.append(chunk.substr(0, room));
      out.truncated = true;
      return Fail(kLimitReached);
    }
    out.body.append(chunk);
    return {};
  };
  // Only 2xx bodies reach the sink; the client keeps the start of others.
  Result<ClientResponse> resp = client.DoStream(req, keep, ctx);
  if (!resp) {
    if (out.truncated) return out;
    if (!body_began) return Fail(resp.error());
    out.read_error = resp.error();
    return out;
  }
  out.status = resp->status;
  if (resp->status < 200 || resp->status >= 300) out.body = std::move(resp->body);
  return out;
}

}  // namespace tavik::http
