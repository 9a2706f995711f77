/*
 * Makes and releases the runtime's description of plain CPU memory, with a null info_ marking an
 * object that was moved from and has nothing to release.
 */
#include "platform/ort/memory_info.h"

#include <utility>

#include "platform/ort/internal/c_api.h"
#include "platform/ort/status.h"

namespace tavik::ort {

using namespace internal;

Result<MemoryInfo> MemoryInfo::Cpu(const Library& lib) {
  OrtMemoryInfo* info = nullptr;
  Result<void> r = Check(lib.api(), Fn<kCreateCpuMemoryInfo>(lib.api())(
                                        CAllocatorType::kDevice, CMemType::kDefault, &info));
  if (!r) return Fail(r.error());
  return MemoryInfo(lib.api(), info);
}

MemoryInfo::~MemoryInfo() {
  if (info_ != nullptr) Fn<kReleaseMemoryInfo>(api_)(info_);
}

MemoryInfo::MemoryInfo(MemoryInfo&& other) noexcept
    : api_(other.api_), info_(std::exchange(other.info_, nullptr)) {}

MemoryInfo& MemoryInfo::operator=(MemoryInfo&& other) noexcept {
  if (this != &other) {
    // The old info is released through the old api_, so this has to happen before both members are
    // replaced.
    if (info_ != nullptr) Fn<kReleaseMemoryInfo>(api_)(info_);
    api_ = other.api_;
    info_ = std::exchange(other.info_, nullptr);
  }
  return *this;
}

}  // namespace tavik::ort
