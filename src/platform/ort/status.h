// The runtime's failure report (OrtStatus), owned, and its conversion into
// our Error. Most callers never see a Status: the wrappers return Result.
#pragma once

#include <string_view>

#include "base/error.h"
#include "platform/ort/types.h"

extern "C" {
struct OrtApi;
struct OrtStatus;
}

namespace tavik::ort {

// Owns one OrtStatus; null means success. Move-only, one thread at a time.
class Status {
 public:
  Status() = default;
  // Adopts `status` (may be null), which `api` made.
  Status(const OrtApi* api, OrtStatus* status) : api_(api), status_(status) {}
  ~Status();
  Status(Status&& other) noexcept;
  Status& operator=(Status&& other) noexcept;
  Status(const Status&) = delete;
  Status& operator=(const Status&) = delete;

  bool ok() const { return status_ == nullptr; }
  ErrorCode code() const;
  // "" for success; owned by the status.
  std::string_view message() const;
  // The runtime's message as it stands, for callers to wrap.
  Error ToError() const;

 private:
  const OrtApi* api_ = nullptr;
  OrtStatus* status_ = nullptr;
};

namespace internal {
// Success for a null status, else its error; the status is released.
[[nodiscard]] Result<void> Check(const OrtApi* api, OrtStatus* status);
}  // namespace internal

}  // namespace tavik::ort
