/*
 * Finds the ONNX Runtime library and creates its environment on the first successful Ensure, then
 * hands out that same pointer. The free Ensure forwards to a single static Runtime, which looks up
 * DefaultLib only when it has no path.
 */
#include "onnxrt/onnxrt.h"

#include <sys/stat.h>

#include "base/file.h"
#include "base/path.h"
#include "config/paths.h"

namespace tavik::onnxrt {
namespace {

}  // namespace

std::string DefaultLib() { return DefaultLib(config::DefaultDataDir()); }

std::string DefaultLib(std::string_view data_dir) {
  std::string dir = path::Join({data_dir, "tools", "onnxruntime"});
  std::string first = path::Join(dir, kLibName);
  if (PathExists(first)) return first;
  std::string second = path::Join({dir, "lib", kLibName});
  if (PathExists(second)) return second;
  return first;
}

Runtime::Runtime(std::function<std::string()> default_lib) : default_lib_(std::move(default_lib)) {}

Runtime::~Runtime() = default;

Result<const ort::Env*> Runtime::Ensure(std::string_view lib_path) {
  std::lock_guard lock(mu_);
  // Stored before the check and the load, so a path that fails is kept and an empty path in the
  // next call tries it again.
  if (!lib_path.empty()) lib_path_ = lib_path;
  if (env_ != nullptr) return env_.get();
  std::string path = lib_path_.empty() ? default_lib_() : lib_path_;
  Result<ort::Library> lib = ort::Library::Load(path);
  if (!lib) return Fail(lib.error());
  Result<ort::Env> env = ort::Env::Create(*lib);
  if (!env) return Fail(env.error());
  // Set only after both steps succeeded; a failure leaves env_ null, which makes the next call
  // retry.
  env_ = std::make_unique<ort::Env>(std::move(*env));
  return env_.get();
}

Result<const ort::Env*> Ensure(std::string_view lib_path) {
  // Never destroyed: the environment must outlive every session, including
  // those of objects that static destruction may reach late.
  static Runtime* const process = new Runtime([] { return DefaultLib(); });
  return process->Ensure(lib_path);
}

}  // namespace tavik::onnxrt
