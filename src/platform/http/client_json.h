// Typed JSON calls on the Client: the request record encoded, the reply
// decoded into a record, a non-2xx reply failing as CheckStatus says.
//
//   Result<EmbedReply> r = http::PostJSON<EmbedReply>(client, url, EmbedRequest{...}, headers, ctx);
#pragma once

#include <string_view>

#include "base/format.h"
#include "platform/http/client.h"
#include "platform/json/record.h"

namespace tavik::http {

// Sends `body` as JSON with `method` and decodes a 2xx reply into Out.
template <typename Out, typename In>
[[nodiscard]] Result<Out> SendJSONAs(const Client& client, std::string_view method, std::string_view url,
                                     const In& body, const Headers& headers = {}, const Context& ctx = {}) {
  Result<std::string> text = json::Marshal(body);
  if (!text) return Fail(text.error());
  Result<ClientResponse> resp = client.SendJSON(method, url, std::move(*text), headers, ctx);
  if (!resp) return Fail(resp.error());
  // A reply that is not ours to repair (bad UTF-8) is still read.
  Result<Out> out = json::Unmarshal<Out>(resp->body, {.allow_invalid_utf8 = true});
  if (!out) return Fail(Errorf("%s %s: decoding the reply: %w", method, Quote(RedactURL(url)), out.error()));
  return out;
}

template <typename Out, typename In>
[[nodiscard]] Result<Out> PostJSON(const Client& client, std::string_view url, const In& body,
                                   const Headers& headers = {}, const Context& ctx = {}) {
  return SendJSONAs<Out>(client, "POST", url, body, headers, ctx);
}

// GETs `url` and decodes a 2xx reply into Out.
template <typename Out>
[[nodiscard]] Result<Out> GetJSON(const Client& client, std::string_view url, const Headers& headers = {},
                                  const Context& ctx = {}) {
  ClientRequest req{.url = std::string(url), .headers = headers};
  if (!req.headers.Has("Accept")) req.headers.Set("Accept", "application/json");
  Result<ClientResponse> resp = client.Do(req, ctx);
  if (!resp) return Fail(resp.error());
  if (auto bad = CheckStatus(*resp)) return Fail(*bad);
  Result<Out> out = json::Unmarshal<Out>(resp->body, {.allow_invalid_utf8 = true});
  if (!out) return Fail(Errorf("GET %s: decoding the reply: %w", Quote(RedactURL(url)), out.error()));
  return out;
}

}  // namespace tavik::http
