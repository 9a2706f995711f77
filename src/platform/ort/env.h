// The runtime's environment: its logging and shared state, needed to make
// sessions.
//
//   Result<Env> env = Env::Create(*lib);
//   Result<Session> s = Session::Open(*env, "model.onnx");
//
// The runtime keeps one environment per process: a second Env shares the
// first one's (its arguments are then ignored) and each Env releases its own
// reference. An Env must outlive the sessions made with it. Move-only;
// thread-safe for everything it offers.
#pragma once

#include <string>

#include "base/error.h"
#include "platform/ort/library.h"
#include "platform/ort/memory_info.h"
#include "platform/ort/types.h"

extern "C" {
struct OrtEnv;
struct OrtAllocator;
}

namespace tavik::ort {

class Env {
 public:
  [[nodiscard]] static Result<Env> Create(const Library& lib,
                                          LoggingLevel level = LoggingLevel::kWarning,
                                          const std::string& log_id = "tavik");

  ~Env();
  Env(Env&& other) noexcept;
  Env& operator=(Env&& other) noexcept;
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

  const Library& library() const { return lib_; }
  const OrtApi* api() const { return lib_.api(); }
  const OrtEnv* get() const { return env_; }
  // CPU memory, for tensors over the caller's buffers.
  const MemoryInfo& cpu() const { return cpu_; }
  // The runtime's process-wide CPU allocator; never freed.
  OrtAllocator* allocator() const { return allocator_; }

 private:
  Env(Library lib, OrtEnv* env, MemoryInfo cpu, OrtAllocator* allocator)
      : lib_(std::move(lib)), env_(env), cpu_(std::move(cpu)), allocator_(allocator) {}

  Library lib_;
  OrtEnv* env_;
  MemoryInfo cpu_;
  OrtAllocator* allocator_;
};

}  // namespace tavik::ort
