// Test-only: a writer that keeps what a handler answers, for calling a
// handler directly and for methods a real client cannot show the body of.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/http/headers.h"
#include "platform/http/response.h"

namespace tavik::http::testing {

class Recorder final : public ResponseWriter {
 public:
  Headers& header() override { return headers_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  Result<void> Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    body += data;
    return {};
  }
  Result<void> Flush() override { return {}; }
  int status() const override { return status_; }
  std::string body;

 private:
  Headers headers_;
  int status_ = 0;
};

}  // namespace tavik::http::testing
