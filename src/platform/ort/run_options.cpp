/*
 * Owns one OrtRunOptions and switches its terminate flag. A moved-from object holds null, so it
 * may only be destroyed or assigned to.
 */
#include "platform/ort/run_options.h"

#include <utility>

#include "platform/ort/internal/c_api.h"
#include "platform/ort/status.h"

namespace tavik::ort {

using namespace internal;

Result<RunOptions> RunOptions::Create(const Env& env) {
  OrtRunOptions* options = nullptr;
  Result<void> r = Check(env.api(), Fn<kCreateRunOptions>(env.api())(&options));
  if (!r) return Fail(r.error());
  return RunOptions(env.api(), options);
}

RunOptions::~RunOptions() {
  if (options_ != nullptr) Fn<kReleaseRunOptions>(api_)(options_);
}

RunOptions::RunOptions(RunOptions&& other) noexcept
    : api_(other.api_), options_(std::exchange(other.options_, nullptr)) {}

RunOptions& RunOptions::operator=(RunOptions&& other) noexcept {
  if (this != &other) {
    // Released with the function table it was created from, before api_ changes.
    if (options_ != nullptr) Fn<kReleaseRunOptions>(api_)(options_);
    api_ = other.api_;
    options_ = std::exchange(other.options_, nullptr);
  }
  return *this;
}

// The runtime's terminate flag is atomic, which is why these are const.
Result<void> RunOptions::Terminate() const {
  // Runs using these options are asked to stop early. The flag stays set, so later runs with them
  // stop too until Unterminate clears it.
  return Check(api_, Fn<kRunOptionsSetTerminate>(api_)(options_));
}

Result<void> RunOptions::Unterminate() const {
  return Check(api_, Fn<kRunOptionsUnsetTerminate>(api_)(options_));
}

}  // namespace tavik::ort
