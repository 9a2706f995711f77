// The JSON reply and request-body helpers of every HTTP handler.
//
//   void HandleFolders(http::ResponseWriter& w, http::Request& r) {
//     AddFolderRequest req;
//     if (!httpx::ReadJSON(w, r, req)) return;     // 400 already answered
//     w.WriteHeader(201);
//     httpx::WriteJSON(w, FolderReply{...});
//   }
//
// Both keep no state: any handler thread may use them at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/json/record.h"
#include "platform/json/value.h"

namespace tavik::httpx {

inline constexpr std::string_view kJSONContentType = "application/json; charset=utf-8";
// Request bodies read by ReadJSON stop here.
inline constexpr int64_t kMaxJSONBody = 1 << 20;

namespace internal {
// Sends `json` (without its final line feed) as the reply.
void WriteJSONText(http::ResponseWriter& w, std::string json);
// The first JSON value of the body, read through a 1 MiB limit.
[[nodiscard]] Result<json::Value> ReadJSONValue(http::Request& r);
void WriteBadBody(http::ResponseWriter& w, const Error& e);
}  // namespace internal

// Replies with `value` as JSON and a line feed, Content-Type
// "application/json; charset=utf-8" (replacing any set before). The
// status is the handler's, 200 when it set none. A value that cannot be
// encoded (a NaN) writes nothing; nothing is reported.
template <typename T>
void WriteJSON(http::ResponseWriter& w, const T& value) {
  w.header().Set("Content-Type", kJSONContentType);
  // <, > and & as escapes, as the replies have always been written.
  Result<std::string> text = json::Marshal(value, {.escape_html = true});
  if (!text) return;
  internal::WriteJSONText(w, std::move(*text));
}

// Decodes the first JSON value of the request body into `target` (keys it
// does not know are ignored; what follows the value is not examined). On
// any failure (malformed JSON, a wrong type, more than 1 MiB needed for
// the value, an empty body) it answers 400 with the text
// "请求体解析失败: " and the failure, and returns false: the handler must
// then return without writing anything else.
template <typename T>
[[nodiscard]] bool ReadJSON(http::ResponseWriter& w, http::Request& r, T& target) {
  Result<json::Value> v = internal::ReadJSONValue(r);
  if (!v) {
    internal::WriteBadBody(w, v.error());
    return false;
  }
  if (Result<void> d = json::Decode(*v, target); !d) {
    internal::WriteBadBody(w, d.error());
    return false;
  }
  return true;
}

}  // namespace tavik::httpx
