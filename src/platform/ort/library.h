// The ONNX Runtime shared library, loaded at run time.
//
//   Result<Library> lib = Library::Load("/opt/ort/libonnxruntime.so.1");
//   if (!lib) return Fail(lib.error());     // missing, not ONNX Runtime, too old
//   lib->version();                          // "1.30.0"
//
// Load checks that the file is ONNX Runtime (it exports OrtGetApiBase) and
// that it offers C API version 29 (ONNX Runtime 1.29) or later. A library that
// passes stays mapped until the process ends, whatever becomes of the Library
// values: the runtime keeps process-wide state (its one environment, thread
// pools, the default allocator) that does not survive being unloaded. So a
// Library is a small copyable handle and everything made from it may outlive
// it. Immutable; thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

extern "C" {
struct OrtApi;
}

namespace tavik::ort {

inline constexpr uint32_t kMinApiVersion = 29;

class Library {
 public:
  // Loads the library at `path`. Errors: the file does not exist (IsNotExist
  // holds), cannot be loaded, is not ONNX Runtime, or is older than API 29.
  [[nodiscard]] static Result<Library> Load(const std::string& path);

  const std::string& path() const { return path_; }
  // The runtime's own version text, "1.30.0".
  const std::string& version() const { return version_; }
  // The function table, at API version kMinApiVersion.
  const OrtApi* api() const { return api_; }

 private:
  Library(std::string path, std::string version, const OrtApi* api)
      : path_(std::move(path)), version_(std::move(version)), api_(api) {}

  std::string path_;
  std::string version_;
  const OrtApi* api_;
};

}  // namespace tavik::ort
