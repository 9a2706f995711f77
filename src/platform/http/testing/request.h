// Test-only: an in-process request for calling a handler directly, as the
// server would hand it one.
//
//   auto r = http::testing::MakeRequest({.method = "PUT", .target = "/api/x", .body = R"({"a":1})",
//                                        .json = true});
//   Recorder w;
//   api.Handle(w, *r);
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/headers.h"
#include "platform/http/request.h"

namespace tavik::http::testing {

struct RequestSpec {
  std::string method = "GET";
  std::string target = "/";  // origin form, escapes as sent
  std::string body = {};     // its length is the declared one
  bool json = false;         // sends Content-Type: application/json
  Headers headers = {};
  std::string remote_addr = {};
  // Router wildcards, as a matched pattern would set them.
  std::vector<std::pair<std::string, std::string>> path_values = {};
};

// Aborts on a target the parser refuses: that is the test's own mistake,
// and a test of malformed targets calls Request::Make itself.
std::unique_ptr<Request> MakeRequest(RequestSpec spec);

}  // namespace tavik::http::testing
