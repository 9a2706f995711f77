/*
 * Releases, moves and reads a runtime status; a null pointer stands for success and is never
 * passed to the runtime. Check turns a C API call's return into a Result.
 */
#include "platform/ort/status.h"

#include <string>
#include <utility>

#include "platform/ort/internal/c_api.h"

namespace tavik::ort {

Status::~Status() {
  if (status_ != nullptr) internal::Fn<internal::kReleaseStatus>(api_)(status_);
}

Status::Status(Status&& other) noexcept
    : api_(other.api_), status_(std::exchange(other.status_, nullptr)) {}

Status& Status::operator=(Status&& other) noexcept {
  if (this != &other) {
    // Carries the old status off with its own api pointer and releases it when this block ends.
    Status old(std::move(*this));
    api_ = other.api_;
    status_ = std::exchange(other.status_, nullptr);
  }
  return *this;
}

ErrorCode Status::code() const {
  if (status_ == nullptr) return ErrorCode::kOk;
  return static_cast<ErrorCode>(internal::Fn<internal::kGetErrorCode>(api_)(status_));
}

std::string_view Status::message() const {
  if (status_ == nullptr) return {};
  const char* msg = internal::Fn<internal::kGetErrorMessage>(api_)(status_);
  return msg != nullptr ? std::string_view(msg) : std::string_view();
}

Error Status::ToError() const { return Error(std::string(message())); }

namespace internal {
Result<void> Check(const OrtApi* api, OrtStatus* status) {
  if (status == nullptr) return {};
  // The temporary Status lives until this statement ends, so ToError copies the message before the
  // release.
  return Fail(Status(api, status).ToError());
}
}  // namespace internal

}  // namespace tavik::ort
