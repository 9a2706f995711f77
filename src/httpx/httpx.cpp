#include "httpx/httpx.h"

#include <algorithm>
#include <array>

#include "platform/json/parse.h"

namespace tavik::httpx::internal {

void WriteJSONText(http::ResponseWriter& w, std::string json) {
  json.push_back('\n');
  (void)w.Write(json);  // a client that went away sees a partial body
}

Result<json::Value> ReadJSONValue(http::Request& r) {
  r.LimitBody(kMaxJSONBody);
  json::StreamParser parser;
  std::array<char, 16 * 1024> buf;
  int64_t consumed = 0;
  while (!parser.done()) {
    // Never ask for bytes past the limit, so a value that ends inside it
    // is read even when the body goes on.
    const int64_t left = kMaxJSONBody - consumed;
    const size_t want = left > 0 ? static_cast<size_t>(std::min<int64_t>(left, buf.size())) : 1;
    Result<size_t> n = r.ReadBody(std::span<char>(buf.data(), want));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    consumed += static_cast<int64_t>(*n);
    Result<size_t> used = parser.Write(std::string_view(buf.data(), *n));
    if (!used) return Fail(used.error());
  }
  return parser.Finish();
}

void WriteBadBody(http::ResponseWriter& w, const Error& e) {
  http::WriteError(w, "请求体解析失败: " + e.message(), http::kStatusBadRequest);
}

}  // namespace tavik::httpx::internal
