/*
 * Creates the runtime's environment and ties its release to the lifetime of an Env. Create gets
 * the allocator and the CPU memory info first and the environment last, so an early failure has no
 * environment to release. A moved-from Env holds null, which the destructor and assignment check
 * before releasing.
 */
#include "platform/ort/env.h"

#include <utility>

#include "platform/ort/internal/c_api.h"
#include "platform/ort/status.h"

namespace tavik::ort {

using namespace internal;

Result<Env> Env::Create(const Library& lib, LoggingLevel level, const std::string& log_id) {
  const OrtApi* api = lib.api();
  OrtAllocator* allocator = nullptr;
  if (Result<void> r = Check(api, Fn<kGetAllocatorWithDefaultOptions>(api)(&allocator)); !r) {
    return Fail(r.error());
  }
  Result<MemoryInfo> cpu = MemoryInfo::Cpu(lib);
  if (!cpu) return Fail(cpu.error());
  OrtEnv* env = nullptr;
  Result<void> r = Check(
      api, Fn<kCreateEnv>(api)(static_cast<CLoggingLevel>(level), log_id.c_str(), &env));
  if (!r) return Fail(r.error());
  return Env(lib, env, std::move(*cpu), allocator);
}

Env::~Env() {
  if (env_ != nullptr) Fn<kReleaseEnv>(api())(env_);
}

Env::Env(Env&& other) noexcept
    : lib_(other.lib_),
      env_(std::exchange(other.env_, nullptr)),
      cpu_(std::move(other.cpu_)),
      allocator_(other.allocator_) {}

Env& Env::operator=(Env&& other) noexcept {
  if (this != &other) {
    // Has to come before lib_ is replaced, because api() reads the function table through lib_.
    if (env_ != nullptr) Fn<kReleaseEnv>(api())(env_);
    lib_ = other.lib_;
    env_ = std::exchange(other.env_, nullptr);
    cpu_ = std::move(other.cpu_);
    allocator_ = other.allocator_;
  }
  return *this;
}

}  // namespace tavik::ort
