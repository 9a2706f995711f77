// Where a tensor's data lives, for tensors made over the caller's buffers.
// Only ordinary CPU memory is used by this system.
#pragma once

#include "base/error.h"
#include "platform/ort/library.h"

extern "C" {
struct OrtMemoryInfo;
}

namespace tavik::ort {

// Owns one OrtMemoryInfo. Move-only; immutable once made, so const use from
// several threads is fine.
class MemoryInfo {
 public:
  // Plain CPU memory.
  [[nodiscard]] static Result<MemoryInfo> Cpu(const Library& lib);

  ~MemoryInfo();
  MemoryInfo(MemoryInfo&& other) noexcept;
  MemoryInfo& operator=(MemoryInfo&& other) noexcept;
  MemoryInfo(const MemoryInfo&) = delete;
  MemoryInfo& operator=(const MemoryInfo&) = delete;

  const OrtApi* api() const { return api_; }
  const OrtMemoryInfo* get() const { return info_; }

 private:
  MemoryInfo(const OrtApi* api, OrtMemoryInfo* info) : api_(api), info_(info) {}

  const OrtApi* api_;
  OrtMemoryInfo* info_;
};

}  // namespace tavik::ort
