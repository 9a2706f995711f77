/*
 * Fills a RequestInit from the spec, hands it with the body to Request::Make, and sets the path
 * values on the request that comes back.
 */
#include "platform/http/testing/request.h"

#include <cstdio>
#include <cstdlib>

namespace tavik::http::testing {

std::unique_ptr<Request> MakeRequest(RequestSpec spec) {
  RequestInit init;
  init.method = std::move(spec.method);
  init.target = std::move(spec.target);
  init.headers = std::move(spec.headers);
  if (spec.json) init.headers.Set("Content-Type", "application/json");
  init.remote_addr = std::move(spec.remote_addr);
  // Taken here because the body is moved into the StringBody below.
  init.content_length = static_cast<int64_t>(spec.body.size());
  init.context = Context::Background();
  // A copy, since init is moved into Make and the failure message still needs the target.
  const std::string target = init.target;
  Result<std::unique_ptr<Request>> r = Request::Make(std::move(init), std::make_unique<StringBody>(std::move(spec.body)));
  if (!r) {
    std::fprintf(stderr, "MakeRequest: %s: %s\n", target.c_str(), r.error().message().c_str());
    std::abort();
  }
  for (auto& [name, value] : spec.path_values) (*r)->SetPathValue(std::move(name), std::move(value));
  return std::move(*r);
}

}  // namespace tavik::http::testing
