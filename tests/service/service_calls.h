// The two steps most admin tests begin with: the assembled service started
// (or the test failed), and one raw request sent to it over loopback.
//
//   auto svc = MustStart({.admin_token = "s3cret"});
//   WireReply r = Do(*svc, {.method = "GET", .target = "/api/overview"});
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "platform/json/parse.h"
#include "platform/json/record.h"
#include "platform/json/value.h"
#include "tests/service/service_fixture.h"
#include "tests/service/wire_client.h"

namespace tavik::testservice {

inline std::unique_ptr<Service> MustStart(ServiceOptions options = {}) {
  auto svc = Service::Start(std::move(options));
  EXPECT_TRUE(svc.has_value()) << (svc ? "" : svc.error().message());
  return svc ? std::move(*svc) : nullptr;
}

// The request as written, with the service's own address as Host unless it
// names one.
inline WireReply Do(Service& svc, WireRequest q) {
  if (q.host.empty()) q.host = svc.addr();
  return Exchange({.from = "", .to = "127.0.0.1", .port = svc.port()}, Format(q));
}

// A reply's JSON body; an unparsable body fails the test.
inline json::Value Parsed(const WireReply& r) {
  Result<json::Value> v = json::Parse(r.body);
  EXPECT_TRUE(v.has_value()) << r.status << " " << r.body;
  return v ? std::move(*v) : json::Value();
}

// A value as compact JSON, for comparing with an expected text.
inline std::string Enc(const json::Value& v) {
  Result<std::string> s = json::Marshal(v);
  return s ? *s : "<unencodable>";
}
inline std::string Enc(const json::Value* v) { return v == nullptr ? "<absent>" : Enc(*v); }
inline std::string Quoted(std::string_view s) { return Enc(json::Value(s)); }

}  // namespace tavik::testservice
