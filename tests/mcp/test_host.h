// The MCP layer as the service mounts it (the "tavik" server behind the host
// guard at /mcp, on loopback), with tools made for testing clients against
// it: the real SDK client, the conformance runner and the benchmarks.
//
//   auto host = TestHost::Start({.sse = true});
//   std::string url = (*host)->url();     // "http://127.0.0.1:41234/mcp"
//
// Tools, in this order:
//   add                   {a, b} -> {sum}, typed
//   fail                  a handler error, "故意失败"
//   picture               {path} -> the file's bytes as an image item, typed
//   wrong_output          a raw tool whose result breaks its output schema
//   broken_output         a typed tool whose result breaks its output schema
//   wait                  waits for its cancellation (at most 20 s)
//   stats                 {running, cancelled} of the wait tool
//   test_simple_text, test_image_content, test_error_handling
//                         the tools the conformance scenarios call
//
// Thread-safe; Shutdown (or destruction) stops serving.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/duration.h"
#include "base/error.h"

namespace tavik::testhost {

struct TestHostOptions {
  std::string addr = "127.0.0.1:0";
  bool sse = false;        // replies as text/event-stream
  bool allow_get = true;   // the GET stream; false: 405
  Duration idle_timeout = std::chrono::minutes(30);
};

class TestHost {
 public:
  [[nodiscard]] static Result<std::unique_ptr<TestHost>> Start(TestHostOptions options);
  ~TestHost();
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  std::string url() const;
  uint16_t port() const;
  void Shutdown();

  struct Impl;

 private:
  explicit TestHost(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavik::testhost
