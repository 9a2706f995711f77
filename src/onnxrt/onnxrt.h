// Where the ONNX Runtime library is looked for, and the one runtime
// environment of the process, shared by every ONNX engine (speech, text
// embeddings, CLIP, multimodal).
//
//   std::string lib = cfg.EmbedOnnxLib.empty() ? onnxrt::DefaultLib() : cfg.EmbedOnnxLib;
//   Result<const ort::Env*> env = onnxrt::Ensure(lib);
//   if (!env) return Fail(Errorf("初始化 onnxruntime: %w", env.error()));
//   ort::Session::Open(**env, model_path, &options);
//
// The first successful Ensure fixes the library for the rest of the process;
// the environment is never torn down.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/ort/env.h"

namespace tavik::onnxrt {

// The platform's file name of the ONNX Runtime shared library.
#if defined(__APPLE__)
inline constexpr std::string_view kLibName = "libonnxruntime.dylib";
#elif defined(_WIN32)
inline constexpr std::string_view kLibName = "onnxruntime.dll";
#else
inline constexpr std::string_view kLibName = "libonnxruntime.so";
#endif

// The managed copy in the program data directory: D/tools/onnxruntime/kLibName
// when anything exists there, else D/tools/onnxruntime/lib/kLibName when
// anything exists there, else the first. Looks at the file system only.
[[nodiscard]] std::string DefaultLib();
[[nodiscard]] std::string DefaultLib(std::string_view data_dir);

// The process's runtime environment, made on first use. Thread-safe: the
// check and the initialisation run under one lock, so concurrent first calls
// initialise once. The process keeps one, reached through Ensure below; tests
// make their own.
class Runtime {
 public:
  // `default_lib` gives the library to load when no path was ever given.
  explicit Runtime(std::function<std::string()> default_lib);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // A non-empty `lib_path` becomes the library path. When the environment is
  // not yet initialised, the library is loaded from that path and the
  // environment created; their failure is returned and the next call tries
  // again. Once initialised, this returns the same environment whatever the
  // path. The environment lives as long as the Runtime.
  [[nodiscard]] Result<const ort::Env*> Ensure(std::string_view lib_path);

 private:
  const std::function<std::string()> default_lib_;
  std::mutex mu_;  // guards what follows
  std::string lib_path_;
  std::unique_ptr<ort::Env> env_;
};

// Ensure on the process's Runtime, whose default library is DefaultLib().
// The environment lives until the process ends.
[[nodiscard]] Result<const ort::Env*> Ensure(std::string_view lib_path);

}  // namespace tavik::onnxrt
