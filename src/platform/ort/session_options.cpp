/*
 * Owns the runtime's session options handle and forwards each setting to it. Create obtains the
 * handle, the setters change it through the C api, and Session reads it when a model is opened.
 * Nothing is checked or cached here: a value the runtime rejects comes back as an error through
 * Check. A move leaves the source with a null handle, which the destructor skips.
 */
#include "platform/ort/session_options.h"

#include <utility>

#include "platform/ort/internal/c_api.h"
#include "platform/ort/status.h"

namespace tavik::ort {

using namespace internal;

Result<SessionOptions> SessionOptions::Create(const Env& env) {
  OrtSessionOptions* options = nullptr;
  Result<void> r = Check(env.api(), Fn<kCreateSessionOptions>(env.api())(&options));
  if (!r) return Fail(r.error());
  return SessionOptions(env.api(), options);
}

SessionOptions::~SessionOptions() {
  if (options_ != nullptr) Fn<kReleaseSessionOptions>(api_)(options_);
}

SessionOptions::SessionOptions(SessionOptions&& other) noexcept
    : api_(other.api_), options_(std::exchange(other.options_, nullptr)) {}

SessionOptions& SessionOptions::operator=(SessionOptions&& other) noexcept {
  // A self-move would otherwise release the handle and then keep it.
  if (this != &other) {
    if (options_ != nullptr) Fn<kReleaseSessionOptions>(api_)(options_);
    api_ = other.api_;
    options_ = std::exchange(other.options_, nullptr);
  }
  return *this;
}

Result<void> SessionOptions::SetIntraOpThreads(int n) {
  return Check(api_, Fn<kSetIntraOpNumThreads>(api_)(options_, n));
}

Result<void> SessionOptions::SetInterOpThreads(int n) {
  return Check(api_, Fn<kSetInterOpNumThreads>(api_)(options_, n));
}

Result<void> SessionOptions::SetGraphOptimizationLevel(GraphOptimizationLevel level) {
  // The cast keeps the number, so the enumerators must match the C enum's values.
  return Check(api_, Fn<kSetSessionGraphOptimizationLevel>(api_)(
                         options_, static_cast<CGraphOptimizationLevel>(level)));
}

Result<void> SessionOptions::SetExecutionMode(ExecutionMode mode) {
  return Check(api_, Fn<kSetSessionExecutionMode>(api_)(options_, static_cast<CExecutionMode>(mode)));
}

Result<void> SessionOptions::SetOptimizedModelFilePath(const std::string& path) {
  return Check(api_, Fn<kSetOptimizedModelFilePath>(api_)(options_, path.c_str()));
}

Result<void> SessionOptions::AddConfigEntry(const std::string& key, const std::string& value) {
  return Check(api_, Fn<kAddSessionConfigEntry>(api_)(options_, key.c_str(), value.c_str()));
}

}  // namespace tavik::ort
